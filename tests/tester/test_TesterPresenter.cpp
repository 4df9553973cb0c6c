// The commands of the tester window through its presenter, on the window's own controls under
// the offscreen platform: what each one shows, writes and leaves alone, on a small scene with
// three copies of a pattern, and on missing, undecodable and unwritable files.

#include "GuiTestUtil.h"
#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "TesterForm.h"
#include "ngcCorrelTestUtil.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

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

class PresenterTest : public ::testing::Test {
protected:
  void SetUp() override {
    Scope.Construct();
    F = std::make_unique<TfrmTester>();
    QObject::connect(F.get(), &QWidget::windowTitleChanged,
                     [this](const QString& Title) { Captions << Title; });
    W().RaisePriority = [this] { ++PriorityRaised; };
    Dir = tarn::test::NewTempFolder();
    MainFile = Dir + QStringLiteral("main.bmp");
    PatternFile = Dir + QStringLiteral("pattern.bmp");
    SaveGray(Scene(3), MainFile);
    SaveGray(Scene(3).Cut(Exact.x(), Exact.y(), PW, PH), PatternFile);
    F->edtMain->setText(MainFile);
    F->edtPattern->setText(PatternFile);
    F->spnBrightness->setValue(180);
    Boxes.Clear();
  }
  void TearDown() override { F.reset(); }

  TTesterPresenter& W() { return F->Presenter(); }
  QStringList Files() const { return QDir(Dir).entryList(QDir::Files, QDir::Name); }
  QStringList Lines() const { return F->lbxResults->Lines(); }

  guitest::TAppDataScope Scope;
  TMessageBoxCapture Boxes;
  std::unique_ptr<TfrmTester> F;
  QStringList Captions;
  int PriorityRaised = 0;
  QString Dir, MainFile, PatternFile;
};

} // namespace

TEST_F(PresenterTest, CalculateShowsSavesListsAndBoxesTheListedRegions) {
  F->spnFilterRes->setValue(2);
  ASSERT_TRUE(W().Calculate());

  EXPECT_EQ(PriorityRaised, 1);
  ASSERT_EQ(Captions.size(), 2);
  EXPECT_EQ(Captions[0], QStringLiteral("Processing..."));
  EXPECT_EQ(Captions[1], QStringLiteral("Time (debug mode): ") + W().ElapsedText());
  EXPECT_TRUE(W().ElapsedText().endsWith(QStringLiteral("ms")) ||
              W().ElapsedText().endsWith(QStringLiteral("s")));
  EXPECT_TRUE(F->btnRegions->isEnabled());
  EXPECT_EQ(Boxes.Count(), 0);

  // The map beside the main image is the engine's map.
  ASSERT_NE(W().Correl(), nullptr);
  EXPECT_EQ(W().MapFileName(), Dir + QStringLiteral("Correlation.bmp"));
  TBitmap saved;
  saved.LoadFromFile(W().MapFileName());
  EXPECT_EQ(ngctest::FromBitmap(saved).Px, ngctest::FromBitmap(*W().Correl()->OutputBMP).Px);

  // Two lines; the exact copy first at its own place, both boxed, the third copy not.
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], QStringLiteral(" Br= 255  X= %1  Y= %2").arg(Exact.x()).arg(Exact.y()));
  const QPoint second = PositionOf(lines[1]);
  EXPECT_TRUE(second == Bright || second == Noisy) << lines[1].toStdString();
  const QPoint third = second == Bright ? Noisy : Bright;
  const TBitmap& boxed = F->imgOutput->Picture();
  EXPECT_TRUE(BoxAt(boxed, Exact));
  EXPECT_TRUE(BoxAt(boxed, second));
  EXPECT_FALSE(BoxAt(boxed, third));
  // The region image is the engine's.
  EXPECT_EQ(ngctest::FromBitmap(F->imgOutput2->Picture()).Px,
            ngctest::FromBitmap(*W().Correl()->FinalBMP).Px);

  // Three results now: the brightness change lists and boxes them on a clean copy.
  F->spnFilterRes->setValue(3);
  F->spnBrightness->setValue(179); // the window runs the brightness change
  ASSERT_GE(Lines().size(), 3);
  EXPECT_TRUE(BoxAt(F->imgOutput->Picture(), third));
  F->spnFilterRes->setValue(1);
  W().btnRegionsClick();
  EXPECT_EQ(Lines().size(), 1);
  EXPECT_TRUE(BoxAt(F->imgOutput->Picture(), Exact));
  EXPECT_FALSE(BoxAt(F->imgOutput->Picture(), second));
  EXPECT_FALSE(BoxAt(F->imgOutput->Picture(), third));
  EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(PresenterTest, TheBrightnessChangeWaitsForACalculationAndRereadsTheMainImage) {
  W().spnBrightnessChange();
  W().btnRegionsClick();
  EXPECT_EQ(W().Correl(), nullptr);
  EXPECT_EQ(F->lbxResults->count(), 0);
  EXPECT_TRUE(F->imgOutput->Picture().Empty());
  EXPECT_TRUE(Captions.isEmpty());

  ASSERT_TRUE(W().Calculate());
  // Another image of the same size in edtMain: the boxes go onto it.
  const QString other = Dir + QStringLiteral("other.bmp");
  SaveGray(TGray(160, 120, 77), other);
  F->edtMain->setText(other);
  F->spnBrightness->setValue(200);
  const TBitmap& boxed = F->imgOutput->Picture();
  ASSERT_EQ(boxed.PixelFormat(), pf32bit);
  EXPECT_TRUE(BoxAt(boxed, Exact));
  const std::uint8_t* inside = boxed.ScanLine(Exact.y() + 3) + 4 * (Exact.x() + 3);
  EXPECT_EQ(inside[0], 77);
  EXPECT_EQ(inside[2], 77);
}

TEST_F(PresenterTest, MissingImagesStopTheCalculationWithABox) {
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
    F->edtMain->setText(c.Main);
    F->edtPattern->setText(c.Pattern);
    Boxes.Clear();
    PriorityRaised = 0;
    EXPECT_FALSE(W().Calculate());
    EXPECT_EQ(PriorityRaised, 1); // raised before the checks
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, c.Box);
    EXPECT_EQ(Boxes.Last().Icon(), MB_ICONERROR);
    EXPECT_EQ(W().Correl(), nullptr);
    EXPECT_TRUE(Captions.isEmpty());
    EXPECT_FALSE(F->btnRegions->isEnabled());
    EXPECT_TRUE(F->imgOutput->Picture().Empty());
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(PresenterTest, AFailureEndsTheCalculationWhereItHappens) {
  // An image no decoder takes: the caption keeps "Processing...", no map, no button, no beep.
  const QString junk = tarn::test::PutFile(Dir + QStringLiteral("junk.png"), "not an image");
  F->edtPattern->setText(junk);
  Boxes.Clear();
  EXPECT_EQ(tarn::test::ErrorText<EInvalidGraphic>([&] { W().Calculate(); }),
            QStringLiteral("Cannot load image: ") + junk);
  EXPECT_EQ(Captions, QStringList{QStringLiteral("Processing...")});
  EXPECT_FALSE(QFile::exists(W().MapFileName()));
  EXPECT_FALSE(F->btnRegions->isEnabled());

  // A map that cannot be written (a folder holds its name): timed, nothing else.
  F->edtPattern->setText(PatternFile);
  ASSERT_TRUE(QDir(Dir).mkdir(QStringLiteral("Correlation.bmp")));
  EXPECT_FALSE(tarn::test::ErrorText<EFCreateError>([&] { W().Calculate(); }).isEmpty());
  EXPECT_TRUE(F->Caption().startsWith(QStringLiteral("Time (debug mode): ")));
  EXPECT_TRUE(QFileInfo(W().MapFileName()).isDir());
  EXPECT_TRUE(Lines().isEmpty());
  EXPECT_FALSE(F->btnRegions->isEnabled());
}

TEST_F(PresenterTest, AMainPathWithoutAFolderKeepsTheMapInTheCurrentFolder) {
  const TCurrentFolder current(Dir);
  F->edtMain->setText(QStringLiteral("main.bmp"));
  ASSERT_TRUE(W().Calculate());
  EXPECT_EQ(W().MapFileName(), QStringLiteral("Correlation.bmp"));
  EXPECT_TRUE(QFile::exists(Dir + QStringLiteral("Correlation.bmp")));
  F->imgOutput->Clear();
  W().btnLoadOutputClick();
  EXPECT_EQ(ngctest::FromBitmap(F->imgOutput->Picture()).Px,
            ngctest::FromBitmap(*W().Correl()->OutputBMP).Px);
}

TEST_F(PresenterTest, ShowCommandsAndThePreviewLoadOnlyFilesThatExist) {
  W().btnLoadOutputClick(); // no map yet
  EXPECT_TRUE(F->imgOutput->Picture().Empty());
  W().btnLoadInputClick();
  EXPECT_EQ(F->imgOutput->Picture().Width(), 160);
  F->imgOutput->Clear();
  F->edtMain->setText(Dir + QStringLiteral("gone.bmp"));
  W().btnLoadInputClick();
  EXPECT_TRUE(F->imgOutput->Picture().Empty());

  // The preview follows the text while it names a file and stays otherwise.
  F->imgPattern->Clear();
  for (const QString& typed : {Dir + QStringLiteral("pat"), PatternFile, PatternFile + u'x', Dir})
    F->edtPattern->setText(typed);
  EXPECT_EQ(F->imgPattern->Picture().Width(), PW);
  EXPECT_EQ(Boxes.Count(), 0);

  // A file that exists but is no image: the view's error reaches the caller (and, through the
  // window's edit, its box).
  F->edtPattern->setText(tarn::test::PutFile(Dir + QStringLiteral("notes.png"), "text"));
  EXPECT_EQ(Boxes.Count(), 1);
  EXPECT_FALSE(tarn::test::ErrorText<EInvalidGraphic>([&] { W().ShowPatternPreview(); }).isEmpty());
  EXPECT_EQ(F->imgPattern->Picture().Width(), PW);
}

TEST_F(PresenterTest, StretchFollowsTheCheckBoxInBothResultViews) {
  F->imgPattern->SetStretch(false);
  for (const bool checked : {false, true}) {
    F->chkStretch->setChecked(checked);
    W().chkStretchClick();
    EXPECT_EQ(F->imgOutput->Stretch(), checked);
    EXPECT_EQ(F->imgOutput2->Stretch(), checked);
    EXPECT_FALSE(F->imgPattern->Stretch());
  }
}

TEST_F(PresenterTest, GrayscaleCommands) {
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
    F->edtTestGray->setText(t.File);
    W().btnIsGrayClick();
    EXPECT_EQ(F->Caption(), t.Caption) << t.File.toStdString();
  }

  // Any image loads as gray; the negative caption of loading would carry "!".
  F->edtTestGray->setText(Dir + QStringLiteral("colour.png"));
  W().btnLoadGrayClick();
  EXPECT_EQ(F->Caption(), QStringLiteral("Is grayscale"));
  EXPECT_EQ(F->imgTestGray->Picture().PixelFormat(), pf8bit);
  EXPECT_EQ(F->imgTestGray->Picture().Width(), 20);
  EXPECT_FALSE(QFile::exists(Dir + TTesterPresenter::GrayOutName()));

  W().btnSaveGrayClick();
  TBitmap out;
  out.LoadFromFile(Dir + TTesterPresenter::GrayOutName());
  EXPECT_EQ(ngctest::FromBitmap(out).Px, ngctest::FromBitmap(F->imgTestGray->Picture()).Px);

  // No decoder takes it: the view is emptied, a box names the file, nothing is saved.
  ASSERT_TRUE(QFile::remove(Dir + TTesterPresenter::GrayOutName()));
  const QString junk = tarn::test::PutFile(Dir + QStringLiteral("junk.gif"), "GIF89a...");
  F->edtTestGray->setText(junk);
  F->SetCaption(QStringLiteral("before"));
  W().btnSaveGrayClick();
  EXPECT_TRUE(F->imgTestGray->Picture().Empty());
  ASSERT_GE(Boxes.Count(), 1);
  EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Cannot load image: ") + junk);
  EXPECT_EQ(F->Caption(), QStringLiteral("before"));
  EXPECT_FALSE(QFile::exists(Dir + TTesterPresenter::GrayOutName()));
}

TEST_F(PresenterTest, DefaultPathsNameOnlyTheImagesThatExist) {
  F->edtMain->clear();
  F->edtPattern->clear();
  W().FillDefaultPaths(Dir); // neither MainImage.bmp nor Pattern.bmp is there
  EXPECT_TRUE(F->edtMain->text().isEmpty());
  EXPECT_TRUE(F->edtPattern->text().isEmpty());
  ASSERT_TRUE(QFile::copy(PatternFile, Dir + QStringLiteral("Pattern.bmp")));
  W().FillDefaultPaths(Dir);
  EXPECT_TRUE(F->edtMain->text().isEmpty());
  EXPECT_EQ(F->edtPattern->text(), Dir + QStringLiteral("Pattern.bmp"));
  ASSERT_TRUE(QFile::copy(MainFile, Dir + QStringLiteral("MainImage.bmp")));
  W().FillDefaultPaths(Dir);
  EXPECT_EQ(F->edtMain->text(), Dir + QStringLiteral("MainImage.bmp"));
}
