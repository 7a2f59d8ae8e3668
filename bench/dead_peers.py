"""What a long run costs when most peers heard of never answer: btfetch is
given a magnet naming one slow seeder and --dead addresses where nothing
listens (a public swarm's peers that have gone), and the packets it sends
them, TCP connection attempts and UDP (uTP) ones, are counted by nftables
every --every seconds for --seconds. The seeder's upload limit keeps the
download going that long. Runs only inside a network namespace with
loopback alone (`bench/run.sh dead-peers` enters one); run the builds to
compare one after the other. Writes runs.csv (the counts over time) and
summary.md to the output directory and prints the summary."""

import argparse
import csv
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import BENCH, ENGINE, MiB, make_content, start_client, end_client  # noqa: E402
from peers import Seeder, loopback_only, magnet_for, make_torrent  # noqa: E402

TABLE = "btfetch_bench_dead"


def dead_addresses(count):
    """127.0.1.1 onwards, port 7999: loopback addresses nothing listens on."""
    return [f"127.0.{1 + i // 250}.{1 + i % 250}:7999" for i in range(count)]


def count_packets():
    subprocess.run(["nft", "-f", "-"], check=True, text=True, input=f"""
table inet {TABLE} {{
    counter tcp_dials {{ }}
    counter udp_packets {{ }}
    chain out {{
        type filter hook output priority 0;
        ip daddr 127.0.1.0-127.0.255.255 tcp flags & (syn | ack) == syn counter name tcp_dials
        ip daddr 127.0.1.0-127.0.255.255 meta l4proto udp counter name udp_packets
    }}
}}""")


def counters():
    out = subprocess.run(["nft", "list", "counters", "table", "inet", TABLE],
                         capture_output=True, text=True, check=True).stdout
    values, name = {}, None
    for word in out.split():
        if word in ("tcp_dials", "udp_packets"):
            name = word
        elif name and word.isdigit() and name not in values:
            values[name] = int(word)
    return values["tcp_dials"], values["udp_packets"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--btfetch", required=True)
    parser.add_argument("--dead", type=int, default=300)
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--every", type=int, default=30)
    parser.add_argument("--label", default="btfetch")
    parser.add_argument("--out", type=Path,
                        default=BENCH / "results" / f"dead-peers-libtorrent-{ENGINE}")
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("dead_peers.py: run it inside a network namespace with loopback alone")
    out = args.out / args.label
    out.mkdir(parents=True, exist_ok=True)
    count_packets()
    samples = []
    with tempfile.TemporaryDirectory(prefix="btfetch-bench-dead-") as tmp:
        work = Path(tmp)
        content = work / "seed" / "slow.bin"
        # Enough for the whole run at the seeder's rate.
        rate = 64 * 1024
        make_content(content, max(MiB, rate * (args.seconds + 60)))
        make_torrent(content, work / "t.torrent")
        with Seeder(work / "t.torrent", content.parent, address="127.0.0.2", port=7004,
                    upload_limit=rate) as seeder:
            source = magnet_for(work / "t.torrent",
                                peers=[seeder.peer] + dead_addresses(args.dead))
            proc = start_client([args.btfetch, source, str(work / "out")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            start = time.monotonic()
            try:
                while (elapsed := time.monotonic() - start) < args.seconds:
                    time.sleep(args.every - elapsed % args.every)
                    tcp, udp = counters()
                    samples.append({"seconds": round(time.monotonic() - start),
                                    "tcp_dials": tcp, "udp_packets": udp,
                                    "running": proc.poll() is None})
            finally:
                end_client(proc)
    subprocess.run(["nft", "delete", "table", "inet", TABLE], check=True)
    with open(out / "runs.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, ["seconds", "tcp_dials", "udp_packets", "running"])
        writer.writeheader()
        writer.writerows(samples)
    lines = [f"{args.label}: one seeder at {rate // 1024} KiB/s and {args.dead} dead "
             f"addresses in the magnet, counted every {args.every} s", "",
             "| seconds | TCP dials to dead addresses (total) | per second since the last | "
             "UDP packets to them, uTP and DHT (total) |", "|---|---|---|---|"]
    previous = {"seconds": 0, "tcp_dials": 0}
    for s in samples:
        rate_now = (s["tcp_dials"] - previous["tcp_dials"]) / max(1, s["seconds"]
                                                                 - previous["seconds"])
        lines.append(f"| {s['seconds']} | {s['tcp_dials']} | {rate_now:.1f} | "
                     f"{s['udp_packets']} |")
        previous = s
    table = "\n".join(lines) + "\n"
    (out / "summary.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
