// An image view's own loading of a file: the image as it is, any format a decoder knows (TGA by
// its extension) and the program's own containers, and refusals that leave the picture as it was, a
// small file that claims a huge image among them.

#include "LoaderTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphLoaderRainDrop.h"
#include "cGraphPicture.h"

#include <QDir>

#include <gtest/gtest.h>

using tarn::test::ErrorText;
using tarn::test::PutFile;

namespace {

// An uncompressed 24-bit TGA 2.0, rows from the top: Qt reads the format but does not write it.
QByteArray Tga(const QImage& Image) {
  QByteArray tga(18, '\0');
  tga[2] = 2;
  tga[12] = char(Image.width() & 0xFF);
  tga[13] = char(Image.width() >> 8);
  tga[14] = char(Image.height() & 0xFF);
  tga[15] = char(Image.height() >> 8);
  tga[16] = 24;
  tga[17] = 0x20;
  for (int y = 0; y < Image.height(); ++y)
    for (int x = 0; x < Image.width(); ++x) {
      const QRgb c = Image.pixel(x, y);
      tga += char(qBlue(c));
      tga += char(qGreen(c));
      tga += char(qRed(c));
    }
  return tga + QByteArray(8, '\0') + QByteArray("TRUEVISION-XFILE.", 18); // 2.0 footer
}

} // namespace

TEST(LoadPictureFile, TheImageAsItIs) {
  const QString dir = tarn::test::NewTempFolder();
  const QImage colour = loadertest::ColourImage(6, 4);
  const struct {
    const char* Name;
    QByteArray Data;
  } files[] = {{"c.bmp", loadertest::Encode(colour, "bmp")},
               {"c.png", loadertest::Encode(colour, "png")},
               {"c.tga", Tga(colour)},
               {"png-named.bin", loadertest::Encode(colour, "png")}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.Name);
    const QString file = PutFile(dir + QLatin1String(f.Name), f.Data);
    TBitmap picture;
    LoadPictureFile(file, picture);
    ASSERT_EQ(picture.Width(), 6);
    ASSERT_EQ(picture.Height(), 4);
    EXPECT_NE(picture.PixelFormat(), pf8bit); // not made gray
    for (const QPoint p : {QPoint(0, 0), QPoint(5, 3), QPoint(2, 1)}) {
      const QRgb c = colour.pixel(p);
      EXPECT_EQ(picture.Canvas().Pixels(p.x(), p.y()), RGB(qRed(c), qGreen(c), qBlue(c)));
    }
  }
}

TEST(LoadPictureFile, RefusalsLeaveThePicture) {
  const QString dir = tarn::test::NewTempFolder();
  const struct {
    const char* Name;
    QString File;
    bool Open; // EFOpenError, else EInvalidGraphic
  } cases[] = {
      {"missing", dir + QStringLiteral("none.png"), true},
      {"a folder", dir, true},
      {"no image", PutFile(dir + QStringLiteral("text.png"), "just words"), false},
      {"broken bmp", PutFile(dir + QStringLiteral("b.bmp"), QByteArray("BM") + QByteArray(60, 0)),
       false},
      // 178 bytes that claim 30000 x 30000 pixels: refused before anything is decoded.
      {"claims a huge image",
       PutFile(dir + QStringLiteral("claim.jpg"), loadertest::ClaimingJpeg(30000, 30000, 178)),
       false},
  };
  TBitmap picture;
  picture.SetSize(3, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString text =
        c.Open ? ErrorText<EFOpenError>([&] { LoadPictureFile(c.File, picture); })
               : ErrorText<EInvalidGraphic>([&] { LoadPictureFile(c.File, picture); });
    EXPECT_TRUE(text.contains(c.File)) << text.toStdString();
    EXPECT_EQ(picture.Width(), 3);
    EXPECT_EQ(picture.Height(), 2);
  }
}

// A pattern kept in a Shelter file shows in its preview as the calculation reads it; a damaged
// one is refused like any other file.
TEST(LoadPictureFile, ShelterFilesThroughTheirReader) {
  const QString dir = tarn::test::NewTempFolder();
  TRainShelter shelter;
  shelter.OrigImage = std::make_unique<TBitmap>();
  shelter.OrigImage->AssignQImage(loadertest::ColourImage(6, 4));
  const TBitmap mask(6, 4);
  shelter.SaveToFile(dir + QStringLiteral("p.RainDrop"), &mask);
  const QString file = shelter.FileName;
  TBitmap picture;
  LoadPictureFile(file, picture);
  EXPECT_EQ(picture.Width(), 6);
  EXPECT_EQ(picture.Height(), 4);

  const QByteArray bytes = tarn::test::FileBytes(file);
  const QString cut = PutFile(dir + QStringLiteral("cut.RainDrop"), bytes.left(bytes.size() / 2));
  EXPECT_TRUE(ErrorText<EInvalidGraphic>([&] { LoadPictureFile(cut, picture); }).contains(cut));
  EXPECT_EQ(picture.Width(), 6);
}
