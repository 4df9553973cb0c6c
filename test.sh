#!/usr/bin/env bash
# Sets up, configures, builds and runs every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build}
# Configure every time (quick when nothing changed): a build folder made before a new part of
# the tree existed would not know its targets.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
else
  cmake -S . -B "$BUILD_DIR" >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
