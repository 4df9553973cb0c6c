// tarn-batch as a user runs it: records per image, shards that add up to the whole, resume after
// a kill or a torn line, merge in input order, CSV quoting, and bad input.

#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <random>

namespace {

// The outcome of one run; ExitCode stays -1 unless the process exited normally.
struct RRun {
  int ExitCode = -1;
  QString Out, Err;
};

// The batch program runs with Folder as its working directory, so relative arguments and outputs
// resolve there. A run that takes over two minutes fails the test, but whatever it printed is
// still collected and returned.
RRun RunBatch(const QStringList& Args, const QString& Folder) {
  QProcess p;
  p.setWorkingDirectory(Folder);
  p.start(QStringLiteral(TARN_BATCH_EXE), Args);
  EXPECT_TRUE(p.waitForFinished(120000)) << "tarn-batch did not finish";
  RRun r;
  // A crash or a kill gives -1, so it can never pass for exit code 0 or 1.
  r.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
  r.Err = QString::fromLocal8Bit(p.readAllStandardError());
  return r;
}

// A folder "imgs" of noise images, some with the pattern pasted in, one that is no image; the
// pattern beside it. Images: Count.
constexpr int PW = 12, PH = 10;
// The fixed seed makes every call build the same pattern and images. Image i gets the pattern
// pasted at (5 + i, 10 + i % 40): image 0 at (5, 10), image 45 at (50, 15). With 60 images the
// largest corner, (64, 49), still leaves the 12 x 10 patch inside the 90 x 70 image.
void MakeImages(const QString& Folder, int Count) {
  QDir(Folder).mkpath(QStringLiteral("imgs/sub"));
  std::mt19937 rng(3);
  QImage pattern(PW, PH, QImage::Format_Grayscale8);
  for (int y = 0; y < PH; ++y)
    for (int x = 0; x < PW; ++x)
      pattern.scanLine(y)[x] = uchar(rng());
  ASSERT_TRUE(pattern.save(Folder + QStringLiteral("pattern.png")));
  for (int i = 0; i < Count; ++i) {
    QImage image(90, 70, QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        image.scanLine(y)[x] = uchar(rng() % 200);
    for (int y = 0; y < PH; ++y)
      for (int x = 0; x < PW; ++x)
        image.scanLine(10 + i % 40 + y)[5 + i + x] = pattern.scanLine(y)[x];
    // Every fifth image (i = 4, 9, ...) goes into imgs/sub, so only a --recursive run sees it;
    // with three or fewer images none does.
    const QString name =
        i % 5 == 4 ? QStringLiteral("imgs/sub/i%1.png") : QStringLiteral("imgs/i%1.png");
    // Names are zero-padded to three digits (7 becomes i007), so they sort in the same order as i.
    ASSERT_TRUE(image.save(Folder + name.arg(i, 3, 10, QLatin1Char('0'))));
  }
  // The broken file sorts before imgs/i000.png, which is why it is the first record of a whole
  // run.
  tarn::test::PutFile(Folder + QStringLiteral("imgs/broken.png"), "\x89PNG\r\n\x1a\n no more");
}

// The records of a JSON Lines file without their times, in file order.
QStringList Records(const QString& File) {
  QStringList records;
  // split leaves an empty piece after the final newline, and the check below skips it.
  for (const QByteArray& line : tarn::test::FileBytes(File).split('\n')) {
    if (line.isEmpty())
      continue;
    QJsonObject o = QJsonDocument::fromJson(line).object();
    // A line that does not parse gives an empty object, so a torn or garbled line fails here.
    EXPECT_FALSE(o.isEmpty()) << line.toStdString();
    // The time differs from run to run; without it, and written back in compact form, records from
    // separate runs compare as equal strings.
    o.remove(QStringLiteral("ms"));
    records << QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
  }
  return records;
}

// Gives the "image" field of a record, or an empty string if the record does not parse.
QString ImageOf(const QString& Record) {
  return QJsonDocument::fromJson(Record.toUtf8())
      .object()
      .value(QStringLiteral("image"))
      .toString();
}

} // namespace

TEST(TarnBatch, RecordsPerImageAndShardsThatAddUpToTheWhole) {
  const QString dir = tarn::test::NewTempFolder();
  MakeImages(dir, 12);
  const QStringList common = {QStringLiteral("--peaks"), QStringLiteral("--recursive"),
                              QStringLiteral("--patterns"), QStringLiteral("pattern.png"),
                              QStringLiteral("--quiet")};
  const RRun whole =
      RunBatch(common + QStringList{QStringLiteral("--out"), QStringLiteral("all.jsonl"),
                                    QStringLiteral("imgs")},
               dir);
  // Exit code 1 with records still written: the unreadable image counts as a failure, not as bad
  // usage.
  EXPECT_EQ(whole.ExitCode, 1) << whole.Err.toStdString(); // the broken image
  // 12 generated images plus the broken one make 13.
  EXPECT_TRUE(whole.Err.contains(QStringLiteral("13 images: 12 done, 1 failed, 0 skipped")))
      << whole.Err.toStdString();
  const QStringList all = Records(dir + QStringLiteral("all.jsonl"));
  ASSERT_EQ(all.size(), 13);
  // Sorted input, the error as a record of its own, each copy found where it was pasted.
  EXPECT_EQ(ImageOf(all[0]), QStringLiteral("imgs/broken.png"));
  // The unreadable image gets its own record with an "error" field instead of being left out.
  EXPECT_TRUE(all[0].contains(QStringLiteral("\"error\":"))) << all[0].toStdString();
  const QJsonObject first = QJsonDocument::fromJson(all[1].toUtf8()).object();
  EXPECT_EQ(first.value(QStringLiteral("image")).toString(), QStringLiteral("imgs/i000.png"));
  EXPECT_EQ(first.value(QStringLiteral("width")).toInt(), 90);
  const QJsonObject best = first.value(QStringLiteral("matches")).toArray()[0].toObject();
  // Image 0 had the pattern pasted at (5, 10), so the best match must be there with a score of
  // exactly 1.
  EXPECT_EQ(best.value(QStringLiteral("x")).toInt(), 5);
  EXPECT_EQ(best.value(QStringLiteral("y")).toInt(), 10);
  EXPECT_DOUBLE_EQ(best.value(QStringLiteral("score")).toDouble(), 1.0);
  EXPECT_EQ(best.value(QStringLiteral("pattern")).toString(), QStringLiteral("pattern.png"));

  // 13 is prime, so every shard count here splits the images into uneven shards.
  for (const int n : {2, 3, 5}) {
    SCOPED_TRACE(n);
    QStringList parts;
    QStringList joined;
    for (int k = 0; k < n; ++k) {
      const QString part = QStringLiteral("part%1-%2.jsonl").arg(n).arg(k);
      // The shard's exit code is not checked; only the records it writes are compared.
      RunBatch(common + QStringList{QStringLiteral("--shard"),
                                    QStringLiteral("%1/%2").arg(k).arg(n), QStringLiteral("--out"),
                                    part, QStringLiteral("imgs")},
               dir);
      parts << part;
      joined << Records(dir + part);
    }
    // Sorting both lists checks that, across the shards, each record of the whole run appears
    // exactly once, whatever shard an image fell into.
    joined.sort();
    QStringList expected = all;
    expected.sort();
    EXPECT_EQ(joined, expected);
    // The merge puts them back in input order.
    const RRun merge = RunBatch(
        QStringList{QStringLiteral("--merge"), QStringLiteral("merged.jsonl")} + parts, dir);
    EXPECT_EQ(merge.ExitCode, 0) << merge.Err.toStdString();
    // Compared unsorted: the merged file must match the whole run's order, not just its contents.
    EXPECT_EQ(Records(dir + QStringLiteral("merged.jsonl")), all);
  }
}

// --maps: each image's byte map (and in peaks mode its score map), the copy at its place at the
// top level; none for an image that could not be read. Both modes make the same byte map.
TEST(TarnBatch, MapsOfEveryImageInTheirFolder) {
  const QString dir = tarn::test::NewTempFolder();
  MakeImages(dir, 3);
  // --maps is given these folders as output locations, so they are created first.
  QDir(dir).mkpath(QStringLiteral("regions"));
  QDir(dir).mkpath(QStringLiteral("peaks"));
  for (const QString& mode : {QStringLiteral("regions"), QStringLiteral("peaks")}) {
    QStringList args = {QStringLiteral("--patterns"), QStringLiteral("pattern.png"),
                        QStringLiteral("--maps"),     mode,
                        QStringLiteral("--out"),      mode + QStringLiteral(".jsonl"),
                        QStringLiteral("--quiet"),    QStringLiteral("imgs")};
    // The peaks run differs only by --peaks, so the two folders can be compared file by file.
    if (mode == QStringLiteral("peaks"))
      args.prepend(QStringLiteral("--peaks"));
    const RRun r = RunBatch(args, dir);
    EXPECT_EQ(r.ExitCode, 1) << r.Err.toStdString(); // the broken image
  }
  QStringList expected;
  for (int i = 0; i < 3; ++i)
    expected << QStringLiteral("imgs_i%1.png-pattern.map.bmp").arg(i, 3, 10, QLatin1Char('0'));
  EXPECT_EQ(QDir(dir + QStringLiteral("regions")).entryList(QDir::Files), expected);
  for (int i = 0; i < 3; ++i) {
    const QString name = expected[i];
    const QByteArray map = tarn::test::FileBytes(dir + QStringLiteral("regions/") + name);
    // The byte map must be identical in both modes.
    EXPECT_TRUE(map == tarn::test::FileBytes(dir + QStringLiteral("peaks/") + name)) << i;
    const QImage image = QImage::fromData(map, "BMP");
    ASSERT_EQ(image.size(), QSize(90, 70));
    // With i below 40 the copy sits at (5 + i, 10 + i), and its score of 1 is stored as 255.
    EXPECT_EQ(qGray(image.pixel(5 + i, 10 + i)), 255) << i; // the pasted copy scores 1
    // Only the peaks run writes a score map next to the byte map, with .map.bmp replaced by
    // .score.tif.
    EXPECT_TRUE(QFile::exists(
        dir + QStringLiteral("peaks/") +
        QString(name).replace(QStringLiteral(".map.bmp"), QStringLiteral(".score.tif"))));
  }
}

TEST(TarnBatch, ResumeRedoesOnlyWhatIsMissingAfterAKillOrATornLine) {
  const QString dir = tarn::test::NewTempFolder();
  // 60 images plus the broken file give 61 records.
  MakeImages(dir, 60);
  const QStringList args = {QStringLiteral("--recursive"), QStringLiteral("--patterns"),
                            QStringLiteral("pattern.png"), QStringLiteral("--out"),
                            QStringLiteral("out.jsonl"),   QStringLiteral("--threads"),
                            QStringLiteral("1"),           QStringLiteral("imgs")};
  RunBatch(args, dir);
  const QStringList all = Records(dir + QStringLiteral("out.jsonl"));
  ASSERT_EQ(all.size(), 61);

  // Killed mid-batch: the file ends on a complete record; resume adds exactly the rest.
  QFile::remove(dir + QStringLiteral("out.jsonl"));
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral(TARN_BATCH_EXE), args);
  ASSERT_TRUE(p.waitForStarted());
  // Polls about once a millisecond, at most 2000 times, until the output passes 2000 bytes, then
  // kills with SIGKILL so the program gets no chance to clean up.
  for (int i = 0; i < 2000 && QFileInfo(dir + QStringLiteral("out.jsonl")).size() < 2000; ++i)
    QThread::msleep(1);
  ::kill(pid_t(p.processId()), SIGKILL);
  p.waitForFinished();
  const QByteArray killed = tarn::test::FileBytes(dir + QStringLiteral("out.jsonl"));
  ASSERT_FALSE(killed.isEmpty());
  // Even when killed, the file ends on a newline, so every record in it is complete.
  EXPECT_TRUE(killed.endsWith('\n'));
  const int before = int(Records(dir + QStringLiteral("out.jsonl")).size());
  // If all 61 records were already written, the kill came too late to test resume.
  ASSERT_LT(before, 61) << "the batch ended before the kill";
  const RRun resumed = RunBatch(args + QStringList{QStringLiteral("--resume")}, dir);
  // Resume counts each image that already has a record as skipped and matches only the rest.
  EXPECT_TRUE(resumed.Err.contains(QStringLiteral("%1 skipped").arg(before)))
      << resumed.Err.toStdString();
  QStringList again = Records(dir + QStringLiteral("out.jsonl"));
  EXPECT_EQ(again.size(), 61);
  // Resumed records can come in a different order, so only the sorted lists are compared.
  again.sort();
  QStringList expected = all;
  expected.sort();
  EXPECT_EQ(again, expected);

  // A torn last line is dropped with a warning and its image matched again.
  QByteArray bytes = tarn::test::FileBytes(dir + QStringLiteral("out.jsonl"));
  // Searching from size - 2 skips the final newline and finds the one before the last record. If
  // the last record starts at byte 900, the truncation keeps 915 bytes: that newline plus the
  // first 15 bytes of the record.
  const qsizetype cut = bytes.lastIndexOf('\n', bytes.size() - 2);
  bytes.truncate(cut + 1 + 15);
  tarn::test::PutFile(dir + QStringLiteral("out.jsonl"), bytes);
  const RRun torn = RunBatch(args + QStringList{QStringLiteral("--resume")}, dir);
  EXPECT_TRUE(torn.Err.contains(QStringLiteral("incomplete record"))) << torn.Err.toStdString();
  // The torn record is dropped, so 60 images are skipped and only its image is matched again.
  EXPECT_TRUE(torn.Err.contains(QStringLiteral("60 skipped"))) << torn.Err.toStdString();
  again = Records(dir + QStringLiteral("out.jsonl"));
  again.sort();
  EXPECT_EQ(again, expected);
}

TEST(TarnBatch, TheTableQuotesNamesAsCsvDoes) {
  const QString dir = tarn::test::NewTempFolder();
  MakeImages(dir, 1);
  // A comma and double quotes in the file name force CSV quoting.
  const QString odd = QStringLiteral("imgs/a, \"b\" c.png");
  ASSERT_TRUE(QFile::rename(dir + QStringLiteral("imgs/i000.png"), dir + odd));
  const RRun r =
      RunBatch({QStringLiteral("--peaks"), QStringLiteral("--patterns"),
                QStringLiteral("pattern.png"), QStringLiteral("--out"), QStringLiteral("o.jsonl"),
                QStringLiteral("--table"), QStringLiteral("t.csv"), odd},
               dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  const QStringList rows = QString::fromUtf8(tarn::test::FileBytes(dir + QStringLiteral("t.csv")))
                               .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  ASSERT_GE(rows.size(), 2);
  EXPECT_EQ(rows[0], QStringLiteral("image,pattern,score,x,y,centre_x,centre_y,sub_x,sub_y,edge"));
  // The field is quoted and its inner quotes doubled. Image 0's copy is found at (5, 10) with
  // score 1.
  EXPECT_TRUE(
      rows[1].startsWith(QStringLiteral("\"imgs/a, \"\"b\"\" c.png\",pattern.png,1.000000,5,10,")))
      << rows[1].toStdString();
}

TEST(TarnBatch, BadInputGivesOneLine) {
  const QString dir = tarn::test::NewTempFolder();
  MakeImages(dir, 2);
  QDir(dir).mkdir(QStringLiteral("empty"));
  // Every case except the last three gives a pattern and an output file, so only the fault under
  // test stands out.
  const QStringList pattern = {QStringLiteral("--patterns"), QStringLiteral("pattern.png"),
                               QStringLiteral("--out"), QStringLiteral("o.jsonl")};
  // Code 1 is for inputs or outputs that cannot be used; code 2 is for malformed options such as a
  // bad shard spec or missing --patterns.
  const struct {
    const char* Name;
    QStringList Args;
    int Code;
    QString Mentions;
  } cases[] = {
      {"missing folder", pattern + QStringList{QStringLiteral("nowhere")}, 1,
       QStringLiteral("nowhere")},
      {"missing list", pattern + QStringList{QStringLiteral("--list"), QStringLiteral("l.txt")}, 1,
       QStringLiteral("l.txt")},
      {"empty input", pattern + QStringList{QStringLiteral("empty")}, 1,
       QStringLiteral("no images")},
      {"shard 0/0",
       pattern +
           QStringList{QStringLiteral("--shard"), QStringLiteral("0/0"), QStringLiteral("imgs")},
       2, QStringLiteral("0/0")},
      {"shard 3/2", pattern + QStringList{QStringLiteral("--shard=3/2"), QStringLiteral("imgs")}, 2,
       QStringLiteral("3/2")},
      {"output folder missing",
       {QStringLiteral("--patterns"), QStringLiteral("pattern.png"), QStringLiteral("--out"),
        QStringLiteral("no/o.jsonl"), QStringLiteral("imgs")},
       1,
       QStringLiteral("no/o.jsonl")},
      {"no patterns",
       {QStringLiteral("--out"), QStringLiteral("o.jsonl"), QStringLiteral("imgs")},
       2,
       QStringLiteral("--patterns")},
      {"missing pattern",
       {QStringLiteral("--patterns"), QStringLiteral("nope.png"), QStringLiteral("--out"),
        QStringLiteral("o.jsonl"), QStringLiteral("imgs")},
       1,
       QStringLiteral("nope.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RRun r = RunBatch(c.Args, dir);
    EXPECT_EQ(r.ExitCode, c.Code);
    // Exactly one newline means the whole report is a single line.
    EXPECT_EQ(r.Err.count(u'\n'), 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("tarn-batch: "))) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(c.Mentions)) << r.Err.toStdString();
    // No case may leave an output file behind.
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("o.jsonl")));
  }
}
