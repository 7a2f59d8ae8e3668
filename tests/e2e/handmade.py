"""Torrents built by hand, byte by byte, to hold what no honest tool makes."""

import hashlib
from pathlib import Path

import libtorrent as lt


def bencode(value):
    """Bencodes ints, bytes, str, lists and dicts, keys sorted as given bytes."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        items = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in value.items())
        return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"
    raise TypeError(value)


def pieces_of(data, piece_length):
    return b"".join(hashlib.sha1(data[i:i + piece_length]).digest()
                    for i in range(0, len(data), piece_length))


def multi_file_torrent(name, files, piece_length=16384):
    """files: list of (path components, data) or (path components, None,
    target components) for a symbolic-link entry. Returns the torrent's bytes."""
    entries, data = [], b""
    for path, content, *link in files:
        if link:
            entries.append({"path": path, "length": 0, "attr": "l", "symlink path": link[0]})
        else:
            entries.append({"path": path, "length": len(content)})
            data += content
    info = {"name": name, "piece length": piece_length, "pieces": pieces_of(data, piece_length),
            "files": entries}
    return bencode({"info": info})


def seed_data_for(torrent_path, files, data_dir):
    """Lays out the data files of a hand-made torrent where the engine, with its
    own path cleaning, will look for them; returns the contents laid out.

    A link entry whose target the engine cannot use becomes an empty file."""
    storage = lt.torrent_info(str(torrent_path)).files()
    indices = [i for i in range(storage.num_files())
               if not storage.file_flags(i) & lt.file_storage.flag_pad_file]
    assert len(indices) == len(files)
    laid_out = []
    for index, (_, content, *link) in zip(indices, files):
        if storage.file_flags(index) & lt.file_storage.flag_symlink:
            continue
        target = Path(data_dir) / storage.file_path(index)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(content or b"")
        laid_out.append(content or b"")
    return laid_out
