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
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <optional>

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
  const QString said = tarn::test::ErrorText<EInvalidGraphic>([&] { W().Calculate(); });
  EXPECT_TRUE(
      said.startsWith(QStringLiteral("Cannot load image: ") + junk + QStringLiteral("\r\n")))
      << said.toStdString();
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
  EXPECT_TRUE(Boxes.Last().Text.startsWith(QStringLiteral("Cannot load image: ") + junk +
                                           QStringLiteral("\r\n")));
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

// A cancelled calculation, before its first tile or in the middle, writes nothing and leaves the
// window as it was.
TEST_F(PresenterTest, ACancelledCalculationLeavesTheWindowAsBefore) {
  F->spnFilterRes->setValue(2);
  ASSERT_TRUE(W().Calculate());
  ASSERT_TRUE(QFile::remove(W().MapFileName()));
  const QString caption = F->Caption();
  const QByteArray picture = F->imgOutput->Picture().SaveToBytes();
  const QStringList lines = Lines();
  TCorrel2* const engine = W().Correl();

  for (const bool middle : {false, true}) {
    SCOPED_TRACE(middle ? "in the middle" : "before the first tile");
    W().AdjustRequest = [&](RNgcRequest& Request) {
      if (!middle) {
        W().Cancel();
        return;
      }
      // The reference engine reports every row: the flag set at the first report stops the
      // next row.
      Request.Engine = ceReference;
      Request.OnProgress = [this, inner = Request.OnProgress](int Done, int Total) {
        inner(Done, Total);
        W().Cancel();
      };
    };
    F->spnFilterRes->setValue(3);
    EXPECT_FALSE(W().Calculate());
    EXPECT_EQ(F->Caption(), caption);
    EXPECT_EQ(F->imgOutput->Picture().SaveToBytes(), picture);
    EXPECT_EQ(Lines(), lines);
    EXPECT_EQ(W().Correl(), engine);
    EXPECT_FALSE(QFile::exists(W().MapFileName()));
    EXPECT_TRUE(F->btnStep1->isEnabled());
    EXPECT_TRUE(F->btnRegions->isEnabled());
    EXPECT_FALSE(F->pnlProgress->isVisible());
    EXPECT_EQ(Boxes.Count(), 0);
  }
}

// While a calculation runs the window answers, shows the progress, and the commands that would
// start another calculation are off; a second one is refused.
TEST_F(PresenterTest, CommandsThatWouldStartAnotherAreOffWhileOneRuns) {
  F->show();
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  bool checked = false;
  const auto lookAtTheWindow = [&] {
    EXPECT_TRUE(W().Calculating());
    EXPECT_FALSE(F->btnStep1->isEnabled());
    EXPECT_FALSE(F->btnRegions->isEnabled());
    EXPECT_TRUE(F->pnlProgress->isVisible());
    EXPECT_FALSE(W().Calculate()); // a second click
    QTest::mouseClick(F->btnStep1, Qt::LeftButton);
    checked = true;
    const std::lock_guard<std::mutex> guard(lock);
    release = true;
    changed.notify_all();
  };
  W().AdjustRequest = [&](RNgcRequest& Request) {
    Request.OnProgress = [&, inner = Request.OnProgress](int Done, int Total) {
      inner(Done, Total);
      // Holds the job until the window has been looked at.
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return release; });
    };
    // The first thing the window does once the job runs.
    QTimer::singleShot(0, lookAtTheWindow);
  };
  EXPECT_TRUE(W().Calculate());
  EXPECT_TRUE(checked);
  EXPECT_FALSE(W().Calculating());
  EXPECT_TRUE(F->btnStep1->isEnabled());
  EXPECT_TRUE(F->btnRegions->isEnabled());
  EXPECT_FALSE(F->pnlProgress->isVisible());
  EXPECT_EQ(PriorityRaised, 1);
}

// The grayscale page with no file, a missing one or a folder: the missing-file box alone, never
// an assertion's source file and line.
TEST_F(PresenterTest, GrayPageWithoutAFileShowsOneBox) {
  for (const QString& path : {QString(), Dir + QStringLiteral("none.png"), Dir}) {
    SCOPED_TRACE(path.toStdString());
    F->edtTestGray->setText(path);
    for (void (TTesterPresenter::*command)() :
         {&TTesterPresenter::btnLoadGrayClick, &TTesterPresenter::btnSaveGrayClick}) {
      Boxes.Clear();
      (W().*command)();
      ASSERT_EQ(Boxes.Count(), 1);
      EXPECT_TRUE(Boxes.Last().Text.startsWith(path.isEmpty()
                                                   ? QStringLiteral("No file specified!")
                                                   : QStringLiteral("File does not exist!")))
          << Boxes.Last().Text.toStdString();
    }
  }
}

// The results beyond the list: a click on a line selects its box over the view, the table for
// the clipboard and the CSV file, the boxed image, the recent files.
TEST_F(PresenterTest, ResultsCanBeSelectedCopiedAndSaved) {
  F->spnFilterRes->setValue(2);
  EXPECT_THROW(W().SaveBoxedImage(Dir + QStringLiteral("early.png")), EInvalidOperation);
  ASSERT_TRUE(W().Calculate());
  ASSERT_EQ(F->imgOutput->OverlayBoxes().size(), 2);
  EXPECT_EQ(F->imgOutput->OverlayBoxes()[0], QRect(Exact, QSize(PW, PH)));
  F->lbxResults->setCurrentRow(1);
  EXPECT_EQ(F->imgOutput->SelectedBox(), 1);

  const QString second = Lines()[1];
  const QPoint at = PositionOf(second);
  const QString brightness = second.simplified().split(u' ')[1];
  const QString expected = QStringLiteral("rank,brightness,x,y,width,height\n"
                                          "1,255,%1,%2,%3,%4\n"
                                          "2,%5,%6,%7,%3,%4\n")
                               .arg(Exact.x())
                               .arg(Exact.y())
                               .arg(PW)
                               .arg(PH)
                               .arg(brightness)
                               .arg(at.x())
                               .arg(at.y());
  EXPECT_EQ(W().ResultsTable(u',', false), expected);
  // Only the selected line when one is selected, tab-separated.
  EXPECT_EQ(W().ResultsTable(u'\t', true).split(u'\n', Qt::SkipEmptyParts).size(), 2);
  W().SaveResultsCsv(Dir + QStringLiteral("results.csv"));
  EXPECT_EQ(QString::fromUtf8(tarn::test::FileBytes(Dir + QStringLiteral("results.csv"))),
            expected);

  W().SaveBoxedImage(Dir + QStringLiteral("boxed.png"));
  const QImage boxed(Dir + QStringLiteral("boxed.png"));
  ASSERT_FALSE(boxed.isNull());
  EXPECT_EQ(boxed.pixelColor(Exact), QColor(Qt::red));

  EXPECT_EQ(W().RecentFiles(false), QStringList{MainFile});
  EXPECT_EQ(W().RecentFiles(true), QStringList{PatternFile});
}

// The "Options" page's peaks mode: the matches with their scores and sub-pixel positions, boxed
// over the view; "2. Show regions" lists them again for the options as they are then.
TEST_F(PresenterTest, PeaksModeListsScoredMatches) {
  F->rgpMode->SetItemIndex(1);
  EXPECT_TRUE(F->spnMinScore->isEnabled());
  F->spnMinScore->setValue(0.6);
  ASSERT_TRUE(W().Calculate());
  // The exact copy, the brightened one (a linear change: the score is about 1) and the noisy one.
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 3) << lines.join(u'\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith(
      QStringLiteral(" Score= 1.0000  X= %1  Y= %2  SubX= ").arg(Exact.x()).arg(Exact.y())))
      << lines[0].toStdString();
  EXPECT_EQ(F->imgOutput->OverlayBoxes().size(), lines.size());
  EXPECT_EQ(F->imgOutput->OverlayBoxes()[0], QRect(Exact, QSize(PW, PH)));
  const QStringList table = W().ResultsTable(u',', false).split(u'\n', Qt::SkipEmptyParts);
  ASSERT_EQ(table.size(), 4);
  EXPECT_EQ(table[0], QStringLiteral("rank,score,x,y,sub_x,sub_y,width,height"));
  EXPECT_TRUE(table[1].startsWith(QStringLiteral("1,")));
  EXPECT_TRUE(table[1].contains(QStringLiteral(",%1,%2,").arg(Exact.x()).arg(Exact.y())))
      << table[1].toStdString();
  // A brightness has no say over peaks; a higher minimum score does, at the next "2. Show
  // regions".
  F->spnBrightness->setValue(250);
  EXPECT_EQ(Lines(), lines);
  F->spnMinScore->setValue(0.99);
  W().btnRegionsClick();
  EXPECT_EQ(Lines(), lines.mid(0, 2));
  EXPECT_TRUE(QFile::exists(W().MapFileName()));
}

// The "Options" page's pattern set: more patterns, each result naming its pattern with a box of
// that pattern's size, in one suppression across patterns; "2. Show regions" lists them again.
TEST_F(PresenterTest, MorePatternsAreMatchedInOneRunAndNamedInTheList) {
  const TGray second = ngctest::Noise(8, 14, 11);
  TGray main = Scene(3);
  const QPoint at(60, 80);
  main.Paste(second, at.x(), at.y());
  SaveGray(main, MainFile);
  const QString secondFile = Dir + QStringLiteral("second.bmp");
  SaveGray(second, secondFile);
  F->lstMorePatterns->addItem(secondFile);
  F->rgpMode->SetItemIndex(1);
  F->spnMinScore->setValue(0.95);
  ASSERT_TRUE(W().Calculate());
  EXPECT_EQ(F->Caption(), QStringLiteral("Time (debug mode): ") + W().ElapsedText());
  EXPECT_FALSE(W().ElapsedText().isEmpty());
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 3) << lines.join(u'\n').toStdString();
  const auto lineAt = [&](QPoint P) {
    for (const QString& line : lines)
      if (line.contains(QStringLiteral("X= %1  Y= %2  ").arg(P.x()).arg(P.y())))
        return line;
    return QString();
  };
  EXPECT_TRUE(lineAt(Exact).endsWith(QStringLiteral("  Pattern= 1")))
      << lineAt(Exact).toStdString();
  EXPECT_TRUE(lineAt(at).endsWith(QStringLiteral("  Pattern= 2"))) << lineAt(at).toStdString();
  EXPECT_TRUE(F->imgOutput->OverlayBoxes().contains(QRect(at, QSize(8, 14))));
  EXPECT_TRUE(F->imgOutput->OverlayBoxes().contains(QRect(Exact, QSize(PW, PH))));
  const QStringList table = W().ResultsTable(u',', false).split(u'\n', Qt::SkipEmptyParts);
  ASSERT_EQ(table.size(), 4);
  EXPECT_EQ(table[0], QStringLiteral("rank,score,x,y,sub_x,sub_y,width,height,pattern,angle,flip"));
  // Again for a higher minimum score: the noisy copies drop out, the exact ones stay.
  F->spnMinScore->setValue(0.999);
  W().btnRegionsClick();
  EXPECT_EQ(Lines().size(), 2) << Lines().join(u'\n').toStdString();
  EXPECT_EQ(F->imgOutput->OverlayBoxes().size(), 2);

  // Regions mode: each pattern's regions, pattern after pattern.
  F->rgpMode->SetItemIndex(0);
  ASSERT_TRUE(W().Calculate());
  const QStringList regions = Lines();
  ASSERT_FALSE(regions.isEmpty());
  EXPECT_TRUE(regions.first().endsWith(QStringLiteral("  Pattern= 1")));
  EXPECT_TRUE(regions.last().endsWith(QStringLiteral("  Pattern= 2")));
  EXPECT_EQ(F->imgOutput->OverlayBoxes().size(), regions.size());
  EXPECT_EQ(F->imgOutput->OverlayBoxes().last(), QRect(at, QSize(8, 14)));
}

// The mask, the alpha channel, turns and flips reach the job's request; a missing mask or
// pattern, or rotations that cannot be read, stop before the calculation with a box.
TEST_F(PresenterTest, MaskTurnsAndFlipsGoIntoTheRequestAndBadOnesStopWithABox) {
  const QString maskFile = Dir + QStringLiteral("mask.bmp");
  SaveGray(TGray::Generate(PW, PH, [](int x, int) { return x < 6 ? 255 : 0; }), maskFile);
  std::optional<RNgcRequest> seen;
  W().AdjustRequest = [&seen](RNgcRequest& Request) {
    seen = Request;
    seen->Cancel = nullptr;
  };
  F->edtMask->setText(maskFile);
  F->chkAlphaMask->setChecked(true);
  F->edtRotations->setText(QStringLiteral("0:360:90"));
  F->chkFlipH->setChecked(true);
  ASSERT_TRUE(W().Calculate());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->PatternMask.FileName, maskFile);
  EXPECT_FALSE(seen->PatternAlphaMask); // a mask given wins
  EXPECT_EQ(seen->Angles, (std::vector<double>{0, 90, 180, 270}));
  EXPECT_EQ(seen->Flips, std::vector<TNgcFlip>{TNgcFlip::Horizontal});
  // The exact copy is found, as the pattern's variant turned by 0 and not flipped.
  ASSERT_FALSE(Lines().isEmpty());
  EXPECT_EQ(PositionOf(Lines().first().section(QStringLiteral("  Pattern="), 0, 0)), Exact)
      << Lines().first().toStdString();
  EXPECT_TRUE(Lines().first().endsWith(QStringLiteral("  Pattern= 1  Angle= 0  Flip= none")))
      << Lines().first().toStdString();

  const struct {
    const char* Name;
    QString Mask, More, Rotations, Box;
  } cases[] = {
      {"missing mask", Dir + QStringLiteral("none.bmp"), QString(), QString(),
       QStringLiteral("File does not exist!\r\n") + Dir + QStringLiteral("none.bmp")},
      {"missing pattern", QString(), Dir + QStringLiteral("gone.bmp"), QString(),
       QStringLiteral("File does not exist!\r\n") + Dir + QStringLiteral("gone.bmp")},
      {"rotations", QString(), QString(), QStringLiteral("0:90"),
       QStringLiteral("Rotations: give angles in degrees such as 0,90,180,270 or 0:360:15 "
                      "(START:STOP:STEP, at most 3600 angles).\r\n0:90")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    F->edtMask->setText(c.Mask);
    F->lstMorePatterns->clear();
    if (!c.More.isEmpty())
      F->lstMorePatterns->addItem(c.More);
    F->edtRotations->setText(c.Rotations);
    Boxes.Clear();
    seen.reset();
    EXPECT_FALSE(W().Calculate());
    EXPECT_FALSE(seen);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, c.Box);
  }
}
