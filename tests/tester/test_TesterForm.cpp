// The tester window under the offscreen platform: the designed controls, a calculation on the
// sample images through a real click, the state saved and restored across starts, and the log
// window.

#include "GuiTestUtil.h"
#include "IniFiles.h"
#include "LogForm.h"
#include "MessageBoxHost.h"
#include "SampleScene.h"
#include "TestFiles.h"
#include "TesterForm.h"
#include "cbAppDataForms.h"
#include "cbLogRam.h"
#include "cvLog.h"
#include "cvLogFilter.h"

#include <QCheckBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

using namespace guitest;

namespace {

const QString SampleFolder = QStringLiteral(TARN_SAMPLE_FOLDER "/");

// Copies the sample images into a folder of the test's own.
QString CopySamples(const QString& Folder) {
  for (const char* name : {"MainImage.bmp", "Pattern.bmp"})
    EXPECT_TRUE(QFile::copy(SampleFolder + QLatin1String(name), Folder + QLatin1String(name)));
  return Folder;
}

// The control that Tab moves to from Control: the next one in the focus chain that takes focus
// by Tab and is not a part of Control.
QWidget* NextTabStop(QWidget* Control) {
  QWidget* next = Control->nextInFocusChain();
  while (next != Control && (Control->isAncestorOf(next) || !(next->focusPolicy() & Qt::TabFocus)))
    next = next->nextInFocusChain();
  return next;
}

class TesterFormTest : public ::testing::Test {
protected:
  ~TesterFormTest() override {
    frmTester = nullptr;
    frmLog = nullptr;
  }

  // The program's start: the application data object, the window and the hidden log window,
  // then the late initialization.
  void Start() {
    TAppData& app = Scope.Construct();
    app.CreateMainForm(frmTester, true, true, flPosOnly);
    app.CreateFormHidden(frmLog, flPosOnly);
    ASSERT_NE(frmTester, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frmTester));
    QCoreApplication::processEvents(); // the late-initialization messages
  }
  // The end: the windows go (saving their state), then the application data object.
  void Stop() {
    FreeApplicationForms();
    frmTester = nullptr;
    frmLog = nullptr;
    delete AppData;
    AppData = nullptr;
  }

  TAppDataScope Scope;
  TMessageBoxCapture Boxes;
};

} // namespace

TEST_F(TesterFormTest, TheWindowIsBuiltAsDesigned) {
  // Made directly: the test screen is smaller than the window, which the window creation of the
  // application data object would fit into it.
  Scope.Construct();
  TfrmTester f;
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  EXPECT_EQ(f.Name(), QStringLiteral("frmTester"));
  EXPECT_EQ(f.size(), QSize(1043, 688));
  EXPECT_EQ(f.minimumSize(), QSize(690, 500));
  EXPECT_EQ(f.Position(), poDesigned);
  EXPECT_EQ(f.font().pointSize(), 8);

  // Names, texts and kinds of the controls.
  const struct {
    QWidget* Control;
    const char* Name;
    QString Text;
  } controls[] = {
      {f.btnStep1, "btnStep1", QStringLiteral("1. Calculate")},
      {f.btnLoadInput, "btnLoadInput", QStringLiteral("Show input")},
      {f.btnLoadOutput, "btnLoadOutput", QStringLiteral("Show output")},
      {f.btnRegions, "btnRegions", QStringLiteral("2. Show regions")},
      {f.chkStretch, "chkStretch", QStringLiteral("Stretch")},
      {f.Label1, "Label1", QStringLiteral("Show only the first                 results")},
      {f.lblBrightness, "lblBrightness", QStringLiteral("Minimum brightness")},
      {f.Pattern, "Pattern", QStringLiteral("Pattern img:")},
      {f.btnSaveGray, "btnSaveGray", QStringLiteral("Save as grayscale")},
      {f.btnIsGray, "btnIsGray", QStringLiteral("Is grayscale")},
      {f.btnLoadGray, "btnLoadGray", QStringLiteral("Load as grayscale")},
  };
  for (const auto& c : controls) {
    EXPECT_EQ(c.Control->objectName(), QLatin1String(c.Name));
    QString text;
    if (auto* button = qobject_cast<QAbstractButton*>(c.Control))
      text = button->text();
    else if (auto* label = qobject_cast<QLabel*>(c.Control))
      text = label->text();
    EXPECT_EQ(text, c.Text) << c.Name;
  }
  for (const auto& [edit, hint] :
       {std::pair{f.edtMain, "c:\\MainImage.bmp"}, std::pair{f.edtPattern, "c:\\Pattern.bmp"},
        std::pair{f.edtTestGray, "c:\\MainImage.bmp"}})
    EXPECT_EQ(edit->placeholderText(), QLatin1String(hint)) << edit->objectName().toStdString();
  EXPECT_EQ(f.PageControl1->tabText(0), QStringLiteral("Main"));
  EXPECT_EQ(f.PageControl1->tabText(1), QStringLiteral("Test grayscale"));
  EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet1);

  // Ranges, defaults, states.
  EXPECT_EQ(f.spnBrightness->minimum(), 100);
  EXPECT_EQ(f.spnBrightness->maximum(), 255);
  EXPECT_EQ(f.spnBrightness->value(), 213);
  EXPECT_EQ(f.spnBrightness->toolTip(),
            QStringLiteral("Eliminate all regions with brightness under this threshold"));
  EXPECT_EQ(f.spnFilterRes->minimum(), 1);
  EXPECT_EQ(f.spnFilterRes->maximum(), 10000);
  EXPECT_EQ(f.spnFilterRes->value(), 10);
  EXPECT_FALSE(f.btnRegions->isEnabled());
  EXPECT_TRUE(f.chkStretch->isChecked());
  EXPECT_EQ(f.Correl(), nullptr);
  for (TImage* view : {f.imgOutput, f.imgOutput2}) {
    EXPECT_TRUE(view->Stretch());
    EXPECT_TRUE(view->Proportional());
    EXPECT_FALSE(view->Center());
  }
  for (TImage* view : {f.imgPattern, f.imgTestGray}) {
    EXPECT_FALSE(view->Stretch());
    EXPECT_TRUE(view->Proportional());
    EXPECT_TRUE(view->Center());
  }

  // The designed places, in each control's parent.
  const struct {
    QWidget* Control;
    QRect Place;
  } places[] = {
      {f.btnStep1, QRect(7, 80, 163, 38)},        {f.btnLoadInput, QRect(218, 82, 111, 33)},
      {f.btnLoadOutput, QRect(336, 82, 111, 33)}, {f.edtTestGray, QRect(27, 36, 630, 21)},
      {f.btnIsGray, QRect(29, 63, 95, 25)},       {f.btnLoadGray, QRect(133, 63, 105, 25)},
      {f.btnSaveGray, QRect(247, 63, 105, 25)},
  };
  for (const auto& p : places)
    EXPECT_EQ(p.Control->geometry(), p.Place) << p.Control->objectName().toStdString();
  EXPECT_EQ(f.lblBrightness->pos(), QPoint(12, 16));
  // The two spin edits at their designed places or, where the font needs it, further right and
  // wider: each shows its widest value whole and touches no caption.
  for (QSpinBox* spin : {f.spnBrightness, f.spnFilterRes}) {
    const QLineEdit* field = spin->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_GE(field->width(),
              field->fontMetrics().horizontalAdvance(QString::number(spin->maximum())))
        << spin->objectName().toStdString();
  }
  EXPECT_GE(f.spnBrightness->x(), std::max(111, f.lblBrightness->geometry().right() + 4));
  EXPECT_EQ(f.spnBrightness->geometry().top(), 13);
  const QFontMetrics labelFont(f.Label1->font());
  EXPECT_GT(f.spnFilterRes->x(),
            f.Label1->x() + labelFont.horizontalAdvance(QStringLiteral("Show only the first")));
  if (const auto* results = f.pnlCoordinates->findChild<QLabel*>(QStringLiteral("lblResults"))) {
    EXPECT_GT(results->x(), f.spnFilterRes->geometry().right());
    EXPECT_LE(f.Label1->geometry().right(), f.spnFilterRes->x());
  } else {
    EXPECT_LT(f.spnFilterRes->geometry().right(),
              f.Label1->x() + labelFont.horizontalAdvance(f.Label1->text().chopped(7)));
  }
  EXPECT_EQ(f.Label1->pos(), QPoint(5, 199));
  EXPECT_EQ(f.pnlStep3->width(), 436);
  EXPECT_EQ(f.pnlCoordinates->height(), 222);
  EXPECT_EQ(f.lbxResults->geometry(), QRect(0, 0, f.pnlCoordinates->width(), 186));
  EXPECT_EQ(f.Panel1->height(), 42);
  EXPECT_EQ(f.Splitter1->handleWidth(), 3);
  EXPECT_EQ(f.btnRegions->geometry(),
            QRect(4, f.pnlStep3->height() - 1 - 3 - 36, f.pnlStep3->width() - 8, 36));
  EXPECT_EQ(f.pnlMainSettings->height(), 125);
  EXPECT_EQ(f.chkStretch->height(), 17);
  EXPECT_EQ(f.chkStretch->y() + 17, f.pnlMainSettings->y());
  EXPECT_EQ(f.edtMain->geometry(), QRect(4, 4, f.pnlMainSettings->width() - 8, 21));
  EXPECT_EQ(f.edtPattern->geometry(), QRect(4, 31, f.pnlMainSettings->width() - 8, 21));
  EXPECT_EQ(f.Panel2->geometry(), QRect(f.pnlMainSettings->width() - 1 - 65, 55, 65, 69));
  // The gray view keeps its top below the buttons and fills the page to its margins.
  f.PageControl1->setCurrentWidget(f.TabSheet2);
  QCoreApplication::processEvents();
  EXPECT_EQ(f.imgTestGray->geometry(),
            QRect(3, 112, f.TabSheet2->width() - 6, f.TabSheet2->height() - 115));

  // Tab order: the main page, then the gray page.
  const QList<QWidget*> chain = {f.edtMain,       f.edtPattern,  f.btnStep1,   f.btnLoadInput,
                                 f.btnLoadOutput, f.chkStretch,  f.btnRegions, f.spnBrightness,
                                 f.lbxResults,    f.spnFilterRes};
  for (qsizetype i = 1; i < chain.size(); ++i)
    EXPECT_EQ(NextTabStop(chain[i - 1]), chain[i]) << i;
  EXPECT_EQ(NextTabStop(f.btnSaveGray), f.btnIsGray);
  EXPECT_EQ(NextTabStop(f.btnIsGray), f.edtTestGray);
  EXPECT_EQ(NextTabStop(f.edtTestGray), f.btnLoadGray);

  // The window can be made as small as designed, and no smaller.
  f.resize(600, 400);
  EXPECT_EQ(f.size(), QSize(690, 500));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.btnStep1->geometry(), QRect(7, 80, 163, 38));
  // At that size the right column shows the whole of Label1 and no button is covered.
  f.PageControl1->setCurrentWidget(f.TabSheet1);
  QCoreApplication::processEvents();
  EXPECT_LE(f.Label1->geometry().right(), f.pnlCoordinates->width());
  for (QPushButton* button : {f.btnStep1, f.btnLoadInput, f.btnLoadOutput})
    EXPECT_EQ(f.pnlMainSettings->childAt(button->geometry().center()), button)
        << button->objectName().toStdString();
}

TEST_F(TesterFormTest, ImageFilesDroppedOnEditsAndViewsSetThePaths) {
  Start();
  TfrmTester& f = *frmTester;
  const QString dir = CopySamples(tarn::test::NewTempFolder());
  const QString text = tarn::test::PutFile(dir + QStringLiteral("notes.txt"), "words");
  // Whether the control took the drop, and the drop itself.
  const auto drop = [](QWidget* Target, const QString& File) {
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(File)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Target, &enter);
    if (!enter.isAccepted())
      return false;
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Target, &dropped);
    return dropped.isAccepted();
  };
  f.edtMain->clear();
  f.edtPattern->clear();
  EXPECT_FALSE(drop(f.edtMain, text));
  EXPECT_FALSE(drop(f.imgOutput, dir)); // a folder
  EXPECT_TRUE(f.edtMain->text().isEmpty());
  EXPECT_TRUE(drop(f.imgOutput, dir + QStringLiteral("MainImage.bmp")));
  EXPECT_EQ(f.edtMain->text(), dir + QStringLiteral("MainImage.bmp"));
  EXPECT_TRUE(drop(f.edtPattern, dir + QStringLiteral("MainImage.bmp")));
  EXPECT_TRUE(drop(f.imgPattern, dir + QStringLiteral("Pattern.bmp")));
  EXPECT_EQ(f.edtPattern->text(), dir + QStringLiteral("Pattern.bmp"));
  EXPECT_EQ(f.imgPattern->Picture().Width(), samplescene::PatternWidth);
  EXPECT_TRUE(drop(f.imgTestGray, dir + QStringLiteral("Pattern.bmp")));
  EXPECT_EQ(f.edtTestGray->text(), dir + QStringLiteral("Pattern.bmp"));
  EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(TesterFormTest, OneCalculationOnTheSampleImagesThroughAClick) {
  Start();
  TfrmTester& f = *frmTester;
  // A first start: the images beside the program fill the edits, the preview shows the pattern.
  EXPECT_EQ(f.edtMain->text(), SampleFolder + QStringLiteral("MainImage.bmp"));
  EXPECT_EQ(f.edtPattern->text(), SampleFolder + QStringLiteral("Pattern.bmp"));
  EXPECT_EQ(f.imgPattern->Picture().Width(), samplescene::PatternWidth);

  // The calculation runs on copies, so that its map goes to a folder of the test's own.
  const QString dir = CopySamples(tarn::test::NewTempFolder());
  QTest::keyClicks(f.edtMain, QString()); // focus only
  f.edtMain->setText(dir + QStringLiteral("MainImage.bmp"));
  f.edtPattern->setText(dir + QStringLiteral("Pattern.bmp"));
  QTest::mouseClick(f.btnStep1, Qt::LeftButton);

  EXPECT_EQ(Boxes.Count(), 0) << (Boxes.Count() ? Boxes.Last().Text.toStdString() : "");
  EXPECT_TRUE(f.windowTitle().startsWith(QStringLiteral("Time (debug mode): ")))
      << f.windowTitle().toStdString();
  EXPECT_TRUE(f.btnRegions->isEnabled());
  EXPECT_TRUE(QFile::exists(dir + QStringLiteral("Correlation.bmp")));
  const QStringList lines = f.lbxResults->Lines();
  ASSERT_EQ(lines.size(), 4);
  const RSampleSign& exact = samplescene::Signs[0];
  EXPECT_EQ(lines[0], QStringLiteral(" Br= 255  X= %1  Y= %2").arg(exact.X).arg(exact.Y));
  EXPECT_EQ(f.imgOutput->Picture().PixelFormat(), pf32bit); // the boxed main image
  EXPECT_EQ(f.imgOutput2->Picture().Width(), samplescene::MainWidth);

  // Fewer results through the spin edit: the list and the boxes follow at once.
  f.spnFilterRes->setValue(1);
  f.spnBrightness->setValue(214);
  EXPECT_EQ(f.lbxResults->Lines(), QStringList{lines[0]});

  // "Stretch" switches both result views (a click on its box).
  QTest::mouseClick(f.chkStretch, Qt::LeftButton, Qt::NoModifier, QPoint(8, 8));
  EXPECT_FALSE(f.imgOutput->Stretch());
  EXPECT_FALSE(f.imgOutput2->Stretch());

  // An image that cannot be loaded: a box with the file and the decoder's reason, and the window
  // goes on. The preview tells first, as the path is typed; then the calculation and "Show
  // input", in the same words.
  const QString junk = tarn::test::PutFile(dir + QStringLiteral("junk.png"), "no image");
  f.edtPattern->setText(junk);
  ASSERT_EQ(Boxes.Count(), 1);
  const QString said = Boxes.Last().Text;
  EXPECT_TRUE(
      said.startsWith(QStringLiteral("Cannot load image: ") + junk + QStringLiteral("\r\n")))
      << said.toStdString();
  EXPECT_GT(said.size(), (QStringLiteral("Cannot load image: \r\n") + junk).size());
  QTest::mouseClick(f.btnStep1, Qt::LeftButton);
  ASSERT_EQ(Boxes.Count(), 2);
  EXPECT_EQ(Boxes.Last().Text, said);
  EXPECT_EQ(Boxes.Last().Icon(), MB_ICONERROR);
  EXPECT_EQ(f.windowTitle(), QStringLiteral("Processing..."));
  f.edtMain->setText(junk);
  QTest::mouseClick(f.btnLoadInput, Qt::LeftButton);
  ASSERT_EQ(Boxes.Count(), 3);
  EXPECT_EQ(Boxes.Last().Text, said);
}

TEST_F(TesterFormTest, TheStateIsSavedOnClosingAndRestoredAtTheNextStart) {
  Start();
  const QString dir = CopySamples(tarn::test::NewTempFolder());
  {
    TfrmTester& f = *frmTester;
    f.edtMain->setText(dir + QStringLiteral("MainImage.bmp"));
    f.edtPattern->setText(dir + QStringLiteral("Pattern.bmp"));
    f.edtTestGray->setText(QStringLiteral("/tmp/gray.png"));
    f.spnBrightness->setValue(230);
    f.spnFilterRes->setValue(3);
    f.chkStretch->setChecked(false);
    f.PageControl1->setCurrentIndex(1);
    f.Splitter->setSizes({500, f.Splitter->sizes()[0] + f.Splitter->sizes()[1] - 500});
    f.Splitter1->setSizes({200, f.Splitter1->sizes()[0] + f.Splitter1->sizes()[1] - 200});
    f.resize(760, 560);
    frmLog->LogGrid->SetVerbosity(lvWarnings);
  }
  Stop();

  const TIniFile ini(Scope.IniFile());
  EXPECT_EQ(ini.ReadString(QStringLiteral("frmTester"), QStringLiteral("edtPattern"), QString()),
            dir + QStringLiteral("Pattern.bmp"));
  EXPECT_EQ(ini.ReadInteger(QStringLiteral("frmTester"), QStringLiteral("Splitter"), 0), 500);
  EXPECT_EQ(ini.ReadInteger(QStringLiteral("frmLog"), QStringLiteral("LogGrid"), 0), lvWarnings);

  Start();
  TfrmTester& f = *frmTester;
  // The saved texts win over the images beside the program.
  EXPECT_EQ(f.edtMain->text(), dir + QStringLiteral("MainImage.bmp"));
  EXPECT_EQ(f.edtPattern->text(), dir + QStringLiteral("Pattern.bmp"));
  EXPECT_EQ(f.edtTestGray->text(), QStringLiteral("/tmp/gray.png"));
  EXPECT_EQ(f.spnBrightness->value(), 230);
  EXPECT_EQ(f.spnFilterRes->value(), 3);
  EXPECT_FALSE(f.chkStretch->isChecked());
  EXPECT_FALSE(f.imgOutput->Stretch()); // the restored state is applied
  EXPECT_EQ(f.PageControl1->currentIndex(), 1);
  EXPECT_EQ(f.size(), QSize(760, 560));
  EXPECT_EQ(f.Splitter->sizes()[0], 500);
  EXPECT_EQ(f.Splitter1->sizes()[0], 200);
  EXPECT_EQ(f.imgPattern->Picture().Width(), samplescene::PatternWidth);
  EXPECT_EQ(frmLog->LogGrid->Verbosity(), lvWarnings);
  EXPECT_EQ(frmLog->VerbFilter->Verbosity(), lvWarnings);
  EXPECT_EQ(Boxes.Count(), 0);
}

// A saved pattern that no decoder takes: one error box at the start, not one for every text
// the start sets; typing afterwards previews again.
TEST_F(TesterFormTest, ASavedPatternThatCannotBeShownGivesOneBoxAtTheStart) {
  const QString dir = CopySamples(tarn::test::NewTempFolder());
  const QString bad = tarn::test::PutFile(dir + QStringLiteral("bad.png"), "not an image");
  QDir().mkpath(Scope.DataFolder());
  TIniFile(Scope.IniFile())
      .WriteString(QStringLiteral("frmTester"), QStringLiteral("edtPattern"), bad);
  Start();
  ASSERT_EQ(Boxes.Count(), 1);
  EXPECT_TRUE(Boxes.Last().Text.contains(bad));
  frmTester->edtPattern->setText(dir + QStringLiteral("Pattern.bmp"));
  EXPECT_EQ(frmTester->imgPattern->Picture().Width(), samplescene::PatternWidth);
  EXPECT_EQ(Boxes.Count(), 1);
}

TEST_F(TesterFormTest, TheLogWindowOpensWithCtrlLAndOnErrors) {
  Start();
  ASSERT_NE(frmLog, nullptr);
  EXPECT_FALSE(frmLog->isVisible());
  EXPECT_EQ(frmLog->LogGrid->RamLog(), AppData->RamLog.get());
  // The start was logged before the window existed.
  EXPECT_GE(frmLog->LogGrid->RowCount(), 2);

  frmTester->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(frmTester));
  QTest::keyClick(frmTester, Qt::Key_L, Qt::ControlModifier);
  EXPECT_TRUE(frmLog->isVisible());
  frmLog->hide();

  // With the log's switch off an error is only listed; with it on the window comes up.
  AppData->SetShowLogOnError(false);
  AppData->LogError(QStringLiteral("quiet error"));
  EXPECT_FALSE(frmLog->isVisible());
  AppData->SetShowLogOnError(true);
  AppData->LogError(QStringLiteral("loud error"));
  EXPECT_TRUE(frmLog->isVisible());
  const TLogGrid& grid = *frmLog->LogGrid;
  EXPECT_EQ(grid.Cells(1, grid.RowCount() - 1), QStringLiteral("loud error"));
}

// A maximised window saves neither its place nor its dividers as they are at the maximised size:
// the next start comes back at the normal place, with the dividers of the normal size, and no
// divider, restored or dragged, hides the minimum brightness.
TEST_F(TesterFormTest, AMaximisedWindowComesBackWithItsNormalLayout) {
  Start();
  frmTester->move(40, 30);
  frmTester->resize(900, 640);
  frmTester->Splitter1->setSizes(
      {300, frmTester->Splitter1->sizes()[0] + frmTester->Splitter1->sizes()[1] - 300});
  QCoreApplication::processEvents();
  const QPoint place = frmTester->pos();
  const int divider = frmTester->Splitter1->sizes()[0];
  Stop();
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    Start();
    TfrmTester& f = *frmTester;
    EXPECT_EQ(f.pos(), place);
    EXPECT_EQ(f.Splitter1->sizes()[0], divider);
    f.showMaximized();
    QCoreApplication::processEvents();
    // Dragged far down while maximised: the panel keeps what shows its controls.
    f.Splitter1->setSizes({5000, 0});
    EXPECT_GE(f.Panel1->height(), f.spnBrightness->geometry().bottom() + 1);
    Stop();
    const TIniFile ini(Scope.IniFile());
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("frmTester"), QStringLiteral("Splitter1"), 0),
              divider);
  }
  // A divider stored for a larger window leaves the panel whole too.
  {
    TIniFile ini(Scope.IniFile());
    ini.WriteInteger(QStringLiteral("frmTester"), QStringLiteral("Splitter1"), 4000);
  }
  Start();
  EXPECT_GE(frmTester->Panel1->height(), frmTester->spnBrightness->geometry().bottom() + 1);
}

// At the smallest size and with the column divider far left, the command buttons and the pattern
// preview do not overlap, and each button still shows its caption.
TEST_F(TesterFormTest, TheCommandButtonsNeverCoverThePatternPreview) {
  Scope.Construct();
  TfrmTester f;
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  for (const QSize size : {QSize(690, 500), QSize(800, 600), QSize(1043, 688)}) {
    for (const int divider : {0, 10000}) {
      SCOPED_TRACE(std::to_string(size.width()) + " divider " + std::to_string(divider));
      f.resize(size);
      f.Splitter->setSizes({divider, 20000 - divider});
      QCoreApplication::processEvents();
      const QRect preview = f.Panel2->geometry();
      for (QPushButton* button : {f.btnStep1, f.btnLoadInput, f.btnLoadOutput}) {
        EXPECT_FALSE(button->geometry().intersects(preview)) << button->objectName().toStdString();
        EXPECT_GE(button->width(), button->fontMetrics().horizontalAdvance(button->text()));
      }
      EXPECT_FALSE(f.btnStep1->geometry().intersects(f.btnLoadInput->geometry()));
      EXPECT_FALSE(f.btnLoadInput->geometry().intersects(f.btnLoadOutput->geometry()));
    }
  }
}
