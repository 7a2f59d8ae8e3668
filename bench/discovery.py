"""Times how long a bare magnet takes to find its seeder through the DHT
alone: btfetch, and aria2c beside it, each starting cold (no routing table
of its own) in a lab DHT that is just formed (tools/peers LabDht: nodes at
btfetch's bootstrap names and addresses, each in a /24 of its own). aria2c
gets the same DHT entry point and the same tracker names, which lead nowhere
here, as every other name does.

Each run of each client gets a fresh lab: a new DHT, a new seeder that
announces itself there, and the client's first start. Measures the time from
start to the first payload on disk, to btfetch's first status line with
progress, and to the exit. Runs only inside a network namespace with
loopback alone (`bench/run.sh discovery` enters one). Writes runs.csv and
summary.md to the output directory and prints the summary; exits non-zero if
a btfetch run failed or came out wrong."""

import argparse
import csv
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import libtorrent as lt  # noqa: E402
from common import (BENCH, ENGINE, client_command, end_client, first_progress, intact, lab_line,  # noqa: E402
                    lab_workspace, start_client, system_line)
from peers import Seeder, lab_with_dht, loopback_only, magnet_for  # noqa: E402

CLIENTS = ["btfetch", "aria2c"]
LINK = (100, 100)
# A hang guard: past the start timeout and its minute again.
RUN_LIMIT = 150
# The goal for btfetch's first progress, in seconds.
GOAL_MEDIAN, GOAL_MAX = 5, 20


def bytes_on_disk(directory):
    """Payload written so far: the allocated blocks of every file but
    aria2c's control file."""
    total = 0
    for path in directory.rglob("*"):
        if path.is_file() and path.suffix != ".aria2":
            total += path.stat().st_blocks * 512
    return total


def one_run(client, args, work, torrent, content, run):
    save_dir = work / f"download-{client}-{run}"
    save_dir.mkdir()
    with lab_with_dht({"seeder": LINK, "client": LINK}, work,
                      round_trip_ms=args.round_trip) as lab, \
            Seeder(torrent, content.parent, node=lab["seeder"], dht=lab.dht.bootstrap):
        dht = lab.dht
        dht.wait_for_announce(str(lt.torrent_info(str(torrent)).info_hash()))
        # aria2c takes one DHT entry point: the first bootstrap name, as its
        # own default list would have a public router there.
        entry = next((h, p) for h, p in dht.bootstrap if not h[0].isdigit())
        cmd = lab["client"].command(client_command(client, save_dir, btfetch=args.btfetch,
                                                   magnet=magnet_for(torrent),
                                                   dht_entry_point=entry))
        lines, start = [], time.monotonic()
        proc = start_client(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        reader = threading.Thread(target=lambda: lines.extend(
            (time.monotonic() - start, line) for line in proc.stdout))
        reader.start()
        first_data = None
        while proc.poll() is None and time.monotonic() - start < RUN_LIMIT:
            if first_data is None and bytes_on_disk(save_dir) > 0:
                first_data = time.monotonic() - start
            time.sleep(0.05)
        status = proc.poll()
        wall = time.monotonic() - start
        end_client(proc)
        reader.join()
    got = save_dir / content.name
    whole = intact(status, got, content)
    first_line = first_progress(lines) if client == "btfetch" else None
    return {"client": client, "size_mib": args.size, "run": run, "status": status,
            "intact": whole, "wall_s": wall,
            "first_data_s": first_data, "first_progress_s": first_line}


def summarise(rows):
    summary = []
    for client in CLIENTS:
        mine = [r for r in rows if r["client"] == client]
        if not mine:
            continue
        done = [r for r in mine if r["intact"]]
        # Time to first progress: btfetch's status line, else the first data on disk.
        firsts = [r["first_progress_s"] if r["first_progress_s"] is not None
                  else r["first_data_s"] for r in done]
        firsts = [f for f in firsts if f is not None]
        summary.append({
            "client": client, "runs": len(mine), "finished": len(done),
            "first_median_s": statistics.median(firsts) if firsts else None,
            "first_max_s": max(firsts, default=None),
            "wall_median_s": statistics.median(r["wall_s"] for r in done) if done else None,
            "wall_max_s": max((r["wall_s"] for r in done), default=None)})
    return summary


def markdown(summary, size):
    def seconds(value):
        return "–" if value is None else f"{value:.2f}"
    lines = [system_line(), "",
             f"{size} MiB, one file, bare magnet; the DHT alone; a fresh lab and DHT for every "
             f"run. Goal for btfetch: every run finishes, first progress within {GOAL_MEDIAN} s "
             f"(median) and {GOAL_MAX} s (maximum).", "",
             "| client | finished | first progress s, median | maximum "
             "| exit s, median | maximum |",
             "|---|---|---|---|---|---|"]
    for s in summary:
        lines.append(f"| {s['client']} | {s['finished']} of {s['runs']} "
                     f"| {seconds(s['first_median_s'])} | {seconds(s['first_max_s'])} "
                     f"| {seconds(s['wall_median_s'])} | {seconds(s['wall_max_s'])} |")
    lines += ["", "First progress: btfetch's first status line above 0 %; for aria2c, the "
              "first payload on disk."]
    return "\n".join(lines) + "\n"


def read_runs(path):
    """The rows of a runs.csv, typed as one_run() makes them."""
    def number(text):
        return float(text) if text else None
    with open(path, newline="") as f:
        return [{**row, "run": int(row["run"]), "intact": row["intact"] == "True",
                 "wall_s": float(row["wall_s"]), "first_data_s": number(row["first_data_s"]),
                 "first_progress_s": number(row["first_progress_s"])}
                for row in csv.DictReader(f)]


def write_summary(rows, out, size):
    table = markdown(summarise(rows), size)
    (out / "summary.md").write_text(table)
    print(table)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--size", type=int, default=4, help="content size in MiB")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--clients", default=",".join(CLIENTS))
    parser.add_argument("--round-trip", type=int, default=0,
                        help="milliseconds between any two lab nodes")
    parser.add_argument("--out", default=str(BENCH / "results" / f"discovery-libtorrent-{ENGINE}"))
    parser.add_argument("--summary-only", action="store_true",
                        help="only remake the summary from the runs.csv in --out")
    args = parser.parse_args()
    if args.summary_only:
        rows = read_runs(Path(args.out) / "runs.csv")
        sizes = {row["size_mib"] for row in rows}
        if len(sizes) != 1:
            sys.exit(f"bench: runs of several sizes in one runs.csv: {sorted(sizes)}")
        write_summary(rows, Path(args.out), int(sizes.pop()))
        return
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    clients = [c.strip() for c in args.clients.split(",")]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    fields = ["client", "size_mib", "run", "status", "intact", "wall_s", "first_data_s",
              "first_progress_s"]
    rows = []
    with lab_workspace("btfetch-discovery-", out / "runs.csv", fields, args.size) as \
            (work, writer, runs_file, content):
        torrent = work / "t.torrent"
        for run in range(args.runs):
            for client in clients:  # alternating, against drift
                run_dir = work / f"{client}-{run}"
                run_dir.mkdir()
                row = one_run(client, args, run_dir, torrent, content, run)
                print(f"  {client:8} run {run}: first progress {row['first_progress_s']} "
                      f"first data {row['first_data_s']} exit {row['wall_s']:.2f} s "
                      f"{'ok' if row['intact'] else 'FAILED, status ' + str(row['status'])}",
                      flush=True)
                writer.writerow(row)
                runs_file.flush()
                rows.append(row)
    write_summary(rows, out, args.size)
    with open(out / "summary.md", "a") as f:
        f.write(f"\n{lab_line(args.round_trip)}\n")
    if any(not r["intact"] for r in rows if r["client"] == "btfetch"):
        sys.exit(1)


if __name__ == "__main__":
    main()
