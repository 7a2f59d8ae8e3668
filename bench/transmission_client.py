"""transmission-cli as a downloader that ends when its torrent is complete:
transmission-cli itself goes on seeding. DHT, local peer discovery, peer
exchange (unless --pex) and port mapping are off, as they are for the other
clients timed with it; uTP is on, as by default.

Usage: transmission_client.py TORRENT SAVE_DIR [--pex]
Exits 0 once the download is complete and transmission-cli has stopped,
1 if transmission-cli ended first."""

import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def main():
    torrent, save_dir = sys.argv[1], sys.argv[2]
    pex = sys.argv[3:] == ["--pex"]
    with tempfile.TemporaryDirectory(prefix="btfetch-bench-transmission-") as config:
        config = Path(config)
        (config / "settings.json").write_text(json.dumps({
            "dht-enabled": False, "lpd-enabled": False, "pex-enabled": pex,
            "port-forwarding-enabled": False, "utp-enabled": True,
            "ratio-limit-enabled": False}))
        done = config / "done"
        finish = config / "finish.sh"
        finish.write_text(f"#!/bin/sh\ntouch '{done}'\n")
        finish.chmod(0o755)
        client = subprocess.Popen(["transmission-cli", "-g", str(config), "-w", save_dir,
                                   "-M", "-f", str(finish), torrent],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not done.exists():
            if client.poll() is not None:
                return 1
            time.sleep(0.05)
        client.terminate()
        client.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
