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
# Files are looked at only through platform/, but for the sites listed with their reasons.
bash scripts/check-file-looks.sh
bash scripts/build.sh
# Tests labelled "long" run only when asked for: cd build && ctest -L long
# CTest counts a skipped test as passed: every skip must be on tests/allowed-skips.txt with its
# reason, or the run fails (after the failures, if any, are shown).
results="$PWD/build/Testing/results.xml"
rm -f "$results"
status=0
(cd build && ctest --output-on-failure -j "$(nproc)" -LE long --output-junit "$results" "$@") || status=$?
python3 scripts/check-skips.py tests/allowed-skips.txt --junit "$results" || status=1
if [ "$status" -ne 0 ]; then
  python3 scripts/show-failures.py "$results"
  exit "$status"
fi

# Every input from outside has a libFuzzer target (tests/fuzz/), built in its own clang tree with
# ASan and UBSan; together they run for about five minutes, and any finding fails the run.
QUORVELLE_BUILD_DIR="$PWD/build" bash scripts/fuzz-all.sh 300

# The audio-graph race cases again, built with ThreadSanitizer in their own tree.
# GoogleTest's programs run on their own exit 0 on a skip: their output is checked as CTest's is.
tsan_log="$PWD/build/Testing/tsan.log"
bash scripts/tsan-audio-graph.sh 2>&1 | tee "$tsan_log"
# The redundancy link's pair, follow, failover and disable cases under ThreadSanitizer.
bash scripts/tsan-redundancy.sh 2>&1 | tee -a "$tsan_log"
python3 scripts/check-skips.py tests/allowed-skips.txt --gtest-log "$tsan_log"
