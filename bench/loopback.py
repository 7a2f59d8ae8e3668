"""Times btfetch against a bare client on the same engine and against aria2c,
downloading the same content from one local seeder, and the floors of
hashing and copying that content. Also times btfetch's answer to bad input.

Runs only inside a network namespace with loopback alone (tools/in-private-net);
bench/run.sh installs, builds and enters one. Writes runs.csv, summary.csv,
summary.md and chart.png to the output directory, prints the summary, and
exits non-zero if any download failed or came out wrong."""

import argparse
import csv
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, MiB, client_command, intact, make_content, measure,  # noqa: E402
                    system_line)
from peers import (Seeder, Tracker, loopback_only, magnet_for,  # noqa: E402
                   make_torrent, with_tracker)

CLIENTS = ["btfetch", "bare", "aria2c"]
SEEDERS = {"utp+tcp": False, "tcp-only": True}  # name: accepts TCP only


def bench_size(args, work, size_mib, writer, failures):
    content_dir = work / f"seed-{size_mib}"
    content = content_dir / f"content-{size_mib}MiB.bin"
    print(f"== {size_mib} MiB: making content and torrent", flush=True)
    make_content(content, size_mib * MiB)
    torrent = work / f"{size_mib}.torrent"
    make_torrent(content, torrent)
    rows = []

    for name, floor in (("sha1sum", ["sha1sum", str(content)]),
                        ("cp", ["cp", str(content), str(work / "copy.bin")])):
        for run in range(args.runs):
            m = measure(floor, args.timeout)
            (work / "copy.bin").unlink(missing_ok=True)
            rows.append({"size_mib": size_mib, "seeder": "-", "client": name, "run": run, **m})

    for seeder_name, tcp_only in SEEDERS.items():
        with Seeder(torrent, content_dir, tcp_only=tcp_only) as seeder, \
                Tracker(always=[seeder.peer], port=0) as tracker:
            aria2_torrent = with_tracker(torrent, tracker.url, work / f"{size_mib}-aria2.torrent")
            magnet = magnet_for(torrent, peers=[seeder.peer])
            for run in range(args.runs):
                for client in CLIENTS:  # alternating, so drift hits all alike
                    save_dir = work / "download"
                    shutil.rmtree(save_dir, ignore_errors=True)
                    save_dir.mkdir()
                    cmd = client_command(client, save_dir, btfetch=args.btfetch, magnet=magnet,
                                         torrent=aria2_torrent)
                    m = measure(cmd, args.timeout)
                    got = save_dir / content.name
                    whole = intact(m["status"], got, content)
                    if not whole:
                        failures.append(f"{client}, {size_mib} MiB, {seeder_name} seeder, run {run}: "
                                        f"status {m['status']}, data "
                                        f"{'intact' if intact(0, got, content) else 'wrong or missing'}")
                    print(f"  {seeder_name:8} {client:8} run {run}: {m['wall_s']:7.2f} s "
                          f"{'ok' if whole else 'FAILED'}", flush=True)
                    rows.append({"size_mib": size_mib, "seeder": seeder_name, "client": client,
                                 "run": run, **m})
                    shutil.rmtree(save_dir, ignore_errors=True)
                    subprocess.run(["sync"])
    shutil.rmtree(content_dir)
    for row in rows:
        writer.writerow(row)
    return rows


def summarise(rows):
    groups = {}
    for row in rows:
        groups.setdefault((row["size_mib"], row["seeder"], row["client"]), []).append(row)
    summary = []
    for (size, seeder, client), runs in groups.items():
        walls = [r["wall_s"] for r in runs]
        median = statistics.median(walls)
        summary.append({
            "size_mib": size, "seeder": seeder, "client": client, "runs": len(runs),
            "wall_median_s": median, "wall_min_s": min(walls), "wall_max_s": max(walls),
            "mb_per_s": size * MiB / 1e6 / median if median else 0,
            "cpu_s": statistics.median(r["cpu_s"] for r in runs),
            "rss_mb": statistics.median(r["rss_kb"] for r in runs) / 1024,
            "anon_mb": statistics.median(r["anon_kb"] for r in runs) / 1024,
        })
    by_key = {(s["size_mib"], s["seeder"], s["client"]): s for s in summary}
    for s in summary:
        if s["client"] == "btfetch":
            for other in ("bare", "aria2c"):
                o = by_key.get((s["size_mib"], s["seeder"], other))
                s[f"vs_{other}"] = s["wall_median_s"] / o["wall_median_s"] if o else None
    return summary


def markdown(summary, bad_input):
    lines = [system_line(), "",
             "| size | seeder | client | wall s, median (range) | MB/s | CPU s | peak RSS MB "
             "| peak private MB | btfetch/bare | btfetch/aria2c |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for s in summary:
        ratio = lambda k: f"{s[k]:.2f}" if s.get(k) else ""  # noqa: E731
        lines.append(
            f"| {s['size_mib']} MiB | {s['seeder']} | {s['client']} | {s['wall_median_s']:.2f} "
            f"({s['wall_min_s']:.2f}–{s['wall_max_s']:.2f}) | {s['mb_per_s']:.0f} | {s['cpu_s']:.1f} "
            f"| {s['rss_mb']:.0f} | {s['anon_mb']:.0f} | {ratio('vs_bare')} | {ratio('vs_aria2c')} |")
    lines += ["", "| bad input | median ms over runs |", "|---|---|"]
    lines += [f"| {name} | {ms:.1f} |" for name, ms in bad_input.items()]
    return "\n".join(lines) + "\n"


def chart(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = sorted({(s["size_mib"], s["seeder"]) for s in summary if s["seeder"] != "-"})
    fig, ax = plt.subplots(figsize=(max(6, 2.2 * len(groups)), 4.5))
    width = 0.8 / len(CLIENTS)
    for i, client in enumerate(CLIENTS):
        medians = [next((s["wall_median_s"] for s in summary
                         if (s["size_mib"], s["seeder"], s["client"]) == (*g, client)), 0)
                   for g in groups]
        bars = ax.bar([x + i * width for x in range(len(groups))], medians, width, label=client)
        ax.bar_label(bars, fmt="%.1f", fontsize=7)
    ax.set_xticks([x + width for x in range(len(groups))])
    ax.set_xticklabels([f"{size} MiB\n{seeder} seeder" for size, seeder in groups])
    ax.set_ylabel("wall time, median (s)")
    ax.set_title(f"Download from one local seeder over loopback, libtorrent {ENGINE}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def time_bad_input(btfetch, runs, work):
    cases = {"process start (/bin/true)": ["/bin/true"],
             "too few arguments": [btfetch],
             "missing torrent file": [btfetch, str(work / "missing.torrent"), str(work / "out")],
             "\"magnet:\"": [btfetch, "magnet:", str(work / "out")]}
    result = {}
    for name, cmd in cases.items():
        times = []
        for _ in range(runs):
            start = time.perf_counter()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append((time.perf_counter() - start) * 1000)
        result[name] = statistics.median(times)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--sizes", default="256,1024", help="content sizes in MiB, comma-separated")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", default=str(BENCH / "results" / f"libtorrent-{ENGINE}"))
    parser.add_argument("--timeout", type=float, default=1800, help="seconds one download may take")
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    failures, rows = [], []
    with tempfile.TemporaryDirectory(prefix="btfetch-bench-", dir=os.environ.get("BENCH_TMP")) as tmp, \
            open(out / "runs.csv", "w", newline="") as runs_file:
        work = Path(tmp)
        writer = csv.DictWriter(runs_file, ["size_mib", "seeder", "client", "run", "wall_s", "cpu_s",
                                            "rss_kb", "anon_kb", "status"])
        writer.writeheader()
        for size in (int(s) for s in args.sizes.split(",")):
            rows += bench_size(args, work, size, writer, failures)
        bad_input = time_bad_input(args.btfetch, max(10, 20 * args.runs), work)

    summary = summarise(rows)
    with open(out / "summary.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, list(summary[0]) + ["vs_bare", "vs_aria2c"])
        writer.writeheader()
        writer.writerows(summary)
    table = markdown(summary, bad_input)
    (out / "summary.md").write_text(table)
    chart(summary, out / "chart.png")
    print(table)
    if failures:
        print("FAILED downloads:\n  " + "\n  ".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
