// tarn-match as a user runs it: the sample images, the options, and bad input (one error
// line, the right exit status, nothing written).

#include "Graphics.h"
#include "SampleScene.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <random>

namespace {

// OutLines and ErrLines drop empty pieces, so a trailing newline adds no line.
struct RRun {
  int ExitCode = -1;
  QString Out;
  QString Err;
  QStringList OutLines() const { return Out.split(u'\n', Qt::SkipEmptyParts); }
  QStringList ErrLines() const { return Err.split(u'\n', Qt::SkipEmptyParts); }
};

// Runs tarn-match in WorkingFolder and waits up to two minutes. If the process crashes or is
// killed, ExitCode stays -1.
RRun RunTarnMatch(const QStringList& Args, const QString& WorkingFolder) {
  QProcess p;
  p.setWorkingDirectory(WorkingFolder);
  p.start(QStringLiteral(TARN_MATCH_EXE), Args);
  EXPECT_TRUE(p.waitForFinished(120000)) << "tarn-match did not finish";
  RRun r;
  r.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
  r.Err = QString::fromLocal8Bit(p.readAllStandardError());
  return r;
}

// Plain files only, sorted by name; comparing two calls shows whether a run wrote or removed
// anything.
QStringList FilesIn(const QString& Folder) {
  return QDir(Folder).entryList(QDir::Files, QDir::Name);
}

// A small gray scene with a textured block; the pattern is that block, so the exact match is
// at (PatternX, PatternY).
constexpr int PatternX = 41, PatternY = 27;

void WriteSmallPair(const QString& Folder) {
  QImage main(120, 90, QImage::Format_Grayscale8);
  std::mt19937 rng(5);
  for (int y = 0; y < main.height(); ++y)
    for (int x = 0; x < main.width(); ++x)
      main.scanLine(y)[x] = uchar((x * 2 + y) % 120 + 40 + rng() % 5);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x)
      main.scanLine(PatternY + y)[PatternX + x] = uchar(rng());
  ASSERT_TRUE(main.save(Folder + QStringLiteral("main.png")));
  ASSERT_TRUE(main.copy(PatternX, PatternY, 12, 10).save(Folder + QStringLiteral("pattern.bmp")));
}

} // namespace

TEST(TarnMatch, FindsTheSignsInTheSampleImages) {
  const QString dir = tarn::test::NewTempFolder();
  // Copies the samples so the outputs written beside the main image land in the temporary folder.
  for (const char* name : {"MainImage.bmp", "Pattern.bmp"})
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARN_SAMPLE_FOLDER "/") + QLatin1String(name),
                            dir + QLatin1String(name)));
  const RRun r =
      RunTarnMatch({QStringLiteral("--boxes"), dir + QStringLiteral("boxes.png"),
                    QStringLiteral("--regions"), dir + QStringLiteral("regions.bmp"),
                    dir + QStringLiteral("MainImage.bmp"), dir + QStringLiteral("Pattern.bmp")},
                   dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();

  // The exact copy first, with 255, then the three relit ones; nothing else reaches 213.
  const QStringList lines = r.OutLines();
  ASSERT_EQ(lines.size(), 4) << r.Out.toStdString();
  const RSampleSign& exact = samplescene::Signs[0];
  // The exact copy comes first, with brightness 255.
  EXPECT_EQ(lines[0], QStringLiteral(" Br= 255  X= %1  Y= %2").arg(exact.X).arg(exact.Y));
  // Each sign's position appears on exactly one line, whatever its rank.
  for (const RSampleSign& sign : samplescene::Signs)
    EXPECT_EQ(lines.filter(QStringLiteral("  X= %1  Y= %2").arg(sign.X).arg(sign.Y)).size(), 1)
        << sign.Look;
  ASSERT_EQ(r.ErrLines().size(), 1);
  // Without --quiet, the single line on standard error is the timing.
  EXPECT_TRUE(r.Err.startsWith(QStringLiteral("Time: "))) << r.Err.toStdString();

  // The map beside the main image, 255 at the exact copy's corner; the region image; the
  // boxes in red around every sign.
  TBitmap map;
  // No --map was given, so the map is read from its default place beside the main image.
  map.LoadFromFile(dir + QStringLiteral("Correlation.bmp"));
  ASSERT_EQ(map.PixelFormat(), pf8bit);
  EXPECT_EQ(map.ScanLine(exact.Y)[exact.X], 255);
  TBitmap regions;
  regions.LoadFromFile(dir + QStringLiteral("regions.bmp"));
  EXPECT_EQ(regions.ScanLine(exact.Y)[exact.X], 255);
  const QImage boxes(dir + QStringLiteral("boxes.png"));
  ASSERT_EQ(boxes.size(), QSize(samplescene::MainWidth, samplescene::MainHeight));
  for (const RSampleSign& sign : samplescene::Signs) {
    // Right and bottom are inclusive: a box starting at X and PatternWidth wide ends at X +
    // PatternWidth - 1.
    const int right = sign.X + samplescene::PatternWidth - 1;
    const int bottom = sign.Y + samplescene::PatternHeight - 1;
    for (const QPoint corner : {QPoint(sign.X, sign.Y), QPoint(right, bottom)})
      EXPECT_EQ(boxes.pixel(corner), qRgb(255, 0, 0)) << sign.Look;
    // The pixel just inside the corner is not red, so the boxes are outlines, not filled.
    EXPECT_NE(boxes.pixel(sign.X + 1, sign.Y + 1), qRgb(255, 0, 0)) << sign.Look;
  }
}

// BMP, PNG and JPEG files, patterns without alpha included, are read without Qt's GUI library
// and its image plugins: loading them is most of a small job's start-up. Where the programs are
// linked to load only what they call.
TEST(TarnMatch, ReadsBmpPngAndJpegWithoutTheGuiLibrary) {
#ifndef TARN_LEAN_START
  // The skip applies only where TARN_LEAN_START is not defined.
  GTEST_SKIP() << "tarn-match is linked with every library of its layers in this build (no lld, "
                  "or the sanitizers)";
#endif
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  QImage main(QStringLiteral("%1main.png").arg(dir));
  // Converting to RGB888 first gives a JPEG without alpha.
  ASSERT_TRUE(main.convertToFormat(QImage::Format_RGB888).save(dir + QStringLiteral("main.jpg")));
  ASSERT_TRUE(
      QImage(dir + QStringLiteral("pattern.bmp")).save(dir + QStringLiteral("pattern.png")));
  // Each run pairs a main image with a pattern in another format, so that BMP, PNG and JPEG are
  // all read.
  for (const char* pair : {"main.png pattern.bmp", "main.jpg pattern.png"}) {
    SCOPED_TRACE(pair);
    const QStringList files = QString::fromLatin1(pair).split(u' ');
    QProcess p;
    p.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // LD_DEBUG=libs makes the glibc dynamic loader report each library it loads on standard error.
    env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("libs"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TARN_MATCH_EXE),
            {QStringLiteral("--quiet"), dir + files[0], dir + files[1]});
    ASSERT_TRUE(p.waitForFinished(120000));
    EXPECT_EQ(p.exitCode(), 0);
    const QString loaded = QString::fromLocal8Bit(p.readAllStandardError());
    // libpng must show up, which proves the trace works; otherwise the two checks below would pass
    // on an empty trace.
    EXPECT_TRUE(loaded.contains(QStringLiteral("libpng"))) << "no loader trace";
    EXPECT_FALSE(loaded.contains(QStringLiteral("libQt6Gui")));
    EXPECT_FALSE(loaded.contains(QStringLiteral("libtarn-qtimage")));
  }
}

TEST(TarnMatch, OptionsShapeTheOutput) {
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  const QString main = dir + QStringLiteral("main.png");
  const QString pattern = dir + QStringLiteral("pattern.bmp");

  // JSON: the time, where the map went, the regions; --quiet leaves standard error empty.
  const QString mapFile = dir + QStringLiteral("sub/../map.png");
  QDir(dir).mkdir(QStringLiteral("sub"));
  RRun r = RunTarnMatch({QStringLiteral("--json"), QStringLiteral("--quiet"),
                         QStringLiteral("--map"), mapFile, QStringLiteral("--results=1"),
                         QStringLiteral("--engine"), QStringLiteral("reference"), main, pattern},
                        dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  EXPECT_TRUE(r.Err.isEmpty()) << r.Err.toStdString();
  QJsonParseError error;
  const QJsonObject json = QJsonDocument::fromJson(r.Out.toUtf8(), &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << r.Out.toStdString();
  EXPECT_GE(json.value(QStringLiteral("timeMs")).toInteger(-1), 0);
  EXPECT_EQ(json.value(QStringLiteral("map")).toString(), dir + QStringLiteral("map.png"));
  const QJsonArray regions = json.value(QStringLiteral("regions")).toArray();
  // --results=1 keeps a single region.
  ASSERT_EQ(regions.size(), 1);
  EXPECT_EQ(regions[0].toObject(), (QJsonObject{{QStringLiteral("brightness"), 255},
                                                {QStringLiteral("x"), PatternX},
                                                {QStringLiteral("y"), PatternY}}));
  EXPECT_FALSE(QImage(dir + QStringLiteral("map.png")).isNull());
  // An explicit --map replaces the default map file rather than adding to it.
  EXPECT_FALSE(QFile::exists(dir + QStringLiteral("Correlation.bmp")));

  // Only 255 kept: the exact match alone; the map goes beside the main image by default.
  r = RunTarnMatch({QStringLiteral("--brightness"), QStringLiteral("255"), main, pattern}, dir);
  // --brightness 255 keeps only regions at full brightness, so the exact block is the only line.
  ASSERT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.OutLines(),
            QStringList{QStringLiteral(" Br= 255  X= %1  Y= %2").arg(PatternX).arg(PatternY)});
  EXPECT_TRUE(QFile::exists(dir + QStringLiteral("Correlation.bmp")));

  // Help and version go to standard output.
  r = RunTarnMatch({QStringLiteral("--help")}, dir);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Out.startsWith(QStringLiteral("Usage: tarn-match [options] MAIN PATTERN")));
  r = RunTarnMatch({QStringLiteral("--version")}, dir);
  EXPECT_EQ(r.ExitCode, 0);
  // The version line is the program name and TARN_VERSION_STRING, ending in one newline.
  EXPECT_EQ(r.Out, QStringLiteral("tarn-match " TARN_VERSION_STRING "\n"));
}

// A patch cut anywhere, up to the image's corners, is found first and exactly where it was
// cut: the first line gives 255 at the cut's top-left corner.
TEST(TarnMatch, FindsPatternsCutAtTheImagesEdges) {
  const QString dir = tarn::test::NewTempFolder();
  QImage main(300, 200, QImage::Format_Grayscale8);
  std::mt19937 rng(9);
  for (int y = 0; y < main.height(); ++y)
    for (int x = 0; x < main.width(); ++x)
      main.scanLine(y)[x] = uchar((x / 7 * 37 + y / 5 * 53) % 160 + 40 + rng() % 40);
  const QString mainFile = dir + QStringLiteral("main.png");
  ASSERT_TRUE(main.save(mainFile));
  // 260 = 300 - 40 and 170 = 200 - 30, so these cuts touch the right and bottom edges, and (0, 0)
  // the top left; (8, 5) lies inside.
  const QPoint cuts[] = {{8, 5}, {0, 0}, {260, 0}, {0, 170}, {260, 170}, {130, 170}};
  for (const QPoint cut : cuts) {
    SCOPED_TRACE(testing::Message() << cut.x() << ", " << cut.y());
    const QString patternFile = dir + QStringLiteral("pattern.png");
    ASSERT_TRUE(main.copy(cut.x(), cut.y(), 40, 30).save(patternFile));
    const RRun r = RunTarnMatch({QStringLiteral("--quiet"), mainFile, patternFile}, dir);
    ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
    ASSERT_FALSE(r.OutLines().isEmpty());
    // Failing cases still report each cut through the trace above.
    EXPECT_EQ(r.OutLines()[0], QStringLiteral(" Br= 255  X= %1  Y= %2").arg(cut.x()).arg(cut.y()));
  }
}

// A run measures no FFT plan unless asked: --plan measures those of the job's sizes before the
// calculation and keeps them in the user's cache folder. The map is the same either way.
TEST(TarnMatch, PlanMeasuresOnlyWhenAskedAndChangesNoMap) {
  const QString dir = tarn::test::NewTempFolder();
  // 480 x 360 with a 120 x 100 pattern cut at (150, 100).
  QImage main(480, 360, QImage::Format_Grayscale8);
  std::mt19937 rng(3);
  for (int y = 0; y < main.height(); ++y)
    for (int x = 0; x < main.width(); ++x)
      main.scanLine(y)[x] = uchar((x / 9 * 29 + y / 6 * 41) % 150 + 50 + rng() % 50);
  const QString mainFile = dir + QStringLiteral("main.bmp");
  const QString patternFile = dir + QStringLiteral("pattern.bmp");
  ASSERT_TRUE(main.save(mainFile));
  ASSERT_TRUE(main.copy(150, 100, 120, 100).save(patternFile));
  // The wisdom file's path is built from XDG_CACHE_HOME as the test process sees it.
  const QString wisdom =
      qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/tarn-matcher/fftw-wisdom");
  // Gives the default map's bytes, or an empty array when the file cannot be opened.
  const auto mapBytes = [&] {
    QFile file(dir + QStringLiteral("Correlation.bmp"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };

  RRun r = RunTarnMatch({mainFile, patternFile}, dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  const QByteArray plain = mapBytes();
  EXPECT_FALSE(plain.isEmpty());
  // Without --plan, the timing is the only line on standard error.
  EXPECT_EQ(r.ErrLines().size(), 1) << r.Err.toStdString();

  // The first round measures the plans; the second finds them already kept in the wisdom file.
  for (int round = 0; round < 2; ++round) { // measured, then recalled from the file
    r = RunTarnMatch({QStringLiteral("--plan"), mainFile, patternFile}, dir);
    ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
    ASSERT_EQ(r.ErrLines().size(), 2) << r.Err.toStdString();
    EXPECT_EQ(r.ErrLines()[0], QStringLiteral("Plans: measured and kept"));
    EXPECT_TRUE(r.ErrLines()[1].startsWith(QStringLiteral("Time: ")));
    EXPECT_GT(QFileInfo(wisdom).size(), 100);
    // The map must match the unplanned run byte for byte.
    EXPECT_TRUE(mapBytes() == plain);
    // value(0) gives an empty string when no line was printed, so the check fails instead of
    // reading past the list.
    EXPECT_EQ(r.OutLines().value(0), QStringLiteral(" Br= 255  X= 150  Y= 100"));
  }

  // Sizes that take no FFT need no plan.
  WriteSmallPair(dir);
  // The 120 x 90 image and 12 x 10 pattern from WriteSmallPair are sizes that take no FFT, so
  // --plan has nothing to measure.
  r = RunTarnMatch({QStringLiteral("--plan"), dir + QStringLiteral("main.png"),
                    dir + QStringLiteral("pattern.bmp")},
                   dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  EXPECT_EQ(r.ErrLines().value(0), QStringLiteral("Plans: none needed for these sizes"));
}

TEST(TarnMatch, BadInputGivesOneLineAndWritesNothing) {
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  QFile junk(dir + QStringLiteral("junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("\x89PNG\r\n\x1a\n but nothing after the signature");
  junk.close();
  QFile shortBmp(dir + QStringLiteral("short.bmp"));
  ASSERT_TRUE(shortBmp.open(QIODevice::WriteOnly));
  // Only the "BM" marker and 60 zero bytes: a header with nothing usable after it.
  shortBmp.write(QByteArray("BM") + QByteArray(60, '\0'));
  shortBmp.close();
  // The main image cut short, in the middle of its pixel data.
  for (const char* format : {"png", "jpg"}) {
    // Each format is encoded in memory, then only the first two thirds of the bytes are saved: a
    // 3000-byte encoding is cut to 2000.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QImage(dir + QStringLiteral("main.png")).save(&buffer, format));
    QFile cut(dir + QStringLiteral("cut.") + QLatin1String(format));
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(bytes.left(bytes.size() * 2 / 3));
  }
  // Taken after all inputs exist, so any file a failing run leaves, default map included, shows up
  // as a difference.
  const QStringList before = FilesIn(dir);
  const QString main = dir + QStringLiteral("main.png");
  const QString pattern = dir + QStringLiteral("pattern.bmp");

  const struct {
    const char* Name;
    QStringList Args;
    int Code;
    // Code 1 is for files that cannot be read or written, code 2 for malformed options or
    // operands.
    QString Mentions; // the line names the file or the option
  } cases[] = {
      {"missing main", {dir + QStringLiteral("none.bmp"), pattern}, 1, QStringLiteral("none.bmp")},
      {"missing pattern", {main, dir + QStringLiteral("gone.png")}, 1, QStringLiteral("gone.png")},
      {"a folder", {dir, pattern}, 1, dir},
      {"undecodable png", {main, dir + QStringLiteral("junk.png")}, 1, QStringLiteral("junk.png")},
      {"broken bmp", {dir + QStringLiteral("short.bmp"), pattern}, 1, QStringLiteral("short.bmp")},
      {"png cut short",
       {dir + QStringLiteral("cut.png"), pattern},
       1,
       QStringLiteral("cut.png': EInvalidGraphic: Unexpected end of file")},
      {"jpeg cut short",
       {dir + QStringLiteral("cut.jpg"), pattern},
       1,
       QStringLiteral("cut.jpg': EInvalidGraphic: Unexpected end of file")},
      {"map folder missing",
       {QStringLiteral("--map"), dir + QStringLiteral("no/map.bmp"), main, pattern},
       1,
       QStringLiteral("no/map.bmp")},
      {"brightness too high",
       {QStringLiteral("--brightness"), QStringLiteral("256"), main, pattern},
       2,
       QStringLiteral("--brightness")},
      {"brightness not a number",
       {QStringLiteral("--brightness=abc"), main, pattern},
       2,
       QStringLiteral("abc")},
      {"results zero",
       {QStringLiteral("--results"), QStringLiteral("0"), main, pattern},
       2,
       QStringLiteral("--results")},
      {"results too many",
       {QStringLiteral("--results=10001"), main, pattern},
       2,
       QStringLiteral("--results")},
      {"value missing", {main, pattern, QStringLiteral("--boxes")}, 2, QStringLiteral("--boxes")},
      {"boxes format",
       {QStringLiteral("--boxes"), dir + QStringLiteral("b.jpg"), main, pattern},
       2,
       QStringLiteral("b.jpg")},
      {"unknown engine",
       {QStringLiteral("--engine"), QStringLiteral("gpu"), main, pattern},
       2,
       QStringLiteral("gpu")},
      {"unknown option", {QStringLiteral("--fast"), main, pattern}, 2, QStringLiteral("--fast")},
      {"one operand", {main}, 2, QStringLiteral("MAIN and PATTERN")},
      {"three operands", {main, pattern, pattern}, 2, QStringLiteral("MAIN and PATTERN")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RRun r = RunTarnMatch(c.Args, dir);
    EXPECT_EQ(r.ExitCode, c.Code);
    // Standard output must stay empty, not only standard error be short.
    EXPECT_TRUE(r.Out.isEmpty()) << r.Out.toStdString();
    ASSERT_EQ(r.ErrLines().size(), 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("tarn-match: "))) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(c.Mentions)) << r.Err.toStdString();
    // Compared after each case, so the run that wrote a file is named in the trace.
    EXPECT_EQ(FilesIn(dir), before);
  }
}

// The image loader's warnings (every JPEG brings one) reach standard error only with --verbose;
// the result does not change.
TEST(TarnMatch, LoaderWarningsOnlyWithVerbose) {
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  const QImage main(dir + QStringLiteral("main.png"));
  // Quality 100 keeps the JPEG close to the PNG, so the match is unchanged.
  ASSERT_TRUE(main.save(dir + QStringLiteral("main.jpg"), "JPEG", 100));
  const QStringList args = {dir + QStringLiteral("main.jpg"), dir + QStringLiteral("pattern.bmp")};

  const RRun plain = RunTarnMatch(args, dir);
  ASSERT_EQ(plain.ExitCode, 0) << plain.Err.toStdString();
  // Without --verbose, only the timing line reaches standard error, even though every JPEG raises
  // a warning.
  ASSERT_EQ(plain.ErrLines().size(), 1) << plain.Err.toStdString();
  EXPECT_TRUE(plain.Err.startsWith(QStringLiteral("Time: ")));

  const RRun verbose = RunTarnMatch(QStringList{QStringLiteral("--verbose")} + args, dir);
  ASSERT_EQ(verbose.ExitCode, 0) << verbose.Err.toStdString();
  // --verbose changes standard error only, not the result.
  EXPECT_EQ(verbose.Out, plain.Out);
  const QStringList lines = verbose.ErrLines();
  ASSERT_EQ(lines.size(), 2) << verbose.Err.toStdString();
  EXPECT_EQ(lines[0], QStringLiteral("Warnings: FastJpg not available!"));
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Time: ")));
}

// Names whose bytes are no UTF-8 are refused with a clear line instead of being read or written
// under another name; names with control characters stay on one escaped line.
TEST(TarnMatch, NamesAreUsedAsGivenOrRefused) {
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  // The shell hands the raw bytes over: QProcess would take text.
  const auto runShell = [&](const QString& Script) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("/bin/sh"),
            {QStringLiteral("-c"), Script, QStringLiteral(TARN_MATCH_EXE)});
    EXPECT_TRUE(p.waitForFinished(120000));
    RRun r;
    r.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
  };
  // printf's \377 puts the byte 0xFF in the name; the copy itself must succeed before the cases
  // run.
  ASSERT_EQ(runShell(QStringLiteral("cp main.png \"$(printf 'm\\377.png')\"")).ExitCode, 0);
  // The snapshot includes the copied file, so the cases only check that tarn-match wrote nothing.
  const QStringList before = FilesIn(dir);

  const struct {
    const char* Name;
    QString Script;
    QString Mentions;
  } cases[] = {
      {"main", QStringLiteral("exec \"$0\" \"$(printf 'm\\377.png')\" pattern.bmp"),
       QStringLiteral("$'m\\xff.png'")},
      {"map", QStringLiteral("exec \"$0\" --map \"$(printf 'out\\377.bmp')\" main.png pattern.bmp"),
       QStringLiteral("$'out\\xff.bmp'")},
      {"newline", QStringLiteral("exec \"$0\" \"$(printf 'a\\nb.png')\" pattern.bmp"),
       QStringLiteral("$'a\\nb.png'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RRun r = runShell(c.Script);
    // Each case refuses its name with exit code 1.
    EXPECT_EQ(r.ExitCode, 1);
    ASSERT_EQ(r.ErrLines().size(), 1) << r.Err.toStdString();
    // The name is shown in shell $'...' form, so a byte that is not UTF-8, or a newline, stays
    // visible on a single line.
    EXPECT_TRUE(r.Err.contains(c.Mentions)) << r.Err.toStdString();
    EXPECT_EQ(FilesIn(dir), before);
  }
}

// --peaks: every sign once with its score and sub-pixel corner, best first; the same matches as
// JSON and as a CSV table; the score map as a float file; no byte map unless asked for.
TEST(TarnMatch, PeaksListScoredMatches) {
  const QString dir = tarn::test::NewTempFolder();
  // a comma in the main image's name, which the table must quote
  const QString main = dir + QStringLiteral("main, copy.bmp");
  const QString pattern = dir + QStringLiteral("Pattern.bmp");
  ASSERT_TRUE(QFile::copy(QStringLiteral(TARN_SAMPLE_FOLDER "/MainImage.bmp"), main));
  ASSERT_TRUE(QFile::copy(QStringLiteral(TARN_SAMPLE_FOLDER "/Pattern.bmp"), pattern));
  // Positions per axis: image size minus pattern size plus one.
  const int positionsW = samplescene::MainWidth - samplescene::PatternWidth + 1;
  const int positionsH = samplescene::MainHeight - samplescene::PatternHeight + 1;

  RRun r = RunTarnMatch(
      {QStringLiteral("--peaks"), QStringLiteral("--min-score=0.8"), main, pattern}, dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  const QStringList lines = r.OutLines();
  ASSERT_EQ(lines.size(), 4) << r.Out.toStdString();
  const RSampleSign& exact = samplescene::Signs[0];
  // The exact copy scores 1 and its sub-pixel corner falls on the integer corner.
  EXPECT_EQ(lines[0], QStringLiteral(" Score= 1.0000  X= %1  Y= %2  SubX= %1.000  SubY= %2.000")
                          .arg(exact.X)
                          .arg(exact.Y));
  for (const RSampleSign& sign : samplescene::Signs)
    EXPECT_EQ(lines.filter(QStringLiteral("  X= %1  Y= %2  SubX= ").arg(sign.X).arg(sign.Y)).size(),
              1)
        << sign.Look;
  EXPECT_TRUE(r.Err.startsWith(QStringLiteral("Time: "))) << r.Err.toStdString();
  // Only the two inputs remain: without --map or --score-map, peaks mode writes no map.
  EXPECT_EQ(FilesIn(dir),
            (QStringList{QStringLiteral("Pattern.bmp"), QStringLiteral("main, copy.bmp")}));

  r = RunTarnMatch({QStringLiteral("--peaks"), QStringLiteral("--json"), QStringLiteral("--quiet"),
                    QStringLiteral("--results"), QStringLiteral("2"), QStringLiteral("--table"),
                    dir + QStringLiteral("matches.csv"), QStringLiteral("--score-map"),
                    dir + QStringLiteral("scores.npy"), main, pattern},
                   dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  EXPECT_TRUE(r.Err.isEmpty());
  const QJsonObject json = QJsonDocument::fromJson(r.Out.toUtf8()).object();
  // With no byte map written, the JSON has no "map" key.
  EXPECT_FALSE(json.contains(QStringLiteral("map")));
  EXPECT_EQ(json.value(QStringLiteral("scoreMap")).toString(), dir + QStringLiteral("scores.npy"));
  const QJsonArray matches = json.value(QStringLiteral("matches")).toArray();
  ASSERT_EQ(matches.size(), 2);
  const QJsonObject first = matches[0].toObject();
  EXPECT_EQ(first.value(QStringLiteral("score")).toDouble(), 1.0);
  EXPECT_EQ(first.value(QStringLiteral("x")).toInt(), exact.X);
  EXPECT_EQ(first.value(QStringLiteral("y")).toInt(), exact.Y);
  // For the exact copy, the sub-pixel corner equals the integer one.
  EXPECT_EQ(first.value(QStringLiteral("subX")).toDouble(), exact.X);
  EXPECT_EQ(first.value(QStringLiteral("subY")).toDouble(), exact.Y);
  EXPECT_EQ(first.value(QStringLiteral("edge")), QJsonValue(false));
  const QJsonObject second = matches[1].toObject();
  EXPECT_LT(second.value(QStringLiteral("score")).toDouble(), 1.0);
  // A weaker match's sub-pixel corner stays within one pixel of its integer corner.
  EXPECT_NEAR(second.value(QStringLiteral("subX")).toDouble(),
              second.value(QStringLiteral("x")).toInt(), 1.0);

  const QStringList table =
      QString::fromUtf8(tarn::test::FileBytes(dir + QStringLiteral("matches.csv")))
          .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  // The header plus one row for each of the two results.
  ASSERT_EQ(table.size(), 3);
  EXPECT_EQ(table[0], QStringLiteral("image,pattern,score,x,y,centre_x,centre_y,sub_x,sub_y,edge"));
  // The centre is the corner plus half the pattern size less one, with one decimal: for a width of
  // 20 it is X + 9.5. The main image's name is quoted for its comma; the pattern's is not.
  EXPECT_EQ(table[1], QStringLiteral("\"%1\",%2,1.000000,%3,%4,%5,%6,%3.0000,%4.0000,false")
                          .arg(main, pattern)
                          .arg(exact.X)
                          .arg(exact.Y)
                          .arg(exact.X + (samplescene::PatternWidth - 1) / 2.0, 0, 'f', 1)
                          .arg(exact.Y + (samplescene::PatternHeight - 1) / 2.0, 0, 'f', 1));

  // The .npy file: its header names the positions' shape; a score of 1 at the exact copy.
  const QByteArray npy = tarn::test::FileBytes(dir + QStringLiteral("scores.npy"));
  // The header runs up to and including the first newline; the floats follow.
  const int headerEnd = int(npy.indexOf('\n')) + 1;
  EXPECT_TRUE(npy.left(headerEnd).contains(
      QStringLiteral("'shape': (%1, %2)").arg(positionsH).arg(positionsW).toLatin1()));
  // Four bytes per score, one for each position, with nothing after them.
  ASSERT_EQ(npy.size(), headerEnd + qsizetype(4) * positionsW * positionsH);
  float score = 0;
  // Row-major order: the score for (X, Y) is at Y * positionsW + X, computed in qsizetype.
  std::memcpy(&score, npy.constData() + headerEnd + 4 * (qsizetype(exact.Y) * positionsW + exact.X),
              4);
  EXPECT_EQ(score, 1.0f);
}

// The score map in the region mode: the region lines stay as they are; a TIFF file of the
// positions' size.
TEST(TarnMatch, ScoreMapBesideTheRegions) {
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  const QString main = dir + QStringLiteral("main.png");
  const QString pattern = dir + QStringLiteral("pattern.bmp");
  const RRun plain = RunTarnMatch({main, pattern}, dir);
  const RRun withMap = RunTarnMatch(
      {QStringLiteral("--score-map"), dir + QStringLiteral("s.TIF"), main, pattern}, dir);
  ASSERT_EQ(withMap.ExitCode, 0) << withMap.Err.toStdString();
  // The score map does not change the region lines.
  EXPECT_EQ(withMap.Out, plain.Out);
  const QByteArray tiff = tarn::test::FileBytes(dir + QStringLiteral("s.TIF"));
  // The first four bytes are the little-endian TIFF signature.
  EXPECT_TRUE(tiff.startsWith(QByteArray("II*\0", 4)));
  // 109 x 81 positions at four bytes each: at least 35316 bytes.
  EXPECT_GE(tiff.size(), qsizetype(4) * (120 - 12 + 1) * (90 - 10 + 1));
}

TEST(TarnMatch, BadPeakOptionsGiveOneLineAndWriteNothing) {
  const QString dir = tarn::test::NewTempFolder();
  WriteSmallPair(dir);
  const QString main = dir + QStringLiteral("main.png");
  const QString pattern = dir + QStringLiteral("pattern.bmp");
  const QStringList before = FilesIn(dir);
  const QString peaks = QStringLiteral("--peaks");
  const struct {
    const char* Name;
    QStringList Args;
    int Code;
    QString Mentions;
  } cases[] = {
      {"min score above 1",
       {peaks, QStringLiteral("--min-score=1.5"), main, pattern},
       2,
       QStringLiteral("--min-score")},
      {"min score below -1",
       {peaks, QStringLiteral("--min-score"), QStringLiteral("-1.01"), main, pattern},
       2,
       QStringLiteral("-1.01")},
      {"min score not a number",
       {peaks, QStringLiteral("--min-score=high"), main, pattern},
       2,
       QStringLiteral("high")},
      {"overlap negative",
       {peaks, QStringLiteral("--max-overlap=-0.1"), main, pattern},
       2,
       QStringLiteral("--max-overlap")},
      {"overlap above 1",
       {peaks, QStringLiteral("--max-overlap=2"), main, pattern},
       2,
       QStringLiteral("--max-overlap")},
      {"unknown map extension",
       {QStringLiteral("--score-map"), dir + QStringLiteral("s.png"), main, pattern},
       2,
       QStringLiteral("s.png")},
      {"map folder missing",
       {QStringLiteral("--score-map"), dir + QStringLiteral("no/s.npy"), main, pattern},
       1,
       QStringLiteral("no/s.npy")},
      {"table folder missing",
       {peaks, QStringLiteral("--table"), dir + QStringLiteral("no/t.csv"), main, pattern},
       1,
       QStringLiteral("no/t.csv")},
      {"min score without --peaks",
       {QStringLiteral("--min-score=0.7"), main, pattern},
       2,
       QStringLiteral("--peaks")},
      {"table without --peaks",
       {QStringLiteral("--table=t.csv"), main, pattern},
       2,
       QStringLiteral("--table")},
      {"brightness with --peaks",
       {peaks, QStringLiteral("--brightness=200"), main, pattern},
       2,
       QStringLiteral("--brightness")},
      {"regions with --peaks",
       {QStringLiteral("--regions"), dir + QStringLiteral("r.bmp"), peaks, main, pattern},
       2,
       QStringLiteral("--regions")},
      {"a score map the pattern does not fit",
       {QStringLiteral("--score-map"), dir + QStringLiteral("s.tif"), pattern, main},
       1,
       QStringLiteral("s.tif")},
  };
  // The last case swaps MAIN and PATTERN, so the 120 x 90 image serves as a pattern larger than
  // the 12 x 10 one it is matched against; like folders that do not exist, that gives code 1.
  // Out-of-range values and option clashes give code 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RRun r = RunTarnMatch(c.Args, dir);
    EXPECT_EQ(r.ExitCode, c.Code);
    ASSERT_EQ(r.ErrLines().size(), 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("tarn-match: "))) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(c.Mentions)) << r.Err.toStdString();
    EXPECT_EQ(FilesIn(dir), before);
  }
}
