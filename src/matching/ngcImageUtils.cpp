/*
 * Implements the shared helpers: resizing the column-major integer matrix, painting a bitmap
 * solid, and filling a matrix with a gray bitmap's pixels minus their mean.
 */
#include "ngcImageUtils.h"

#include "Errors.h"
#include "cGraphUtilGray.h"

void TIntegerMatrix::SetLength(int AWidth, int AHeight) {
  if (AWidth < 0 || AHeight < 0)
    throw ERangeError();
  const std::int64_t cells = CheckedMul<std::int64_t>(AWidth, AHeight);
  std::vector<std::int32_t> fresh(static_cast<std::size_t>(cells), 0);
  // The vector is built before the swap, so a failed multiplication or allocation leaves the old
  // cells and sizes as they were.
  FCells.swap(fresh);
  FWidth = AWidth;
  FHeight = AHeight;
}

void FillBitmap(TBitmap& Bitmap, TColor Color) {
  TCanvas& canvas = Bitmap.Canvas();
  canvas.Brush().SetColor(Color);
  canvas.Brush().SetStyle(bsSolid);
  canvas.FillRect(canvas.ClipRect());
}

void BitmapToMatrix(const TBitmap& Bitmap, TIntegerMatrix& Matrix) {
  const std::int32_t mean = AverageBrightness(Bitmap);
  const int w = Bitmap.Width();
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const std::uint8_t* row = Bitmap.ScanLine(y);
    // Each Matrix[x][y] is range-checked, so an undersized matrix raises ERangeError partway
    // through the copy.
    for (int x = 0; x < w; ++x)
      Matrix[x][y] = std::int32_t(row[x]) - mean;
  }
}
