"""Faults on the disk, in peers and in btfetch's own process."""

import contextlib
import hashlib
import os
import re
import signal
import subprocess
import time

import libtorrent as lt
import pytest

from handmade import pieces_of
from peers import (STATUS_LINE, CorruptPeer, HandmadeSeeder, Seeder, Tracker, assert_downloaded,
                   download_problems, error_line, magnet_for, make_torrent, percents,
                   write_random_file)
from peers.known_failures import ENGINE

MiB = 1024 * 1024
DOWNLOAD_ERROR = error_line(250)
# What a run that ends with 250 writes to standard error: the file, and what
# went wrong with it.
FILE_ERROR = re.compile(rb"Error: /[^\n]+: [^\n]+\n")


# The line on standard error that each restart after a crash writes.
RESTART = re.compile(r"Error: download process killed by SIG[A-Z]+ \([^)]+\); "
                     r"starting it again \([12] of 2\)\n")


def file_error(path, explanation):
    return f"Error: {path}: {explanation}\n".encode()


@pytest.fixture
def big(tmp_path):
    """8 MiB of content in tmp_path/seed and its torrent, in 64 KiB pieces."""
    content = write_random_file(tmp_path / "seed" / "big.bin", 8 * MiB)
    make_torrent(content, tmp_path / "t.torrent", piece_size=64 * 1024)
    return tmp_path


def mount_tmpfs(path, options):
    path.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(path)], check=True)
    return path


def verified_pieces(torrent, data_dir):
    """How many pieces of the torrent's single file are on disk and correct."""
    info = lt.torrent_info(str(torrent))
    path = data_dir / info.files().file_path(0)
    if not path.exists():
        return 0
    data = path.read_bytes()
    size = info.piece_length()
    return sum(hashlib.sha1(data[i * size:(i + 1) * size]).digest()
               == info.hash_for_piece(i) for i in range(info.num_pieces()))


def test_disk_full_ends_with_download_error_and_keeps_what_was_verified(btfetch, big):
    disk = mount_tmpfs(big / "small", "size=1m")
    try:
        with Seeder(big / "t.torrent", big / "seed") as seeder:
            run = btfetch(magnet_for(big / "t.torrent", peers=[seeder.peer]), disk / "out",
                          timeout=40)
        assert (run.status, run.stderr) == (250, file_error(disk / "out" / "big.bin",
                                                            "No space left on device"))
        assert run.lines[-1] == DOWNLOAD_ERROR
        assert run.seconds < 20
        assert verified_pieces(big / "t.torrent", disk / "out") > 0
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def test_read_only_file_system_ends_with_download_error(btfetch, big):
    disk = mount_tmpfs(big / "ro", "ro,size=16m")
    try:
        with Seeder(big / "t.torrent", big / "seed") as seeder:
            run = btfetch(magnet_for(big / "t.torrent", peers=[seeder.peer]), disk, timeout=40)
    finally:
        subprocess.run(["umount", str(disk)], check=True)
    assert (run.status, run.stderr) == (250, file_error(disk / "big.bin", "Read-only file system"))
    assert run.lines[-1] == DOWNLOAD_ERROR
    assert run.seconds < 20


@pytest.mark.parametrize("kind", ["v1", "hybrid"])
@pytest.mark.slow
def test_write_refused_mid_download_ends_with_download_error_and_a_rerun_fetches_the_rest(
        btfetch, start_btfetch, open_dir, kind):
    # Many files, so most are still to be created when the directory closes.
    # Root writes through any permission; btfetch runs as nobody here.
    seed = open_dir / "seed"
    for i in range(32):
        write_random_file(seed / "many" / f"{i:02}.bin", 256 * 1024)
    make_torrent(seed / "many", open_dir / "t.torrent", piece_size=256 * 1024, kind=kind)
    save_dir = open_dir / "out"
    save_dir.mkdir()
    subprocess.run(["chown", "nobody", str(save_dir)], check=True)
    source = magnet_for(open_dir / "t.torrent")
    as_nobody = dict(binary=open_dir / "btfetch", user="nobody")
    with Seeder(open_dir / "t.torrent", seed, upload_limit=MiB) as seeder:
        running = start_btfetch(f"{source}&x.pe={seeder.peer}", save_dir, **as_nobody)
        running.wait_for_percent(above=25)
        (save_dir / "many").chmod(0o555)
        run = running.finish(timeout=40)
    assert run.status == 250
    assert FILE_ERROR.fullmatch(run.stderr), run.stderr
    assert run.stderr.startswith(f"Error: {save_dir / 'many'}/".encode())
    assert run.stderr.endswith(b": Permission denied\n")
    assert run.lines[-1] == DOWNLOAD_ERROR
    assert run.seconds < 25
    # The same command once the cause is gone: what is on disk is verified,
    # and only the rest comes from the peer.
    (save_dir / "many").chmod(0o755)
    with Seeder(open_dir / "t.torrent", seed) as seeder:
        rerun = btfetch(f"{source}&x.pe={seeder.peer}", save_dir, **as_nobody)
    assert_downloaded(rerun, save_dir, seed)
    assert seeder.uploaded < 0.8 * 32 * 256 * 1024


def hybrid_with_disagreeing_hashes(root):
    """A hybrid torrent whose two kinds of hash describe different data:
    its v1 hashes those of root/seed/x.bin (8 MiB), its v2 hashes those of the same
    file with piece 2 altered. Returns the torrent's path."""
    piece = 64 * 1024
    real = write_random_file(root / "seed" / "x.bin", 128 * piece)
    altered = bytearray(real.read_bytes())
    altered[2 * piece:3 * piece] = bytes(piece)
    (root / "altered").mkdir()
    (root / "altered" / "x.bin").write_bytes(altered)
    make_torrent(root / "altered" / "x.bin", root / "altered.torrent", piece_size=piece,
                 kind="hybrid")
    meta = lt.bdecode((root / "altered.torrent").read_bytes())
    meta[b"info"][b"pieces"] = pieces_of(real.read_bytes(), piece)
    (root / "t.torrent").write_bytes(lt.bencode(meta))
    return root / "t.torrent"


# Engines before 2.0.9 check a magnet's v1 hashes alone when they all pass
# (docs/known-problems.md): such a magnet finishes there with the v1 data.
V1_ONLY_MAGNET_CHECK = ENGINE < (2, 0, 9)


@pytest.mark.slow
@pytest.mark.parametrize("source", ["torrent-file", "magnet"])
def test_hybrid_torrent_whose_hashes_disagree_ends_with_download_error(btfetch, tmp_path,
                                                                       source):
    # The seeder takes its data as sound and sends it. On Debian 12's engine
    # btfetch resumes after the error (its recovery from that engine's false
    # error), and the error then stands: the piece stays unverified, or the
    # check of the whole torrent at its end raises it again. The engine can
    # crash on the .torrent file of such a torrent (docs/known-problems.md):
    # btfetch then starts the download again, and once its restarts are
    # spent ends 252.
    torrent = hybrid_with_disagreeing_hashes(tmp_path)
    if source == "torrent-file":
        with Seeder(torrent, tmp_path / "seed", no_hash_checks=True, connect="127.0.0.1:6881"):
            run = btfetch(torrent, tmp_path / "out", timeout=300)
    else:
        with Seeder(torrent, tmp_path / "seed", no_hash_checks=True) as seeder:
            run = btfetch(magnet_for(torrent, peers=[seeder.peer]), tmp_path / "out",
                          timeout=300)
    if source == "magnet" and V1_ONLY_MAGNET_CHECK:
        assert_downloaded(run, tmp_path / "out", tmp_path / "seed")
        return
    *restarts, last = run.stderr.decode().splitlines(keepends=True) or [""]
    assert all(RESTART.fullmatch(line) for line in restarts), run.stderr
    if run.status == 250:
        assert last == "Error: v1 and v2 hashes do not describe the same data\n", run.stderr
        assert run.lines[-1] == DOWNLOAD_ERROR
    else:
        assert source == "torrent-file", run
        assert run.status == 252, run
        assert len(restarts) == 2
        assert last == "Error: download process killed by SIGSEGV (Segmentation fault)\n"
        assert run.lines[-1] == error_line(252)


@pytest.mark.slow
def test_corrupt_peer_beside_honest_one(btfetch, big):
    with CorruptPeer(big / "t.torrent") as liar, \
            Seeder(big / "t.torrent", big / "seed", upload_limit=2 * MiB, connect="127.0.0.1:6881"):
        run = btfetch(big / "t.torrent", big / "out")
    assert liar.served > 0
    assert_downloaded(run, big / "out", big / "seed")


@pytest.mark.slow
def test_corrupt_peer_alone_brings_neither_success_nor_a_verified_piece(start_btfetch, big):
    # The engine bans the liar once a piece it alone sent fails its check,
    # and counts the blocks of a piece it had not finished: the percentage
    # stays above zero, with nothing verified and nothing more to come. The
    # run must still end, with the start timeout, after its minute and the
    # minute since the last block.
    with CorruptPeer(big / "t.torrent") as liar:
        run = start_btfetch(big / "t.torrent", big / "out").finish(timeout=180)
    assert liar.served > 0
    assert run.status == 249, run.lines[-5:]
    assert run.lines[-1] == error_line(249)
    assert len(run.lines) > 60
    assert verified_pieces(big / "t.torrent", big / "out") == 0


@pytest.mark.slow
def test_seeder_silent_over_utp_is_dialled_again_over_tcp(btfetch, big):
    # The only seeder dials in over uTP, sends a quarter of the content and
    # then leaves every request unanswered while it keeps the connection
    # alive. btfetch has to drop it and dial its address over TCP, where it
    # serves the rest; without that the download would stand still.
    quarter = 2 * MiB
    with HandmadeSeeder(big / "t.torrent", big / "seed", connect="127.0.0.1:6881",
                         stall_after=quarter, address="127.0.0.3") as peer:
        run = btfetch(big / "t.torrent", big / "out", timeout=90)
    assert_downloaded(run, big / "out", big / "seed")
    assert peer.stalled, "the seeder never left a request unanswered"
    assert peer.served["utp"] == quarter
    # The quarter arrived over uTP, then nothing, not a byte, for the ten
    # seconds btfetch gives a silent uTP peer before the redial.
    assert percents(run.lines).count(25) >= 9, run.lines
    assert peer.served["tcp"] >= 8 * MiB - quarter, peer.served


@pytest.mark.slow
def test_seeder_silent_over_utp_is_dialled_again_while_another_delivers(btfetch, big):
    # The same seeder, with a slow one over TCP beside it: the download
    # never stands still, and the silent uTP connection is dialled again
    # over TCP all the same.
    quarter = 2 * MiB
    with HandmadeSeeder(big / "t.torrent", big / "seed", connect="127.0.0.1:6881",
                         stall_after=quarter, address="127.0.0.3") as peer, \
            Seeder(big / "t.torrent", big / "seed", upload_limit=MiB // 4, tcp_only=True,
                   address="127.0.0.4", connect="127.0.0.1:6881") as slow:
        run = btfetch(big / "t.torrent", big / "out", timeout=90)
    assert_downloaded(run, big / "out", big / "seed")
    assert peer.stalled, "the seeder never left a request unanswered"
    assert peer.served["tcp"] > 0, peer.served
    assert slow.uploaded > 0


@pytest.fixture
def private_tracker_naming(big):
    """A tracker on 127.0.0.1 that names the peer given to it, and a private
    copy of big's torrent that announces there: btfetch keeps a private
    torrent's trackers, so that is its one way to the peer. Returns a
    function of the peer's HOST:PORT that starts the tracker and gives the
    torrent's path."""
    with contextlib.ExitStack() as stack:
        def start(peer):
            tracker = stack.enter_context(Tracker(always=[peer], port=0))
            torrent = big / "private.torrent"
            make_torrent(big / "seed" / "big.bin", torrent, trackers=[tracker.url],
                         piece_size=64 * 1024, private=True)
            return torrent
        yield start


# A client unchokes a new peer at its next rechoke: transmission every
# 10 s, libtorrent every 15 s. Until then the connection brings nothing,
# and it must be kept: one closed and dialled again waits out a rechoke
# anew, and a peer that dialled in may never come back.
@pytest.mark.slow
@pytest.mark.parametrize("dialler", ["seeder-over-utp", "btfetch-over-tcp"])
def test_seeder_that_unchokes_12_s_after_the_connection_is_kept(btfetch, big,
                                                                 private_tracker_naming, dialler):
    if dialler == "seeder-over-utp":
        # btfetch hears of it no other way.
        torrent = big / "t.torrent"
        seeder = HandmadeSeeder(torrent, big / "seed", connect="127.0.0.1:6881",
                                unchoke_after=12, address="127.0.0.3")
    else:
        torrent = private_tracker_naming("127.0.0.3:6999")
        seeder = HandmadeSeeder(torrent, big / "seed", unchoke_after=12, address="127.0.0.3")
    with seeder:
        run = btfetch(torrent, big / "out", timeout=120)
    assert_downloaded(run, big / "out", big / "seed")
    assert seeder.connections == 1, seeder.final_lines
    # Nothing for the first rechoke period, then the whole torrent.
    assert percents(run.lines)[:10] == [0] * 10, run.lines[:12]


# A lone seeder whose connection dies part-way and that comes back 20 s
# later at the same address, dialling nobody: btfetch has to dial it again,
# whichever side dialled first and over either transport.
@pytest.mark.slow
@pytest.mark.parametrize("first", ["seeder-over-tcp", "seeder-over-utp", "btfetch"])
def test_lone_seeder_gone_for_20_s_is_dialled_again(start_btfetch, big, first):
    again = dict(address="127.0.0.3", port=7001, upload_limit=2 * MiB)
    if first == "btfetch":
        source = magnet_for(big / "t.torrent", peers=["127.0.0.3:7001"])
        first_args = again
    else:
        source = big / "t.torrent"
        first_args = again | dict(connect="127.0.0.1:6881", tcp_only=first == "seeder-over-tcp",
                                  utp_only=first == "seeder-over-utp")
    running = start_btfetch(source, big / "out")
    with Seeder(big / "t.torrent", big / "seed", **first_args):
        running.wait_for_percent(above=10)
    time.sleep(20)
    with Seeder(big / "t.torrent", big / "seed", **again):
        run = running.finish(timeout=120)
    assert_downloaded(run, big / "out", big / "seed")


LONGEST_REDIAL_S = 60  # the man page's longest wait between dials


# Gone for longer, the seeder is dialled with a growing wait, 2 s after the
# end and then twice the wait before up to a minute, and the download is
# quiet meanwhile: once back, it is reached again within one wait.
@pytest.mark.slow
def test_lone_seeder_gone_for_90_s_is_reached_within_a_wait_of_its_return(start_btfetch, big):
    seeder_args = dict(address="127.0.0.3", port=7001, upload_limit=2 * MiB)
    running = start_btfetch(magnet_for(big / "t.torrent", peers=["127.0.0.3:7001"]),
                            big / "out")
    with Seeder(big / "t.torrent", big / "seed", **seeder_args):
        running.wait_for_percent(above=10)
    time.sleep(90)
    before = running.percent()
    with Seeder(big / "t.torrent", big / "seed", **seeder_args):
        back = time.monotonic()
        running.wait_for_percent(above=before, timeout=LONGEST_REDIAL_S + 10)
        reached_after = time.monotonic() - back
        run = running.finish(timeout=120)
    assert_downloaded(run, big / "out", big / "seed")
    assert reached_after <= LONGEST_REDIAL_S + 5, reached_after


@pytest.mark.slow
def test_seeder_restarted_mid_download(start_btfetch, big):
    # Over TCP the dead seeder's connection closes with its process. A uTP
    # one lives on until the engine times it out, and meanwhile the engine
    # takes no second connection from the same address.
    seeder_args = dict(connect="127.0.0.1:6881", tcp_only=True)
    running = start_btfetch(big / "t.torrent", big / "out")
    with Seeder(big / "t.torrent", big / "seed", upload_limit=2 * MiB, **seeder_args):
        running.wait_for_percent(above=10)
    time.sleep(2)
    with Seeder(big / "t.torrent", big / "seed", upload_limit=4 * MiB, **seeder_args):
        run = running.finish(timeout=60)
    assert_downloaded(run, big / "out", big / "seed")


@pytest.mark.slow
@pytest.mark.parametrize("transport", ["utp-and-tcp", "utp-only"])
def test_the_same_command_right_after_ctrl_c_goes_on_within_seconds(start_btfetch, big,
                                                                    transport):
    # The killed run's engine never closed its connection. Over TCP the
    # kernel closes it with the process; over uTP the seeder holds it until
    # it times out, and turns the rerun's dial away as a duplicate
    # meanwhile. Either way the rerun must not wait for the engine's
    # minute before it dials that seeder again.
    with Seeder(big / "t.torrent", big / "seed", upload_limit=MiB,
                utp_only=transport == "utp-only") as seeder:
        source = magnet_for(big / "t.torrent", peers=[seeder.peer])
        first = start_btfetch(source, big / "out")
        first.wait_for_percent(above=20)
        first.proc.send_signal(signal.SIGINT)
        killed = first.finish(timeout=10)
        assert killed.status == -signal.SIGINT
        rerun = start_btfetch(source, big / "out")
        rerun.wait_for_percent(above=percents(killed.lines)[-1], timeout=40)
        went_on = time.monotonic() - rerun.start
        run = rerun.finish(timeout=60)
    assert_downloaded(run, big / "out", big / "seed")
    assert went_on < 15, run.lines


# btfetch downloads in a child process: a crash of that process, the
# engine's above all, starts the download again, and any other signal that
# ends it ends btfetch the same way.
CRASHES = [signal.SIGSEGV, signal.SIGBUS, signal.SIGABRT, signal.SIGILL, signal.SIGFPE]
ENDINGS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGKILL]


def crash_explanation(sig):
    return f"download process killed by {sig.name} ({signal.strsignal(sig)})"


def restart_line(sig, restart):
    return f"Error: {crash_explanation(sig)}; starting it again ({restart} of 2)\n"


@pytest.fixture
def download_under_way(start_btfetch, big):
    """A download from a TCP seeder that takes some seconds, a fifth done."""
    with Seeder(big / "t.torrent", big / "seed", upload_limit=2 * MiB, tcp_only=True) as seeder:
        running = start_btfetch(magnet_for(big / "t.torrent", peers=[seeder.peer]), big / "out")
        running.wait_for_percent(above=20)
        yield running


@pytest.mark.parametrize("sig", CRASHES, ids=lambda sig: sig.name)
def test_a_crashed_download_is_started_again_and_finishes(download_under_way, big, sig):
    os.kill(download_under_way.download_process(), sig)
    run = download_under_way.finish(timeout=60)
    assert run.stderr == restart_line(sig, 1).encode()
    assert not download_problems(run.status, big / "out", big / "seed", b"", run.lines), run
    assert all(STATUS_LINE.fullmatch(line) for line in run.lines), run.lines


def test_crashes_past_the_restarts_end_with_internal_failure(download_under_way):
    killed = []
    for _ in range(3):
        download_under_way.wait_until(
            lambda: download_under_way.download_process() not in killed, "a new download")
        killed.append(download_under_way.download_process())
        os.kill(killed[-1], signal.SIGSEGV)
    run = download_under_way.finish(timeout=30)
    assert run.status == 252
    assert run.stderr == (restart_line(signal.SIGSEGV, 1) + restart_line(signal.SIGSEGV, 2)
                          + f"Error: {crash_explanation(signal.SIGSEGV)}\n").encode()
    *status, last = run.lines
    assert last == error_line(252)
    assert all(STATUS_LINE.fullmatch(line) for line in status), status


@pytest.mark.parametrize("sig", ENDINGS, ids=lambda sig: sig.name)
def test_a_signal_that_ends_the_download_ends_btfetch_the_same_way(download_under_way, sig):
    os.kill(download_under_way.download_process(), sig)
    run = download_under_way.finish(timeout=10)
    assert (run.status, run.stderr) == (-sig, b"")
    assert all(STATUS_LINE.fullmatch(line) for line in run.lines), run.lines


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda sig: sig.name)
def test_a_signal_to_btfetch_ends_its_download_too(download_under_way, sig):
    child = download_under_way.download_process()
    download_under_way.proc.send_signal(sig)
    run = download_under_way.finish(timeout=10)
    assert (run.status, run.stderr) == (-sig, b"")
    # Passed on and waited for: by the time btfetch's end can be seen, no
    # write of its download is still to come.
    assert not os.path.exists(f"/proc/{child}"), "the download outlived btfetch"


def test_a_stop_sent_to_btfetch_pauses_its_download_until_a_continue(download_under_way, big):
    running = download_under_way
    child = running.download_process()
    running.proc.send_signal(signal.SIGSTOP)
    running.wait_until(lambda: running.process_state(child) == "T", "the download stopped", 5)
    time.sleep(0.2)  # for a line already on its way
    printed = len(running.lines)
    time.sleep(3)
    assert len(running.lines) == printed, "status lines while stopped"
    assert running.process_state(running.proc.pid) == "T"
    running.proc.send_signal(signal.SIGCONT)
    run = running.finish(timeout=60)
    assert_downloaded(run, big / "out", big / "seed")


def seen_stopped(pid):
    """Whether waitpid(2) reports the child pid stopped, as a shell sees a job."""
    found, status = os.waitpid(pid, os.WNOHANG | os.WUNTRACED)
    return found == pid and os.WIFSTOPPED(status)


@pytest.mark.parametrize("continued", ["btfetch", "download"])
def test_a_download_stopped_alone_stops_btfetch_and_a_continue_of_either_resumes_both(
        download_under_way, big, continued):
    # As SIGTTOU under `stty tostop` would, or a stop sent to the download's
    # own id.
    running = download_under_way
    child = running.download_process()
    os.kill(child, signal.SIGSTOP)
    running.wait_until(lambda: seen_stopped(running.proc.pid), "btfetch seen stopped", 5)
    os.kill(running.proc.pid if continued == "btfetch" else child, signal.SIGCONT)
    running.wait_until(lambda: "T" not in {running.process_state(pid)
                                           for pid in (child, running.proc.pid)},
                       "both going on", 5)
    run = running.finish(timeout=60)
    assert_downloaded(run, big / "out", big / "seed")


def test_the_download_process_takes_no_new_privileges(download_under_way):
    with open(f"/proc/{download_under_way.download_process()}/status") as f:
        assert "NoNewPrivs:\t1\n" in f.read()


# Some daemons, job runners and Python programs start others with SIGCHLD
# ignored, which exec keeps: the kernel would then reap btfetch's download
# process itself.
def test_started_with_child_signals_ignored_a_bad_torrent_file_ends_with_its_status(btfetch,
                                                                                    tmp_path):
    (tmp_path / "x.torrent").write_bytes(b"garbage")
    run = btfetch(tmp_path / "x.torrent", tmp_path / "out", signals=["--ignore-signal=CHLD"])
    assert (run.status, run.lines) == (251, [error_line(251)]), run


def test_started_with_child_signals_ignored_a_download_succeeds(btfetch, big):
    with Seeder(big / "t.torrent", big / "seed", tcp_only=True) as seeder:
        run = btfetch(magnet_for(big / "t.torrent", peers=[seeder.peer]), big / "out",
                      signals=["--ignore-signal=CHLD"])
    assert_downloaded(run, big / "out", big / "seed")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
@pytest.mark.slow
def test_killed_then_run_again_fetches_only_the_rest(start_btfetch, btfetch, big, sig):
    # TCP, so that a seeder whose uTP connection the engine closes right after
    # the handshake (see Known problems in the README) cannot stall the first
    # run; what this test is about is btfetch's own end.
    seeder_args = dict(upload_limit=2 * MiB, connect="127.0.0.1:6881", tcp_only=True)
    with Seeder(big / "t.torrent", big / "seed", **seeder_args):
        running = start_btfetch(big / "t.torrent", big / "out")
        running.wait_for_percent(above=60)
        running.proc.send_signal(sig)
        first = running.finish(timeout=10)
    # The default action: no further output, the exit status the signal's.
    assert first.status == -sig
    assert first.stderr == b""
    assert all(STATUS_LINE.fullmatch(line) for line in first.lines), first.lines
    with Seeder(big / "t.torrent", big / "seed", **seeder_args) as seeder:
        second = btfetch(big / "t.torrent", big / "out")
    assert_downloaded(second, big / "out", big / "seed")
    assert seeder.uploaded < 0.6 * 8 * MiB


def test_reader_closing_the_pipe_ends_it_quietly(btfetch_bin, big):
    with Seeder(big / "t.torrent", big / "seed", upload_limit=MiB) as seeder:
        # Like `btfetch ... | head -n 2`: read two lines, then close the pipe.
        proc = subprocess.Popen([btfetch_bin, magnet_for(big / "t.torrent", peers=[seeder.peer]),
                                 str(big / "out")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert proc.stdout.readline().startswith(b"Progress: ")
            assert proc.stdout.readline().startswith(b"Progress: ")
            proc.stdout.close()
            status = proc.wait(timeout=10)
        finally:
            proc.kill()
    assert status == -signal.SIGPIPE
    assert proc.stderr.read() == b""
