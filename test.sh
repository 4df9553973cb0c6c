#!/usr/bin/env bash
# Sets up, builds and runs every check; exits non-zero when anything fails. In this order:
#   1. every C++ file formatted as .clang-format says;
#   2. the GCC build (warnings are errors unless TARN_WERROR=OFF) and the whole test suite;
#   3. the whole suite again, built with Clang under AddressSanitizer and
#      UndefinedBehaviorSanitizer (which also builds the fuzz programs).
# ./test.sh --quick runs step 2 alone.
set -euo pipefail
cd "$(dirname "$0")"

export TARN_WERROR=${TARN_WERROR:-ON}
quick=false
if [ "${1:-}" = "--quick" ]; then
  quick=true
elif [ $# -gt 0 ]; then
  echo "usage: ./test.sh [--quick]" >&2
  exit 2
fi

if ! $quick; then
  scripts/check-format.sh
fi
scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)"
if ! $quick; then
  scripts/sanitize.sh
fi
