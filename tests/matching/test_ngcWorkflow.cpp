// The commands of the tester window against in-memory views: what each one shows, writes and
// leaves alone, on a small scene with three copies of a pattern, and on missing, undecodable and
// unwritable files.

#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "ngcCorrelTestUtil.h"
#include "ngcWorkflow.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

using ngctest::TGray;
using tarn::test::ErrorText;

namespace {

// The pattern appears three times: exactly, brightened, and with noise, far apart.
constexpr int PW = 12, PH = 10;
const QPoint Exact(20, 15), Bright(100, 70), Noisy(120, 20);

TGray Scene(std::uint32_t Seed) {
  TGray main = TGray::Generate(160, 120, [](int x, int y) { return 60 + (x + 2 * y) / 3; });
  const TGray pattern = ngctest::Noise(PW, PH, 7);
  main.Paste(pattern, Exact.x(), Exact.y());
  main.Paste(TGray::Generate(PW, PH, [&](int x, int y) { return pattern.At(x, y) * 8 / 10 + 20; }),
             Bright.x(), Bright.y());
  const TGray noise = ngctest::Noise(PW, PH, Seed, 0, 90);
  main.Paste(TGray::Generate(PW, PH,
                             [&](int x, int y) {
                               return std::min(255, pattern.At(x, y) * 6 / 10 + noise.At(x, y));
                             }),
             Noisy.x(), Noisy.y());
  return main;
}

void SaveGray(const TGray& Image, const QString& FileName) {
  TBitmap bitmap;
  ngctest::ToBitmap(Image, bitmap);
  bitmap.SaveToFile(FileName);
}

// The region's position in a result line " Br= 250  X= 118  Y= 64".
QPoint PositionOf(const QString& Line) {
  const QStringList parts = Line.simplified().split(u' ');
  return parts.size() == 6 ? QPoint(parts[3].toInt(), parts[5].toInt()) : QPoint(-1, -1);
}

// Whether the boxed image has the red corner of a box at P.
bool BoxAt(const TBitmap& Boxed, QPoint P) {
  if (Boxed.PixelFormat() != pf32bit)
    return false;
  const std::uint8_t* px = Boxed.ScanLine(P.y()) + 4 * P.x();
  return px[0] == 0 && px[1] == 0 && px[2] == 255;
}

// Raises no priority, counting the requests instead.
class TTestWorkflow : public TMatchingWorkflow {
public:
  using TMatchingWorkflow::TMatchingWorkflow;
  int PriorityRaised = 0;

protected:
  void RaisePriority() override { ++PriorityRaised; }
};

// Changes the current folder for one test.
class TCurrentFolder {
public:
  explicit TCurrentFolder(const QString& Folder) : FSaved(QDir::currentPath()) {
    QDir::setCurrent(Folder);
  }
  ~TCurrentFolder() { QDir::setCurrent(FSaved); }

private:
  QString FSaved;
};

class WorkflowTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = tarn::test::NewTempFolder();
    MainFile = Dir + QStringLiteral("main.bmp");
    PatternFile = Dir + QStringLiteral("pattern.bmp");
    SaveGray(Scene(3), MainFile);
    SaveGray(Scene(3).Cut(Exact.x(), Exact.y(), PW, PH), PatternFile);
    V.edtMain.SetText(MainFile);
    V.edtPattern.SetText(PatternFile);
    V.spnBrightness.SetValue(180);
  }

  QStringList Files() const { return QDir(Dir).entryList(QDir::Files, QDir::Name); }

  QString Dir, MainFile, PatternFile;
  TMemoryTesterViews V;
  TTestWorkflow W{V.Views()};
  TMessageBoxCapture Boxes;
};

} // namespace

TEST_F(WorkflowTest, CalculateShowsSavesListsAndBoxesTheListedRegions) {
  V.spnFilterRes.SetValue(2);
  ASSERT_TRUE(W.Calculate());

  EXPECT_EQ(W.PriorityRaised, 1);
  ASSERT_EQ(V.Window.Captions().size(), 2);
  EXPECT_EQ(V.Window.Captions()[0], QStringLiteral("Processing..."));
  EXPECT_EQ(V.Window.Captions()[1], QStringLiteral("Time (debug mode): ") + W.ElapsedText());
  EXPECT_TRUE(W.ElapsedText().endsWith(QStringLiteral("ms")) ||
              W.ElapsedText().endsWith(QStringLiteral("s")));
  EXPECT_EQ(V.Window.RepaintCount(), 1);
  EXPECT_EQ(V.Window.FrontCount(), 1);
  EXPECT_TRUE(V.btnRegions.Enabled());
  EXPECT_EQ(Boxes.Count(), 0);

  // The map beside the main image is the engine's map.
  ASSERT_NE(W.Correl(), nullptr);
  EXPECT_EQ(W.MapFileName(), Dir + QStringLiteral("Correlation.bmp"));
  TBitmap saved;
  saved.LoadFromFile(W.MapFileName());
  EXPECT_EQ(ngctest::FromBitmap(saved).Px, ngctest::FromBitmap(*W.Correl()->OutputBMP).Px);

  // Two lines; the exact copy first at its own place, both boxed, the third copy not.
  const QStringList lines = V.lbxResults.Lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], QStringLiteral(" Br= 255  X= %1  Y= %2").arg(Exact.x()).arg(Exact.y()));
  const QPoint second = PositionOf(lines[1]);
  EXPECT_TRUE(second == Bright || second == Noisy) << lines[1].toStdString();
  const QPoint third = second == Bright ? Noisy : Bright;
  const TBitmap& boxed = V.imgOutput.Picture();
  EXPECT_TRUE(BoxAt(boxed, Exact));
  EXPECT_TRUE(BoxAt(boxed, second));
  EXPECT_FALSE(BoxAt(boxed, third));
  // The map was shown before the boxes; the region image is the engine's.
  EXPECT_GE(V.imgOutput.ShowCount(), 2);
  EXPECT_EQ(ngctest::FromBitmap(V.imgOutput2.Picture()).Px,
            ngctest::FromBitmap(*W.Correl()->FinalBMP).Px);

  // Three results now: the brightness change lists and boxes them on a clean copy.
  V.spnFilterRes.SetValue(3);
  W.spnBrightnessChange();
  ASSERT_GE(V.lbxResults.Lines().size(), 3);
  EXPECT_TRUE(BoxAt(V.imgOutput.Picture(), third));
  V.spnFilterRes.SetValue(1);
  W.btnRegionsClick();
  EXPECT_EQ(V.lbxResults.Lines().size(), 1);
  EXPECT_TRUE(BoxAt(V.imgOutput.Picture(), Exact));
  EXPECT_FALSE(BoxAt(V.imgOutput.Picture(), second));
  EXPECT_FALSE(BoxAt(V.imgOutput.Picture(), third));
}

TEST_F(WorkflowTest, TheBrightnessChangeWaitsForACalculationAndRereadsTheMainImage) {
  W.spnBrightnessChange();
  W.btnRegionsClick();
  EXPECT_EQ(W.Correl(), nullptr);
  EXPECT_EQ(V.lbxResults.ClearCount(), 0);
  EXPECT_EQ(V.imgOutput.ShowCount(), 0);
  EXPECT_TRUE(V.Window.Captions().isEmpty());

  ASSERT_TRUE(W.Calculate());
  // Another image of the same size in edtMain: the boxes go onto it.
  const QString other = Dir + QStringLiteral("other.bmp");
  SaveGray(TGray(160, 120, 77), other);
  V.edtMain.SetText(other);
  V.spnBrightness.SetValue(200);
  W.spnBrightnessChange();
  const TBitmap& boxed = V.imgOutput.Picture();
  ASSERT_EQ(boxed.PixelFormat(), pf32bit);
  EXPECT_TRUE(BoxAt(boxed, Exact));
  const std::uint8_t* inside = boxed.ScanLine(Exact.y() + 3) + 4 * (Exact.x() + 3);
  EXPECT_EQ(inside[0], 77);
  EXPECT_EQ(inside[2], 77);
}

TEST_F(WorkflowTest, MissingImagesStopTheCalculationWithABox) {
  const struct {
    const char* Name;
    QString Main, Pattern, Box;
  } cases[] = {
      {"empty main path", QString(), PatternFile, QStringLiteral("No file specified!")},
      {"missing main", Dir + QStringLiteral("none.bmp"), PatternFile,
       QStringLiteral("File does not exist!\r\n") + Dir + QStringLiteral("none.bmp")},
      {"empty pattern path", MainFile, QString(), QStringLiteral("No file specified!")},
      {"a folder as pattern", MainFile, Dir, QStringLiteral("File does not exist!\r\n") + Dir},
  };
  const QStringList before = Files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Boxes.Clear();
    W.PriorityRaised = 0;
    V.edtMain.SetText(c.Main);
    V.edtPattern.SetText(c.Pattern);
    EXPECT_FALSE(W.Calculate());
    EXPECT_EQ(W.PriorityRaised, 1); // raised before the checks
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, c.Box);
    EXPECT_EQ(Boxes.Last().Icon(), MB_ICONERROR);
    EXPECT_EQ(W.Correl(), nullptr);
    EXPECT_TRUE(V.Window.Captions().isEmpty());
    EXPECT_FALSE(V.btnRegions.Enabled());
    EXPECT_EQ(V.imgOutput.ShowCount(), 0);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(WorkflowTest, AFailureEndsTheCalculationWhereItHappens) {
  // An image no decoder takes: the caption keeps "Processing...", no map, no button, no beep.
  const QString junk = tarn::test::PutFile(Dir + QStringLiteral("junk.png"), "not an image");
  V.edtPattern.SetText(junk);
  EXPECT_FALSE(ErrorText<Exception>([&] { W.Calculate(); }).isEmpty());
  EXPECT_EQ(V.Window.Captions(), QStringList{QStringLiteral("Processing...")});
  EXPECT_FALSE(QFile::exists(W.MapFileName()));
  EXPECT_FALSE(V.btnRegions.Enabled());
  EXPECT_EQ(V.Window.FrontCount(), 0);

  // A map that cannot be written (a folder holds its name): timed, nothing else.
  V.edtPattern.SetText(PatternFile);
  ASSERT_TRUE(QDir(Dir).mkdir(QStringLiteral("Correlation.bmp")));
  EXPECT_FALSE(ErrorText<EFCreateError>([&] { W.Calculate(); }).isEmpty());
  EXPECT_TRUE(V.Window.Caption().startsWith(QStringLiteral("Time (debug mode): ")));
  EXPECT_TRUE(QFileInfo(W.MapFileName()).isDir());
  EXPECT_TRUE(V.lbxResults.Lines().isEmpty());
  EXPECT_FALSE(V.btnRegions.Enabled());
  EXPECT_EQ(V.Window.FrontCount(), 0);
}

TEST_F(WorkflowTest, AMainPathWithoutAFolderKeepsTheMapInTheCurrentFolder) {
  const TCurrentFolder current(Dir);
  V.edtMain.SetText(QStringLiteral("main.bmp"));
  ASSERT_TRUE(W.Calculate());
  EXPECT_EQ(W.MapFileName(), QStringLiteral("Correlation.bmp"));
  EXPECT_TRUE(QFile::exists(Dir + QStringLiteral("Correlation.bmp")));
  W.btnLoadOutputClick();
  EXPECT_EQ(V.imgOutput.LoadedFiles(), QStringList{QStringLiteral("Correlation.bmp")});
}

TEST_F(WorkflowTest, ShowCommandsAndThePreviewLoadOnlyFilesThatExist) {
  W.btnLoadOutputClick(); // no map yet
  EXPECT_TRUE(V.imgOutput.LoadedFiles().isEmpty());
  W.btnLoadInputClick();
  EXPECT_EQ(V.imgOutput.LoadedFiles(), QStringList{MainFile});
  V.edtMain.SetText(Dir + QStringLiteral("gone.bmp"));
  W.btnLoadInputClick();
  EXPECT_EQ(V.imgOutput.LoadedFiles().size(), 1);

  // The preview follows the text while it names a file and stays otherwise.
  for (const QString& typed : {Dir + QStringLiteral("pat"), PatternFile, PatternFile + u'x', Dir}) {
    V.edtPattern.SetText(typed);
    W.edtPatternChange();
  }
  EXPECT_EQ(V.imgPattern.LoadedFiles(), QStringList{PatternFile});
  EXPECT_EQ(V.imgPattern.Picture().Width(), PW);
  EXPECT_EQ(Boxes.Count(), 0);

  // A file that exists but is no image: the view's error reaches the caller.
  V.edtPattern.SetText(tarn::test::PutFile(Dir + QStringLiteral("notes.png"), "text"));
  EXPECT_FALSE(ErrorText<EInvalidGraphic>([&] { W.ShowPatternPreview(); }).isEmpty());
  EXPECT_EQ(V.imgPattern.Picture().Width(), PW);
}

TEST_F(WorkflowTest, StretchFollowsTheCheckBoxInBothResultViews) {
  V.imgPattern.SetStretch(false);
  for (const bool checked : {false, true}) {
    V.chkStretch.SetChecked(checked);
    W.chkStretchClick();
    EXPECT_EQ(V.imgOutput.Stretch(), checked);
    EXPECT_EQ(V.imgOutput2.Stretch(), checked);
    EXPECT_FALSE(V.imgPattern.Stretch());
  }
}

TEST_F(WorkflowTest, GrayscaleCommands) {
  const TCurrentFolder current(Dir);
  QImage colour(20, 10, QImage::Format_RGB32);
  colour.fill(qRgb(200, 40, 10));
  ASSERT_TRUE(colour.save(Dir + QStringLiteral("colour.bmp")));
  ASSERT_TRUE(colour.save(Dir + QStringLiteral("colour.png")));

  const struct {
    QString File;
    QString Caption;
  } tests[] = {{MainFile, QStringLiteral("Is grayscale")},
               {Dir + QStringLiteral("colour.bmp"), QStringLiteral("Not grayscale")}};
  for (const auto& t : tests) {
    V.edtTestGray.SetText(t.File);
    W.btnIsGrayClick();
    EXPECT_EQ(V.Window.Caption(), t.Caption) << t.File.toStdString();
  }

  // Any image loads as gray; the negative caption of loading would carry "!".
  V.edtTestGray.SetText(Dir + QStringLiteral("colour.png"));
  W.btnLoadGrayClick();
  EXPECT_EQ(V.Window.Caption(), QStringLiteral("Is grayscale"));
  EXPECT_EQ(V.imgTestGray.Picture().PixelFormat(), pf8bit);
  EXPECT_EQ(V.imgTestGray.Picture().Width(), 20);
  EXPECT_FALSE(QFile::exists(Dir + TMatchingWorkflow::GrayOutName()));

  W.btnSaveGrayClick();
  TBitmap out;
  out.LoadFromFile(Dir + TMatchingWorkflow::GrayOutName());
  EXPECT_EQ(ngctest::FromBitmap(out).Px, ngctest::FromBitmap(V.imgTestGray.Picture()).Px);

  // No decoder takes it: the view is emptied, a box names the file, nothing is saved.
  ASSERT_TRUE(QFile::remove(Dir + TMatchingWorkflow::GrayOutName()));
  const QString junk = tarn::test::PutFile(Dir + QStringLiteral("junk.gif"), "GIF89a...");
  V.edtTestGray.SetText(junk);
  V.Window.SetCaption(QStringLiteral("before"));
  W.btnSaveGrayClick();
  EXPECT_TRUE(V.imgTestGray.Picture().Empty());
  ASSERT_GE(Boxes.Count(), 1);
  EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Cannot load image: ") + junk);
  EXPECT_EQ(V.Window.Caption(), QStringLiteral("before"));
  EXPECT_FALSE(QFile::exists(Dir + TMatchingWorkflow::GrayOutName()));
}

TEST_F(WorkflowTest, DefaultPathsNameOnlyTheImagesThatExist) {
  TMemoryTesterViews views;
  TTestWorkflow workflow(views.Views());
  workflow.FillDefaultPaths(Dir); // neither MainImage.bmp nor Pattern.bmp is there
  EXPECT_TRUE(views.edtMain.Text().isEmpty());
  EXPECT_TRUE(views.edtPattern.Text().isEmpty());
  ASSERT_TRUE(QFile::copy(PatternFile, Dir + QStringLiteral("Pattern.bmp")));
  workflow.FillDefaultPaths(Dir);
  EXPECT_TRUE(views.edtMain.Text().isEmpty());
  EXPECT_EQ(views.edtPattern.Text(), Dir + QStringLiteral("Pattern.bmp"));
  ASSERT_TRUE(QFile::copy(MainFile, Dir + QStringLiteral("MainImage.bmp")));
  workflow.FillDefaultPaths(Dir);
  EXPECT_EQ(views.edtMain.Text(), Dir + QStringLiteral("MainImage.bmp"));
}

TEST(Workflow, EveryViewButTheImagesIsRequired) {
  TMemoryTesterViews views;
  RTesterViews noImages = views.Views();
  noImages.imgOutput = noImages.imgOutput2 = noImages.imgPattern = noImages.imgTestGray = nullptr;
  TMatchingWorkflow withoutImages(noImages);
  withoutImages.btnLoadInputClick();
  withoutImages.chkStretchClick();

  RTesterViews noList = views.Views();
  noList.lbxResults = nullptr;
  EXPECT_FALSE(ErrorText<EAssertionFailed>([&] { TMatchingWorkflow w(noList); }).isEmpty());
}
