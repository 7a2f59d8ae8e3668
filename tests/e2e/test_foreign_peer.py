"""Downloads from aria2, a client that shares no code with btfetch's engine."""

import pytest

from peers import (Aria2Seeder, Tracker, assert_downloaded, magnet_for, make_torrent,
                   write_random_file)

MiB = 1024 * 1024


@pytest.fixture
def shared(tmp_path):
    top = tmp_path / "seed" / "pack"
    write_random_file(top / "a.bin", 3 * MiB)
    write_random_file(top / "b" / "c.bin", 500_000)
    return tmp_path


@pytest.mark.slow
def test_magnet_from_aria2(btfetch, shared):
    make_torrent(shared / "seed" / "pack", shared / "t.torrent")
    with Aria2Seeder(shared / "t.torrent", shared / "seed", port=6990) as aria2:
        run = btfetch(magnet_for(shared / "t.torrent", peers=[aria2.peer]), shared / "out")
    assert_downloaded(run, shared / "out", shared / "seed")


def test_torrent_file_from_aria2(start_btfetch, shared):
    # btfetch never announces to the torrent's tracker, so the tracker tells
    # aria2 where btfetch listens.
    with Tracker(always=["127.0.0.1:6881"], port=0) as tracker:
        make_torrent(shared / "seed" / "pack", shared / "t.torrent", trackers=[tracker.url])
        running = start_btfetch(shared / "t.torrent", shared / "out")
        with Aria2Seeder(shared / "t.torrent", shared / "seed", port=6990):
            run = running.finish(timeout=60)
    assert_downloaded(run, shared / "out", shared / "seed")
