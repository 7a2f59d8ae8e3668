"""Real downloads from local peers."""

import shutil
import socket
import subprocess
import time

import pytest

from peers import (STATUS_LINE, Seeder, TORRENT_KINDS, assert_downloaded, magnet_for, make_torrent,
                   pad_file_count, percents, tree_bytes, write_random_file)

MiB = 1024 * 1024


def content_single(root):
    write_random_file(root / "single.bin", 3 * MiB + 12345)
    return root / "single.bin"


def content_multi(root):
    top = root / "album"
    write_random_file(top / "a.bin", 2 * MiB)
    write_random_file(top / "sub" / "b.bin", 700_000)
    write_random_file(top / "sub" / "deeper" / "c.txt", 1)
    write_random_file(top / "sub" / "d.bin", 100_000)
    write_random_file(top / "empty.dat", 0)
    write_random_file(top / "z.bin", 50_000)
    return top


def download_cases(source):
    """(content, kind) for every content and torrent kind, for a source kind."""
    cases = []
    for kind in TORRENT_KINDS:
        for name, content in [("single-file", content_single), ("multi-file", content_multi)]:
            cases.append(pytest.param(content, kind, id=f"{name}-{kind}"))
    return cases


def make_shared(root, content, kind):
    """Content in root/seed and its torrent at root/t.torrent; a multi-file
    torrent of any kind has pad files."""
    info = make_torrent(content(root / "seed"), root / "t.torrent", kind=kind, pad_files=True)
    if content is content_multi:
        assert pad_file_count(info) >= 3
    return root


@pytest.fixture(params=[pytest.param(case.values, id=case.id)
                        for case in download_cases("torrent-file")])
def shared(request, tmp_path):
    return make_shared(tmp_path, *request.param)


def assert_complete(run, got, want):
    """A download that succeeded, every line of it a status line."""
    assert_downloaded(run, got, want)
    for line in run.lines:
        assert STATUS_LINE.fullmatch(line), line


@pytest.mark.parametrize("content, kind", download_cases("magnet"))
def test_magnet_download(btfetch, tmp_path, content, kind):
    shared = make_shared(tmp_path, content, kind)
    with Seeder(shared / "t.torrent", shared / "seed") as seeder:
        run = btfetch(magnet_for(shared / "t.torrent", peers=[seeder.peer]), shared / "out")
    assert_complete(run, shared / "out", shared / "seed")


@pytest.mark.parametrize("content, kind", download_cases("torrent-file"))
def test_torrent_file_download_from_peer_dialling_in(btfetch, tmp_path, content, kind):
    shared = make_shared(tmp_path, content, kind)
    with Seeder(shared / "t.torrent", shared / "seed", connect="127.0.0.1:6881"):
        run = btfetch(shared / "t.torrent", shared / "out")
    assert_complete(run, shared / "out", shared / "seed")


@pytest.mark.slow
def test_status_lines_arrive_once_a_second_through_a_pipe(btfetch, tmp_path):
    content = write_random_file(tmp_path / "seed" / "slow.bin", 3 * MiB)
    make_torrent(content, tmp_path / "t.torrent")
    with Seeder(tmp_path / "t.torrent", tmp_path / "seed", upload_limit=512 * 1024) as seeder:
        run = btfetch(magnet_for(tmp_path / "t.torrent", peers=[seeder.peer]), tmp_path / "out")
    assert_complete(run, tmp_path / "out", tmp_path / "seed")
    assert len(run.lines) >= 5
    # Each line is read the moment it is printed: a buffered stream would
    # deliver them all together at exit.
    # The last, the 100 % line, comes as the download finishes, whenever in
    # the second that is.
    gaps = [b - a for a, b in zip(run.line_times, run.line_times[1:])]
    assert all(0.8 < gap < 2.0 for gap in gaps[:-1]) and gaps[-1] < 2.0, gaps
    # Some line in between shows partial progress.
    assert any(0 < p < 100 for p in percents(run.lines))
    assert percents(run.lines)[-1] == 100


def test_the_last_line_comes_as_the_download_finishes_not_at_the_next_second(start_btfetch,
                                                                             tmp_path):
    # A seeder told to dial in a fifth of a second after a status line brings
    # the small torrent within milliseconds. Waiting out the second, the
    # 100 % line would come a second after the one before.
    content = write_random_file(tmp_path / "seed" / "small.bin", 64 * 1024)
    make_torrent(content, tmp_path / "t.torrent")
    with Seeder(tmp_path / "t.torrent", tmp_path / "seed", tcp_only=True,
                dial_when_told="127.0.0.1:6881") as seeder:
        running = start_btfetch(tmp_path / "t.torrent", tmp_path / "out")
        running.wait_until(lambda: len(running.lines) >= 3, "three status lines")
        time.sleep(0.2)
        seeder.dial()
        run = running.finish(timeout=30)
    assert_downloaded(run, tmp_path / "out", tmp_path / "seed")
    *before, last = [b - a for a, b in zip(run.line_times, run.line_times[1:])]
    assert all(0.8 < gap < 2.0 for gap in before), before
    assert last < 0.8, (before, last)


def test_content_already_complete_needs_no_peer(btfetch, shared):
    shutil.copytree(shared / "seed", shared / "out")
    before = tree_bytes(shared / "out")
    run = btfetch(shared / "t.torrent", shared / "out")
    assert_complete(run, shared / "out", shared / "seed")
    assert tree_bytes(shared / "out") == before


def listening_tcp_ports(pid):
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, check=True).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines()
            if f"pid={pid}," in line}


@pytest.mark.parametrize("taken, expected", [
    (1, lambda port: port == 6882),
    (8, lambda port: port == 6889),
    # Past 6889 the system picks a port, never the next one up.
    (9, lambda port: not 6881 <= port <= 6891),
], ids=["6881", "6881-6888", "6881-6889"])
@pytest.mark.slow
def test_taken_ports_move_it_up_to_6889_then_to_a_system_port(start_btfetch, tmp_path, taken,
                                                              expected):
    blockers = [socket.create_server(("0.0.0.0", port)) for port in range(6881, 6881 + taken)]
    content = write_random_file(tmp_path / "seed" / "f.bin", 3 * MiB)
    make_torrent(content, tmp_path / "t.torrent")
    try:
        # TCP: a uTP connection over loopback at times dies part-way, and the
        # engine then waits a minute before it dials that peer again.
        with Seeder(tmp_path / "t.torrent", tmp_path / "seed", upload_limit=MiB,
                    tcp_only=True) as seeder:
            running = start_btfetch(magnet_for(tmp_path / "t.torrent", peers=[seeder.peer]),
                                    tmp_path / "out")
            ports = set()
            deadline = time.monotonic() + 60
            while running.proc.poll() is None and time.monotonic() < deadline:
                for pid in running.children():
                    ports |= listening_tcp_ports(pid)
                time.sleep(0.2)
            run = running.finish()
    finally:
        for blocker in blockers:
            blocker.close()
    assert_complete(run, tmp_path / "out", tmp_path / "seed")
    assert len(ports) == 1 and expected(*ports), ports
