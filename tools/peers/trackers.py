"""The tracker of the tests and the benchmark (tracker.py), standing in for
any tracker URLs, btfetch's built-in ones among them."""

import contextlib
import urllib.parse

from .lab import Lab
from .processes import PROGRAMS, SYSTEM_PYTHON, PeerProcess

# The usual port of a BitTorrent tracker over HTTP.
TRACKER_PORT = 6969
DEFAULT_PORTS = {"http": 80, "https": 443}


def tracker_hosts(urls):
    """The host names in tracker URLs."""
    return {urllib.parse.urlsplit(url).hostname for url in urls}


class Tracker(PeerProcess):
    """The tracker (tracker.py), in a lab node or on 127.0.0.1 of this
    namespace, over HTTP on port (0: one the system picks) and on the
    also_http ports, over HTTPS on the https ports with certificates (a
    LabCertificates), and over UDP on the udp ports: peers that announce
    learn of each other, and of the always peers, which need not announce
    (btfetch never does to a torrent's own trackers). With log, every
    contact goes to that file as a line; see contacts(). With completions,
    every "completed" announce goes to that file; see completed_at()."""

    def __init__(self, node=None, always=(), port=TRACKER_PORT, also_http=(), udp=(), https=(),
                 certificates=None, log=None, completions=None):
        self.address = node.address if node else "127.0.0.1"
        self.log = log
        self.completions = completions
        args = [SYSTEM_PYTHON, str(PROGRAMS / "tracker.py"), "--address", self.address,
                "--port", str(port)]
        for peer in always:
            args += ["--always", peer]
        for extra in also_http:
            args += ["--also-http", str(extra)]
        for extra in udp:
            args += ["--udp", str(extra)]
        for extra in https:
            args += ["--https", str(extra)]
        if https:
            args += ["--cert", str(certificates.server_chain), "--key", str(certificates.server_key)]
        if log:
            args += ["--log", str(log)]
        if completions:
            args += ["--completions", str(completions)]
        super().__init__(args, node)

    @classmethod
    def standing_in_for(cls, urls, node, certificates=None, log=None, always=(),
                        completions=None):
        """A Tracker on the ports of the tracker URLs, for a lab whose names
        map their hosts to node. HTTPS URLs need certificates."""
        ports = {"http": set(), "https": set(), "udp": set()}
        for url in map(urllib.parse.urlsplit, urls):
            ports[url.scheme].add(url.port or DEFAULT_PORTS[url.scheme])
        http = sorted(ports["http"]) or [0]
        return cls(node, always=always, port=http[0], also_http=http[1:],
                   udp=sorted(ports["udp"]), https=sorted(ports["https"]),
                   certificates=certificates, log=log, completions=completions)

    @property
    def url(self):
        """The announce URL over HTTP, once started."""
        return f"http://{self.address}:{self.ready_line[1]}/announce"

    def contacts(self):
        """The contacts logged so far, as (protocol, action, info-hash in hex
        or "-", the sender's address)."""
        if not self.log.exists():
            return []
        return [tuple(line.split()) for line in self.log.read_text().splitlines()]

    def completed_at(self, address):
        """time.monotonic() of the first "completed" announce from address
        logged so far, or None."""
        if not self.completions.exists():
            return None
        times = [float(at) for sender, at in map(str.split, self.completions.read_text()
                                                 .splitlines()) if sender == address]
        return min(times, default=None)


@contextlib.contextmanager
def lab_with_tracker(nodes, stands_in_for=(), tracker_node="tracker", log=None, always=(),
                     certificates=None, completions=None, **lab_args):
    """A Lab of nodes (tracker_node among them) with a Tracker started on
    tracker_node; yields the lab, the tracker as lab.tracker. With
    stands_in_for, the hosts of those URLs resolve to that node in the lab
    (every other name fails at once) and the tracker listens on their
    ports (HTTPS ones with certificates, a LabCertificates). always: the
    peers the tracker names to everyone, or a function of the lab that
    gives them. log and completions are the Tracker's. The other arguments
    are the Lab's."""
    if stands_in_for:
        lab_args["names"] = {host: tracker_node for host in tracker_hosts(stands_in_for)}
    with Lab(nodes, **lab_args) as lab:
        peers = always(lab) if callable(always) else always
        if stands_in_for:
            tracker = Tracker.standing_in_for(stands_in_for, lab[tracker_node], log=log,
                                              always=peers, certificates=certificates,
                                              completions=completions)
        else:
            tracker = Tracker(lab[tracker_node], always=peers, log=log, completions=completions)
        with tracker:
            lab.tracker = tracker
            try:
                yield lab
            finally:
                lab.tracker = None
