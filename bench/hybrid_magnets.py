"""Downloads a sound hybrid torrent from a magnet over and over, each run
with a fresh libtorrent seeder and an empty directory, and counts how the
runs end: the loop behind the hybrid-magnet entry of docs/known-problems.md
(Debian 12's engine at times stopped such a download with a false
"inconsistent hashes" error, and Debian 13's engine can crash on one). The
torrent is 43 MB of six files, with pad files, as in that entry; --size
scales the six files to a bigger torrent, where the crash is more common.

Runs only inside a network namespace with loopback alone (`bench/run.sh
hybrid` enters one). Writes runs.csv, and the standard error of each run
that wrote any, to the output directory, and prints
how the runs ended; exits non-zero if any run did not deliver the content."""

import argparse
import csv
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import BENCH, ENGINE, MiB, system_line  # noqa: E402
from peers import (Seeder, download_problems, loopback_only, magnet_for,  # noqa: E402
                   make_torrent, pad_file_count, percents, write_random_file)

FILES = [("a.bin", 20 * MiB), ("b.bin", 10 * MiB + 123), ("sub/c.bin", 7 * MiB + 4567),
         ("sub/d.bin", 3 * MiB + 89), ("e.bin", 2 * MiB + 1), ("f.bin", MiB + 77)]
# A hang guard only: a run on loopback takes seconds, at 2 GiB half a minute.
RUN_LIMIT = 600


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--size", type=int, metavar="MIB",
                        help="scale the six files to about this many MiB in all")
    parser.add_argument("--upload-limit", type=float, default=0, metavar="MB/S",
                        help="the seeder's upload limit (default: none)")
    parser.add_argument("--out", default=str(BENCH / "results" / f"hybrid-libtorrent-{ENGINE}"))
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("run inside a network namespace with loopback alone (bench/run.sh hybrid)")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="btfetch-hybrid-", dir=os.environ.get("BENCH_TMP")) as tmp:
        work = Path(tmp)
        scale = args.size * MiB / sum(size for _, size in FILES) if args.size else 1
        for name, size in FILES:
            write_random_file(work / "seed" / "album" / name, int(size * scale))
        info = make_torrent(work / "seed" / "album", work / "t.torrent", kind="hybrid")
        assert pad_file_count(info) >= 4
        rows = []
        for run in range(1, args.runs + 1):
            got = work / "out"
            subprocess.run(["rm", "-rf", str(got)], check=True)
            with Seeder(work / "t.torrent", work / "seed",
                        upload_limit=int(args.upload_limit * 1e6)) as seeder:
                start = time.monotonic()
                proc = subprocess.run([args.btfetch, magnet_for(work / "t.torrent",
                                                                peers=[seeder.peer]), str(got)],
                                      capture_output=True, timeout=RUN_LIMIT)
                seconds = time.monotonic() - start
            lines = proc.stdout.decode(errors="replace").splitlines()
            if proc.stderr:
                (out / f"run-{run}.stderr").write_bytes(proc.stderr)
            problems = download_problems(proc.returncode, got / "album", work / "seed" / "album",
                                         proc.stderr, lines)
            shown = percents(lines)
            # A check of the whole torrent after a recovery shows as a fall.
            fell = any(p < max(shown[:i]) for i, p in enumerate(shown) if i)
            rows.append({"run": run, "status": proc.returncode, "seconds": f"{seconds:.1f}",
                         "intact": not problems, "checked_again": fell,
                         "last_lines": " | ".join(lines[-2:]),
                         "problems": "; ".join(problems)[:300]})
            print(f"run {run}: {proc.returncode} in {seconds:.1f} s"
                  + (f"  {rows[-1]['problems']}" if problems else ""), flush=True)
    with open(out / "runs.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    ends = Counter((r["status"], r["intact"]) for r in rows)
    checked_again = sum(r["checked_again"] for r in rows)
    print(system_line())
    print(f"{args.btfetch}: {len(rows)} runs; " + ", ".join(
        f"{count} ended {status}{'' if intact else ' (content wrong)'}"
        for (status, intact), count in sorted(ends.items()))
        + f"; {checked_again} checked again after a recovery")
    sys.exit(0 if all(r["intact"] for r in rows) else 1)


if __name__ == "__main__":
    main()
