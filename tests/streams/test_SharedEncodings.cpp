// The encodings that the buffered file stream and the memory stream share, run over both: the
// bytes each writer produces, and the readers over those bytes and over edge cases.

#include "TestFiles.h"
#include "TestSupport.h"
#include "ccStreamBuff.h"
#include "ccStreamMem.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace tarn::test;

namespace {

// Runs a case through the buffered file stream. Written creates a file in a fresh folder, lets
// Fill write, closes it and returns the bytes on disk. Reader stores given bytes as a file and
// opens it for reading.
struct FileKind {
  using Stream = TVexaBuffStream;
  static QByteArray Written(const std::function<void(Stream&)>& Fill) {
    const QString path = tarn::test::NewTempFolder() + QStringLiteral("w.bin");
    auto stream = Stream::CreateWrite(path);
    Fill(*stream);
    // Close flushes the write buffer, so the file holds every byte before FileBytes reads it.
    stream->Close();
    return FileBytes(path);
  }
  static std::unique_ptr<Stream> Reader(const QByteArray& Bytes) {
    const QString path = tarn::test::NewTempFolder() + QStringLiteral("r.bin");
    PutFile(path, Bytes);
    return Stream::CreateRead(path);
  }
};

// Runs the same cases over the memory stream. The written bytes come straight from Bytes, and
// Reader pushes the bytes, then rewinds to 0 so reads start at the first pushed byte.
struct MemKind {
  using Stream = TVexaMemStream;
  static QByteArray Written(const std::function<void(Stream&)>& Fill) {
    Stream stream;
    Fill(stream);
    return stream.Bytes();
  }
  static std::unique_ptr<Stream> Reader(const QByteArray& Bytes) {
    auto stream = std::make_unique<Stream>();
    stream->PushData(Bytes);
    stream->SetPosition(0);
    return stream;
  }
};

// Pairs a writer with the exact bytes it must produce and a check that reads them back. The test
// also requires the reader to end exactly on the last byte.
template <class S> struct WriteCase {
  const char* Name;
  std::function<void(S&)> Write;
  QByteArray Bytes;
  std::function<void(S&)> ReadBack;
};

template <class S> std::vector<WriteCase<S>> WriteCases() {
  const QString longAscii(300, u'x');
  const QString longUmlaut(200, u'\u00E4');
  // Counted texts begin with a 4-byte little-endian count of UTF-8 bytes, not characters. E-acute
  // is 2 bytes, giving 02000000. 300 x's give 0x12C, written as 2C010000. 200 umlauts of 2 bytes
  // each give 400 = 0x190, written as 90010000.
  return {
      {"empty text", [](S& s) { s.WriteString(QString()); }, Hex("00000000"),
       [](S& s) { EXPECT_EQ(s.ReadString(), QString()); }},
      {"text e-acute", [](S& s) { s.WriteString(QStringLiteral("\u00E9")); }, Hex("02000000 C3A9"),
       [](S& s) { EXPECT_EQ(s.ReadString(), QStringLiteral("\u00E9")); }},
      {"text beyond a surrogate pair",
       [](S& s) { s.WriteString(QString::fromUtf8("a\xF0\x9F\x98\x80")); },
       Hex("05000000 61 F09F9880"),
       [](S& s) { EXPECT_EQ(s.ReadString(), QString::fromUtf8("a\xF0\x9F\x98\x80")); }},
      {"long ASCII text", [=](S& s) { s.WriteString(longAscii); },
       Hex("2C010000") + QByteArray(300, 'x'), [=](S& s) { EXPECT_EQ(s.ReadString(), longAscii); }},
      {"long non-ASCII text", [=](S& s) { s.WriteString(longUmlaut); },
       Hex("90010000") + Hex("C3A4").repeated(200),
       [=](S& s) { EXPECT_EQ(s.ReadString(), longUmlaut); }},
      {"uncounted text", [](S& s) { s.WriteChars(QStringLiteral("a\u00E9")); }, Hex("61C3A9"),
       [](S& s) { EXPECT_EQ(s.ReadChars(3), QStringLiteral("a\u00E9")); }},
      {"uncounted empty text", [](S& s) { s.WriteChars(QString()); }, QByteArray(),
       [](S& s) { EXPECT_EQ(s.ReadChars(0), QString()); }},
      {"string list",
       [](S& s) {
         // A list is one counted block in which every line ends with CR LF, so two one-letter
         // lines make 6 bytes.
         s.WriteStrings({QStringLiteral("a"), QStringLiteral("b")});
       },
       Hex("06000000 610D0A 620D0A"),
       [](S& s) {
         EXPECT_EQ(s.ReadStrings(), QStringList({"a", "b"}));
       }},
      {"empty string list", [](S& s) { s.WriteStrings({}); }, Hex("00000000"),
       [](S& s) { EXPECT_TRUE(s.ReadStrings().isEmpty()); }},
      {"integer -2", [](S& s) { s.WriteInteger(-2); }, Hex("FEFFFFFF"),
       [](S& s) { EXPECT_EQ(s.ReadInteger(), -2); }},
      {"boolean true", [](S& s) { s.WriteBoolean(true); }, Hex("01"),
       [](S& s) { EXPECT_TRUE(s.ReadBoolean()); }},
      {"boolean false", [](S& s) { s.WriteBoolean(false); }, Hex("00"),
       [](S& s) { EXPECT_FALSE(s.ReadBoolean()); }},
      {"byte", [](S& s) { s.WriteByte(0xAB); }, Hex("AB"),
       [](S& s) { EXPECT_EQ(s.ReadByte(), 0xAB); }},
      {"shortint -1", [](S& s) { s.WriteShortInt(-1); }, Hex("FF"),
       [](S& s) { EXPECT_EQ(s.ReadShortInt(), -1); }},
      {"smallint -2", [](S& s) { s.WriteSmallInt(-2); }, Hex("FEFF"),
       [](S& s) { EXPECT_EQ(s.ReadSmallInt(), -2); }},
      {"word", [](S& s) { s.WriteWord(0x1234); }, Hex("3412"),
       [](S& s) { EXPECT_EQ(s.ReadWord(), 0x1234); }},
      {"cardinal", [](S& s) { s.WriteCardinal(0xF1020304u); }, Hex("040302F1"),
       [](S& s) { EXPECT_EQ(s.ReadCardinal(), 0xF1020304u); }},
      {"int64 -2", [](S& s) { s.WriteInt64(-2); }, Hex("FEFFFFFFFFFFFFFF"),
       [](S& s) { EXPECT_EQ(s.ReadInt64(), -2); }},
      {"uint64", [](S& s) { s.WriteUInt64(0x8877665544332211ull); }, Hex("1122334455667788"),
       [](S& s) { EXPECT_EQ(s.ReadUInt64(), 0x8877665544332211ull); }},
      {"single 1.0", [](S& s) { s.WriteSingle(1.0f); }, Hex("0000803F"),
       [](S& s) { EXPECT_EQ(s.ReadSingle(), 1.0f); }},
      {"double -2.5", [](S& s) { s.WriteDouble(-2.5); }, Hex("00000000000004C0"),
       [](S& s) { EXPECT_EQ(s.ReadDouble(), -2.5); }},
      {"date 1900-01-01 12:00", [](S& s) { s.WriteDate(2.5); }, Hex("0000000000000440"),
       [](S& s) { EXPECT_EQ(s.ReadDate(), 2.5); }},
      {"8-bit string", [](S& s) { s.WriteStringA(QByteArrayLiteral("AB")); }, Hex("02000000 4142"),
       [](S& s) { EXPECT_EQ(s.ReadStringA(), QByteArrayLiteral("AB")); }},
      {"empty 8-bit string", [](S& s) { s.WriteStringA(QByteArray()); }, Hex("00000000"),
       [](S& s) { EXPECT_EQ(s.ReadStringA(), QByteArray()); }},
      {"8-bit string is not converted", [](S& s) { s.WriteStringA(Hex("E9FF00")); },
       Hex("03000000 E9FF00"), [](S& s) { EXPECT_EQ(s.ReadStringA(), Hex("E9FF00")); }},
      {"pushed bytes", [](S& s) { s.PushData(Hex("0102")); }, Hex("0102"),
       [](S& s) { EXPECT_EQ(s.ReadCharsA(2), Hex("0102")); }},
      {"byte chunk", [](S& s) { s.WriteByteChunk(Hex("0A0B0C")); }, Hex("03000000 0A0B0C"),
       [](S& s) { EXPECT_EQ(s.ReadByteChunk(), Hex("0A0B0C")); }},
      {"empty byte chunk", [](S& s) { s.WriteByteChunk(QByteArray()); }, Hex("00000000"),
       [](S& s) { EXPECT_EQ(s.ReadByteChunk(), QByteArray()); }},
      {"padding 3", [](S& s) { s.WritePadding(3); }, Hex("000000"), [](S& s) { s.ReadPadding(3); }},
      {"padding 0 and -1",
       [](S& s) {
         // Zero and negative padding write nothing, and the matching reads consume nothing, so
         // this case expects no bytes at all.
         s.WritePadding(0);
         s.WritePadding(-1);
       },
       QByteArray(),
       [](S& s) {
         s.ReadPadding(0);
         s.ReadPadding(-1);
       }},
      {"padding beyond one zero block", [](S& s) { s.WritePadding(1000); }, QByteArray(1000, 0),
       [](S& s) { s.ReadPadding(1000); }},
  };
}

// Feeds fixed bytes to a reader, runs a check, and gives the position the reader must end at. That
// position can fall short of the input when a read takes fewer bytes.
template <class S> struct ReadCase {
  const char* Name;
  QByteArray Bytes;
  std::function<void(S&)> Check;
  int64_t EndPosition; // where the reader stands afterwards
};

// These unchecked reads run out of input without throwing, and missing high bytes stay 0: 05 alone
// reads as smallint 5, and 0000 reads as single 0.0. The RevRead forms take big-endian order, so
// 00000102 reads as 258.
template <class S> std::vector<ReadCase<S>> ReadCases() {
  return {
      {"any non-zero byte is true", Hex("02"), [](S& s) { EXPECT_TRUE(s.ReadBoolean()); }, 1},
      {"big-endian cardinal", Hex("00000102"), [](S& s) { EXPECT_EQ(s.RevReadCardinal(), 258u); },
       4},
      {"big-endian word", Hex("0102"), [](S& s) { EXPECT_EQ(s.RevReadWord(), 0x0102); }, 2},
      {"big-endian integer", Hex("FFFFFFFE"), [](S& s) { EXPECT_EQ(s.RevReadInteger(), -2); }, 4},
      {"short smallint keeps missing bytes 0", Hex("05"),
       [](S& s) { EXPECT_EQ(s.ReadSmallInt(), 5); }, 1},
      {"shortint at the end is 0", QByteArray(), [](S& s) { EXPECT_EQ(s.ReadShortInt(), 0); }, 0},
      {"short single keeps missing bytes 0", Hex("0000"),
       [](S& s) { EXPECT_EQ(s.ReadSingle(), 0.0f); }, 2},
      {"short double keeps missing bytes 0", Hex("000000000000F0"),
       [](S& s) { EXPECT_EQ(s.ReadDouble(), std::bit_cast<double>(0x00F0000000000000ull)); }, 7},
      {"uncounted text of length 0", Hex("41"), [](S& s) { EXPECT_EQ(s.ReadChars(0), QString()); },
       0},
      {"uncounted text of negative length", Hex("41"),
       [](S& s) { EXPECT_EQ(s.ReadChars(-3), QString()); }, 0},
      {"lines split at CR LF, CR and LF", Hex("08000000 610D0A620D630A64"),
       [](S& s) {
         // CR LF, a lone CR and a lone LF each end a line, and the text after the last break (d)
         // still forms a line. The 4-byte count plus 8 bytes puts the end at 12.
         EXPECT_EQ(s.ReadStrings(), QStringList({"a", "b", "c", "d"}));
       },
       12},
      {"a lone line break is one empty line", Hex("02000000 0D0A"),
       [](S& s) { EXPECT_EQ(s.ReadStrings(), QStringList({""})); }, 6},
      {"reading lines replaces the list", Hex("01000000 7A"),
       [](S& s) {
         // The list passed in is emptied before filling, so the old entries do not survive.
         QStringList list{"old", "lines"};
         s.ReadStrings(list);
         EXPECT_EQ(list, QStringList({"z"}));
       },
       5},
      {"whole stream as bytes", Hex("010203"),
       [](S& s) {
         // AsBytes returns the whole stream from its start, not just the rest after the byte
         // already read, and leaves the position at 3.
         s.ReadByte();
         EXPECT_EQ(s.AsBytes(), Hex("010203"));
       },
       3},
      {"whole stream as 8-bit string", Hex("4142"),
       [](S& s) { EXPECT_EQ(s.AsString(), QByteArrayLiteral("AB")); }, 2},
      {"whole stream as Latin-1 text", Hex("41E9"),
       [](S& s) { EXPECT_EQ(s.AsStringU(), QStringLiteral("A\u00E9")); }, 2},
      {"empty stream as bytes", QByteArray(), [](S& s) { EXPECT_TRUE(s.AsBytes().isEmpty()); }, 0},
  };
}

// Holds bytes and an action that must raise EReadError with the stream read error text.
template <class S> struct FailCase {
  const char* Name;
  QByteArray Bytes;
  std::function<void(S&)> Action;
};

// Checked reads that run out of bytes, and counts that promise more than the stream holds.
template <class S> std::vector<FailCase<S>> ReadErrorCases() {
  // Text counts are signed: FFFFFF7F is the largest positive 32-bit count and FEFFFFFF is -2, and
  // each must raise EReadError.
  return {
      {"byte at the end", QByteArray(), [](S& s) { s.ReadByte(); }},
      {"boolean at the end", QByteArray(), [](S& s) { s.ReadBoolean(); }},
      {"word short", Hex("01"), [](S& s) { s.ReadWord(); }},
      {"cardinal short", Hex("010203"), [](S& s) { s.ReadCardinal(); }},
      {"integer short", Hex("010203"), [](S& s) { s.ReadInteger(); }},
      {"int64 short", Hex("01020304050607"), [](S& s) { s.ReadInt64(); }},
      {"uint64 short", Hex("01"), [](S& s) { s.ReadUInt64(); }},
      {"date short", Hex("01020304050607"), [](S& s) { s.ReadDate(); }},
      {"big-endian word short", Hex("01"), [](S& s) { s.RevReadWord(); }},
      {"big-endian cardinal short", Hex("01"), [](S& s) { s.RevReadCardinal(); }},
      {"big-endian integer short", Hex("01"), [](S& s) { s.RevReadInteger(); }},
      {"text count beyond the end", Hex("05000000 41424344"), [](S& s) { s.ReadString(); }},
      {"huge text count", Hex("FFFFFF7F 4142"), [](S& s) { s.ReadString(); }},
      {"negative text count", Hex("FEFFFFFF 4142"), [](S& s) { s.ReadString(); }},
      {"uncounted text short", Hex("4142"), [](S& s) { s.ReadChars(3); }},
      {"huge byte chunk count", Hex("FFFFFFFF 01"), [](S& s) { s.ReadByteChunk(); }},
      {"byte chunk short", Hex("04000000 010203"), [](S& s) { s.ReadByteChunk(); }},
      {"8-bit chars short", Hex("0102"), [](S& s) { s.ReadCharsA(3); }},
      {"8-bit chars negative", Hex("0102"), [](S& s) { s.ReadCharsA(-1); }},
      {"padding beyond the end", Hex("0000"), [](S& s) { s.ReadPadding(3); }},
  };
}

} // namespace

// The fixture is empty; TYPED_TEST_SUITE runs each test below once with FileKind and once with
// MemKind as TypeParam.
template <class Kind> class SharedEncodings : public ::testing::Test {};
using Kinds = ::testing::Types<FileKind, MemKind>;
TYPED_TEST_SUITE(SharedEncodings, Kinds);

TYPED_TEST(SharedEncodings, WritersProduceTheBytesAndReadersTakeThemBack) {
  using S = typename TypeParam::Stream;
  for (const auto& c : WriteCases<S>()) {
    SCOPED_TRACE(c.Name);
    // Each case writes through one fresh stream and reads through another, so no state carries
    // from case to case.
    EXPECT_EQ(TypeParam::Written(c.Write), c.Bytes);
    auto reader = TypeParam::Reader(c.Bytes);
    c.ReadBack(*reader);
    // Position must equal the byte count, which catches a reader that leaves bytes unread or reads
    // past the case's data.
    EXPECT_EQ(reader->Position(), c.Bytes.size()) << "reader did not consume exactly the bytes";
  }
}

TYPED_TEST(SharedEncodings, ReadersOverEdgeCases) {
  using S = typename TypeParam::Stream;
  for (const auto& c : ReadCases<S>()) {
    SCOPED_TRACE(c.Name);
    auto reader = TypeParam::Reader(c.Bytes);
    c.Check(*reader);
    EXPECT_EQ(reader->Position(), c.EndPosition);
  }
}

TYPED_TEST(SharedEncodings, CheckedReadsRaiseTheReadError) {
  using S = typename TypeParam::Stream;
  for (const auto& c : ReadErrorCases<S>()) {
    SCOPED_TRACE(c.Name);
    auto reader = TypeParam::Reader(c.Bytes);
    // Only the prefix is compared, because the file stream appends " - " and the file name to this
    // message.
    EXPECT_TRUE(ErrorText<EReadError>([&] {
                  c.Action(*reader);
                }).startsWith(QStringLiteral("Stream read error")));
  }
}

TYPED_TEST(SharedEncodings, CountOfZeroCharsIsAnError) {
  auto reader = TypeParam::Reader(Hex("0102"));
  // A zero count is a caller error with its own Exception text, unlike ReadChars(0), which returns
  // empty text.
  EXPECT_EQ(ErrorText<Exception>([&] { reader->ReadCharsA(0); }), QStringLiteral("Count is zero!"));
}

// Many mixed values: every buffer boundary of the file stream is crossed by some value.
TYPED_TEST(SharedEncodings, ManyMixedValuesRoundTrip) {
  using S = typename TypeParam::Stream;
  const int count = 40000;
  const QString bigText(40000, u'\u00FC'); // longer than the write buffer
  const QByteArray bytes = TypeParam::Written([&](S& s) {
    for (int i = 0; i < count; ++i) {
      s.WriteInteger(i * 7919);
      s.WriteBoolean(i % 3 == 0);
      s.WriteString(QStringLiteral("line %1").arg(i));
      // The big text goes in at rounds 5, 10005, 20005 and 30005, four times in all, and the
      // reader expects it at the same rounds.
      if (i % 10000 == 5)
        s.WriteString(bigText);
      s.WriteDouble(i / 4.0);
    }
  });
  auto reader = TypeParam::Reader(bytes);
  for (int i = 0; i < count; ++i) {
    // ASSERT stops at the first mismatch, since every later read would be misaligned.
    ASSERT_EQ(reader->ReadInteger(), i * 7919);
    ASSERT_EQ(reader->ReadBoolean(), i % 3 == 0);
    ASSERT_EQ(reader->ReadString(), QStringLiteral("line %1").arg(i));
    if (i % 10000 == 5) {
      ASSERT_EQ(reader->ReadString(), bigText);
    }
    ASSERT_EQ(reader->ReadDouble(), i / 4.0);
  }
  // After the last value the reader stands exactly at the end, so one more checked read throws.
  EXPECT_EQ(reader->Position(), reader->Size());
  EXPECT_THROW(reader->ReadByte(), EReadError);
}
