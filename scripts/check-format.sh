#!/usr/bin/env bash
# Fails, naming the files, when a C++ file of the repository is not formatted as .clang-format
# says. Uses clang-format 14 (installed when missing), so that every machine judges alike.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang-format-14
format=$(command -v clang-format-14 || command -v clang-format)

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find src tests bench fuzz -name '*.cpp' -o -name '*.h')
fi
"$format" --dry-run --Werror "${files[@]}"
echo "check-format: ${#files[@]} files formatted as .clang-format says"
