"""A self-contained demonstration: makes a sample torrent, seeds it from a
local peer, and downloads it with btfetch through a magnet URI that names
that peer. Runs only inside a network namespace with loopback alone."""

import subprocess
import sys
import tempfile
from pathlib import Path

from peers import Seeder, loopback_only, magnet_for, make_torrent, tree_bytes, write_random_file


def main():
    btfetch = sys.argv[1]
    if not loopback_only():
        sys.exit("demo: run me through tools/in-private-net, away from any real network")
    with tempfile.TemporaryDirectory(prefix="btfetch-demo-") as tmp:
        tmp = Path(tmp)
        sample = tmp / "seed" / "sample"
        write_random_file(sample / "notes.txt", 4096)
        write_random_file(sample / "video" / "clip.bin", 6 * 1024 * 1024)
        write_random_file(sample / "video" / "extra.bin", 1024 * 1024 + 7)
        make_torrent(sample, tmp / "sample.torrent")
        with Seeder(tmp / "sample.torrent", tmp / "seed", upload_limit=2 * 1024 * 1024) as seeder:
            magnet = magnet_for(tmp / "sample.torrent", peers=[seeder.peer])
            save_dir = tmp / "downloads"
            print(f"$ btfetch '{magnet}' {save_dir}", flush=True)
            status = subprocess.call([btfetch, magnet, str(save_dir)])
        print(f"btfetch exit status: {status}")
        got, want = tree_bytes(save_dir), tree_bytes(tmp / "seed")
        for name in want:
            print(f"  {name}: {'identical' if got.get(name) == want[name] else 'WRONG'}")
        intact = status == 0 and got == want
        print("download complete and intact" if intact else "download FAILED")
        sys.exit(0 if intact else 1)


if __name__ == "__main__":
    main()
