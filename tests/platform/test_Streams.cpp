// The platform's byte streams: the buffered file stream checked against a plain byte model
// under random reads, writes and seeks with a tiny buffer, so that every path through the
// buffer is taken; the memory stream; copies between streams.

#include "Streams.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
std::string FileContent(const QString& Path) {
  QFile file(Path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  return file.readAll().toStdString();
}

// Drives a stream and a std::string model with the same random operations.
void RunAgainstModel(TStream& Stream, std::string& Model, unsigned Seed, int Steps) {
  std::mt19937 random(Seed);
  // Returns 0 to n-1; every caller passes at least 1, and a count of 0 makes empty reads and
  // writes happen.
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int64_t position = 0;
  for (int step = 0; step < Steps; ++step) {
    SCOPED_TRACE(step);
    // Of ten outcomes, four write, three read, two seek and one checks the size.
    switch (below(10)) {
    case 0:
    case 1:
    case 2:
    case 3: { // write
      std::string bytes(static_cast<size_t>(below(40)), '\0');
      for (char& c : bytes)
        c = static_cast<char>('a' + below(26));
      ASSERT_EQ(Stream.Write(bytes.data(), static_cast<int64_t>(bytes.size())),
                static_cast<int64_t>(bytes.size()));
      // An empty write after a seek past the end leaves both the size and the position unchanged.
      if (bytes.empty())
        break; // writing nothing does not extend the stream
      // A write past the end first fills the gap with zeros. For example, at size 5, position 8
      // and "ab", the model becomes 5 bytes, 3 zeros, then "ab", for a size of 10.
      if (position > static_cast<int64_t>(Model.size()))
        Model.resize(static_cast<size_t>(position), '\0');
      Model.replace(static_cast<size_t>(position), bytes.size(), bytes);
      position += static_cast<int64_t>(bytes.size());
      break;
    }
    case 4:
    case 5:
    case 6: { // read
      const int64_t count = below(40);
      std::string bytes(static_cast<size_t>(count), '?');
      const int64_t got = Stream.Read(bytes.data(), count);
      const int64_t size = static_cast<int64_t>(Model.size());
      // A read is clamped to the bytes left. At size 10 and position 7, a count of 5 gives 3; at
      // position 12 the difference is negative, so the result is 0.
      const int64_t expected = std::max<int64_t>(0, std::min(count, size - position));
      ASSERT_EQ(got, expected);
      if (got > 0) {
        ASSERT_EQ(bytes.substr(0, static_cast<size_t>(got)),
                  Model.substr(static_cast<size_t>(position), static_cast<size_t>(got)));
      }
      position += got;
      break;
    }
    case 7:
    case 8: { // seek, sometimes beyond the end
      // The target goes up to size+9, so some seeks land past the end.
      const int64_t target = below(static_cast<int>(Model.size()) + 10);
      ASSERT_EQ(Stream.Seek(target, soBeginning), target);
      position = target;
      break;
    }
    case 9: // size and position agree with the model
      ASSERT_EQ(Stream.Size(), static_cast<int64_t>(Model.size()));
      break;
    }
    ASSERT_EQ(Stream.Position(), position);
  }
  ASSERT_EQ(Stream.Size(), static_cast<int64_t>(Model.size()));
}

} // namespace

TEST(BufferedFileStream, BehavesLikeAByteArrayUnderRandomOperations) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const QString path = tarn::test::NewTempFolder() + QStringLiteral("model.bin");
    std::string model;
    {
      // Writes of up to 39 bytes exceed the 16-byte buffer.
      TBufferedFileStream stream(path, fmCreate, 16);
      RunAgainstModel(stream, model, seed, 400);
    }
    // Checked after the stream's scope ends, so bytes still in the buffer must have reached the
    // file.
    ASSERT_EQ(FileContent(path), model) << "the destructor flushed everything";
    // Opened again, for reading and writing, with another tiny buffer.
    TBufferedFileStream again(path, fmOpenReadWrite, 7);
    RunAgainstModel(again, model, seed + 100, 400);
    again.Close();
    ASSERT_EQ(FileContent(path), model);
  }
}

TEST(BufferedFileStream, LargeReadsAndWritesBypassTheBuffer) {
  const QString path = tarn::test::NewTempFolder() + QStringLiteral("big.bin");
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 31);
  {
    TBufferedFileStream stream(path, fmCreate, 4096);
    stream.WriteBuffer("ab", 2);
    stream.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
    stream.WriteBuffer("z", 1);
  }
  TBufferedFileStream reader(path, fmOpenRead, 4096);
  char head[2];
  reader.ReadBuffer(head, 2);
  std::string back(big.size(), '\0');
  reader.ReadBuffer(back.data(), static_cast<int64_t>(back.size()));
  EXPECT_EQ(back, big);
  char tail[5] = {};
  // Read returns the one byte left; ReadBuffer, which needs the full count, throws at the end.
  EXPECT_EQ(reader.Read(tail, 5), 1);
  EXPECT_EQ(tail[0], 'z');
  EXPECT_THROW(reader.ReadBuffer(tail, 1), EReadError);
}

TEST(BufferedFileStream, SetSizeAndSeekLimits) {
  const QString path = tarn::test::NewTempFolder() + QStringLiteral("s.bin");
  TBufferedFileStream stream(path, fmCreate, 16);
  stream.WriteBuffer("0123456789", 10);
  stream.SetSize(4);
  EXPECT_EQ(stream.Size(), 4);
  // Shrinking to 4 leaves the position at 10, so the read must first seek back.
  EXPECT_EQ(stream.Position(), 10) << "the position is kept, as for a file";
  stream.SetPosition(0);
  char bytes[10] = {};
  EXPECT_EQ(stream.Read(bytes, 10), 4);
  EXPECT_EQ(std::string(bytes, 4), "0123");
  // The seek would land at -1, so it throws and the position stays at 4.
  EXPECT_THROW(stream.Seek(-5, soCurrent), EStreamError);
  EXPECT_EQ(stream.Position(), 4);
}

TEST(BufferedFileStream, OpenModesAndTheirErrors) {
  const QString folder = tarn::test::NewTempFolder();
  const QString missing = folder + QStringLiteral("none.bin");
  for (TFileMode mode : {fmOpenRead, fmOpenWrite, fmOpenReadWrite}) {
    SCOPED_TRACE(mode);
    // Each mode fails on a missing file, and the message holds the path and the system's reason.
    EXPECT_EQ(
        tarn::test::ErrorText<EFOpenError>([&] { TBufferedFileStream stream(missing, mode); }),
        QStringLiteral("Cannot open file \"%1\". No such file or directory").arg(missing));
  }
  EXPECT_THROW(TBufferedFileStream(folder + QStringLiteral("no/x.bin"), fmCreate), EFCreateError);
  EXPECT_THROW(TBufferedFileStream(folder, fmCreate), EFCreateError);
  EXPECT_THROW(TBufferedFileStream(folder, fmOpenRead), EFOpenError);

  const QString path = folder + QStringLiteral("w.bin");
  { TBufferedFileStream(path, fmCreate).WriteBuffer("abc", 3); }
  TBufferedFileStream writeOnly(path, fmOpenWrite);
  char c;
  EXPECT_THROW(writeOnly.ReadBuffer(&c, 1), EReadError);
  writeOnly.WriteBuffer("X", 1);
  writeOnly.Close();
  EXPECT_EQ(FileContent(path), "Xbc") << "opening for writing does not truncate";
}

TEST(MemoryStream, GrowsFillsGapsAndClamps) {
  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  stream.SetPosition(6);
  stream.WriteBuffer("z", 1);
  EXPECT_EQ(stream.Bytes(), QByteArray("abc\0\0\0z", 7)) << "the gap reads as zeros";
  // Shrinking below the position moves the position down to the new size.
  stream.SetSize(2);
  EXPECT_EQ(stream.Position(), 2);
  stream.SetSize(4);
  EXPECT_EQ(stream.Bytes(), QByteArray("ab\0\0", 4));
  EXPECT_THROW(stream.Seek(-1, soBeginning), EStreamError);
  // Seeking from the end at size 4 lands at 3.
  EXPECT_EQ(stream.Seek(-1, soEnd), 3);
  char c = 'x';
  // A negative count reads nothing.
  EXPECT_EQ(stream.Read(&c, -1), 0);
  EXPECT_EQ(stream.Read(&c, 5), 1);
  EXPECT_EQ(stream.Read(&c, 5), 0);
  EXPECT_THROW(stream.ReadBuffer(&c, 1), EReadError);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);

  std::string model;
  TMemoryStream random;
  RunAgainstModel(random, model, 7, 2000);
  EXPECT_EQ(random.Bytes().toStdString(), model);
}

TEST(Stream, CopyFromChecksTheCountBeforeCopying) {
  TMemoryStream source;
  source.WriteBuffer("0123456789", 10);
  source.SetPosition(3);
  TMemoryStream target;
  // Copying starts at the source's current position 3, so "3456" is copied and the source advances
  // to 7.
  EXPECT_EQ(target.CopyFrom(source, 4, 3), 4);
  EXPECT_EQ(target.Bytes(), QByteArray("3456"));
  EXPECT_EQ(source.Position(), 7);

  // A count read from a corrupt file: refused before anything is allocated or copied.
  EXPECT_THROW(target.CopyFrom(source, int64_t(1) << 50), EReadError);
  EXPECT_EQ(target.Size(), 4);
  EXPECT_EQ(source.Position(), 7);

  // Count 0: all of the source, from its start.
  TMemoryStream whole;
  // Count 0 rewinds the source and copies all 10 bytes, even though the position was 7.
  EXPECT_EQ(whole.CopyFrom(source, 0), 10);
  EXPECT_EQ(whole.Bytes(), QByteArray("0123456789"));
  EXPECT_THROW(whole.CopyFrom(source, -1), EAssertionFailed);

  // From a file into memory and back.
  const QString path = tarn::test::NewTempFolder() + QStringLiteral("c.bin");
  {
    TBufferedFileStream file(path, fmCreate);
    file.CopyFrom(whole, 0);
  }
  TBufferedFileStream file(path, fmOpenRead);
  file.SetPosition(2);
  TMemoryStream back;
  back.CopyFrom(file, 8);
  EXPECT_EQ(back.Bytes(), QByteArray("23456789"));
  // Nothing is left after position 10, so a copy of one more byte throws.
  EXPECT_THROW(back.CopyFrom(file, 1), EReadError);
}
