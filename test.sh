#!/bin/bash
# Installs what is missing, builds, and runs every test: unit tests and the
# end-to-end tests, which run inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
cd build
ctest --output-on-failure
