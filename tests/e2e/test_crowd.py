"""A crowd of btfetch runs started together on one new torrent: they find
each other through their built-in trackers and feed each other, so that
the one slow seeder sends far less than a copy to each of them."""

import pytest

from peers import Crowd, Seeder, assert_downloaded, magnet_for, make_torrent, write_random_file

pytestmark = pytest.mark.slow

MiB = 1024 * 1024
CROWD = 4
SIZE = 8 * MiB + 7
SEEDER_UP_MBIT = 8
DOWNLOADER_MBIT = (100, 20)
# Alone, each run would take a whole copy from the seeder.
COPIES_AT_MOST = 2.5


def test_a_crowd_feeds_itself(start_btfetch, tmp_path):
    seed = tmp_path / "seed"
    write_random_file(seed / "crowd.bin", SIZE)
    make_torrent(seed / "crowd.bin", tmp_path / "t.torrent")
    names = [f"run{i}" for i in range(CROWD)]
    with Crowd(names, DOWNLOADER_MBIT, (100, SEEDER_UP_MBIT)) as crowd:
        with Seeder(tmp_path / "t.torrent", seed, node=crowd.seeder,
                    tracker_url=crowd.tracker.url) as seeder:
            source = magnet_for(tmp_path / "t.torrent")
            runs = {name: start_btfetch(source, tmp_path / name, runs_in=crowd[name])
                    for name in names}
            results = {name: running.finish(timeout=150) for name, running in runs.items()}
            received = {name: crowd.received(name) for name in names}
        uploaded = seeder.final_count
    print(f"the seeder sent {uploaded / SIZE:.2f} copies; received (from the seeder, "
          f"from the others): {received}")
    for name, run in results.items():
        assert_downloaded(run, tmp_path / name, seed)
    assert uploaded < COPIES_AT_MOST * SIZE, f"{uploaded / SIZE:.2f} copies from the seeder"
    # What the seeder did not send came from the other runs.
    assert sum(others for _, others in received.values()) > (CROWD - COPIES_AT_MOST) * SIZE
