// The file conventions of the buffered binary file stream: headers, magic numbers,
// checkpoints, the 8-bit string reads, and how the stream opens, fails and closes.

#include "TestFiles.h"
#include "TestSupport.h"
#include "ccStreamBuff.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarn::test;

namespace {

// Builds the path inside a fresh folder from NewTempFolder.
QString NewPath(const char* Name = "f.bin") {
  return tarn::test::NewTempFolder() + QString::fromLatin1(Name);
}

// The stream lives only inside the inner block, so the file is read only after the destructor has
// flushed it.
QByteArray Written(const std::function<void(TVexaBuffStream&)>& Fill) {
  const QString path = NewPath();
  {
    auto stream = TVexaBuffStream::CreateWrite(path);
    Fill(*stream);
  } // freeing the stream flushes and closes it
  return FileBytes(path);
}

std::unique_ptr<TVexaBuffStream> Reader(const QByteArray& Bytes, const char* Name = "r.bin") {
  const QString path = NewPath(Name);
  PutFile(path, Bytes);
  return TVexaBuffStream::CreateRead(path);
}

// The marker placed before each checkpoint name is 16 bytes, so a checkpoint named A gets the
// count 0x11 = 17.
const QByteArray Tag = QByteArrayLiteral("<*>Checkpoint<*>");

} // namespace

// A header is a counted signature followed by a 2-byte version, so AB with version 1 becomes
// 02000000 4142 0100. The magic number forms write their bytes with no count.
TEST(VexaBuffStream, FileConventionsWriteTheirBytes) {
  struct Case {
    const char* Name;
    std::function<void(TVexaBuffStream&)> Write;
    QByteArray Bytes;
  } cases[] = {
      {"checkpoint A", [](auto& s) { s.WriteCheckPoint("A"); }, Hex("11000000") + Tag + "A"},
      {"header AB 1", [](auto& s) { s.WriteHeader("AB", 1); }, Hex("02000000 4142 0100")},
      {"magic number", [](auto& s) { s.WriteMagicNo("XYZ"); }, QByteArray("XYZ")},
      {"magic version",
       [](auto& s) {
         // WriteMagicVer writes the MagicNo field before the version, so that field must be set
         // first.
         s.MagicNo = "XYZ";
         s.WriteMagicVer(5);
       },
       Hex("58595A 0500")},
      {"enter", [](auto& s) { s.WriteEnter(); }, Hex("0D0A")},
      {"uncounted text", [](auto& s) { s.WriteStringNoLen(QStringLiteral("\u00E9")); },
       Hex("C3A9")},
      {"uncounted 8-bit string", [](auto& s) { s.WriteStringANoLen("ab"); }, QByteArray("ab")},
      {"8-bit chars", [](auto& s) { s.WriteChars(QByteArray("ab")); }, QByteArray("ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Written(c.Write), c.Bytes);
  }
}

TEST(VexaBuffStream, CheckpointsCompareTheirName) {
  const QByteArray bytes = Hex("11000000") + Tag + "A";
  // Every check uses a fresh reader, because a read moves the position past the checkpoint.
  EXPECT_TRUE(Reader(bytes)->ReadCheckPoint("A"));
  EXPECT_FALSE(Reader(bytes)->ReadCheckPoint("B"));
  auto reader = Reader(bytes);
  EXPECT_EQ(ErrorText<Exception>([&] { reader->ReadCheckPointE("B"); }),
            QStringLiteral("Checkpoint failure! \r\nB"));
  EXPECT_NO_THROW(Reader(bytes)->ReadCheckPointE("A"));
}

TEST(VexaBuffStream, HeaderReadsReportMismatches) {
  const QByteArray header = Hex("02000000 4142 0100");
  EXPECT_EQ(Reader(header)->ReadHeader("AB"), 1);
  auto other = Reader(header);
  // A different signature gives version 0 and leaves the reader just after the signature: 4 count
  // bytes plus 2 = 6.
  EXPECT_EQ(other->ReadHeader("AC"), 0);
  EXPECT_EQ(other->Position(), 6) << "no version is read after a different signature";

  EXPECT_TRUE(Reader(header)->ReadHeaderTry("AB", 1));
  EXPECT_FALSE(Reader(header)->ReadHeaderTry("AB", 2));
  auto tried = Reader(header);
  EXPECT_FALSE(tried->ReadHeaderTry("AC", 1));
  EXPECT_EQ(tried->Position(), 6);

  EXPECT_EQ(Reader(header)->ReadHeaderVersion("AB"), 1);
  auto version = Reader(header);
  EXPECT_EQ(ErrorText<Exception>([&] { version->ReadHeaderVersion("AC"); }),
            QStringLiteral("The file signature does not match!\r\nAB/AC"));

  EXPECT_NO_THROW(Reader(header)->ReadHeader("AB", 1));
  auto strict = Reader(header);
  // The strict form throws with the file name and both signatures. A matching signature with a
  // different version throws a version message instead.
  EXPECT_EQ(ErrorText<Exception>([&] { strict->ReadHeader("AC", 1); }),
            QStringLiteral("Invalid file signature in ") + strict->FileName() +
                QStringLiteral("\r\nAC expected. AB found."));
  auto strictVersion = Reader(header);
  EXPECT_EQ(ErrorText<Exception>([&] { strictVersion->ReadHeader("AB", 12); }),
            QStringLiteral("Invalid file version in ") + strictVersion->FileName() +
                QStringLiteral("\r\n12 expected. 1 found."));
}

TEST(VexaBuffStream, MagicVersionReadsOnlyAfterAMatch) {
  // The version is read only when the first bytes equal MagicNo. On a mismatch ReadMagicVer
  // returns 0 and stands after the 3 compared bytes.
  auto match = Reader(Hex("58595A 0500"));
  match->MagicNo = "XYZ";
  EXPECT_EQ(match->ReadMagicVer(), 5);
  auto mismatch = Reader(QByteArray("XYQ\x05"));
  mismatch->MagicNo = "XYZ";
  EXPECT_EQ(mismatch->ReadMagicVer(), 0);
  EXPECT_EQ(mismatch->Position(), 3);

  EXPECT_TRUE(Reader("XYZ")->ReadMagicNo("XYZ"));
  EXPECT_FALSE(Reader("XY")->ReadMagicNo("XYZ")) << "a plain read: a short file is a mismatch";
}

TEST(VexaBuffStream, EightBitStringReads) {
  // Plain read shortened to what is there.
  auto plain = Reader("abc");
  // The plain 8-bit read returns only what remains, here 3 of the 5 bytes asked for. Zero and
  // negative lengths give empty data.
  EXPECT_EQ(plain->ReadStringA(5), QByteArray("abc"));
  EXPECT_EQ(Reader("abc")->ReadStringA(0), QByteArray());
  EXPECT_EQ(Reader("abc")->ReadStringA(-4), QByteArray());

  // Range-checked read.
  EXPECT_EQ(Reader("abc")->ReadStringAR(3), QByteArray("abc"));
  EXPECT_EQ(Reader("abc")->ReadStringAR(0), QByteArray());
  // ReadStringAR throws Exception when the file is too short, but treats a negative size as an
  // assertion failure.
  auto shortFile = Reader("abc");
  EXPECT_EQ(ErrorText<Exception>([&] { shortFile->ReadStringAR(5); }),
            QStringLiteral("TVexaBuffStream-Invalid string size: 5"));
  auto negative = Reader("abc");
  EXPECT_EQ(AssertionText([&] { negative->ReadStringAR(-1); }),
            QStringLiteral("TVexaBuffStream-String size is: -1"));

  // Counted read: the count is checked against the rest of the file.
  for (const char* bytes : {"04000000 414243", "FFFFFFFF 414243"}) {
    SCOPED_TRACE(bytes);
    // A count of 4 with 3 bytes left and a count of FFFFFFFF both exceed the rest of the file, and
    // both fail as assertions.
    auto counted = Reader(Hex(bytes));
    EXPECT_EQ(AssertionText([&] { counted->ReadStringA(); }),
              QStringLiteral("TReadCachedStream: String lenght > string size!"));
  }

  // ReadString with a length reads that many bytes of uncounted text and stops before the CR LF.
  EXPECT_EQ(Reader(Hex("4142 0D0A"))->ReadString(2), QStringLiteral("AB"));
  EXPECT_TRUE(Reader(Hex("0D0A"))->ReadEnter());
  EXPECT_FALSE(Reader(Hex("0A0D"))->ReadEnter());
  // ReadEnter takes two bytes, so a one-byte file raises EReadError instead of returning false,
  // while the reversed pair 0A0D gives false.
  EXPECT_THROW((void)Reader(Hex("0D"))->ReadEnter(), EReadError);
}

TEST(VexaBuffStream, CallerMistakesAreAssertionFailures) {
  const QString path = NewPath();
  // Opened directly with fmCreate; every call below is refused, so the file must stay empty.
  TVexaBuffStream s(path, fmCreate);
  struct Case {
    std::function<void()> Action;
    const char* Text;
  } cases[] = {
      {[&] { s.WriteHeader("", 1); }, "Signature is empty!"},
      {[&] { s.WriteHeader("AB", 0); }, "Version must be higher than 0!"},
      {[&] { s.WriteMagicNo(""); }, "Magic number is empty!"},
      {[&] { s.WriteMagicVer(1); }, "Magic number is empty!"},
      {[&] { (void)s.ReadMagicVer(); }, "MagicNo is empty!"},
      {[&] { s.WriteStringANoLen(""); }, "WriteStringA - The string is empty"},
      {[&] { s.WriteChars(QByteArray()); }, "TVexaBuffStream.WriteChars - The string is empty"},
      {[&] { (void)s.ReadHeader(""); }, "Signature is empty!"},
      {[&] { (void)s.ReadHeaderTry("", 1); }, "Signature is empty!"},
      {[&] { (void)s.ReadHeaderTry("AB", 0); }, "Version must be > 0"},
      {[&] { s.ReadHeaderVersion(""); }, "Signature is empty!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(AssertionText(c.Action), QString::fromLatin1(c.Text));
  }
  EXPECT_EQ(s.Size(), 0) << "nothing written by a refused call";

  s.MagicNo = "M";
  // A zero magic version with MagicNo set raises a plain Exception, not an assertion failure.
  EXPECT_EQ(ErrorText<Exception>([&] { s.WriteMagicVer(0); }),
            QStringLiteral("MagicVersion must be higher than 0!"));

  // The checks of the strict header read: an empty file first, then the signature.
  auto empty = Reader(QByteArray());
  // The strict header read tests for an empty file before it tests the signature, so an empty file
  // reports that even with a valid signature.
  EXPECT_EQ(AssertionText([&] { empty->ReadHeader("AB", 1); }), QStringLiteral("File is empty!"));
  auto one = Reader("x");
  EXPECT_EQ(AssertionText([&] { one->ReadHeader("", 1); }), QStringLiteral("Signature is empty!"));
}

TEST(VexaBuffStream, OpeningAndCreatingFailWithTheFileErrors) {
  const QString missing = tarn::test::NewTempFolder() + QStringLiteral("missing.bin");
  // The message quotes the path and appends the system's reason.
  EXPECT_EQ(ErrorText<EFOpenError>([&] { TVexaBuffStream::CreateRead(missing); }),
            QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing));
  const QString folder = tarn::test::NewTempFolder();
  EXPECT_TRUE(ErrorText<EFOpenError>([&] {
                // A folder cannot be opened as the file. Only the prefix is compared, so the
                // reason text that follows is not checked.
                TVexaBuffStream::CreateRead(folder);
              }).startsWith(QStringLiteral("Cannot open file \"%1\".").arg(folder)));
  const QString inMissingFolder = folder + QStringLiteral("no/such/folder/f.bin");
  EXPECT_EQ(
      ErrorText<EFCreateError>([&] { TVexaBuffStream::CreateWrite(inMissingFolder); }),
      QStringLiteral("Cannot create file \"%1\". No such file or directory").arg(inMissingFolder));
}

TEST(VexaBuffStream, ErrorsNameTheFile) {
  auto reader = Reader(Hex("01"), "named.bin");
  EXPECT_EQ(ErrorText<EReadError>([&] { reader->ReadCardinal(); }),
            QStringLiteral("Stream read error - ") + reader->FileName());
  EXPECT_TRUE(reader->FileName().endsWith(QStringLiteral("named.bin")));
  // A stream opened for reading raises EWriteError on a write, and the message names the file.
  EXPECT_EQ(ErrorText<EWriteError>([&] { reader->WriteByte(1); }),
            QStringLiteral("Stream write error - ") + reader->FileName())
      << "a stream opened for reading refuses writes";
}

TEST(VexaBuffStream, CreateWriteTruncatesAndUsesTheBufferSizes) {
  const QString path = NewPath();
  PutFile(path, QByteArray(100, 'x'));
  {
    auto writer = TVexaBuffStream::CreateWrite(path);
    // A writer buffers 32768 bytes and a reader 1048576. Creating the stream truncates the
    // 100-byte file, leaving only the single byte written.
    EXPECT_EQ(writer->BufferSize(), 32768);
    writer->WriteByte(7);
  }
  EXPECT_EQ(FileBytes(path), Hex("07"));
  EXPECT_EQ(TVexaBuffStream::CreateRead(path)->BufferSize(), 1048576);
}

// A flush that fails: /dev/full takes the open but refuses every write.
TEST(VexaBuffStream, FailingFlushIsReportedByCloseAndLoggedByTheDestructor) {
  {
    // /dev/full accepts the open, so the failure only shows when Close flushes the buffered
    // integer.
    auto stream = TVexaBuffStream::CreateWrite(QStringLiteral("/dev/full"));
    stream->WriteInteger(1);
    EXPECT_EQ(ErrorText<EWriteError>([&] { stream->Close(); }),
              QStringLiteral("Stream write error (No space left on device) - /dev/full"));
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_NO_THROW(stream->Close()) << "a second close does nothing";
    EXPECT_THROW(stream->WriteInteger(2), EWriteError) << "no writes after close";
    ::testing::internal::CaptureStderr();
  }
  // Capture starts before the block ends, so anything the destructor prints to stderr is caught
  // here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "")
      << "the error was reported by Close, not again";

  ::testing::internal::CaptureStderr();
  {
    auto stream = TVexaBuffStream::CreateWrite(QStringLiteral("/dev/full"));
    stream->WriteString(QStringLiteral("lost?"));
  }
  // Without a Close, the destructor's flush fails and the error's class and message go to stderr
  // instead of being thrown.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "EWriteError: Stream write error (No space left on device) - /dev/full\n");

  // A write larger than the buffer reaches the file at once and fails there.
  auto stream = TVexaBuffStream::CreateWrite(QStringLiteral("/dev/full"));
  // 100000 bytes exceed the 32768-byte write buffer, so PushData writes straight to the file and
  // throws at once.
  EXPECT_EQ(ErrorText<EWriteError>([&] { stream->PushData(QByteArray(100000, 'x')); }),
            QStringLiteral("Stream write error (No space left on device) - /dev/full"));
  ::testing::internal::CaptureStderr();
  stream.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing was left in the buffer";
}

// A text whose count or bytes straddle the end of the write buffer (32 KiB) and of the read
// buffer (1 MiB) at every offset.
TEST(VexaBuffStream, TextsAcrossBufferBoundaries) {
  const QString text = QStringLiteral("abcdefgh");
  // For k from 1 to 12 the prefix ends k bytes short of 1 MiB, so the string's 4-byte count and 8
  // text bytes straddle the read buffer's end at every offset. 1 MiB is 32 times 32 KiB, so a
  // write buffer end falls at the same place.
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    const int prefix = 1048576 - k;
    const QString path = NewPath();
    {
      auto writer = TVexaBuffStream::CreateWrite(path);
      writer->WritePadding(prefix);
      writer->WriteString(text);
      writer->WriteInteger(7);
    }
    const QByteArray bytes = FileBytes(path);
    // The size is the prefix plus a 4-byte count, 8 text bytes and a 4-byte integer: 16 bytes in
    // all.
    ASSERT_EQ(bytes.size(), prefix + 16);
    EXPECT_EQ(bytes.mid(prefix), Hex("08000000") + "abcdefgh" + Hex("07000000"));
    auto reader = TVexaBuffStream::CreateRead(path);
    EXPECT_EQ(reader->ReadCharsA(prefix), QByteArray(prefix, '\0'));
    EXPECT_EQ(reader->ReadString(), text);
    EXPECT_EQ(reader->ReadInteger(), 7);
  }
}
