#!/usr/bin/env bash
# Sets up, builds and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
# Compiler cache entries keyed relative to the checkout, so that every clone shares them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
bash scripts/setup.sh
# Only the program and what it needs when it runs (its updater, its default samples); the tests
# and benchmarks are built by scripts/test.sh.
bash scripts/build.sh quorvelle
# With a display the window shows the front end; otherwise (or without WebKitGTK) the program
# opens it in the desktop browser, served on 127.0.0.1.
exec build/quorvelle --open-browser "$@"
