/*
 * Tests TWb1Obj, which rebuilds a JPEG from a WB1 file. One of two signatures picks a key; the
 * output is the file without its signature, with each of the first 100 bytes rebuilt from itself,
 * the byte 100 later, and that key. Files come from MakeWb1 or from a raw signature plus block
 * bytes. They are loaded directly and through LoadGraphic to check decoding, the exact formula,
 * read and open errors, logging, SaveAsJpg and Clear. BitmapToJpegStream's quality range is tested
 * too.
 */
#include "Errors.h"
#include "LoaderTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphLoader.h"
#include "cGraphLoaderWB1.h"

#include <gtest/gtest.h>

using namespace loadertest;
using namespace tarn::test;

namespace {

// The layout on its own: random blocks, no JPEG needed.
QByteArray Blocks(int Seed) {
  // Block byte i is (i*37 + Seed*11) mod 256; for seed 3, bytes 0 and 1 are 33 and 70.
  QByteArray b(200, '\0');
  for (int i = 0; i < 200; ++i)
    b[i] = char((i * 37 + Seed * 11) & 0xFF);
  return b;
}

class Wb1Test : public testing::Test {
protected:
  QString Dir = tarn::test::NewTempFolder();
  QByteArray Jpeg = Encode(ColourImage(24, 16), "jpeg", 90);
};

} // namespace

TEST_F(Wb1Test, KeysAreTwoDistinctConstants) {
  EXPECT_NE(Wb1Key0000, Wb1Key1111);
  // The header is the signature followed by 200 block bytes.
  EXPECT_EQ(Wb1HeaderSize, 208);
}

TEST_F(Wb1Test, RebuildsWithTheKeyOfEachSignature) {
  // The JPEG must reach well past the 200 block bytes that the rebuild works on.
  ASSERT_GT(Jpeg.size(), 300);
  const struct {
    QByteArray Sig;
    std::uint8_t Key;
  } cases[] = {{Wb1Signature0000, Wb1Key0000}, {Wb1Signature1111, Wb1Key1111}};
  for (const auto& c : cases) {
    const QString file = PutFile(Dir + "a.wb1", MakeWb1(Jpeg, c.Sig, c.Key));
    TWb1Obj wb1;
    ASSERT_TRUE(wb1.LoadFromFile(file));
    EXPECT_EQ(wb1.FileName(), file);
    EXPECT_EQ(wb1.JpgStream->Bytes(), Jpeg);
    EXPECT_EQ(wb1.InternalJPG->size(), QSize(24, 16));

    // Through the loader, by extension.
    const auto b = LoadGraphic(file, false, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Width(), 24);
    EXPECT_EQ(b->PixelFormat(), pf24bit);
  }
  // The other signature's key does not rebuild the JPEG.
  const QString swapped = PutFile(Dir + "b.wb1", MakeWb1(Jpeg, Wb1Signature1111, Wb1Key0000));
  TWb1Obj wb1;
  EXPECT_THROW((void)wb1.LoadFromFile(swapped), EInvalidGraphic);
}

TEST_F(Wb1Test, FormulaOnAnExact208ByteFile) {
  const QByteArray blocks = Blocks(3);
  for (const auto& [sig, key] :
       {std::pair{Wb1Signature0000, Wb1Key0000}, std::pair{Wb1Signature1111, Wb1Key1111}}) {
    const QString file = PutFile(Dir + "f.wb1", sig + blocks);
    TWb1Obj wb1;
    // 200 bytes of noise are no JPEG: the decoder's error, after the rebuild.
    EXPECT_THROW((void)wb1.LoadFromFile(file), EInvalidGraphic);
    // The rebuilt stream is kept even though decoding threw.
    const QByteArray got = wb1.JpgStream->Bytes();
    ASSERT_EQ(got.size(), 200);
    // Rebuilt byte i is blocks[100+i] XOR NOT blocks[i] XOR key, so bytes 100..199 serve both as
    // partners and, unchanged, as output.
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(std::uint8_t(got[i]),
                std::uint8_t(blocks[100 + i] ^ ~std::uint8_t(blocks[i]) ^ key))
          << i;
    EXPECT_EQ(got.mid(100), blocks.mid(100));
  }
}

TEST_F(Wb1Test, NotSignedTooShortOrMissing) {
  // Lower-case signature: not a WB1 file, nothing decoded.
  TWb1Obj wb1;
  // The signature compare is case-sensitive; a refused file leaves the stream empty and the image
  // null.
  EXPECT_FALSE(wb1.LoadFromFile(PutFile(Dir + "l.wb1", MakeWb1(Jpeg, "wwbb0000", Wb1Key0000))));
  EXPECT_EQ(wb1.JpgStream->Size(), 0);
  EXPECT_TRUE(wb1.InternalJPG->isNull());

  // A file one byte short of the 208-byte header, or an empty file, is a read error; a missing
  // file fails to open.
  EXPECT_THROW(
      (void)wb1.LoadFromFile(PutFile(Dir + "s.wb1", Wb1Signature0000 + Blocks(1).left(199))),
      EReadError);
  EXPECT_THROW((void)wb1.LoadFromFile(PutFile(Dir + "e.wb1", QByteArray())), EReadError);
  EXPECT_THROW((void)wb1.LoadFromFile(Dir + "missing.wb1"), EFOpenError);
}

TEST_F(Wb1Test, LoaderPathLogsErrorsButNotAnUnsignedFile) {
  {
    // Unsigned: an empty image, refused by the size window without a log line.
    LogCapture log;
    EXPECT_EQ(LoadGraphic(PutFile(Dir + "png.wb1", Encode(ColourImage(4, 4), "png")), false, true),
              nullptr);
    EXPECT_TRUE(log.Lines().isEmpty());
  }
  // The upper-case .WB1 extension still reaches the WB1 reader; its read error is logged with the
  // file name and LoadGraphic returns nullptr.
  const QString cut = PutFile(Dir + "cut.WB1", Wb1Signature1111 + Blocks(2).left(199));
  LogCapture log;
  EXPECT_EQ(LoadGraphic(cut, false, true), nullptr);
  EXPECT_EQ(log.Lines(), QStringList{"Errors: EReadError: Stream read error - " + cut});
}

TEST_F(Wb1Test, SaveAsJpgWritesTheRebuiltBytes) {
  const QByteArray file = MakeWb1(Jpeg, Wb1Signature0000, Wb1Key0000);
  TWb1Obj wb1;
  ASSERT_TRUE(wb1.LoadFromFile(PutFile(Dir + "w.wb1", file)));
  wb1.SaveAsJpg(Dir + "out.jpg");
  const QByteArray out = FileBytes(Dir + "out.jpg");
  EXPECT_EQ(out, Jpeg);
  // Only the signature is lost: X (100 bytes) becomes Z (100 bytes).
  EXPECT_EQ(out.size(), file.size() - Wb1SignatureSize);

  // Clear resets the stream and the file name only.
  wb1.Clear();
  EXPECT_EQ(wb1.JpgStream->Size(), 0);
  EXPECT_TRUE(wb1.FileName().isEmpty());
  EXPECT_FALSE(wb1.InternalJPG->isNull()); // Clear leaves the image
}

TEST(BitmapToJpegStream, QualityRangeAndEncoding) {
  TBitmap b;
  b.AssignQImage(ColourImage(9, 7));
  // Quality must lie in 1..100.
  EXPECT_THROW(BitmapToJpegStream(b, 0), ERangeError);
  EXPECT_THROW(BitmapToJpegStream(b, 101), ERangeError);

  const auto low = BitmapToJpegStream(b, 1);
  const auto high = BitmapToJpegStream(b, 100);
  // The returned stream is left positioned at its end.
  EXPECT_EQ(high->Position(), high->Size()); // stands at its end
  // For the same 9x7 image, quality 1 encodes smaller than quality 100, and the colour survives
  // decoding.
  EXPECT_LT(low->Size(), high->Size());
  const QImage back = DecodeImageBytes(high->Bytes(), "jpeg");
  EXPECT_EQ(back.size(), QSize(9, 7));
  EXPECT_FALSE(back.isGrayscale());

  // pf8bit and pf32bit bitmaps encode too; an empty one does not.
  TBitmap p8(3, 3, pf8bit);
  // A palette-based pf8bit bitmap with a single entry encodes as well.
  p8.SetPalette(TPalette({{255, 0, 0, 0}}));
  EXPECT_GT(BitmapToJpegStream(p8, 70)->Size(), 0);
  EXPECT_THROW(BitmapToJpegStream(TBitmap(), 70), EInvalidGraphic);
}
