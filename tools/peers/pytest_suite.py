"""What the pytest suites that use the peer model share (btfetch's end-to-end
tests and the peer model's own): the refusal to run outside a private
network namespace, the slow mark that the quick tier leaves out, and
--share K/N, which runs only the K-th of N interleaved shares of the
collected tests, so that ctest can run the shares of a long file side by
side. A conftest takes these by naming the three hooks."""

import pytest

from .isolation import loopback_only


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a few seconds, or needs the lab network")
    if not loopback_only():
        pytest.exit("refusing to run BitTorrent clients outside a private network namespace "
                    "with loopback only; run the tests through tools/in-private-net", returncode=3)


def pytest_addoption(parser):
    parser.addoption("--share", metavar="K/N",
                     help="run only the K-th of N interleaved shares of the collected tests, "
                          "so that the shares of a long file can run side by side")


def pytest_collection_modifyitems(config, items):
    share = config.getoption("--share")
    if not share:
        return
    k, n = (int(part) for part in share.split("/"))
    if not 1 <= k <= n:
        raise pytest.UsageError(f"--share {share}: K must be between 1 and N")
    mine = items[k - 1::n]
    config.hook.pytest_deselected(items=[item for item in items if item not in mine])
    items[:] = mine
