"""Writes the fuzz target's seed corpus: small torrents of each kind the
tests use (v1, v2, hybrid, several files with pad files, private, with link
entries, with tracker tiers and web seeds) and magnet URIs of each form.

    /usr/bin/python3 fuzz/make_corpus.py fuzz/corpus

The files are kept in the repository; run this again only to change them.
Content is a few kilobytes with 16 KiB pieces, so that each input is small
and the fuzzer's mutations reach every part of it."""

import base64
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import libtorrent as lt  # noqa: E402

from handmade import bencode, multi_file_torrent  # noqa: E402
from peers.content import magnet_for, make_torrent, with_trackers, write_random_file  # noqa: E402

TRACKERS = ["udp://tracker.example:6969/announce", "http://tracker.example/announce"]


def write(out, name, data):
    (out / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        single = write_random_file(tmp / "one" / "file.bin", 40_000)
        multi = tmp / "multi"
        for i, size in enumerate([10_000, 1, 20_000]):
            write_random_file(multi / ("sub" if i else "") / f"f{i}.bin", size)
        made = {}
        for kind in ("v1", "v2", "hybrid"):
            made[f"{kind}-single"] = make_torrent(single, tmp / f"{kind}-single.torrent",
                                                  piece_size=16384, kind=kind)
            made[f"{kind}-multi"] = make_torrent(multi, tmp / f"{kind}-multi.torrent",
                                                 piece_size=16384, kind=kind, trackers=TRACKERS)
        make_torrent(multi, tmp / "v1-pad.torrent", piece_size=16384, pad_files=True)
        make_torrent(single, tmp / "private.torrent", piece_size=16384, private=True,
                     trackers=TRACKERS)
        for path in sorted(tmp.glob("*.torrent")):
            write(out, path.name, path.read_bytes())
        tiers = with_trackers(tmp / "v1-single.torrent", TRACKERS, tmp / "tiers.torrent")
        meta = lt.bdecode(Path(tiers).read_bytes())
        meta[b"url-list"] = [b"http://seed.example/files/"]
        meta[b"nodes"] = [[b"router.example", 6881]]
        write(out, "tiers-webseed.torrent", lt.bencode(meta))
        write(out, "links.torrent", multi_file_torrent(
            "t", [(["a", "ok.txt"], b"x" * 100), (["b"], None, ["a"]),
                  (["c"], None, ["..", "..", "etc"])]))
        write(out, "empty-dict.torrent", bencode({}))

        v1 = lt.torrent_info(str(tmp / "v1-single.torrent"))
        hybrid = tmp / "hybrid-multi.torrent"
        write(out, "v1.magnet", magnet_for(tmp / "v1-single.torrent"))
        write(out, "v2.magnet", magnet_for(tmp / "v2-single.torrent"))
        write(out, "hybrid.magnet", magnet_for(hybrid, peers=["127.0.0.1:6881", "[::1]:6881"],
                                               trackers=TRACKERS))
        write(out, "base32.magnet", "magnet:?xt=urn:btih:"
              + base64.b32encode(v1.info_hashes().v1.to_bytes()).decode())
        write(out, "select-only.magnet", magnet_for(tmp / "v1-multi.torrent")
              + "&so=0,2-4&dn=name%20here&ws=http%3A%2F%2Fseed.example%2F")
        write(out, "no-hash.magnet", "magnet:?dn=nothing&tr=udp%3A%2F%2Fx%3A1")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
