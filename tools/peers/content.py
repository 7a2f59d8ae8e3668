"""Content and torrents: random files, torrents of every kind, magnet URIs,
and the bytes of a tree to compare."""

import random
import urllib.parse
from pathlib import Path

import libtorrent as lt


def write_random_file(path, size, seed=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(f"{path.name}:{size}:{seed}")
    path.write_bytes(rng.randbytes(size))
    return path


# Torrent kinds: version 1, hybrid (v1 and v2 metadata over the same data)
# and version 2 only. Hybrid is what the engine's creator makes by default;
# v1 is what most torrents are and what every client speaks.
TORRENT_KINDS = {
    "v1": lt.create_torrent.v1_only,
    "hybrid": 0,
    "v2": lt.create_torrent.v2_only,
}


def make_torrent(content, torrent_path, trackers=(), piece_size=0, kind="v1", pad_files=False,
                 private=False):
    """Makes a torrent of a file or directory; returns its torrent_info.

    kind is a key of TORRENT_KINDS. Hybrid and v2 torrents of several files
    always align each file to a piece with pad files; pad_files does the
    same for a v1 torrent (BEP 47 padding, as many v1 torrents have).
    private marks the info dictionary private (BEP 27)."""
    content = Path(content)
    fs = lt.file_storage()
    lt.add_files(fs, str(content))
    flags = TORRENT_KINDS[kind]
    if kind == "v1" and pad_files:
        flags |= lt.create_torrent.canonical_files
    ct = lt.create_torrent(fs, piece_size, flags=flags)
    ct.set_priv(private)
    for tier, url in enumerate(trackers):
        ct.add_tracker(url, tier)
    lt.set_piece_hashes(ct, str(content.parent))
    Path(torrent_path).write_bytes(lt.bencode(ct.generate()))
    return lt.torrent_info(str(torrent_path))


def pad_file_count(info):
    files = info.files()
    return sum(bool(files.file_flags(i) & lt.file_storage.flag_pad_file)
               for i in range(files.num_files()))


def magnet_for(torrent_path, peers=(), trackers=()):
    uri = lt.make_magnet_uri(lt.torrent_info(str(torrent_path)))
    for url in trackers:
        uri += "&tr=" + urllib.parse.quote(url, safe="")
    for peer in peers:
        uri += f"&x.pe={peer}"
    return uri


def tree_bytes(root):
    """Maps each file below root, by relative path, to its content."""
    root = Path(root)
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def with_tracker(torrent_path, url, out_path):
    """Writes a copy of a torrent that announces to url; the info-hash stays."""
    meta = lt.bdecode(Path(torrent_path).read_bytes())
    meta[b"announce"] = url.encode()
    Path(out_path).write_bytes(lt.bencode(meta))
    return out_path


def with_trackers(torrent_path, urls, out_path):
    """Writes a copy of a torrent that announces to every one of urls, each
    a tier of its own, as btfetch does with its built-in list; the
    info-hash stays."""
    meta = lt.bdecode(Path(torrent_path).read_bytes())
    meta[b"announce"] = urls[0].encode()
    meta[b"announce-list"] = [[url.encode()] for url in urls]
    Path(out_path).write_bytes(lt.bencode(meta))
    return out_path
