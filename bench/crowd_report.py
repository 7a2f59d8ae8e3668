"""The crowds the crowd benchmark (crowd.py) runs, the yardsticks it
holds them to, T* and btfetch's goal, and its report: summary.csv,
summary.md and chart.png from the rows of runs.csv."""

import csv
import statistics

from common import ENGINE, peer_versions, system_line, write_summary_files

MiB = 1024 * 1024
CLIENTS = ["btfetch", "bare", "aria2c", "transmission-cli"]
SEEDER_MBIT = (100, 20)  # (download, upload)
DOWNLOADER_MBIT = (100, 20)
LOSS_PERCENT = 1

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
          "seeder_uploaded_bytes", "first_progress_s", "full_s", "completed_to_finish_s"]


def best_possible_seconds(size, crowd, seeder_up_mbit, down_mbit, up_mbit):
    """T*: no schedule brings size bytes from one seeder to every one of a
    crowd of downloaders sooner (Kumar and Ross, 2006)."""
    bits = 8 * size
    return max(bits / (seeder_up_mbit * 1e6), bits / (down_mbit * 1e6),
               crowd * bits / ((seeder_up_mbit + crowd * up_mbit) * 1e6))


def goal_seconds(best):
    return 1.15 * best + 5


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
        from_completed = [r["completed_to_finish_s"] for r in mine
                          if r["completed_to_finish_s"] is not None]
        last_full = max(r["full_s"] for r in mine)
        split.append({"variant": variant, "crowd": crowd_size,
                      "first_progress_s": max(r["first_progress_s"] for r in mine),
                      "last_full_s": last_full, "last_exit_s": max(r["finish_s"] for r in mine),
                      "tail_median_s": statistics.median(tails), "tail_max_s": max(tails),
                      "completed_median_s": statistics.median(from_completed)
                      if from_completed else None,
                      "completed_max_s": max(from_completed, default=None),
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
                 "full_s": number(row["full_s"]),
                 "completed_to_finish_s": number(row.get("completed_to_finish_s", ""))}
                for row in csv.DictReader(f)]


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
                  "exit (the engine's close, which btfetch bounds at 5 s); from the engine's "
                  "finish, its \"completed\" announce as the lab's tracker heard it, to the "
                  "exit; the seeder's payload rate until the last 100 % line.", "",
                  "| variant | N | last first progress s | last 100 % line s | last exit s "
                  "| 100 % line to exit s, median (max) "
                  "| \"completed\" to exit s, median (max) | seeder's payload Mbit/s |",
                  "|---|---|---|---|---|---|---|---|"]

        def spread(median, most):
            return "–" if median is None else f"{median:.2f} ({most:.2f})"
        lines += [f"| {t['variant']} | {t['crowd']} | {t['first_progress_s']:.1f} "
                  f"| {t['last_full_s']:.1f} | {t['last_exit_s']:.1f} "
                  f"| {spread(t['tail_median_s'], t['tail_max_s'])} "
                  f"| {spread(t['completed_median_s'], t['completed_max_s'])} "
                  f"| {t['seeder_mbit']:.1f} |"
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
