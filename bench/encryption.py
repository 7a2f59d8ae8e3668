"""Times btfetch fetching from one seeder over loopback, for each
encryption setting a seeder may have: a libtorrent seeder with its stock
settings, one that requires the encrypted handshake both ways, one that
speaks plaintext alone, and ctorrent, which knows no encryption at all.
btfetch hears of the seeder from a private .torrent's tracker (ctorrent
has no metadata exchange for a magnet). With --btfetch-before, an earlier
build runs the same cases, run for run. Runs only inside a network
namespace with loopback alone (`bench/run.sh encryption` enters one).
Writes runs.csv and summary.md to the output directory, prints the
summary, and exits non-zero if a download came out wrong or did not end."""

import argparse
import contextlib
import csv
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, MiB, intact, make_content, system_line,  # noqa: E402
                    timed_with_lines)
from peers import CtorrentSeeder, Seeder, Tracker, loopback_only, make_torrent  # noqa: E402

SEEDER_ADDRESS, SEEDER_PORT = "127.0.0.3", 7003
SEEDERS = {"stock": None, "requires-encryption": "forced", "plaintext-alone": "disabled",
           "ctorrent": "ctorrent"}
FIELDS = ["build", "seeder", "run", "status", "intact", "first_payload_s", "finish_s"]


def seeder_for(kind, torrent, data):
    if kind == "ctorrent":
        return CtorrentSeeder(torrent, data, SEEDER_PORT, address=SEEDER_ADDRESS)
    return Seeder(torrent, data, address=SEEDER_ADDRESS, port=SEEDER_PORT,
                  encryption=SEEDERS[kind])


def median(values):
    return f"{statistics.median(values):.2f}" if values else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--btfetch", required=True)
    parser.add_argument("--btfetch-before", help="an earlier build to run beside it")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=32, help="MiB")
    parser.add_argument("--out", type=Path,
                        default=BENCH / "results" / f"encryption-libtorrent-{ENGINE}")
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("encryption.py: run it inside a network namespace with loopback alone")
    builds = {"after": args.btfetch} | ({"before": args.btfetch_before}
                                       if args.btfetch_before else {})
    args.out.mkdir(parents=True, exist_ok=True)
    rows, ok = [], True
    with tempfile.TemporaryDirectory(prefix="btfetch-bench-enc-") as tmp, \
            contextlib.ExitStack() as stack:
        work = Path(tmp)
        content = work / "seed" / "content.bin"
        make_content(content, args.size * MiB)
        tracker = stack.enter_context(Tracker(always=[f"{SEEDER_ADDRESS}:{SEEDER_PORT}"], port=0))
        torrent = work / "private.torrent"
        make_torrent(content, torrent, trackers=[tracker.url], private=True)
        for kind in SEEDERS:
            for run in range(args.runs):
                for build, binary in builds.items():
                    save_dir = work / "download"
                    shutil.rmtree(save_dir, ignore_errors=True)
                    with seeder_for(kind, torrent, content.parent):
                        result = timed_with_lines([binary, str(torrent), str(save_dir)], 120)
                    good = intact(result["status"], save_dir, content.parent)
                    ok = ok and good
                    rows.append({"build": build, "seeder": kind, "run": run + 1,
                                 "status": result["status"], "intact": good,
                                 "first_payload_s": result["first_progress_s"],
                                 "finish_s": result["full_s"]})
    with open(args.out / "runs.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, FIELDS)
        writer.writeheader()
        writer.writerows(rows)
    lines = [f"One seeder over loopback, {args.size} MiB, {args.runs} runs a case; "
             f"{system_line()}.", "",
             "| seeder | build | finished | median first payload (s) | median finish (s) |",
             "|---|---|---|---|---|"]
    for kind in SEEDERS:
        for build in builds:
            mine = [r for r in rows if r["seeder"] == kind and r["build"] == build]
            done = [r for r in mine if r["intact"]]
            first = [r["first_payload_s"] for r in done if r["first_payload_s"] is not None]
            finish = [r["finish_s"] for r in done if r["finish_s"] is not None]
            lines.append(f"| {kind} | {build} | {len(done)}/{len(mine)} | {median(first)} | "
                         f"{median(finish)} |")
    table = "\n".join(lines) + "\n"
    (args.out / "summary.md").write_text(table)
    print(table)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
