"""Round-trip delay on the lab's links: the delay line (programs/delay_line.cpp,
built by CMake as lab_delay_line) in each node that receives delayed
packets, and the probe that checks the round trips before a lab is used."""

import os
import subprocess
from collections import defaultdict
from pathlib import Path

from .processes import NET_PROBE, REPO, SYSTEM_PYTHON, PeerProcess

# How far a measured round trip may be from what was set.
ROUND_TRIP_TOLERANCE_MS = 2
ROUND_TRIP_TRIES = 5


def delay_line_binary():
    """The delay line that CMake built: $BTFETCH_DELAY_LINE, else the one
    beside $BTFETCH_BIN (the build under test), else build/lab_delay_line."""
    beside = (Path(os.environ["BTFETCH_BIN"]).parent if "BTFETCH_BIN" in os.environ
              else REPO / "build")
    path = Path(os.environ.get("BTFETCH_DELAY_LINE", beside / "lab_delay_line"))
    if not path.is_file():
        raise RuntimeError(f"no delay line at {path}: build the tests (tools/setup.sh --tests)")
    return path


class LinkDelay:
    """A node's link delay in milliseconds, one way in each direction:
    down towards the node, up away from it. A packet between two nodes
    waits the sender's up and the receiver's down delay, so their round trip
    is the sum of all four."""

    def __init__(self, down_ms=0.0, up_ms=None):
        self.down_ms = float(down_ms)
        self.up_ms = float(down_ms if up_ms is None else up_ms)

    def __repr__(self):
        return f"LinkDelay({self.down_ms}, {self.up_ms})"


def round_trip_ms(a, b):
    return a.up_ms + b.down_ms + b.up_ms + a.down_ms


def delay_classes(receiver, senders, jitter_ms):
    """What the receiver's delay line holds: {queue number: (delay in
    microseconds, jitter in microseconds, [sender addresses])}, one queue per
    distinct delay, none for senders whose packets arrive at once."""
    by_delay = defaultdict(list)
    for sender in senders:
        total = sender.delay.up_ms + receiver.delay.down_ms
        if total > 0:
            by_delay[round(total * 1000)].append(sender.address)
    return {number: (delay_us, round(jitter_ms * 1000), addresses)
            for number, (delay_us, addresses) in enumerate(sorted(by_delay.items()))}


class DelayLine(PeerProcess):
    """The delay line in a node, and the iptables rules that queue to it the
    packets arriving over the node's lab link from each sender. A packet is
    delayed on arrival, after it crossed the rate limits: as on a real path,
    the queue of the bottleneck and the time in flight add up."""

    def __init__(self, node, classes):
        self.classes = classes
        args = [delay_line_binary()] + [
            f"{number}:{delay_us}:{jitter_us}" if jitter_us else f"{number}:{delay_us}"
            for number, (delay_us, jitter_us, _) in classes.items()]
        super().__init__(args, node)

    def start(self, timeout=30):
        super().start(timeout)
        # Rules only once the program holds the queues: a queue with no
        # program drops every packet.
        for number, (_, _, addresses) in self.classes.items():
            for address in addresses:
                self.node.run(["iptables", "-t", "raw", "-A", "PREROUTING", "-i", "eth0",
                               "-s", address, "-j", "NFQUEUE", "--queue-num", number])
        return self

    def cpu_seconds(self):
        """The processor time the delay line has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measured_round_trips(pairs):
    """The shortest of a few TCP handshakes' round trips, in milliseconds, for
    each (from node, to node), all pairs probed side by side."""
    probes = [subprocess.Popen(a.command([SYSTEM_PYTHON, NET_PROBE, "round-trip",
                                          ROUND_TRIP_TRIES, b.address]),
                               stdout=subprocess.PIPE, text=True) for a, b in pairs]
    results = []
    for probe in probes:
        out = probe.communicate(timeout=60)[0].split()
        results.append(None if len(out) != 2 or out[1] == "unreachable" else float(out[1]) * 1000)
    return results


def check_round_trips(pairs, slack_ms=0, rounds=3):
    """Raises unless every (from node, to node, expected milliseconds) measures
    within the tolerance, or up to slack_ms more. A busy machine can only
    lengthen a round trip: a pair that measures too long is measured again,
    up to rounds times in all, and keeps its shortest."""
    measured = [None] * len(pairs)

    def off(i):
        expected, got = pairs[i][2], measured[i]
        return got is None or not (expected - ROUND_TRIP_TOLERANCE_MS <= got
                                   <= expected + ROUND_TRIP_TOLERANCE_MS + slack_ms)

    todo = list(range(len(pairs)))
    for _ in range(rounds):
        for i, got in zip(todo, measured_round_trips([pairs[i][:2] for i in todo])):
            if got is not None and (measured[i] is None or got < measured[i]):
                measured[i] = got
        todo = [i for i in todo if off(i)]
        if not todo:
            return measured
    raise RuntimeError("lab round trips off (from, to, set ms, measured ms): "
                       + ", ".join(f"{pairs[i][0].name}->{pairs[i][1].name} {pairs[i][2]:.1f} "
                                   f"{measured[i] if measured[i] is None else round(measured[i], 1)}"
                                   for i in todo))
