#!/bin/bash
# Installs what btfetch needs on Debian 12 or 13 (tools/debian-packages) and
# builds it into build/, or $BUILD_DIR.
# Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."

read -r -a packages <<<"$(sed 's/#.*//' tools/debian-packages | xargs)"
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
