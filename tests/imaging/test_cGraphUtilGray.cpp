/*
 * Checks the gray helpers against fixed numbers and against a step-by-step reference: the
 * per-pixel gray weights, the ramp palette, the palette-based grayscale test on bitmaps and BMP
 * files, the 8-bit conversion and the average brightness. The conversion test fills bitmaps of
 * each format with seeded random bytes through Fill. It then runs ConvertToGray8 and
 * ReferenceConvert on two copies of the same bitmap and compares every pixel byte.
 */
#include "Errors.h"
#include "Graphics.h"
#include "TestSupport.h"
#include "cGraphUtilGray.h"

#include <QImage>

#include <gtest/gtest.h>

#include <random>

namespace {

// The conversion as the data model states it, step by step through the platform's own format
// change: widen to 32 bits, gray every pixel, take the nearest ramp entry.
void ReferenceConvert(TBitmap& B) {
  // Widening first lets the loop below treat every source format alike, as four bytes per pixel.
  B.SetPixelFormat(pf32bit);
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x) {
      // memcpy moves the 32-bit pixel to and from the byte row without needing an aligned or typed
      // pointer into it.
      std::uint32_t px;
      std::memcpy(&px, B.ScanLine(y) + 4 * x, 4);
      px = PixelToGray(px);
      std::memcpy(B.ScanLine(y) + 4 * x, &px, 4);
    }
  // The ramp palette is set while the bitmap is still 32-bit, so the change to pf8bit below maps
  // each grayed pixel onto the nearest ramp entry.
  SetGrayPalette(B);
  B.SetPixelFormat(pf8bit);
}

// Writes random bytes over each row's pixel bytes only, Width times BytesPerPixel, so any row
// padding keeps whatever it held.
TBitmap* Fill(TBitmap& B, std::mt19937& Rng) {
  for (int y = 0; y < B.Height(); ++y)
    for (int i = 0; i < B.Width() * B.BytesPerPixel(); ++i)
      B.ScanLine(y)[i] = std::uint8_t(Rng());
  return &B;
}

} // namespace

TEST(PixelToGray, WeightsAndFourthByte) {
  // Each pure primary shows one channel's weight, copied into all three colour bytes of the
  // result.
  EXPECT_EQ(PixelToGray(0x00FF0000), 0x00353535u); // red: 53
  EXPECT_EQ(PixelToGray(0x0000FF00), 0x00B7B7B7u); // green: 183
  EXPECT_EQ(PixelToGray(0x000000FF), 0x00111111u); // blue: 17
  EXPECT_EQ(PixelToGray(0x80FFFFFF), 0x80FFFFFFu); // white with fourth byte 128 unchanged
  // Every gray level is a fixed point, with its nonzero fourth byte kept.
  for (std::uint32_t v = 0; v < 256; ++v)
    EXPECT_EQ(PixelToGray(0x12000000 | v * 0x010101), 0x12000000 | v * 0x010101);
}

TEST(MakeGrayPalette, RampLevelsAndLimits) {
  // Indexes 0 and 1 both hold level 0, and entries 2 and 255 sit one level below their index.
  const TPalette p = *MakeGrayPalette(256);
  ASSERT_EQ(p.Count(), 256);
  EXPECT_EQ(p.Entry(0).peRed, 0);
  EXPECT_EQ(p.Entry(1).peRed, 0);
  EXPECT_EQ(p.Entry(2).peGreen, 1);
  EXPECT_EQ(p.Entry(255).peBlue, 254);
  EXPECT_EQ(p.Entry(255).peFlags, 1);
  // Fewer entries spread the levels wider: with 3, the second and third are 85 and 170; 0 entries
  // gives no palette and more than 256 raises ERangeError.
  const TPalette three = *MakeGrayPalette(3);
  EXPECT_EQ(three.Colors(1), RGB(85, 85, 85));
  EXPECT_EQ(three.Colors(2), RGB(170, 170, 170));
  EXPECT_EQ(MakeGrayPalette(1)->Count(), 1);
  EXPECT_FALSE(MakeGrayPalette(0).has_value());
  EXPECT_THROW(MakeGrayPalette(257), ERangeError);
}

TEST(IsGrayscaleBitmap, JudgedOnThePalette) {
  TBitmap b(4, 4, pf8bit);
  SetGrayPalette(b);
  EXPECT_TRUE(IsGrayscaleBitmap(b));
  // Flipping the lowest blue bit of a single entry, at the first, a middle or the last index, is
  // enough for a refusal.
  for (int changed : {0, 100, 255}) {
    auto entries = b.Palette().Entries();
    entries[std::size_t(changed)].peBlue ^= 1;
    TBitmap c(1, 1, pf8bit);
    c.SetPalette(TPalette(entries));
    EXPECT_FALSE(IsGrayscaleBitmap(c)) << changed;
  }
  // A short palette is judged on the entries it has.
  b.SetPalette(TPalette({{7, 7, 7, 0}, {9, 9, 9, 0}}));
  EXPECT_TRUE(IsGrayscaleBitmap(b));
  // More than 8 bits per pixel is never grayscale, whatever palette it keeps.
  b.SetPixelFormat(pf24bit);
  EXPECT_FALSE(IsGrayscaleBitmap(b));
  b.SetPixelFormat(pf32bit);
  EXPECT_FALSE(IsGrayscaleBitmap(b));
}

TEST(IsGrayscaleFile, ReadsBmpAndPassesReaderErrors) {
  const QString folder = tarn::test::NewTempFolder();
  TBitmap gray(2, 2, pf8bit);
  SetGrayPalette(gray);
  gray.SaveToFile(folder + "gray.bmp");
  EXPECT_TRUE(IsGrayscaleFile(folder + "gray.bmp"));
  TBitmap colour(2, 2, pf24bit);
  colour.SaveToFile(folder + "colour.bmp");
  EXPECT_FALSE(IsGrayscaleFile(folder + "colour.bmp"));
  QImage png(2, 2, QImage::Format_Grayscale8);
  png.fill(0);
  ASSERT_TRUE(png.save(folder + "x.png", "png"));
  // A file that is not BMP is refused with the reader's error rather than answered false, and a
  // missing file with the open error.
  EXPECT_THROW(IsGrayscaleFile(folder + "x.png"), EInvalidGraphic);
  EXPECT_THROW(IsGrayscaleFile(folder + "missing.bmp"), EFOpenError);
}

TEST(ConvertToGray8, MatchesTheStepByStepConversionForEveryFormat) {
  std::mt19937 rng(7);
  TBitmap colourPalette(1, 1, pf8bit);
  std::vector<TPaletteEntry> entries(200);
  for (auto& e : entries)
    e = TPaletteEntry{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), 0};
  for (TPixelFormat f : {pf8bit, pf24bit, pf32bit}) {
    // A width of 37 leaves padding at each row's end in every format; only the 37 pixel bytes are
    // compared below.
    TBitmap b(37, 5, f);
    if (f == pf8bit)
      b.SetPalette(TPalette(entries)); // random bytes also index past these 200 entries
    Fill(b, rng);
    TBitmap expected;
    // The reference works on a copy, so both paths start from the same random bytes.
    expected.Assign(&b);
    ReferenceConvert(expected);
    ConvertToGray8(b);
    ASSERT_EQ(b.PixelFormat(), pf8bit);
    ASSERT_EQ(b.Width(), 37);
    ASSERT_EQ(b.Height(), 5);
    EXPECT_TRUE(IsGrayscaleBitmap(b));
    EXPECT_TRUE(b.Palette() == *MakeGrayPalette(256));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 37; ++x)
        ASSERT_EQ(b.ScanLine(y)[x], expected.ScanLine(y)[x]) << "format " << f;
  }
}

TEST(ConvertToGray8, GrayValuesLandOnTheirRampEntry) {
  TBitmap b(256, 1, pf24bit);
  for (int v = 0; v < 256; ++v)
    b.Canvas().SetPixels(v, 0, RGB(v, v, v));
  ConvertToGray8(b);
  EXPECT_EQ(b.ScanLine(0)[0], 0); // black: the lower of the two level-0 entries
  // Gray v from 1 to 254 lands one index up, on the entry whose level is v; white has no level-255
  // entry and takes the nearest, level 254 at index 255.
  for (int v = 1; v <= 254; ++v)
    ASSERT_EQ(b.ScanLine(0)[v], v + 1);
  EXPECT_EQ(b.ScanLine(0)[255], 255); // white: level 254
}

TEST(AverageBrightness, RoundsTiesToEvenAndChecksItsInput) {
  TBitmap b(2, 1, pf8bit);
  SetGrayPalette(b);
  b.ScanLine(0)[0] = 2;
  b.ScanLine(0)[1] = 3; // 2.5
  // Pixels 2 and 3 average 2.5 and round to the even 2; pixels 4 and 3 give 3.5 and round to 4.
  EXPECT_EQ(AverageBrightness(b), 2);
  b.ScanLine(0)[0] = 4; // 3.5
  EXPECT_EQ(AverageBrightness(b), 4);

  // Row padding is not read.
  TBitmap padded(3, 2, pf8bit);
  for (int y = 0; y < 2; ++y) {
    std::memset(padded.ScanLine(y), 10, 3);
    // Byte 3 lies past the 3-pixel row, so the 255 there must not pull the average above 10.
    padded.ScanLine(y)[3] = 255;
  }
  EXPECT_EQ(AverageBrightness(padded), 10);

  TBitmap wide(1, 1, pf24bit);
  try {
    AverageBrightness(wide);
    ADD_FAILURE() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Text(), "The input image must be pf8bit!");
    EXPECT_EQ(e.File(), "cGraphUtilGray.cpp");
  }
  // A zero-width bitmap is refused with a plain Exception and its own message rather than an
  // assertion.
  TBitmap empty(0, 5, pf8bit);
  try {
    AverageBrightness(empty);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The input image is empty!");
  }
}
