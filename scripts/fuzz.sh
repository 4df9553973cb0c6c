#!/usr/bin/env bash
# Runs the libFuzzer programs of fuzz/ (built into the sanitizer build, see sanitize.sh).
#   scripts/fuzz.sh [SECONDS [TARGET...]]
# Each target (all of them when none is named: bmp, graphic_loader, ini, ramlog, shelter,
# streams, wb1) runs for SECONDS (60 by default) on a working corpus in
# build-asan/fuzz-corpus/<target>, started from fuzz/corpus/<target> and
# fuzz/regressions/<target>. Inputs are at most 4 KiB; an input that crashes, leaks, hangs for
# 10 s or allocates more than 2 GiB is copied into fuzz/regressions/<target>/, where the
# ordinary test suite replays it on every run, and the script exits non-zero: commit the file
# with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
programs=()
for t in "${targets[@]}"; do
  programs+=("tarn-fuzz-$t")
done
scripts/sanitize.sh --build "${programs[@]}"

export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
status=0
for t in "${targets[@]}"; do
  corpus="$BUILD_DIR/fuzz-corpus/$t"
  artifacts="$BUILD_DIR/fuzz-artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  for seeds in "fuzz/corpus/$t" "fuzz/regressions/$t"; do
    if [ -d "$seeds" ]; then
      cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    fi
  done
  echo "fuzz: $t for ${seconds}s"
  # Standard error is closed for the target (the loader logs every refused file there); the
  # reports of a finding still appear.
  "$BUILD_DIR/bin/tarn-fuzz-$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" || true
  shopt -s nullglob
  for found in "$artifacts"/crash-* "$artifacts"/oom-* "$artifacts"/timeout-* "$artifacts"/leak-*; do
    mkdir -p "fuzz/regressions/$t"
    cp "$found" "fuzz/regressions/$t/"
    echo "fuzz: $t: kept $(basename "$found") in fuzz/regressions/$t/" >&2
    rm -f "$found"
    status=1
  done
  shopt -u nullglob
done
exit $status
