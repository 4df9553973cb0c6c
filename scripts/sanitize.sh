#!/usr/bin/env bash
# Builds everything with Clang, under AddressSanitizer and UndefinedBehaviorSanitizer, into
# build-asan/ (or $ASAN_BUILD_DIR) at a quick optimisation level, the libFuzzer programs of
# fuzz/ included, and runs the whole test suite there. Exits non-zero when anything fails.
#   scripts/sanitize.sh                 build all and run every test
#   scripts/sanitize.sh --build TARGET  only build the given targets (scripts/fuzz.sh uses it)
# Warnings are errors when TARN_WERROR=ON (CI sets it). Leaks inside Qt and the system
# libraries are suppressed by scripts/lsan.supp; leaks in our code are not.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang-14 libclang-rt-14-dev

BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  compiler=$(command -v clang++-14 || command -v clang++)
  cmake -S . -B "$BUILD_DIR" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DTARN_SANITIZE=ON -DTARN_FUZZ=ON \
    -DTARN_BUILD_BENCH=OFF -DTARN_PYTHON=OFF -DTARN_WERROR="${TARN_WERROR:-OFF}"
else
  cmake -S . -B "$BUILD_DIR" -DTARN_WERROR="${TARN_WERROR:-OFF}" >/dev/null
fi

if [ "${1:-}" = "--build" ]; then
  shift
  targets=()
  for t in "$@"; do
    targets+=(--target "$t")
  done
  exec cmake --build "$BUILD_DIR" -j"$(nproc)" "${targets[@]}"
fi
cmake --build "$BUILD_DIR" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
