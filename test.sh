#!/bin/bash
# Installs what is missing, builds, and runs every test: unit tests and the
# end-to-end tests (inside a private network namespace), then all of them
# again against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
tools/setup.sh
BUILD_DIR=build-sanitize tools/setup.sh -DBTFETCH_SANITIZE=ON
status=0
(cd build && ctest --output-on-failure) || status=1
echo "--- again with sanitizers ---"
(cd build-sanitize && ctest --output-on-failure) || status=1
exit "$status"
