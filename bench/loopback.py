"""Times btfetch against a bare client on the same engine and against aria2c,
downloading the same content from one local seeder, and the floors of
hashing and copying that content: one file of each size asked for, and
with --files a tree of that many small files. Also times btfetch's answer
to bad input. Other builds of btfetch can run beside it: --also NAME=BINARY,
and --btfetch-before BINARY for --also btfetch-before=BINARY.

Runs only inside a network namespace with loopback alone (tools/in-private-net);
bench/run.sh installs, builds and enters one. Writes runs.csv, summary.csv,
summary.md, chart.png and per-gib.png (time per GiB and peak memory against
the size) to the output directory, prints the summary, and exits non-zero if
any download failed or came out wrong."""

import argparse
import csv
import os
import random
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
FLOORS = ["sha1sum", "cp"]
SEEDERS = {"utp+tcp": False, "tcp-only": True}  # name: accepts TCP only


def make_small_files(top, count):
    """count files of 5 to 15 KiB in folders of 500; returns their total size."""
    rng, total = random.Random(count), 0
    for i in range(count):
        size = rng.randrange(5 * 1024, 15 * 1024 + 1)
        path = top / f"{i // 500:03}" / f"{i:05}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rng.randbytes(size))
        total += size
    return total


def other_builds(args):
    """The other builds of btfetch to run, by name."""
    builds = dict(also.split("=", 1) for also in args.also)
    if args.btfetch_before:
        builds["btfetch-before"] = args.btfetch_before
    return builds


def clients(args):
    return CLIENTS + list(other_builds(args))


def command_of(client, args, save_dir, magnet, torrent):
    build = other_builds(args).get(client)
    if build:
        return client_command("btfetch", save_dir, btfetch=build, magnet=magnet)
    return client_command(client, save_dir, btfetch=args.btfetch, magnet=magnet, torrent=torrent)


def bench_size(args, work, size_mib, writer, failures, files=0):
    """One content: a file of size_mib, or with files that many small files
    (its row's size then their total)."""
    label = f"{files}-files" if files else f"{size_mib}"
    content_dir = work / f"seed-{label}"
    if files:
        content = content_dir / "files"
        print(f"== {files} files: making content and torrent", flush=True)
        size_mib = round(make_small_files(content, files) / MiB)
        floors = (["sh", "-c", f"find {content} -type f -exec cat {{}} + | sha1sum"],
                  ["cp", "-r", str(content), str(work / "copy.bin")])
    else:
        content = content_dir / f"content-{size_mib}MiB.bin"
        print(f"== {size_mib} MiB: making content and torrent", flush=True)
        make_content(content, size_mib * MiB)
        floors = (["sha1sum", str(content)], ["cp", str(content), str(work / "copy.bin")])
    torrent = work / f"{label}.torrent"
    make_torrent(content, torrent, piece_size=args.piece_kib * 1024)
    rows = []
    row_of = {"size_mib": size_mib, "files": files or 1}

    for name, floor in zip(FLOORS, floors):
        for run in range(args.runs):
            m = measure(floor, args.timeout)
            shutil.rmtree(work / "copy.bin", ignore_errors=True)
            (work / "copy.bin").unlink(missing_ok=True)
            rows.append({**row_of, "seeder": "-", "client": name, "run": run, **m})

    for seeder_name in args.seeders.split(","):
        with Seeder(torrent, content_dir, tcp_only=SEEDERS[seeder_name],
                    upload_limit=int(args.seeder_rate * 1e6)) as seeder, \
                Tracker(always=[seeder.peer], port=0) as tracker:
            aria2_torrent = with_tracker(torrent, tracker.url, work / f"{label}-aria2.torrent")
            magnet = magnet_for(torrent, peers=[seeder.peer])
            for run in range(args.runs):
                for client in clients(args):  # alternating, so drift hits all alike
                    save_dir = work / "download"
                    shutil.rmtree(save_dir, ignore_errors=True)
                    save_dir.mkdir()
                    m = measure(command_of(client, args, save_dir, magnet, aria2_torrent),
                                args.timeout)
                    got = save_dir / content.name
                    whole = intact(m["status"], got, content)
                    if not whole:
                        failures.append(f"{client}, {size_mib} MiB, {seeder_name} seeder, run {run}: "
                                        f"status {m['status']}, data "
                                        f"{'intact' if intact(0, got, content) else 'wrong or missing'}")
                    print(f"  {seeder_name:8} {client:8} run {run}: {m['wall_s']:7.2f} s "
                          f"{'ok' if whole else 'FAILED'}", flush=True)
                    rows.append({**row_of, "seeder": seeder_name, "client": client,
                                 "run": run, **m})
                    shutil.rmtree(save_dir, ignore_errors=True)
                    subprocess.run(["sync"])
    shutil.rmtree(content_dir)
    for row in rows:
        writer.writerow(row)
    return rows


def summarise(rows, builds):
    groups = {}
    for row in rows:
        key = (row["size_mib"], row["files"], row["seeder"], row["client"])
        groups.setdefault(key, []).append(row)
    summary = []
    for (size, files, seeder, client), runs in groups.items():
        walls = [r["wall_s"] for r in runs]
        median = statistics.median(walls)
        cpu = statistics.median(r["cpu_s"] for r in runs)
        summary.append({
            "size_mib": size, "files": files, "seeder": seeder, "client": client,
            "runs": len(runs),
            "wall_median_s": median, "wall_min_s": min(walls), "wall_max_s": max(walls),
            "mb_per_s": size * MiB / 1e6 / median if median else 0,
            "s_per_gib": median * 1024 / size if size else 0,
            "cpu_s": cpu, "cpu_s_per_gib": cpu * 1024 / size if size else 0,
            "rss_mb": statistics.median(r["rss_kb"] for r in runs) / 1024,
            "anon_mb": statistics.median(r["anon_kb"] for r in runs) / 1024,
            "file_mb": statistics.median(r["file_kb"] for r in runs) / 1024,
        })
    by_key = {(s["size_mib"], s["files"], s["seeder"], s["client"]): s for s in summary}
    for s in summary:
        if s["client"] == "btfetch":
            for other in ["bare", "aria2c", *builds]:
                o = by_key.get((s["size_mib"], s["files"], s["seeder"], other))
                s[f"vs_{other}"] = s["wall_median_s"] / o["wall_median_s"] if o else None
    return summary


def content_name(s):
    return f"{s['files']} files, {s['size_mib']} MiB" if s["files"] > 1 else f"{s['size_mib']} MiB"


def markdown(summary, bad_input, builds):
    others = ["bare", "aria2c", *builds]
    lines = [system_line(), "",
             "| content | seeder | client | wall s, median (range) | MB/s | CPU s | CPU s/GiB "
             "| peak RSS MB | peak private MB | peak file-backed MB | "
             + " | ".join(f"btfetch/{o.removeprefix('btfetch-')}" for o in others) + " |",
             "|---|---|---|---|---|---|---|---|---|---|" + "---|" * len(others)]
    for s in summary:
        ratio = lambda k: f"{s[k]:.2f}" if s.get(k) else ""  # noqa: E731
        lines.append(
            f"| {content_name(s)} | {s['seeder']} | {s['client']} | {s['wall_median_s']:.2f} "
            f"({s['wall_min_s']:.2f}–{s['wall_max_s']:.2f}) | {s['mb_per_s']:.0f} | {s['cpu_s']:.1f} "
            f"| {s['cpu_s_per_gib']:.2f} | {s['rss_mb']:.0f} | {s['anon_mb']:.0f} "
            f"| {s['file_mb']:.0f} | " + " | ".join(ratio(f"vs_{o}") for o in others) + " |")
    lines += ["", "| bad input | median ms over runs |", "|---|---|"]
    lines += [f"| {name} | {ms:.1f} |" for name, ms in bad_input.items()]
    return "\n".join(lines) + "\n"


def chart(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = sorted({(s["files"], s["size_mib"], s["seeder"]) for s in summary
                     if s["seeder"] != "-"})
    names = [c for c in dict.fromkeys(s["client"] for s in summary) if c not in FLOORS]
    fig, ax = plt.subplots(figsize=(max(6, 2.2 * len(groups)), 4.5))
    width = 0.8 / len(names)
    for i, client in enumerate(names):
        medians = [next((s["wall_median_s"] for s in summary
                         if (s["files"], s["size_mib"], s["seeder"], s["client"]) == (*g, client)),
                        0)
                   for g in groups]
        bars = ax.bar([x + i * width for x in range(len(groups))], medians, width, label=client)
        ax.bar_label(bars, fmt="%.1f", fontsize=7)
    ax.set_xticks([x + width for x in range(len(groups))])
    ax.set_xticklabels([f"{files} files\n{seeder} seeder" if files > 1
                        else f"{size} MiB\n{seeder} seeder" for files, size, seeder in groups])
    ax.set_ylabel("wall time, median (s)")
    ax.set_title(f"Download from one local seeder over loopback, libtorrent {ENGINE}")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def per_gib_chart(summary, path):
    """Time per GiB and peak resident memory against the size of one file, a
    line for each client and seeder, the floors included: flat lines on the
    left and lines that stay low on the right are costs that grow no faster
    than the content."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    singles = [s for s in summary if s["files"] == 1]
    fig, (time_ax, memory_ax) = plt.subplots(1, 2, figsize=(11, 4.5))
    for client, seeder in sorted({(s["client"], s["seeder"]) for s in singles}):
        points = sorted((s["size_mib"] / 1024, s["s_per_gib"], s["rss_mb"]) for s in singles
                        if (s["client"], s["seeder"]) == (client, seeder))
        label = client if seeder == "-" else f"{client}, {seeder} seeder"
        sizes = [p[0] for p in points]
        time_ax.plot(sizes, [p[1] for p in points], marker="o", label=label)
        if seeder != "-":
            memory_ax.plot(sizes, [p[2] for p in points], marker="o", label=label)
    for ax in (time_ax, memory_ax):
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("content, GiB (one file)")
        ax.legend(fontsize=7)
    time_ax.set_ylabel("wall time per GiB, median (s)")
    memory_ax.set_ylabel("peak resident memory, median (MB)")
    fig.suptitle(f"Big content from one local seeder, libtorrent {ENGINE}")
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
    parser.add_argument("--files", type=int, default=0,
                        help="also a content of this many small files (5 to 15 KiB)")
    parser.add_argument("--piece-kib", type=int, default=0,
                        help="piece size in KiB; 0, the engine's choice for the size")
    parser.add_argument("--seeders", default=",".join(SEEDERS),
                        help=f"which seeders, comma-separated: {', '.join(SEEDERS)}")
    parser.add_argument("--seeder-rate", type=float, default=0,
                        help="the seeder's upload limit in MB/s, as a user's link; 0, none")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=BINARY",
                        help="another build of btfetch to run beside it, as client NAME")
    parser.add_argument("--btfetch-before", metavar="BINARY",
                        help="the same as --also btfetch-before=BINARY")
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
        writer = csv.DictWriter(runs_file, ["size_mib", "files", "seeder", "client", "run",
                                            "wall_s", "cpu_s", "rss_kb", "anon_kb", "file_kb",
                                            "status"])
        writer.writeheader()
        for size in (int(s) for s in args.sizes.split(",") if s):
            rows += bench_size(args, work, size, writer, failures)
        if args.files:
            rows += bench_size(args, work, 0, writer, failures, files=args.files)
        bad_input = time_bad_input(args.btfetch, max(10, 20 * args.runs), work)

    builds = list(other_builds(args))
    summary = summarise(rows, builds)
    with open(out / "summary.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, list(summary[0]) + [f"vs_{o}" for o in ["bare", "aria2c",
                                                                          *builds]])
        writer.writeheader()
        writer.writerows(summary)
    table = markdown(summary, bad_input, builds)
    (out / "summary.md").write_text(table)
    chart(summary, out / "chart.png")
    per_gib_chart(summary, out / "per-gib.png")
    print(table)
    if failures:
        print("FAILED downloads:\n  " + "\n  ".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
