"""The offline demo as an ordinary user runs it: tools/in-private-net then
makes its private network inside a user namespace of the user's own."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import REPO


@pytest.fixture
def tools(open_dir):
    """The project's tools/, where an ordinary user can read them: a clone
    of root's may not be."""
    copy = open_dir / "tools"
    shutil.copytree(REPO / "tools", copy, ignore=shutil.ignore_patterns("__pycache__"))
    return copy


def as_nobody(command, **run_args):
    return subprocess.run(["runuser", "-u", "nobody", "--", *command], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120, **run_args)


def refusal(in_private_net):
    return (f"{in_private_net}: BitTorrent programs run here only in a network namespace of "
            "their own, and making one takes root or a kernel that lets users make user "
            "namespaces; run it as root, or with sudo\n").encode()


def users_may_make_namespaces(cwd):
    """Whether this kernel lets an ordinary user here make a user namespace;
    not in a chroot, for one, nor where a setting forbids it."""
    return as_nobody(["unshare", "--user", "--map-root-user", "true"], cwd=cwd).returncode == 0


def test_demo_as_an_ordinary_user(open_dir, tools):
    run = as_nobody([str(tools / "in-private-net"), sys.executable, str(tools / "demo.py"),
                     str(open_dir / "btfetch")], cwd=open_dir)
    if users_may_make_namespaces(open_dir):
        assert run.returncode == 0, run
        assert run.stdout.decode().splitlines()[-1] == "download complete and intact", run
    else:
        assert (run.returncode, run.stdout, run.stderr) == (1, b"", refusal(tools / "in-private-net"))


def test_where_users_cannot_make_namespaces_it_says_it_needs_root(open_dir, tools):
    # The kernel's refusal, as unshare reports it where user namespaces are
    # off for users.
    refusing = open_dir / "bin"
    refusing.mkdir()
    (refusing / "unshare").write_text(
        "#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
    (refusing / "unshare").chmod(0o755)
    path = f"{refusing}:{os.environ['PATH']}"
    run = as_nobody(["env", f"PATH={path}", str(tools / "in-private-net"), "true"], cwd=open_dir)
    assert (run.returncode, run.stdout, run.stderr) == (1, b"", refusal(tools / "in-private-net"))
