"""What the download process may still do once it has confined itself:
tried by a probe that links btfetch's own confinement, and read from a real
download process. Run as root, as btfetch is from root's cron jobs."""

import os
import subprocess
from pathlib import Path

import pytest

from kernel import landlock_abi, needs_landlock
from peers import Seeder, assert_downloaded, magnet_for, make_torrent, write_random_file

MiB = 1024 * 1024

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="what root keeps needs root")

# The errors a refusal may come with: Landlock's (EACCES; EXDEV for a link
# that would gain rights), or that of a missing capability (EPERM). Any
# other error means the probe missed what it aimed at.
REFUSED = {"EACCES", "EXDEV", "EPERM"}


@pytest.fixture(scope="session")
def probe():
    path = Path(os.environ.get("BTFETCH_CONFINEMENT_PROBE",
                               Path(__file__).resolve().parents[2] / "build" / "tests"
                               / "confinement_probe"))
    assert path.is_file(), f"build the confinement probe first: {path} is missing"
    return str(path)


@pytest.fixture
def rooms(tmp_path):
    """SAVE_DIR, with a file f, a directory d and an empty directory e in
    it, and beside it a directory outside holding a file f."""
    save, outside = tmp_path / "save", tmp_path / "outside"
    (save / "d").mkdir(parents=True)
    (save / "e").mkdir()
    (save / "f").write_bytes(b"inside")
    outside.mkdir()
    (outside / "f").write_bytes(b"outside")
    return save, outside


def probe_says(probe, save_dir, operation, *paths):
    run = subprocess.run([probe, str(save_dir), operation, *map(str, paths)],
                         capture_output=True, check=True, timeout=30)
    return run.stdout.decode()


# What the engine's storage does beneath SAVE_DIR: make, write, truncate,
# rename, link within, remove.
ALLOWED = {
    "write a new file": ("write", "{save}/new"),
    "write a file": ("write", "{save}/f"),
    "make a directory": ("mkdir", "{save}/d/sub"),
    "rename across directories": ("rename", "{save}/f", "{save}/d/f"),
    "link within": ("link", "{save}/f", "{save}/d/again"),
    "truncate": ("truncate", "{save}/f"),
    "remove a file": ("unlink", "{save}/f"),
    "remove a directory": ("rmdir", "{save}/e"),
}

# Nothing the engine does; each of these was allowed before as root.
REFUSED_CASES = {
    "write outside": ("write", "{outside}/f"),
    "make a file outside": ("write", "{outside}/new"),
    "rename out of SAVE_DIR": ("rename", "{save}/f", "{outside}/moved"),
    "link an outside file in": ("link", "{outside}/f", "{save}/h"),
    "truncate outside": ("truncate", "{outside}/f"),
    "make a symbolic link": ("symlink", "/", "{save}/root"),
    "make a character device": ("mknod-char", "{save}/null"),
    "make a block device": ("mknod-block", "{save}/disk"),
    "make a fifo": ("mkfifo", "{save}/fifo"),
    "make a socket": ("socket", "{save}/socket"),
    "run a program": ("exec",),
    "give a file outside away": ("chown", "{outside}/f"),
    "open a raw socket": ("raw-socket",),
}

# Refused by the capabilities dropped, whatever Landlock the kernel has.
BY_CAPABILITIES = {"give a file outside away", "open a raw socket"}


def filled(args, save, outside):
    return [a.format(save=save, outside=outside) for a in args]


@needs_landlock
@pytest.mark.parametrize("case", ALLOWED)
def test_the_storage_may_do_its_work_beneath_save_dir(probe, rooms, case):
    save, outside = rooms
    operation, *paths = filled(ALLOWED[case], save, outside)
    assert probe_says(probe, save, operation, *paths) == "allowed\n"


@needs_root
@pytest.mark.parametrize("case", REFUSED_CASES)
def test_nothing_else_is_allowed(probe, rooms, case):
    if case not in BY_CAPABILITIES and landlock_abi() < 1:
        pytest.skip("this kernel enforces no Landlock")
    if case == "truncate outside" and landlock_abi() < 3:
        pytest.skip("Landlock refuses truncation by path from ABI 3 on (Linux 6.2)")
    save, outside = rooms
    before = {p: p.read_bytes() for p in outside.iterdir()}
    operation, *paths = filled(REFUSED_CASES[case], save, outside)
    # Unconfined, root may: the probe aims at the right thing.
    assert probe_says(probe, "-", "noop") == "allowed\n"
    said = probe_says(probe, save, operation, *paths).strip()
    assert said in REFUSED, f"{case}: {said}"
    assert {p: p.read_bytes() for p in outside.iterdir()} == before
    assert os.stat(outside / "f").st_uid == 0
    assert sorted(p.name for p in save.iterdir()) == ["d", "e", "f"]


def status_fields(text):
    fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
    return {key: value.strip() for key, value in fields.items()
            if key == "NoNewPrivs" or key.startswith("Cap")}


# As root: CAP_DAC_OVERRIDE (bit 1) alone, in every set that can hold it.
ROOT_CONFINED = {"NoNewPrivs": "1", "CapInh": "0000000000000000", "CapPrm": "0000000000000002",
                 "CapEff": "0000000000000002", "CapBnd": "0000000000000002",
                 "CapAmb": "0000000000000000"}


@needs_root
def test_root_keeps_only_the_permission_override(probe, tmp_path):
    assert status_fields(probe_says(probe, tmp_path, "status")) == ROOT_CONFINED


@needs_root
@pytest.mark.parametrize("kind", ["v1", "hybrid"])
@pytest.mark.parametrize("start", ["empty", "half-there"])
def test_root_fills_a_save_dir_another_user_owns(start_btfetch, tmp_path, kind, start):
    """A cron job of root's filling a service's folder, mode 755: root writes
    there by its permission override alone, which the download keeps while
    it loses the rest, as its own status shows mid-download."""
    seed = tmp_path / "seed"
    data = write_random_file(seed / "pkg" / "a.bin", 4 * MiB)
    write_random_file(seed / "pkg" / "b.bin", 1 * MiB, seed=1)
    torrent = tmp_path / "t.torrent"
    make_torrent(seed / "pkg", torrent, piece_size=256 * 1024, kind=kind)
    save_dir = tmp_path / "srv"
    save_dir.mkdir(mode=0o755)
    if start == "half-there":
        (save_dir / "pkg").mkdir(mode=0o755)
        (save_dir / "pkg" / "a.bin").write_bytes(data.read_bytes()[:2 * MiB])
        (save_dir / "pkg" / "a.bin").chmod(0o644)
    for path in [save_dir, *save_dir.rglob("*")]:
        os.chown(path, 65534, 65534)
    with Seeder(torrent, seed, upload_limit=MiB) as seeder:
        running = start_btfetch(magnet_for(torrent, peers=[seeder.peer]), save_dir)
        running.wait_for_line()
        download = running.download_process()
        with open(f"/proc/{download}/status") as f:
            confined = status_fields(f.read())
        run = running.finish(timeout=60)
    assert_downloaded(run, save_dir, seed)
    assert confined == ROOT_CONFINED
