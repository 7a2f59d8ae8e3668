"""Shared fixtures: a runner for btfetch; the private network check and the
tiers come from the peer model (peers.pytest_suite)."""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))

from peers import loopback_only, pytest_suite  # noqa: E402
from peers.btfetch_output import percents  # noqa: E402

pytest_configure = pytest_suite.pytest_configure
pytest_addoption = pytest_suite.pytest_addoption
pytest_collection_modifyitems = pytest_suite.pytest_collection_modifyitems


@pytest.fixture(scope="session")
def btfetch_bin():
    path = Path(os.environ.get("BTFETCH_BIN", REPO / "build" / "btfetch"))
    assert path.is_file(), f"build btfetch first: {path} is missing"
    return str(path)


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: bytes
    # Arrival time of each stdout line, seconds after the start.
    line_times: list = field(default_factory=list)
    seconds: float = 0.0
    # When standard output closed, seconds after the start: the moment the
    # process ended, however late the run was collected.
    output_closed: float = 0.0

    @property
    def lines(self):
        return self.stdout.decode().splitlines()


class Running:
    """A btfetch process started in the background, its output collected."""

    def __init__(self, binary, args, runs_in=None, signals=(), **popen_args):
        """Runs in this namespace, which has loopback alone, or inside
        runs_in: anything whose command(args) wraps a command line, such as
        a lab node or a SilentNameServer. signals: env(1)'s options for the
        dispositions btfetch starts with, such as "--ignore-signal=CHLD"."""
        assert loopback_only()
        # With SIGINT at its default, as from a terminal: a test run that is
        # itself a background job of a script inherits it ignored.
        command = ["env", "--default-signal=INT", *signals, str(binary), *map(str, args)]
        self.start = time.monotonic()
        self.proc = subprocess.Popen(runs_in.command(command) if runs_in else command,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, **popen_args)
        self.lines, self.line_times, self.err = [], [], []
        self.readers = [threading.Thread(target=self._read_stdout),
                        threading.Thread(target=lambda: self.err.append(self.proc.stderr.read()))]
        for reader in self.readers:
            reader.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            self.line_times.append(time.monotonic() - self.start)
        self.output_closed = time.monotonic() - self.start

    def percents(self):
        """The percentage of each status line so far."""
        return percents(line.decode() for line in list(self.lines))

    def percent(self):
        """The percentage of the latest status line, 0 before the first."""
        return (self.percents() or [0.0])[-1]

    def wait_until(self, condition, what, timeout=60):
        """Waits until condition() holds, while btfetch runs."""
        deadline = time.monotonic() + timeout
        while not condition():
            assert self.proc.poll() is None, f"btfetch ended early: {b''.join(self.lines)!r}"
            assert time.monotonic() < deadline, f"{what}: not within {timeout} s"
            time.sleep(0.005)

    def children(self):
        """The ids of btfetch's child processes now: its download process,
        or none between a crash and the restart, or once it has ended."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                return [int(pid) for pid in f.read().split()]
        except OSError:
            return []

    def download_process(self, timeout=10):
        """The id of the process that downloads: the child that btfetch
        starts, and starts again after a crash, and waits for."""
        found = []

        def one():
            found[:] = self.children()
            return len(found) == 1

        self.wait_until(one, "btfetch's download process", timeout)
        return found[0]

    def process_state(self, pid):
        """The state letter of one of btfetch's processes ('S', 'T' ...)."""
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def wait_for_line(self, timeout=10):
        self.wait_until(lambda: self.lines, "a first line", timeout)

    def wait_for_percent(self, above, timeout=60):
        self.wait_until(lambda: self.percent() > above, f"progress past {above}%", timeout)

    def finish(self, timeout=60):
        """Waits for the process to end; a hung one is killed and fails the test."""
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail(f"btfetch still running after {timeout} s; it last printed "
                        f"{b''.join(self.lines[-3:])!r}")
        finally:
            for reader in self.readers:
                reader.join()
        return Run(self.proc.returncode, b"".join(self.lines), self.err[0], self.line_times,
                   time.monotonic() - self.start, self.output_closed)


@pytest.fixture
def start_btfetch(btfetch_bin):
    """Starts btfetch in the background with the given arguments."""
    started = []

    def start(*args, binary=btfetch_bin, **popen_args):
        started.append(Running(binary, args, **popen_args))
        return started[-1]

    yield start
    for running in started:
        if running.proc.poll() is None:
            running.proc.kill()
            running.proc.wait()


@pytest.fixture
def btfetch(start_btfetch):
    """Runs btfetch with the given arguments to its end and returns a Run.

    A hung process is killed after `timeout` seconds and fails the test."""

    def run(*args, timeout=60, **start_args):
        return start_btfetch(*args, **start_args).finish(timeout)

    return run


@pytest.fixture
def open_dir(btfetch_bin):
    """A directory that every user can enter, holding a copy of btfetch there,
    for runs as an unprivileged user (root passes every permission check)."""
    path = Path(tempfile.mkdtemp(prefix="btfetch-open-"))
    path.chmod(0o755)
    shutil.copy(btfetch_bin, path / "btfetch")
    yield path
    for p in path.rglob("*"):
        p.chmod(0o755) if p.is_dir() else None
    shutil.rmtree(path)


class CpuCap:
    """A cgroup that holds processes to a share of one core. Works with the
    cpu controller of cgroup v1 or v2."""

    # Process ids repeat across the runs' process-id namespaces, and a killed
    # run may leave its group behind: a name of its own for each group.
    NAME_PREFIX = "btfetch-test-"

    def __init__(self, percent):
        self.name = self.NAME_PREFIX + secrets.token_hex(8)
        period = 100_000
        quota = max(1000, period * percent // 100)
        v1 = Path("/sys/fs/cgroup/cpu")
        v2 = Path("/sys/fs/cgroup")
        if (v1 / "cpu.cfs_quota_us").exists():
            self.parent = v1
            self.group = v1 / self.name
            self.group.mkdir()
            (self.group / "cpu.cfs_period_us").write_text(str(period))
            (self.group / "cpu.cfs_quota_us").write_text(str(quota))
        elif "cpu" in (v2 / "cgroup.controllers").read_text().split():
            (v2 / "cgroup.subtree_control").write_text("+cpu")
            self.parent = v2
            self.group = v2 / self.name
            self.group.mkdir()
            (self.group / "cpu.max").write_text(f"{quota} {period}")
        else:
            pytest.fail("no cgroup cpu controller here to slow a process down with")

    def add(self, pid):
        """Moves a process, with all its threads, into the group."""
        (self.group / "cgroup.procs").write_text(str(pid))

    def release(self, pid):
        (self.parent / "cgroup.procs").write_text(str(pid))

    def remove(self):
        for pid in (self.group / "cgroup.procs").read_text().split():
            try:
                self.release(pid)
            except OSError:
                pass  # ended meanwhile
        self.group.rmdir()


@pytest.fixture
def cpu_cap():
    """Makes CpuCap groups and removes them after the test."""
    caps = []

    def make(percent):
        caps.append(CpuCap(percent))
        return caps[-1]

    yield make
    for cap in caps:
        cap.remove()
