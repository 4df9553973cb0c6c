// What the memory stream adds to the shared encodings, and where it differs: copies from other
// streams, files loaded and saved whole, the unnamed checkpoint and the range-checked reads.

#include "TestFiles.h"
#include "TestSupport.h"
#include "ccStreamMem.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace tarn::test;

namespace {

// Wraps Bytes in a memory stream and rewinds it, so the first read starts at the first pushed
// byte.
std::unique_ptr<TVexaMemStream> Over(const QByteArray& Bytes) {
  auto stream = std::make_unique<TVexaMemStream>();
  stream->PushData(Bytes);
  stream->SetPosition(0);
  return stream;
}

} // namespace

TEST(VexaMemStream, AddedOperationsWriteAndReadTheirBytes) {
  TVexaMemStream s;
  s.WriteCheckPoint();
  // A checkpoint takes 20 bytes, and only its first seven are pinned here.
  EXPECT_EQ(s.Size(), 20);
  EXPECT_TRUE(s.Bytes().startsWith(Hex("10000000 3C2A3E")));
  s.WriteLF();
  EXPECT_EQ(s.Size(), 21);
  s.WriteChar('q');
  s.WriteMagicNo("MG");
  s.WriteChars(QByteArray("raw"));
  // After the checkpoint come 1 + 1 + 2 + 3 = 7 bytes. The LF, the char, the magic and the raw
  // chars are stored with no length prefix.
  EXPECT_EQ(s.Bytes().mid(20), QByteArray("\nqMGraw"));

  s.SetPosition(0);
  EXPECT_TRUE(s.ReadCheckPoint());
  EXPECT_TRUE(s.ReadLF());
  EXPECT_EQ(s.ReadChar(), 'q');
  EXPECT_TRUE(s.ReadMagicNo("MG"));
  // ReadStringA with a count reads that many raw bytes, so it matches WriteChars.
  EXPECT_EQ(s.ReadStringA(3), QByteArray("raw"));
  EXPECT_EQ(s.Position(), s.Size());

  // A different byte where an LF is expected gives false, not an error.
  EXPECT_FALSE(Over(Hex("0D"))->ReadLF());
  // The reversed form reads FF as the high byte, so the pair read as a signed 16-bit value 0xFFFE
  // is -2.
  EXPECT_EQ(Over(Hex("FFFE"))->RevReadSmallInt(), -2);
  // Twenty bytes that differ from the written checkpoint read as false rather than raising.
  EXPECT_FALSE(Over(Hex("10000000") + QByteArray("<*>Checkpoint<*!"))->ReadCheckPoint());
  // A full-length magic that does not match reads false, while one too short to compare raises
  // EReadError.
  EXPECT_FALSE(Over("MX")->ReadMagicNo("MG"));
}

TEST(VexaMemStream, ReadErrorsAndAssertions) {
  auto twoLeft = Over("ab");
  // Asking for 3 bytes when 2 remain is an Exception carrying the count. A negative count is an
  // assertion, and zero returns empty without moving.
  EXPECT_EQ(ErrorText<Exception>([&] { twoLeft->ReadStringA(3); }),
            QStringLiteral("TVexaMemStream-Invalid string size: 3"));
  EXPECT_EQ(AssertionText([&] { twoLeft->ReadStringA(-1); }),
            QStringLiteral("TVexaMemStream.ReadStringA-String size is: -1"));
  EXPECT_EQ(twoLeft->ReadStringA(0), QByteArray());
  EXPECT_EQ(twoLeft->Position(), 0);

  // A stored length of 3 with two bytes behind it and an all-ones length both end in the same
  // assertion.
  for (const char* bytes : {"03000000 6162", "FFFFFFFF 6162"}) {
    SCOPED_TRACE(bytes);
    auto counted = Over(Hex(bytes));
    EXPECT_EQ(AssertionText([&] { counted->ReadStringA(); }),
              QStringLiteral("TReadCachedStream: String lenght > string size!"));
  }

  EXPECT_THROW((void)Over("M")->ReadMagicNo("MG"), EReadError);
  auto magic = Over("MG");
  // When reading, an empty magic is an Exception, whereas writing one is an assertion.
  EXPECT_EQ(ErrorText<Exception>([&] { (void)magic->ReadMagicNo(""); }),
            QStringLiteral("Count is zero!"));
  EXPECT_THROW(Over(QByteArray())->ReadChar(), EReadError);
  EXPECT_THROW((void)Over(QByteArray())->ReadLF(), EReadError);
  // RevReadSmallInt needs two bytes, so one byte raises EReadError.
  EXPECT_THROW(Over(Hex("FF"))->RevReadSmallInt(), EReadError);
  EXPECT_EQ(ErrorText<EReadError>([] { Over(QByteArray())->ReadByte(); }),
            QStringLiteral("Stream read error"));

  TVexaMemStream s;
  EXPECT_EQ(AssertionText([&] { s.WriteMagicNo(""); }), QStringLiteral("Magic number is empty!"));
  EXPECT_EQ(AssertionText([&] { s.WriteChars(QByteArray()); }),
            QStringLiteral("TVexaMemStream.WriteChars - The string is empty"));
  // Neither rejected write adds anything to the stream.
  EXPECT_EQ(s.Size(), 0);
}

TEST(VexaMemStream, CreateFromStreamCopiesFromTheStart) {
  TMemoryStream source;
  source.WriteBuffer("0123456789", 10);
  source.SetPosition(0);
  auto copy = TVexaMemStream::CreateFromStream(&source);
  EXPECT_EQ(copy->Bytes(), QByteArray("0123456789"));
  // The copy is rewound to 0 after it is filled.
  EXPECT_EQ(copy->Position(), 0);

  // CreateFromStream copies only from position 0, so a source moved to 4 is refused with
  // EReadError.
  source.SetPosition(4);
  EXPECT_THROW(TVexaMemStream::CreateFromStream(&source), EReadError)
      << "a source that does not stand at its start";

  TMemoryStream empty;
  // An empty source gives an empty copy, not an error.
  EXPECT_EQ(TVexaMemStream::CreateFromStream(&empty)->Size(), 0);
  EXPECT_EQ(AssertionText([] { TVexaMemStream::CreateFromStream(nullptr); }),
            QStringLiteral("Assertion failure"));
}

TEST(VexaMemStream, CreateFromStreamPosCopiesTheRestAndPutsTheSourceBack) {
  TVexaMemStream source;
  source.PushData(QByteArray("0123456789"));
  source.SetPosition(4);
  // The copy runs from the source's current position to its end. From position 4 of 10 bytes that
  // is the last six, and the source is set back to 4.
  auto copy = TVexaMemStream::CreateFromStreamPos(&source);
  EXPECT_EQ(copy->Bytes(), QByteArray("456789"));
  EXPECT_EQ(copy->Position(), 0);
  EXPECT_EQ(source.Position(), 4);

  source.SetPosition(10);
  // A source at its end has nothing to copy, which is an assertion here, unlike the empty source
  // CreateFromStream accepts.
  EXPECT_EQ(AssertionText([&] { TVexaMemStream::CreateFromStreamPos(&source); }),
            QStringLiteral("TVexaMemStream - Nothing to copy!"));
  EXPECT_EQ(AssertionText([] { TVexaMemStream::CreateFromStreamPos(nullptr); }),
            QStringLiteral("Assertion failure"));
}

TEST(VexaMemStream, SaveToFileAndLoadFromFile) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + QStringLiteral("mem.bin");
  QByteArray all;
  for (int i = 0; i < 256; ++i)
    all.append(static_cast<char>(i));
  // 256 × 300 = 76,800 bytes, which spans three 32 KiB blocks, the last one partial.
  all = all.repeated(300); // more than one 32 KiB buffer
  auto written = Over(all);
  written->SaveToFile(path);
  EXPECT_EQ(FileBytes(path), all);
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList({"mem.bin"}))
      << "no temporary file is left";

  TVexaMemStream loaded;
  loaded.PushData(QByteArray("old"));
  loaded.SetPosition(1);
  // LoadFromFile replaces all of the old content but keeps the position, here 1.
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Bytes(), all);
  EXPECT_EQ(loaded.Position(), 1) << "loading does not rewind";

  const QString emptyFile = folder + QStringLiteral("empty.bin");
  PutFile(emptyFile, QByteArray());
  // After an empty file is loaded, position 1 lies beyond the end, and the stream then stands at
  // 0.
  loaded.LoadFromFile(emptyFile);
  EXPECT_EQ(loaded.Size(), 0);
  EXPECT_EQ(loaded.Position(), 0);
}

TEST(VexaMemStream, FileErrorsKeepTheContent) {
  const QString folder = tarn::test::NewTempFolder();
  auto s = Over("keep");
  const QString missing = folder + QStringLiteral("missing.bin");
  EXPECT_EQ(ErrorText<EFOpenError>([&] { s->LoadFromFile(missing); }),
            QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing));
  // A failed load leaves the previous content untouched.
  EXPECT_EQ(s->Bytes(), QByteArray("keep"));

  const QString inMissingFolder = folder + QStringLiteral("nope/out.bin");
  EXPECT_TRUE(ErrorText<EFCreateError>([&] {
                s->SaveToFile(inMissingFolder);
              }).startsWith(QStringLiteral("Cannot create file \"%1\".").arg(inMissingFolder)));
  // A save that cannot create its file leaves nothing behind.
  EXPECT_FALSE(QFile::exists(inMissingFolder));
}
