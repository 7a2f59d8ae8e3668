"""A pytest plugin for the test suites that run through ctest: --share K/N
runs only the K-th of N interleaved shares of the collected tests, so that
the shares of a long file can run side by side. A conftest takes it by
importing both hooks."""

import pytest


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
