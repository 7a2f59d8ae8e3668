"""How true and how costly the lab's delay line is: the round trips it
makes against those set, and the processor time it takes per 10,000
packets a second, UDP at a steady rate and a TCP transfer at 100 Mbit/s.
Runs only inside a network namespace with loopback alone
(`bench/run.sh delay-line` enters one). Writes summary.md to the output
directory and prints it."""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import BENCH, system_line  # noqa: E402
from peers import SYSTEM_PYTHON, Lab, loopback_only, tcp_transfer_seconds  # noqa: E402
from peers.delay import measured_round_trips  # noqa: E402

ROUND_TRIPS_MS = [20, 50, 100, 200]
UDP_RATES = [10_000, 30_000]
SECONDS = 10
WIRE_PACKET_BYTES = 1500

# Sends PPS datagrams of 200 bytes a second to HOST:9 for SECONDS seconds.
UDP_SENDER = """
import socket, sys, time
host, pps, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data, start, sent = bytes(200), time.monotonic(), 0
while time.monotonic() - start < seconds:
    due = int((time.monotonic() - start) * pps)
    while sent < due:
        s.sendto(data, (host, 9))
        sent += 1
    time.sleep(0.0005)
print(sent)
"""


def cpu_during(lab, receiver, run):
    line = next(d for d in lab.delay_lines() if d.node is receiver)
    before, start = line.cpu_seconds(), time.monotonic()
    result = run()
    return (line.cpu_seconds() - before) / (time.monotonic() - start), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", help="unused; bench/run.sh passes it to every benchmark")
    parser.add_argument("--out", default=str(BENCH / "results" / "delay-line"))
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    lines = [system_line(), "", "| round trip set ms | measured ms: min | median | max (20 tries) |",
             "|---|---|---|---|"]
    for round_trip in ROUND_TRIPS_MS:
        with Lab({"a": (1000, 1000), "b": (1000, 1000)}, round_trip_ms=round_trip) as lab:
            trips = sorted(t for t in (measured_round_trips([(lab["a"], lab["b"])])[0]
                                       for _ in range(20)))
        lines.append(f"| {round_trip} | {trips[0]:.2f} | {trips[10]:.2f} | {trips[-1]:.2f} |")
        print(lines[-1], flush=True)
    lines += ["", f"Cost, {SECONDS} s each, 50 ms round trip, 1 Gbit/s links: the receiving "
              "node's delay line.", "",
              "| traffic | packets/s arriving | CPU, % of one core | per 10,000 packets/s |",
              "|---|---|---|---|"]
    with Lab({"a": (1000, 1000), "b": (1000, 1000)}, round_trip_ms=50) as lab:
        for pps in UDP_RATES:
            share, sender = cpu_during(lab, lab["b"], lambda: subprocess.run(
                lab["a"].command([SYSTEM_PYTHON, "-c", UDP_SENDER, lab["b"].address, pps,
                                  SECONDS]), check=True, capture_output=True, text=True))
            sent = int(sender.stdout) / SECONDS
            lines.append(f"| UDP, 200-byte datagrams | {sent:.0f} | {100 * share:.1f} "
                         f"| {100 * share * 10_000 / sent:.1f} % |")
            print(lines[-1], flush=True)
    with Lab({"a": (100, 100), "b": (100, 100)}, round_trip_ms=50) as lab:
        size = int(100e6 / 8 * SECONDS)
        b = lab["b"]
        b.nft("""table inet count_in {
  counter arrived { }
  chain in {
    type filter hook prerouting priority -400; policy accept;
    iifname "eth0" counter name "arrived"
  }
}
""")
        share, seconds = cpu_during(lab, b, lambda: tcp_transfer_seconds(b, [lab["a"]], size))
        out = b.output(["nft", "-j", "list", "counter", "inet", "count_in", "arrived"])
        counted = next(item["counter"] for item in json.loads(out)["nftables"]
                       if "counter" in item)
        # The sender's offload merges segments: netfilter, and so the delay
        # line, sees fewer, larger packets than the wire would carry.
        queued = counted["packets"] / seconds
        on_wire = counted["bytes"] / WIRE_PACKET_BYTES / seconds
        lines.append(f"| TCP at 100 Mbit/s ({size * 8 / seconds / 1e6:.0f} Mbit/s reached; "
                     f"{queued:.0f} merged packets/s queued) | {on_wire:.0f} on the wire "
                     f"| {100 * share:.1f} | {100 * share * 10_000 / on_wire:.1f} % |")
        print(lines[-1], flush=True)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "summary.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
