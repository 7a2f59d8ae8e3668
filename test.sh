#!/bin/bash
# Installs what is missing, builds, and runs the tests, in stages.
#   ./test.sh         every test (what CI runs):
#     1. on this machine (Debian 12 or 13): the lint (tools/lint), a short
#        fuzz run (fuzz/run.sh smoke), unit tests, end-to-end tests (inside a
#        private network namespace), man page, package and benchmark smoke;
#     2. all unit and end-to-end tests again against a build with
#        AddressSanitizer and UndefinedBehaviorSanitizer;
#     3. the whole suite again inside a Debian 13 root (tools/debian13),
#        against the engine version Debian 13 ships.
#   ./test.sh quick   for a contributor's loop: the plain build, the lint
#     (tools/lint), the unit tests and the end-to-end tests that take seconds
#     (not those marked slow).
# Prints how long each stage took; exits non-zero if any stage failed.
set -uo pipefail
cd "$(dirname "$0")"

status=0
summary=()
stage() {
  local name=$1 start=$SECONDS result=passed
  shift
  echo "=== $name"
  "$@" || { result=FAILED; status=1; }
  summary+=("$(printf '%-44s %5d s  %s' "$name" $((SECONDS - start)) "$result")")
  echo "=== $name: $result after $((SECONDS - start)) s"
}
report() {
  echo "=== summary"
  printf '%s\n' "${summary[@]}"
  exit "$status"
}

case "${1:-}" in
  "" | quick) ;;
  *) echo "usage: $0 [quick]" >&2; exit 2 ;;
esac

if [ "${1:-}" = quick ]; then
  stage "this machine: install and build" tools/setup.sh --tests
  stage "this machine: lint" tools/lint
  stage "this machine: unit tests and man page" \
    bash -c 'cd build && ctest --output-on-failure -E "^(e2e|bench)[.]|^package$"'
  stage "this machine: quick end-to-end tests" \
    env BTFETCH_BIN="$PWD/build/btfetch" tools/in-private-net /usr/bin/python3 -m pytest \
      -p no:cacheprovider --timeout=300 -m "not slow" tests/e2e
  report
fi

# The end-to-end test files run side by side, each in a namespace of its own.
# They mostly wait, on timers and on shaped links, so more of them run at once
# than this 2-core machine has cores.
jobs=4

stage "this machine: install and build" \
  bash -c 'tools/setup.sh --tests && BUILD_DIR=build-sanitize tools/setup.sh --tests -DBTFETCH_SANITIZE=ON'
# Making the Debian 13 root the first time is mostly downloading and
# unpacking: done beside this machine's tests, not after them.
root_log=$(mktemp)
( start=$SECONDS
  tools/debian13 true; result=$?
  echo "(the root took $((SECONDS - start)) s, beside this machine's tests)"
  exit "$result" ) >"$root_log" 2>&1 &
root_job=$!
wait_for_root() {
  local result=0
  wait "$root_job" || result=$?
  cat "$root_log"
  rm -f "$root_log"
  return "$result"
}
stage "this machine: lint" tools/lint
stage "this machine: fuzz smoke" fuzz/run.sh smoke
stage "this machine: tests" bash -c "cd build && ctest -j$jobs --output-on-failure"
stage "this machine: tests with sanitizers" \
  bash -c "cd build-sanitize && ctest -j$jobs --output-on-failure"
stage "Debian 13: make or reuse the root" wait_for_root
stage "Debian 13: build and tests" tools/debian13 bash -c \
  "BUILD_DIR=build-debian13 tools/setup.sh --tests && cd build-debian13 && ctest -j$jobs --output-on-failure"
report
