"""The life of btfetch's port mappings on a home router: how long after
btfetch's start the router forwards its port for TCP and UDP, whether the
mappings are gone when btfetch has exited, and how long its exit took
after the 100 % line. btfetch sits behind a router with UPnP alone or
NAT-PMP alone; a seeder behind a router that forwards nothing joins once
btfetch has announced, so the download comes over the mapped port. Runs
only inside a network namespace with loopback alone (`bench/run.sh
port-mapping` enters one). Writes runs.csv and summary.md to the output
directory and prints the summary."""

import argparse
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import BENCH, ENGINE, intact, lab_workspace, system_line  # noqa: E402
from peers import (HomeRouter, Seeder, builtin_trackers, lab_with_tracker,  # noqa: E402
                   loopback_only, reached_100)

ROUTERS = {"upnp": HomeRouter(upnp=True, natpmp=False),
           "natpmp": HomeRouter(upnp=False, natpmp=True)}
ENTRY = next(url for url in builtin_trackers() if url.startswith("udp://"))
BTFETCH_PORT = 6881
LINK = (100, 100)


def one_run(args, work, content, kind, run):
    save_dir = work / f"out-{kind}-{run}"
    mapped_at = None
    with lab_with_tracker({"tracker": LINK, "home": LINK, "far": LINK}, stands_in_for=[ENTRY],
                          log=work / "tracker.log",
                          routers={"home": ROUTERS[kind],
                                   "far": HomeRouter(upnp=False, natpmp=False)},
                          behind={"btfetch": "home", "seeder": "far"}) as lab:
        tracker = lab.tracker
        home, btfetch = lab["home"], lab["btfetch"]
        want = {("tcp", BTFETCH_PORT, btfetch.address, BTFETCH_PORT),
                ("udp", BTFETCH_PORT, btfetch.address, BTFETCH_PORT)}
        lines, start = [], time.monotonic()
        proc = subprocess.Popen(btfetch.command([args.btfetch, work / "t.torrent", save_dir]),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        reader = threading.Thread(target=lambda: lines.extend(
            (time.monotonic() - start, line) for line in proc.stdout))
        reader.start()
        while proc.poll() is None and time.monotonic() - start < 30:
            if want <= home.port_mappings():
                mapped_at = time.monotonic() - start
                break
            time.sleep(0.02)
        while proc.poll() is None and not any(
                contact[1] == "announce" and contact[3] == home.address
                for contact in tracker.contacts()):
            time.sleep(0.05)
        with Seeder(work / "t.torrent", content.parent, node=lab["seeder"], tracker_url=ENTRY):
            try:
                status = proc.wait(timeout=150)
            except subprocess.TimeoutExpired:
                proc.kill()
                status = proc.wait()
            exited = time.monotonic() - start
            left = home.port_mappings()
        reader.join()
    full = reached_100(lines)
    return {"router": kind, "run": run, "status": status,
            "intact": intact(status, save_dir / content.name, content),
            "mapped_s": mapped_at, "left_after_exit": len(left),
            "exit_after_100_s": exited - full if full is not None else None}


def markdown(rows):
    lines = [system_line(), "", "btfetch behind a home router (miniupnpd 2.3.1), 8 MiB from a "
             "seeder that can only dial in; mapped: both TCP and UDP forwarded to btfetch.", "",
             "| router | runs | downloads intact | mapped after s, median (range) "
             "| mappings left after exit | exit after 100 % line s, median (max) |",
             "|---|---|---|---|---|---|"]
    for kind in ROUTERS:
        mine = [r for r in rows if r["router"] == kind]
        if not mine:
            continue
        mapped = [float(r["mapped_s"]) for r in mine if r["mapped_s"] not in (None, "")]
        exits = [float(r["exit_after_100_s"]) for r in mine
                 if r["exit_after_100_s"] not in (None, "")]
        mapped_text = (f"{statistics.median(mapped):.2f} ({min(mapped):.2f}-{max(mapped):.2f})"
                       if mapped else "never")
        exit_text = f"{statistics.median(exits):.2f} ({max(exits):.2f})" if exits else "–"
        lines.append(f"| {kind} | {len(mine)} | {sum(r['intact'] in (True, 'True') for r in mine)} "
                     f"| {mapped_text} | {sum(int(r['left_after_exit']) > 0 for r in mine)} runs "
                     f"| {exit_text} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--btfetch", default=str(BENCH.parent / "build" / "btfetch"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--out", default=str(BENCH / "results" /
                                             f"port-mapping-libtorrent-{ENGINE}"))
    args = parser.parse_args()
    if not loopback_only():
        sys.exit("bench: run me through tools/in-private-net, away from any real network")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    fields = ["router", "run", "status", "intact", "mapped_s", "left_after_exit",
              "exit_after_100_s"]
    rows = []
    with lab_workspace("btfetch-port-mapping-", out / "runs.csv", fields, 8) as \
            (work, writer, runs_file, content):
        for run in range(args.runs):
            for kind in ROUTERS:
                row = one_run(args, work, content, kind, run)
                print(f"  {kind:7} run {run}: {row}", flush=True)
                writer.writerow(row)
                runs_file.flush()
                rows.append(row)
    (out / "summary.md").write_text(markdown(rows))
    print(markdown(rows))
    if any(not r["intact"] for r in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
