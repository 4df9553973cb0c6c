// The version-2 header with its magic value and the checked 100-byte padding block.

#include "TestFiles.h"
#include "TestSupport.h"
#include "ccStreamBuff2.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarn::test;

namespace {

// This is a copy of the class's padding pattern, the 100 bytes that the padding tests compare
// against.
const QByteArray Pattern(TVexaBuffStream2::PaddingPattern);
// These are the bytes WriteHeader produces for "TRamLog" and version 3, as the first writer case
// confirms. The reader cases show that its parts end at offsets 4, 15 and 17.
const QByteArray RamLogHeader = Hex("72467551 07000000 5452616D4C6F67 0300");

// Runs Fill on a stream created in a fresh folder and returns the file's bytes. The stream is
// closed and destroyed inside the inner block, so its output is on disk before FileBytes reads the
// file.
QByteArray Written(const std::function<void(TVexaBuffStream2&)>& Fill) {
  const QString path = tarn::test::NewTempFolder() + QStringLiteral("w.bin");
  {
    TVexaBuffStream2 stream(path, fmCreate);
    Fill(stream);
    stream.Close();
  }
  return FileBytes(path);
}

// Each call writes its own fresh file and opens it through CreateRead, so no case sees another
// case's bytes.
std::unique_ptr<TVexaBuffStream2> Reader(const QByteArray& Bytes) {
  const QString path = tarn::test::NewTempFolder() + QStringLiteral("r.bin");
  PutFile(path, Bytes);
  return TVexaBuffStream2::CreateRead(path);
}

} // namespace

TEST(VexaBuffStream2, PaddingPatternIsTheHundredCharacters) {
  ASSERT_EQ(Pattern.size(), 100);
  EXPECT_EQ(Pattern.front(), '\x3C');
  EXPECT_EQ(Pattern.back(), '\x3E');
}

TEST(VexaBuffStream2, WritersProduceTheBytes) {
  struct Case {
    const char* Name;
    std::function<void(TVexaBuffStream2&)> Write;
    QByteArray Bytes;
  } cases[] = {
      {"header TRamLog 3", [](auto& s) { s.WriteHeader("TRamLog", 3); }, RamLogHeader},
      {"padding 10", [](auto& s) { s.WritePadding(10); }, Pattern.left(10)},
      {"padding 120", [](auto& s) { s.WritePadding(120); }, Pattern + QByteArray(20, '\0')},
      {"default padding", [](auto& s) { s.WritePaddingDef(); }, Pattern},
      {"padding 0 and -5",
       [](auto& s) {
         // Zero and negative counts write nothing, not even part of the pattern.
         s.WritePadding(0);
         s.WritePadding(-5);
       },
       QByteArray()},
  };
  // A count up to 100 writes that many pattern bytes. Past 100 the rest is zeros, so a count of
  // 120 gives the pattern plus 20 zero bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Written(c.Write), c.Bytes);
  }
  EXPECT_EQ(Pattern.left(10), QByteArray("<Quillfram"));
}

TEST(VexaBuffStream2, HeaderReadAnswersWithTrueOrFalse) {
  struct Case {
    QByteArray Bytes;
    const char* Signature;
    uint16_t Version;
    bool Result;
    int64_t Position; // where the reader stands afterwards
  } cases[] = {
      {RamLogHeader, "TRamLog", 3, true, 17},
      {RamLogHeader, "TRamLog", 2, false, 17},
      {RamLogHeader, "TRamLogX", 3, false, 15},
      {Hex("72467552") + RamLogHeader.mid(4), "TRamLog", 3, false, 4},
      {QByteArray("PK\x03\x04 something else"), "TRamLog", 3, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Signature);
    auto reader = Reader(c.Bytes);
    // A version mismatch still consumes the whole header (position 17). A wrong signature stops at
    // 15 without reading the version. A wrong magic stops at 4 before any length is read.
    EXPECT_EQ(reader->ReadHeader(c.Signature, c.Version), c.Result);
    EXPECT_EQ(reader->Position(), c.Position);
  }

  auto versioned = Reader(RamLogHeader);
  uint16_t version = 0;
  // ReadHeaderVersion accepts any stored version and hands it back, here 3.
  EXPECT_TRUE(versioned->ReadHeaderVersion("TRamLog", version));
  EXPECT_EQ(version, 3);
  auto other = Reader(RamLogHeader);
  version = 77;
  EXPECT_FALSE(other->ReadHeaderVersion("Shelter", version));
  EXPECT_EQ(version, 77) << "the version is set only on success";
}

TEST(VexaBuffStream2, HeaderReadErrors) {
  // Too short for the magic, or the version missing at the end: the read error.
  for (const QByteArray& bytes : {Hex("724675"), RamLogHeader.left(16)}) {
    auto reader = Reader(bytes);
    // Three bytes cannot hold the four-byte magic, and 16 bytes lack the second version byte. Both
    // run out of data and raise EReadError instead of returning false.
    EXPECT_THROW((void)reader->ReadHeader("TRamLog", 3), EReadError);
  }
  // The length field claims more characters than the two bytes that follow. That is an assertion
  // failure, not a read error.
  auto oversized = Reader(Hex("72467551 FF000000 5452"));
  EXPECT_EQ(AssertionText([&] { (void)oversized->ReadHeader("TRamLog", 3); }),
            QStringLiteral("TReadCachedStream: String lenght > string size!"));
  auto reader = Reader(RamLogHeader);
  EXPECT_EQ(AssertionText([&] { (void)reader->ReadHeader("", 3); }),
            QStringLiteral("Signature is empty!"));
  EXPECT_EQ(AssertionText([&] { (void)reader->ReadHeader("TRamLog", 0); }),
            QStringLiteral("Version must be > 0"));
  // Both precondition assertions fire before any byte is read, so the reader is still at 0.
  EXPECT_EQ(reader->Position(), 0);
}

TEST(VexaBuffStream2, PaddingReadChecksThePattern) {
  // Only the first 100 bytes are compared with the pattern. The 20 bytes of 0x55 after them are
  // skipped, and all 120 bytes are consumed.
  auto long120 = Reader(Pattern + QByteArray(20, '\x55'));
  EXPECT_NO_THROW(long120->ReadPaddingE(120)) << "bytes after the 100th are not examined";
  EXPECT_EQ(long120->Position(), 120);

  // A 50-byte block of arbitrary bytes passes and is consumed, so no pattern check applies to it.
  auto any50 = Reader(QByteArray(50, '\x99'));
  EXPECT_NO_THROW(any50->ReadPaddingE(50));
  EXPECT_EQ(any50->Position(), 50);

  EXPECT_NO_THROW(Reader(Pattern)->ReadPaddingDef());

  // The block is read before it is compared, so after the mismatch the position is 100 and "next"
  // is still unread.
  auto zeros = Reader(QByteArray(100, '\0') + "next");
  EXPECT_EQ(ErrorText<Exception>([&] { zeros->ReadPaddingDef(); }),
            QStringLiteral("Invalid checkpoint!!"));
  EXPECT_EQ(zeros->Position(), 100) << "the block is consumed";

  QByteArray lastWrong = Pattern;
  // Changing only the last byte still fails, so all 100 bytes take part in the comparison.
  lastWrong[99] = '!';
  EXPECT_THROW(Reader(lastWrong)->ReadPaddingDef(), Exception);

  auto nothing = Reader(QByteArray());
  // Zero and negative counts read nothing and succeed even on an empty stream.
  EXPECT_NO_THROW(nothing->ReadPaddingE(0));
  EXPECT_NO_THROW(nothing->ReadPaddingE(-1));
  // 99 bytes cannot fill the default block. Running out of data gives EReadError, not the pattern
  // Exception.
  EXPECT_THROW(Reader(Pattern.left(99))->ReadPaddingDef(), EReadError);
}

TEST(VexaBuffStream2, KeepsTheBaseFormsOfTheOtherOperations) {
  // A header, an integer and a default padding are written in sequence. They read back in the same
  // order with nothing left over.
  const QByteArray bytes = Written([](TVexaBuffStream2& s) {
    s.WriteHeader("TRamLog", 3);
    s.WriteInteger(0);
    s.WritePaddingDef();
  });
  auto reader = Reader(bytes);
  EXPECT_TRUE(reader->ReadHeader("TRamLog", 3));
  EXPECT_EQ(reader->ReadInteger(), 0);
  reader->ReadPaddingDef();
  EXPECT_EQ(reader->Position(), reader->Size());
  // The zero padding of the base class is still there for reading.
  auto base = Reader(QByteArray(3, '\x7F'));
  // The inherited ReadPadding consumes the three 0x7F bytes without raising, unlike the
  // pattern-checked forms.
  base->ReadPadding(3);
  EXPECT_EQ(base->Position(), 3);
}
