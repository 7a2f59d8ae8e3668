#!/bin/bash
# Installs what is missing, builds btfetch, and runs a benchmark inside a
# private network namespace with loopback only:
#   bench/run.sh [ARG...]       downloads over loopback (bench/loopback.py):
#     --sizes 256,1024   content sizes in MiB     --runs 3   runs per client
#   bench/run.sh lab [ARG...]   the lab's rate-limited links (bench/shaped_links.py),
#                               a private network made from inside that one:
#     --size 256   content size in MiB   --runs 3   --scenarios NAME,...
#   bench/run.sh discovery [ARG...]   a bare magnet found through a lab DHT
#                               alone (bench/discovery.py), next to aria2c:
#     --runs 20   fresh labs per client   --clients btfetch,aria2c
#   bench/run.sh crowd [ARG...]   flash crowds of each client on one seeder
#                               (bench/crowd.py), a fresh lab for each crowd:
#     --size 64   --variants leave,loss,stay   --clients ...   --crowds 4,8,16
#   bench/run.sh round-trips [ARG...]   one seeder across links with round-trip
#                               delay (bench/round_trips.py), a fresh lab per run:
#     --size 256   --round-trips 0,50,100,200   --seeders libtorrent,aria2
#   bench/run.sh delay-line   the lab's delay line: round trips set and
#                               measured, processor time per packet rate
#   bench/run.sh port-mapping [--runs 10]   btfetch behind a home router: when
#                               its port is mapped, and whether unmapped at exit
#   bench/run.sh hybrid [ARG...]   a sound hybrid torrent from a magnet, over
#                               and over (bench/hybrid_magnets.py):
#     --runs 200  --size MIB (six files scaled; default 43 MB)  --upload-limit MB/S
#   bench/run.sh transmission [ARG...]   one transmission seeder that dials in
#                               or is dialled (bench/transmission_seeder.py):
#     --size 32   --runs 3   --cases NAME,...   --seeders transmission,transmission-tcp
#   bench/run.sh encryption [ARG...]   one seeder per encryption setting, and
#                               ctorrent, over loopback (bench/encryption.py):
#     --size 32   --runs 5   --btfetch-before BINARY   an earlier build beside it
#   bench/run.sh dead-peers [ARG...]   a long run whose magnet names a slow
#                               seeder and many addresses that never answer
#                               (bench/dead_peers.py): dials to them over time:
#     --dead 300   --seconds 600   --every 30   --label NAME (one build a run)
#   bench/run.sh liars [ARG...]   honest seeders and a peer that answers with
#                               garbage, btfetch, aria2c and transmission-cli
#                               (bench/liars.py):
#     --runs 5   --timeout 90   --case NAME   --btfetch-before BINARY
#   crowd and discovery take --round-trip MS too: the lab's nodes that far apart.
#   --out DIR  where results go (default bench/results/KIND-libtorrent-VERSION)
# BUILD_DIR names the build directory (default build); BENCH_TMP, where the
# content goes (default /tmp). On Debian 13 from this machine:
#   tools/debian-root 13 env BUILD_DIR=build-debian13 BENCH_TMP=/var/tmp bench/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-build}
script=loopback.py
case "${1:-}" in
  lab) script=shaped_links.py; shift ;;
  discovery | crowd) script=$1.py; shift ;;
  hybrid) script=hybrid_magnets.py; shift ;;
  round-trips) script=round_trips.py; shift ;;
  delay-line) script=delay_line.py; shift ;;
  port-mapping) script=port_mapping.py; shift ;;
  transmission) script=transmission_seeder.py; shift ;;
  encryption) script=encryption.py; shift ;;
  dead-peers) script=dead_peers.py; shift ;;
  liars) script=liars.py; shift ;;
esac
"$here/tools/setup.sh" --tests
export BTFETCH_DELAY_LINE="$here/$build/lab_delay_line"
exec "$here/tools/in-private-net" /usr/bin/python3 "$here/bench/$script" \
  --btfetch "$here/$build/btfetch" "$@"
