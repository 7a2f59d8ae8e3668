"""A torrent that never starts ends after a minute; time spent checking data
already on disk does not count towards that minute, and neither does a step
of the wall clock."""

import math
import os
import signal
import subprocess
import time

import pytest

from peers import (STATUS_LINE, Seeder, assert_downloaded, error_line, make_torrent, percents,
                   write_random_file)

TIMEOUT_LINE = error_line(249)

# Each test here waits out the one-minute start timeout.
pytestmark = pytest.mark.slow

MiB = 1024 * 1024


def test_magnet_without_peers_times_out(btfetch, tmp_path):
    # No seeder runs here: nobody can supply this torrent's metadata.
    run = btfetch("magnet:?xt=urn:btih:" + "5" * 40, tmp_path / "out", timeout=90)
    assert run.status == 249
    assert run.stderr == b""
    *status, last = run.lines
    assert last == TIMEOUT_LINE
    assert all(STATUS_LINE.fullmatch(line) for line in status), status
    assert set(percents(status)) == {0}, status
    # The first cycle more than 60 whole seconds after the start still prints
    # and sleeps: 61 or 62 status lines, the run just over a minute.
    assert 60 <= len(status) <= 63, len(status)
    assert 60.0 < run.seconds < 66.0, run.seconds


def test_rerun_whose_peers_are_gone_times_out_a_minute_after_its_check(btfetch, tmp_path):
    # The rerun of an interrupted download: half of the content is on disk
    # and sound, and no peer has the torrent any more. What the check finds
    # raises the percentage, but nothing arrives, so the minute still ends
    # the run.
    content = write_random_file(tmp_path / "seed" / "big.bin", 4 * MiB)
    make_torrent(content, tmp_path / "t.torrent", piece_size=64 * 1024)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "big.bin").write_bytes(content.read_bytes()[:2 * MiB] + bytes(2 * MiB))
    run = btfetch(tmp_path / "t.torrent", tmp_path / "out", timeout=90)
    assert (run.status, run.stderr) == (249, b""), run
    *status, last = run.lines
    assert last == TIMEOUT_LINE
    assert all(STATUS_LINE.fullmatch(line) for line in status), status
    checked = next(i for i, p in enumerate(percents(status)) if p == 50)
    assert set(percents(status[checked:])) == {50}, status
    since_check = run.output_closed - run.line_times[checked]
    assert 60.0 < since_check < 64.0, since_check


def test_long_check_that_finds_nothing_leaves_peers_their_minute(start_btfetch, tmp_path,
                                                                 cpu_cap):
    # SAVE_DIR holds a copy of the content that is all wrong, so the check
    # ends with nothing kept and the percentage back at zero. Held to a
    # sliver of a core, btfetch takes seconds over the check; stopped in the
    # middle of it for over a minute, it takes longer than the start timeout.
    # The check has to outlast a second's status line by far: at 1 % of a
    # core it hashes about 10 MB/s, so 128 MiB take some ten seconds, and a
    # machine busy with other tests slows it more, and its start too, which
    # the time limits allow for.
    size = 128 * MiB
    content = write_random_file(tmp_path / "seed" / "big.bin", size)
    make_torrent(content, tmp_path / "t.torrent")
    (tmp_path / "out").mkdir()
    os.truncate(os.open(tmp_path / "out" / "big.bin", os.O_CREAT | os.O_WRONLY), size)
    cap = cpu_cap(percent=1)
    running = start_btfetch(tmp_path / "t.torrent", tmp_path / "out")
    downloading = running.download_process()
    cap.add(downloading)
    running.wait_for_percent(above=0, timeout=300)
    os.kill(downloading, signal.SIGSTOP)
    time.sleep(62)
    os.kill(downloading, signal.SIGCONT)

    def check_over():
        percents = running.percents()
        return any(b < a for a, b in zip(percents, percents[1:]))

    running.wait_until(check_over, "the end of the check", timeout=300)
    check_seconds = time.monotonic() - running.start
    cap.release(downloading)
    # A seeder that comes along once the check is over.
    with Seeder(tmp_path / "t.torrent", tmp_path / "seed", connect="127.0.0.1:6881"):
        run = running.finish(timeout=120)
    assert check_seconds > 62
    assert_downloaded(run, tmp_path / "out", tmp_path / "seed")


def test_a_download_finished_in_the_deciding_second_ends_with_success(start_btfetch, tmp_path):
    # The minute counts in whole seconds of the monotonic clock, which this
    # process shares with btfetch: the first cycle printed at or after the
    # 61st whole second from the submission's decides the timeout, prints its
    # 0 % line and sleeps a second. A seeder that dials in right then brings
    # the whole small torrent within that second; the run must report that.
    content = write_random_file(tmp_path / "seed" / "small.bin", 64 * 1024)
    make_torrent(content, tmp_path / "t.torrent")
    with Seeder(tmp_path / "t.torrent", tmp_path / "seed", tcp_only=True,
                dial_when_told="127.0.0.1:6881") as seeder:
        # Started early in a whole second, so that the submission and the
        # first status line, moments later, fall in the same one.
        time.sleep(1.05 - time.monotonic() % 1)
        running = start_btfetch(tmp_path / "t.torrent", tmp_path / "out")
        running.wait_for_line()
        submitted = math.floor(running.start + running.line_times[0])

        def printed_at(i):
            return running.start + running.line_times[i]

        running.wait_until(lambda: printed_at(-1) >= submitted + 61, "the deciding cycle",
                           timeout=75)
        seeder.dial()
        run = running.finish(timeout=30)
    deciding = next(i for i in range(len(run.line_times))
                    if running.start + run.line_times[i] >= submitted + 61)
    assert percents(run.lines[deciding:deciding + 1]) == [0], run.lines[deciding - 1:]
    assert_downloaded(run, tmp_path / "out", tmp_path / "seed")


# Debian's libfaketime shifts the wall clock of the process it is preloaded
# into by the offset it reads from a file, read again at every call, and
# leaves the monotonic clock alone.
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# Run time after which the wall clock jumps: a few status lines first.
STEP_AFTER_SECONDS = 4


class SteppedWallClock:
    """The environment for a process whose wall clock jumps by `step` seconds
    once the process has run `after` seconds. libfaketime applies a fixed
    offset from a fixed moment of the run: no timestamp file that it would
    read again inside the clock calls of the engine's threads, which now and
    then left an engine thread stuck and the download standing still."""

    def __init__(self, step, after=STEP_AFTER_SECONDS):
        self.step = step
        self.env = os.environ | {
            "LD_PRELOAD": FAKETIME, "FAKETIME": f"{step:+d}",
            "FAKETIME_START_AFTER_SECONDS": str(after), "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            # The sanitizer runtime wants to be loaded first; libfaketime
            # only wraps the clock calls.
            "ASAN_OPTIONS": "verify_asan_link_order=0"}

    def assert_offset_applies(self):
        # Proof that libfaketime takes the offset as given, with these
        # settings but from the start, so that a run that ignored the step
        # could not pass for one that never saw it.
        shown = int(subprocess.run(["date", "+%s"], env=self.env | {
            "FAKETIME_START_AFTER_SECONDS": "0"}, capture_output=True, text=True,
            check=True).stdout)
        assert abs(shown - time.time() - self.step) < 5, (shown, self.step)


def wait_past_the_step(running):
    """Waits for three status lines after the wall clock has jumped."""
    running.wait_until(lambda: len(running.lines) >= STEP_AFTER_SECONDS + 3,
                       "three status lines after the step", timeout=STEP_AFTER_SECONDS + 20)


def test_wall_clock_an_hour_ahead_leaves_peers_their_minute(start_btfetch, tmp_path):
    content = write_random_file(tmp_path / "seed" / "c.bin", 4 * MiB)
    make_torrent(content, tmp_path / "t.torrent")
    clock = SteppedWallClock(+3600)
    clock.assert_offset_applies()
    running = start_btfetch(tmp_path / "t.torrent", tmp_path / "out", env=clock.env)
    # Still nothing downloaded, an hour later by the wall clock: the run must
    # go on, and a seeder that comes within the minute gets it to the end.
    wait_past_the_step(running)
    assert running.percent() == 0
    with Seeder(tmp_path / "t.torrent", tmp_path / "seed", connect="127.0.0.1:6881"):
        run = running.finish(timeout=60)
    assert_downloaded(run, tmp_path / "out", tmp_path / "seed")


def test_wall_clock_an_hour_behind_still_ends_after_a_minute(start_btfetch, tmp_path):
    clock = SteppedWallClock(-3600)
    clock.assert_offset_applies()
    running = start_btfetch("magnet:?xt=urn:btih:" + "6" * 40, tmp_path / "out", env=clock.env)
    wait_past_the_step(running)
    run = running.finish(timeout=90)
    assert (run.status, run.stderr) == (249, b""), run
    assert run.lines[-1] == TIMEOUT_LINE
    assert 60.0 < run.seconds < 66.0, run.seconds
