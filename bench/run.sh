#!/bin/bash
# Installs what is missing, builds btfetch, and runs the benchmark inside a
# private network namespace with loopback only. Arguments go to bench.py:
#   --sizes 256,1024   content sizes in MiB     --runs 3   runs per client
#   --out DIR          where results go (default bench/results/libtorrent-VERSION)
# BUILD_DIR names the build directory (default build); BENCH_TMP, where the
# content goes (default /tmp). On Debian 13 from this machine:
#   tools/debian13 env BUILD_DIR=build-debian13 BENCH_TMP=/var/tmp bench/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
"$here/tools/setup.sh"
exec "$here/tools/in-private-net" /usr/bin/python3 "$here/bench/bench.py" \
  --btfetch "$here/$build/btfetch" "$@"
