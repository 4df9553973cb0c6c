#include "BmpCodec.h"
#include "Errors.h"
#include "Graphics.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void U16(QByteArray& Out, std::uint32_t V) {
  Out.append(char(V & 0xFF));
  Out.append(char((V >> 8) & 0xFF));
}
void U32(QByteArray& Out, std::uint32_t V) {
  U16(Out, V & 0xFFFF);
  U16(Out, V >> 16);
}

// A BMP file assembled field by field, so that every header value can be set to anything.
struct BmpSpec {
  int HeaderSize = 40;
  std::int32_t Width = 0;
  std::int32_t Height = 0; // negative: top-down
  int Planes = 1;
  int BitCount = 8;
  std::uint32_t Compression = 0;
  std::uint32_t SizeImage = 0;
  std::uint32_t ClrUsed = 0;
  std::vector<std::uint32_t> Masks{};                 // R, G, B (, A)
  std::vector<std::array<std::uint8_t, 3>> Palette{}; // R, G, B
  QByteArray Pixels{};
  std::int64_t OffBits = -1; // -1: right after the palette
};

QByteArray Build(const BmpSpec& S) {
  QByteArray info;
  if (S.HeaderSize == 12) {
    U32(info, 12);
    U16(info, std::uint32_t(S.Width));
    U16(info, std::uint32_t(S.Height));
    U16(info, std::uint32_t(S.Planes));
    U16(info, std::uint32_t(S.BitCount));
  } else {
    U32(info, std::uint32_t(S.HeaderSize));
    U32(info, std::uint32_t(S.Width));
    U32(info, std::uint32_t(S.Height));
    U16(info, std::uint32_t(S.Planes));
    U16(info, std::uint32_t(S.BitCount));
    U32(info, S.Compression);
    U32(info, S.SizeImage);
    U32(info, 2835);
    U32(info, 2835);
    U32(info, S.ClrUsed);
    U32(info, 0);
    if (S.HeaderSize > 40) {
      for (int i = 0; i < 4; ++i)
        U32(info, i < int(S.Masks.size()) ? S.Masks[i] : 0);
      info.append(S.HeaderSize - 56, '\0');
    } else {
      for (std::uint32_t m : S.Masks)
        U32(info, m);
    }
  }
  for (const auto& e : S.Palette) {
    info.append(char(e[2]));
    info.append(char(e[1]));
    info.append(char(e[0]));
    if (S.HeaderSize != 12)
      info.append('\0');
  }
  const std::int64_t off = S.OffBits >= 0 ? S.OffBits : 14 + info.size();
  QByteArray out("BM");
  U32(out, std::uint32_t(14 + info.size() + S.Pixels.size()));
  U32(out, 0);
  U32(out, std::uint32_t(off));
  out.append(info);
  out.append(S.Pixels);
  return out;
}

// Rows as they stand in the file, each padded to 4 bytes.
QByteArray Rows(std::initializer_list<Bytes> RowList) {
  QByteArray out;
  for (const Bytes& r : RowList) {
    out.append(reinterpret_cast<const char*>(r.data()), qsizetype(r.size()));
    out.append(qsizetype((4 - r.size() % 4) % 4), '\0');
  }
  return out;
}

QByteArray Raw(Bytes B) {
  return QByteArray(reinterpret_cast<const char*>(B.data()), qsizetype(B.size()));
}

std::vector<std::array<std::uint8_t, 3>> Gray(int N) {
  std::vector<std::array<std::uint8_t, 3>> p;
  for (int i = 0; i < N; ++i)
    p.push_back({std::uint8_t(i * 10), std::uint8_t(i * 10), std::uint8_t(i * 10)});
  return p;
}

// The pixel bytes of a pf8bit bitmap, row by row from the top.
std::vector<std::vector<int>> Indexes(const TBitmap& B) {
  std::vector<std::vector<int>> out;
  for (int y = 0; y < B.Height(); ++y)
    out.emplace_back(B.ScanLine(y), B.ScanLine(y) + B.Width());
  return out;
}

std::vector<std::vector<TColor>> ColourRows(const TBitmap& B) {
  std::vector<std::vector<TColor>> out(std::size_t(B.Height()));
  for (int y = 0; y < B.Height(); ++y)
    for (int x = 0; x < B.Width(); ++x)
      out[std::size_t(y)].push_back(B.Canvas().Pixels(x, y));
  return out;
}

using Grid = std::vector<std::vector<int>>;

// Same size, formats, palette and every byte of the buffer, row padding included.
void ExpectSameImage(const TBitmap& A, const TBitmap& B, const char* What) {
  ASSERT_EQ(A.Width(), B.Width()) << What;
  ASSERT_EQ(A.Height(), B.Height()) << What;
  ASSERT_EQ(A.PixelFormat(), B.PixelFormat()) << What;
  EXPECT_EQ(A.AlphaFormat(), B.AlphaFormat()) << What;
  EXPECT_TRUE(A.Palette() == B.Palette()) << What;
  ASSERT_EQ(A.Stride(), B.Stride()) << What;
  if (!A.Empty()) {
    EXPECT_EQ(0, std::memcmp(A.Bits(), B.Bits(), std::size_t(A.Stride()) * A.Height())) << What;
  }
}

// Reads the file both from memory and from disk (where uncompressed rows go straight into the
// bitmap): both must give the same image, or the same refusal.
void LoadBothWays(TBitmap& B, const QByteArray& Data) {
  static const QString folder = tarn::test::NewTempFolder();
  const QString file = tarn::test::PutFile(folder + QStringLiteral("read.bmp"), Data);
  TBitmap fromFile;
  QString fileError;
  try {
    fromFile.LoadFromFile(file);
  } catch (const EInvalidGraphic& e) {
    fileError = e.Message();
  }
  try {
    B.LoadFromBytes(Data);
  } catch (const EInvalidGraphic& e) {
    EXPECT_EQ(fileError, e.Message());
    throw;
  }
  EXPECT_EQ(fileError, QString());
  ExpectSameImage(B, fromFile, "read from the file");
}

TBitmap* Load(TBitmap& B, const QByteArray& Data) {
  LoadBothWays(B, Data);
  return &B;
}

} // namespace

TEST(BmpRead, IndexedDepthsKeepTheirPaletteAsStored) {
  TBitmap b;
  // 1 bit, bottom-up, 2 x 3: top row 1 0, middle 0 1, bottom 1 1.
  BmpSpec one{.Width = 2, .Height = 3, .BitCount = 1, .Palette = {{255, 0, 0}, {0, 0, 255}}};
  one.Pixels = Rows({{0xC0}, {0x40}, {0x80}});
  Load(b, Build(one));
  EXPECT_EQ(b.PixelFormat(), pf8bit);
  EXPECT_EQ(b.Palette().Count(), 2);
  EXPECT_EQ(Indexes(b), (Grid{{1, 0}, {0, 1}, {1, 1}}));
  EXPECT_EQ(b.Canvas().Pixels(0, 0), clBlue);

  // 4 bit, top-down, 3 x 2, a short palette of 5 entries.
  BmpSpec four{.Width = 3, .Height = -2, .BitCount = 4, .ClrUsed = 5, .Palette = Gray(5)};
  four.Pixels = Rows({{0x01, 0x20}, {0x34, 0x40}});
  Load(b, Build(four));
  EXPECT_EQ(b.Palette().Count(), 5);
  EXPECT_EQ(Indexes(b), (Grid{{0, 1, 2}, {3, 4, 4}}));

  // 8 bit, bottom-up, palette of 3 entries, odd width (row padding).
  BmpSpec eight{.Width = 3, .Height = 2, .BitCount = 8, .ClrUsed = 3, .Palette = Gray(3)};
  eight.Pixels = Rows({{2, 1, 0}, {0, 1, 2}});
  Load(b, Build(eight));
  EXPECT_EQ(b.Palette().Count(), 3);
  EXPECT_EQ(b.Palette().Colors(2), RGB(20, 20, 20));
  EXPECT_EQ(Indexes(b), (Grid{{0, 1, 2}, {2, 1, 0}}));

  // The same picture top-down.
  eight.Height = -2;
  eight.Pixels = Rows({{0, 1, 2}, {2, 1, 0}});
  Load(b, Build(eight));
  EXPECT_EQ(Indexes(b), (Grid{{0, 1, 2}, {2, 1, 0}}));

  // OS/2 core header: 8 bit with three-byte palette entries, shortened by the data offset.
  BmpSpec core{.HeaderSize = 12, .Width = 2, .Height = 1, .BitCount = 8, .Palette = Gray(4)};
  core.Pixels = Rows({{3, 1}});
  Load(b, Build(core));
  EXPECT_EQ(b.Palette().Count(), 4);
  EXPECT_EQ(Indexes(b), (Grid{{3, 1}}));
  EXPECT_EQ(b.Canvas().Pixels(0, 0), RGB(30, 30, 30));
}

TEST(BmpRead, DirectColourDepths) {
  TBitmap b;
  // 16 bit BI_RGB is 5-5-5: pure red, pure green, white, one blue step.
  BmpSpec s555{.Width = 4, .Height = 1, .BitCount = 16};
  s555.Pixels = Rows({{0x00, 0x7C, 0xE0, 0x03, 0xFF, 0x7F, 0x01, 0x00}});
  Load(b, Build(s555));
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_EQ(ColourRows(b)[0], (std::vector<TColor>{clRed, clLime, clWhite, RGB(0, 0, 8)}));

  // 16 bit bit-fields 5-6-5 after an INFO header.
  BmpSpec s565{
      .Width = 2, .Height = 1, .BitCount = 16, .Compression = 3, .Masks = {0xF800, 0x07E0, 0x001F}};
  s565.Pixels = Rows({{0xE0, 0x07, 0x00, 0xF8}});
  Load(b, Build(s565));
  EXPECT_EQ(ColourRows(b)[0], (std::vector<TColor>{clLime, clRed}));

  // 24 bit, bottom-up.
  BmpSpec s24{.Width = 1, .Height = 2, .BitCount = 24};
  s24.Pixels = Rows({{3, 2, 1}, {30, 20, 10}});
  Load(b, Build(s24));
  EXPECT_EQ(b.PixelFormat(), pf24bit);
  EXPECT_EQ(ColourRows(b), (std::vector<std::vector<TColor>>{{RGB(10, 20, 30)}, {RGB(1, 2, 3)}}));

  // 32 bit BI_RGB: the fourth byte is carried along.
  BmpSpec s32{.Width = 1, .Height = 1, .BitCount = 32};
  s32.Pixels = Rows({{1, 2, 3, 99}});
  Load(b, Build(s32));
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_EQ(b.AlphaFormat(), afIgnored);
  EXPECT_EQ(b.ScanLine(0)[3], 99);

  // 32 bit V5 bit-fields in another channel order, with alpha.
  BmpSpec v5{.HeaderSize = 124,
             .Width = 1,
             .Height = -1,
             .BitCount = 32,
             .Compression = 3,
             .Masks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}};
  v5.Pixels = Rows({{10, 20, 30, 40}});
  Load(b, Build(v5));
  EXPECT_EQ(b.AlphaFormat(), afDefined);
  EXPECT_EQ(b.Canvas().Pixels(0, 0), RGB(10, 20, 30));
  EXPECT_EQ(b.ScanLine(0)[3], 40);

  // V4 with 4-4-4-4 16-bit fields: scaled to full bytes, alpha kept.
  BmpSpec v4{.HeaderSize = 108,
             .Width = 1,
             .Height = 1,
             .BitCount = 16,
             .Compression = 3,
             .Masks = {0x0F00, 0x00F0, 0x000F, 0xF000}};
  v4.Pixels = Rows({{0x0F, 0x8F}});
  Load(b, Build(v4));
  EXPECT_EQ(b.PixelFormat(), pf32bit);
  EXPECT_EQ(b.Canvas().Pixels(0, 0), RGB(255, 0, 255));
  EXPECT_EQ(b.ScanLine(0)[3], 0x88);
}

TEST(BmpRead, Rle8AndRle4) {
  TBitmap b;
  // RLE8, 4 x 3, bottom-up: bottom row run of 3 x index 2 then EOL; middle row a delta skips
  // one pixel right and one row up; top row an absolute run 1,2,1 (padded) then end of bitmap.
  BmpSpec rle8{
      .Width = 4, .Height = 3, .BitCount = 8, .Compression = 1, .ClrUsed = 3, .Palette = Gray(3)};
  rle8.Pixels = Raw({3, 2, 0, 0, 0, 2, 1, 1, 0, 3, 1, 2, 1, 0, 0, 1});
  Load(b, Build(rle8));
  EXPECT_EQ(Indexes(b), (Grid{{0, 1, 2, 1}, {0, 0, 0, 0}, {2, 2, 2, 0}}));

  // RLE4, 5 x 2: bottom row encoded run of 5 alternating 1,2; top row absolute 3,4,5 then EOB.
  BmpSpec rle4{
      .Width = 5, .Height = 2, .BitCount = 4, .Compression = 2, .ClrUsed = 6, .Palette = Gray(6)};
  rle4.Pixels = Raw({5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 1});
  Load(b, Build(rle4));
  EXPECT_EQ(Indexes(b), (Grid{{3, 4, 5, 0, 0}, {1, 2, 1, 2, 1}}));

  // Closing the last row with an end-of-line instead of end-of-bitmap is accepted.
  BmpSpec closed{
      .Width = 1, .Height = 1, .BitCount = 8, .Compression = 1, .ClrUsed = 2, .Palette = Gray(2)};
  closed.Pixels = Raw({1, 1, 0, 0});
  Load(b, Build(closed));
  EXPECT_EQ(Indexes(b), (Grid{{1}}));
}

TEST(BmpRead, ZeroSizedImageIsEmptyNotAnError) {
  TBitmap b(3, 3, pf24bit);
  BmpSpec s{.Width = 4, .Height = 0, .BitCount = 24};
  Load(b, Build(s));
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Width(), 4);
}

TEST(BmpRead, CorruptFilesAreRefusedWithAReason) {
  const auto ok8 = [] {
    BmpSpec s{.Width = 2, .Height = 2, .BitCount = 8, .ClrUsed = 2, .Palette = Gray(2)};
    s.Pixels = Rows({{0, 1}, {1, 0}});
    return s;
  };
  const auto rle = [](Bytes data) {
    BmpSpec s{
        .Width = 4, .Height = 2, .BitCount = 8, .Compression = 1, .ClrUsed = 3, .Palette = Gray(3)};
    s.Pixels = Raw(std::move(data));
    return Build(s);
  };
  struct Case {
    const char* name;
    QByteArray data;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", QByteArray(), "does not start with"});
  cases.push_back(
      {"png", QByteArray("\x89PNG\r\n\x1a\n0000000000000000000000000000"), "does not start with"});
  cases.push_back({"header cut", Build(ok8()).left(30), "too short"});
  {
    QByteArray d = Build(ok8());
    d.chop(1);
    cases.push_back({"truncated pixels", d, "shorter than the header claims"});
  }
  {
    BmpSpec s = ok8();
    s.ClrUsed = 257;
    cases.push_back({"palette beyond 8 bits", Build(s), "larger than 8 bits per pixel allow"});
    BmpSpec t{.Width = 1, .Height = 1, .BitCount = 1, .ClrUsed = 3, .Palette = Gray(3)};
    t.Pixels = Rows({{0}});
    cases.push_back({"palette beyond 1 bit", Build(t), "larger than 1 bits per pixel allow"});
  }
  {
    BmpSpec s = ok8();
    s.Pixels = Rows({{0, 2}, {1, 0}});
    cases.push_back({"index beyond palette", Build(s), "pixel index 2 lies beyond"});
    BmpSpec t{.Width = 2, .Height = 1, .BitCount = 4, .ClrUsed = 3, .Palette = Gray(3)};
    t.Pixels = Rows({{0x13}});
    cases.push_back({"4-bit index beyond palette", Build(t), "pixel index 3 lies beyond"});
  }
  {
    BmpSpec s = ok8();
    s.Palette.pop_back();
    s.Pixels.clear();
    cases.push_back({"palette past end", Build(s), "palette of 2 entries extends past"});
  }
  cases.push_back({"rle run past row", rle({5, 1, 0, 1}), "run passes the end of row 0"});
  cases.push_back({"rle absolute past row", rle({2, 1, 0, 3, 1, 1, 1, 0}), "passes the end"});
  cases.push_back({"rle delta past image", rle({0, 2, 1, 3, 0, 1}), "delta moves past"});
  cases.push_back({"rle delta past row", rle({0, 2, 5, 0, 0, 1}), "delta moves past"});
  cases.push_back({"rle past last row", rle({0, 0, 0, 0, 1, 1}), "past the last row"});
  cases.push_back({"rle index beyond palette", rle({2, 3, 0, 1}), "pixel index 3"});
  cases.push_back({"rle no end", rle({4, 1}), "ends before the end of the image"});
  cases.push_back({"rle cut absolute", rle({0, 4, 1, 1}), "ends inside an absolute run"});
  {
    BmpSpec s{.Width = 4,
              .Height = 2,
              .BitCount = 8,
              .Compression = 1,
              .SizeImage = 100,
              .ClrUsed = 3,
              .Palette = Gray(3)};
    s.Pixels = Raw({0, 1});
    cases.push_back({"rle size claim", Build(s), "shorter than the header claims"});
  }
  {
    // Huge dimensions in a tiny file: refused before any allocation.
    BmpSpec s{.Width = 100000, .Height = 100000, .BitCount = 24};
    s.Pixels = Raw({0, 0, 0, 0});
    cases.push_back({"huge uncompressed", Build(s), "shorter than the header claims"});
    BmpSpec t{.Width = 0x7FFFFFFF, .Height = -0x7FFFFFFF, .BitCount = 32};
    cases.push_back({"absurd", Build(t), "too large"});
    BmpSpec r{.Width = 60000,
              .Height = 60000,
              .BitCount = 8,
              .Compression = 1,
              .ClrUsed = 1,
              .Palette = Gray(1)};
    r.Pixels = Raw({0, 1});
    cases.push_back({"huge rle", Build(r), "cannot come from 2 bytes of RLE data"});
  }
  {
    BmpSpec s = ok8();
    s.Planes = 2;
    cases.push_back({"planes", Build(s), "number of planes is 2"});
    s = ok8();
    s.Width = -2;
    cases.push_back({"negative width", Build(s), "negative width"});
    s = ok8();
    s.BitCount = 7;
    cases.push_back({"bit count", Build(s), "7 bits per pixel"});
    s = ok8();
    s.HeaderSize = 64;
    cases.push_back({"header size", Build(s), "unsupported header size 64"});
    s = ok8();
    s.Compression = 4;
    cases.push_back({"jpeg inside", Build(s), "compression 4"});
    s = ok8();
    s.Compression = 2;
    cases.push_back({"rle4 on 8 bit", Build(s), "RLE4 compression with 8 bits"});
    s = ok8();
    s.OffBits = 20;
    cases.push_back({"offset into headers", Build(s), "points into the headers"});
    s = ok8();
    s.OffBits = 100000;
    cases.push_back({"offset past end", Build(s), "beyond the end of the file"});
    s = ok8();
    s.Compression = 1;
    s.Height = -2;
    cases.push_back({"top-down rle", Build(s), "cannot be stored top-down"});
  }
  {
    BmpSpec s{.Width = 1,
              .Height = 1,
              .BitCount = 16,
              .Compression = 3,
              .Masks = {0xF800, 0x0FE0, 0x001F}};
    s.Pixels = Rows({{0, 0}});
    cases.push_back({"overlapping masks", Build(s), "masks overlap"});
    s.Masks = {0xF100, 0x07E0, 0x001F};
    cases.push_back({"broken mask", Build(s), "not one run of bits"});
    s.Masks = {0xF800, 0x07E0};
    s.Pixels.clear();
    cases.push_back({"masks missing", Build(s), "too short"});
  }

  for (const Case& c : cases) {
    TBitmap b(2, 2, pf24bit);
    b.Canvas().SetPixels(1, 1, clRed);
    SCOPED_TRACE(c.name);
    const QString message =
        tarn::test::ErrorText<EInvalidGraphic>([&] { LoadBothWays(b, c.data); });
    EXPECT_TRUE(message.startsWith("Bitmap image is not valid: ")) << c.name;
    EXPECT_TRUE(message.contains(QString::fromUtf8(c.reason)))
        << c.name << ": " << message.toStdString();
    // A failed read leaves the bitmap as it was.
    EXPECT_EQ(b.Width(), 2) << c.name;
    EXPECT_EQ(b.PixelFormat(), pf24bit) << c.name;
    EXPECT_EQ(b.Canvas().Pixels(1, 1), clRed) << c.name;
  }
}

TEST(BmpWrite, RoundTripOfEveryPixelFormat) {
  // pf8bit with a short palette whose pixels use every entry.
  TBitmap p8(5, 3, pf8bit);
  p8.SetPalette(TPalette({{1, 2, 3, 0}, {250, 0, 7, 0}, {9, 9, 9, 0}}));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      p8.ScanLine(y)[x] = std::uint8_t((x + y) % 3);
  TBitmap p24(3, 2, pf24bit);
  TBitmap p32(2, 2, pf32bit);
  TBitmap p32a(2, 1, pf32bit);
  p32a.SetAlphaFormat(afDefined);
  for (TBitmap* b : {&p24, &p32, &p32a})
    for (int y = 0; y < b->Height(); ++y)
      for (int i = 0; i < b->Width() * b->BytesPerPixel(); ++i)
        b->ScanLine(y)[i] = std::uint8_t(17 * i + 31 * y + 5);

  const QString folder = tarn::test::NewTempFolder();
  for (TBitmap* b : {&p8, &p24, &p32, &p32a}) {
    for (bool viaFile : {false, true}) {
      TBitmap back;
      if (viaFile) {
        b->SaveToFile(folder + "out.bmp");
        back.LoadFromFile(folder + "out.bmp");
      } else {
        back.LoadFromBytes(b->SaveToBytes());
      }
      ASSERT_EQ(back.PixelFormat(), b->PixelFormat());
      EXPECT_EQ(back.AlphaFormat(), b->AlphaFormat());
      ASSERT_EQ(back.Width(), b->Width());
      ASSERT_EQ(back.Height(), b->Height());
      if (b->PixelFormat() == pf8bit) {
        EXPECT_TRUE(back.Palette() == b->Palette());
      }
      for (int y = 0; y < b->Height(); ++y)
        EXPECT_EQ(0, std::memcmp(back.ScanLine(y), b->ScanLine(y),
                                 std::size_t(b->Width() * b->BytesPerPixel())))
            << "format " << b->PixelFormat() << " row " << y;
    }
  }
  // Only the target file is left behind: the temporary file was renamed over it.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"out.bmp"});
}

// A file larger than the writer's chunk of rows (2 MiB) is written piece by piece: the same
// bytes as the file built in memory, and read back unchanged.
TEST(BmpWrite, LargeFilesAreWrittenInPieces) {
  TBitmap big(1203, 611, pf24bit); // 3609 bytes a row, 3612 with padding, 2.2 MB
  std::mt19937 rng(7);
  for (int y = 0; y < big.Height(); ++y)
    for (int i = 0; i < big.Width() * 3; ++i)
      big.ScanLine(y)[i] = std::uint8_t(rng());
  const QString file = tarn::test::NewTempFolder() + QStringLiteral("big.bmp");
  big.SaveToFile(file);
  QFile written(file);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_TRUE(written.readAll() == big.SaveToBytes());
  TBitmap back;
  back.LoadFromFile(file);
  ExpectSameImage(big, back, "read back");
}

TEST(BmpWrite, EightBitHeaderAndIndexesPastThePalette) {
  TBitmap b(1, 1, pf8bit);
  b.SetPalette(TPalette({{0, 0, 0, 0}, {255, 255, 255, 0}}));
  QByteArray d = b.SaveToBytes();
  EXPECT_EQ(d.size(), 14 + 40 + 2 * 4 + 4);
  EXPECT_EQ(d.mid(28, 2), QByteArray("\x08\x00", 2)); // 8 bits per pixel
  EXPECT_EQ(std::uint8_t(d[46]), 2);                  // colours used

  // Pixels past a shortened palette still give a readable file (black entries added).
  b.ScanLine(0)[0] = 5;
  TBitmap back;
  back.LoadFromBytes(b.SaveToBytes());
  EXPECT_EQ(back.Palette().Count(), 6);
  EXPECT_EQ(back.Canvas().Pixels(0, 0), clBlack);
}

TEST(BmpFile, MissingFileAndUnwritableTarget) {
  const QString folder = tarn::test::NewTempFolder();
  TBitmap b;
  EXPECT_EQ(tarn::test::ErrorText<EFOpenError>([&] { b.LoadFromFile(folder + "nothing.bmp"); }),
            "Cannot open file \"" + folder + "nothing.bmp\". No such file or directory");
  TBitmap small(1, 1, pf24bit);
  EXPECT_THROW(small.SaveToFile(folder + "no/such/folder/x.bmp"), EFCreateError);

  // A save over an existing file replaces it completely.
  TBitmap big(50, 50, pf32bit);
  big.SaveToFile(folder + "x.bmp");
  small.SaveToFile(folder + "x.bmp");
  EXPECT_EQ(QFile(folder + "x.bmp").size(), small.SaveToBytes().size());
}

// A file written band by band while its bitmap is made holds WriteBmp's bytes, and replaces the
// old file only at Commit; without Commit the old file stays and nothing is left beside it.
TEST(BmpFileWriter, BandsAsTheyBecomeFinalThenTheRestAtCommit) {
  TBitmap gray(37, 50, pf8bit); // rows padded by 3 bytes
  std::vector<TPaletteEntry> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[std::size_t(i)] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0};
  gray.SetPalette(TPalette(ramp));
  TBitmap shortPalette(8, 20, pf8bit); // pixels may add palette entries: rows wait for Commit
  shortPalette.SetPalette(TPalette({{1, 2, 3, 0}, {9, 9, 9, 0}}));
  TBitmap colour(13, 21, pf24bit);
  const QString folder = tarn::test::NewTempFolder();
  const QString file = folder + QStringLiteral("x.bmp");
  const QByteArray old("old file");
  for (TBitmap* b : {&gray, &shortPalette, &colour}) {
    SCOPED_TRACE(b->PixelFormat());
    for (const bool commit : {false, true}) {
      tarn::test::PutFile(file, old);
      for (int y = 0; y < b->Height(); ++y)
        std::memset(b->ScanLine(y), 0, std::size_t(b->Width() * b->BytesPerPixel()));
      {
        TBmpFileWriter writer(file);
        const int h = b->Height();
        for (const int rows : {0, 7, 7, h / 2, h - 1}) {
          // the rows become final band by band; the writer may not look below them
          for (int y = 0; y < rows; ++y)
            for (int i = 0; i < b->Width() * b->BytesPerPixel(); ++i)
              b->ScanLine(y)[i] =
                  std::uint8_t(1 + (7 * i + 3 * y) % (b == &shortPalette ? 4 : 250));
          writer.RowsFinal(*b, rows);
          EXPECT_EQ(tarn::test::FileBytes(file), old);
        }
        for (int i = 0; i < b->Width() * b->BytesPerPixel(); ++i)
          b->ScanLine(h - 1)[i] = std::uint8_t(i);
        if (commit)
          writer.Commit(*b);
      }
      EXPECT_EQ(tarn::test::FileBytes(file), commit ? b->SaveToBytes() : old);
      EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"x.bmp"});
    }
  }
  // A bitmap that changed its size after rows were written goes to the file whole.
  TBmpFileWriter writer(file);
  writer.RowsFinal(gray, gray.Height());
  writer.Commit(colour);
  EXPECT_EQ(tarn::test::FileBytes(file), colour.SaveToBytes());
}

TEST(BmpRead, MutatedFilesNeverCrash) {
  // Random byte changes in the headers and data of valid files of every kind: each read must
  // either succeed or raise EInvalidGraphic, and never touch memory it does not own.
  std::vector<QByteArray> seeds;
  {
    BmpSpec s{.Width = 3, .Height = 2, .BitCount = 4, .ClrUsed = 5, .Palette = Gray(5)};
    s.Pixels = Rows({{0x01, 0x20}, {0x34, 0x40}});
    seeds.push_back(Build(s));
    BmpSpec r{
        .Width = 4, .Height = 3, .BitCount = 8, .Compression = 1, .ClrUsed = 3, .Palette = Gray(3)};
    r.Pixels = Raw({3, 2, 0, 0, 0, 2, 1, 1, 0, 3, 1, 2, 1, 0, 0, 1});
    seeds.push_back(Build(r));
    BmpSpec r4{
        .Width = 5, .Height = 2, .BitCount = 4, .Compression = 2, .ClrUsed = 6, .Palette = Gray(6)};
    r4.Pixels = Raw({5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 0, 1});
    seeds.push_back(Build(r4));
    BmpSpec v5{.HeaderSize = 124,
               .Width = 2,
               .Height = -1,
               .BitCount = 16,
               .Compression = 3,
               .Masks = {0x0F00, 0x00F0, 0x000F, 0xF000}};
    v5.Pixels = Rows({{1, 2, 3, 4}});
    seeds.push_back(Build(v5));
    BmpSpec core{.HeaderSize = 12, .Width = 2, .Height = 1, .BitCount = 24};
    core.Pixels = Rows({{1, 2, 3, 4, 5, 6}});
    seeds.push_back(Build(core));
    // rows that a file read puts straight into the bitmap
    BmpSpec plain8{.Width = 3, .Height = 3, .BitCount = 8, .ClrUsed = 4, .Palette = Gray(4)};
    plain8.Pixels = Rows({{0, 1, 2}, {3, 2, 1}, {1, 1, 0}});
    seeds.push_back(Build(plain8));
    BmpSpec plain32{.Width = 2, .Height = -2, .BitCount = 32};
    plain32.Pixels = Raw({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    seeds.push_back(Build(plain32));
  }
  std::mt19937 rng(99);
  int accepted = 0;
  for (const QByteArray& seed : seeds) {
    for (int k = 0; k < 2000; ++k) {
      QByteArray d = seed;
      const int changes = 1 + int(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        const int at = int(rng() % std::uint32_t(d.size()));
        d[at] = char(rng() % 3 == 0 ? 0xFF : rng() % 256);
      }
      if (rng() % 8 == 0)
        d.truncate(int(rng() % std::uint32_t(d.size())));
      TBitmap b;
      try {
        // every tenth also from a file, which must agree
        if (k % 10 == 0)
          LoadBothWays(b, d);
        else
          b.LoadFromBytes(d);
        ++accepted;
      } catch (const EInvalidGraphic&) {
      }
    }
  }
  EXPECT_GT(accepted, 0); // the mutations do not all break the files
}
