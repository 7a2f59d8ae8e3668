"""The peer model's own tests: where they may run, and what they import."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from peers import loopback_only, pytest_shares  # noqa: E402

pytest_addoption = pytest_shares.pytest_addoption
pytest_collection_modifyitems = pytest_shares.pytest_collection_modifyitems


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: needs the lab network")
    if not loopback_only():
        pytest.exit("refusing to build labs outside a private network namespace with loopback "
                    "only; run the tests through tools/in-private-net", returncode=3)
