#!/bin/bash
# Builds the engine from its source with the fuzzer's instrumentation
# (coverage, AddressSanitizer, UndefinedBehaviorSanitizer) and installs it
# as a static library under PREFIX, for a fuzzing campaign. Debian's library
# carries no coverage instrumentation, so a fuzzer linked to it cannot see
# inside the engine's loaders.
#
#   fuzz/build-engine.sh ENGINE_SOURCE_DIR PREFIX
#
# ENGINE_SOURCE_DIR is libtorrent's source at the version to fuzz, with its
# deps/try_signal present (a release tarball or Debian's source package has
# it; a git checkout needs its submodules).
set -euo pipefail
src=${1:?engine source directory}
prefix=${2:?install prefix}
src=$(cd "$src" && pwd)
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link"
build="$prefix/build"
cmake -S "$src" -B "$build" -G "Unix Makefiles" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_CXX_STANDARD=17 \
  -DBUILD_SHARED_LIBS=OFF -Dpython-bindings=OFF -Dbuild_tests=OFF \
  -Dbuild_examples=OFF -Dbuild_tools=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build" -j "$(nproc)"
cmake --install "$build"
