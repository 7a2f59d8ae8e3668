"""Peers run as processes of their own, in this namespace or in a lab node."""

import select
import subprocess
import time
from pathlib import Path

# The programs that the model starts as peers (seeder.py, tracker.py, ...).
PROGRAMS = Path(__file__).resolve().parent / "programs"
# The project's source tree.
REPO = Path(__file__).resolve().parents[2]
SYSTEM_PYTHON = "/usr/bin/python3"  # the one that has Debian's libtorrent bindings
# The lab's network probes (programs/net_probe.py), run inside lab nodes.
NET_PROBE = str(PROGRAMS / "net_probe.py")


class PeerProcess:
    """A peer running as a process of its own that prints "ready ..." once it
    can be used and, when terminated, may print a last line "WORD COUNT";
    use as a context manager."""

    def __init__(self, args, node=None):
        self.node = node  # a LabNode to run in, or None for this namespace
        self.args = args
        self.proc = None
        self.ready_line = None
        self.final_count = None  # the COUNT of that last line
        self.final_lines = []  # what it printed after "ready", once stopped

    def command(self):
        """The command line, in the lab node if any, checked at each start."""
        return self.node.command(self.args) if self.node else self.args

    def start(self, timeout=30):
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("ready"):
            self.stop()
            raise RuntimeError(f"{self.args} did not start: {line!r}")
        self.ready_line = line.split()
        return self

    def start_and_wait(self, ready, timeout, what, output=subprocess.DEVNULL):
        """Starts a peer that says nothing when it is ready, and polls
        ready() until it holds; a peer that exits or is not ready within
        timeout seconds is stopped, and what names it in the error. Its
        standard output goes to output (an open file, which then takes its
        standard error too), or nowhere."""
        errors = None if output is subprocess.DEVNULL else subprocess.STDOUT
        self.proc = subprocess.Popen(self.command(), stdout=output, stderr=errors, text=True)
        try:
            deadline = time.monotonic() + timeout
            while not ready():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"{what} did not start")
                time.sleep(0.1)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            out = self.proc.communicate(timeout=10)[0] or ""
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return
        self.final_lines = out.splitlines()
        words = (self.final_lines or [""])[-1].split()
        if len(words) == 2 and words[1].isdigit():
            self.final_count = int(words[1])

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
