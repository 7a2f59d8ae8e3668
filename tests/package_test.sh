#!/bin/bash
# Checks that no package is made where its dependencies cannot be found.
# Builds btfetch's Debian package, checks its contents and dependencies,
# has lintian check it (no errors, no warnings), installs it, runs the installed program and finds its man page, then
# removes it and checks that nothing is left behind.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

if dpkg-query -W -f='${Status}' btfetch 2>/dev/null | grep -q "install ok installed"; then
  echo "btfetch is installed already; not touching it" >&2
  exit 77
fi

cd "$build"
rm -f btfetch_*.deb
# Where dpkg-shlibdeps cannot run, no package is made: CPack alone would
# make one with no Depends, which could not start on another machine.
hidden=$(mktemp)
set +e
refused=$(unshare --mount sh -c 'mount --bind "$1" /usr/bin/dpkg-shlibdeps && cpack -G DEB' \
  cpack "$hidden" 2>&1)
refused_status=$?
set -e
rm -f "$hidden"
[ "$refused_status" -ne 0 ] || fail "cpack made a package without dpkg-shlibdeps"
grep -q "dpkg-shlibdeps cannot be found: apt-get install dpkg-dev file" <<<"$refused" \
  || fail "cpack without dpkg-shlibdeps said: $refused"
! ls btfetch_*.deb >/dev/null 2>&1 || fail "a package was left without dpkg-shlibdeps"
cpack -G DEB >/dev/null
deb=$(ls btfetch_*_amd64.deb)

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected_files=(./usr/bin/btfetch ./usr/share/doc/btfetch/changelog.gz
                ./usr/share/doc/btfetch/copyright ./usr/share/man/man1/btfetch.1.gz)
[ "$files" = "$(printf '%s\n' "${expected_files[@]}")" ] \
  || fail "unexpected package contents: $files"
# Debian's own checker; as root it also warns that it runs as root.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>/dev/null \
  || fail "lintian: $(lintian --tag-display-limit 0 "$deb" 2>&1)"
depends=$(dpkg-deb -f "$deb" Depends)
# The engine's runtime package as this Debian release names it:
# libtorrent-rasterbar2.0 on Debian 12, libtorrent-rasterbar2.0t64 on 13.
engine=$(dpkg-query -S "$(readlink -f "$(ldd "$build/btfetch" | awk '/libtorrent-rasterbar/ {print $3}')")" \
  | cut -d: -f1)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for lib in "$engine" libc6 libstdc++6; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done

trap 'dpkg -r btfetch >/dev/null 2>&1 || true' EXIT
dpkg -i "$deb" >/dev/null
[ "$(command -v btfetch)" = /usr/bin/btfetch ] || fail "btfetch not on PATH after install"
expected='Error: 参数错误: 磁力链或种子文件 下载到的路径'
set +e
out=$("$source/tools/in-private-net" btfetch 2>&1)
status=$?
set -e
[ "$status" -eq 255 ] || fail "installed btfetch exited $status"
[ "$out" = "$expected" ] || fail "installed btfetch printed: $out"
[ "$(man -w btfetch)" = /usr/share/man/man1/btfetch.1.gz ] || fail "man -w btfetch: $(man -w btfetch 2>&1)"

dpkg -r btfetch >/dev/null
trap - EXIT
dpkg-query -W -f='${Status}' btfetch 2>/dev/null | grep -q "install ok installed" \
  && fail "still installed after dpkg -r"
for path in /usr/bin/btfetch /usr/share/man/man1/btfetch.1.gz; do
  [ ! -e "$path" ] || fail "$path left behind"
done
echo "package $deb: contents, dependencies, install, run, man page and removal all good"
