/*
 * Tests how TRainShelter reads and writes the Shelter (.RainDrop) format against the exact bytes
 * it writes. The layout is a 13-byte length-prefixed name with a version byte, little-endian width
 * and height, five parameter integers, 1004 zero bytes, the JPEG length, the JPEG, a four-byte
 * marker, and one mask byte per pixel in column order. Each test saves through the fixture into a
 * fresh temporary folder, then checks the bytes or patches fields at fixed offsets. Together they
 * cover round trips, range and read errors, extension handling, and LoadGraphic detecting the
 * format by its header.
 */
#include "Errors.h"
#include "LoaderTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphLoader.h"
#include "cGraphLoaderRainDrop.h"
#include "cGraphLoaderWB1.h"

#include <QDir>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace loadertest;
using namespace tarn::test;

namespace {

// File fields are little-endian 32-bit integers; these two helpers read one, or overwrite one in
// place, at a byte offset.
std::int32_t I32At(const QByteArray& B, int Offset) {
  return qFromLittleEndian<std::int32_t>(B.constData() + Offset);
}

void PutI32(QByteArray& B, int Offset, std::int32_t V) {
  qToLittleEndian<std::int32_t>(V, B.data() + Offset);
}

// Width and height follow the 13-byte signature, damping is the first parameter at 21, and the
// JPEG length at 1045 is followed at 1049 by the JPEG itself.
constexpr int OffsetW = 13;
constexpr int OffsetH = 17;
constexpr int OffsetDamping = 21;
constexpr int OffsetJ = 1045;
constexpr int OffsetJpeg = 1049;

class ShelterTest : public testing::Test {
protected:
  QString Dir = tarn::test::NewTempFolder();

  // A Shelter of a W x H colour image saved with Mask; returns the file's bytes.
  QByteArray SaveShelter(int W, int H, const TBitmap& Mask, const QString& Name = "s.RainDrop") {
    TRainShelter s;
    s.OrigImage = std::make_unique<TBitmap>();
    s.OrigImage->AssignQImage(ColourImage(W, H));
    s.SaveToFile(Dir + Name, &Mask);
    EXPECT_EQ(s.FileName, Dir + Name);
    return FileBytes(Dir + Name);
  }
  QString Put(const QString& Name, const QByteArray& Data) { return PutFile(Dir + Name, Data); }
};

} // namespace

TEST_F(ShelterTest, LayoutOfA2x3Image) {
  // Only exact clFuchsia counts as masked, so the RGB(254,0,255) pixel at (0,2) is written as 0.
  TBitmap mask(2, 3, pf24bit);
  mask.Canvas().SetPixels(0, 1, clFuchsia);
  mask.Canvas().SetPixels(1, 0, clFuchsia);
  mask.Canvas().SetPixels(1, 2, clFuchsia);
  mask.Canvas().SetPixels(0, 2, RGB(254, 0, 255)); // one step off: not masked
  const QByteArray f = SaveShelter(2, 3, mask);

  const int J = I32At(f, OffsetJ);
  ASSERT_GT(J, 0);
  // For 2x3 this is 1049 bytes before the JPEG, J bytes of JPEG, 4 marker bytes and 6 mask bytes,
  // hence 1053 + J + 6.
  ASSERT_EQ(f.size(), 1053 + J + 6);
  // Bytes 0-3 hold the length 7, bytes 4-10 the name, and byte 11 the version 1 that
  // WrongSignatureOrVersionIsFalse patches.
  EXPECT_EQ(f.left(13), QByteArray("\x07\0\0\0Shelter\x01\0", 13));
  EXPECT_EQ(I32At(f, OffsetW), 2);
  EXPECT_EQ(I32At(f, OffsetH), 3);
  // A new object's parameters are the defaults.
  EXPECT_EQ(I32At(f, 21), 15);
  EXPECT_EQ(I32At(f, 25), 24);
  EXPECT_EQ(I32At(f, 29), 1);
  EXPECT_EQ(I32At(f, 33), 50);
  EXPECT_EQ(I32At(f, 37), 150);
  // The gap between the parameters and the JPEG length, bytes 41 to 1044, is written as zeros.
  EXPECT_EQ(f.mid(41, 1004), QByteArray(1004, '\0'));
  EXPECT_EQ(f.mid(OffsetJpeg, 2), QByteArray("\xFF\xD8"));
  EXPECT_EQ(f.mid(OffsetJpeg + J, 4), "PPPP");
  // Column by column: (0,0) (0,1) (0,2) (1,0) (1,1) (1,2).
  EXPECT_EQ(f.right(6), QByteArray("\0\1\0\1\0\1", 6));
  // The JPEG is the image at quality 70.
  TBitmap image;
  image.AssignQImage(ColourImage(2, 3));
  EXPECT_EQ(f.mid(OffsetJpeg, J), BitmapToJpegStream(image, 70)->Bytes());
}

TEST_F(ShelterTest, RoundTrip) {
  TBitmap mask(5, 4, pf32bit);
  mask.Canvas().Brush().SetColor(clFuchsia);
  // Rect's right and bottom are exclusive, so the fill covers x 1..2 and y 1..3, matching the
  // PixelMap check below.
  mask.Canvas().FillRect(Rect(1, 1, 3, 4));
  TRainShelter out;
  out.OrigImage = std::make_unique<TBitmap>();
  out.OrigImage->AssignQImage(ColourImage(5, 4));
  // Non-default values, including a negative frame rate and a full 32-bit interval, must come back
  // unchanged.
  out.Params.SetDamping(42);
  out.Params.TargetFPS = -7;
  out.Params.WaveAplitude = 3;
  out.Params.WaveTravelDist = 1000;
  out.Params.DropInterval = 0x12345678;
  out.SaveToFile(Dir + "r.RainDrop", &mask);

  TRainShelter in;
  ASSERT_TRUE(in.LoadFromFile(Dir + "r.RainDrop"));
  EXPECT_EQ(in.FileName, Dir + "r.RainDrop");
  EXPECT_EQ(in.Params, out.Params);
  ASSERT_TRUE(in.OrigImage);
  EXPECT_EQ(in.OrigImage->Width(), 5);
  EXPECT_EQ(in.OrigImage->Height(), 4);
  // PixelMap is indexed [x][y]: its outer size is the width and each column holds the height.
  ASSERT_EQ(in.PixelMap.size(), 5u);
  for (int x = 0; x < 5; ++x) {
    ASSERT_EQ(in.PixelMap[std::size_t(x)].size(), 4u);
    for (int y = 0; y < 4; ++y)
      EXPECT_EQ(in.PixelMap[std::size_t(x)][std::size_t(y)], x >= 1 && x < 3 && y >= 1) << x << y;
  }

  // The loader finds it by its header, whatever the extension.
  QFile::copy(Dir + "r.RainDrop", Dir + "r.png");
  const auto b = LoadGraphic(Dir + "r.png", false, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Width(), 5);
  EXPECT_EQ(DetectGraphFormat(Dir + "r.png"), gfShelter);
}

TEST_F(ShelterTest, MaskSmallerThanTheImageAndMaskBytesAboveOne) {
  TBitmap mask(1, 1, pf24bit);
  mask.Canvas().SetPixels(0, 0, clFuchsia);
  QByteArray f = SaveShelter(3, 2, mask);
  // Image pixels beyond the 1x1 mask are written as 0, so only the first byte in column order, for
  // (0,0), is 1.
  EXPECT_EQ(f.right(6), QByteArray("\1\0\0\0\0\0", 6));

  f[f.size() - 1] = 2; // any non-zero byte reads as masked
  TRainShelter s;
  ASSERT_TRUE(s.LoadFromFile(Put("m.RainDrop", f)));
  // The last byte is column 2, row 1 in column order.
  EXPECT_TRUE(s.PixelMap[2][1]);
  EXPECT_FALSE(s.PixelMap[1][1]);
}

TEST_F(ShelterTest, ParamsDampingIsASubrange) {
  RRaindropParams p;
  EXPECT_EQ(p.Damping(), 0);
  p.SetDamping(99);
  p.SetDamping(0);
  p.SetDamping(100);
  p.SetDamping(-3);
  // Setting a value outside 1..99 is ignored, so after 99 the calls with 0, 100 and -3 leave 99. A
  // default-constructed RRaindropParams reports 0 until SetDefaults gives 15, which a new
  // TRainShelter already has.
  EXPECT_EQ(p.Damping(), 99);
  p.SetDefaults();
  EXPECT_EQ(p.Damping(), 15);
  EXPECT_EQ(TRainShelter().Params, p);
}

TEST_F(ShelterTest, ReadErrors) {
  const QByteArray good = SaveShelter(2, 3, TBitmap(2, 3));
  const int J = I32At(good, OffsetJ);
  auto load = [this](const QByteArray& Data) {
    TRainShelter s;
    return s.LoadFromFile(Put("bad.RainDrop", Data));
  };
  auto expectMessage = [&](const QByteArray& Data, const QString& Message) {
    try {
      load(Data);
      ADD_FAILURE() << "no error for " << Message.toStdString();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Message);
    }
  };

  // When reading, the same 1..99 rule raises ERangeError instead of being ignored.
  for (int damping : {0, 100, -1}) {
    QByteArray f = good;
    PutI32(f, OffsetDamping, damping);
    EXPECT_THROW((void)load(f), ERangeError) << damping;
  }
  for (int offset : {OffsetW, OffsetH}) {
    QByteArray f = good;
    // A width or height equal to the minimum int32 is a range error.
    PutI32(f, offset, std::int32_t(0x80000000u));
    EXPECT_THROW((void)load(f), ERangeError);
  }
  QByteArray wider = good;
  PutI32(wider, OffsetW, 3);
  // A header width of 3 does not match the 2-pixel-wide stored image.
  expectMessage(wider, "Invalid BMP size!");
  QByteArray marker = good;
  // Overwrites the first byte of the PPPP marker that follows the JPEG.
  marker[OffsetJpeg + J] = 'Q';
  expectMessage(marker, "Invalid verification!");

  // The JPEG length: none, negative, or more than the file holds.
  for (int j : {0, -5}) {
    QByteArray f = good;
    PutI32(f, OffsetJ, j);
    EXPECT_THROW((void)load(f), EInvalidGraphic) << j;
  }
  QByteArray longJ = good;
  // A JPEG length equal to the whole file's size reads past its end.
  PutI32(longJ, OffsetJ, good.size());
  EXPECT_THROW((void)load(longJ), EReadError);

  // Ends early: in the mask, in the padding, in the header.
  for (int cut : {1, 6, int(good.size()) - 500, int(good.size()) - 12})
    EXPECT_THROW((void)load(good.left(good.size() - cut)), EReadError) << cut;
}

TEST_F(ShelterTest, WrongSignatureOrVersionIsFalse) {
  QByteArray v2 = SaveShelter(2, 3, TBitmap(2, 3));
  // Byte 11 is the version, and 2 is not accepted.
  v2[11] = 2;
  TRainShelter s;
  EXPECT_FALSE(s.LoadFromFile(Put("v2.RainDrop", v2)));
  // A refused file is not an error: no image is read, LoadShelter gives nullptr, and LoadGraphic
  // returns nullptr without logging.
  EXPECT_EQ(s.OrigImage, nullptr);
  EXPECT_EQ(LoadShelter(Dir + "v2.RainDrop"), nullptr);
  {
    LogCapture log;
    EXPECT_EQ(LoadGraphic(Dir + "v2.RainDrop", false, true), nullptr);
    EXPECT_TRUE(log.Lines().isEmpty());
  }
  QByteArray other = v2;
  other[11] = 1;
  // The version is back at 1, but the last letter of the name is changed, so the file is still
  // refused.
  other[10] = 'R';
  EXPECT_FALSE(s.LoadFromFile(Put("sig.RainDrop", other)));
}

TEST_F(ShelterTest, ErrorsPassThroughTheLoader) {
  QByteArray f = SaveShelter(2, 3, TBitmap(2, 3));
  // A height of 4 for a 3-pixel-high image; the resulting Exception propagates from all three
  // loader entry points, LoadGraphic included.
  PutI32(f, OffsetH, 4);
  const QString file = Put("h.RainDrop", f);
  EXPECT_THROW((void)LoadShelter(file), Exception);
  EXPECT_EQ(ErrorText<Exception>([&] { (void)LoadGraphic(file, false, true); }),
            "Invalid BMP size!");
  EXPECT_THROW((void)LoadGraphicGray(file), Exception);
}

TEST_F(ShelterTest, SaveForcesTheExtension) {
  const TBitmap mask(2, 2);
  // A name already ending in .RainDrop, in any letter case, is kept; otherwise the last suffix is
  // replaced (e.x.png becomes e.x.RainDrop) or added when there is none.
  const struct {
    const char* Name;
    const char* Written;
  } cases[] = {{"a.RainDrop", "a.RainDrop"}, {"b.raindrop", "b.raindrop"},
               {"c.RAINDROP", "c.RAINDROP"}, {"d.JPG", "d.RainDrop"},
               {"e.x.png", "e.x.RainDrop"},  {"f", "f.RainDrop"}};
  for (const auto& c : cases) {
    TRainShelter s;
    s.OrigImage = std::make_unique<TBitmap>(2, 2, pf24bit);
    s.FileName = Dir + c.Name;
    s.Save(&mask);
    EXPECT_EQ(s.FileName, Dir + c.Written) << c.Name;
    EXPECT_TRUE(QFile::exists(Dir + c.Written)) << c.Name;
  }
  // IsRainDropExt matches only the final suffix, case-insensitively, and needs a dot before it.
  EXPECT_TRUE(IsRainDropExt("x.rAiNdRoP"));
  EXPECT_FALSE(IsRainDropExt("x.RainDrops"));
  EXPECT_FALSE(IsRainDropExt("RainDrop"));
  EXPECT_FALSE(IsRainDropExt("x.RainDrop.bak"));
}

TEST_F(ShelterTest, SavePreconditionsAndImport) {
  TRainShelter s;
  const TBitmap mask(1, 1);
  // Saving needs both an image and a mask; a missing one is an assertion failure.
  EXPECT_THROW(s.SaveToFile(Dir + "n.RainDrop", &mask), EAssertionFailed); // no image
  s.OrigImage = std::make_unique<TBitmap>(1, 1);
  EXPECT_THROW(s.SaveToFile(Dir + "n.RainDrop", nullptr), EAssertionFailed);

  const QString png = Put("i.png", Encode(ColourImage(4, 3), "png"));
  // ImportImage takes the source path as FileName; a file that is not an image returns false,
  // drops the image and logs one line.
  EXPECT_TRUE(s.ImportImage(png));
  EXPECT_EQ(s.FileName, png);
  EXPECT_EQ(s.OrigImage->Width(), 4);
  LogCapture log;
  EXPECT_FALSE(s.ImportImage(Put("t.txt", "no image")));
  EXPECT_EQ(s.OrigImage, nullptr);
  EXPECT_EQ(log.Lines().size(), 1);
}

TEST_F(ShelterTest, AFailedSaveLeavesTheOldFile) {
  const TBitmap mask(2, 3);
  const QByteArray old = SaveShelter(2, 3, mask, "keep.RainDrop");
  // The header is written before the image turns out to be unencodable.
  TRainShelter s;
  s.OrigImage = std::make_unique<TBitmap>();
  // A default TBitmap cannot be encoded as JPEG, so the save throws partway through.
  EXPECT_THROW(s.SaveToFile(Dir + "keep.RainDrop", &mask), EInvalidGraphic);
  EXPECT_EQ(FileBytes(Dir + "keep.RainDrop"), old);
  // Hidden entries are listed too, so the folder must hold nothing but the original file after the
  // failed save.
  EXPECT_EQ(QDir(Dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"keep.RainDrop"});
}
