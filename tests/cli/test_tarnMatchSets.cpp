// tarn-match with masks and several patterns as a user runs it: lines naming the pattern and
// variant, numbered maps, a folder of patterns with a file that is no image, a pattern's alpha
// channel, and bad masks, angles and folders (one error line, the right exit status, nothing
// written).

#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <random>

namespace {

// Result of one run: the exit code and everything the process wrote to standard output and
// standard error.
struct RRun {
  // Keeps -1 unless the process exited normally, so a crash or a kill never passes as a real exit
  // code.
  int ExitCode = -1;
  QString Out, Err;
  // SkipEmptyParts drops the empty piece after the final newline, so the count equals the number
  // of printed lines.
  QStringList OutLines() const { return Out.split(u'\n', Qt::SkipEmptyParts); }
  QStringList ErrLines() const { return Err.split(u'\n', Qt::SkipEmptyParts); }
};

// Runs the matcher once and waits for it to finish; Folder becomes its working directory, so
// relative output names land in the test's temporary folder.
RRun RunMatch(const QStringList& Args, const QString& Folder) {
  QProcess p;
  p.setWorkingDirectory(Folder);
  p.start(QStringLiteral(TARN_MATCH_EXE), Args);
  // Waits up to 120000 ms, which is two minutes; if the run takes longer, the test records a
  // failure but still reads whatever output is there.
  EXPECT_TRUE(p.waitForFinished(120000));
  RRun r;
  r.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
  r.Err = QString::fromLocal8Bit(p.readAllStandardError());
  return r;
}

// Builds a deterministic grey image: the same seed always gives the same pixels, with values from
// 40 to 219 (40 + 0..179). Because of that range the pictures contain no pure black or white.
QImage Noise(int W, int H, unsigned Seed) {
  QImage image(W, H, QImage::Format_Grayscale8);
  std::mt19937 rng(Seed);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      image.scanLine(y)[x] = uchar(40 + rng() % 180);
  return image;
}

// Copies Part into Main with its top-left corner at (X, Y) without any bounds check, so the caller
// must keep Part inside Main.
void Paste(QImage& Main, const QImage& Part, int X, int Y) {
  for (int y = 0; y < Part.height(); ++y)
    for (int x = 0; x < Part.width(); ++x)
      Main.scanLine(Y + y)[X + x] = Part.constScanLine(y)[x];
}

// main.png with a.png at (20, 30), b.png at (90, 15) and b.png turned by 90 degrees
// counter-clockwise at (60, 60).
struct TFiles {
  // The file names below are appended straight to Dir, so it already ends with a delimiter.
  QString Dir = tarn::test::NewTempFolder();
  QString Main = Dir + QStringLiteral("main.png"), A = Dir + QStringLiteral("a.png"),
          B = Dir + QStringLiteral("b.png");
  TFiles() {
    QImage main = Noise(140, 100, 1);
    const QImage a = Noise(12, 10, 2), b = Noise(11, 11, 3);
    // The turned copy takes its pixel (x, y) from b's column 10 - y, row x. For example, its
    // top-left pixel (0, 0) is b's top-right pixel (10, 0), as a counter-clockwise quarter turn
    // requires.
    QImage turned(11, 11, QImage::Format_Grayscale8);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 11; ++x)
        turned.scanLine(y)[x] = b.constScanLine(x)[10 - y];
    // All three fit in 140 x 100: a ends at (32, 40), b at (101, 26), and the turned copy at (71,
    // 71).
    Paste(main, a, 20, 30);
    Paste(main, b, 90, 15);
    Paste(main, turned, 60, 60);
    EXPECT_TRUE(main.save(Main));
    EXPECT_TRUE(a.save(A));
    EXPECT_TRUE(b.save(B));
  }
};

} // namespace

// Patterns are numbered from 1 in the order they follow MAIN on the command line.
TEST(TarnMatchSets, SeveralPatternsNameTheirPatternAndVariant) {
  const TFiles f;
  RRun r = RunMatch(
      {QStringLiteral("--peaks"), QStringLiteral("--min-score=0.9"), f.Main, f.A, f.B}, f.Dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  QStringList lines = r.OutLines();
  // Without --rotations only angle 0 is tried, so the turned copy at (60, 60) stays below 0.9 and
  // only two lines appear.
  ASSERT_EQ(lines.size(), 2) << r.Out.toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral("X= 20  Y= 30")) && lines[0].endsWith("Pattern= 1"))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].contains(QStringLiteral("X= 90  Y= 15")) && lines[1].endsWith("Pattern= 2"))
      << lines[1].toStdString();

  // With angles 0 and 90 the turned copy is found as well, which makes three matches.
  r = RunMatch({QStringLiteral("--peaks"), QStringLiteral("--min-score=0.9"),
                QStringLiteral("--rotations=0,90"), QStringLiteral("--json"), f.Main, f.A, f.B},
               f.Dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  const QJsonObject json = QJsonDocument::fromJson(r.Out.toUtf8()).object();
  EXPECT_EQ(json[QStringLiteral("patterns")].toArray().size(), 2);
  const QJsonArray matches = json[QStringLiteral("matches")].toArray();
  ASSERT_EQ(matches.size(), 3) << r.Out.toStdString();
  bool turned = false;
  for (const QJsonValue& m : matches) {
    const QJsonObject o = m.toObject();
    // Only the turned copy sits at x = 60, so this picks out that match and checks that it names
    // b.png, 90 degrees and no flip.
    if (o[QStringLiteral("x")].toInt() == 60) {
      turned = true;
      EXPECT_EQ(o[QStringLiteral("pattern")].toInt(), 2);
      EXPECT_EQ(o[QStringLiteral("angle")].toDouble(), 90.0);
      EXPECT_EQ(o[QStringLiteral("flip")].toString(), QStringLiteral("none"));
    }
  }
  EXPECT_TRUE(turned);

  // the regions of each pattern in turn, each with its own numbered map
  r = RunMatch({QStringLiteral("--results=1"), QStringLiteral("--map"),
                f.Dir + QStringLiteral("m.bmp"), f.Main, f.A, f.B},
               f.Dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  lines = r.OutLines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], QStringLiteral(" Br= 255  X= 20  Y= 30  Pattern= 1"));
  EXPECT_EQ(lines[1], QStringLiteral(" Br= 255  X= 90  Y= 15  Pattern= 2"));
  // The map name gets the pattern number before the extension, and the plain name m.bmp is not
  // written at all.
  EXPECT_TRUE(QFile::exists(f.Dir + QStringLiteral("m-1.bmp")));
  EXPECT_TRUE(QFile::exists(f.Dir + QStringLiteral("m-2.bmp")));
  EXPECT_FALSE(QFile::exists(f.Dir + QStringLiteral("m.bmp")));
}

TEST(TarnMatchSets, AFolderOfPatternsSkipsWhatIsNoImage) {
  const TFiles f;
  const QString folder = f.Dir + QStringLiteral("patterns/");
  // The folder holds an image and a text file whose names sort the image first.
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::copy(f.B, folder + QStringLiteral("1-b.png")));
  QFile notes(folder + QStringLiteral("2-notes.txt"));
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  notes.write("not an image");
  notes.close();
  const RRun r = RunMatch({QStringLiteral("--peaks"), QStringLiteral("--min-score=0.9"),
                           QStringLiteral("--patterns"), folder, f.Main, f.A},
                          f.Dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  // Two matches, one of them numbered 2, show that both the folder's image and a.png were used as
  // patterns while the text file was not.
  EXPECT_EQ(r.OutLines().size(), 2);
  EXPECT_TRUE(r.Out.contains(QStringLiteral("Pattern= 2")));
  ASSERT_EQ(r.ErrLines().size(), 2) << r.Err.toStdString(); // the warning and the time
  // The warning is the first line of standard error and names the skipped file.
  EXPECT_TRUE(r.ErrLines()[0].startsWith(QStringLiteral("tarn-match: skipping ")));
  EXPECT_TRUE(r.ErrLines()[0].contains(QStringLiteral("2-notes.txt")));
}

// A logo on a transparent background: its alpha channel masks it, unless --no-alpha.
TEST(TarnMatchSets, TheAlphaChannelIsTheMask) {
  const TFiles f;
  QImage main = Noise(120, 90, 7);
  const QImage logo = Noise(16, 16, 8);
  // the disc of the logo planted on other surroundings than the pattern file has
  QImage rgba(16, 16, QImage::Format_ARGB32);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // The disc is the set of pixels within radius 8 of the centre (7.5, 7.5). The corner (0, 0)
      // lies 112.5 away in squared distance, so it is outside and transparent.
      const bool inside = (x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5) <= 64;
      const int v = logo.constScanLine(y)[x];
      // Outside the disc the pattern is transparent white, while the scene keeps its own noise
      // there, so only the disc agrees between the two.
      rgba.setPixel(x, y, inside ? qRgba(v, v, v, 255) : qRgba(255, 255, 255, 0));
      if (inside)
        main.scanLine(40 + y)[50 + x] = uchar(v);
    }
  const QString mainFile = f.Dir + QStringLiteral("scene.png"),
                logoFile = f.Dir + QStringLiteral("logo.png");
  ASSERT_TRUE(main.save(mainFile));
  ASSERT_TRUE(rgba.save(logoFile));
  // With the alpha channel as mask only the disc is compared, so the match is exact at the spot
  // where the disc was planted.
  RRun r = RunMatch({QStringLiteral("--peaks"), QStringLiteral("--results=1"), mainFile, logoFile},
                    f.Dir);
  ASSERT_EQ(r.ExitCode, 0) << r.Err.toStdString();
  ASSERT_EQ(r.OutLines().size(), 1);
  EXPECT_TRUE(r.OutLines()[0].startsWith(QStringLiteral(" Score= 1.0000  X= 50  Y= 40")))
      << r.Out.toStdString();
  // With --no-alpha the white corners are compared too, and they differ from the scene's noise, so
  // no score of 1.0000 can come out.
  r = RunMatch({QStringLiteral("--peaks"), QStringLiteral("--results=1"),
                QStringLiteral("--no-alpha"), mainFile, logoFile},
               f.Dir);
  ASSERT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.Out.contains(QStringLiteral("Score= 1.0000"))) << r.Out.toStdString();
}

TEST(TarnMatchSets, BadMasksAnglesAndFoldersGiveOneLineAndWriteNothing) {
  const TFiles f;
  const QString small = f.Dir + QStringLiteral("small.png"), zero = f.Dir + QStringLiteral("z.png"),
                empty = f.Dir + QStringLiteral("empty/");
  ASSERT_TRUE(Noise(5, 5, 1).save(small));
  QImage black(12, 10, QImage::Format_Grayscale8);
  black.fill(0);
  ASSERT_TRUE(black.save(zero));
  ASSERT_TRUE(QDir().mkpath(empty));
  // Files in the folder before the bad runs; each case must leave this list unchanged.
  const QStringList before = QDir(f.Dir).entryList(QDir::Files, QDir::Name);
  // Each case has a label for the trace, the arguments, the expected exit code (1 for unusable
  // files or folders, 2 for a bad command line) and a piece of text the error must contain.
  const struct {
    const char* Name;
    QStringList Args;
    int Code;
    QString Mentions;
  } cases[] = {
      {"mask of another size",
       {QStringLiteral("--mask"), small, f.Main, f.A},
       1,
       QStringLiteral("is 5 x 5 pixels, the pattern 12 x 10")},
      {"mask all zero",
       {QStringLiteral("--mask"), zero, f.Main, f.A},
       1,
       QStringLiteral("uses no pixel")},
      {"mask missing",
       {QStringLiteral("--mask"), f.Dir + QStringLiteral("no.png"), f.Main, f.A},
       1,
       QStringLiteral("no.png")},
      {"angles that do not parse",
       {QStringLiteral("--rotations=0,x"), f.Main, f.A},
       2,
       QStringLiteral("--rotations")},
      {"a range without a step",
       {QStringLiteral("--rotations=0:360"), f.Main, f.A},
       2,
       QStringLiteral("0:360")},
      {"a step of 0",
       {QStringLiteral("--rotations=0:360:0"), f.Main, f.A},
       2,
       QStringLiteral("0:360:0")},
      {"an unknown flip", {QStringLiteral("--flips=d"), f.Main, f.A}, 2, QStringLiteral("--flips")},
      {"a folder without images",
       {QStringLiteral("--patterns"), empty, f.Main},
       1,
       QStringLiteral("no image")},
      {"a folder that is not there",
       {QStringLiteral("--patterns"), f.Dir + QStringLiteral("none"), f.Main},
       1,
       QStringLiteral("none")},
      {"only MAIN", {f.Main}, 2, QStringLiteral("--patterns")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const RRun r = RunMatch(c.Args, f.Dir);
    EXPECT_EQ(r.ExitCode, c.Code);
    EXPECT_TRUE(r.Out.isEmpty()) << r.Out.toStdString();
    // Exactly one line on standard error: a failed run prints its message and nothing else.
    ASSERT_EQ(r.ErrLines().size(), 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.startsWith(QStringLiteral("tarn-match: "))) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(c.Mentions)) << r.Err.toStdString();
    EXPECT_EQ(QDir(f.Dir).entryList(QDir::Files, QDir::Name), before);
  }
}
