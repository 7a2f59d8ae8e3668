#!/bin/bash
# Installs what is missing, builds, and runs the tests, in stages. Needs
# root: the end-to-end tests mount file systems, run btfetch as other users
# and build lab networks of namespaces.
#   ./test.sh         every test (what CI runs):
#     1. on this machine (Debian 12 or 13): the lint (tools/lint), a short
#        fuzz run (fuzz/run.sh smoke), unit tests, end-to-end tests (inside a
#        private network namespace), man page and benchmark smoke;
#     2. all unit and end-to-end tests again against a build with
#        AddressSanitizer and UndefinedBehaviorSanitizer, and the connection
#        policy's end-to-end tests against a Debug build;
#     3. the lint and the whole suite again inside a root of the other
#        Debian release (tools/debian-root), against the engine it ships;
#     4. for each release, the Debian source and binary packages built in a
#        fresh root, lintian, and the autopkgtests (tools/debian-package).
#   ./test.sh quick   for a contributor's loop: the plain build, the lint
#     (tools/lint), the unit tests and the end-to-end tests that take seconds
#     (not those marked slow).
# Prints how long each stage took; exits non-zero if any stage failed.
set -uo pipefail
cd "$(dirname "$0")" || exit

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
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root: the end-to-end tests mount file systems, run btfetch as" \
    "other users and build lab networks of namespaces; run it as root or with sudo" >&2
  exit 1
fi
here_release=$(. /etc/os-release && echo "${VERSION_ID%%.*}")
case $here_release in
  12) other_release=13 ;;
  13) other_release=12 ;;
  *) echo "$0: btfetch is built and tested on Debian 12 and 13, not on this system" >&2; exit 1 ;;
esac
# A stage's name says which release and engine it tested.
engine_here() { pkg-config --modversion libtorrent-rasterbar 2>/dev/null || echo "engine missing"; }

if [ "${1:-}" = quick ]; then
  stage "Debian $here_release: install and build" tools/setup.sh --tests
  here="Debian $here_release, libtorrent $(engine_here)"
  stage "$here: lint" tools/lint
  stage "$here: unit tests and man page" \
    bash -c 'cd build && ctest --output-on-failure -E "^(e2e|peers|bench)[.]"'
  stage "$here: quick end-to-end tests" \
    env BTFETCH_BIN="$PWD/build/btfetch" tools/in-private-net /usr/bin/python3 -m pytest \
      -p no:cacheprovider --timeout=300 -m "not slow" tests/e2e
  stage "$here: the peer model's quick tests" \
    tools/in-private-net /usr/bin/python3 -m pytest -p no:cacheprovider --timeout=300 \
      -m "not slow" tools/peers/tests
  report
fi

# The end-to-end test files run side by side, each in a namespace of its own.
# They mostly wait, on timers and on shaped links, so more of them run at once
# than this 2-core machine has cores.
jobs=4

stage "Debian $here_release: install and build" \
  bash -c 'tools/setup.sh --tests && BUILD_DIR=build-sanitize tools/setup.sh --tests -DBTFETCH_SANITIZE=ON'
here="Debian $here_release, libtorrent $(engine_here)"
# Making the other release's root the first time is mostly downloading and
# unpacking: done beside this machine's tests, not after them.
root_log=$(mktemp)
( start=$SECONDS
  tools/debian-root "$other_release" true; result=$?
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
stage "$here: lint" tools/lint
stage "$here: fuzz smoke" fuzz/run.sh smoke
stage "$here: tests" bash -c "cd build && ctest -j$jobs --output-on-failure"
stage "$here: tests with sanitizers" \
  bash -c "cd build-sanitize && ctest -j$jobs --output-on-failure"
# Debian's CMake package turns the engine's assertions on in a Debug build
# of btfetch, which changes the layout of the engine's own classes: the
# connection policy, which may use only its public interface, must act the
# same there.
stage "$here: the connection policy in a Debug build" bash -c \
  'BUILD_DIR=build-debug tools/setup.sh -DCMAKE_BUILD_TYPE=Debug &&
   BTFETCH_BIN="$PWD/build-debug/btfetch" tools/in-private-net /usr/bin/python3 -m pytest \
     -p no:cacheprovider --timeout=300 tests/e2e/test_faults.py \
     -k "lone_seeder_gone or unchokes_12_s"'
stage "Debian $other_release: make or reuse the root" wait_for_root
other="Debian $other_release, libtorrent $(tools/debian-root "$other_release" \
  pkg-config --modversion libtorrent-rasterbar 2>/dev/null || echo "engine missing")"
stage "$other: lint" tools/debian-root "$other_release" tools/lint
stage "$other: build and tests" tools/debian-root "$other_release" bash -c \
  "BUILD_DIR=build-debian$other_release tools/setup.sh --tests && cd build-debian$other_release && ctest -j$jobs --output-on-failure"
for release in "$here_release" "$other_release"; do
  stage "Debian $release: Debian packages, lintian, autopkgtest" \
    tools/debian-package "$release" "build-package/debian$release"
done
report
