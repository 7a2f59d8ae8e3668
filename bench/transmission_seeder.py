"""Times btfetch fetching from one transmission seeder in the lab, the two
ways a user meets one: the seeder finds btfetch first and dials in (the
lab's tracker names btfetch to it; btfetch, given the .torrent or a bare
magnet, hears of the seeder no other way), or btfetch dials it (a magnet
naming it). transmission lets a new peer download at its next rechoke, up
to 10 s on, so a run's time is one rechoke and the transfer.

A fresh lab for every run, since transmission remembers its peers, with
unshaped 1 Gbit/s links. Runs only inside a network namespace with loopback
alone (`bench/run.sh transmission` enters one). Writes runs.csv,
summary.csv, summary.md and chart.png to the output directory, prints the
summary, and exits non-zero if a download came out wrong or did not end."""

import argparse
import contextlib
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, end_client, intact, lab_workspace, start_client,  # noqa: E402
                    system_line, wait_and_end, write_summary_files)
from peers import lab_seeder, lab_with_tracker, loopback_only, magnet_for  # noqa: E402

LINK = (1000, 1000)
# name: (whether the seeder dials in, what btfetch is given)
CASES = {
    "dials-in-torrent": (True, "torrent"),
    "dials-in-magnet": (True, "magnet"),
    "dialled-magnet": (False, "magnet"),
}
SEEDERS = ["transmission", "transmission-tcp"]


def seeder_version():
    out = subprocess.run(["transmission-daemon", "--version"], capture_output=True, text=True)
    return (out.stdout or out.stderr).strip().splitlines()[0]


def one_run(args, work, content, case, seeder_kind):
    """One download in a fresh lab; returns (seconds, status, intact)."""
    dials_in, given = CASES[case]
    torrent = work / "t.torrent"
    save_dir = work / "download"
    shutil.rmtree(save_dir, ignore_errors=True)
    save_dir.mkdir()
    always = (lambda lab: [f"{lab['btfetch'].address}:6881"]) if dials_in else ()
    with lab_with_tracker({"tracker": LINK, "seeder": LINK, "btfetch": LINK},
                          always=always) as lab, contextlib.ExitStack() as running:
        seeder = lab_seeder(seeder_kind, torrent, content.parent, lab["seeder"], lab.tracker.url)
        if not dials_in:
            running.enter_context(seeder)
        source = (torrent if given == "torrent"
                  else magnet_for(torrent, peers=() if dials_in else [seeder.peer]))
        lines = []
        start = time.monotonic()
        proc = start_client(lab["btfetch"].command([args.btfetch, str(source), str(save_dir)]),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        reader = threading.Thread(target=lambda: lines.extend(proc.stdout))
        reader.start()
        # On the way out, however it is left: btfetch ended, then its output read.
        running.callback(reader.join)
        running.callback(end_client, proc)
        if dials_in:
            # The seeder starts once btfetch listens, and dials it then.
            while not lines and proc.poll() is None:
                time.sleep(0.05)
            running.enter_context(seeder)
        status, wall = wait_and_end(proc, args.timeout, start)
    return wall, status, intact(status, save_dir / content.name, content)


def summarise(rows):
    summary = []
    for case in CASES:
        for seeder_kind in SEEDERS:
            mine = [r for r in rows if (r["case"], r["seeder"]) == (case, seeder_kind)]
            if not mine:
                continue
            good = [r["wall_s"] for r in mine if r["intact"]]
            summary.append({
                "case": case, "seeder": seeder_kind, "runs": len(mine),
                "failed": len(mine) - len(good),
                "wall_median_s": statistics.median(good) if good else None,
                "wall_min_s": min(good) if good else None,
                "wall_max_s": max(good) if good else None,
                "statuses": " ".join(str(r["status"]) for r in mine)})
    return summary


def markdown(summary, args):
    lines = [system_line() + f", {seeder_version()}", "",
             f"btfetch `{args.btfetch}`, {args.size} MiB, {args.runs} runs a case, "
             "a fresh lab of 1 Gbit/s links each run.", "",
             "| case | seeder | wall s, median (range) | failed | exit statuses |",
             "|---|---|---|---|---|"]
    for s in summary:
        wall = (f"{s['wall_median_s']:.1f} ({s['wall_min_s']:.1f}-{s['wall_max_s']:.1f})"
                if s["wall_median_s"] is not None else "-")
        lines.append(f"| {s['case']} | {s['seeder']} | {wall} | {s['failed']} of {s['runs']} "
                     f"| {s['statuses']} |")
    return "\n".join(lines) + "\n"


def chart(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labels = [f"{s['case']}\n{s['seeder']}" for s in summary]
    values = [s["wall_median_s"] or 0 for s in summary]
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.bar(range(len(values)), values)
    ax.set_xticks(range(len(values)), labels, fontsize=7)
    ax.set_ylabel("seconds, median")
    ax.set_title("btfetch from one transmission seeder")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--size", type=int, default=32, help="content size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default=",".join(CASES),
                        help="comma-separated, of: " + ", ".join(CASES))
    parser.add_argument("--seeders", default=",".join(SEEDERS))
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds after which a run is stopped and counted as failed")
    parser.add_argument("--out", default=str(BENCH / "results"
                                             / f"transmission-seeder-libtorrent-{ENGINE}"))
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    cases = [c.strip() for c in args.cases.split(",")]
    seeders = [s.strip() for s in args.seeders.split(",")]
    if unknown := [c for c in cases if c not in CASES] + [s for s in seeders if s not in SEEDERS]:
        sys.exit(f"bench: no case or seeder {unknown}")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rows = []
    fields = ["case", "seeder", "run", "wall_s", "status", "intact"]
    with lab_workspace("btfetch-transmission-", out / "runs.csv", fields, args.size) as \
            (work, writer, runs_file, content):
        for run in range(args.runs):
            for case in cases:
                for seeder_kind in seeders:
                    wall, status, whole = one_run(args, work, content, case, seeder_kind)
                    row = {"case": case, "seeder": seeder_kind, "run": run, "wall_s": wall,
                           "status": status, "intact": whole}
                    writer.writerow(row)
                    runs_file.flush()
                    rows.append(row)
                    print(f"  {case:17} {seeder_kind:17} run {run}: {wall:6.1f} s "
                          f"{'ok' if whole else f'FAILED ({status})'}", flush=True)
    summary = summarise(rows)
    write_summary_files(out, ["case", "seeder", "runs", "failed", "wall_median_s", "wall_min_s",
                              "wall_max_s", "statuses"],
                        summary, markdown(summary, args), lambda path: chart(summary, path))
    if any(not r["intact"] for r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
