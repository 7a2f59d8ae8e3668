"""A flash crowd's lab: downloaders that find one seeder, and each other,
through btfetch's built-in tracker names, served by the lab's tracker, as
users' copies started at the same minute would."""

import contextlib

from .builtin_lists import builtin_trackers
from .trackers import lab_with_tracker


def served_builtin_trackers():
    """The built-in tracker URLs that a lab's tracker serves: all but the
    HTTPS one, whose certificate btfetch would not trust without a lab
    authority."""
    return [url for url in builtin_trackers() if not url.startswith("https:")]


class Crowd:
    """A Lab of a tracker node that answers to btfetch's built-in tracker
    names, a seeder node, and downloader nodes (names, each with rates as
    (download, upload) Mbit/s); with loss_percent, every node drops that
    share of what it sends. Each downloader node counts what it receives
    from the seeder's node apart from the rest (received()). The seeder is
    the caller's to start, in self.seeder, announcing to self.tracker.url.
    round_trip_ms puts the nodes that far apart. With completions, a file,
    the tracker notes when each downloader announced "completed"
    (completed_at()). Use as a context manager."""

    TRACKER, SEEDER = "tracker", "seeder"

    def __init__(self, downloaders, downloader_rates, seeder_rates, loss_percent=0,
                 tracker_rates=(1000, 1000), round_trip_ms=0, completions=None):
        self.downloaders = list(downloaders)
        self.completions = completions
        self._nodes = {self.TRACKER: tracker_rates, self.SEEDER: seeder_rates}
        self._nodes |= {name: downloader_rates for name in self.downloaders}
        self.round_trip_ms = round_trip_ms
        self.loss_percent = loss_percent
        self.lab = None
        self._stack = None

    def __getitem__(self, name):
        return self.lab[name]

    @property
    def tracker(self):
        return self.lab.tracker

    @property
    def seeder(self):
        return self.lab[self.SEEDER]

    def __enter__(self):
        with contextlib.ExitStack() as stack:
            self.lab = stack.enter_context(lab_with_tracker(
                self._nodes, stands_in_for=served_builtin_trackers(), tracker_node=self.TRACKER,
                round_trip_ms=self.round_trip_ms, completions=self.completions))
            for name in self.downloaders:
                self.lab[name].count_arrivals_from(self.seeder.address)
            if self.loss_percent:
                for node in self.lab.nodes.values():
                    node.drop_at_random(self.loss_percent)
            self._stack = stack.pop_all()
        return self

    def completed_at(self, name):
        """time.monotonic() of downloader name's first "completed" announce,
        or None."""
        return self.tracker.completed_at(self.lab[name].address)

    def received(self, name):
        """The bytes of IP packets that downloader name has received so far:
        (from the seeder, from everyone else)."""
        return self.lab[name].arrivals()

    def __exit__(self, *exc):
        self._stack.close()
