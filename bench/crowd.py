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
the summary, and exits non-zero if a btfetch download failed or came out
wrong, or a bare download that finished came out wrong."""

import argparse
import csv
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import (BENCH, ENGINE, MiB, client_command, downloading_process,  # noqa: E402
                    end_client, first_progress, intact, lab_line, lab_workspace, reached_100,
                    rss_anon_kb, start_client)
from crowd_report import (CLIENTS, DOWNLOADER_MBIT, FIELDS, SEEDER_MBIT, VARIANTS,  # noqa: E402
                          best_possible_seconds, read_runs, summarise, write_summary)
from peers import (Crowd, Seeder, builtin_trackers, loopback_only,  # noqa: E402
                   magnet_for, with_trackers)

# Exits are looked for every POLL_SECONDS, memory sampled every SAMPLE_EVERY polls.
POLL_SECONDS = 0.05
SAMPLE_EVERY = 5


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


def run_crowd(args, work, variant, client, crowd_size, content):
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
    completions = work / "completions.log"
    completions.unlink(missing_ok=True)
    with Crowd(names, DOWNLOADER_MBIT, SEEDER_MBIT, loss_percent=loss,
               round_trip_ms=args.round_trip, completions=completions) as crowd, \
            Seeder(torrent, content.parent, node=crowd.seeder,
                   tracker_url=crowd.tracker.url) as seeder:
        downloaders = []
        try:
            for name in names:
                save_dir = work / "downloads" / name
                save_dir.mkdir(parents=True)
                # bare has no built-in trackers: its magnet names the lab's.
                # In a crowd, peer exchange is on for every client, as by
                # default.
                downloaders.append(Downloader(name, crowd[name].command(client_command(
                    client, save_dir, btfetch=args.btfetch,
                    magnet=tracked_magnet if client == "bare" else magnet,
                    torrent=tracked_torrent, pex=True, stay=stay)), save_dir))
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
        # From the engine's finish, as its "completed" announce tells it, to
        # the client's finish.
        completed = {name: crowd.completed_at(name) for name in names}
    rows = []
    for d in downloaders:
        got = d.save_dir / content.name
        status = statuses[d.name]
        whole = intact(status, got, content)
        finish = (d.finished_line_s() if by_line else d.exit_s) if whole else None
        first, full = ((first_progress(d.lines), reached_100(d.lines)) if client == "btfetch"
                       else (None, None))
        rows.append({"variant": variant, "crowd": crowd_size, "client": client,
                     "downloader": d.name, "size_mib": args.size, "best_s": best,
                     "finish_s": finish, "status": status, "intact": whole,
                     "peak_private_kib": d.peak_private_kib,
                     "from_seeder_bytes": received[d.name][0],
                     "from_others_bytes": received[d.name][1],
                     "seeder_uploaded_bytes": seeder.final_count,
                     "first_progress_s": first, "full_s": full,
                     "completed_to_finish_s": None if finish is None or completed[d.name] is None
                     else start + finish - completed[d.name]})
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--size", type=int, default=64, help="content size in MiB")
    parser.add_argument("--variants", default=",".join(VARIANTS),
                        help="comma-separated, of: " + ", ".join(VARIANTS))
    parser.add_argument("--clients", default=",".join(CLIENTS))
    parser.add_argument("--round-trip", type=int, default=0,
                        help="milliseconds between any two lab nodes")
    parser.add_argument("--crowds", help="comma-separated crowd sizes, in place of each "
                                         "variant's own")
    parser.add_argument("--out", default=str(BENCH / "results" / f"crowd-libtorrent-{ENGINE}"))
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
            (work, writer, runs_file, content):
        for variant in variants:
            _, kinds, sizes, _, _ = VARIANTS[variant]
            sizes = [int(n) for n in args.crowds.split(",")] if args.crowds else sizes
            for crowd_size in sizes:
                for client in [c for c in kinds if c in clients]:
                    crowd_rows = run_crowd(args, work, variant, client, crowd_size, content)
                    writer.writerows(crowd_rows)
                    runs_file.flush()
                    rows += crowd_rows

    write_summary(summarise(rows), rows, out, args.size)
    with open(out / "summary.md", "a") as f:
        f.write(f"\n{lab_line(args.round_trip)}\n")
    failed = sorted({(r["variant"], r["crowd"], r["client"]) for r in rows if not r["intact"]})
    if failed:
        print("Crowds with failed downloads: " + ", ".join(f"{v} {n} x {c}" for v, n, c in failed),
              file=sys.stderr)
    # Other clients' failures are measurements; btfetch's fail the run, and so
    # does wrong data from the bare client, which would put the lab in doubt.
    # A bare client that did not finish in time is the engine alone, without
    # btfetch's redials, and is counted as such.
    wrong = [r for r in rows if r["client"] == "bare" and r["status"] == 0 and not r["intact"]]
    if any(client == "btfetch" for _, _, client in failed) or wrong:
        sys.exit(1)


if __name__ == "__main__":
    main()
