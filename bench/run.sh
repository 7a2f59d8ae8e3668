#!/bin/bash
# Installs what is missing, builds btfetch, and runs the benchmark inside a
# private network namespace with loopback only. Arguments go to bench.py:
#   --sizes 256,1024   content sizes in MiB     --runs 3   runs per client
#   --out DIR          where results go (default bench/results)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh"
exec "$here/tools/in-private-net" /usr/bin/python3 "$here/bench/bench.py" \
  --btfetch "$here/build/btfetch" "$@"
