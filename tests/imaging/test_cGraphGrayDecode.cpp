// The row decoders of PNG and JPEG files against the platform's image reader followed by the
// gray conversion (what the gray entries gave before they read these formats themselves), on
// files written here through libpng and libjpeg in every colour type, depth and layout.

#include "Errors.h"
#include "Graphics.h"
#include "LoaderTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphCodec.h"
#include "cGraphGrayDecode.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

using namespace loadertest;

namespace {

// Bitwise CRC-32 as PNG chunks use it. It starts from all ones and shifts one bit at a time. The
// mask 0u - (crc & 1u) is all ones only when the low bit is set, so the polynomial is XORed in
// just then. The result is inverted at the end.
std::uint32_t Crc32(const QByteArray& Data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : Data) {
    crc ^= std::uint8_t(ch);
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ---- writers --------------------------------------------------------------------------------

struct RPngFile {
  const char* Name;
  int Width, Height;
  int ColourType, Depth;
  bool Interlaced = false;
  bool Transparency = false; // a tRNS chunk
  int PaletteSize = 0;       // palette images: entries; 0 for 1 << Depth
  // Chooses how MakePng fills the palette entries; it matters only for the palette colour type.
  enum { pkColour, pkGrayRamp, pkGrayNearRamp, pkGrayIdentity } Palette = pkColour;
  int Filters = 0; // PNG_FILTER_... the writer may choose from; 0 for libpng's choice
};

// Samples per pixel for a PNG colour type; gray and palette fall to the default of 1.
int Channels(int ColourType) {
  switch (ColourType) {
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 1;
  }
}

// libpng's write callback: png_set_write_fn makes the output QByteArray the io pointer, so each
// piece of the file is appended to it.
void AppendBytes(png_structp Png, png_bytep Data, png_size_t Length) {
  static_cast<QByteArray*>(png_get_io_ptr(Png))
      ->append(reinterpret_cast<const char*>(Data), qsizetype(Length));
}

// A PNG of pseudo-random samples of every value the depth has.
QByteArray MakePng(const RPngFile& S) {
  QByteArray out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on any error. The failure is recorded, the structs are freed and an
  // empty array is returned.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng refused to write " << S.Name;
    png_destroy_write_struct(&png, &info);
    return QByteArray();
  }
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, png_uint_32(S.Width), png_uint_32(S.Height), S.Depth, S.ColourType,
               S.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The largest sample of depths up to 8, and of 8 for depth 16: depth 4 gives top 15 and, unless
  // PaletteSize says otherwise, 16 palette entries.
  const int top = (1 << std::min(S.Depth, 8)) - 1;
  int entries = S.PaletteSize ? S.PaletteSize : top + 1;
  if (S.ColourType == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) {
      png_color& c = palette[std::size_t(i)];
      switch (S.Palette) {
      case RPngFile::pkColour:
        c = {png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * i)};
        break;
      case RPngFile::pkGrayRamp: // the ramp ConvertToGray8 makes
        c.red = c.green = c.blue = png_byte(i * 255 / 256);
        break;
      case RPngFile::pkGrayNearRamp: // one entry two levels off
        c.red = c.green = c.blue = png_byte(i == 100 ? 102 : i);
        break;
      case RPngFile::pkGrayIdentity:
        c.red = c.green = c.blue = png_byte(i);
        break;
      }
    }
    png_set_PLTE(png, info, palette.data(), entries);
    if (S.Transparency) {
      // Gives the first min(entries, 7) palette entries the alpha 90 and leaves the rest opaque.
      std::vector<png_byte> alpha(std::size_t(std::min(entries, 7)), 90);
      png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
    }
  } else if (S.Transparency) {
    // The key is a gray of top / 3 or the colour (10, 20, 30); the sample loop writes exactly
    // these values into every fifth pixel, so some pixels do match the key.
    png_color_16 key{};
    key.gray = png_uint_16(top / 3);
    key.red = 10, key.green = 20, key.blue = 30;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (S.Filters)
    png_set_filter(png, PNG_FILTER_TYPE_BASE, S.Filters);
  png_write_info(png, info);
  const int bitsPerPixel = Channels(S.ColourType) * S.Depth;
  const std::size_t rowBytes = (std::size_t(S.Width) * bitsPerPixel + 7) / 8;
  // The seed depends only on the size and the depth, so the same case always makes the same file.
  std::mt19937 rng(std::uint32_t(S.Width * 131 + S.Height + S.Depth));
  std::vector<png_byte> row(rowBytes);
  // Depth 16 samples span 0..0xFFFF, while top stops at 255 for them.
  const png_uint_32 sampleTop = S.Depth == 16 ? 0xFFFF : png_uint_32(top);
  // For Adam7 libpng reports how many passes it needs, and each pass takes every row again; this
  // is why all the rows are made first and kept.
  const int passes = S.Interlaced ? png_set_interlace_handling(png) : 1;
  std::vector<std::vector<png_byte>> rows(std::size_t(S.Height));
  for (auto& r : rows) {
    std::fill(row.begin(), row.end(), 0);
    const int samples = S.Width * Channels(S.ColourType);
    for (int i = 0; i < samples; ++i) {
      png_uint_32 v = rng() % (sampleTop + 1);
      // Palette indexes are reduced modulo the entry count, so a short palette of 40 entries only
      // gets indexes 0..39.
      if (S.ColourType == PNG_COLOR_TYPE_PALETTE)
        v %= png_uint_32(entries);
      else if (S.Transparency && i / Channels(S.ColourType) % 5 == 0) // the transparent colour
        v = S.ColourType == PNG_COLOR_TYPE_GRAY ? png_uint_32(top / 3)
                                                : png_uint_32(10 * (i % 3 + 1));
      // PNG stores 16-bit samples with the most significant byte first.
      if (S.Depth == 16) {
        row[std::size_t(2 * i)] = png_byte(v >> 8);
        row[std::size_t(2 * i + 1)] = png_byte(v);
      } else if (S.Depth == 8) {
        row[std::size_t(i)] = png_byte(v);
      } else {
        const int perByte = 8 / S.Depth;
        // Sub-byte samples are packed with the leftmost pixel in the high bits. At depth 2 there
        // are 4 per byte, so sample 5 goes into byte 1 shifted left by 8 - 2 * 2 = 4.
        row[std::size_t(i / perByte)] |= png_byte(v << (8 - S.Depth * (i % perByte + 1)));
      }
    }
    r = row;
  }
  // Interlaced images repeat all the rows once per pass; plain images write them once.
  for (int pass = 0; pass < passes; ++pass)
    for (auto& r : rows)
      png_write_row(png, r.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The fields follow the order the case tables give them positionally.
struct RJpegFile {
  const char* Name;
  int Width, Height;
  J_COLOR_SPACE In;                   // JCS_RGB, JCS_GRAYSCALE, JCS_CMYK
  J_COLOR_SPACE Stored = JCS_UNKNOWN; // JCS_YCCK for CMYK stored as YCCK
  bool Progressive = false;
  bool FullChroma = false; // 4:4:4 in place of 4:2:0
};

// A JPEG of a smooth picture with some noise.
QByteArray MakeJpeg(const RJpegFile& S) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(S.Width);
  c.image_height = JDIMENSION(S.Height);
  c.in_color_space = S.In;
  // Gray has 1 input component, CMYK 4, and RGB 3.
  c.input_components = S.In == JCS_GRAYSCALE ? 1 : S.In == JCS_CMYK ? 4 : 3;
  jpeg_set_defaults(&c);
  if (S.Stored != JCS_UNKNOWN)
    jpeg_set_colorspace(&c, S.Stored);
  jpeg_set_quality(&c, 90, TRUE);
  // After jpeg_set_defaults the first component is sampled 2x2. Setting it to 1x1 makes it match
  // the others, which gives 4:4:4.
  if (S.FullChroma)
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  if (S.Progressive)
    jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(std::size_t(S.Width) * c.input_components);
  // A fixed seed gives every case the same noise.
  std::mt19937 rng(7);
  while (c.next_scanline < c.image_height) {
    const int y = int(c.next_scanline);
    for (int x = 0; x < S.Width; ++x)
      for (int k = 0; k < c.input_components; ++k)
        row[std::size_t(x * c.input_components + k)] = JSAMPLE(
            std::clamp(int((x * (3 + k) + y * (5 - k)) % 256) + int(rng() % 21) - 10, 0, 255));
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest allocates the buffer with malloc, so it is copied into the array and then
  // released with std::free.
  QByteArray out(reinterpret_cast<const char*>(mem), qsizetype(size));
  std::free(mem);
  return out;
}

// ---- the reference --------------------------------------------------------------------------

// What the gray entries made of a file before: the general decoder's bitmap, kept when its pixel
// bytes are gray levels already (a 256-entry gray palette within one level of the index),
// converted otherwise.
std::unique_ptr<TBitmap> ThroughTheGeneralDecoder(const QString& File) {
  std::unique_ptr<TBitmap> b = LoadWithWic(File);
  // A file the general decoder cannot read gives null, which ExpectAsBefore stops on.
  if (!b)
    return nullptr;
  // The bytes count as levels only for 8 bits with 256 entries, each entry's red within 1 of its
  // index. The pkGrayRamp entry 200, stored as 199, passes. The pkGrayNearRamp entry 100, stored
  // as 102, fails.
  bool levels = b->PixelFormat() == pf8bit && b->Palette().Count() == 256;
  for (int i = 0; levels && i < 256; ++i)
    levels = std::abs(int(b->Palette().Entries()[std::size_t(i)].peRed) - i) <= 1;
  // The conversion is skipped only when the bitmap is gray and its bytes are levels already.
  if (!IsGrayscaleBitmap(*b) || !levels)
    ConvertToGray8(*b);
  return b;
}

// Format, size and every palette field must match exactly before the pixels are compared; each
// ASSERT ends the comparison at the first mismatch.
void ExpectSameBitmap(const TBitmap& Got, const TBitmap& Want, const char* Name) {
  ASSERT_EQ(Got.PixelFormat(), pf8bit) << Name;
  ASSERT_EQ(Got.Width(), Want.Width()) << Name;
  ASSERT_EQ(Got.Height(), Want.Height()) << Name;
  ASSERT_EQ(Got.Palette().Count(), Want.Palette().Count()) << Name;
  for (int i = 0; i < Want.Palette().Count(); ++i) {
    const TPaletteEntry& g = Got.Palette().Entries()[std::size_t(i)];
    const TPaletteEntry& w = Want.Palette().Entries()[std::size_t(i)];
    ASSERT_TRUE(g.peRed == w.peRed && g.peGreen == w.peGreen && g.peBlue == w.peBlue &&
                g.peFlags == w.peFlags)
        << Name << ": palette entry " << i;
  }
  // Every differing pixel is counted, but only the first three are reported one by one, which
  // keeps the output short.
  int differing = 0;
  for (int y = 0; y < Want.Height(); ++y)
    for (int x = 0; x < Want.Width(); ++x)
      if (Got.ScanLine(y)[x] != Want.ScanLine(y)[x] && differing++ < 3)
        ADD_FAILURE() << Name << ": pixel " << x << "," << y << " is " << int(Got.ScanLine(y)[x])
                      << ", not " << int(Want.ScanLine(y)[x]);
  EXPECT_EQ(differing, 0) << Name;
}

// Each test gets a new temporary folder, so file names may repeat across tests.
class GrayDecodeTest : public testing::Test {
protected:
  QString Dir = tarn::test::NewTempFolder();
  QString Put(const QString& Name, const QByteArray& Data) {
    return tarn::test::PutFile(Dir + Name, Data);
  }

  // The file through the gray entries and through the general decoder and the conversion.
  void ExpectAsBefore(const char* Name, const QByteArray& Data) {
    // The same file goes through both gray entries: ReadGraphicGray, which throws on failure, and
    // LoadGraphicGray, which returns null. Both must match the reference.
    const QString file = Put(QString::fromLatin1(Name), Data);
    const std::unique_ptr<TBitmap> want = ThroughTheGeneralDecoder(file);
    ASSERT_TRUE(want) << Name;
    const std::unique_ptr<TBitmap> got = ReadGraphicGray(file);
    ExpectSameBitmap(*got, *want, Name);
    const std::unique_ptr<TBitmap> window = LoadGraphicGray(file);
    ASSERT_TRUE(window) << Name;
    ExpectSameBitmap(*window, *want, Name);
  }
};

} // namespace

TEST_F(GrayDecodeTest, PngGivesTheBytesOfTheGeneralDecoder) {
  // Short names for the colour types keep the case table readable.
  constexpr int G = PNG_COLOR_TYPE_GRAY, GA = PNG_COLOR_TYPE_GRAY_ALPHA, P = PNG_COLOR_TYPE_PALETTE,
                C = PNG_COLOR_TYPE_RGB, CA = PNG_COLOR_TYPE_RGB_ALPHA;
  // The positional fields are name, width, height, colour type, depth, interlace, tRNS, palette
  // size, palette kind and filters.
  const RPngFile cases[] = {
      {"gray1", 37, 23, G, 1},
      {"gray2", 37, 23, G, 2},
      {"gray4", 37, 23, G, 4},
      {"gray8", 37, 23, G, 8},
      {"gray16", 37, 23, G, 16},
      {"gray2-trns", 37, 23, G, 2, false, true},
      {"gray1-trns", 37, 23, G, 1, false, true},
      {"gray8-trns", 37, 23, G, 8, false, true},
      {"gray16-trns", 37, 23, G, 16, false, true},
      {"grayalpha8", 37, 23, GA, 8},
      {"grayalpha16", 37, 23, GA, 16},
      {"palette1", 37, 23, P, 1},
      {"palette4", 37, 23, P, 4},
      {"palette8", 37, 23, P, 8},
      {"palette8-short", 37, 23, P, 8, false, false, 40},
      {"palette8-trns", 37, 23, P, 8, false, true},
      {"palette-gray-ramp", 37, 23, P, 8, false, false, 0, RPngFile::pkGrayRamp},
      {"palette-gray-identity", 37, 23, P, 8, false, false, 0, RPngFile::pkGrayIdentity},
      {"palette-gray-near-ramp", 37, 23, P, 8, false, false, 0, RPngFile::pkGrayNearRamp},
      {"palette-gray-short", 37, 23, P, 8, false, false, 200, RPngFile::pkGrayIdentity},
      {"rgb8", 37, 23, C, 8},
      {"rgb16", 37, 23, C, 16},
      {"rgb8-trns", 37, 23, C, 8, false, true},
      {"rgba8", 37, 23, CA, 8},
      {"rgba16", 37, 23, CA, 16},
      {"interlaced-rgb8", 37, 23, C, 8, true},
      {"interlaced-rgba16", 37, 23, CA, 16, true},
      {"interlaced-gray2", 37, 23, G, 2, true},
      {"interlaced-gray8", 37, 23, G, 8, true},
      {"interlaced-palette4", 37, 23, P, 4, true},
      {"interlaced-1x1", 1, 1, C, 8, true},
      {"interlaced-3x2", 3, 2, CA, 8, true},
      {"interlaced-9x1", 9, 1, G, 1, true},
      // each of the row filters, over pixels of one to eight bytes
      {"gray4-sub", 37, 23, G, 4, false, false, 0, RPngFile::pkColour, PNG_FILTER_SUB},
      {"gray8-up", 37, 23, G, 8, false, false, 0, RPngFile::pkColour, PNG_FILTER_UP},
      {"rgb8-avg", 37, 23, C, 8, false, false, 0, RPngFile::pkColour, PNG_FILTER_AVG},
      {"rgb8-paeth", 37, 23, C, 8, false, false, 0, RPngFile::pkColour, PNG_FILTER_PAETH},
      {"grayalpha16-paeth", 37, 23, GA, 16, false, false, 0, RPngFile::pkColour, PNG_FILTER_PAETH},
      {"rgba16-avg", 37, 23, CA, 16, false, false, 0, RPngFile::pkColour, PNG_FILTER_AVG},
      {"rgba8-sub", 37, 23, CA, 8, false, false, 0, RPngFile::pkColour, PNG_FILTER_SUB},
      {"gray8-mixed", 37, 23, G, 8, false, false, 0, RPngFile::pkColour, PNG_ALL_FILTERS},
  };
  // Small images are inflated in one piece, large ones row by row: each file both ways.
  for (const std::size_t limit : {std::size_t(1) << 24, std::size_t(0)}) {
    // SetPngWholeDecodeLimit returns the limit it replaces, which is restored after each round.
    // The second round, with limit 0, sends every file down the row-by-row path.
    const std::size_t kept = SetPngWholeDecodeLimit(limit);
    for (const RPngFile& c : cases)
      ExpectAsBefore((std::string(c.Name) + ".png").c_str(), MakePng(c));
    SetPngWholeDecodeLimit(kept);
  }
  // What the platform's own writer makes of its formats.
  ExpectAsBefore("qt-rgb.png", Encode(ColourImage(29, 17), "png"));
  ExpectAsBefore("qt-argb.png", Encode(ColourImage(29, 17, QImage::Format_ARGB32), "png"));
  QImage extremes(6, 1, QImage::Format_RGB32);
  for (int x = 0; x < 6; ++x) {
    // Gray pixels at both ends of the level range.
    const int v = std::array{0, 1, 2, 253, 254, 255}[std::size_t(x)];
    extremes.setPixel(x, 0, qRgb(v, v, v));
  }
  ExpectAsBefore("qt-extremes.png", Encode(extremes, "png"));
  ExpectAsBefore("qt-gray.png",
                 Encode(ColourImage(29, 17).convertToFormat(QImage::Format_Grayscale8), "png"));
}

TEST_F(GrayDecodeTest, JpegGivesTheBytesOfTheGeneralDecoder) {
  // The positional fields are name, width, height, input colour space, stored colour space,
  // progressive, and full chroma.
  const RJpegFile cases[] = {
      {"baseline", 67, 45, JCS_RGB},
      {"baseline-444", 67, 45, JCS_RGB, JCS_UNKNOWN, false, true},
      {"progressive", 67, 45, JCS_RGB, JCS_UNKNOWN, true},
      {"gray", 67, 45, JCS_GRAYSCALE},
      {"gray-progressive", 67, 45, JCS_GRAYSCALE, JCS_UNKNOWN, true},
      {"cmyk", 67, 45, JCS_CMYK},
      {"ycck", 67, 45, JCS_CMYK, JCS_YCCK},
      {"one-pixel", 1, 1, JCS_RGB},
  };
  for (const RJpegFile& c : cases)
    ExpectAsBefore((std::string(c.Name) + ".jpg").c_str(), MakeJpeg(c));
  ExpectAsBefore("qt.jpg", Encode(ColourImage(29, 17), "jpeg", 95));
}

TEST_F(GrayDecodeTest, RowsAreReportedFromTheTopToTheLastRow) {
  const struct {
    const char* Name;
    QByteArray Data;
    int Format;
  } cases[] = {
      {"rows.png", MakePng({"rows", 40, 150, PNG_COLOR_TYPE_RGB, 8}), gfPng},
      {"rows-interlaced.png", MakePng({"rowsi", 40, 150, PNG_COLOR_TYPE_RGB, 8, true}), gfPng},
      {"rows.jpg", MakeJpeg({"rows", 40, 150, JCS_RGB}), gfJpeg},
  };
  for (const auto& c : cases) {
    // The decoder reports its height from the header before any decoding.
    const auto decoder = TGrayRowDecoder::Open(Put(c.Name, c.Data), c.Format);
    ASSERT_EQ(decoder->Height(), 150);
    std::vector<int> reported;
    TBitmap target;
    // The callback receives the count of rows done so far.
    decoder->Decode(target, [&](int Rows) { reported.push_back(Rows); });
    ASSERT_FALSE(reported.empty()) << c.Name;
    // The counts must never go down and must end at the full height of 150, interlaced PNG
    // included.
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end())) << c.Name;
    EXPECT_EQ(reported.back(), 150) << c.Name;
  }
}

TEST_F(GrayDecodeTest, DamagedAndTruncatedFilesGiveTheDecodersReason) {
  const QByteArray png = MakePng({"t", 64, 64, PNG_COLOR_TYPE_RGB, 8});
  const QByteArray interlaced = MakePng({"ti", 64, 64, PNG_COLOR_TYPE_RGB, 8, true});
  const QByteArray jpeg = MakeJpeg({"t", 64, 64, JCS_RGB});
  const QByteArray progressive = MakeJpeg({"t", 64, 64, JCS_RGB, JCS_UNKNOWN, true});
  QByteArray damaged = png;
  // Flips bits in the sixth data byte of the first IDAT chunk and leaves the chunk's checksum as
  // it was.
  damaged[png.indexOf("IDAT") + 10] = char(damaged[png.indexOf("IDAT") + 10] ^ 0x55);
  const struct {
    const char* Name;
    QByteArray Data;
    const char* Reason; // the start of it
  } cases[] = {
      {"cut-in-data.png", png.left(png.size() / 2), "EInvalidGraphic: Unexpected end of file"},
      {"cut-in-header.png", png.left(20), "EInvalidGraphic: Unexpected end of file"},
      {"cut-interlaced.png", interlaced.left(interlaced.size() * 3 / 4),
       "EInvalidGraphic: Unexpected end of file"},
      {"damaged-data.png", damaged, "EInvalidGraphic: IDAT: "},
      {"cut-in-data.jpg", jpeg.left(jpeg.size() * 2 / 3),
       "EInvalidGraphic: Unexpected end of file"},
      {"cut-in-header.jpg", jpeg.left(100), "EInvalidGraphic: Unexpected end of file"},
      {"cut-progressive.jpg", progressive.left(progressive.size() / 2),
       "EInvalidGraphic: Unexpected end of file"},
      {"no-frame.jpg", QByteArray("\xFF\xD8\xFF\xD9", 4), "EInvalidGraphic: "},
  };
  for (const auto& c : cases) {
    const QString file = Put(c.Name, c.Data);
    try {
      (void)ReadGraphicGray(file);
      ADD_FAILURE() << c.Name << " was read";
    } catch (const EImageLoadError& e) {
      // Only the start of the reason is fixed; the rest may carry the decoder's own wording.
      EXPECT_TRUE(e.Reason().startsWith(QLatin1String(c.Reason))) << e.Reason().toStdString();
    }
    // The capture is created before the load, so the lines LoadGraphicGray logs are in it. The
    // last line must carry the level, the same reason and the file's path.
    LogCapture log;
    EXPECT_EQ(LoadGraphicGray(file), nullptr) << c.Name;
    const QStringList lines = log.Lines();
    ASSERT_FALSE(lines.isEmpty()) << c.Name;
    EXPECT_TRUE(lines.last().startsWith("Errors: " + QString::fromLatin1(c.Reason)))
        << lines.last().toStdString();
    EXPECT_TRUE(lines.last().endsWith(" - " + file)) << lines.last().toStdString();
  }
}

namespace {

// A PNG chunk: the data length as 4 big-endian bytes, the type, the data, and the CRC over the
// type and data.
QByteArray Chunk(const char* Type, const QByteArray& Data) {
  QByteArray out;
  for (int i = 3; i >= 0; --i)
    out.append(char(Data.size() >> (8 * i)));
  const QByteArray typed = QByteArray(Type, 4) + Data;
  const std::uint32_t crc = Crc32(typed);
  out += typed;
  for (int i = 3; i >= 0; --i)
    out.append(char(crc >> (8 * i)));
  return out;
}

// An 8-bit gray PNG of W x H pixels whose image data is Raw (filter bytes included) as given,
// compressed, in one IDAT chunk or in pieces of Piece bytes.
QByteArray HandPng(int W, int H, const QByteArray& Raw, int Piece = 0) {
  // The 13 IHDR bytes begin with the width and the height as big-endian 4-byte numbers.
  QByteArray header(13, '\0');
  for (int i = 0; i < 4; ++i) {
    header[i] = char(W >> (24 - 8 * i));
    header[4 + i] = char(H >> (24 - 8 * i));
  }
  header[8] = 8; // depth; colour type 0 (gray), no interlace
  // compressBound gives the largest size compress2 can need; the array is cut to the real size
  // afterwards.
  uLongf size = compressBound(uLong(Raw.size()));
  QByteArray z(qsizetype(size), '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size,
            reinterpret_cast<const Bytef*>(Raw.constData()), uLong(Raw.size()), 6);
  z.truncate(qsizetype(size));
  QByteArray out = QByteArray("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header);
  // With Piece 0 the step is the whole stream, so there is one IDAT chunk; mid with -1 takes the
  // rest of the stream.
  for (qsizetype at = 0; at<z.size(); at += Piece> 0 ? Piece : z.size())
    out += Chunk("IDAT", z.mid(at, Piece > 0 ? Piece : -1));
  return out + Chunk("IEND", QByteArray());
}

} // namespace

// Image data out of the ordinary: the image decoded in one piece and row by row gives the same
// bitmap, or the same reason to refuse the file.
TEST_F(GrayDecodeTest, UnusualImageDataReadsAlikeInOnePieceAndByRows) {
  const int w = 19, h = 11;
  QByteArray raw;
  for (int y = 0; y < h; ++y) {
    // y % 5 cycles through filter types 0 to 4 row by row, so each filter is used.
    raw.append(char(y % 5)); // every filter
    for (int x = 0; x < w; ++x)
      raw.append(char((x * 37 + y * 101) & 0xFF));
  }
  const QByteArray good = HandPng(w, h, raw);
  QByteArray badFilter = raw;
  // Each row takes w + 1 bytes, so (w + 1) * 4 is the filter byte of row 4; 7 is outside the
  // filter types 0..4.
  badFilter[(w + 1) * 4] = 7;
  QByteArray damagedStream = good;
  {
    // a byte of the compressed data changed, the chunk's checksum made to fit
    const qsizetype idat = damagedStream.indexOf("IDAT");
    // The two low bytes of the big-endian length that precede the type; the stream here is far
    // shorter than 65536 bytes.
    const qsizetype length = qsizetype(std::uint8_t(damagedStream[idat - 2])) << 8 |
                             std::uint8_t(damagedStream[idat - 1]);
    // The checksum over the type and the data is rewritten after the change, so the chunk passes
    // its check and only the inflate step meets the damage.
    damagedStream[idat + 4 + length / 2] = char(damagedStream[idat + 4 + length / 2] ^ 0x21);
    const std::uint32_t crc = Crc32(damagedStream.mid(idat, 4 + length));
    for (int i = 0; i < 4; ++i)
      damagedStream[idat + 4 + length + i] = char(crc >> (24 - 8 * i));
  }
  const struct {
    const char* Name;
    QByteArray Data;
  } cases[] = {
      {"good.png", good},
      {"pieces.png", HandPng(w, h, raw, 7)},
      {"no-end.png", good.left(good.size() - 12)},
      {"data-after-the-end.png", good + QByteArray(3 << 20, 'x')},
      {"too-much-data.png", HandPng(w, h, raw + QByteArray(40, '\0'))},
      {"too-little-data.png", HandPng(w, h, raw.left(raw.size() - w - 1))},
      {"bad-filter.png", HandPng(w, h, badFilter)},
      {"damaged-stream.png", damagedStream},
  };
  for (const auto& c : cases) {
    const QString file = Put(c.Name, c.Data);
    const auto read = [&file] {
      try {
        return std::pair{ReadGraphicGray(file), QString()};
      } catch (const EImageLoadError& e) {
        return std::pair{std::unique_ptr<TBitmap>(), e.Reason()};
      }
    };
    // The same file is read with the current limit and then with limit 0, which forces rows, and
    // the limit is put back in between.
    const auto [whole, wholeReason] = read();
    const std::size_t kept = SetPngWholeDecodeLimit(0);
    const auto [rows, rowsReason] = read();
    SetPngWholeDecodeLimit(kept);
    // Comparing as std::string lets a failure print both reasons.
    EXPECT_EQ(wholeReason.toStdString(), rowsReason.toStdString()) << c.Name;
    ASSERT_EQ(bool(whole), bool(rows)) << c.Name;
    if (whole)
      ExpectSameBitmap(*whole, *rows, c.Name);
  }
}

TEST_F(GrayDecodeTest, AHeaderThatClaimsMoreThanTheFileHoldsIsRefusedFirst) {
  // 30000 x 30000 gray pixels would take 900 MB: refused from the header of a few hundred bytes.
  QByteArray png = MakePng({"c", 8, 8, PNG_COLOR_TYPE_GRAY, 8});
  // ihdr points at the first data byte after the IHDR type; offsets 0 and 4 hold the width and the
  // height.
  const int ihdr = png.indexOf("IHDR") + 4;
  for (int k : {0, 4})
    for (int i = 0; i < 4; ++i)
      png[ihdr + k + i] = QByteArray::fromHex("00007530")[i];
  // libpng checks the header's checksum first: the changed header gets a good one.
  const std::uint32_t crc = Crc32(png.mid(ihdr - 4, 17));
  for (int i = 0; i < 4; ++i)
    png[ihdr + 13 + i] = char(crc >> (24 - 8 * i));
  // The JPEG header claims the same size, and the file is padded to 200 bytes.
  const QByteArray jpeg = ClaimingJpeg(30000, 30000, 200);
  for (const auto& [name, data, format] :
       {std::tuple{"claim.png", png, "PNG"}, std::tuple{"claim.jpg", jpeg, "JPEG"}}) {
    const QString file = Put(QString::fromLatin1(name), data);
    try {
      (void)ReadGraphicGray(file);
      ADD_FAILURE() << name << " was read";
    } catch (const EImageLoadError& e) {
      // The reason must give the claimed size, the file's byte count and the format name.
      EXPECT_EQ(e.Reason(), QStringLiteral("EInvalidGraphic: An image of 30000 x 30000 pixels "
                                           "cannot come from %1 bytes of %2 data")
                                .arg(data.size())
                                .arg(QLatin1String(format)));
    }
  }
}

// Formats other than BMP, PNG and JPEG reach Qt's readers in the module of cGraphQtModule.h
// (this program does not ask for them in process): the same bitmaps and reasons as in process.
TEST_F(GrayDecodeTest, OtherFormatsReadThroughTheModuleAsInProcess) {
  const QImage colour = ColourImage(23, 11);
  const struct {
    const char* Name;
    QByteArray Data;
  } cases[] = {
      {"c.gif", MakeGif(4, 3, {{0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2}})},
      {"c.tif", Encode(colour, "tiff")},
      {"g.pgm", Encode(colour.convertToFormat(QImage::Format_Grayscale8), "pgm")},
      {"png-named.jpg", Encode(colour, "png")},
      {"damaged.gif", QByteArray("GIF89a") + QByteArray(40, '\xEE')},
      {"text.txt", "no image\n"},
      {"x.jp2", Encode(colour, "png")},
  };
  for (const auto& c : cases) {
    const QString file = Put(QString::fromLatin1(c.Name), c.Data);
    std::unique_ptr<TBitmap> here, there;
    QString hereReason, thereReason;
    QStringList hereNotes, thereNotes;
    // The file is read by both entries. Each one's reason, notes and bitmap are collected so that
    // failures and successes can be compared alike.
    try {
      here = ReadGraphicGrayWithPlugins(file, &hereNotes);
    } catch (const EImageLoadError& e) {
      hereReason = e.Reason();
    }
    try {
      there = ReadGraphicGray(file, &thereNotes);
    } catch (const EImageLoadError& e) {
      thereReason = e.Reason();
    }
    EXPECT_EQ(thereReason, hereReason) << c.Name;
    EXPECT_EQ(thereNotes, hereNotes) << c.Name;
    // Both must read the file or both must refuse it; a bitmap is compared only when both read it.
    ASSERT_EQ(bool(there), bool(here)) << c.Name;
    if (here)
      ExpectSameBitmap(*there, *here, c.Name);
  }
}

TEST_F(GrayDecodeTest, PngWrittenThroughTheModuleAsInProcess) {
  // An 8-bit image with a gray ramp palette, and a 32-bit image with defined alpha whose four
  // bytes per pixel each differ.
  TBitmap gray(13, 7, pf8bit);
  gray.SetPalette(GrayRamp256());
  TBitmap colour(13, 7, pf32bit);
  colour.SetAlphaFormat(afDefined);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) {
      gray.ScanLine(y)[x] = std::uint8_t(x * 19 + y);
      for (int k = 0; k < 4; ++k)
        colour.ScanLine(y)[4 * x + k] = std::uint8_t(x * 7 + y * 3 + k * 60);
    }
  // Both encoders must give the same bytes; a failure is labelled with the bits per pixel.
  for (const TBitmap* b : {&gray, &colour})
    EXPECT_EQ(EncodePng(*b), EncodePngWithPlugins(*b)) << b->BitsPerPixel();
}
