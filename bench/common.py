"""What the benchmarks share: content to download, a scratch workspace,
running and timing a client, and what to record of the machine and the
peers a run was made with."""

import contextlib
import csv
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BENCH = REPO / "bench"
sys.path.insert(0, str(REPO / "tools"))

import libtorrent as lt  # noqa: E402
from peers import (SYSTEM_PYTHON, aria2_command, builtin_trackers,  # noqa: E402,F401
                   download_problems, first_progress, make_torrent, reached_100)

ENGINE = ".".join(lt.__version__.split(".")[:3])
MiB = 1024 * 1024


def client_command(client, save_dir, btfetch=None, magnet=None, torrent=None, pex=False,
                   stay=False, dht_entry_point=None):
    """The command of one client, the same in every benchmark. btfetch and
    bare take the magnet; bare is the engine with btfetch's settings and
    no status output, which like btfetch submits the torrent unpaused, and
    with stay seeds on after its finish. aria2c and transmission-cli take
    the .torrent, with peer exchange only with pex; aria2c given a DHT
    entry point (host, port) instead takes the magnet and finds its peers
    through that DHT and btfetch's built-in trackers."""
    if client == "btfetch":
        command = [btfetch, magnet, save_dir]
    elif client == "bare":
        command = [SYSTEM_PYTHON, BENCH / "bare_client.py", magnet, save_dir,
                   *(["--stay"] if stay else [])]
    elif client == "aria2c" and dht_entry_point:
        host, port = dht_entry_point
        command = ["aria2c", "--dir", save_dir, "--enable-dht=true", "--enable-dht6=false",
                   f"--dht-entry-point={host}:{port}", f"--dht-file-path={save_dir}.dht.dat",
                   "--bt-enable-lpd=false", f"--bt-tracker={','.join(builtin_trackers())}",
                   "--seed-time=0", "--quiet", magnet]
    elif client == "aria2c":
        command = aria2_command(torrent, save_dir, pex=pex)
    elif client == "transmission-cli":
        command = [SYSTEM_PYTHON, BENCH / "transmission_client.py", torrent, save_dir,
                   *(["--pex"] if pex else [])]
    else:
        raise ValueError(f"no such client: {client}")
    return [str(part) for part in command]


def make_content(path, size):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            chunk = os.urandom(min(left, 16 * MiB))
            f.write(chunk)
            left -= len(chunk)


@contextlib.contextmanager
def lab_workspace(prefix, runs_csv, fields, size_mib):
    """A scratch directory (under $BENCH_TMP, default /tmp) with random
    content of size_mib MiB and its torrent, t.torrent, for the lab
    benchmarks, and runs_csv open for rows of fields. Yields (work
    directory, csv writer, the open file, the content's path)."""
    with tempfile.TemporaryDirectory(prefix=prefix, dir=os.environ.get("BENCH_TMP")) as tmp, \
            open(runs_csv, "w", newline="") as runs_file:
        work = Path(tmp)
        writer = csv.DictWriter(runs_file, fields)
        writer.writeheader()
        content = work / "seed" / f"content-{size_mib}MiB.bin"
        make_content(content, size_mib * MiB)
        make_torrent(content, work / "t.torrent")
        yield work, writer, runs_file, content


def write_summary_files(out, fields, summary, table, draw):
    """Writes a benchmark's summary: summary.csv (the fields of each line
    of summary), summary.md (the markdown table) and chart.png (drawn by
    draw(path)); prints the table."""
    with open(out / "summary.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fields)
        writer.writeheader()
        writer.writerows(summary)
    (out / "summary.md").write_text(table)
    draw(out / "chart.png")
    print(table)


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        return int(children[0]) if children else None
    except OSError:
        return None


def downloading_process(pid):
    """The process that does the downloading: the client, or the one it or a
    wrapper started (btfetch downloads in a child process of its own;
    transmission_client.py starts transmission-cli; GNU time its command)."""
    while (child := child_of(pid)) is not None:
        pid = child
    return pid


def resident_kb(pid):
    """A process's private and file-backed resident memory (RssAnon,
    RssFile) in KiB; (0, 0) once it is gone."""
    found = {"RssAnon": 0, "RssFile": 0}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in found:
                    found[key] = int(value.split()[0])
    except OSError:
        pass
    return found["RssAnon"], found["RssFile"]


def rss_anon_kb(pid):
    return resident_kb(pid)[0]


def start_client(cmd, **popen_args):
    """Starts a client as the leader of a process group of its own, so that
    end_client() reaches whatever it started."""
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, start_new_session=True, **popen_args)


def end_client(proc):
    """Kills what is left of a client's process group and reaps the client.
    Also after a normal exit: a wrapper may leave a child behind that would
    go on downloading while the next client is timed."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    return proc.wait()


def wait_and_end(proc, timeout, start):
    """Waits at most timeout seconds for a client, then ends what is left of
    it; returns its exit status (None when it had to be stopped) and the
    seconds since start."""
    try:
        status = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        status = None
    end_client(proc)
    return status, time.monotonic() - start


def measure(cmd, timeout):
    """Runs cmd under GNU time; returns wall and CPU seconds, peak RSS, peak
    private and peak file-backed memory (RssAnon, RssFile, sampled five
    times a second) in KiB, and the exit status (None when it had to be
    killed)."""
    with tempfile.NamedTemporaryFile("r") as timing:
        start = time.monotonic()
        proc = start_client(["/usr/bin/time", "-f", "%U %S %M", "-o", timing.name, *cmd],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak, done = [0, 0], threading.Event()

        def sample():
            while not done.is_set():
                child = downloading_process(proc.pid)
                if child != proc.pid:
                    peak[:] = map(max, peak, resident_kb(child))
                done.wait(0.2)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        status, wall = wait_and_end(proc, timeout, start)
        done.set()
        sampler.join()
        fields = timing.read().split()
    user, system, rss = (float(fields[-3]), float(fields[-2]), int(fields[-1])) if fields else (0, 0, 0)
    return {"wall_s": wall, "cpu_s": user + system, "rss_kb": rss, "anon_kb": peak[0],
            "file_kb": peak[1], "status": status}


def timed_with_lines(cmd, timeout):
    """measure() for btfetch, keeping each status line's arrival time."""
    lines, start = [], time.monotonic()
    proc = start_client(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    reader = threading.Thread(target=lambda: lines.extend(
        (time.monotonic() - start, line) for line in proc.stdout))
    reader.start()
    status, wall = wait_and_end(proc, timeout, start)
    reader.join()
    return {"wall_s": wall, "status": status, "first_progress_s": first_progress(lines),
            "full_s": reached_100(lines)}


def intact(status, got, content):
    """Whether a client's run delivered the content: exit 0 and the same
    bytes (download_problems, as the tests judge a download)."""
    return not download_problems(status, got, content)


def system_line():
    """The system, engine and aria2 versions a run was made with."""
    release = next((line.split("=", 1)[1].strip().strip('"')
                    for line in Path("/etc/os-release").read_text().splitlines()
                    if line.startswith("PRETTY_NAME=")), "unknown system")
    aria2 = subprocess.run(["aria2c", "--version"], capture_output=True, text=True).stdout
    return (f"{release}, libtorrent-rasterbar {ENGINE}, "
            f"{aria2.splitlines()[0] if aria2 else 'aria2 unknown'}, {os.cpu_count()} cores")


def lab_line(round_trip_ms):
    """The lab's round trip and the TCP its nodes ran, for a summary."""
    from peers import USERS_TCP
    tcp = ", ".join(f"{key.rsplit('.', 1)[1]} {value}" for key, value in USERS_TCP.items())
    return f"round trip {round_trip_ms} ms between lab nodes; their TCP: {tcp}"


def peer_versions():
    """The versions of the other implementations in the lab."""
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (out.stdout or out.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return f"{cmd[0]} unknown"
    rtorrent = subprocess.run(["dpkg-query", "-W", "-f", "rtorrent ${Version}", "rtorrent"],
                              capture_output=True, text=True).stdout or "rtorrent unknown"
    return f"{first_line(['transmission-cli', '--version'])}, {rtorrent}"
