#!/usr/bin/env bash
# Installs what is missing, configures build/ (or $BUILD_DIR) and builds the given targets (all
# when none are given). Shared by ./test.sh and ./run.sh. TARN_WERROR=ON makes every compiler
# warning an error (CI sets it).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build}
# Configure every time (quick when nothing changed): a build folder made before a new part of
# the tree existed would not know its targets.
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DTARN_WERROR="${TARN_WERROR:-OFF}"
else
  cmake -S . -B "$BUILD_DIR" -DTARN_WERROR="${TARN_WERROR:-OFF}" >/dev/null
fi
targets=()
for t in "$@"; do
  targets+=(--target "$t")
done
cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
