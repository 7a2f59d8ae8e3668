"""A run always ends soon after its last line, whatever the engine's threads
are doing when the outcome is decided.

The engine's own shutdown waits for every operation it has started. A name
lookup that the system's resolver never answers (SilentNameServer) holds it
for as long as the C library waits: one such wait, and one that can be made
to happen on demand. The crowds are where the engine was seen to wait for
ever."""

import contextlib
import subprocess
import time

import pytest

from peers import (Crowd, STATUS_LINE, SYSTEM_PYTHON, Seeder, SilentNameServer, assert_downloaded,
                   error_line, magnet_for, make_torrent, percents, write_random_file)

# Crowds of runs, and a name server that never answers: minutes in all.
pytestmark = pytest.mark.slow

MiB = 1024 * 1024

# The promise of the man page: a run ends at most this many seconds after
# its last status line, the time the engine is given to close; after the
# start timeout, one more second, in which the download may have finished.
LAST_LINE_TO_EXIT = 5.0
START_TIMEOUT_LAST_LINE_TO_EXIT = LAST_LINE_TO_EXIT + 1
# What scheduling on a busy two-core machine may add to that.
SLACK = 2.0

# The engine alone, with a torrent whose tracker it must look up, closed as
# a program that does not bound the wait closes it.
BARE_ENGINE_CLOSE = """
import sys, time
import libtorrent as lt
ses = lt.session({"enable_dht": False, "enable_lsd": False, "enable_upnp": False,
                  "enable_natpmp": False, "listen_interfaces": "127.0.0.1:0", "alert_mask": 0})
params = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + "5" * 40
                             + "&tr=http%3A%2F%2Ftracker.example.org%2Fannounce")
params.save_path = sys.argv[1]
params.flags &= ~lt.torrent_flags.paused
ses.add_torrent(params)
time.sleep(2)  # the tracker's name is being looked up by now
print("closing", flush=True)
del ses
print("closed", flush=True)
"""


def seconds_after_last_line(run, line_index=-1):
    return run.output_closed - run.line_times[line_index]


def test_the_engine_alone_is_held_by_an_unanswered_lookup(tmp_path):
    # The condition the other tests put btfetch in: without a bound, closing
    # the engine takes far longer than the promise.
    with SilentNameServer() as resolver:
        proc = subprocess.Popen(resolver.command([SYSTEM_PYTHON, "-c", BARE_ENGINE_CLOSE,
                                                  tmp_path]),
                                stdout=subprocess.PIPE, text=True)
        try:
            assert proc.stdout.readline() == "closing\n"
            with pytest.raises(subprocess.TimeoutExpired):
                proc.wait(timeout=2 * LAST_LINE_TO_EXIT)
        finally:
            proc.kill()
            proc.wait()
        assert resolver.queries > 0


@pytest.fixture
def small(tmp_path):
    write_random_file(tmp_path / "seed" / "small.bin", 4 * MiB + 3)
    make_torrent(tmp_path / "seed" / "small.bin", tmp_path / "t.torrent")
    return tmp_path


@pytest.mark.parametrize("as_magnet", [True, False], ids=["magnet", "torrent-file"])
def test_a_finished_run_ends_within_the_bound(start_btfetch, small, as_magnet):
    # A .torrent names no peer, so there the seeder dials in. It starts once
    # btfetch listens, since a seeder that dials earlier gives up after a few
    # refusals, and it dials again while it has no peer, since the engine now
    # and then drops a connection dialled in (docs/known-problems.md).
    seeder_args = dict(torrent=small / "t.torrent", data=small / "seed", tcp_only=True)
    with SilentNameServer() as resolver, contextlib.ExitStack() as peers:
        if as_magnet:
            seeder = peers.enter_context(Seeder(**seeder_args))
            running = start_btfetch(magnet_for(small / "t.torrent", peers=[seeder.peer]),
                                    small / "out", runs_in=resolver)
        else:
            running = start_btfetch(small / "t.torrent", small / "out", runs_in=resolver)
            running.wait_for_line()
            peers.enter_context(Seeder(**seeder_args, connect="127.0.0.1:6881"))
        run = running.finish(timeout=120)
        queries = resolver.queries
    assert_downloaded(run, small / "out", small / "seed")
    assert all(STATUS_LINE.fullmatch(line) for line in run.lines), run.lines
    assert queries > 0, "btfetch never asked the silent name server"
    assert seconds_after_last_line(run) <= LAST_LINE_TO_EXIT + SLACK, run.line_times[-3:]


def test_a_run_that_times_out_ends_within_the_bound(btfetch, tmp_path):
    magnet = "magnet:?xt=urn:btih:" + "7" * 40
    with SilentNameServer() as resolver:
        run = btfetch(magnet, tmp_path / "out", runs_in=resolver, timeout=150)
        queries = resolver.queries
    assert (run.status, run.stderr) == (249, b""), run
    assert run.lines[-1] == error_line(249)
    assert percents(run.lines[-2:]) == [0], run.lines[-2:]
    assert queries > 0
    # The error line comes once the engine is closed or given up on.
    assert seconds_after_last_line(run, -2) <= START_TIMEOUT_LAST_LINE_TO_EXIT + SLACK, \
        run.line_times[-3:]


CROWD = 6
CROWD_ROUNDS = 7  # 42 runs in all


@pytest.fixture(scope="module")
def crowd_content(tmp_path_factory):
    root = tmp_path_factory.mktemp("crowd")
    write_random_file(root / "seed" / "crowd.bin", 32 * MiB + 5)
    make_torrent(root / "seed" / "crowd.bin", root / "t.torrent")
    return root


@pytest.mark.parametrize("round_number", range(CROWD_ROUNDS))
def test_a_crowd_of_runs_all_end_within_the_bound(start_btfetch, crowd_content, tmp_path,
                                                  round_number):
    # Runs that find each other through their built-in trackers, served in
    # the lab, and feed each other over uTP and TCP as the engine likes, so
    # that the first to finish closes while its peers are still
    # mid-transfer and its trackers answer: where the engine's close was
    # seen to wait for ever.
    names = [f"run{i}" for i in range(CROWD)]
    with Crowd(names, (100, 20), (100, 50), tracker_rates=(100, 100)) as crowd:
        with Seeder(crowd_content / "t.torrent", crowd_content / "seed", node=crowd.seeder,
                    tracker_url=crowd.tracker.url):
            source = magnet_for(crowd_content / "t.torrent")
            runs = {name: start_btfetch(source, tmp_path / name, runs_in=crowd[name])
                    for name in names}
            deadline = time.monotonic() + 150
            for running in runs.values():
                try:
                    running.proc.wait(max(0.1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    pass
            hung = {name: running.lines[-1:] for name, running in runs.items()
                    if running.proc.poll() is None}
            assert not hung, f"still running after 150 s: {hung}"
            results = {name: running.finish(timeout=1) for name, running in runs.items()}
    for name, run in results.items():
        print(f"{name}: status {run.status}, last line to exit {seconds_after_last_line(run):.2f} s")
        assert_downloaded(run, tmp_path / name, crowd_content / "seed")
        assert seconds_after_last_line(run) <= LAST_LINE_TO_EXIT + SLACK, (name, run.line_times[-3:])
