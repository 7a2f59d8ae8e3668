"""The argument checks that run before any engine starts."""

import subprocess

import pytest

from peers import error_line

BAD_ARGS = (error_line(255) + "\n").encode()
BAD_SOURCE = (error_line(254) + "\n").encode()
BAD_SAVE_DIR = (error_line(253) + "\n").encode()
MAGNET = "magnet:?xt=urn:btih:" + "0" * 40


@pytest.mark.parametrize("args", [(), ("magnet:?xt=urn:btih:" + "0" * 40,)])
def test_too_few_arguments(btfetch, args):
    run = btfetch(*args)
    assert (run.status, run.stdout, run.stderr) == (255, BAD_ARGS, b"")


@pytest.mark.parametrize("source", ["missing.torrent", "Magnet:?xt=urn:btih:" + "0" * 40,
                                    "MAGNET:", "magnet", "", "a_directory", "dangling_link"])
def test_bad_source_leaves_save_dir_alone(btfetch, tmp_path, source):
    (tmp_path / "a_directory").mkdir()
    (tmp_path / "dangling_link").symlink_to(tmp_path / "nowhere")
    save_dir = tmp_path / "out" / "deeper"
    run = btfetch(source, save_dir, cwd=tmp_path)
    assert (run.status, run.stdout, run.stderr) == (254, BAD_SOURCE, b"")
    assert not (tmp_path / "out").exists()


def test_source_behind_unreadable_parent_counts_as_missing(btfetch, open_dir):
    locked = open_dir / "locked"
    locked.mkdir(mode=0o700)
    (locked / "x.torrent").write_bytes(b"d4:infode")
    run = btfetch(locked / "x.torrent", open_dir / "out", binary=open_dir / "btfetch", user="nobody")
    assert (run.status, run.stdout, run.stderr) == (254, BAD_SOURCE, b"")
    assert not (open_dir / "out").exists()


def test_save_dir_behind_unreadable_parent(btfetch, open_dir):
    locked = open_dir / "locked"
    locked.mkdir(mode=0o700)
    run = btfetch(MAGNET, locked / "out", binary=open_dir / "btfetch", user="nobody")
    assert (run.status, run.stdout, run.stderr) == (253, BAD_SAVE_DIR, b"")


def test_save_dir_on_read_only_file_system(btfetch, tmp_path):
    ro = tmp_path / "ro"
    ro.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", str(ro)], check=True)
    try:
        run = btfetch(MAGNET, ro / "new")
    finally:
        subprocess.run(["umount", str(ro)], check=True)
    assert (run.status, run.stdout, run.stderr) == (253, BAD_SAVE_DIR, b"")


@pytest.mark.parametrize("make_save_dir", [
    pytest.param(lambda t: t / "file", id="regular-file"),
    pytest.param(lambda t: t / "file" / "sub", id="under-a-file"),
    pytest.param(lambda t: t / "link-to-file", id="link-to-file"),
    pytest.param(lambda t: "", id="empty"),
])
# SOURCE is parsed only after SAVE_DIR is ready, so a malformed one is never
# reported when SAVE_DIR is unusable.
@pytest.mark.parametrize("source_kind", ["not-a-torrent", "malformed-magnet"])
def test_unusable_save_dir(btfetch, tmp_path, make_save_dir, source_kind):
    (tmp_path / "file").write_bytes(b"keep me")
    (tmp_path / "link-to-file").symlink_to(tmp_path / "file")
    source = tmp_path / "x.torrent"
    source.write_bytes(b"not read")
    if source_kind == "malformed-magnet":
        source = "magnet:?dn=no-info-hash"
    run = btfetch(source, make_save_dir(tmp_path))
    assert (run.status, run.stdout, run.stderr) == (253, BAD_SAVE_DIR, b"")
    assert (tmp_path / "file").read_bytes() == b"keep me"


@pytest.mark.parametrize("source_kind", ["not-a-torrent", "malformed-magnet"])
def test_missing_save_dir_and_parents_are_created(btfetch, tmp_path, source_kind):
    # The source is malformed, so the run ends in the driver, after the
    # directories were made.
    source = tmp_path / "x.torrent"
    source.write_bytes(b"plain text\n")
    if source_kind == "malformed-magnet":
        source = "magnet:?dn=no-info-hash"
    run = btfetch(source, tmp_path / "a" / "b" / "c", "extra", "arguments")
    assert run.status == 251
    assert (tmp_path / "a" / "b" / "c").is_dir()


def test_symlinked_torrent_file_is_accepted(btfetch, tmp_path):
    (tmp_path / "real").write_bytes(b"not bencode")
    (tmp_path / "link").symlink_to(tmp_path / "real")
    run = btfetch(tmp_path / "link", tmp_path / "out")
    assert run.status == 251  # it got past the source check to the parser
