/*
 * Checks the bitmap, palette and canvas classes from Graphics.h, mostly through small pictures.
 * Colours are packed BGR values. A TPalette answers nearest-colour queries, breaking ties to the
 * lowest index, and a brute-force search serves as the reference. A TBitmap holds top-down rows,
 * and its Canvas draws, reads and copies pixels with clipping. Other cases cover format changes,
 * Assign and conversion to and from QImage. Picture and Colours read pixels back through
 * Canvas().Pixels, so they test the read path as well.
 */
#include "Errors.h"
#include "Graphics.h"

#include <QImage>

#include <gtest/gtest.h>

#include <random>

namespace {

// Builds a palette from colours, with the fourth entry field set to zero.
TPalette MakePalette(std::initializer_list<TColor> Colors) {
  std::vector<TPaletteEntry> entries;
  for (TColor c : Colors)
    entries.push_back(TPaletteEntry{GetRValue(c), GetGValue(c), GetBValue(c), 0});
  return TPalette(std::move(entries));
}

// Reference for NearestIndex: a plain squared RGB distance over every entry, where the strict "<"
// keeps the first index on ties. The start value 1 << 30 is above the largest possible distance, 3
// * 255^2 = 195075.
int BruteNearest(const TPalette& P, int R, int G, int B) {
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < P.Count(); ++i) {
    const auto& e = P.Entries()[i];
    const int d = (e.peRed - R) * (e.peRed - R) + (e.peGreen - G) * (e.peGreen - G) +
                  (e.peBlue - B) * (e.peBlue - B);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// The pixels of a small bitmap as colours, row by row.
std::vector<TColor> Colours(const TBitmap& B) {
  // Reads row by row, so the result for a w by h bitmap has w * h colours.
  std::vector<TColor> out;
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x)
      out.push_back(B.Canvas().Pixels(x, y));
  return out;
}

// A character picture of a bitmap: '#' where the pixel has colour C, '.' elsewhere.
std::string Picture(const TBitmap& B, TColor C) {
  // Each row ends with '\n', so a 4 by 3 bitmap gives three lines of four characters.
  std::string s;
  for (int y = 0; y < B.Height(); ++y) {
    for (int x = 0; x < B.Width(); ++x)
      s += B.Canvas().Pixels(x, y) == C ? '#' : '.';
    s += '\n';
  }
  return s;
}

} // namespace

// Red takes the lowest byte: RGB(0x12, 0x34, 0x56) packs blue 0x56, green 0x34 and red 0x12 into
// 0x563412.
TEST(Color, LayoutIsBgrWithRedLowest) {
  EXPECT_EQ(RGB(0x12, 0x34, 0x56), 0x563412);
  EXPECT_EQ(GetRValue(clRed), 255);
  EXPECT_EQ(GetBValue(clBlue), 255);
  EXPECT_EQ(GetGValue(RGB(1, 2, 3)), 2);
}

TEST(Palette, NearestMatchesExhaustiveSearchIncludingTies) {
  // Random palettes of several sizes (with duplicates and near-duplicates, so ties happen) and
  // random plus gray colours: the accelerated lookup must give the lowest nearest index.
  std::mt19937 rng(1234);
  // Sizes run from a single entry up to 256, the largest palette the constructor accepts.
  for (int size : {1, 2, 16, 17, 100, 256}) {
    std::vector<TPaletteEntry> entries;
    for (int i = 0; i < size; ++i) {
      // Coarse values make equal distances frequent.
      auto v = [&] { return std::uint8_t((rng() % 9) * 32 - ((rng() % 9) == 8 ? 1 : 0)); };
      entries.push_back(TPaletteEntry{v(), v(), v(), 0});
    }
    const TPalette p(entries);
    for (int k = 0; k < 20000; ++k) {
      const int r = int(rng() % 256), g = int(rng() % 256), b = int(rng() % 256);
      ASSERT_EQ(p.NearestIndex(std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)),
                BruteNearest(p, r, g, b))
          << "size " << size << " colour " << r << "," << g << "," << b;
    }
    // Every gray level is checked as well, through the TColor overload.
    for (int v = 0; v < 256; ++v)
      ASSERT_EQ(p.NearestIndex(RGB(v, v, v)), BruteNearest(p, v, v, v));
  }
}

TEST(Palette, TiesGoToLowestIndex) {
  // 100 and 110 are equally near to 105; duplicates of 200 resolve to the first.
  const TPalette p = MakePalette({RGB(0, 0, 0), RGB(110, 110, 110), RGB(100, 100, 100),
                                  RGB(200, 200, 200), RGB(200, 200, 200)});
  // 105 is 75 away from both 110 (index 1) and 100 (index 2), so the lower index, 1, wins.
  EXPECT_EQ(p.NearestIndex(RGB(105, 105, 105)), 1);
  EXPECT_EQ(p.NearestIndex(RGB(200, 200, 200)), 3);
  // An empty palette has no nearest entry and answers -1.
  EXPECT_EQ(TPalette().NearestIndex(clWhite), -1);
}

TEST(Palette, LimitsAndEquality) {
  // 257 entries are one past the limit.
  EXPECT_THROW(TPalette(std::vector<TPaletteEntry>(257)), ERangeError);
  const TPalette a = MakePalette({clRed, clBlue});
  const TPalette b = MakePalette({clRed, clBlue});
  EXPECT_TRUE(a == b);
  // Equality compares the entries, while SharesWith is false for two palettes built separately.
  EXPECT_FALSE(a.SharesWith(b));
  EXPECT_FALSE(a == MakePalette({clRed}));
  // Index 2 is out of range for a palette of two entries.
  EXPECT_THROW(a.Entry(2), ERangeError);
  EXPECT_EQ(a.Colors(1), clBlue);
}

TEST(Bitmap, RowsAreContiguousTopDownAndBoundsChecked) {
  TBitmap b(5, 3, pf24bit);
  // 5 pixels of 3 bytes make 15, rounded up to 16, a multiple of 4.
  EXPECT_EQ(b.Stride(), 16); // 15 bytes rounded up to 4
  EXPECT_EQ(b.ScanLine(1), b.ScanLine(0) + b.Stride());
  EXPECT_EQ(b.Bits(), b.ScanLine(0));
  // Valid rows are 0 to 2 only.
  EXPECT_THROW(b.ScanLine(3), ERangeError);
  EXPECT_THROW(b.ScanLine(-1), ERangeError);
  b.Canvas().SetPixels(0, 0, RGB(1, 2, 3));
  // Bytes are stored as B, G, R, so byte 0 holds blue 3 and byte 2 holds red 1.
  EXPECT_EQ(b.ScanLine(0)[0], 3); // B, G, R
  EXPECT_EQ(b.ScanLine(0)[2], 1);
  TBitmap c(2, 2, pf32bit);
  c.SetAlphaFormat(afDefined);
  c.Canvas().SetPixels(1, 1, RGB(10, 20, 30));
  std::uint32_t word;
  std::memcpy(&word, c.ScanLine(1) + 4, 4);
  // With afDefined, SetPixels writes an opaque alpha of 0xFF next to R 0x0A, G 0x14 and B 0x1E.
  EXPECT_EQ(word, 0xFF0A141Eu); // 0xAARRGGBB
}

TEST(Bitmap, ResizeKeepsTopLeftAndZeroesNewPixels) {
  TBitmap b(3, 2, pf24bit);
  b.Canvas().Brush().SetColor(clWhite);
  b.Canvas().FillRect(b.Canvas().ClipRect());
  b.SetSize(4, 3);
  // The 3 by 2 white area stays at the top left, and the new column and row are zero, which is
  // black.
  EXPECT_EQ(Picture(b, clWhite), "###.\n###.\n....\n");
  b.SetWidth(1);
  b.SetHeight(1);
  EXPECT_EQ(Picture(b, clWhite), "#\n");
  EXPECT_THROW(b.SetSize(-1, 2), ERangeError);
  // Growing to 2^40 pixels raises EOutOfMemory, and the old 1 by 1 size stays.
  EXPECT_THROW(b.SetSize(1 << 20, 1 << 20), EOutOfMemory);
  EXPECT_EQ(b.Width(), 1);
}

TEST(Bitmap, FormatChangesKeepColours) {
  const TPalette pal = MakePalette({clBlack, clRed, clLime, clBlue, RGB(10, 20, 30)});
  TBitmap b(5, 1, pf8bit);
  b.SetPalette(pal);
  for (int x = 0; x < 5; ++x)
    b.ScanLine(0)[x] = std::uint8_t(4 - x);
  const auto original = Colours(b);

  for (TPixelFormat wide : {pf24bit, pf32bit}) {
    TBitmap c;
    c.Assign(&b);
    c.SetPixelFormat(wide);
    EXPECT_EQ(Colours(c), original);
    c.SetPixelFormat(wide == pf24bit ? pf32bit : pf24bit);
    EXPECT_EQ(Colours(c), original);
    // Every colour is exactly a palette entry, so mapping back finds the original indexes.
    c.SetPixelFormat(pf8bit); // back onto the kept palette: the same indexes
    EXPECT_TRUE(c.Palette() == pal);
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(c.ScanLine(0)[x], 4 - x);
  }

  // A colour bitmap without a palette maps onto the default palette, whose cube is exact.
  TBitmap d(2, 1, pf24bit);
  d.Canvas().SetPixels(0, 0, RGB(51, 102, 255));
  d.Canvas().SetPixels(1, 0, RGB(50, 100, 250));
  // No palette was set, so the default 256-entry palette is used.
  d.SetPixelFormat(pf8bit);
  EXPECT_EQ(d.Palette().Count(), 256);
  EXPECT_EQ(d.Canvas().Pixels(0, 0), RGB(51, 102, 255));
  // 50, 100, 250 lands on the same entry as 51, 102, 255, which the palette holds exactly.
  EXPECT_EQ(d.Canvas().Pixels(1, 0), RGB(51, 102, 255));
}

TEST(Bitmap, EightBitPixelsStoreNearestEntryLowestOnTie) {
  TBitmap b(3, 1, pf8bit);
  b.SetPalette(MakePalette({RGB(0, 0, 0), RGB(100, 0, 0), RGB(80, 0, 0), RGB(100, 0, 0)}));
  // 90 is 10 away from 80 (index 2) and from 100 (indexes 1 and 3), so index 1 is stored.
  b.Canvas().SetPixels(0, 0, RGB(90, 0, 0));  // 80 and 100 equally near: index 1 beats 2
  b.Canvas().SetPixels(1, 0, RGB(100, 0, 0)); // duplicate entries 1 and 3
  // 30 is nearer to 0 (distance 30) than to 80 (distance 50).
  b.Canvas().SetPixels(2, 0, RGB(30, 0, 0));
  EXPECT_EQ(b.ScanLine(0)[0], 1);
  EXPECT_EQ(b.ScanLine(0)[1], 1);
  EXPECT_EQ(b.ScanLine(0)[2], 0);
  EXPECT_EQ(b.Canvas().Pixels(0, 0), RGB(100, 0, 0));
  // An 8-bit bitmap refuses an empty palette.
  EXPECT_THROW(b.SetPalette(TPalette()), EInvalidGraphic);
}

TEST(Bitmap, AssignCopiesEverythingAndNullEmpties) {
  TBitmap src(3, 2, pf8bit);
  src.SetPalette(MakePalette({clBlack, clWhite}));
  src.ScanLine(1)[2] = 1;
  TBitmap dst(7, 7, pf32bit);
  dst.Canvas().Brush().SetColor(clRed);
  dst.Assign(&src);
  EXPECT_EQ(dst.Width(), 3);
  EXPECT_EQ(dst.Height(), 2);
  EXPECT_EQ(dst.PixelFormat(), pf8bit);
  EXPECT_TRUE(dst.Palette() == src.Palette());
  EXPECT_EQ(dst.ScanLine(1)[2], 1);
  EXPECT_EQ(dst.Canvas().Brush().Color(), clRed); // the canvas is not part of the image
  dst.ScanLine(1)[2] = 0;
  EXPECT_EQ(src.ScanLine(1)[2], 1); // a copy, not a share
  // Assigning a bitmap to itself leaves it unchanged.
  dst.Assign(&dst);
  EXPECT_EQ(dst.Width(), 3);
  // Assigning null resets size, format and palette to the defaults.
  dst.Assign(nullptr);
  EXPECT_TRUE(dst.Empty());
  EXPECT_EQ(dst.Width(), 0);
  EXPECT_EQ(dst.PixelFormat(), TBitmap::DefaultPixelFormat);
  EXPECT_TRUE(dst.Palette().Empty());
}

TEST(Canvas, FillRectClipsAndClearBrushPaintsNothing) {
  TBitmap b(4, 3, pf24bit);
  b.Canvas().Brush().SetColor(clWhite);
  // Clipped to columns 0 and 1 and rows 1 and 2, because right and bottom edges are exclusive.
  b.Canvas().FillRect(Rect(-5, 1, 2, 100));
  EXPECT_EQ(Picture(b, clWhite), "....\n##..\n##..\n");
  b.Canvas().Brush().SetStyle(bsClear);
  b.Canvas().FillRect(b.Canvas().ClipRect());
  EXPECT_EQ(Picture(b, clWhite), "....\n##..\n##..\n");
  // Reading outside the bitmap gives -1, and writing outside it is ignored.
  EXPECT_EQ(b.Canvas().Pixels(4, 0), -1);
  b.Canvas().SetPixels(-1, 0, clWhite); // ignored
  EXPECT_EQ(b.Canvas().ClipRect(), Rect(0, 0, 4, 3));
}

TEST(Canvas, RectangleEdgesAreExclusive) {
  struct Case {
    TRect r;
    TBrushStyle brush;
    TPenStyle pen;
    const char* pen_picture;
    const char* brush_picture;
  };
  // With the pen solid, the outline covers columns 1 to 4 and rows 1 to 3, and the brush fills
  // only the inside. Swapped corners give the same result. A 1 by 1 rectangle draws a single pen
  // pixel and no fill.
  const Case cases[] = {
      {Rect(1, 1, 5, 4), bsClear, psSolid, "......\n.####.\n.#..#.\n.####.\n......\n",
       "......\n......\n......\n......\n......\n"},
      {Rect(1, 1, 5, 4), bsSolid, psSolid, "......\n.####.\n.#..#.\n.####.\n......\n",
       "......\n......\n..##..\n......\n......\n"},
      {Rect(5, 4, 1, 1), bsSolid, psSolid, "......\n.####.\n.#..#.\n.####.\n......\n",
       "......\n......\n..##..\n......\n......\n"},
      // A clear pen leaves a one pixel smaller filled area, as the platform does.
      {Rect(1, 1, 5, 4), bsSolid, psClear, "......\n......\n......\n......\n......\n",
       "......\n.###..\n.###..\n......\n......\n"},
      // Clipped at the bitmap's edges.
      {Rect(0, 3, 7, 9), bsClear, psSolid, "......\n......\n......\n######\n#.....\n",
       "......\n......\n......\n......\n......\n"},
      {Rect(2, 2, 3, 3), bsSolid, psSolid, "......\n......\n..#...\n......\n......\n",
       "......\n......\n......\n......\n......\n"},
  };
  for (const Case& c : cases) {
    TBitmap b(6, 5, pf32bit);
    b.Canvas().Pen().SetColor(clRed);
    b.Canvas().Pen().SetStyle(c.pen);
    b.Canvas().Brush().SetColor(clBlue);
    b.Canvas().Brush().SetStyle(c.brush);
    b.Canvas().Rectangle(c.r);
    // The corner printed on failure identifies which case failed.
    EXPECT_EQ(Picture(b, clRed), c.pen_picture) << c.r.Left << "," << c.r.Top;
    EXPECT_EQ(Picture(b, clBlue), c.brush_picture) << c.r.Left << "," << c.r.Top;
  }
}

TEST(Canvas, CopyRectTakesOnlyThePartInsideTheSource) {
  TBitmap src(4, 4, pf8bit);
  src.SetPalette(MakePalette({clBlack, clWhite}));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      src.ScanLine(y)[x] = 1;
  // The window is pre-filled with a marker index that the copy must leave alone.
  TBitmap win(3, 3, pf8bit);
  win.SetPalette(MakePalette({clBlack, clWhite, clRed}));
  win.Canvas().Brush().SetColor(clRed);
  win.Canvas().FillRect(win.Canvas().ClipRect());
  // Source (2,2)-(5,5) reaches past the right and bottom edge: a 2 x 2 part is copied.
  win.Canvas().CopyRect(Rect(0, 0, 3, 3), src.Canvas(), Rect(2, 2, 5, 5));
  EXPECT_EQ(Picture(win, clWhite), "##.\n##.\n...\n");
  EXPECT_EQ(Picture(win, clRed), "..#\n..#\n###\n");

  // Negative source origin and a destination offset.
  TBitmap t(4, 4, pf24bit);
  // Only (0,0)-(2,2) of the source exists, and it lands shifted by the one clipped pixel, at
  // (2,2)-(4,4).
  t.Canvas().CopyRect(Rect(1, 1, 4, 4), src.Canvas(), Rect(-1, -1, 2, 2));
  EXPECT_EQ(Picture(t, clWhite), "....\n....\n..##\n..##\n");
}

TEST(Canvas, CopyRectRawBytesOrConvertedColours) {
  // Same format and palette: indexes are copied as they are.
  TBitmap a(2, 1, pf8bit);
  a.SetPalette(MakePalette({clRed, clRed, clBlue}));
  a.ScanLine(0)[0] = 1;
  a.ScanLine(0)[1] = 2;
  TBitmap same(2, 1, pf8bit);
  same.SetPalette(a.Palette());
  same.Canvas().CopyRect(Rect(0, 0, 2, 1), a.Canvas(), Rect(0, 0, 2, 1));
  // The raw index 1 is kept, even though index 0 has the same colour.
  EXPECT_EQ(same.ScanLine(0)[0], 1);

  // Another palette: colours are kept through the nearest entry.
  TBitmap other(2, 1, pf8bit);
  other.SetPalette(MakePalette({clBlue, clWhite, clRed}));
  other.Canvas().CopyRect(Rect(0, 0, 2, 1), a.Canvas(), Rect(0, 0, 2, 1));
  // Red maps to index 2 and blue to index 0 of the other palette.
  EXPECT_EQ(other.ScanLine(0)[0], 2);
  EXPECT_EQ(other.ScanLine(0)[1], 0);

  // 32-bit to 32-bit keeps the fourth byte; 8-bit to 32-bit converts.
  TBitmap w(1, 1, pf32bit);
  w.ScanLine(0)[3] = 77;
  TBitmap w2(1, 1, pf32bit);
  w2.Canvas().CopyRect(Rect(0, 0, 1, 1), w.Canvas(), Rect(0, 0, 1, 1));
  // The fourth byte, 77, is copied as it is between 32-bit bitmaps.
  EXPECT_EQ(w2.ScanLine(0)[3], 77);
  TBitmap w3(2, 1, pf32bit);
  w3.Canvas().CopyRect(Rect(0, 0, 2, 1), a.Canvas(), Rect(0, 0, 2, 1));
  EXPECT_EQ(Colours(w3), (std::vector<TColor>{clRed, clBlue}));
}

TEST(Canvas, CopyRectWithinOneBitmapOverlapping) {
  TBitmap b(4, 4, pf24bit);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      b.Canvas().SetPixels(x, y, RGB(std::uint8_t(x), std::uint8_t(y), 0));
  // The copy reads as though the source were taken before any write: each pixel ends up holding
  // its upper-left neighbour's original colour.
  b.Canvas().CopyRect(Rect(1, 1, 4, 4), b.Canvas(), Rect(0, 0, 3, 3));
  for (int y = 1; y < 4; ++y)
    for (int x = 1; x < 4; ++x)
      EXPECT_EQ(b.Canvas().Pixels(x, y), RGB(std::uint8_t(x - 1), std::uint8_t(y - 1), 0));
  b.Canvas().CopyRect(Rect(0, 0, 3, 3), b.Canvas(), Rect(1, 1, 4, 4));
  // (0,0) now receives (1,1), which the first copy had set to the colour of the original (0,0).
  EXPECT_EQ(b.Canvas().Pixels(0, 0), RGB(0, 0, 0));
  EXPECT_EQ(b.Canvas().Pixels(2, 2), RGB(2, 2, 0));
}

TEST(Bitmap, QImageConversionBothWays) {
  // Indexed with a short colour table: pf8bit with that palette.
  QImage indexed(3, 2, QImage::Format_Indexed8);
  indexed.setColorTable({qRgb(255, 0, 0), qRgb(0, 0, 255)});
  indexed.fill(1);
  indexed.setPixel(0, 0, 0);
  TBitmap b;
  b.AssignQImage(indexed);
  // Two table entries give a palette of two entries, not a padded 256.
  EXPECT_EQ(b.PixelFormat(), pf8bit);
  EXPECT_EQ(b.Palette().Count(), 2);
  EXPECT_EQ(b.Canvas().Pixels(0, 0), clRed);
  EXPECT_EQ(b.Canvas().Pixels(1, 1), clBlue);
  EXPECT_EQ(b.ToQImage().pixel(0, 0), qRgb(255, 0, 0));

  QImage gray(2, 1, QImage::Format_Grayscale8);
  gray.setPixel(0, 0, qRgb(7, 7, 7));
  gray.setPixel(1, 0, qRgb(200, 200, 200));
  b.AssignQImage(gray);
  EXPECT_EQ(b.PixelFormat(), pf8bit);
  // Grayscale becomes a full 256-entry palette where each index equals its gray level.
  EXPECT_EQ(b.Palette().Count(), 256);
  EXPECT_EQ(b.ScanLine(0)[0], 7);
  EXPECT_EQ(b.ScanLine(0)[1], 200);

  QImage rgb(2, 2, QImage::Format_RGB32);
  rgb.fill(qRgb(1, 2, 3));
  b.AssignQImage(rgb);
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_EQ(b.Canvas().Pixels(1, 1), RGB(1, 2, 3));
  EXPECT_EQ(b.ToQImage().pixel(1, 1), qRgb(1, 2, 3));

  QImage argb(1, 1, QImage::Format_ARGB32);
  argb.setPixel(0, 0, qRgba(10, 20, 30, 40));
  b.AssignQImage(argb);
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  // A real alpha channel gives pf32bit with afDefined, and the alpha value sits in byte 3.
  EXPECT_EQ(b.AlphaFormat(), afDefined);
  EXPECT_EQ(b.ScanLine(0)[3], 40);
  EXPECT_EQ(b.ToQImage().pixel(0, 0), qRgba(10, 20, 30, 40));

  // An ignored fourth byte never makes the displayed image transparent.
  TBitmap plain(1, 1, pf32bit);
  plain.Canvas().SetPixels(0, 0, RGB(9, 8, 7));
  // Without afDefined, SetPixels leaves the fourth byte at 0, yet the QImage still shows the pixel
  // opaque.
  EXPECT_EQ(plain.ScanLine(0)[3], 0);
  EXPECT_EQ(plain.ToQImage().pixel(0, 0), qRgb(9, 8, 7));

  // A null QImage empties the bitmap.
  b.AssignQImage(QImage());
  EXPECT_TRUE(b.Empty());
}
