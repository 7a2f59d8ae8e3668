"""Times btfetch, aria2c and transmission-cli fetching 64 MiB from honest
libtorrent seeders at 20 Mbit/s each while a peer at 100 Mbit/s answers
every request with garbage (corrupt_peer.py), in the cases of
tests/e2e/test_liars.py, and in a clean swarm. The liar is named from the
start (btfetch's magnet, the others' tracker) or dials the client 3 s after
its start. With --btfetch-before, an earlier build runs the same cases, run
for run. Runs only inside a network namespace with loopback alone, from
which it builds the lab (`bench/run.sh liars` enters one). Writes runs.csv
and summary.md to the output directory and prints the summary; a run that
does not finish within --timeout counts as not finished."""

import argparse
import contextlib
import csv
import shutil
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, MiB, client_command, intact, make_content,  # noqa: E402
                    measure, system_line, timed_with_lines)
from peers import (CorruptPeer, Lab, Seeder, Tracker, loopback_only, magnet_for,  # noqa: E402
                   make_torrent, with_tracker)

LIAR_PORT = 6999
SLOW = 32 * 1024
# The port each client listens on first, for a liar that dials it.
CLIENT_PORTS = {"btfetch": 6881, "btfetch-before": 6881, "aria2c": 6881,
                "transmission-cli": 51413}
# name: (honest seeders, piece size, liar: None, "named" or "late", liar's rate cap)
CASES = {
    "clean-2-seeders-1MiB": (2, MiB, None, 0),
    "late-liar-2-seeders-1MiB": (2, MiB, "late", 0),
    "named-liar-2-seeders-256KiB": (2, 256 * 1024, "named", 0),
    "slow-named-liar-2-seeders-256KiB": (2, 256 * 1024, "named", SLOW),
    "late-liar-4-seeders-1MiB": (4, MiB, "late", 0),
}
FIELDS = ["case", "client", "run", "status", "intact", "wall_s", "liar_blocks"]


def run_case(args, work, name, content, builds, rows):
    honest, piece_size, liar_kind, rate = CASES[name]
    torrent = work / f"{name}.torrent"
    make_torrent(content, torrent, piece_size=piece_size)
    clients = list(builds) + ["aria2c", "transmission-cli"]
    nodes = {"tracker": (1000, 1000), "liar": (100, 100)} | {
        f"s{i}": (20, 20) for i in range(honest)} | {c: (100, 100) for c in clients}
    print(f"== {name}", flush=True)
    with Lab(nodes) as lab, contextlib.ExitStack() as running:
        liar_peer = f"{lab['liar'].address}:{LIAR_PORT}"
        tracker = running.enter_context(Tracker(
            lab["tracker"], always=[liar_peer] if liar_kind == "named" else []))
        seeders = [running.enter_context(Seeder(torrent, content.parent, node=lab[f"s{i}"],
                                                tracker_url=tracker.url))
                   for i in range(honest)]
        peers = [s.peer for s in seeders] + ([liar_peer] if liar_kind == "named" else [])
        magnet = magnet_for(torrent, peers=peers)
        tracked = with_tracker(torrent, tracker.url, work / "tracked.torrent")
        for run in range(args.runs):
            for client in clients:  # alternating, against drift
                save_dir = work / "download"
                shutil.rmtree(save_dir, ignore_errors=True)
                save_dir.mkdir()
                binary = builds.get(client)
                cmd = lab[client].command(client_command(
                    "btfetch" if binary else client, save_dir, btfetch=binary, magnet=magnet,
                    torrent=tracked))
                liar = None
                if liar_kind:
                    liar = CorruptPeer(
                        torrent, node=lab["liar"], rate=rate,
                        listen=LIAR_PORT if liar_kind == "named" else None,
                        connect=(f"{lab[client].address}:{CLIENT_PORTS[client]}"
                                 if liar_kind == "late" else None),
                        after=3 if liar_kind == "late" else 0).start()
                try:
                    m = (timed_with_lines(cmd, args.timeout) if binary
                         else measure(cmd, args.timeout))
                finally:
                    if liar:
                        liar.stop()
                whole = intact(m["status"], save_dir / content.name, content)
                print(f"  {client:16} run {run}: {m['wall_s']:7.2f} s "
                      f"{'ok' if whole else 'NOT FINISHED'}", flush=True)
                rows.append({"case": name, "client": client, "run": run + 1,
                             "status": m["status"], "intact": whole,
                             "wall_s": round(m["wall_s"], 2),
                             "liar_blocks": liar.served if liar else ""})
                shutil.rmtree(save_dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--btfetch", required=True)
    parser.add_argument("--btfetch-before", help="an earlier build to run beside it")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=90)
    parser.add_argument("--case", action="append", choices=CASES, help="only these cases")
    parser.add_argument("--out", type=Path, default=BENCH / "results" / f"liars-libtorrent-{ENGINE}")
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("liars.py: run it inside a network namespace with loopback alone")
    builds = {"btfetch": args.btfetch} | ({"btfetch-before": args.btfetch_before}
                                         if args.btfetch_before else {})
    args.out.mkdir(parents=True, exist_ok=True)
    rows = []
    with contextlib.ExitStack() as stack:
        work = Path(stack.enter_context(
            __import__("tempfile").TemporaryDirectory(prefix="btfetch-bench-liars-")))
        content = work / "seed" / "big.bin"
        make_content(content, 64 * MiB + 7)
        for name in args.case or CASES:
            run_case(args, work, name, content, builds, rows)
    with open(args.out / "runs.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, FIELDS)
        writer.writeheader()
        writer.writerows(rows)
    lines = [f"64 MiB from libtorrent seeders at 20 Mbit/s each, a liar at 100 Mbit/s, "
             f"{args.runs} runs a case, {args.timeout:.0f} s bound; {system_line()}.", "",
             "| case | client | finished | median finish (s) | liar's blocks (median) |",
             "|---|---|---|---|---|"]
    for name in args.case or CASES:
        for client in dict.fromkeys(r["client"] for r in rows if r["case"] == name):
            mine = [r for r in rows if r["case"] == name and r["client"] == client]
            done = [r["wall_s"] for r in mine if r["intact"]]
            served = [r["liar_blocks"] for r in mine if r["liar_blocks"] != ""
                      and r["liar_blocks"] is not None]
            lines.append(f"| {name} | {client} | {len(done)}/{len(mine)} | "
                         f"{statistics.median(done):.1f} | " if done else
                         f"| {name} | {client} | 0/{len(mine)} | - | ")
            lines[-1] += f"{statistics.median(served):.0f} |" if served else "- |"
    table = "\n".join(lines) + "\n"
    (args.out / "summary.md").write_text(table)
    print(table)


if __name__ == "__main__":
    main()
