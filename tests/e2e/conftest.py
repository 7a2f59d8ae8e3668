"""Shared fixtures: the private network check and a runner for btfetch."""

import os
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


def network_is_private():
    """True when this process's network namespace has loopback alone."""
    with open("/proc/self/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return interfaces == ["lo"]


def pytest_configure(config):
    if not network_is_private():
        pytest.exit("refusing to run BitTorrent clients outside a private network namespace "
                    "with loopback only; run the tests through tools/in-private-net", returncode=3)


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

    @property
    def lines(self):
        return self.stdout.decode().splitlines()


@pytest.fixture
def btfetch(btfetch_bin):
    """Runs btfetch with the given arguments and returns a Run.

    A hung process is killed after `timeout` seconds and fails the test."""

    def run(*args, timeout=60, binary=btfetch_bin, **popen_args):
        assert network_is_private()
        start = time.monotonic()
        proc = subprocess.Popen([binary, *map(str, args)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen_args)
        hung = []
        killer = threading.Timer(timeout, lambda: (hung.append(True), proc.kill()))
        killer.start()
        err = []
        reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
        reader.start()
        out, times = b"", []
        for line in proc.stdout:
            out += line
            times.append(time.monotonic() - start)
        status = proc.wait()
        killer.cancel()
        reader.join()
        assert not hung, f"btfetch still running after {timeout} s"
        return Run(status, out, err[0], times, time.monotonic() - start)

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
