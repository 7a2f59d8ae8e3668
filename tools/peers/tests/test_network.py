"""The lab network itself (peers.Lab): what its nodes reach and what they
do not, its shaping and delay, its home routers, and its seal."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from peers import (NET_PROBE, SYSTEM_PYTHON, USERS_TCP, HomeRouter, Lab, LinkDelay,
                   tcp_transfer_seconds)
from peers.delay import ROUND_TRIP_TOLERANCE_MS, measured_round_trips

# Every test here but one builds a lab network.
pytestmark = pytest.mark.slow

MiB = 1024 * 1024


def probe(node, *args, timeout=20):
    return subprocess.run(node.command([SYSTEM_PYTHON, NET_PROBE, *args]), capture_output=True,
                          text=True, timeout=timeout)


def test_nodes_reach_each_other_and_nothing_else():
    with Lab({"a": (100, 100), "b": (100, 100)}) as lab:
        reach = probe(lab["a"], "reach", lab["a"].address, "192.0.2.1", "1.1.1.1", lab["b"].address)
        assert reach.returncode == 0, reach.stderr
        results = dict(line.split() for line in reach.stdout.splitlines())
        # Off the lab's /24 there is no route; b is there and refuses port 9.
        assert results == {"192.0.2.1": "101", "1.1.1.1": "101",
                           lab["b"].address: "111"}, results


IN_PRIVATE_NET = Path(__file__).resolve().parents[2] / "in-private-net"


def processes_running(command_line):
    found = []
    for entry in Path("/proc").iterdir():
        try:
            if (entry / "cmdline").read_bytes().split(b"\0")[:-1] == command_line:
                found.append(int(entry.name))
        except (OSError, ValueError):
            pass
    return found


def test_a_killed_run_leaves_nothing_behind():
    # A run killed outright, as a timeout or a user would kill it: every
    # process it started, those that left their parent included, ends with
    # it, and the namespace names a lab made are gone with it.
    sleeper = [b"sleep", str(900_000 + os.getpid()).encode()]
    name = f"killed-run-{os.getpid()}"
    run = subprocess.Popen([str(IN_PRIVATE_NET), "sh", "-c",
                            f"ip netns add {name} && (sleep {sleeper[1].decode()} &) && "
                            f"sleep {sleeper[1].decode()} & sleep 0.5; echo ready; wait"],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert run.stdout.readline() == "ready\n"
        assert len(processes_running(sleeper)) == 2
    finally:
        run.send_signal(signal.SIGKILL)
        run.wait()
    deadline = time.monotonic() + 10
    while processes_running(sleeper) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_running(sleeper) == []
    assert name not in os.listdir("/run/netns")


def test_multicast_stays_on_its_node():
    # Local peer discovery's group: one node's announcement must not reach
    # another, while unicast between them does.
    with Lab({"a": (100, 100), "b": (100, 100)}) as lab:
        listener = subprocess.Popen(lab["b"].command([
            SYSTEM_PYTHON, NET_PROBE, "multicast-listen", lab["b"].address, "239.192.152.143",
            "6771", "3"]), stdout=subprocess.PIPE, text=True)
        time.sleep(1)
        sent = probe(lab["a"], "multicast-send", lab["a"].address, "239.192.152.143", "6771",
                     lab["b"].address)
        assert sent.returncode == 0, sent.stderr
        received = listener.communicate(timeout=20)[0].split()
    assert "unicast" in received
    assert "multicast" not in received


def test_links_are_shaped():
    # 4 MiB through a 20 Mbit/s uplink cannot take less than 1.68 s.
    with Lab({"a": (100, 20), "b": (100, 100)}) as lab:
        seconds = tcp_transfer_seconds(lab["b"], [lab["a"]], 4 * MiB, timeout=30)
    assert seconds > 0.9 * 4 * MiB * 8 / 20e6


@pytest.mark.parametrize("lab_args, want", [
    ({"round_trip_ms": 40}, {("b", "a"): 40, ("far", "a"): 40, ("a", "b"): 40}),
    ({"round_trip_ms": 40, "link_delays": {"far": LinkDelay(30, 10)}},
     {("b", "a"): 40, ("far", "a"): 60, ("a", "b"): 40}),
    ({"link_delays": {"far": LinkDelay(25)}}, {("b", "a"): 0, ("far", "a"): 50, ("a", "b"): 0}),
], ids=["every-link", "one-node-farther", "one-node-alone"])
def test_round_trips_are_as_set(lab_args, want):
    with Lab({"a": (100, 100), "b": (100, 100), "far": (100, 100)}, **lab_args) as lab:
        checked = {(a, b): (expected, got) for a, b, expected, got in lab.round_trips}
        # The lab checked these itself; measure again, once it is in use.
        again = dict(zip(want, measured_round_trips([(lab[a], lab[b]) for a, b in want])))
    assert {pair: expected for pair, (expected, _) in checked.items()} == want
    for pair, expected in want.items():
        assert abs(again[pair] - expected) <= ROUND_TRIP_TOLERANCE_MS, (pair, again[pair])


def test_jitter_lengthens_round_trips_by_up_to_its_amount():
    with Lab({"a": (100, 100), "b": (100, 100)}, round_trip_ms=40, jitter_ms=5) as lab:
        trips = [measured_round_trips([(lab["a"], lab["b"])])[0] for _ in range(10)]
    assert all(40 - ROUND_TRIP_TOLERANCE_MS <= trip <= 40 + 4 * 5 + ROUND_TRIP_TOLERANCE_MS
               for trip in trips), trips
    assert max(trips) - min(trips) > 1, trips


def test_tcp_keeps_85_percent_of_the_rate_at_100_ms_round_trip():
    # Stock TCP (cubic, Debian's buffers), 15 s of the link's rate.
    size = int(100e6 / 8 * 15)
    with Lab({"a": (100, 100), "b": (100, 100)}, round_trip_ms=100) as lab:
        seconds = tcp_transfer_seconds(lab["b"], [lab["a"]], size, timeout=60)
    assert size * 8 / seconds >= 0.85 * 100e6, f"{size * 8 / seconds / 1e6:.1f} Mbit/s"


def test_rate_limits_and_loss_hold_with_delay():
    with Lab({"a": (100, 20), "b": (100, 100)}, round_trip_ms=50) as lab:
        seconds = tcp_transfer_seconds(lab["b"], [lab["a"]], 4 * MiB, timeout=30)
        lab["b"].drop_at_random(100)
        lost = measured_round_trips([(lab["a"], lab["b"])])
    assert seconds > 0.9 * 4 * MiB * 8 / 20e6
    assert lost == [None]


def test_home_router_masquerades_and_lets_nothing_in_unasked():
    with Lab({"a": (100, 100), "home": (100, 100)}, routers={"home": HomeRouter(False, False)},
             behind={"c": "home"}) as lab:
        a, home, c = lab["a"], lab["home"], lab["c"]
        a.count_arrivals_from(home.address)
        out = probe(c, "reach", c.address, a.address, "1.1.1.1")
        inward = probe(a, "reach", a.address, home.address, c.address)
        arrivals = a.arrivals()
        tcp = {name: {key: " ".join(lab[name].sysctl(key)) for key in USERS_TCP}
               for name in ("a", "home", "c")}
    reached_out = dict(line.split() for line in out.stdout.splitlines())
    reached_in = dict(line.split() for line in inward.stdout.splitlines())
    # c reaches a (which refuses port 9), seen from the router's address;
    # nothing outside the lab.
    assert reached_out[a.address] == "111"
    assert reached_out["1.1.1.1"] not in ("0", "111")
    assert arrivals[0] > 0 and arrivals[1] == 0, arrivals
    # From outside, the router answers nothing unasked (the attempt times
    # out) and the LAN has no route.
    assert reached_in[home.address] == "11"
    assert reached_in[c.address] == "101"
    assert tcp == {name: USERS_TCP for name in tcp}


@pytest.mark.parametrize("node, gateway", [
    ("a", "home"), ("home", "a"), ("c", "192.168.1.9")])
def test_a_default_route_anywhere_but_to_a_lab_router_unseals_a_node(node, gateway):
    with Lab({"a": (100, 100), "home": (100, 100)}, routers={"home": HomeRouter(False, False)},
             behind={"c": "home"}) as lab:
        lab.check_sealed(lab[node])
        address = lab[gateway].address if gateway in lab.nodes else gateway
        subprocess.run(["ip", "-n", lab[node].netns, "route", "replace", "default", "via",
                        address, "dev", "eth0"], check=True)
        with pytest.raises(RuntimeError, match="not sealed"):
            lab.check_sealed(lab[node])
