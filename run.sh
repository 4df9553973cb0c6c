#!/usr/bin/env bash
# Sets up, builds what is missing and runs the command-line matcher on the bundled sample
# images: the map, the boxed image and the region image are written beside them.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}
scripts/build.sh tarn-match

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
