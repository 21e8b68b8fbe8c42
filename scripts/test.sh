#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed relative to the checkout, so that every clone shares them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
# No source below app/ includes from a layer above its own.
bash scripts/check-layers.sh
# Bytes from outside reach juce::String only through platform/Utf8Text.h.
bash scripts/check-text.sh
bash scripts/build.sh
# Tests labelled "long" run only when asked for: cd build && ctest -L long
(cd build && ctest --output-on-failure -j "$(nproc)" -LE long "$@")

# Every input from outside has a libFuzzer target (tests/fuzz/), built in its own clang tree with
# ASan and UBSan; together they run for about five minutes, and any finding fails the run.
QUORVELLE_BUILD_DIR="$PWD/build" bash scripts/fuzz-all.sh 300

# The audio-graph race cases again, built with ThreadSanitizer in their own tree.
bash scripts/tsan-audio-graph.sh
# The redundancy link's pair, follow, failover and disable cases under ThreadSanitizer.
bash scripts/tsan-redundancy.sh
