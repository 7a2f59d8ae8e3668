"""Times btfetch, the bare engine client, aria2c and transmission-cli
downloading from one seeder across links with round-trip delay, against
the floor: the content's size over the link's rate, plus the round trips a
download needs before data flows at that rate.

Every run has a fresh lab: a seeder node, a client node and a tracker node,
100 Mbit/s links, each pair of nodes the round trip apart, and stock TCP
in every node. The seeder is libtorrent (uTP and TCP, as the engine's
peers on the internet) or aria2 (TCP alone). btfetch and the bare client
get a magnet naming the seeder; aria2c and transmission-cli the .torrent,
finding the seeder through the tracker. The client's node counts what
arrives from the seeder over TCP and over UDP (uTP), which tells the
transport that carried the data. Runs only inside a network namespace with
loopback alone (`bench/run.sh round-trips` enters one). Writes runs.csv,
summary.csv, summary.md and chart.png to the output directory, prints the
summary, and exits non-zero if a download by btfetch failed or came out
wrong."""

import argparse
import csv
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, MiB, client_command, intact, lab_line, lab_workspace, measure,  # noqa: E402
                    peer_versions, system_line, timed_with_lines, write_summary_files)
from peers import (Lab, Tracker, lab_seeder, loopback_only,  # noqa: E402
                   magnet_for, with_tracker)

CLIENTS = ["btfetch", "bare", "aria2c", "transmission-cli"]
# Any kind lab_seeder() makes can be asked for ("libtorrent-tcp", say).
SEEDERS = ["libtorrent", "aria2"]
ROUND_TRIPS_MS = [0, 50, 100, 200]
LINK_MBIT = 100
# Before data flows at the link's rate: the connection's handshake, the
# BitTorrent handshake, the metadata's request and answer, interest and
# unchoke, and the first requests.
ROUND_TRIPS_NEEDED = 6
# The engine's uTP receive window, fixed: one uTP connection carries at most
# this much per round trip.
UTP_WINDOW_BYTES = 1 * MiB


def floor_seconds(size, round_trip_ms):
    return size * 8 / (LINK_MBIT * 1e6) + ROUND_TRIPS_NEEDED * round_trip_ms / 1000


def utp_ceiling_mbit(round_trip_ms):
    """What one uTP connection can carry at most, None without delay."""
    return UTP_WINDOW_BYTES * 8 / (round_trip_ms / 1000) / 1e6 if round_trip_ms else None


def one_run(args, work, content, round_trip_ms, seeder_kind, client, run):
    size = content.stat().st_size
    floor = floor_seconds(size, round_trip_ms)
    torrent = work / "t.torrent"
    save_dir = work / "download"
    save_dir.mkdir()
    link = (LINK_MBIT, LINK_MBIT)
    with Lab({"tracker": link, "seeder": link, "client": link},
             round_trip_ms=round_trip_ms) as lab, \
            Tracker(lab["tracker"]) as tracker, \
            lab_seeder(seeder_kind, torrent, content.parent, lab["seeder"], tracker.url) as seeder:
        magnet = magnet_for(torrent, peers=[seeder.peer])
        tracked = with_tracker(torrent, tracker.url, work / f"tracked-{client}-{run}.torrent")
        lab["client"].count_transports_from(lab["seeder"].address)
        cmd = lab["client"].command(client_command(client, save_dir, btfetch=args.btfetch,
                                                   magnet=magnet, torrent=tracked))
        timeout = 6 * floor + 60
        m = timed_with_lines(cmd, timeout) if client == "btfetch" else measure(cmd, timeout)
        tcp, udp = lab["client"].transport_arrivals()
    whole = intact(m["status"], save_dir / content.name, content)
    for path in sorted(save_dir.rglob("*"), reverse=True):
        path.unlink() if path.is_file() else path.rmdir()
    save_dir.rmdir()
    return {"round_trip_ms": round_trip_ms, "seeder": seeder_kind, "client": client, "run": run,
            "size_mib": size // MiB, "floor_s": floor, "wall_s": m["wall_s"],
            "status": m["status"], "intact": whole, "tcp_bytes": tcp, "udp_bytes": udp,
            "first_progress_s": m.get("first_progress_s"), "full_s": m.get("full_s")}


def transport(row):
    tcp, udp = int(row["tcp_bytes"]), int(row["udp_bytes"])
    if tcp + udp == 0:
        return "none"
    return "uTP" if udp > 0.9 * (tcp + udp) else "TCP" if tcp > 0.9 * (tcp + udp) else "both"


def summarise(rows):
    summary = []
    order = SEEDERS + sorted({r["seeder"] for r in rows} - set(SEEDERS))
    keys = sorted({(int(r["round_trip_ms"]), r["seeder"]) for r in rows},
                  key=lambda k: (order.index(k[1]), k[0]))
    for round_trip_ms, seeder in keys:
        for client in CLIENTS:
            mine = [r for r in rows if (int(r["round_trip_ms"]), r["seeder"], r["client"])
                    == (round_trip_ms, seeder, client)]
            if not mine:
                continue
            done = [r for r in mine if r["intact"] in (True, "True")]
            wall = statistics.median(float(r["wall_s"]) for r in done) if done else None
            size = int(mine[0]["size_mib"]) * MiB
            floor = float(mine[0]["floor_s"])
            summary.append({
                "round_trip_ms": round_trip_ms, "seeder": seeder, "client": client,
                "runs": len(mine), "failed": len(mine) - len(done), "floor_s": floor,
                "wall_median_s": wall,
                "times_floor": wall / floor if wall else None,
                "rate_mbit": size * 8 / wall / 1e6 if wall else None,
                "utp_ceiling_mbit": utp_ceiling_mbit(round_trip_ms),
                "transport": "/".join(sorted({transport(r) for r in done})) or "–"})
    return summary


def markdown(summary, size):
    def number(value, digits=1):
        return "–" if value is None else f"{value:.{digits}f}"
    lines = [system_line() + ", " + peer_versions(), "", lab_line("0, 50, 100 and 200"), "",
             f"{size} MiB, one file, one seeder, {LINK_MBIT} Mbit/s links, a fresh lab per run. "
             f"Floor: size over rate plus {ROUND_TRIPS_NEEDED} round trips. uTP ceiling: the "
             "engine's 1 MiB receive window per round trip. Transport: what carried the data "
             "(over 90 % of the bytes from the seeder).", "",
             "| seeder | round trip ms | client | floor s | wall s, median | × floor "
             "| Mbit/s | uTP ceiling Mbit/s | transport | failed |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for s in summary:
        lines.append(f"| {s['seeder']} | {s['round_trip_ms']} | {s['client']} "
                     f"| {number(s['floor_s'])} | {number(s['wall_median_s'])} "
                     f"| {number(s['times_floor'], 2)} | {number(s['rate_mbit'])} "
                     f"| {number(s['utp_ceiling_mbit'])} | {s['transport']} "
                     f"| {s['failed']} of {s['runs']} |")
    return "\n".join(lines) + "\n"


def chart(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    seeders = list(dict.fromkeys(line["seeder"] for line in summary))
    fig, axes = plt.subplots(1, len(seeders), figsize=(6 * len(seeders), 4.5), squeeze=False)
    for ax, seeder in zip(axes[0], seeders):
        for client in CLIENTS:
            points = [(s["round_trip_ms"], s["times_floor"]) for s in summary
                      if (s["seeder"], s["client"]) == (seeder, client)
                      and s["times_floor"] is not None]
            if points:
                ax.plot(*zip(*points), marker="o", label=client)
        ax.axhline(1, color="black", linewidth=0.8)
        ax.set_xlabel("round trip, ms")
        ax.set_ylabel("wall time, × floor")
        ax.set_title(f"{seeder} seeder", fontsize=10)
        ax.legend(fontsize=8)
    fig.suptitle(f"One seeder across a long link, 100 Mbit/s, libtorrent {ENGINE}", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def write_summary(rows, out, size):
    summary = summarise(rows)
    write_summary_files(out, ["round_trip_ms", "seeder", "client", "runs", "failed", "floor_s",
                              "wall_median_s", "times_floor", "rate_mbit", "utp_ceiling_mbit",
                              "transport"],
                        summary, markdown(summary, size), lambda path: chart(summary, path))


FIELDS = ["round_trip_ms", "seeder", "client", "run", "size_mib", "floor_s", "wall_s", "status",
          "intact", "tcp_bytes", "udp_bytes", "first_progress_s", "full_s"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--size", type=int, default=256, help="content size in MiB")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--round-trips", default=",".join(map(str, ROUND_TRIPS_MS)))
    parser.add_argument("--seeders", default=",".join(SEEDERS))
    parser.add_argument("--clients", default=",".join(CLIENTS))
    parser.add_argument("--out", default=str(BENCH / "results" / f"round-trips-libtorrent-{ENGINE}"))
    parser.add_argument("--summary-only", action="store_true",
                        help="only remake the summary and chart from the runs.csv in --out")
    args = parser.parse_args()
    out = Path(args.out)
    if args.summary_only:
        with open(out / "runs.csv", newline="") as f:
            rows = list(csv.DictReader(f))
        write_summary(rows, out, int(rows[0]["size_mib"]))
        return
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    out.mkdir(parents=True, exist_ok=True)
    rows = []
    with lab_workspace("btfetch-round-trips-", out / "runs.csv", FIELDS, args.size) as \
            (work, writer, runs_file, content):
        for seeder in args.seeders.split(","):
            for round_trip_ms in map(int, args.round_trips.split(",")):
                for run in range(args.runs):
                    for client in args.clients.split(","):
                        row = one_run(args, work, content, round_trip_ms, seeder, client, run)
                        print(f"  {seeder:10} {round_trip_ms:3} ms {client:16} run {run}: "
                              f"{row['wall_s']:7.2f} s (floor {row['floor_s']:.1f}) "
                              f"{transport(row):4} "
                              f"{'ok' if row['intact'] else 'FAILED ' + str(row['status'])}",
                              flush=True)
                        writer.writerow(row)
                        runs_file.flush()
                        rows.append(row)
    write_summary(rows, out, args.size)
    if any(not r["intact"] for r in rows if r["client"] == "btfetch"):
        sys.exit(1)


if __name__ == "__main__":
    main()
