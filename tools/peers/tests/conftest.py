"""The peer model's own tests: the same checks and tiers as btfetch's
end-to-end tests (peers.pytest_suite)."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from peers import pytest_suite  # noqa: E402

pytest_configure = pytest_suite.pytest_configure
pytest_addoption = pytest_suite.pytest_addoption
pytest_collection_modifyitems = pytest_suite.pytest_collection_modifyitems
