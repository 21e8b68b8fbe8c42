#!/usr/bin/env bash
# Configures build/ and builds the targets given (every target when none is given).
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed relative to the checkout, so that every clone shares them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build -j "$jobs" --target "$@"
else
  cmake --build build -j "$jobs"
fi
