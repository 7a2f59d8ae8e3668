"""Times btfetch, the bare engine client, aria2c and transmission-cli
downloading the same content from seeders on rate-limited links of a
private lab network (the Lab of tools/peers), against the floor of each
scenario: plain TCP from the same nodes over the same links, measured in
the same run.

btfetch and the bare client get a magnet naming the seeders (btfetch
announces nowhere else); aria2c and transmission-cli get the .torrent and
find the seeders through the lab's tracker, to which every seeder
announces. Runs only inside a network namespace with loopback alone, from
which it builds the lab (`bench/run.sh lab` enters one). Writes runs.csv,
summary.csv, summary.md and chart.png to the output directory, prints the
summary, and exits non-zero if a download by btfetch or the bare client
failed or came out wrong; a client that fails a run in a scenario is not
run again there."""

import argparse
import contextlib
import csv
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, MiB, client_command, intact, lab_workspace, measure,  # noqa: E402
                    peer_versions, system_line, timed_with_lines, write_summary_files)
from peers import (Lab, Tracker, lab_seeder, loopback_only,  # noqa: E402
                   magnet_for, tcp_transfer_seconds, with_tracker)

CLIENTS = ["btfetch", "bare", "aria2c", "transmission-cli"]

# name: (seeders as (implementation, Mbit/s of their link), the downloader's Mbit/s)
SCENARIOS = {
    "100M-utp": ([("libtorrent", 100)], 100),
    "100M-tcp": ([("libtorrent-tcp", 100)], 100),
    "5x20M-mixed": ([("libtorrent", 20), ("aria2", 20), ("transmission", 20), ("rtorrent", 20),
                     ("libtorrent-tcp", 20)], 100),
    "1G-utp": ([("libtorrent", 1000)], 1000),
}
DESCRIPTIONS = {
    "100M-utp": "one libtorrent seeder that takes uTP and TCP, 100 Mbit/s links",
    "100M-tcp": "one libtorrent seeder that takes TCP only, 100 Mbit/s links",
    "5x20M-mixed": "five seeders at 20 Mbit/s each (libtorrent, aria2, transmission, rtorrent, "
                   "libtorrent TCP-only) into a 100 Mbit/s downlink",
    "1G-utp": "one libtorrent seeder that takes uTP and TCP, 1 Gbit/s links",
}

def tcp_floor(lab, seeders, size):
    """Seconds plain TCP takes to bring size bytes from the seeder nodes,
    each sending its share at once, to a downloader's node."""
    return tcp_transfer_seconds(lab[CLIENTS[0]], [lab[f"s{i}"] for i in range(len(seeders))],
                                size)


def run_scenario(args, work, name, content, writer, failures):
    seeders, down = SCENARIOS[name]
    # Each client has a node of its own: a seeder may remember a client's
    # address, and a killed client's connection may linger there, so the
    # next client on the same address would be turned away for a while.
    nodes = {"tracker": (1000, 1000)} | {f"s{i}": (rate, rate) for i, (_, rate)
                                         in enumerate(seeders)} | {
        client: (down, down) for client in CLIENTS}
    torrent = work / "t.torrent"
    rows = []
    print(f"== {name}", flush=True)
    with Lab(nodes) as lab, contextlib.ExitStack() as running:
        floor = tcp_floor(lab, seeders, args.size * MiB)
        print(f"  plain TCP floor: {floor:.2f} s", flush=True)
        tracker = running.enter_context(Tracker(lab["tracker"]))
        started = [running.enter_context(lab_seeder(kind, torrent, content.parent, lab[f"s{i}"],
                                                    tracker.url))
                   for i, (kind, _) in enumerate(seeders)]
        magnet = magnet_for(torrent, peers=[s.peer for s in started])
        tracked = with_tracker(torrent, tracker.url, work / "tracked.torrent")
        gave_up = set()  # clients that failed a run here: one such run is measure enough
        for run in range(args.runs):
            for client in [c for c in CLIENTS if c not in gave_up]:  # alternating, against drift
                save_dir = work / "download"
                shutil.rmtree(save_dir, ignore_errors=True)
                save_dir.mkdir()
                cmd = lab[client].command(client_command(client, save_dir, btfetch=args.btfetch,
                                                         magnet=magnet, torrent=tracked))
                timeout = 4 * floor + 60
                m = (timed_with_lines(cmd, timeout) if client == "btfetch"
                     else measure(cmd, timeout))
                got = save_dir / content.name
                whole = intact(m["status"], got, content)
                if not whole:
                    gave_up.add(client)
                    failures.append((client, f"{name}, {client}, run {run}: status {m['status']}"
                                     f"{' (stopped at the limit)' if m['status'] is None else ''}"))
                print(f"  {client:16} run {run}: {m['wall_s']:7.2f} s "
                      f"{'ok' if whole else 'FAILED'}", flush=True)
                row = {"scenario": name, "size_mib": args.size, "client": client, "run": run,
                       "floor_s": floor,
                       "wall_s": m["wall_s"], "status": m["status"], "intact": whole,
                       "first_progress_s": m.get("first_progress_s"), "full_s": m.get("full_s")}
                writer.writerow(row)
                rows.append(row)
                shutil.rmtree(save_dir, ignore_errors=True)
                subprocess.run(["sync"])
    return rows


def goal_met(btfetch, others, floor):
    """btfetch within 5 % of the floor plus the status output's 2 s, and no
    slower than the other independent clients on the same swarm."""
    return btfetch <= floor * 1.05 + 2 and all(btfetch <= o for o in others)


def summarise(rows):
    """Per scenario and client: medians over the runs that finished intact
    (None when none did), and btfetch's goal against the floor and the
    other independent clients that finished."""
    summary = []
    for name in SCENARIOS:
        runs = [r for r in rows if r["scenario"] == name]
        if not runs:
            continue
        floor = statistics.median(r["floor_s"] for r in runs)
        medians = {}
        for client in CLIENTS:
            mine = [r for r in runs if r["client"] == client]
            if not mine:
                continue
            walls = [r["wall_s"] for r in mine if r["intact"]]
            medians[client] = statistics.median(walls) if walls else None
            line = {"scenario": name, "client": client, "floor_s": floor, "runs": len(mine),
                    "failed": len(mine) - len(walls), "wall_median_s": medians[client],
                    "wall_min_s": min(walls, default=None), "wall_max_s": max(walls, default=None),
                    "limit_s": max(r["wall_s"] for r in mine),
                    "percent_of_floor": 100 * medians[client] / floor if walls else None}
            if client == "btfetch":
                timed = [r for r in mine if r["intact"] and r["full_s"] is not None]
                line["first_progress_s"] = statistics.median(
                    r["first_progress_s"] for r in timed) if timed else None
                line["full_s"] = statistics.median(r["full_s"] for r in timed) if timed else None
            summary.append(line)
        for line in summary:
            if line["scenario"] == name and line["client"] == "btfetch" and medians["btfetch"]:
                line["goal_met"] = goal_met(medians["btfetch"],
                                            [medians[c] for c in ("aria2c", "transmission-cli")
                                             if medians.get(c)], floor)
    return summary


def read_runs(path):
    """The rows of a runs.csv, typed as run_scenario() makes them."""
    def number(text):
        return float(text) if text else None
    with open(path, newline="") as f:
        return [{**row, "run": int(row["run"]), "floor_s": float(row["floor_s"]),
                 "wall_s": float(row["wall_s"]), "intact": row["intact"] == "True",
                 "first_progress_s": number(row["first_progress_s"]),
                 "full_s": number(row["full_s"])} for row in csv.DictReader(f)]


def markdown(summary, size):
    lines = [system_line() + ", " + peer_versions(), "", f"{size} MiB, one file; wall time from start to exit.", ""]
    lines += [f"- {name}: {DESCRIPTIONS[name]}" for name in SCENARIOS
              if any(s["scenario"] == name for s in summary)]
    lines += ["",
             "| scenario | plain TCP floor s | client | wall s, median (range) | % of floor "
             "| failed | btfetch: first progress s, 100 % line s | goal met |",
             "|---|---|---|---|---|---|---|---|"]
    for s in summary:
        phases = (f"{s['first_progress_s']:.0f}, {s['full_s']:.0f}"
                  if s.get("full_s") is not None else "")
        goal = {True: "yes", False: "no"}.get(s.get("goal_met"), "")
        if s["wall_median_s"] is None:
            wall, percent = f"did not finish within {s['limit_s']:.0f}", "–"
        else:
            wall = f"{s['wall_median_s']:.2f} ({s['wall_min_s']:.2f}–{s['wall_max_s']:.2f})"
            percent = f"{s['percent_of_floor']:.0f}"
        lines.append(f"| {s['scenario']} | {s['floor_s']:.2f} | {s['client']} | {wall} "
                     f"| {percent} | {s['failed']} of {s['runs']} | {phases} | {goal} |")
    return "\n".join(lines) + "\n"


def chart(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [n for n in SCENARIOS if any(s["scenario"] == n for s in summary)]
    fig, ax = plt.subplots(figsize=(max(7, 2.6 * len(names)), 4.8))
    width = 0.8 / len(CLIENTS)
    for i, client in enumerate(CLIENTS):
        percents = [next((s["percent_of_floor"] for s in summary
                          if (s["scenario"], s["client"]) == (n, client)), None) for n in names]
        bars = ax.bar([x + i * width for x in range(len(names))], [p or 0 for p in percents],
                      width, label=client)
        ax.bar_label(bars, labels=["did not\nfinish" if p is None else f"{p:.0f}"
                                   for p in percents], fontsize=7)
    ax.axhline(100, color="black", linewidth=0.8)
    ax.set_xticks([x + 1.5 * width for x in range(len(names))])
    ax.set_xticklabels(names, fontsize=8)
    ax.set_ylabel("wall time, median, % of the plain-TCP floor")
    ax.set_title(f"Lab downloads over rate-limited links, libtorrent {ENGINE}")
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def write_summary(summary, out, size):
    write_summary_files(out, ["scenario", "client", "floor_s", "runs", "failed", "limit_s",
                              "wall_median_s", "wall_min_s", "wall_max_s", "percent_of_floor",
                              "first_progress_s", "full_s", "goal_met"],
                        summary, markdown(summary, size), lambda path: chart(summary, path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--size", type=int, default=256, help="content size in MiB")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scenarios", default=",".join(SCENARIOS),
                        help="comma-separated, of: " + ", ".join(SCENARIOS))
    parser.add_argument("--out", default=str(BENCH / "results" / f"lab-libtorrent-{ENGINE}"))
    parser.add_argument("--summary-only", action="store_true",
                        help="only remake the summary and chart from the runs.csv in --out")
    args = parser.parse_args()
    out = Path(args.out)
    if args.summary_only:
        rows = read_runs(out / "runs.csv")
        # The size the runs were made with; a runs.csv from before it was
        # recorded takes --size.
        sizes = {row.get("size_mib") or args.size for row in rows}
        if len(sizes) != 1:
            sys.exit(f"bench: runs of several sizes in one runs.csv: {sorted(sizes)}")
        write_summary(summarise(rows), out, int(sizes.pop()))
        return
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    names = [n.strip() for n in args.scenarios.split(",")]
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        sys.exit(f"bench: no scenario {unknown}")
    out.mkdir(parents=True, exist_ok=True)

    failures, rows = [], []
    fields = ["scenario", "size_mib", "client", "run", "floor_s", "wall_s", "status", "intact",
              "first_progress_s", "full_s"]
    with lab_workspace("btfetch-lab-", out / "runs.csv", fields, args.size) as \
            (work, writer, runs_file, content):
        for name in names:
            rows += run_scenario(args, work, name, content, writer, failures)
            runs_file.flush()

    write_summary(summarise(rows), out, args.size)
    if failures:
        print("Failed downloads:\n  " + "\n  ".join(text for _, text in failures), file=sys.stderr)
    # Other clients' failures are measurements; only those on btfetch's engine fail the run.
    if any(client in ("btfetch", "bare") for client, _ in failures):
        sys.exit(1)


if __name__ == "__main__":
    main()
