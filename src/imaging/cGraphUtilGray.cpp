/*
 * Converts 8-, 24- and 32-bit bitmaps to 8-bit indexes into one shared 256-entry gray ramp, and
 * tests or measures 8-bit bitmaps. GrayRamp256 and the GrayToRampIndex table are each built once
 * and reused. ConvertToGray8 computes each pixel's gray with the weights of PixelToGray and looks
 * up its ramp index in that table. For palette bitmaps it does this once per palette entry instead
 * of once per pixel.
 */
#include "cGraphUtilGray.h"

#include "Errors.h"

#include <array>
#include <cmath>
#include <vector>

namespace {

inline std::uint8_t GrayOf(std::uint8_t R, std::uint8_t G, std::uint8_t B) {
  // The channels are packed as 0x00RRGGBB so that a palette entry's gray equals PixelToGray's. The
  // low byte of the result is the gray value.
  return std::uint8_t(PixelToGray((std::uint32_t(R) << 16) | (std::uint32_t(G) << 8) | B));
}

} // namespace

const TPalette& GrayRamp256() {
  static const TPalette ramp = *MakeGrayPalette(256);
  return ramp;
}

// Ramp index of every gray value: the nearest entry, the lower index where two are as near.
const std::array<std::uint8_t, 256>& GrayToRampIndex() {
  // The ramp levels are i*255/256 rounded down, so they lag the gray values. For example, entry 2
  // has level 1, so gray 1 maps to index 2.
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int y = 0; y < 256; ++y)
      t[std::size_t(y)] = static_cast<std::uint8_t>(
          GrayRamp256().NearestIndex(std::uint8_t(y), std::uint8_t(y), std::uint8_t(y)));
    return t;
  }();
  return table;
}

std::uint8_t AverageBrightness(const TBitmap& Bitmap) {
  Assert(Bitmap.PixelFormat() == pf8bit, QStringLiteral("The input image must be pf8bit!"));
  if (Bitmap.Empty())
    throw Exception(QStringLiteral("The input image is empty!"));
  const int w = Bitmap.Width();
  // A 64-bit sum cannot overflow here: even 2^31 pixels of 255 stay far below 2^64.
  std::uint64_t sum = 0;
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const std::uint8_t* row = Bitmap.ScanLine(y);
    std::uint64_t rowSum = 0;
    for (int x = 0; x < w; ++x)
      rowSum += row[x];
    sum += rowSum;
  }
  const std::int32_t count = CheckedMul<std::int32_t>(Bitmap.Height(), w);
  const long double mean = static_cast<long double>(sum) / static_cast<long double>(count);
  // nearbyint rounds in the current rounding mode, which by default is half to even, so a mean of
  // 2.5 gives 2 and 3.5 gives 4.
  return RangeCast<std::uint8_t>(static_cast<long long>(std::nearbyint(mean)));
}

// Only the palette is examined, not the pixel bytes.
bool IsGrayscaleBitmap(const TBitmap& Bitmap) {
  if (Bitmap.PixelFormat() != pf8bit)
    return false;
  for (const TPaletteEntry& e : Bitmap.Palette().Entries())
    if (e.peRed != e.peGreen || e.peRed != e.peBlue)
      return false;
  return true;
}

bool IsGrayscaleFile(const QString& FileName) {
  TBitmap bitmap;
  // Reading errors of LoadFromFile propagate to the caller.
  bitmap.LoadFromFile(FileName);
  return IsGrayscaleBitmap(bitmap);
}

std::optional<TPalette> MakeGrayPalette(int NumColors) {
  // The range check comes before the lower bound, so 300 throws while 0 returns no palette.
  if (NumColors > TPalette::MaxEntries)
    throw ERangeError(
        QStringLiteral("A gray palette has at most 256 colours, not %1").arg(NumColors));
  if (NumColors < 1)
    return std::nullopt;
  std::vector<TPaletteEntry> entries(static_cast<std::size_t>(NumColors));
  for (int i = 0; i < NumColors; ++i) {
    // With 4 colours the levels are 0, 63, 127 and 191. The top entry is (N-1)*255/N, which
    // reaches 254 at most.
    const auto level = static_cast<std::uint8_t>(i * 255 / NumColors);
    entries[std::size_t(i)] = TPaletteEntry{level, level, level, 1};
  }
  return TPalette(std::move(entries));
}

void SetGrayPalette(TBitmap& Bitmap) {
  if (const std::optional<TPalette> palette = MakeGrayPalette(256))
    Bitmap.SetPalette(*palette);
}

void ConvertToGray8(TBitmap& Bitmap) {
  // One pass from any format straight to ramp indexes: the same result as widening to 32 bits,
  // graying every pixel and mapping it onto the ramp, without the 32-bit copy.
  const auto& toIndex = GrayToRampIndex();
  TBitmap gray;
  gray.SetPalette(GrayRamp256());
  gray.SetPixelFormat(pf8bit);
  gray.SetSize(Bitmap.Width(), Bitmap.Height());
  const int w = Bitmap.Width();
  // Palette bitmaps are mapped once per entry here, so the pixel loop does a single lookup per
  // pixel.
  std::array<std::uint8_t, 256> indexMap{}; // pf8bit: source index -> ramp index
  if (Bitmap.PixelFormat() == pf8bit) {
    const auto& entries = Bitmap.Palette().Entries();
    for (std::size_t i = 0; i < entries.size(); ++i)
      indexMap[i] = toIndex[GrayOf(entries[i].peRed, entries[i].peGreen, entries[i].peBlue)];
    // Indexes past the palette read as black.
    for (std::size_t i = entries.size(); i < 256; ++i)
      indexMap[i] = toIndex[0];
  }
  for (int y = 0; y < Bitmap.Height(); ++y) {
    const std::uint8_t* s = Bitmap.ScanLine(y);
    std::uint8_t* d = gray.ScanLine(y);
    switch (Bitmap.PixelFormat()) {
    case pf8bit:
      for (int x = 0; x < w; ++x)
        d[x] = indexMap[s[x]];
      break;
    // The bytes lie blue, green, red in memory, so s[2] carries the red weight. The weights equal
    // PixelToGray's, so this matches graying a widened 32-bit pixel.
    case pf24bit:
      for (int x = 0; x < w; ++x, s += 3)
        d[x] = toIndex[(54u * s[2] + 184u * s[1] + 18u * s[0]) >> 8];
      break;
    // This works like the 24-bit case with a step of four bytes; the fourth byte does not enter
    // the gray.
    case pf32bit:
      for (int x = 0; x < w; ++x, s += 4)
        d[x] = toIndex[(54u * s[2] + 184u * s[1] + 18u * s[0]) >> 8];
      break;
    }
  }
  // The source is replaced only after every row is done, so an exception thrown earlier leaves it
  // unchanged.
  Bitmap.Swap(gray);
}
