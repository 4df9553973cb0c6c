/*
 * Tests the image loader: how it picks a format from a file's first bytes or its extension, how
 * LoadGraphic hands files to a format's own loader or to the general decoder (the last flag), its
 * size limits, the gray entries and the raising ReadGraphicGray. Each test writes its input into a
 * fresh temp folder through the fixture's Put and passes the returned path to the loader. It then
 * checks the bitmap along with the captured log lines and message boxes. On the notifying paths a
 * refusal is expected as nullptr plus exactly one "Errors:" line. Broken preconditions, and
 * ReadGraphicGray, are expected to throw instead.
 */
#include "Errors.h"
#include "Graphics.h"
#include "LoaderTestUtil.h"
#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphLoader.h"
#include "cGraphLoaderWB1.h"
#include "cGraphUtilGray.h"

#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstring>

using namespace loadertest;
using namespace tarn::test;

namespace {

// Each value becomes one byte through char(v), so Bytes({7, 0, 0, 0}) is four bytes long. Values
// are meant to lie in 0..255.
QByteArray Bytes(std::initializer_list<int> Values) {
  QByteArray b;
  for (int v : Values)
    b.append(char(v));
  return b;
}

// The eight bytes a PNG starts with. The detection cases cut it to seven bytes or change its last
// byte to show that all eight must match.
const QByteArray PngSig = Bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
// A four-byte prefix followed by the word. The detection cases show that a different prefix value
// or a lower-case word is not recognised, and that fewer bytes than this head are not enough.
const QByteArray ShelterHead = Bytes({7, 0, 0, 0}) + "Shelter";

// Bitwise reflected CRC-32, as PNG chunks carry it. (0u - (crc & 1u)) is all ones when the low bit
// is set and zero otherwise, so the polynomial is XORed in without a branch. The final complement
// means an empty input gives 0xFFFFFFFF inverted, which is 0.
std::uint32_t Crc32(const QByteArray& Data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : Data) {
    crc ^= std::uint8_t(ch);
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, the order PNG stores lengths and sizes in. For example, 4000
// (0x00000FA0) gives the bytes 00 00 0F A0.
QByteArray BigEndian32(std::uint32_t V) {
  return Bytes({int(V >> 24), int((V >> 16) & 0xFF), int((V >> 8) & 0xFF), int(V & 0xFF)});
}

// A PNG of nothing but a header that claims Width x Height RGBA pixels.
QByteArray PngClaiming(std::uint32_t Width, std::uint32_t Height) {
  // mid(4) later drops the leading "IHDR" because chunk() prepends the type itself. That leaves 4
  // + 4 + 5 = 13 data bytes.
  const QByteArray body =
      QByteArray("IHDR") + BigEndian32(Width) + BigEndian32(Height) + Bytes({8, 6, 0, 0, 0});
  // The length field counts only the data, while the CRC covers type plus data. An empty IEND
  // chunk is therefore 4 + 4 + 0 + 4 = 12 bytes.
  auto chunk = [](const QByteArray& Type, const QByteArray& Data) {
    const QByteArray typed = Type + Data;
    return BigEndian32(std::uint32_t(Data.size())) + typed + BigEndian32(Crc32(typed));
  };
  // The whole file is 8 + 25 + 16 + 12 = 61 bytes, far too few to hold the pixels the header
  // claims.
  return PngSig + chunk("IHDR", body.mid(4)) + chunk("IDAT", Bytes({0x78, 0x9C, 0x03, 0x00})) +
         chunk("IEND", QByteArray());
}

// Every pixel of a 24- or 32-bit bitmap equals the image's (RGB only).
void ExpectSamePixels(const TBitmap& B, const QImage& Img) {
  // A fatal assertion inside a void helper returns only from the helper, so the calling test goes
  // on.
  ASSERT_EQ(B.Width(), Img.width());
  ASSERT_EQ(B.Height(), Img.height());
  for (int y = 0; y < Img.height(); ++y)
    for (int x = 0; x < Img.width(); ++x) {
      const QRgb p = Img.pixel(x, y);
      // Alpha is ignored. The coordinates are streamed into the failure message so a mismatch
      // names its pixel.
      EXPECT_EQ(B.Canvas().Pixels(x, y), RGB(qRed(p), qGreen(p), qBlue(p))) << x << "," << y;
    }
}

// Every test gets its own temp folder, so tests can reuse file names such as "c.png" without
// seeing each other's files.
class LoaderTest : public testing::Test {
protected:
  QString Dir = tarn::test::NewTempFolder();
  QString Put(const QString& Name, const QByteArray& Data) { return PutFile(Dir + Name, Data); }
};

} // namespace

// ---- detection -------------------------------------------------------------------------------

TEST_F(LoaderTest, DetectsEveryCodeByItsFirstBytes) {
  struct Case {
    const char* Name;
    QByteArray Data;
    int Code;
  };
  const QByteArray png = Encode(ColourImage(2, 2), "png");
  // Prefixes are matched exactly and case-sensitively. "BM" wins even when a whole PNG follows it,
  // two bytes of "BM" are enough, a single 0xFF is not a JPEG, and an empty file is unknown rather
  // than an error.
  const Case cases[] = {
      {"a.bmp", QByteArray("BM") + QByteArray(20, 'x'), gfBmp},
      {"bm-then-png.png", QByteArray("BM") + png, gfBmp},
      {"only-bm", "BM", gfBmp},
      {"lower-bm", "bm123", gfUnknown},
      {"a.png", png, gfPng},
      {"png-7-bytes", PngSig.left(7), gfUnknown},
      {"png-one-byte-off", PngSig.left(7) + Bytes({0x0B}), gfUnknown},
      {"87.gif", "GIF87a", gfGif},
      {"89.gif", "GIF89a....", gfGif},
      {"gif-lower", "gif89a", gfUnknown},
      {"a.jpg", Bytes({0xFF, 0xD8, 0xFF, 0xE0}), gfJpeg},
      {"ff-only", Bytes({0xFF}), gfUnknown},
      {"shelter", ShelterHead + "rest", gfShelter},
      {"shelter-exact", ShelterHead, gfShelter},
      {"shelter-no-length", "Shelter and more", gfUnknown},
      {"shelter-length-8", Bytes({8, 0, 0, 0}) + "Shelter", gfUnknown},
      {"shelter-lower", Bytes({7, 0, 0, 0}) + "shelter", gfUnknown},
      {"shelter-short", ShelterHead.left(10), gfUnknown},
      {"text.txt", "just some text\n", gfUnknown},
      {"empty", QByteArray(), gfUnknown},
  };
  // Each case is written first, so detection reads real bytes. The case name tags any failure.
  for (const Case& c : cases)
    EXPECT_EQ(DetectGraphFormat(Put(c.Name, c.Data)), c.Code) << c.Name;
}

// None of these paths exist, yet no box or assertion appears. The mixed-case names show that the
// extension is compared without regard to case.
TEST_F(LoaderTest, Jpeg2000AndWb1GoByExtensionWithoutTouchingTheFile) {
  // Neither file exists: the extension decides before the existence check.
  for (const char* name : {"x.jp2", "x.JP2", "x.J2k", "x.jpc"})
    EXPECT_EQ(DetectGraphFormat(Dir + name), gfJpeg2000) << name;
  for (const char* name : {"x.wb1", "x.WB1", "x.Wb1"})
    EXPECT_EQ(DetectGraphFormat(Dir + name), gfWb1) << name;
  // Whatever the content says.
  EXPECT_EQ(DetectGraphFormat(Put("png.wb1", Encode(ColourImage(2, 2), "png"))), gfWb1);
}

// TMessageBoxCapture records boxes instead of showing them, so the test can count them and read
// their text.
TEST_F(LoaderTest, MissingFileShowsTheBoxThenFailsTheAssertion) {
  TMessageBoxCapture boxes;
  const QString missing = Dir + "missing.png";
  try {
    (void)DetectGraphFormat(missing);
    FAIL() << "no error";
  } catch (const EAssertionFailed& e) {
    // The assertion reports the loader's source file, which shows it comes from the loader's own
    // precondition check.
    EXPECT_EQ(e.File(), "cGraphLoader.cpp");
  }
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text, "File does not exist!\r\n" + missing);

  // Each entry point is expected to run the same existence check, so each throws rather than
  // returning nullptr.
  for (auto load : {&LoadBmp, &LoadPng, &LoadGif, &LoadWithWic, &LoadWb1, &LoadGraphicGray})
    EXPECT_THROW((void)load(missing), EAssertionFailed);
  EXPECT_THROW((void)LoadJpeg(missing, jsFullSize), EAssertionFailed);
  EXPECT_THROW((void)LoadGraphic(missing, false, true), EAssertionFailed);
  // The precondition comes before the extension rule in LoadGraphic.
  EXPECT_THROW((void)LoadGraphic(Dir + "missing.jp2", false, true), EAssertionFailed);
  // An empty name fails too, but with its own box text, which replaces the last one checked above.
  EXPECT_THROW((void)LoadGraphic(QString(), false, true), EAssertionFailed);
  EXPECT_EQ(boxes.Last().Text, "No file specified!");
}

TEST_F(LoaderTest, UnreadableFileGivesMinusOneAndOneLogLine) {
  // Opens, but reading its first bytes fails.
  const QString name = QStringLiteral("/proc/self/mem");
  LogCapture log;
  // A read failure is reported as gfError through one log line, not as an exception or a box.
  EXPECT_EQ(DetectGraphFormat(name), gfError);
  const QStringList lines = log.Lines();
  ASSERT_EQ(lines.size(), 1);
  // The line is the category, then the exception class, then its message, and ends with " - " plus
  // the file name.
  EXPECT_TRUE(lines[0].startsWith("Errors: EReadError: ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(" - " + name)) << lines[0].toStdString();
}

// ---- dispatch --------------------------------------------------------------------------------

TEST_F(LoaderTest, BmpKeepsItsStoredFormat) {
  TBitmap b8(3, 2, pf8bit);
  // Two palette entries and pixel (1, 0) set to index 1 let the test see both the palette and the
  // index survive the round trip.
  b8.SetPalette(TPalette({{10, 20, 30, 0}, {40, 50, 60, 0}}));
  b8.ScanLine(0)[1] = 1;
  b8.SaveToFile(Dir + "p8.bmp");
  // The arguments are verbose = false and the general-decoder flag = true. A BMP takes its own
  // path either way.
  const auto got = LoadGraphic(Dir + "p8.bmp", false, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PixelFormat(), pf8bit);
  EXPECT_EQ(got->Palette(), b8.Palette());
  EXPECT_EQ(got->ScanLine(0)[1], 1);

  TBitmap b24(4, 3, pf24bit);
  b24.Canvas().SetPixels(1, 2, RGB(1, 2, 3));
  b24.SaveToFile(Dir + "p24.bin"); // any extension: the first bytes decide
  const auto got24 = LoadGraphic(Dir + "p24.bin", false, false);
  ASSERT_TRUE(got24);
  EXPECT_EQ(got24->PixelFormat(), pf24bit);
  EXPECT_EQ(got24->Canvas().Pixels(1, 2), RGB(1, 2, 3));
}

TEST_F(LoaderTest, BmpWithoutPixelsOrBrokenGivesNothing) {
  TBitmap one(1, 1, pf24bit);
  QByteArray zeroHeight = one.SaveToBytes();
  std::memset(zeroHeight.data() + 22, 0, 4); // biHeight
  {
    LogCapture log;
    // A BMP whose height is zero loads as nothing, and this is not logged as an error.
    EXPECT_EQ(LoadBmp(Put("h0.bmp", zeroHeight)), nullptr);
    EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join("\n").toStdString();
  }
  LogCapture log;
  // A 40 x 40 24-bit bitmap needs 4800 pixel bytes, so cutting it to 300 bytes leaves the header
  // but not the pixels.
  const QString cut = Put("cut.bmp", TBitmap(40, 40, pf24bit).SaveToBytes().left(300));
  EXPECT_EQ(LoadGraphic(cut, false, true), nullptr);
  const QStringList lines = log.Lines();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("Errors: EInvalidGraphic: Bitmap image is not valid: "))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[0].endsWith(" - " + cut));
}

TEST_F(LoaderTest, PngAndGifThroughTheirOwnDecodersAndTheGeneralOne) {
  const QImage img = ColourImage(5, 4);
  const QString png = Put("c.png", Encode(img, "png"));
  // Both paths must agree on format and pixels. With false the PNG goes to its own decoder, with
  // true to the general one.
  for (bool wic : {false, true}) {
    const auto b = LoadGraphic(png, false, wic);
    ASSERT_TRUE(b) << wic;
    EXPECT_EQ(b->PixelFormat(), pf24bit);
    ExpectSamePixels(*b, img);
  }
  // Alpha gives pf32bit with the alpha kept.
  QImage alpha = ColourImage(3, 3, QImage::Format_ARGB32);
  alpha.setPixel(1, 1, qRgba(10, 20, 30, 40));
  const QString apng = Put("a.png", Encode(alpha, "png"));
  for (bool wic : {false, true}) {
    const auto b = LoadGraphic(apng, false, wic);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->PixelFormat(), pf32bit);
    EXPECT_EQ(b->AlphaFormat(), afDefined);
    // Pixel x = 1 starts at byte 4 of the 32-bit row, and byte 3 of that pixel holds the alpha, so
    // 40 must come back.
    EXPECT_EQ(b->ScanLine(1)[4 + 3], 40);
  }

  // Indexes run row by row: row 0 is 0, 1, 2 and row 1 is 3, 1, 0. The second frame is all index
  // 3.
  const std::vector<std::uint8_t> f1 = {0, 1, 2, 3, 1, 0};
  const std::vector<std::uint8_t> f2 = {3, 3, 3, 3, 3, 3};
  const QString gif = Put("two.gif", MakeGif(3, 2, {f1, f2}));
  for (bool wic : {false, true}) {
    const auto b = LoadGraphic(gif, false, wic);
    ASSERT_TRUE(b) << wic;
    ASSERT_EQ(b->Width(), 3);
    // Black at (0, 0) shows that the first frame is used; the second frame would give blue there.
    EXPECT_EQ(b->Canvas().Pixels(0, 0), clBlack);
    EXPECT_EQ(b->Canvas().Pixels(1, 0), clWhite);
    EXPECT_EQ(b->Canvas().Pixels(2, 0), clRed);
    EXPECT_EQ(b->Canvas().Pixels(0, 1), clBlue);
  }
  // Starting at -1 proves the call writes the count even when that count is taken from the file.
  int frames = -1;
  ASSERT_TRUE(LoadGifFrames(gif, frames));
  EXPECT_EQ(frames, 2);
  ASSERT_TRUE(LoadGifFrames(Put("one.gif", MakeGif(3, 2, {f2})), frames));
  EXPECT_EQ(frames, 1);
  LogCapture log;
  EXPECT_EQ(LoadGifFrames(png, frames), nullptr); // a PNG is no GIF: forced decoder fails
  // On failure the count is reset to 0 and one error line is logged.
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(log.Lines().size(), 1);
}

TEST_F(LoaderTest, JpegLogsTheFastJpgLinesAndGives24Bit) {
  const QImage img = ColourImage(16, 8);
  // Content decides: a JPEG under a PNG name is a JPEG.
  const QString jpg = Put("photo.png", Encode(img, "jpeg", 95));
  // All four combinations of general decoder and verbose must give the same 24-bit result. Verbose
  // only adds a second log line.
  for (bool wic : {false, true})
    for (bool verbose : {false, true}) {
      LogCapture log;
      const auto b = LoadGraphic(jpg, verbose, wic);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->PixelFormat(), pf24bit);
      EXPECT_EQ(b->Width(), 16);
      QStringList want = {"Warnings: FastJpg not available!"};
      if (verbose)
        want << "Verbose: FastJpg not available!";
      EXPECT_EQ(log.Lines(), want) << wic << verbose;
    }
  // A gray JPEG still gives pf24bit on the JPEG path.
  const QString gray =
      Put("gray.jpg", Encode(img.convertToFormat(QImage::Format_Grayscale8), "jpeg"));
  const auto g = LoadJpeg(gray, jsFullSize);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->PixelFormat(), pf24bit);

  // No verbose line after a failed load.
  LogCapture log;
  // The first bytes make this a JPEG, so it takes the JPEG path, but the rest cannot be decoded.
  const QString bad = Put("bad.jpg", Bytes({0xFF, 0xD8}) + QByteArray(50, 'z'));
  EXPECT_EQ(LoadGraphic(bad, true, false), nullptr);
  const QStringList lines = log.Lines();
  // Only the warning and the error appear; the verbose line is written only after a successful
  // load.
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "Warnings: FastJpg not available!");
  EXPECT_TRUE(lines[1].startsWith("Errors: EInvalidGraphic: ")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].endsWith(" - " + bad));
}

TEST_F(LoaderTest, JpegScaleDividesAndRoundsUp) {
  const QString jpg = Put("s.jpg", Encode(ColourImage(65, 49), "jpeg"));
  const struct {
    TJPEGScale Scale;
    int W, H;
  } cases[] = {{jsFullSize, 65, 49}, {jsHalf, 33, 25}, {jsQuarter, 17, 13}, {jsEighth, 9, 7}};
  for (const auto& c : cases) {
    const auto b = LoadJpeg(jpg, c.Scale);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Width(), c.W);
    EXPECT_EQ(b->Height(), c.H);
    EXPECT_EQ(b->PixelFormat(), pf24bit);
  }
}

TEST_F(LoaderTest, PngUnderAJpegNameIsRefusedWithTheWarning) {
  const QByteArray png = Encode(ColourImage(2, 2), "png");
  // The list shows the JPEG-name check ignores case and also covers "jpe", "jfif" and "jp".
  for (const char* name : {"p.jpg", "p.JPG", "p.Jpeg", "p.jpe", "p.JFIF", "p.jp"}) {
    const QString file = Put(name, png);
    for (bool wic : {false, true}) {
      LogCapture log;
      EXPECT_EQ(LoadGraphic(file, false, wic), nullptr) << name;
      const QStringList lines = log.Lines();
      // The refusal is one warning line, not an error line, on both paths.
      ASSERT_EQ(lines.size(), 1) << name;
      // Standard error holds each log line on one line: the line break became blanks.
      EXPECT_EQ(lines[0].simplified(),
                "Warnings: " + file +
                    " is a PNG file with invalid file extension (jpg). You can fix this by "
                    "changing the extension from JPG to PNG.");
    }
  }
}

TEST_F(LoaderTest, Jpeg2000IsRefusedByExtension) {
  // The content is a valid PNG: the extension alone decides.
  const QString file = Put("x.Jp2", Encode(ColourImage(2, 2), "png"));
  // ErrorText returns the message of the exception its callable throws.
  EXPECT_EQ(ErrorText<Exception>([&] { (void)LoadGraphic(file, false, true); }),
            "Jpeg2000 not supported yet on Win 64 bit!");
  // The gray entry lets this refusal escape as an exception instead of returning nullptr.
  EXPECT_THROW((void)LoadGraphicGray(file), Exception);
}

TEST_F(LoaderTest, GeneralCodecsDecodeWhatThePluginsKnow) {
  const QImage img = ColourImage(6, 5);
  struct Case {
    const char* Name;
    QByteArray Data;
  };
  // TGA: Qt reads it but has no writer; an uncompressed true-colour file, bottom-up rows.
  QByteArray tga = Bytes({0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 5, 0, 24, 0});
  // Pixels are written blue, green, red, as the 24-bit true-colour layout of this format stores
  // them.
  for (int y = 4; y >= 0; --y)
    for (int x = 0; x < 6; ++x) {
      const QRgb p = img.pixel(x, y);
      tga += Bytes({qBlue(p), qGreen(p), qRed(p)});
    }
  // The literal has 17 characters, so a length of 18 also takes its terminating zero byte.
  tga += QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.", 18); // 2.0 footer
  const Case cases[] = {
      {"a.tif", Encode(img, "tiff")},
      {"a.webp", Encode(img, "webp", 100)},
      {"a.ico", Encode(img, "ico")},
      {"a.ppm", Encode(img, "ppm")},
      {"a.tga", tga},
      {"tiff-named.dat", Encode(img, "tiff")},      // the content decides
      {"webp-named.png", Encode(img, "webp", 100)}, // not a PNG by its first bytes
  };
  for (const Case& c : cases) {
    LogCapture log;
    const auto b = LoadGraphic(Put(c.Name, c.Data), false, true);
    ASSERT_TRUE(b) << c.Name << ": " << log.Lines().join("\n").toStdString();
    // The WebP cases are treated as lossy, so only their width is checked.
    const bool lossless = QByteArray(c.Name).contains("webp") == false;
    if (lossless)
      ExpectSamePixels(*b, img);
    else
      EXPECT_EQ(b->Width(), 6);
  }
  // Gray PGM: 8-bit gray with the identity palette.
  const auto pgm =
      LoadWithWic(Put("g.pgm", Encode(img.convertToFormat(QImage::Format_Grayscale8), "pgm")));
  ASSERT_TRUE(pgm);
  EXPECT_EQ(pgm->PixelFormat(), pf8bit);
  EXPECT_TRUE(IsGrayscaleBitmap(*pgm));
}

TEST_F(LoaderTest, UndecodableFilesGiveOneLogLineAndNothing) {
  const QByteArray png = Encode(ColourImage(30, 30), "png");
  struct Case {
    const char* Name;
    QByteArray Data;
  };
  // Text and empty files are of unknown format, yet they still end in EInvalidGraphic, like the
  // cut or corrupt files of known formats.
  const Case cases[] = {
      {"text.txt", "hello, this is no image\n"},
      {"empty.dat", QByteArray()},
      {"cut.png", png.left(png.size() / 2)},
      {"header-only.png", PngSig},
      {"corrupt.gif", QByteArray("GIF89a") + QByteArray(40, '\xEE')},
      {"corrupt.tif", QByteArray("II*\0", 4) + QByteArray(60, '\x7F')},
  };
  for (const Case& c : cases)
    for (bool wic : {false, true}) {
      // The file is rewritten on each pass of the inner loop, so both paths read identical bytes.
      const QString file = Put(c.Name, c.Data);
      LogCapture log;
      EXPECT_EQ(LoadGraphic(file, false, wic), nullptr) << c.Name;
      const QStringList lines = log.Lines();
      ASSERT_EQ(lines.size(), 1) << c.Name << wic;
      EXPECT_TRUE(lines[0].startsWith("Errors: EInvalidGraphic: ")) << lines[0].toStdString();
      EXPECT_TRUE(lines[0].endsWith(" - " + file)) << lines[0].toStdString();
    }
}

TEST_F(LoaderTest, SizeWindowOfTheDedicatedPathsOnly) {
  // 32768 is inside the window, 32769 and 40000 are not.
  const QString edge = Put("edge.png", Encode(ColourImage(32768, 1), "png"));
  EXPECT_TRUE(LoadPng(edge));
  for (int w : {32769, 40000}) {
    const QString png = Put("wide.png", Encode(ColourImage(w, 1), "png"));
    const QString jpg = Put("wide.jpg", Encode(ColourImage(w, 2), "jpeg"));
    LogCapture log;
    EXPECT_EQ(LoadPng(png), nullptr);
    EXPECT_EQ(LoadJpeg(jpg, jsFullSize), nullptr);
    // The dedicated loaders refuse silently, with no log line at all.
    EXPECT_TRUE(log.Lines().isEmpty());
    // The general decoder has no window.
    const auto b = LoadGraphic(jpg, false, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Width(), w);
    ASSERT_TRUE(LoadWithWic(png));
  }
  // Halving brings a 40000-wide JPEG into the window.
  const auto half = LoadJpeg(Dir + "wide.jpg", jsHalf);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->Width(), 20000);
}

TEST_F(LoaderTest, ASmallFileThatClaimsALargeImageIsRefusedBeforeDecoding) {
  // 4000 x 4000 pixels are more than the 32 MiB every file may have, and more than a few
  // hundred bytes of these formats can code. (tests of the memory bound itself replay the
  // kept files of fuzz/regressions/ in a process with a limited address space.)
  const QByteArray jpeg = ClaimingJpeg(4000, 4000, 178);
  // ClaimingJpeg is asked for an exact byte count, and this checks that it delivered one, because
  // the expected message quotes that count.
  ASSERT_EQ(jpeg.size(), 178);
  // The header claims 4000 x 4000, as the expected message below states.
  QByteArray gif = QByteArray("GIF89a") + Bytes({0xA0, 0x0F, 0xA0, 0x0F, 0x80, 0, 0}) +
                   QByteArray(6, '\0') + ',' + Bytes({0, 0, 0, 0, 0xA0, 0x0F, 0xA0, 0x0F, 0}) +
                   Bytes({2, 2, 0x4C, 0x01, 0}) + ';';
  const struct Case {
    const char* Name;
    QByteArray Data;
    const char* Format;
  } cases[] = {
      {"claim.jpg", jpeg, "JPEG"},
      {"claim.png", PngClaiming(4000, 4000), "PNG"},
      {"claim.gif", gif, "GIF"},
  };
  for (const Case& c : cases) {
    const QString file = Put(c.Name, c.Data);
    LogCapture log;
    EXPECT_EQ(LoadGraphic(file, false, true), nullptr) << c.Name;
    const QStringList lines = log.Lines();
    // The JPEG path writes its warning line first, so the refusal is compared against the last
    // line.
    ASSERT_FALSE(lines.isEmpty()) << c.Name;
    // 4000 x 4000 is 16,000,000 pixels. The message names the claim, the file size, the format and
    // the file.
    EXPECT_EQ(lines.last(),
              QStringLiteral("Errors: EInvalidGraphic: An image of 4000 x 4000 pixels "
                             "cannot come from %1 bytes of %2 data - %3")
                  .arg(c.Data.size())
                  .arg(c.Format, file));
  }
  // The dedicated PNG path refuses it the same way.
  {
    LogCapture log;
    // claim.png was written in the loop above and is read again here.
    EXPECT_EQ(LoadPng(Dir + "claim.png"), nullptr);
    EXPECT_EQ(log.Lines().size(), 1);
  }

  // The same JPEG inside a WB1 container no longer counts as loaded, and a Shelter file's
  // decoder error reaches the caller.
  const QByteArray inner = ClaimingJpeg(4000, 4000, 210);
  const QString wb1 = Put("claim.wb1", MakeWb1(inner, Wb1Signature0000, Wb1Key0000));
  TWb1Obj container;
  // Loading the container itself throws, while LoadWb1 below turns the same failure into one log
  // line and nullptr.
  EXPECT_THROW((void)container.LoadFromFile(wb1), EInvalidGraphic);
  {
    LogCapture log;
    EXPECT_EQ(LoadWb1(wb1), nullptr);
    EXPECT_EQ(log.Lines().size(), 1);
  }
  QByteArray shelter = ShelterHead + Bytes({1, 0, 0xA0, 0x0F, 0, 0, 0xA0, 0x0F, 0, 0, 15, 0, 0, 0});
  shelter += QByteArray(16 + 64 + 940, '\0');
  // The length goes into the first byte with zeros after it. This works because 178 is below 256.
  shelter += Bytes({int(jpeg.size()), 0, 0, 0}) + jpeg + "PPPP";
  // Content detection sees the Shelter head, so the extension plays no part. This path throws
  // EInvalidGraphic rather than logging it.
  EXPECT_THROW((void)LoadGraphic(Put("claim.RainDrop", shelter), false, true), EInvalidGraphic);
}

TEST_F(LoaderTest, ALargeImageOfManyMegabytesStillLoads) {
  // 16 million pixels, more than a small file may claim, in a file that holds them.
  QImage big(4096, 4096, QImage::Format_Grayscale8);
  for (int y = 0; y < big.height(); ++y)
    for (int x = 0; x < big.width(); ++x)
      big.scanLine(y)[x] = uchar((x * 7) ^ (y * 13));
  const QString file = Put("big.png", Encode(big, "png"));
  const auto bitmap = LoadGraphicGray(file);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->Width(), 4096);
  EXPECT_EQ(bitmap->Height(), 4096);
}

TEST_F(LoaderTest, AnErrorThatNamesTheFileIsLoggedWithTheNameOnce) {
  const QString file = Dir + "f.bin";
  LogCapture log;
  // The message already ends with the file name, so it is not appended a second time; the message
  // on the next line gets it appended.
  LogCaughtError(EReadError("Stream read error - " + file), file);
  LogCaughtError(EInvalidGraphic("bad data"), file);
  EXPECT_EQ(log.Lines(), (QStringList{"Errors: EReadError: Stream read error - " + file,
                                      "Errors: EInvalidGraphic: bad data - " + file}));
}

// ---- grayscale entries -----------------------------------------------------------------------

TEST_F(LoaderTest, GrayEntriesConvertColourImages) {
  const QImage img = ColourImage(7, 3);
  const QString png = Put("c.png", Encode(img, "png"));
  TBitmap reference;
  // The expected result is the bitmap's own gray conversion applied to the decoded image.
  reference.AssignQImage(img);
  ConvertToGray8(reference);

  const auto gray = LoadGraphicGray(png);
  ASSERT_TRUE(gray);
  // The target starts as a different size and format, so a pass shows that it was fully replaced.
  TBitmap into(2, 2, pf32bit);
  LoadGraphicGrayInto(png, &into);
  for (const TBitmap* b : {gray.get(), &into}) {
    EXPECT_EQ(b->PixelFormat(), pf8bit);
    EXPECT_TRUE(IsGrayscaleBitmap(*b));
    EXPECT_EQ(b->Palette(), reference.Palette());
    ASSERT_EQ(b->Width(), 7);
    for (int y = 0; y < 3; ++y)
      EXPECT_EQ(std::memcmp(b->ScanLine(y), reference.ScanLine(y), 7), 0) << y;
  }
}

TEST_F(LoaderTest, GrayEntriesKeepGrayLevelImages) {
  // An 8-bit gray PNG decodes with the identity palette: its bytes already are gray levels.
  QImage g(4, 2, QImage::Format_Grayscale8);
  for (int x = 0; x < 4; ++x) {
    g.scanLine(0)[x] = uchar(x * 80);
    g.scanLine(1)[x] = uchar(255 - x);
  }
  // The gray PNG's bytes must come back unchanged, so no conversion may remap them.
  const auto fromPng = LoadGraphicGray(Put("g.png", Encode(g, "png")));
  ASSERT_TRUE(fromPng);
  EXPECT_EQ(fromPng->PixelFormat(), pf8bit);
  for (int y = 0; y < 2; ++y)
    EXPECT_EQ(std::memcmp(fromPng->ScanLine(y), g.constScanLine(y), 4), 0);

  // A BMP with the gray ramp stays byte for byte.
  TBitmap ramp(3, 1, pf8bit);
  SetGrayPalette(ramp);
  ramp.ScanLine(0)[0] = 9;
  ramp.ScanLine(0)[2] = 200;
  ramp.SaveToFile(Dir + "ramp.bmp");
  TBitmap into;
  LoadGraphicGrayInto(Dir + "ramp.bmp", &into);
  // The whole 256-entry ramp is checked entry by entry, not just the three pixels.
  ASSERT_EQ(into.Palette().Count(), 256);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(into.Palette().Colors(i), ramp.Palette().Colors(i)) << i;
  EXPECT_EQ(std::memcmp(into.ScanLine(0), ramp.ScanLine(0), 3), 0);
}

TEST_F(LoaderTest, GrayPaletteThatIsNoRampIsConverted) {
  // Gray palettes whose indexes are not brightness: a black-and-white image (2 entries) and a
  // reversed 256-entry gray palette. Both pass the grayscale test, yet the engine needs levels.
  QImage mono(4, 1, QImage::Format_Mono);
  mono.setColor(0, qRgb(0, 0, 0));
  mono.setColor(1, qRgb(255, 255, 255));
  mono.fill(0);
  mono.setPixel(2, 0, 1);
  const auto bw = LoadGraphicGray(Put("bw.png", Encode(mono, "png")));
  ASSERT_TRUE(bw);
  // Index 1 is white and must become level 255. The next check allows black to land on 0 or 1.
  EXPECT_EQ(bw->ScanLine(0)[2], 255);
  EXPECT_LE(bw->ScanLine(0)[0], 1);

  TBitmap reversed(2, 1, pf8bit);
  std::vector<TPaletteEntry> entries(256);
  for (int i = 0; i < 256; ++i)
    entries[std::size_t(i)] = {std::uint8_t(255 - i), std::uint8_t(255 - i), std::uint8_t(255 - i),
                               0};
  reversed.SetPalette(TPalette(entries));
  reversed.ScanLine(0)[0] = 0;   // white
  reversed.ScanLine(0)[1] = 255; // black
  reversed.SaveToFile(Dir + "rev.bmp");
  TBitmap into;
  LoadGraphicGrayInto(Dir + "rev.bmp", &into);
  // In the reversed palette index 0 is white, so its level must become 255 rather than stay 0.
  EXPECT_EQ(into.ScanLine(0)[0], 255);
  EXPECT_LE(into.ScanLine(0)[1], 1);
}

TEST_F(LoaderTest, GrayEntriesOnFailure) {
  const QString text = Put("t.txt", "no image");
  {
    LogCapture log;
    EXPECT_EQ(LoadGraphicGray(text), nullptr);
    EXPECT_EQ(log.Lines().size(), 1);
  }
  // The target is untouched when nothing could be loaded.
  TBitmap target(3, 2, pf24bit);
  target.Canvas().SetPixels(2, 1, RGB(9, 8, 7));
  LogCapture log;
  EXPECT_EQ(ErrorText<EInvalidGraphic>([&] { LoadGraphicGrayInto(text, &target); }),
            "Cannot load image: " + text);
  EXPECT_EQ(target.PixelFormat(), pf24bit);
  EXPECT_EQ(target.Width(), 3);
  EXPECT_EQ(target.Canvas().Pixels(2, 1), RGB(9, 8, 7));
  TMessageBoxCapture boxes;
  // The path does not exist, so the existence check fires before the extension rule for jp2.
  EXPECT_THROW(LoadGraphicGrayInto(Dir + "x.jp2", &target), EAssertionFailed); // missing
  // A null target breaks a precondition and raises the assertion, not a load error.
  EXPECT_THROW(LoadGraphicGrayInto(text, nullptr), EAssertionFailed);
}

// Damaged files of every format: whatever a decoder makes of them, the loader answers with a
// bitmap or with nothing and at most one error line, and never crashes.
TEST_F(LoaderTest, DamagedFilesNeverCrash) {
  const QImage img = ColourImage(20, 12);
  TBitmap bmp8(20, 12, pf8bit);
  bmp8.SetPalette(TBitmap::DefaultPalette());
  const struct {
    const char* Name;
    QByteArray Data;
  } sources[] = {
      {"d.bmp", bmp8.SaveToBytes()},
      {"d.png", Encode(img, "png")},
      {"d.gif", MakeGif(3, 2, {{0, 1, 2, 3, 1, 0}})},
      {"d.jpg", Encode(img, "jpeg")},
      {"d.tif", Encode(img, "tiff")},
      {"d.webp", Encode(img, "webp")},
      {"d.ico", Encode(img, "ico")},
  };
  // A fixed seed makes every run corrupt the same bytes, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The shift drops the low bits of this modulus-2^32 generator, whose low bits repeat with
    // short periods.
    return seed >> 8;
  };
  TMessageBoxCapture boxes;
  for (const auto& s : sources)
    for (int round = 0; round < 60; ++round) {
      QByteArray data = s.Data;
      // Every third round truncates to a random length below the size. The other rounds overwrite
      // 1 to 4 random bytes; for example, round 5 overwrites 1 + 5 % 4 = 2 bytes.
      if (round % 3 == 0) {
        // Each round starts again from the intact source, so the size is never zero and the modulo
        // is defined.
        data.truncate(qsizetype(next() % std::uint32_t(data.size())));
      } else {
        for (int k = 0; k < 1 + round % 4; ++k)
          data[qsizetype(next() % std::uint32_t(data.size()))] = char(next());
      }
      const QString file = Put(s.Name, data);
      for (bool wic : {false, true}) {
        LogCapture log;
        const auto b = LoadGraphic(file, false, wic);
        // Only error lines are counted, so a JPEG round's FastJpg warning does not count against
        // it.
        const QStringList errors = log.Lines().filter(QRegularExpression("^Errors: "));
        EXPECT_LE(errors.size(), 1) << s.Name << " round " << round;
        if (!errors.isEmpty()) {
          // A bitmap may still come back from damaged data, but not together with an error line.
          EXPECT_EQ(b, nullptr);
        }
      }
    }
}

// ---- the raising entry ---------------------------------------------------------------------

// ReadGraphicGray gives what the gray entry gives, and every refusal as EImageLoadError with its
// file and reason, where the notifying path shows a box, logs a line or answers with nothing
// alone; it shows and logs nothing itself.
TEST_F(LoaderTest, ReadGraphicGrayRaisesEveryReason) {
  const QString colour = Put("c.png", Encode(ColourImage(6, 4), "png"));
  const QString jpeg = Put("c.jpg", Encode(ColourImage(6, 4), "jpeg"));
  const QString unsigned_ =
      Put("u.wb1", MakeWb1(Encode(ColourImage(6, 4), "jpeg"), "wwbb0000", Wb1Key0000));
  const QString jp2 = Put("x.jp2", Encode(ColourImage(2, 2), "png"));
  const QString named = Put("p.jpg", Encode(ColourImage(2, 2), "png"));
  const QString text = Put("t.txt", "no image");
  const QString empty = Put("e.bmp", QByteArray());
  LogCapture log;
  TMessageBoxCapture boxes;

  QStringList notes;
  // With a notes list, warnings are handed back as notes without the "Warnings: " prefix instead
  // of being logged.
  const std::unique_ptr<TBitmap> gray = ReadGraphicGray(colour, &notes);
  const std::unique_ptr<TBitmap> expected = LoadGraphicGray(colour);
  ASSERT_TRUE(gray && expected);
  // Comparing the saved bytes checks the size, palette and pixels all at once.
  EXPECT_EQ(gray->SaveToBytes(), expected->SaveToBytes());
  EXPECT_TRUE(notes.isEmpty());
  ASSERT_TRUE(ReadGraphicGray(jpeg, &notes));
  EXPECT_EQ(notes, QStringList{"FastJpg not available!"});

  const struct {
    QString File;
    const char* Reason; // the start of it
  } cases[] = {
      {Dir + "none.png", "the file does not exist"},
      {QString(), "no file name given"},
      {Dir, "the file does not exist"},
      {text, "EInvalidGraphic: "},
      {empty, "the file is empty"},
      {unsigned_, "the WB1 file has no signature this program knows"},
      {named, "a PNG file named as a JPEG file"},
      {jp2, "Exception: Jpeg2000 not supported yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File.toStdString());
    try {
      ReadGraphicGray(c.File);
      ADD_FAILURE() << "no error";
    } catch (const EImageLoadError& e) {
      EXPECT_EQ(e.FileName(), c.File);
      // Only the start of each reason is fixed, because the rest comes from the decoder or the
      // exception text.
      EXPECT_TRUE(e.Reason().startsWith(QLatin1String(c.Reason))) << e.Reason().toStdString();
      EXPECT_EQ(e.Message(), QStringLiteral("Cannot load image '%1': %2").arg(c.File, e.Reason()));
    }
  }
  // Across all eight refusals nothing was logged and no box was shown.
  EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();
  EXPECT_EQ(boxes.Count(), 0);
  // The notifying path is as it was after the raising one ran.
  EXPECT_EQ(LoadGraphicGray(text), nullptr);
  EXPECT_EQ(log.Lines().size(), 1);
}
