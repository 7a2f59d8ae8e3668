#!/bin/bash
# Installs what is missing, builds, and runs btfetch.
#   ./run.sh SOURCE SAVE_DIR   download SOURCE (magnet URI or .torrent) into SAVE_DIR
#   ./run.sh                   a demo download from a local seeder, off the network
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/tools/setup.sh"
if [ "$#" -eq 0 ]; then
  exec "$here/tools/in-private-net" /usr/bin/python3 "$here/tools/demo.py" "$here/build/btfetch"
fi
exec "$here/build/btfetch" "$@"
