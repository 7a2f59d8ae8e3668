"""Writes the engine cannot make end the run instead of stalling it."""

import subprocess

import pytest

from localpeers import Seeder, magnet_for, make_torrent, write_random_file

MiB = 1024 * 1024
DOWNLOAD_ERROR = "Error: 下载出现错误"


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB file system, private to this test's mount namespace."""
    mount = tmp_path / "small"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)], check=True)
    yield mount
    subprocess.run(["umount", str(mount)], check=True)


def test_disk_full_ends_with_download_error(btfetch, tmp_path, small_disk):
    content = write_random_file(tmp_path / "seed" / "big.bin", 8 * MiB)
    make_torrent(content, tmp_path / "t.torrent")
    with Seeder(tmp_path / "t.torrent", tmp_path / "seed") as seeder:
        run = btfetch(magnet_for(tmp_path / "t.torrent", peers=[seeder.peer]), small_disk / "out",
                      timeout=40)
    assert run.status == 250
    assert run.lines[-1] == DOWNLOAD_ERROR
    assert run.stderr == b""
    assert run.seconds < 20
