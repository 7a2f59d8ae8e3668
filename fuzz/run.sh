#!/bin/bash
# Fuzzes what btfetch does with a source before a session exists
# (fuzz/source_fuzzer.cpp), with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
#   fuzz/run.sh smoke [SECONDS]
#       Builds the fuzz target against the engine this machine has
#       (build-fuzz/), runs every kept regression input once, then fuzzes
#       from the kept corpus for SECONDS (45 by default, at most 60). New
#       inputs go to a scratch directory, never into the repository.
#   fuzz/run.sh campaign ENGINE_PREFIX SECONDS OUT_DIR
#       Builds the fuzz target against an engine built by
#       fuzz/build-engine.sh into ENGINE_PREFIX, fuzzes for SECONDS with
#       the corpus growing in OUT_DIR/corpus, keeps crashing inputs in
#       OUT_DIR/artifacts, then reports (below).
#   fuzz/run.sh report ENGINE_PREFIX OUT_DIR
#       Writes the coverage of the engine's loaders reached by the
#       campaign's corpus to OUT_DIR/coverage.txt, and the campaign's
#       figures with it to OUT_DIR/summary.md.
#
# Exits non-zero when an input crashes the target.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

fuzz_flags=(-dict="$repo/fuzz/source.dict" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)

case "${1:-}" in
  smoke)
    seconds=${2:-45}
    [ "$seconds" -le 60 ] || { echo "a smoke run lasts at most 60 s" >&2; exit 2; }
    CC=clang CXX=clang++ BUILD_DIR=build-fuzz tools/setup.sh --fuzz \
      -DBTFETCH_TESTS=OFF -DBTFETCH_FUZZ=ON
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    regressions=("$repo"/fuzz/regressions/*)
    if [ -e "${regressions[0]}" ]; then
      build-fuzz/source_fuzzer "${regressions[@]}"
    fi
    build-fuzz/source_fuzzer "${fuzz_flags[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$scratch/" "$scratch" "$repo/fuzz/corpus" || {
      status=$?
      for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
        [ -e "$crash" ] || continue
        echo "crashing input, base64: $(base64 -w0 "$crash")" >&2
      done
      exit "$status"
    }
    ;;
  campaign)
    prefix=$(cd "${2:?engine prefix}" && pwd)
    seconds=${3:?seconds}
    out=${4:?output directory}
    mkdir -p "$out/corpus" "$out/artifacts"
    out=$(cd "$out" && pwd)
    CC=clang CXX=clang++ cmake -S . -B "$out/build" -DBTFETCH_FUZZ=ON \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$out/build" --target source_fuzzer -j "$(nproc)" >/dev/null
    status=0
    "$out/build/source_fuzzer" "${fuzz_flags[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$out/artifacts/" "$out/corpus" "$repo/fuzz/corpus" \
      >"$out/fuzz.log" 2>&1 || status=$?
    tail -n 20 "$out/fuzz.log"
    echo "$status" >"$out/status"
    "$0" report "$prefix" "$out"
    exit "$status"
    ;;
  report)
    prefix=$(cd "${2:?engine prefix}" && pwd)
    out=$(cd "${3:?campaign directory}" && pwd)
    status=$(cat "$out/status" 2>/dev/null || echo unknown)
    seconds=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$out/fuzz.log" | awk '{print $5}')
    # A last pass over the grown corpus, listing each function's edges.
    "$out/build/source_fuzzer" -runs=0 -print_coverage=1 "$out/corpus" "$repo/fuzz/corpus" \
      >"$out/coverage-raw.txt" 2>&1 || true
    /usr/bin/python3 fuzz/coverage_summary.py <"$out/coverage-raw.txt" >"$out/coverage.txt"
    {
      echo "# Fuzzing campaign: libtorrent $(grep -o 'LIBTORRENT_VERSION "[^"]*"' \
        "$prefix/include/libtorrent/version.hpp" | cut -d'"' -f2)"
      echo
      echo "- reported $(date -u '+%Y-%m-%d %H:%M UTC'); fuzzed ${seconds:-?} s; exit status $status"
      echo "- $(ls "$repo/fuzz/corpus" | wc -l) seed inputs; $(ls "$out/corpus" | wc -l) inputs added"
      echo "- crashing inputs: $(ls "$out/artifacts" | wc -l)"
      echo
      echo '```'
      grep -E '^stat::|^Done ' "$out/fuzz.log" || true
      grep -E '^#[0-9]+[[:space:]]+(DONE|REDUCE|NEW|pulse)' "$out/fuzz.log" | tail -n 1
      echo '```'
      echo
      echo '```'
      cat "$out/coverage.txt"
      echo '```'
    } >"$out/summary.md"
    cat "$out/coverage.txt"
    ;;
  *)
    echo "usage: $0 smoke [SECONDS] | campaign ENGINE_PREFIX SECONDS OUT_DIR" \
      "| report ENGINE_PREFIX OUT_DIR" >&2
    exit 2
    ;;
esac
