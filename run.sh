#!/usr/bin/env bash
# Sets up, builds what is missing and runs the command-line matcher on the bundled sample
# images: the map, the boxed image and the region image are written beside them.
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
cmake --build "$BUILD_DIR" -j"$(nproc)" --target tarn-match

bin=$(cd "$BUILD_DIR/bin" && pwd)
main="$bin/MainImage.bmp"
pattern="$bin/Pattern.bmp"
boxes="$bin/Boxes.png"
regions="$bin/Regions.bmp"

echo
echo "Looking for $pattern in $main ..."
"$bin/tarn-match" --boxes "$boxes" --regions "$regions" "$main" "$pattern"
echo
echo "Correlation map: $bin/Correlation.bmp"
echo "Boxed image:     $boxes"
echo "Region image:    $regions"
echo "(Options: $bin/tarn-match --help)"
