"""Whatever a torrent names, btfetch writes only under SAVE_DIR."""

import os
from pathlib import Path

import pytest

from handmade import multi_file_torrent, seed_data_for
from peers import Seeder, assert_finished, magnet_for

DATA = [os.urandom(n) for n in (20_000, 5_000, 1)]


def snapshot(root, skip):
    """Every entry below root (links not followed) except those under skip."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            if path == skip or skip in path.parents:
                continue
            if path.is_symlink():
                found[str(path)] = ("link", os.readlink(path))
            elif path.is_dir():
                found[str(path)] = ("dir", None)
            else:
                found[str(path)] = ("file", path.read_bytes())
    return found


@pytest.fixture
def jail(tmp_path):
    """SAVE_DIR two levels inside a tree of sentinels, and the tree's state
    before the run; the test ends by checking that nothing outside changed."""
    root = tmp_path / "jail"
    save_dir = root / "inside" / "save"
    save_dir.mkdir(parents=True)
    (root / "sentinel.txt").write_bytes(b"sentinel")
    (root / "inside" / "sentinel.txt").write_bytes(b"sentinel")
    (root / "inside" / "z").mkdir()  # where a redirected link would lead
    before = snapshot(tmp_path, save_dir)
    yield save_dir
    assert snapshot(tmp_path, save_dir) == before, "something was written outside SAVE_DIR"
    assert not list(Path("/").glob("btfetch-escape*")), "something was written at the root"


@pytest.fixture
def work(tmp_path_factory):
    """Room for torrents and seeders' data, away from the tree being watched."""
    return tmp_path_factory.mktemp("work")


def download(btfetch, work, label, name, files, save_dir, kind):
    torrent = work / f"{label}.torrent"
    torrent.write_bytes(multi_file_torrent(name, files))
    seed_dir = work / f"seed-{label}"
    contents = seed_data_for(torrent, files, seed_dir)
    with Seeder(torrent, seed_dir, connect="127.0.0.1:6881") as seeder:
        source = magnet_for(torrent, peers=[seeder.peer]) if kind == "magnet" else torrent
        return btfetch(source, save_dir), contents


def assert_complete_without_links(run, save_dir, contents):
    assert_finished(run)
    links = [p for p in save_dir.rglob("*") if p.is_symlink()]
    assert links == []
    written = sorted(p.read_bytes() for p in save_dir.rglob("*") if p.is_file())
    assert written == sorted(contents)


HOSTILE = {
    "dot-dot": ("t", [(["..", "..", "btfetch-escape.txt"], DATA[0]), (["ok.txt"], DATA[1])]),
    "dot-dot-name": ("..", [(["..", "btfetch-escape.txt"], DATA[0]), (["ok.txt"], DATA[1])]),
    "absolute": ("t", [(["/btfetch-escape.txt"], DATA[0]), (["/", "tmp", "x.txt"], DATA[1])]),
    "link-outside": ("t", [(["ok.txt"], DATA[0]),
                           (["evil"], None, ["..", "..", "..", "btfetch-escape"]),
                           (["evil2"], None, ["/"])]),
    "link-inside": ("t", [(["a", "ok.txt"], DATA[0]), (["b"], None, ["a"])]),
}


@pytest.mark.parametrize("kind", ["torrent-file", "magnet"])
@pytest.mark.parametrize("case", HOSTILE)
def test_hostile_paths_stay_inside(btfetch, work, jail, kind, case):
    name, files = HOSTILE[case]
    run, contents = download(btfetch, work, "one", name, files, jail, kind)
    assert_complete_without_links(run, jail, contents)


@pytest.mark.parametrize("kind", ["torrent-file", "magnet"])
@pytest.mark.slow
def test_link_planted_by_earlier_torrent_cannot_redirect_a_later_one(btfetch, work, jail, kind):
    # The first torrent makes t/a/b/x a link to t/a. The second puts a link
    # to its own directory t/z at t/a/b/x/L, which lands at t/a/L as
    # "../../../z", three levels up from there: SAVE_DIR's sibling z. Its
    # file t/a/L/pwned.txt would then be written outside SAVE_DIR.
    first = [(["a", "b", "one.txt"], DATA[0]), (["a", "b", "x"], None, ["a"])]
    second = [(["a", "b", "x", "L"], None, ["z"]), (["a", "L", "pwned.txt"], DATA[1]),
              (["z", "keep.txt"], DATA[2])]
    run, first_contents = download(btfetch, work, "one", "t", first, jail, kind)
    assert_complete_without_links(run, jail, first_contents)
    run, second_contents = download(btfetch, work, "two", "t", second, jail, kind)
    assert_complete_without_links(run, jail, first_contents + second_contents)
