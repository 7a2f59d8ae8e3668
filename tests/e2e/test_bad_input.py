"""Sources that reach the driver but cannot be turned into a torrent end
with status 251, the engine's explanation on standard error, and nothing
written; odd but valid ones download like any other."""

import random

import pytest

from handmade import bencode, multi_file_torrent, pieces_of, seed_data_for
from peers import Seeder, error_line, magnet_for

BAD_INPUT = (error_line(251) + "\n").encode()
HASH = "0123456789abcdef0123456789abcdef01234567"


def torrent(**changes):
    """A small single-file torrent with some of its info entries changed; a
    value of None drops the entry."""
    info = {"name": "x", "piece length": 16384, "pieces": b"\0" * 20, "length": 100}
    info.update(changes)
    return bencode({"info": {k: v for k, v in info.items() if v is not None}})


BAD_MAGNETS = [
    ("magnet:", "unsupported URL protocol"),
    ("magnet:?dn=name", "missing info-hash from URI"),
    ("magnet:?xt=urn:btih:", "invalid info-hash"),
    ("magnet:?xt=urn:btih:abc", "invalid info-hash"),
    ("magnet:?xt=urn:btih:" + HASH[:-1], "invalid info-hash"),
    ("magnet:?xt=urn:btih:" + "g" * 40, "missing info-hash from URI"),
    ("magnet:?xt=urn:btmh:1220abcd", "invalid info-hash"),
    ("magnet:?xt=urn:sha1:" + HASH, "missing info-hash from URI"),
    ("magnet:?xt=urn:btih:%zz", "invalid escaped string"),
    ("magnet:?" + "&" * 100_000, "missing info-hash from URI"),
    # One argument can be at most 128 KiB long.
    ("magnet:?dn=" + "a" * 120_000, "missing info-hash from URI"),
]

BAD_FILES = {
    "empty": (b"", "unexpected end of file in bencoded string"),
    "random-bytes": (random.Random(1).randbytes(4096),
                     "expected value (list, dict, int or string) in bencoded string"),
    "truncated": (torrent()[:-5], "unexpected end of file in bencoded string"),
    "not-a-dict": (bencode([1, 2, 3]), "torrent file is not a dictionary"),
    "no-info": (bencode({"announce": "http://127.0.0.1/"}),
                "missing or invalid 'info' section in torrent file"),
    "info-not-a-dict": (bencode({"info": 5}), "missing or invalid 'info' section in torrent file"),
    "no-name": (torrent(name=None), "missing name in torrent file"),
    "no-pieces": (torrent(pieces=None), "invalid or missing 'pieces' entry in torrent file"),
    "piece-length-0": (torrent(**{"piece length": 0}),
                       "invalid or missing 'piece length' entry in torrent file"),
    "piece-length-negative": (torrent(**{"piece length": -16384}),
                              "invalid or missing 'piece length' entry in torrent file"),
    "piece-length-absurd": (torrent(**{"piece length": 1 << 62}),
                            "invalid or missing 'piece length' entry in torrent file"),
    "pieces-not-multiple-of-20": (torrent(pieces=b"\0" * 19),
                                  "incorrect number of piece hashes in torrent file"),
    "length-negative": (torrent(length=-1), "invalid length of torrent"),
    "length-absurd": (torrent(length=1 << 62), "invalid length of torrent"),
    "length-zero": (torrent(length=0, pieces=b""), "invalid length of torrent"),
    "deep-nesting": (b"l" * 100_000 + b"e" * 100_000, "bencoded nesting depth exceeded"),
    "deep-nesting-in-info": (b"d4:info" + b"l" * 5000 + b"e" * 5000 + b"e",
                             "bencoded nesting depth exceeded"),
}


def assert_bad_input(run, save_dir, explanation):
    assert (run.status, run.stdout) == (251, BAD_INPUT)
    assert run.stderr == f"Error: {explanation}\n".encode()
    assert list(save_dir.iterdir()) == []


@pytest.mark.parametrize("source, explanation", BAD_MAGNETS, ids=lambda v: v[:40])
def test_malformed_magnet(btfetch, tmp_path, source, explanation):
    run = btfetch(source, tmp_path / "out")
    assert_bad_input(run, tmp_path / "out", explanation)


@pytest.mark.parametrize("case", BAD_FILES)
def test_malformed_torrent_file(btfetch, tmp_path, case):
    content, explanation = BAD_FILES[case]
    source = tmp_path / "x.torrent"
    source.write_bytes(content)
    run = btfetch(source, tmp_path / "out")
    assert_bad_input(run, tmp_path / "out", explanation)


def test_unreadable_torrent_file(btfetch, open_dir):
    source = open_dir / "x.torrent"
    source.write_bytes(torrent())
    source.chmod(0)
    (open_dir / "out").mkdir(mode=0o777)
    run = btfetch(source, open_dir / "out", binary=open_dir / "btfetch", user="nobody")
    assert_bad_input(run, open_dir / "out", "Permission denied")


# btfetch reads torrent files of up to 128 MiB, where the engine's own
# default stops at 10 MB: enough for the most pieces the engine takes.
TORRENT_FILE_BOUND = 128 * 1024 * 1024


def padded_torrent(content, size):
    """A valid torrent of content, made `size` bytes long by its comment."""
    info = {"name": "f.bin", "piece length": 16384, "pieces": pieces_of(content, 16384),
            "length": len(content)}
    bare = len(bencode({"comment": "", "info": info}))
    text = size - bare
    text -= len(str(text)) - 1
    made = bencode({"comment": "c" * text, "info": info})
    assert len(made) == size
    return made


@pytest.mark.parametrize("size, status", [(12_000_000, 0), (TORRENT_FILE_BOUND + 1, 251)],
                         ids=["over-the-engines-default", "over-btfetchs-bound"])
def test_torrent_file_size_bound(btfetch, tmp_path, size, status):
    # The content is already in SAVE_DIR, so a torrent file that loads
    # finishes with the check alone.
    content = random.Random(size).randbytes(64 * 1024)
    source = tmp_path / "big.torrent"
    source.write_bytes(padded_torrent(content, size))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "f.bin").write_bytes(content)
    run = btfetch(source, tmp_path / "out")
    if status == 0:
        assert (run.status, run.stderr) == (0, b""), run
        assert (tmp_path / "out" / "f.bin").read_bytes() == content
    else:
        assert (run.status, run.stdout) == (251, BAD_INPUT)
        assert run.stderr == b"Error: metadata too large\n"


ODD_NAMES = {
    "invalid-utf8": b"\xff\xfe\x80name",
    "multi-megabyte": "n" * (4 << 20),
    "control-characters": "a\x01b\nc\td",
}


@pytest.mark.parametrize("kind", ["torrent-file", "magnet"])
@pytest.mark.parametrize("case", ODD_NAMES)
def test_odd_but_valid_names_download_inside_save_dir(btfetch, tmp_path, case, kind):
    files = [(["inner", "f.bin"], random.Random(case).randbytes(50_000))]
    source = tmp_path / "odd.torrent"
    source.write_bytes(multi_file_torrent(ODD_NAMES[case], files))
    seed_data_for(source, files, tmp_path / "seed")
    save_dir = tmp_path / "jail" / "save"
    with Seeder(source, tmp_path / "seed", connect="127.0.0.1:6881") as seeder:
        if kind == "magnet":
            source = magnet_for(source, peers=[seeder.peer])
        run = btfetch(source, save_dir)
    assert (run.status, run.stderr) == (0, b""), run
    assert [p.read_bytes() for p in save_dir.rglob("*") if p.is_file()] == [files[0][1]]
    assert [p.name for p in (tmp_path / "jail").iterdir()] == ["save"]


def test_huge_magnet_with_useless_peer_entries_still_downloads(btfetch, tmp_path):
    files = [(["f.bin"], random.Random(7).randbytes(50_000))]
    source = tmp_path / "t.torrent"
    source.write_bytes(multi_file_torrent("t", files))
    seed_data_for(source, files, tmp_path / "seed")
    with Seeder(source, tmp_path / "seed") as seeder:
        magnet = magnet_for(source, peers=["127.0.0.1:0", "999.1.1.1:5", seeder.peer])
        run = btfetch(magnet + "&dn=" + "d" * 120_000, tmp_path / "out")
    assert (run.status, run.stderr) == (0, b""), run
    assert (tmp_path / "out" / "t" / "f.bin").read_bytes() == files[0][1]
