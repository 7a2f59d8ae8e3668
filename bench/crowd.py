"""Times flash crowds: N downloaders of one client kind, each on a node of
its own, started at the same moment on one new torrent that a single
libtorrent seeder holds, against the best possible time of any schedule,

    T* = max(S/U_s, S/D, N*S/(U_s + N*U))

(content size S, the seeder's upload rate U_s, each downloader's download
rate D and upload rate U, as the lab's links are configured). The
downloaders find the seeder and each other only through btfetch's built-in
tracker names, which the lab's tracker serves (peers.Crowd): btfetch adds
them itself, the bare engine client gets them in its magnet, aria2c and
transmission-cli in the .torrent. Peer exchange is on for all, as by
default; no DHT is reachable.

Each crowd gets a fresh lab. For each it records every downloader's finish
(its exit; the bare client's "finished" line) from the common start, its peak private memory, and the IP bytes it received from
the seeder and from other downloaders; and the payload the seeder sent.
Runs only inside a network namespace with loopback alone (`bench/run.sh
crowd` enters one). Writes runs.csv, summary.csv, summary.md, chart.png and
btfetch's status lines (btfetch-lines.csv) to the output directory, prints
the summary, and exits non-zero if a btfetch or bare download failed or
came out wrong."""

import argparse
import csv
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tools"))

from lab import btfetch_phases, peer_versions  # noqa: E402
from bench import (ENGINE, child_of, end_client, lab_workspace, rss_anon_kb,  # noqa: E402
                   sha1_of, start_client, system_line, write_summary_files)
from peers import (Crowd, Seeder, aria2_command, builtin_trackers, loopback_only,  # noqa: E402
                   magnet_for, with_trackers)

MiB = 1024 * 1024
CLIENTS = ["btfetch", "bare", "aria2c", "transmission-cli"]
SEEDER_MBIT = (100, 20)  # (download, upload)
DOWNLOADER_MBIT = (100, 20)
LOSS_PERCENT = 1
# Exits are looked for every POLL_SECONDS, memory sampled every SAMPLE_EVERY polls.
POLL_SECONDS = 0.05
SAMPLE_EVERY = 5

# name: (description, client kinds, crowd sizes, loss in %, downloaders stay)
VARIANTS = {
    "leave": ("every downloader leaves as soon as it has the whole content",
              CLIENTS, (4, 8, 16), 0, False),
    "loss": (f"the same with {LOSS_PERCENT} % of the packets that reach each node dropped at "
             "random",
             CLIENTS, (8,), LOSS_PERCENT, False),
    "stay": ("bare clients that stay and seed once they have the content, until the last "
             "has it", ["bare"], (4, 8, 16), 0, True),
}

FIELDS = ["variant", "crowd", "client", "downloader", "size_mib", "best_s", "finish_s",
          "status", "intact", "peak_private_kib", "from_seeder_bytes", "from_others_bytes",
          "seeder_uploaded_bytes", "first_progress_s", "full_s"]


def best_possible_seconds(size, crowd, seeder_up_mbit, down_mbit, up_mbit):
    """T*: no schedule brings size bytes from one seeder to every one of a
    crowd of downloaders sooner (Kumar and Ross, 2006)."""
    bits = 8 * size
    return max(bits / (seeder_up_mbit * 1e6), bits / (down_mbit * 1e6),
               crowd * bits / ((seeder_up_mbit + crowd * up_mbit) * 1e6))


def goal_seconds(best):
    return 1.15 * best + 5


def client_command(client, btfetch, magnet, tracked_magnet, tracked_torrent, save_dir, stay):
    if client == "btfetch":
        return [btfetch, magnet, save_dir]
    if client == "bare":
        return ["/usr/bin/python3", HERE / "bare_client.py", tracked_magnet, save_dir,
                *(["--stay"] if stay else [])]
    # In a crowd, peer exchange is on for every client, as by default.
    if client == "aria2c":
        return aria2_command(tracked_torrent, save_dir, pex=True)
    return ["/usr/bin/python3", HERE / "transmission_client.py", tracked_torrent, save_dir,
            "--pex"]


def downloading_process(pid):
    """The process that does the downloading: the client, or the one a
    wrapper started (transmission_client.py starts transmission-cli)."""
    while (child := child_of(pid)) is not None:
        pid = child
    return pid


class Downloader:
    """One client of a crowd, as a process group of its own, with the
    arrival times of its output lines and its peak private memory."""

    def __init__(self, name, cmd, save_dir):
        self.name, self.cmd, self.save_dir = name, cmd, save_dir
        self.proc = None
        self.lines = []  # (seconds from the common start, line)
        self.exit_s = None
        self.peak_private_kib = 0
        self._reader = None

    def start(self, common_start):
        self.proc = start_client(self.cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True)
        self._reader = threading.Thread(target=lambda: self.lines.extend(
            (time.monotonic() - common_start, line.rstrip("\n")) for line in self.proc.stdout))
        self._reader.start()

    def sample_memory(self):
        self.peak_private_kib = max(self.peak_private_kib,
                                    rss_anon_kb(downloading_process(self.proc.pid)))

    def finished_line_s(self):
        return next((t for t, line in self.lines if line == "finished"), None)

    def end(self):
        """Ends what is left of the client's process group, once started."""
        if self.proc:
            end_client(self.proc)
            self._reader.join()


def run_crowd(args, work, variant, client, crowd_size, content, expected):
    """Runs one crowd; returns a row per downloader."""
    _, _, _, loss, stay = VARIANTS[variant]
    size = args.size * MiB
    best = best_possible_seconds(size, crowd_size, SEEDER_MBIT[1], *DOWNLOADER_MBIT)
    limit = 4 * best + 120
    torrent = work / "t.torrent"
    magnet = magnet_for(torrent)
    trackers = builtin_trackers()
    tracked_magnet = magnet_for(torrent, trackers=trackers)
    tracked_torrent = with_trackers(torrent, trackers, work / "tracked.torrent")
    names = [f"d{i}" for i in range(crowd_size)]
    # The bare client's finish is its "finished" line: the engine's close,
    # which it then waits for without a bound, was seen to wait for ever in
    # crowds (btfetch bounds it). Whether it stays or closes, it is stopped
    # once the whole crowd has finished.
    by_line = client == "bare"
    print(f"== {variant}, {crowd_size} x {client}: T* {best:.1f} s", flush=True)
    with Crowd(names, DOWNLOADER_MBIT, SEEDER_MBIT, loss_percent=loss) as crowd, \
            Seeder(torrent, content.parent, node=crowd.seeder,
                   tracker_url=crowd.tracker.url) as seeder:
        downloaders = []
        try:
            for name in names:
                save_dir = work / "downloads" / name
                save_dir.mkdir(parents=True)
                downloaders.append(Downloader(name, crowd[name].command(client_command(
                    client, args.btfetch, magnet, tracked_magnet, tracked_torrent, save_dir,
                    stay)), save_dir))
            start = time.monotonic()
            for downloader in downloaders:
                downloader.start(start)
            for tick in range(int(limit / POLL_SECONDS)):
                for d in downloaders:
                    if d.exit_s is None and d.proc.poll() is not None:
                        d.exit_s = time.monotonic() - start
                    elif d.exit_s is None and tick % SAMPLE_EVERY == 0:
                        d.sample_memory()
                if all(d.exit_s is not None or (by_line and d.finished_line_s() is not None)
                       for d in downloaders):
                    break
                time.sleep(POLL_SECONDS)
            # A bare client is stopped once it has said it finished.
            statuses = {d.name: 0 if by_line and d.finished_line_s() is not None
                        else d.proc.poll() for d in downloaders}
        finally:
            for d in downloaders:
                d.end()
        received = {name: crowd.received(name) for name in names}
    rows = []
    for d in downloaders:
        got = d.save_dir / content.name
        status = statuses[d.name]
        intact = status == 0 and got.is_file() and sha1_of(got) == expected
        finish = (d.finished_line_s() if by_line else d.exit_s) if intact else None
        first, full = btfetch_phases(d.lines) if client == "btfetch" else (None, None)
        rows.append({"variant": variant, "crowd": crowd_size, "client": client,
                     "downloader": d.name, "size_mib": args.size, "best_s": best,
                     "finish_s": finish, "status": status, "intact": intact,
                     "peak_private_kib": d.peak_private_kib,
                     "from_seeder_bytes": received[d.name][0],
                     "from_others_bytes": received[d.name][1],
                     "seeder_uploaded_bytes": seeder.final_count,
                     "first_progress_s": first, "full_s": full})
    if client == "btfetch":
        with open(args.lines_file, "a", newline="") as f:
            writer = csv.writer(f)
            for d in downloaders:
                writer.writerows((variant, crowd_size, d.name, f"{t:.3f}", line)
                                 for t, line in d.lines)
    subprocess.run(["rm", "-rf", str(work / "downloads")], check=True)
    finished = [r["finish_s"] for r in rows if r["finish_s"] is not None]
    print(f"  {len(finished)} of {crowd_size} finished"
          + (f", last {max(finished):.1f} s, mean {statistics.mean(finished):.1f} s"
             if finished else "")
          + f"; the seeder sent {(seeder.final_count or 0) / size:.2f} copies", flush=True)
    return rows


def summarise(rows):
    """One line per crowd: finishes, T* and the ratio, the seeder's share,
    what came from other downloaders, memory; and btfetch's goal."""
    summary = []
    crowds = sorted({(r["variant"], r["crowd"], r["client"]) for r in rows},
                    key=lambda k: (list(VARIANTS).index(k[0]), k[1], CLIENTS.index(k[2])))
    for variant, crowd_size, client in crowds:
        mine = [r for r in rows if (r["variant"], r["crowd"], r["client"])
                == (variant, crowd_size, client)]
        finishes = [r["finish_s"] for r in mine if r["finish_s"] is not None]
        best = mine[0]["best_s"]
        size = mine[0]["size_mib"] * MiB
        uploaded = mine[0]["seeder_uploaded_bytes"] or 0
        all_done = len(finishes) == len(mine)
        last = max(finishes) if all_done else None
        shares = [r["from_others_bytes"] / (r["from_others_bytes"] + r["from_seeder_bytes"])
                  for r in mine if r["from_others_bytes"] + r["from_seeder_bytes"]]
        summary.append({
            "variant": variant, "crowd": crowd_size, "client": client,
            "finished": len(finishes), "best_s": best, "last_s": last,
            "mean_s": statistics.mean(finishes) if finishes else None,
            "first_s": min(finishes, default=None),
            "ratio": last / best if last else None,
            "seeder_copies": uploaded / size,
            "seeder_use": uploaded * 8 / (SEEDER_MBIT[1] * 1e6 * last) if last else None,
            "from_others_mean": statistics.mean(shares) if shares else None,
            "from_others_min": min(shares, default=None),
            "peak_private_mib_max": max(r["peak_private_kib"] for r in mine) / 1024,
            "peak_private_mib_mean": statistics.mean(r["peak_private_kib"] for r in mine) / 1024,
        })
    for line in summary:
        if line["client"] == "btfetch":
            line["goal_met"] = goal_met(line, [s for s in summary if (s["variant"], s["crowd"])
                                               == (line["variant"], line["crowd"])])
    return summary


def where_btfetch_time_goes(rows):
    """For each btfetch crowd: when the last first progress and the last
    100 % line came, the last exit, how long each run took from its 100 %
    line to its exit (median, max), and the seeder's payload rate until the
    last 100 % line."""
    split = []
    crowds = sorted({(r["variant"], r["crowd"]) for r in rows if r["client"] == "btfetch"},
                    key=lambda k: (list(VARIANTS).index(k[0]), k[1]))
    for variant, crowd_size in crowds:
        mine = [r for r in rows if (r["variant"], r["crowd"], r["client"])
                == (variant, crowd_size, "btfetch") and r["intact"] and r["full_s"] is not None]
        if len(mine) < crowd_size:
            continue
        tails = [r["finish_s"] - r["full_s"] for r in mine]
        last_full = max(r["full_s"] for r in mine)
        split.append({"variant": variant, "crowd": crowd_size,
                      "first_progress_s": max(r["first_progress_s"] for r in mine),
                      "last_full_s": last_full, "last_exit_s": max(r["finish_s"] for r in mine),
                      "tail_median_s": statistics.median(tails), "tail_max_s": max(tails),
                      "seeder_mbit": mine[0]["seeder_uploaded_bytes"] * 8 / last_full / 1e6})
    return split


def goal_met(btfetch, same_crowds):
    """btfetch's last finish within 1.15 T* + 5 s, and no later than the
    last of an aria2c or transmission-cli crowd of the same size."""
    if btfetch["last_s"] is None:
        return False
    others = [s["last_s"] for s in same_crowds
              if s["client"] in ("aria2c", "transmission-cli") and s["last_s"] is not None]
    return (btfetch["last_s"] <= goal_seconds(btfetch["best_s"])
            and all(btfetch["last_s"] <= other for other in others))


def read_runs(path):
    """The rows of a runs.csv, typed as run_crowd() makes them."""
    def number(text):
        return float(text) if text not in ("", "None") else None
    with open(path, newline="") as f:
        return [{**row, "crowd": int(row["crowd"]), "size_mib": int(row["size_mib"]),
                 "best_s": float(row["best_s"]), "finish_s": number(row["finish_s"]),
                 "intact": row["intact"] == "True",
                 "peak_private_kib": int(row["peak_private_kib"]),
                 "from_seeder_bytes": int(row["from_seeder_bytes"]),
                 "from_others_bytes": int(row["from_others_bytes"]),
                 "seeder_uploaded_bytes": int(number(row["seeder_uploaded_bytes"]) or 0),
                 "first_progress_s": number(row["first_progress_s"]),
                 "full_s": number(row["full_s"])} for row in csv.DictReader(f)]


def markdown(summary, rows, size):
    def seconds(value):
        return "–" if value is None else f"{value:.1f}"

    def percent(value):
        return "–" if value is None else f"{100 * value:.0f}"

    lines = [system_line() + ", " + peer_versions(), "",
             f"{size} MiB, one file; one libtorrent seeder uploading at {SEEDER_MBIT[1]} Mbit/s; "
             f"each downloader on a node of its own at {DOWNLOADER_MBIT[0]} Mbit/s down and "
             f"{DOWNLOADER_MBIT[1]} Mbit/s up, all started at once. Times from that start; "
             "T* from the configured rates; the goal for btfetch is a last finish within "
             "1.15 T* + 5 s and no later than aria2c's and transmission-cli's.", ""]
    lines += [f"- {name}: {description}" for name, (description, *_) in VARIANTS.items()
              if any(s["variant"] == name for s in summary)]
    lines += ["",
              "| variant | N | client | finished | T* s | first s | mean s | last s "
              "| last / T* | seeder sent, copies | seeder use % | from other downloaders %, "
              "mean (min) | peak private MiB, max (mean) | goal met |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in summary:
        goal = {True: "yes", False: "no"}.get(s.get("goal_met"), "")
        ratio = "–" if s["ratio"] is None else f"{s['ratio']:.2f}"
        lines.append(
            f"| {s['variant']} | {s['crowd']} | {s['client']} | {s['finished']} of {s['crowd']} "
            f"| {s['best_s']:.1f} | {seconds(s['first_s'])} | {seconds(s['mean_s'])} "
            f"| {seconds(s['last_s'])} | {ratio} | {s['seeder_copies']:.2f} "
            f"| {percent(s['seeder_use'])} "
            f"| {percent(s['from_others_mean'])} ({percent(s['from_others_min'])}) "
            f"| {s['peak_private_mib_max']:.0f} ({s['peak_private_mib_mean']:.0f}) | {goal} |")
    split = where_btfetch_time_goes(rows)
    if split:
        lines += ["", "btfetch, where the time goes: the last run's first status line with "
                  "progress, the last 100 % line, the last exit; from a run's 100 % line to its "
                  "exit (the loop's last second, then the engine's close, which btfetch bounds "
                  "at 5 s); the seeder's payload rate until the last 100 % line.", "",
                  "| variant | N | last first progress s | last 100 % line s | last exit s "
                  "| 100 % line to exit s, median (max) | seeder's payload Mbit/s |",
                  "|---|---|---|---|---|---|---|"]
        lines += [f"| {t['variant']} | {t['crowd']} | {t['first_progress_s']:.1f} "
                  f"| {t['last_full_s']:.1f} | {t['last_exit_s']:.1f} "
                  f"| {t['tail_median_s']:.1f} ({t['tail_max_s']:.1f}) | {t['seeder_mbit']:.1f} |"
                  for t in split]
    return "\n".join(lines) + "\n"


def chart(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = list(dict.fromkeys((s["variant"], s["crowd"]) for s in summary))
    fig, ax = plt.subplots(figsize=(max(7, 1.5 * len(groups)), 4.8))
    width = 0.8 / len(CLIENTS)
    for i, client in enumerate(CLIENTS):
        ratios = [next((s["ratio"] for s in summary
                        if (s["variant"], s["crowd"], s["client"]) == (*g, client)), None)
                  for g in groups]
        xs = [x + i * width for x, r in enumerate(ratios) if r is not None]
        shown = [r for r in ratios if r is not None]
        if not shown:
            continue
        bars = ax.bar(xs, shown, width, label=client)
        ax.bar_label(bars, labels=[f"{r:.2f}" for r in shown], fontsize=6, rotation=90,
                     padding=2)
    best = summary[0]["best_s"]
    ax.axhline(1, color="black", linewidth=0.8)
    ax.axhline(goal_seconds(best) / best, color="black", linewidth=0.8, linestyle="--",
               label=f"btfetch's goal, 1.15 T* + 5 s (T* = {best:.1f} s)")
    ax.set_xticks([x + 1.5 * width for x in range(len(groups))])
    ax.set_xticklabels([f"{v}\nN = {n}" for v, n in groups], fontsize=8)
    ax.set_ylabel("last finish / T*")
    ax.set_title(f"Flash crowds on one seeder, libtorrent {ENGINE}")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


SUMMARY_FIELDS = ["variant", "crowd", "client", "finished", "best_s", "last_s", "mean_s",
                  "first_s", "ratio", "seeder_copies", "seeder_use", "from_others_mean",
                  "from_others_min", "peak_private_mib_max", "peak_private_mib_mean", "goal_met"]


def write_summary(summary, rows, out, size):
    write_summary_files(out, SUMMARY_FIELDS, summary, markdown(summary, rows, size),
                        lambda path: chart(summary, path))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(HERE.parent / "build" / "btfetch"))
    parser.add_argument("--size", type=int, default=64, help="content size in MiB")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="comma-separated, of: " + ", ".join(VARIANTS))
    parser.add_argument("--clients", default=",".join(CLIENTS))
    parser.add_argument("--crowds", help="comma-separated crowd sizes, in place of each "
                                         "variant's own")
    parser.add_argument("--out", default=str(HERE / "results" / f"crowd-libtorrent-{ENGINE}"))
    parser.add_argument("--summary-only", action="store_true",
                        help="only remake the summary and chart from the runs.csv in --out")
    args = parser.parse_args()
    out = Path(args.out)
    if args.summary_only:
        rows = read_runs(out / "runs.csv")
        write_summary(summarise(rows), rows, out, rows[0]["size_mib"])
        return
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    variants = [v.strip() for v in args.variants.split(",")]
    clients = [c.strip() for c in args.clients.split(",")]
    unknown = [v for v in variants if v not in VARIANTS] + [c for c in clients
                                                            if c not in CLIENTS]
    if unknown:
        sys.exit(f"bench: no variant or client {unknown}")
    out.mkdir(parents=True, exist_ok=True)
    args.lines_file = out / "btfetch-lines.csv"
    with open(args.lines_file, "w", newline="") as f:
        csv.writer(f).writerow(["variant", "crowd", "downloader", "s", "line"])

    rows = []
    with lab_workspace("btfetch-crowd-", out / "runs.csv", FIELDS, args.size) as \
            (work, writer, runs_file, content, expected):
        for variant in variants:
            _, kinds, sizes, _, _ = VARIANTS[variant]
            sizes = [int(n) for n in args.crowds.split(",")] if args.crowds else sizes
            for crowd_size in sizes:
                for client in [c for c in kinds if c in clients]:
                    crowd_rows = run_crowd(args, work, variant, client, crowd_size, content,
                                           expected)
                    writer.writerows(crowd_rows)
                    runs_file.flush()
                    rows += crowd_rows

    write_summary(summarise(rows), rows, out, args.size)
    failed = sorted({(r["variant"], r["crowd"], r["client"]) for r in rows if not r["intact"]})
    if failed:
        print("Crowds with failed downloads: " + ", ".join(f"{v} {n} x {c}" for v, n, c in failed),
              file=sys.stderr)
    # Other clients' failures are measurements; only those on btfetch's engine fail the run.
    if any(client in ("btfetch", "bare") for _, _, client in failed):
        sys.exit(1)


if __name__ == "__main__":
    main()
