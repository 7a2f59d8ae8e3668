"""Content, torrents and local peers for the tests, the demo and the benchmark."""

import random
import select
import subprocess
import urllib.parse
from pathlib import Path

import libtorrent as lt

HERE = Path(__file__).resolve().parent
SYSTEM_PYTHON = "/usr/bin/python3"  # the one that has Debian's libtorrent bindings


def write_random_file(path, size, seed=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(f"{path.name}:{size}:{seed}")
    path.write_bytes(rng.randbytes(size))
    return path


def make_torrent(content, torrent_path, trackers=(), web_seeds=(), piece_size=0, v1_only=False):
    """Makes a torrent of a file or directory; returns its torrent_info."""
    content = Path(content)
    fs = lt.file_storage()
    lt.add_files(fs, str(content))
    flags = lt.create_torrent.v1_only if v1_only else 0
    ct = lt.create_torrent(fs, piece_size, flags=flags)
    for tier, url in enumerate(trackers):
        ct.add_tracker(url, tier)
    for url in web_seeds:
        ct.add_url_seed(url)
    lt.set_piece_hashes(ct, str(content.parent))
    Path(torrent_path).write_bytes(lt.bencode(ct.generate()))
    return lt.torrent_info(str(torrent_path))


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


class Seeder:
    """A seeder process for one torrent; use as a context manager."""

    def __init__(self, torrent, data, upload_limit=0, connect=None, tcp_only=False,
                 address="127.0.0.1"):
        self.args = [SYSTEM_PYTHON, str(HERE / "seeder.py"), "--torrent", str(torrent),
                     "--data", str(data), "--address", address]
        if upload_limit:
            self.args += ["--upload-limit", str(upload_limit)]
        if connect:
            self.args += ["--connect", connect]
        if tcp_only:
            self.args.append("--tcp-only")
        self.address = address
        self.proc = None
        self.port = None

    def start(self, timeout=30):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError(f"seeder did not start: {line!r}")
        self.port = int(line.split()[1])
        return self

    @property
    def peer(self):
        return f"{self.address}:{self.port}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
