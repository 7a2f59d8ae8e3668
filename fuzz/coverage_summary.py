"""Sums libFuzzer's -print_coverage report (read from standard input) per
source file: edges covered of edges instrumented, and functions reached.
The engine's loaders come first, then every other file with any edge hit,
the system's headers left out."""

import re
import sys
from collections import defaultdict

# Where the engine parses what a user hands btfetch.
LOADERS = ["bdecode.cpp", "torrent_info.cpp", "load_torrent.cpp", "magnet_uri.cpp",
           "file_storage.cpp", "merkle.cpp", "merkle_tree.cpp", "escape_string.cpp",
           "parse_url.cpp", "string_util.cpp", "path.cpp", "hex.cpp"]

LINE = re.compile(r"^(COVERED|UNCOVERED)_FUNC: hits: (\d+) edges: (\d+)/(\d+) .* (\S+?):\d+$")


def main():
    edges = defaultdict(lambda: [0, 0, 0, 0])  # covered, total, functions hit, functions
    for line in sys.stdin:
        m = LINE.match(line.strip())
        if not m:
            continue
        _, hits, covered, total, path = m.groups()
        entry = edges[path]
        entry[0] += int(covered)
        entry[1] += int(total)
        entry[2] += int(hits) > 0
        entry[3] += 1

    def row(path):
        covered, total, hit, functions = edges[path]
        share = 100.0 * covered / total if total else 0.0
        return f"{covered:6d}/{total:<6d} {share:5.1f} %  {hit:4d}/{functions:<4d} {path}"

    print("edges covered/instrumented, share, functions reached/instrumented, file")
    print("-- the engine's loaders")
    loader_paths = [p for p in sorted(edges) if p.rsplit("/", 1)[-1] in LOADERS
                    and "/src/" in p]
    for path in loader_paths:
        print(row(path))
    covered = sum(edges[p][0] for p in loader_paths)
    total = sum(edges[p][1] for p in loader_paths)
    if total:
        print(f"{covered:6d}/{total:<6d} {100.0 * covered / total:5.1f} %  all loaders")
    print("-- every other file with an edge covered, system headers left out")
    for path in sorted(edges):
        if path not in loader_paths and edges[path][0] > 0 and not path.startswith("/usr/"):
            print(row(path))


if __name__ == "__main__":
    main()
