#!/usr/bin/env bash
# Sets up and builds what is missing, then runs the program on its bundled sample images: with a
# display the window (tarn-matcher, which finds the samples beside itself and fills them in),
# without one the command-line matcher, which writes the map, the boxed image and the region
# image beside them.
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  scripts/build.sh tarn-matcher
  bin=$(cd "$BUILD_DIR/bin" && pwd)
  echo "Starting $bin/tarn-matcher (click \"1. Calculate\" to find the pattern) ..."
  exec "$bin/tarn-matcher"
fi

scripts/build.sh tarn-match
bin=$(cd "$BUILD_DIR/bin" && pwd)
main="$bin/MainImage.bmp"
pattern="$bin/Pattern.bmp"
boxes="$bin/Boxes.png"
regions="$bin/Regions.bmp"

echo
echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): the window, tarn-matcher, needs"
echo "one, so the command-line matcher runs instead."
echo
echo "Looking for $pattern in $main ..."
"$bin/tarn-match" --boxes "$boxes" --regions "$regions" "$main" "$pattern"
echo
echo "Correlation map: $bin/Correlation.bmp"
echo "Boxed image:     $boxes"
echo "Region image:    $regions"
echo "(Options: $bin/tarn-match --help)"
