#!/bin/bash
# Installs what building and running btfetch needs on Debian 12 or 13
# (tools/packages/list run) and builds it into build/, or $BUILD_DIR.
#   tools/setup.sh [CMAKE_ARG...]           btfetch alone
#   tools/setup.sh --tests [CMAKE_ARG...]   with what the tests and benchmarks
#                                           need too (tools/packages/list test)
#   tools/setup.sh --fuzz [CMAKE_ARG...]    the same, and what the fuzz
#                                           target needs (... list fuzz)
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

tier=run
cmake_args=()
case "${1:-}" in
  --tests | --fuzz)
    tier="test"
    [ "$1" = --tests ] || tier=fuzz
    cmake_args+=(-DBTFETCH_TESTS=ON -DBTFETCH_WERROR=ON)
    shift
    ;;
esac
read -r -a packages <<<"$(tools/packages/list "$tier")"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -q >&2
  # Packages such as transmission-daemon come with a service: a BitTorrent
  # client must never start on this machine's own network, so no service
  # may start while they are installed.
  guard=/usr/sbin/policy-rc.d
  if [ -e "$guard" ]; then
    guard=""
  else
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" >/dev/null
    $sudo chmod 755 "$guard"
    trap '$sudo rm -f "$guard"' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2
  [ -z "$guard" ] || { $sudo rm -f "$guard"; trap - EXIT; }
  # Nor at the next boot: the tests start their own, in private namespaces.
  if [[ " ${missing[*]} " == *" transmission-daemon "* ]]; then
    if command -v systemctl >/dev/null; then
      $sudo systemctl disable transmission-daemon.service >/dev/null 2>&1 || true
    fi
    $sudo update-rc.d transmission-daemon disable >/dev/null 2>&1 || true
  fi
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" "${cmake_args[@]}" "$@" >&2
cmake --build "$build" -j "$(nproc)" >&2
