#!/bin/bash
# Installs what btfetch needs on Debian 12 and builds it into build/.
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config
  libtorrent-rasterbar-dev   # the engine
  libgtest-dev               # unit tests
  python3 python3-pytest python3-pytest-timeout python3-libtorrent  # end-to-end tests, seeders
  aria2                      # a foreign peer for the tests
  iproute2 util-linux        # private network namespaces (ip, unshare, mount)
  groff-base man-db dpkg-dev # the man page and the Debian package
  time python3-matplotlib    # the benchmark
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}" >&2
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" "$@" >&2
cmake --build "$build" -j "$(nproc)" >&2
