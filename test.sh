#!/usr/bin/env bash
# Sets up, configures, builds and runs every test. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"

scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
