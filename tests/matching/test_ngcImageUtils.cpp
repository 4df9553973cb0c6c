/*
 * Tests the integer matrix, which is indexed by column and then row and raises range errors; the
 * conversion of an 8-bit gray bitmap to a zero-mean matrix, where the mean is rounded half to
 * even; and filling a whole bitmap with the palette entry nearest a colour.
 */
#include "Errors.h"
#include "ngcCorrelTestUtil.h"
#include "ngcImageUtils.h"

#include <gtest/gtest.h>

TEST(TIntegerMatrix, IndexedColumnFirstAndBoundsChecked) {
  // The first argument is the width and the second the height, so m[x][y] is column x, row y.
  TIntegerMatrix m(3, 2); // 3 columns of 2
  EXPECT_EQ(m.Width(), 3);
  EXPECT_EQ(m.Height(), 2);
  m[2][1] = -255;
  m[0][0] = 7;
  EXPECT_EQ(m[2][1], -255);
  EXPECT_EQ(m[0][0], 7);
  EXPECT_EQ(m[1][1], 0);
  // An index equal to the width or height, or below zero, throws ERangeError.
  EXPECT_THROW(m[3][0], ERangeError);
  EXPECT_THROW(m[-1][0], ERangeError);
  EXPECT_THROW(m[0][2], ERangeError);
  EXPECT_THROW(m[1][-1], ERangeError);
  const TIntegerMatrix& c = m;
  EXPECT_THROW(c[0][2], ERangeError);

  m.SetLength(0, 0);
  EXPECT_THROW(m[0][0], ERangeError);
  EXPECT_THROW(m.SetLength(-1, 2), ERangeError);
}

TEST(BitmapToMatrix, ZeroMeanWithTheMeanRoundedHalfToEven) {
  TBitmap b;
  // 1 2 / 3 4: mean 2.5 -> 2.
  ngctest::TGray g(2, 2);
  g.Px = {1, 2, 3, 4};
  ngctest::ToBitmap(g, b);
  TIntegerMatrix m(2, 2);
  BitmapToMatrix(b, m);
  EXPECT_EQ(m[0][0], -1);
  // The pixels fill row by row, so m[1][0] is pixel 2 less the mean 2: zero.
  EXPECT_EQ(m[1][0], 0);
  EXPECT_EQ(m[0][1], 1);
  EXPECT_EQ(m[1][1], 2);
  // 3 4 / 5 6 -> 4.5 -> 4; the extremes reach -255..255.
  g.Px = {3, 4, 5, 6};
  ngctest::ToBitmap(g, b);
  BitmapToMatrix(b, m);
  // 3 - 4 = -1, so the mean of 4.5 rounded down to the even 4.
  EXPECT_EQ(m[0][0], -1);
  g = ngctest::TGray(2, 1);
  g.Px = {0, 255}; // mean 127.5 -> 128
  ngctest::ToBitmap(g, b);
  TIntegerMatrix wide(2, 1);
  BitmapToMatrix(b, wide);
  EXPECT_EQ(wide[0][0], -128);
  EXPECT_EQ(wide[1][0], 127);

  // A matrix smaller than the bitmap is an index out of range.
  TIntegerMatrix small(1, 1);
  // b is now 2 x 1, wider than this 1 x 1 matrix.
  EXPECT_THROW(BitmapToMatrix(b, small), ERangeError);
  // Not 8-bit.
  TBitmap rgb(2, 2, pf24bit);
  EXPECT_THROW(BitmapToMatrix(rgb, m), EAssertionFailed);
}

TEST(FillBitmap, WholeBitmapWithTheNearestEntry) {
  TBitmap b;
  ngctest::ToBitmap(ngctest::Noise(5, 3, 1, 1, 255), b);
  // Entry 0 is not black here: black's nearest entry is 1 (gray 2, distance 12 < gray 5).
  std::vector<TPaletteEntry> e = {{5, 5, 5, 0}, {2, 2, 2, 0}, {200, 200, 200, 0}};
  b.SetPalette(TPalette(e));
  b.Canvas().Brush().SetStyle(bsClear);
  FillBitmap(b, 0);
  // The brush was clear before the call and must be solid after it.
  EXPECT_EQ(b.Canvas().Brush().Style(), bsSolid);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(b.ScanLine(y)[x], 1);
  // A 32-bit bitmap has no palette, so the colour is written as given.
  TBitmap rgb(2, 2, pf32bit);
  FillBitmap(rgb, RGB(10, 20, 30));
  EXPECT_EQ(rgb.Canvas().Pixels(1, 1), RGB(10, 20, 30));
}
