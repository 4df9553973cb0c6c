/*
 * Tests the two log line stores through their shared interface with a typed suite, so each
 * behaviour runs on the single-threaded and the multi-threaded store alike, then stresses the
 * multi-threaded one from several threads. Write and Read wrap a file stream around WriteToStream
 * and ReadFromStream. The stream tests compare the written bytes exactly, feed cut or altered
 * copies back in and check which lines survive. Further tests cover filtered row lookup, detaching
 * and reattaching, and the epoch that ForEachLineFrom returns.
 */
#include "LogTestUtil.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cbLogLines.h"
#include "cbLogLinesThreaded.h"
#include "ccStreamBuff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using logtest::Line;
using namespace tarn::test;

namespace {

// Close ends the stream before returning, so a caller reading the file back sees every byte
// written.
void Write(const TAbstractLogLines& Lines, const QString& Path) {
  TVexaBuffStream stream(Path, fmCreate);
  Lines.WriteToStream(stream);
  stream.Close();
}

void Read(TAbstractLogLines& Lines, const QString& Path) {
  TVexaBuffStream stream(Path, fmOpenRead);
  Lines.ReadFromStream(stream);
}

} // namespace

// Every behaviour of the interface, run against both stores.
template <class TStore> class LogLinesTest : public ::testing::Test {
protected:
  TStore Store;
  // Each test instance gets its own temporary folder for the files it writes.
  QString Folder = tarn::test::NewTempFolder();
};
using StoreTypes = ::testing::Types<TLogLinesSingleThreaded, TLogLinesMultiThreaded>;
TYPED_TEST_SUITE(LogLinesTest, StoreTypes);

TYPED_TEST(LogLinesTest, AddNewLineStampsTheLineAndHandsOutTheStoredOne) {
  const TDateTime before = Now();
  // AddNewLine sets the time itself, so its stamp must fall between the two Now calls around it.
  const PLogLine line = this->Store.AddNewLine(QStringLiteral("first"), lvWarnings, true, 0x123456);
  const TDateTime after = Now();
  EXPECT_EQ(this->Store.Count(), 1);
  EXPECT_EQ(this->Store.getItem(0), line);
  EXPECT_EQ(line->Msg, QStringLiteral("first"));
  EXPECT_EQ(line->Level, lvWarnings);
  EXPECT_TRUE(line->Bold);
  EXPECT_EQ(line->Color, 0x123456);
  EXPECT_EQ(line->Indent, 0);
  EXPECT_GE(line->Time, before);
  EXPECT_LE(line->Time, after);
  EXPECT_EQ(this->Store.CopyItem(0), *line);

  // Appending never moves a stored line.
  for (int i = 0; i < 5000; ++i)
    EXPECT_EQ(this->Store.Add(Line(QString::number(i), lvInfos)), i + 1);
  // After 5000 more appends the pointer taken first still reaches the same line, so growth never
  // relocates stored lines; Add returned the new count each time.
  EXPECT_EQ(this->Store.Items(0), line);
  EXPECT_EQ(line->Msg, QStringLiteral("first"));
  EXPECT_EQ(this->Store.Items(5000)->Msg, QStringLiteral("4999"));

  this->Store.Clear();
  EXPECT_EQ(this->Store.Count(), 0);
}

TYPED_TEST(LogLinesTest, AnIndexOutsideTheListIsAListError) {
  this->Store.Add(Line(QStringLiteral("a"), lvInfos));
  // With one line stored, -1, 1 and 1000 are all out of bounds, and the message quotes the index
  // as given.
  for (int index : {-1, 1, 1000}) {
    EXPECT_EQ(ErrorText<EListError>([&] { this->Store.getItem(index); }),
              QStringLiteral("List index out of bounds (%1)").arg(index));
    EXPECT_EQ(ErrorText<EListError>([&] { this->Store.CopyItem(index); }),
              QStringLiteral("List index out of bounds (%1)").arg(index));
  }
  EXPECT_EQ(this->Store.Count(), 1);
}

TYPED_TEST(LogLinesTest, FilteredRowsMapToFullListIndexes) {
  for (int row : {0, 1, 5})
    EXPECT_EQ(this->Store.Row2FilteredRow(row, lvDebug), -1) << "empty store, row " << row;

  // Full-list indexes after this: 0 Infos, 1 Debug, 2 Errors, 3 Hints.
  for (TLogVerbLvl level : {lvInfos, lvDebug, lvErrors, lvHints})
    this->Store.Add(Line(QStringLiteral("x"), level));
  struct Case {
    TLogVerbLvl Verbosity;
    int Row;
    int Index;
  };
  // A verbosity lets through its own level and those above it: lvHints skips only the Debug line,
  // so its row 1 is index 2; lvErrors and lvWarnings both keep only the Errors line; a row past
  // the last passing line gives -1.
  const Case cases[] = {
      {lvHints, 0, 0},  {lvHints, 1, 2},  {lvHints, 2, 3},   {lvHints, 3, -1},
      {lvDebug, 0, 0},  {lvDebug, 1, 1},  {lvDebug, 2, 2},   {lvDebug, 3, 3},
      {lvDebug, 4, -1}, {lvErrors, 0, 2}, {lvErrors, 1, -1}, {lvWarnings, 0, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(this->Store.Row2FilteredRow(c.Row, c.Verbosity), c.Index)
        << "verbosity " << int(c.Verbosity) << " row " << c.Row;

  // CountFiltered agrees with the row mapping: 4, 3 and 1 passing lines.
  EXPECT_EQ(this->Store.CountFiltered(lvDebug), 4);
  EXPECT_EQ(this->Store.CountFiltered(lvHints), 3);
  EXPECT_EQ(this->Store.CountFiltered(lvErrors), 1);
}

TYPED_TEST(LogLinesTest, StreamFormByteForByte) {
  const QString path = this->Folder + QStringLiteral("lines.bin");
  Write(this->Store, path);
  // An empty store writes nothing but a zero count.
  EXPECT_EQ(FileBytes(path), Hex("00 00 00 00"));
  Read(this->Store, path);
  EXPECT_EQ(this->Store.Count(), 0);

  this->Store.Add(Line(QStringLiteral("Hi"), lvWarnings, 0, false, -1, 45352.75));
  this->Store.Add(Line(QString::fromUtf8("\xC3\xA9"), lvErrors, -2, true, 0x0000FF, 0.5));
  this->Store.Add(Line(QString(), lvDebug));
  Write(this->Store, path);
  // Each record takes 34 fixed bytes plus the message's UTF-8 bytes, with no terminator after the
  // text.
  EXPECT_EQ(FileBytes(path), Hex("03 00 00 00"
                                 // "Hi", Warnings, indent 0, not bold, colour -1, time
                                 "02 00 00 00 48 69 05 00 00 00 00 00 00 00 00 FF FF FF FF"
                                 "00 00 00 00 18 25 e6 40 00 00 00 00 00 00 00 00 00"
                                 // U+00E9 as UTF-8, Errors, indent -2, bold, red, 0.5
                                 "02 00 00 00 C3 A9 06 00 00 00 FE FF FF FF 01 FF 00 00 00"
                                 "00 00 00 00 00 00 e0 3f 00 00 00 00 00 00 00 00 00"
                                 // empty message: the count and no text bytes
                                 "00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FF"
                                 "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));

  // Reading appends after the lines present, every field kept.
  Read(this->Store, path);
  // Reading appends, so the three read lines follow the three present and must equal them field by
  // field.
  ASSERT_EQ(this->Store.Count(), 6);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(this->Store.CopyItem(i + 3), this->Store.CopyItem(i)) << i;
}

TYPED_TEST(LogLinesTest, LevelsAndFlagsAreReadAsStored) {
  // Level 0x0105 keeps its low byte; level 9 is stored unchecked; any non-zero byte is true.
  const QString path = this->Folder + QStringLiteral("odd.bin");
  PutFile(path, Hex("02 00 00 00"
                    "00 00 00 00 05 01 00 00 07 00 00 00 02 2A 00 00 00"
                    "00 00 00 00 00 00 f0 3f 01 00 00 00 02 00 00 00 03"
                    "00 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00"
                    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
  Read(this->Store, path);
  ASSERT_EQ(this->Store.Count(), 2);
  const RLogLine first = this->Store.CopyItem(0);
  EXPECT_EQ(first.Level, lvWarnings);
  EXPECT_EQ(first.Indent, 7);
  EXPECT_TRUE(first.Bold);
  EXPECT_EQ(first.Color, 0x2A);
  EXPECT_EQ(first.Time, 1.0);
  EXPECT_EQ(static_cast<int>(this->Store.CopyItem(1).Level), 9);
  // A level read unchecked fails only later, where Verbosity2String needs a name for it.
  EXPECT_THROW(Verbosity2String(this->Store.CopyItem(1).Level), Exception);
}

TYPED_TEST(LogLinesTest, ACutOrCorruptStreamKeepsTheLinesReadBeforeIt) {
  const QString good = this->Folder + QStringLiteral("good.bin");
  TLogLinesSingleThreaded source;
  for (int i = 0; i < 3; ++i)
    source.Add(Line(QStringLiteral("line %1").arg(i), lvInfos));
  Write(source, good);
  const QByteArray bytes = FileBytes(good);
  // Each of the three records is 40 bytes, since "line n" is 6 UTF-8 bytes.
  const int record = 4 + 6 + 30; // count, "line n", the fixed fields

  struct Case {
    const char* Name;
    QByteArray Bytes;
    int LinesKept;
  };
  QByteArray oversized = bytes;
  oversized.replace(0, 4, Hex("FF FF FF 7F"));
  QByteArray hugeText = bytes;
  // Offset 4 + record is the second record's text length, so only the first line is read before
  // the error.
  hugeText.replace(4 + record, 4, Hex("00 00 00 40"));
  QByteArray negativeText = bytes;
  negativeText.replace(4 + record, 4, Hex("FF FF FF FF"));
  // Each case keeps the lines whose records were whole before the failing read: a cut 10 bytes
  // into the second record keeps one, a count larger than the records keeps all three.
  const Case cases[] = {
      {"cut inside the second record", bytes.left(4 + record + 10), 1},
      {"cut inside the count", bytes.left(2), 0},
      {"count far beyond the records", oversized, 3},
      {"text length beyond the end", hugeText, 1},
      {"negative text length", negativeText, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The store is refilled with one line before each read, so the checks below also show that a
    // failed read never removes lines already present.
    this->Store.Clear();
    this->Store.Add(Line(QStringLiteral("present"), lvErrors));
    const QString path = this->Folder + QStringLiteral("bad.bin");
    PutFile(path, c.Bytes);
    EXPECT_TRUE(ErrorText<EReadError>([&] {
                  Read(this->Store, path);
                }).startsWith(QStringLiteral("Stream read error")));
    ASSERT_EQ(this->Store.Count(), 1 + c.LinesKept);
    EXPECT_EQ(this->Store.CopyItem(0).Msg, QStringLiteral("present"));
    for (int i = 0; i < c.LinesKept; ++i)
      EXPECT_EQ(this->Store.CopyItem(1 + i).Msg, QStringLiteral("line %1").arg(i));
  }

  // A count of zero or below reads nothing more.
  const QString negative = this->Folder + QStringLiteral("negative.bin");
  PutFile(negative, Hex("FE FF FF FF 01 02 03"));
  this->Store.Clear();
  TVexaBuffStream stream(negative, fmOpenRead);
  this->Store.ReadFromStream(stream);
  EXPECT_EQ(this->Store.Count(), 0);
  // Only the four count bytes were consumed; the three bytes after them stay unread and no error
  // is raised.
  EXPECT_EQ(stream.Position(), 4);
}

TYPED_TEST(LogLinesTest, DetachMovesTheLinesOutAndReattachPutsThemInFront) {
  this->Store.Add(Line(QStringLiteral("old 1"), lvInfos));
  const PLogLine old2 =
      this->Store.getItem(this->Store.Add(Line(QStringLiteral("old 2"), lvInfos)));
  // Detach hands the lines to a new store as the same objects, since old2 is still the pointer
  // found there.
  std::unique_ptr<TAbstractLogLines> detached = this->Store.Detach();
  EXPECT_EQ(this->Store.Count(), 0);
  ASSERT_EQ(detached->Count(), 2);
  EXPECT_EQ(detached->getItem(1), old2);

  this->Store.Add(Line(QStringLiteral("new"), lvInfos));
  // Reattach puts the detached lines in front of the line added since, and leaves the detached
  // store empty.
  this->Store.Reattach(*detached);
  EXPECT_EQ(detached->Count(), 0);
  ASSERT_EQ(this->Store.Count(), 3);
  EXPECT_EQ(this->Store.getItem(1), old2);
  EXPECT_EQ(this->Store.CopyItem(0).Msg, QStringLiteral("old 1"));
  EXPECT_EQ(this->Store.CopyItem(2).Msg, QStringLiteral("new"));
}

TYPED_TEST(LogLinesTest, ReadingOnFromAnIndexAndTheEpochOfTheRead) {
  auto& store = this->Store;
  std::vector<QString> seen;
  const auto collect = [&seen](const RLogLine& Line) { seen.push_back(Line.Msg); };
  for (const char* msg : {"a", "b", "c"})
    store.Add(Line(QString::fromLatin1(msg), lvInfos));

  // ForEachLineFrom visits lines from the index to the end and returns the store's current epoch.
  const uint64_t start = store.ForEachLineFrom(1, collect);
  EXPECT_EQ(seen, (std::vector<QString>{QStringLiteral("b"), QStringLiteral("c")}));
  seen.clear();
  // An index at Count visits nothing and a negative index starts at 0; neither changes the epoch.
  EXPECT_EQ(store.ForEachLineFrom(3, collect), start);
  EXPECT_EQ(store.ForEachLineFrom(-5, collect), start); // from the first line
  EXPECT_EQ(seen.size(), 3u);

  // Appending, one line or a stream's worth, keeps the epoch; every change that removes or
  // moves lines gives a new one.
  store.AddNewLine(QStringLiteral("d"), lvInfos, false, -1);
  const QString path = this->Folder + QStringLiteral("two.bin");
  {
    TLogLinesSingleThreaded two;
    two.Add(Line(QStringLiteral("e"), lvInfos));
    Write(two, path);
  }
  Read(store, path);
  // Both AddNewLine and a read that appends leave the epoch at its starting value.
  EXPECT_EQ(store.ForEachLineFrom(0, [](const RLogLine&) {}), start);

  std::vector<uint64_t> epochs{start};
  // Each change must yield an epoch unlike every one seen so far, not just the one before it.
  const auto changed = [&](const char* What) {
    const uint64_t epoch = store.ForEachLineFrom(0, [](const RLogLine&) {});
    for (uint64_t before : epochs)
      EXPECT_NE(epoch, before) << What;
    epochs.push_back(epoch);
  };
  std::unique_ptr<TAbstractLogLines> detached = store.Detach();
  changed("Detach");
  store.Add(Line(QStringLiteral("f"), lvInfos));
  store.Reattach(*detached);
  changed("Reattach");
  store.Clear();
  changed("Clear");
}

TEST(LogLinesMultiThreaded, ConcurrentWritersAndReadersLoseNothing) {
  TLogLinesMultiThreaded store;
  // Each writer alternates AddNewLine at lvInfos and Add at lvErrors, so exactly half of the 80000
  // lines are errors.
  constexpr int Writers = 4;
  constexpr int PerWriter = 20000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < Writers; ++w)
    threads.emplace_back([&store, w] {
      for (int i = 0; i < PerWriter; ++i) {
        if (i % 2 == 0)
          store.AddNewLine(QStringLiteral("%1 %2").arg(w).arg(i), lvInfos, false, -1);
        else
          store.Add(Line(QStringLiteral("%1 %2").arg(w).arg(i), lvErrors));
      }
    });
  std::atomic<long> reads{0};
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (!done.load()) {
        const int count = store.Count();
        if (count > 0) {
          EXPECT_FALSE(store.CopyItem(count - 1).Msg.isEmpty());
          // The r-th passing line can sit no earlier than index r, so any answer other than -1 is
          // at least count / 4.
          const int index = store.Row2FilteredRow(count / 4, lvErrors);
          EXPECT_TRUE(index == -1 || index >= count / 4) << index;
        }
        int seen = 0;
        store.ForEachLine([&seen](const RLogLine&) { ++seen; });
        // Lines are only ever added in this test, so a walk made after reading the count sees at
        // least that many.
        EXPECT_GE(seen, count);
        reads.fetch_add(1);
        // A reader that scans without a pause would keep the writers out for long stretches.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  // Writers are joined before done is set, so the readers run for the whole time the store grows.
  for (int w = 0; w < Writers; ++w)
    threads[static_cast<size_t>(w)].join();
  done.store(true);
  for (size_t t = Writers; t < threads.size(); ++t)
    threads[t].join();

  ASSERT_EQ(store.Count(), Writers * PerWriter);
  EXPECT_EQ(store.CountFiltered(lvErrors), Writers * PerWriter / 2);
  // Every writer's lines are all there, in the order it added them.
  std::vector<int> next(Writers, 0);
  // Messages are "writer index"; each writer's indexes must appear in increasing order with none
  // missing.
  store.ForEachLine([&next](const RLogLine& line) {
    const QStringList parts = line.Msg.split(u' ');
    const int w = parts[0].toInt();
    EXPECT_EQ(parts[1].toInt(), next[static_cast<size_t>(w)]);
    ++next[static_cast<size_t>(w)];
  });
  for (int w = 0; w < Writers; ++w)
    EXPECT_EQ(next[static_cast<size_t>(w)], PerWriter);
  EXPECT_GT(reads.load(), 0);
}

TEST(LogLinesMultiThreaded, ClearReadAndWriteWhileOthersAdd) {
  TLogLinesMultiThreaded store;
  const QString folder = tarn::test::NewTempFolder();
  TLogLinesSingleThreaded batch;
  for (int i = 0; i < 1000; ++i)
    batch.Add(Line(QStringLiteral("loaded"), lvHints));
  Write(batch, folder + QStringLiteral("batch.bin"));

  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 30000; ++i)
      store.AddNewLine(QStringLiteral("added"), lvInfos, false, -1);
    done.store(true);
  });
  std::thread changer([&] {
    int round = 0;
    // At least one full round, so that the file checked below exists however fast the adder is.
    while (!done.load() || round < 4) {
      // Rounds cycle through Clear, an appending read of the 1000-line batch, a write to out.bin,
      // and a detach followed at once by a reattach.
      switch (round++ % 4) {
      case 0:
        store.Clear();
        break;
      case 1:
        Read(store, folder + QStringLiteral("batch.bin"));
        break;
      case 2:
        Write(store, folder + QStringLiteral("out.bin"));
        break;
      default: {
        auto detached = store.Detach();
        store.Reattach(*detached);
      }
      }
    }
  });
  std::thread reader([&] {
    while (!done.load()) {
      const int count = store.Count();
      if (count > 0) {
        try {
          // Count and CopyItem are separate calls, so a Clear between them can leave the index
          // outside the list.
          const RLogLine line = store.CopyItem(count - 1);
          EXPECT_TRUE(line.Msg == QStringLiteral("added") || line.Msg == QStringLiteral("loaded"));
        } catch (const EListError&) {
          // cleared in between: the copy is refused, never a dangling line
        }
      }
    }
  });
  adder.join();
  changer.join();
  reader.join();

  // The last file written is a complete stream form.
  TLogLinesSingleThreaded check;
  Read(check, folder + QStringLiteral("out.bin"));
  // The file must hold whole records only: 4 count bytes and 34 per line, plus 5 text bytes for
  // each "added" line at lvInfos and 6 for each "loaded" line at lvHints.
  EXPECT_EQ(FileBytes(folder + QStringLiteral("out.bin")).size(),
            4 + check.Count() * 34 + check.CountFiltered(lvInfos) * 5 +
                (check.Count() - check.CountFiltered(lvInfos)) * 6);
}
