"""Whatever a torrent names, and whatever links SAVE_DIR already holds,
btfetch writes only under SAVE_DIR."""

import os
from pathlib import Path

import pytest

from handmade import multi_file_torrent, seed_data_for
from kernel import needs_landlock
from peers import Seeder, assert_finished, error_line, magnet_for

DATA = [os.urandom(n) for n in (20_000, 5_000, 1)]


def snapshot(root, skip):
    """Every entry below root (links not followed) except those under skip."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = Path(dirpath) / name
            if skip is not None and (path == skip or skip in path.parents):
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


# A torrent of pkg/a.bin and pkg/sub/b.bin, into a SAVE_DIR where links
# wait at those paths.
PACKAGE = [(["a.bin"], os.urandom(64 * 1024)), (["sub", "b.bin"], os.urandom(20_000))]
A_BIN = PACKAGE[0][1]


def plant(save_dir, links):
    for path, target in links.items():
        (save_dir / path).parent.mkdir(parents=True, exist_ok=True)
        (save_dir / path).symlink_to(target)


# What each link leads to, outside SAVE_DIR: a file of its own, the first
# half of a.bin's data followed by garbage, or a directory. Where a.bin's
# first pieces are there, the engine's first check finds them through the
# link, and then the write of the rest is refused.
OUTSIDE = {
    "file-link": ({"pkg/a.bin": "file"}, "pkg/a.bin"),
    "file-link-to-half-the-data": ({"pkg/a.bin": "half"}, "pkg/a.bin"),
    "directory-link": ({"pkg/sub": "dir"}, "pkg/sub/b.bin"),
}


@needs_landlock
@pytest.mark.parametrize("kind", ["torrent-file", "magnet"])
@pytest.mark.parametrize("case", OUTSIDE)
def test_a_link_in_save_dir_that_leads_outside_is_not_written_through(btfetch, work, jail, kind,
                                                                      case):
    links, refused = OUTSIDE[case]
    outside = work / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "dir" / "b.bin").write_bytes(b"not the torrent's")
    (outside / "file").write_bytes(b"the caller's own file")
    (outside / "half").write_bytes(A_BIN[:len(A_BIN) // 2] + bytes(len(A_BIN) // 2))
    before = snapshot(outside, None)
    plant(jail, {path: outside / target for path, target in links.items()})
    run, _ = download(btfetch, work, "pkg", "pkg", PACKAGE, jail, kind)
    assert (run.status, run.stderr) == (250, f"Error: {jail / refused}: Permission denied\n"
                                        .encode()), run
    assert run.lines[-1] == error_line(250)
    assert snapshot(outside, None) == before, "a file outside SAVE_DIR was written"


# Links that stay inside SAVE_DIR lead where btfetch may write anyway: they
# are written through, as the user laid them out.
INSIDE = {
    "file-link": {"pkg/a.bin": "../kept/a.bin"},
    "directory-link": {"pkg/sub": "../kept"},
}


@pytest.mark.parametrize("kind", ["torrent-file", "magnet"])
@pytest.mark.parametrize("case", INSIDE)
def test_a_link_in_save_dir_that_stays_inside_is_written_through(btfetch, work, jail, kind, case):
    (jail / "kept").mkdir()
    (jail / "kept" / "a.bin").write_bytes(b"stale")
    plant(jail, INSIDE[case])
    run, _ = download(btfetch, work, "pkg", "pkg", PACKAGE, jail, kind)
    assert_finished(run)
    assert [(jail / "pkg" / Path(*path)).read_bytes() for path, _ in PACKAGE] \
        == [data for _, data in PACKAGE]
    assert all((jail / link).is_symlink() for link in INSIDE[case])
