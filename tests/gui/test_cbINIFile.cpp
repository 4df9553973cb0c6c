// Saving and restoring windows and their controls through a real INI file.
#include "ColorNames.h"
#include "Errors.h"
#include "ExtCtrls.h"
#include "FileCtrl.h"
#include "Forms.h"
#include "GuiTestUtil.h"
#include "IniFiles.h"
#include "MessageBoxHost.h"
#include "ShortCuts.h"
#include "TestFiles.h"
#include "cbINIFile.h"
#include "cbLogRam.h"
#include "cvIniFile.h"

#include <QAction>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDialog>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace guitest;
using tarn::test::AssertionText;
using tarn::test::ErrorText;

// A control of a class of its own built from named parts: its parts are not components.
class TCompound : public QWidget {
  Q_OBJECT
public:
  // The two parts get names on purpose: if the persister walked into this control's children,
  // "EditBox" and "Spin" keys would appear in the saved section, and the expected list in the
  // first test has neither.
  explicit TCompound(QWidget* Parent) : QWidget(Parent) {
    setObjectName(QStringLiteral("cmpCompound"));
    (new QLineEdit(this))->setObjectName(QStringLiteral("EditBox"));
    (new QSpinBox(this))->setObjectName(QStringLiteral("Spin"));
  }
};

namespace {

// A window with one control of every kind the persister knows, plus controls whose insides
// must not count as components (a list with scroll bars, a scroll area, a menu).
class TKindsForm : public TForm {
public:
  explicit TKindsForm(QWidget* Owner = nullptr) : TForm(Owner) {
    SetName(QStringLiteral("frmKinds"));
    resize(500, 400);
    // Returns the object it names, so that creating, naming and keeping each control fits on one
    // line.
    auto name = [](auto* Object, const char* Name) {
      Object->setObjectName(QLatin1String(Name));
      return Object;
    };
    menuBar = name(new QMenuBar(this), "mnuMain");
    QMenu* menu = name(menuBar->addMenu(QStringLiteral("File")), "mnuFile");
    mnuItem = name(menu->addAction(QStringLiteral("Item")), "mnuItem");
    mnuItem->setCheckable(true);
    // The menu bar becomes the window's menu, and its checkable item is stored by its own name as
    // mnuItem, not under the menu.
    SetMenu(menuBar);
    actToggle = name(new QAction(QStringLiteral("Toggle"), this), "actToggle");
    actToggle->setCheckable(true);
    chkGray = name(new QCheckBox(this), "chkGray");
    // The group box has no name, yet both radio buttons inside it are saved in the window's
    // section as rbFirst and rbSecond.
    auto* box = new QGroupBox(this);
    rbFirst = name(new QRadioButton(box), "rbFirst");
    rbSecond = name(new QRadioButton(box), "rbSecond");
    // Starting with rbFirst checked makes the later check of rbSecond clear it through Qt's
    // auto-exclusivity among siblings, which gives rbFirst=0 and rbSecond=1 in the file.
    rbFirst->setChecked(true);
    cmbPick = name(new QComboBox(this), "cmbPick");
    cmbPick->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    flbFiles = name(new TFileListBox(this), "flbFiles");
    fcbMask = name(new TFilterComboBox(this), "fcbMask");
    // The filter alternates description and mask, so index 1 picks the second mask; linking the
    // combo to flbFiles is what makes loading index 1 also set the list's mask to "*.bmp;*.png".
    fcbMask->SetFilter(QStringLiteral("Text|*.txt|Images|*.bmp;*.png"));
    fcbMask->SetFileList(flbFiles);
    nbxRatio = name(new QDoubleSpinBox(this), "nbxRatio");
    ledCaption = name(new TLabeledEdit(this), "ledCaption");
    edtText = name(new QLineEdit(this), "edtText");
    edtSecret = name(new QLineEdit(this), "edtSecret");
    // In password mode the text is not written at all: the expected section has no edtSecret line,
    // and the loaded box stays empty.
    edtSecret->setEchoMode(QLineEdit::Password);
    spnCount = name(new QSpinBox(this), "spnCount");
    // The spin box is widened below zero so that -42 can be set; with Qt's default range of 0 to
    // 99 it would be clamped to 0.
    spnCount->setRange(-100, 100);
    pgcPages = name(new QTabWidget(this), "pgcPages");
    // The page is created without a parent and addTab reparents it, so edtOnPage sits two levels
    // below the window but is still saved in the window's section.
    auto* page = new QWidget;
    edtOnPage = name(new QLineEdit(page), "edtOnPage");
    pgcPages->addTab(page, QStringLiteral("One"));
    // A second page exists so that index 1 can be selected and stored as pgcPages=1.
    pgcPages->addTab(new QWidget, QStringLiteral("Two"));
    hkyShortcut = name(new QKeySequenceEdit(this), "hkyShortcut");
    rgpChoice = name(new TRadioGroup(this), "rgpChoice");
    rgpChoice->SetItems({QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")});
    trkLevel = name(new QSlider(this), "trkLevel");
    trkLevel->setRange(0, 10);
    shpMark = name(new TShape(this), "shpMark");
    dlgColor = name(new QColorDialog(this), "dlgColor");
    splMain = name(new QSplitter(this), "splMain");
    splMain->addWidget(new QWidget);
    splMain->addWidget(new QWidget);
    // The splitter gets a real width so that its first pane has a positive size, which the first
    // test checks before relying on the round trip.
    splMain->resize(300, 100);
    sbrScroll = name(new QScrollBar(this), "sbrScroll");
    sbrScroll->setRange(0, 100);
    tglOn = name(new TToggleSwitch(this), "tglOn");
    dlgOpen = name(new QFileDialog(this), "dlgOpen");
    // With a non-native dialog, Qt's own widget holds the selected file and directory, so the test
    // can read them back.
    dlgOpen->setOption(QFileDialog::DontUseNativeDialog);
    dlgFont = name(new QFontDialog(this), "dlgFont");
    dlbFolder = name(new TDirectoryListBox(this), "dlbFolder");
    // A frame gets a section of its own: chkInFrame is written under [frmInner], not under
    // [frmKinds].
    frmInner = name(new TFrame(this), "frmInner");
    chkInFrame = name(new QCheckBox(frmInner), "chkInFrame");
    // Neither kind is stored, and their scroll bars and insides are not components.
    new QListWidget(this);
    new TCompound(this);
    // The scroll area's own scroll bars are skipped, but a named scroll bar inside its content
    // widget is still saved, as sbrInArea=5 in the expected list.
    auto* area = new QScrollArea(this);
    auto* inside = new QWidget;
    sbrInArea = name(new QScrollBar(inside), "sbrInArea");
    area->setWidget(inside);
  }

  // Every pointer below is owned through Qt's parent chain, so the form deletes them all; they
  // exist only so that tests can set and check values by name.
  QMenuBar* menuBar;
  QAction* mnuItem;
  QAction* actToggle;
  QCheckBox* chkGray;
  QRadioButton* rbFirst;
  QRadioButton* rbSecond;
  QComboBox* cmbPick;
  TFileListBox* flbFiles;
  TFilterComboBox* fcbMask;
  QDoubleSpinBox* nbxRatio;
  TLabeledEdit* ledCaption;
  QLineEdit* edtText;
  QLineEdit* edtSecret;
  QSpinBox* spnCount;
  QTabWidget* pgcPages;
  QLineEdit* edtOnPage;
  QKeySequenceEdit* hkyShortcut;
  TRadioGroup* rgpChoice;
  QSlider* trkLevel;
  TShape* shpMark;
  QColorDialog* dlgColor;
  QSplitter* splMain;
  QScrollBar* sbrScroll;
  TToggleSwitch* tglOn;
  QFileDialog* dlgOpen;
  QFontDialog* dlgFont;
  TDirectoryListBox* dlbFolder;
  TFrame* frmInner;
  QCheckBox* chkInFrame;
  QScrollBar* sbrInArea;
};

// The lines of one section of the file as they stand in it.
QStringList SectionLines(const QString& File, const QString& Section) {
  // Reads the raw file rather than going through TIniFile, so the tests check the exact text,
  // order and quoting of each line, not only the values parsed from it.
  const QStringList lines = QString::fromUtf8(tarn::test::FileBytes(File)).split(u'\n');
  QStringList result;
  bool inside = false;
  for (QString line : lines) {
    // Dropping carriage returns lets files written with CRLF line ends compare equal to the
    // expected lines.
    line.remove(u'\r');
    if (line.startsWith(u'[')) {
      // Every header line decides anew whether lines are collected, so the next section ends the
      // match and a repeated header for the same section resumes it.
      inside = line == u'[' + Section + u']';
      continue;
    }
    // Blank lines are skipped, so any spacing the writer puts between sections never shows up in a
    // comparison.
    if (inside && !line.isEmpty())
      result.append(line);
  }
  return result;
}

class FormStateTest : public ::testing::Test {
protected:
  // Each test gets a freshly constructed scope, whose Root() folder holds that test's files and
  // whose IniFile() is the path the free functions use.
  void SetUp() override { Scope.Construct(); }
  TAppDataScope Scope;
};

} // namespace

TEST_F(FormStateTest, EveryKindIsSavedAsItsTextAndRestored) {
  const QString folder = Scope.Root() + QStringLiteral("pictures");
  QDir().mkpath(folder);
  // The two non-Latin characters come back as underscores in the stored dlgOpen value ("Pl_n
  // _.txt"); only the folder part is read back later, so the round trip still holds.
  const QString wideName = folder + QStringLiteral("/Pl\u0100n \u4E2D.txt");
  tarn::test::PutFile(wideName, "x");

  TKindsForm saved;
  // This differs from the 500 by 400 set in the constructor, so a restored geometry can only have
  // come from the file.
  saved.setGeometry(40, 50, 520, 410);
  QFont formFont = saved.font();
  formFont.setPointSize(11);
  formFont.setBold(true);
  saved.setFont(formFont);
  saved.mnuItem->setChecked(true);
  saved.actToggle->setChecked(true);
  // A partial check state is stored as 2, one past checked, which is why 3 is out of range in the
  // error test.
  saved.chkGray->setCheckState(Qt::PartiallyChecked);
  saved.rbSecond->setChecked(true);
  saved.cmbPick->setCurrentIndex(2);
  saved.fcbMask->setCurrentIndex(1);
  saved.nbxRatio->setValue(2.5);
  saved.ledCaption->SetText(QStringLiteral("labeled text"));
  // Leading and trailing spaces and an '=' make the writer put the value in double quotes, and
  // reading strips them again to give the exact text back.
  saved.edtText->setText(QStringLiteral(" spaced = text "));
  saved.edtSecret->setText(QStringLiteral("hunter2"));
  saved.spnCount->setValue(-42);
  saved.pgcPages->setCurrentIndex(1);
  saved.edtOnPage->setText(QStringLiteral("on a page"));
  // The key sequence is stored as one integer, built from scCtrl, scShift and a key code.
  saved.hkyShortcut->setKeySequence(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F5));
  saved.rgpChoice->SetItemIndex(1);
  saved.trkLevel->setValue(7);
  saved.shpMark->SetBrushColor(clBtnFace);
  // A colour with no name is written as $00 followed by blue, green and red in hex, so QColor(1,
  // 2, 3) becomes $00030201, while clBtnFace above is written by name.
  saved.dlgColor->setCurrentColor(QColor(1, 2, 3));
  // The splitter may adjust requested sizes, so the stored position is compared with what sizes()
  // reports afterwards, not with 120.
  saved.splMain->setSizes({120, 180});
  saved.sbrScroll->setValue(30);
  saved.tglOn->SetState(tssOn);
  saved.dlgOpen->selectFile(wideName);
  QFont dialogFont = saved.font();
  dialogFont.setPointSize(13);
  dialogFont.setUnderline(true);
  saved.dlgFont->setCurrentFont(dialogFont);
  saved.dlbFolder->SetDirectory(folder);
  saved.chkInFrame->setChecked(true);
  saved.sbrInArea->setValue(5);

  const QString file = Scope.Root() + QStringLiteral("state.ini");
  TIniFileApp(QStringLiteral("frmKinds"), file).SaveForm(&saved, flFull);

  // Font families and the final splitter size depend on the platform, so they are read from the
  // live widgets and spliced into the expected lines.
  const QString family = saved.font().family();
  const QString dialogFamily = saved.dlgFont->currentFont().family();
  const int splitPosition = saved.splMain->sizes().value(0);
  // In owner order: the window's entry, its font, then each supported component; the frame
  // has no key, its check box has a section of its own; the password is not stored; nothing of
  // the insides of the menu, the list, the scroll area or the compound controls appears.
  const QStringList expected = {
      QStringLiteral("WindowState=0"),
      QStringLiteral("Top=50"),
      QStringLiteral("Left=40"),
      QStringLiteral("Width=520"),
      QStringLiteral("Height=410"),
      QStringLiteral("FormFont="),
      QStringLiteral("FormFontName=") + family,
      QStringLiteral("FormFontCharSet=1"),
      QStringLiteral("FormFontColor=-16777208"),
      QStringLiteral("FormFontSize=11"),
      QStringLiteral("FormFontStyle=1"),
      QStringLiteral("mnuItem=1"),
      QStringLiteral("actToggle=1"),
      QStringLiteral("chkGray=2"),
      QStringLiteral("rbFirst=0"),
      QStringLiteral("rbSecond=1"),
      QStringLiteral("cmbPick=2"),
      QStringLiteral("fcbMask=1"),
      QStringLiteral("nbxRatio=2.5"),
      QStringLiteral("ledCaption=labeled text"),
      QStringLiteral("edtText=\" spaced = text \""),
      QStringLiteral("spnCount=-42"),
      QStringLiteral("pgcPages=1"),
      QStringLiteral("edtOnPage=on a page"),
      QStringLiteral("hkyShortcut=%1").arg(scCtrl | scShift | 0x74),
      QStringLiteral("rgpChoice=1"),
      QStringLiteral("trkLevel=7"),
      QStringLiteral("shpMark=clBtnFace"),
      QStringLiteral("dlgColor=$00030201"),
      QStringLiteral("splMain=%1").arg(splitPosition),
      QStringLiteral("sbrScroll=30"),
      QStringLiteral("tglOn=1"),
      QStringLiteral("dlgOpen=") + folder + QStringLiteral("/Pl_n _.txt"),
      QStringLiteral("dlgFont="),
      QStringLiteral("dlgFontName=") + dialogFamily,
      QStringLiteral("dlgFontCharSet=1"),
      QStringLiteral("dlgFontColor=-16777208"),
      QStringLiteral("dlgFontSize=13"),
      QStringLiteral("dlgFontStyle=4"),
      QStringLiteral("dlbFolder=") + folder,
      QStringLiteral("sbrInArea=5"),
  };
  // As one text, so that a failure shows every line.
  EXPECT_EQ(SectionLines(file, QStringLiteral("frmKinds")).join(u'\n'), expected.join(u'\n'));
  // The frame's section holds only its own check box and nothing for the frame itself.
  EXPECT_EQ(SectionLines(file, QStringLiteral("frmInner")),
            QStringList{QStringLiteral("chkInFrame=1")});
  // A zero position would make the splitter's round trip pass without proving anything.
  EXPECT_GT(splitPosition, 0);

  // A fresh window starts from its designed values, so every value checked below must have come
  // from the file.
  TKindsForm loaded;
  TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&loaded, flFull);
  EXPECT_EQ(loaded.geometry(), QRect(40, 50, 520, 410));
  EXPECT_EQ(loaded.font().pointSize(), 11);
  EXPECT_TRUE(loaded.font().bold());
  EXPECT_TRUE(loaded.mnuItem->isChecked());
  EXPECT_TRUE(loaded.actToggle->isChecked());
  EXPECT_EQ(loaded.chkGray->checkState(), Qt::PartiallyChecked);
  EXPECT_FALSE(loaded.rbFirst->isChecked());
  EXPECT_TRUE(loaded.rbSecond->isChecked());
  EXPECT_EQ(loaded.cmbPick->currentIndex(), 2);
  EXPECT_EQ(loaded.fcbMask->currentIndex(), 1);
  // The list's mask is set as a side effect of restoring the filter combo's index, since the list
  // itself is never read.
  EXPECT_EQ(loaded.flbFiles->Mask(), QStringLiteral("*.bmp;*.png"));
  EXPECT_EQ(loaded.nbxRatio->value(), 2.5);
  EXPECT_EQ(loaded.ledCaption->Text(), QStringLiteral("labeled text"));
  EXPECT_EQ(loaded.edtText->text(), QStringLiteral(" spaced = text "));
  // Nothing was stored for the password box, so it keeps its empty default.
  EXPECT_EQ(loaded.edtSecret->text(), QString());
  EXPECT_EQ(loaded.spnCount->value(), -42);
  EXPECT_EQ(loaded.pgcPages->currentIndex(), 1);
  EXPECT_EQ(loaded.edtOnPage->text(), QStringLiteral("on a page"));
  EXPECT_EQ(loaded.hkyShortcut->keySequence(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F5));
  EXPECT_EQ(loaded.rgpChoice->ItemIndex(), 1);
  EXPECT_EQ(loaded.trkLevel->value(), 7);
  EXPECT_EQ(loaded.shpMark->BrushColor(), clBtnFace);
  EXPECT_EQ(loaded.dlgColor->currentColor(), QColor(1, 2, 3));
  EXPECT_EQ(loaded.splMain->sizes().value(0), splitPosition);
  EXPECT_EQ(loaded.sbrScroll->value(), 30);
  EXPECT_EQ(loaded.tglOn->State(), tssOn);
  // Only the folder of a dialog's file comes back, as its initial folder.
  EXPECT_EQ(loaded.dlgOpen->directory().absolutePath(), folder);
  EXPECT_EQ(loaded.dlgFont->currentFont().pointSize(), 13);
  EXPECT_TRUE(loaded.dlgFont->currentFont().underline());
  EXPECT_EQ(loaded.dlbFolder->Directory(), folder);
  EXPECT_TRUE(loaded.chkInFrame->isChecked());
  EXPECT_EQ(loaded.sbrInArea->value(), 5);
}

TEST_F(FormStateTest, PositionOnlyRestoresTheWindowAndLeavesTheControls) {
  const QString file = Scope.Root() + QStringLiteral("pos.ini");
  TKindsForm saved;
  saved.setGeometry(10, 20, 300, 200);
  QFont font = saved.font();
  font.setPointSize(15);
  saved.setFont(font);
  saved.spnCount->setValue(9);
  saved.edtText->setText(QStringLiteral("changed"));
  TIniFileApp(QStringLiteral("frmKinds"), file).SaveForm(&saved, flFull);

  TKindsForm loaded;
  // Loading with flPosOnly restores geometry and the window font, but leaves the spin box at 0 and
  // the line edit empty, even though their values are in the file.
  TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&loaded, flPosOnly);
  EXPECT_EQ(loaded.geometry(), QRect(10, 20, 300, 200));
  EXPECT_EQ(loaded.font().pointSize(), 15);
  EXPECT_EQ(loaded.spnCount->value(), 0);
  EXPECT_EQ(loaded.edtText->text(), QString());

  // Saving the position only writes nothing for the controls.
  const QString only = Scope.Root() + QStringLiteral("only.ini");
  TIniFileApp(QStringLiteral("frmKinds"), only).SaveForm(&saved, flPosOnly);
  // Eleven keys: WindowState, Top, Left, Width and Height, plus FormFont and its five parts Name,
  // CharSet, Color, Size and Style.
  EXPECT_EQ(TIniFile(only).ReadSection(QStringLiteral("frmKinds")).size(), 11);
  // Position-only saving does not even create the frame's section.
  EXPECT_FALSE(TIniFile(only).SectionExists(QStringLiteral("frmInner")));
}

TEST_F(FormStateTest, WindowEntryEdgeCases) {
  const QString file = Scope.Root() + QStringLiteral("edge.ini");
  const QString section = QStringLiteral("frmEdge");
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // Expected centred positions are computed from the primary screen's full geometry, not its
  // available area.
  const QSize desktop = screen->geometry().size();

  struct Case {
    const char* Name;
    QStringList Keys; // "Key=Value" lines of the window's section
    TFormBorderStyle Border;
    QRect Expected;
  };
  // When Top and Left are missing, the window is centred on the designed 200 by 100 but takes the
  // stored size: on a 1920 by 1080 screen that gives (860, 490, 300, 150); a bsDialog window takes
  // the stored position but keeps 200 by 100.
  const Case cases[] = {
      {"all keys",
       {"Top=30", "Left=60", "Width=333", "Height=222"},
       bsSizeable,
       {60, 30, 333, 222}},
      {"a dialog keeps its designed size",
       {"Top=30", "Left=60", "Width=333", "Height=222"},
       bsDialog,
       {60, 30, 200, 100}},
      {"a window without Top and Left is centred",
       {"Width=300", "Height=150"},
       bsSingle,
       {(desktop.width() - 200) / 2, (desktop.height() - 100) / 2, 300, 150}},
      {"nothing stored",
       {},
       bsNone,
       {(desktop.width() - 200) / 2, (desktop.height() - 100) / 2, 200, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Removing the file keeps keys from the previous case out of this one.
    QFile::remove(file);
    TIniFile ini(file);
    for (const QString& line : c.Keys)
      ini.WriteString(section, line.section(u'=', 0, 0), line.section(u'=', 1));
    TForm form;
    form.SetName(section);
    form.SetBorderStyle(c.Border);
    // This designed geometry is what each case falls back to for any key it does not store.
    form.setGeometry(5, 5, 200, 100);
    TIniFileApp(section, file).LoadForm(&form, flPosOnly);
    EXPECT_EQ(QRect(form.pos(), form.size()), c.Expected);
  }
}

TEST_F(FormStateTest, AMaximizedWindowIsStoredWithItsNormalBounds) {
  const QString file = Scope.Root() + QStringLiteral("max.ini");
  TForm form;
  form.SetName(QStringLiteral("frmMax"));
  form.setGeometry(70, 80, 320, 240);
  // The window is shown and given time so the window manager settles its geometry before the
  // normal bounds are captured.
  form.show();
  QTest::qWait(20);
  // The normal bounds are read from the shown window, because the window manager may have moved it
  // away from (70, 80).
  const QRect normal(form.pos(), form.size());
  form.SetWindowState(wsMaximized);
  QTest::qWait(20);
  ASSERT_EQ(form.WindowState(), wsMaximized);
  TIniFileApp(QStringLiteral("frmMax"), file).SaveForm(&form, flPosOnly);
  // Only the first five lines are compared; the font entries follow them. The state is stored as 0
  // with the normal bounds, not the maximized ones.
  EXPECT_EQ(SectionLines(file, QStringLiteral("frmMax")).mid(0, 5),
            (QStringList{QStringLiteral("WindowState=0"), QStringLiteral("Top=%1").arg(normal.y()),
                         QStringLiteral("Left=%1").arg(normal.x()),
                         QStringLiteral("Width=%1").arg(normal.width()),
                         QStringLiteral("Height=%1").arg(normal.height())}));
  // Saving leaves the window in its normal state.
  EXPECT_EQ(form.WindowState(), wsNormal);

  TForm restored;
  restored.SetName(QStringLiteral("frmMax"));
  TIniFileApp(QStringLiteral("frmMax"), file).LoadForm(&restored, flPosOnly);
  EXPECT_EQ(restored.WindowState(), wsNormal);
  EXPECT_EQ(QRect(restored.pos(), restored.size()), normal);
}

TEST_F(FormStateTest, LoadingErrorsKeepWhatWasRead) {
  const QString file = Scope.Root() + QStringLiteral("errors.ini");
  TIniFile ini(file);
  ini.WriteString(QStringLiteral("frmErr"), QStringLiteral("Top"), QStringLiteral("44"));
  ini.WriteString(QStringLiteral("frmErr"), QStringLiteral("WindowState"), QStringLiteral("1"));
  TForm form;
  form.SetName(QStringLiteral("frmErr"));
  // A centred window makes loading its state an error, but only after the keys read so far have
  // been applied.
  form.SetPosition(poScreenCenter);
  EXPECT_EQ(ErrorText<Exception>(
                [&] { TIniFileApp(QStringLiteral("frmErr"), file).LoadForm(&form, flPosOnly); }),
            QStringLiteral("Position is not 'poDesigned' for form frmErr!"));
  // Top=44 was applied before the error, while WindowState=1 was not yet applied.
  EXPECT_EQ(form.Top(), 44);
  EXPECT_EQ(form.WindowState(), wsNormal);
  TIniFileApp quiet(QStringLiteral("frmErr"), file);
  // With the warning turned off, loading goes on, and WindowState=1 restores a minimized window.
  quiet.ShowPositionWarn = false;
  quiet.LoadForm(&form, flPosOnly);
  EXPECT_EQ(form.WindowState(), wsMinimized);

  // Numbers outside their kind's range.
  TKindsForm kinds;
  struct Case {
    const char* Key;
    const char* Value;
  };
  // Each value lies just past one end of its kind's range; a range error is raised and its message
  // names the key and the file.
  for (const Case c : {Case{"hkyShortcut", "65536"}, Case{"hkyShortcut", "-1"},
                       Case{"chkGray", "3"}, Case{"WindowState", "3"}}) {
    SCOPED_TRACE(c.Key);
    // Removing the file leaves just the one bad key in each case.
    QFile::remove(file);
    TIniFile(file).WriteString(QStringLiteral("frmKinds"), QLatin1String(c.Key),
                               QLatin1String(c.Value));
    // The error names the key it came from.
    EXPECT_EQ(ErrorText<ERangeError>(
                  [&] { TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&kinds, flFull); }),
              QStringLiteral("Range check error (key \"%1\" in section [frmKinds] of %2)")
                  .arg(QLatin1String(c.Key), file));
  }
  // The keys after a damaged one are still read (else closing would save their defaults over
  // them); the error comes once they are.
  QFile::remove(file);
  TIniFile(file).WriteString(QStringLiteral("frmKinds"), QStringLiteral("chkGray"),
                             QStringLiteral("3"));
  TIniFile(file).WriteInteger(QStringLiteral("frmKinds"), QStringLiteral("trkLevel"), 7);
  // The slider is set to 2 first, so reading 7 afterwards proves that keys after the bad chkGray
  // are still applied before the error surfaces.
  kinds.trkLevel->setValue(2);
  // Only the raising of the error matters here, not its text.
  ErrorText<ERangeError>(
      [&] { TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&kinds, flFull); });
  EXPECT_EQ(kinds.trkLevel->value(), 7);
  // A colour that is neither a name nor a number.
  QFile::remove(file);
  TIniFile(file).WriteString(QStringLiteral("frmKinds"), QStringLiteral("shpMark"),
                             QStringLiteral("clPurpleish"));
  // A colour that is neither a known name nor a number raises a conversion error, again with the
  // key and the file added to the message.
  EXPECT_EQ(ErrorText<EConvertError>(
                [&] { TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&kinds, flFull); }),
            QStringLiteral("'clPurpleish' is not a valid integer value (key \"shpMark\" in "
                           "section [frmKinds] of %1)")
                .arg(file));
  // Text where a number belongs reads as the default.
  QFile::remove(file);
  // Unlike the range cases, non-numeric text raises nothing: it reads as the default 0, not as the
  // 5 the spin box held before.
  TIniFile(file).WriteString(QStringLiteral("frmKinds"), QStringLiteral("spnCount"),
                             QStringLiteral("many"));
  kinds.spnCount->setValue(5);
  TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&kinds, flFull);
  EXPECT_EQ(kinds.spnCount->value(), 0);
}

TEST_F(FormStateTest, RadioButtonWithTabStopAndMenuOnADialog) {
  const QString file = Scope.Root() + QStringLiteral("radio.ini");
  TKindsForm form;
  TIniFile(file).WriteBool(QStringLiteral("frmKinds"), QStringLiteral("rbSecond"), true);
  // A stored radio button whose TabStop is true makes ReadComp raise an error that names the
  // button and the form.
  form.rbSecond->setProperty("TabStop", true);
  // Even with the group box named, the message names the form frmKinds, not the button's direct
  // parent.
  form.rbSecond->parentWidget()->setObjectName(QStringLiteral("grpBox"));
  EXPECT_EQ(ErrorText<Exception>(
                [&] { TIniFileApp(QStringLiteral("frmKinds"), file).ReadComp(form.rbSecond); }),
            QStringLiteral("TabStop should not be true for rbSecond on frmKinds"));

  // A bsDialog window with a main menu only gets a warning box, counted by the capture, and
  // loading goes on.
  form.SetBorderStyle(bsDialog);
  TMessageBoxCapture boxes;
  TIniFileApp(QStringLiteral("frmKinds"), file).LoadForm(&form, flPosOnly);
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text,
            QStringLiteral(
                "frmKinds\nThe main menu will not appear because the form is set to bsDialog!"));
}

TEST_F(FormStateTest, ComponentsWithoutANameAreRefused) {
  const QString file = Scope.Root() + QStringLiteral("noname.ini");
  TKindsForm form;
  // An empty name stops saving with an error that names the class and the parent window.
  form.edtText->setObjectName(QString());
  EXPECT_EQ(ErrorText<Exception>(
                [&] { TIniFileApp(QStringLiteral("frmKinds"), file).SaveForm(&form, flFull); }),
            QStringLiteral("TIniFileVCL. The control has no name! Class: QLineEdit. Parent: "
                           "frmKinds"));
  // Reading the same control fails an assertion instead of raising, with a shorter text that
  // leaves out the parent.
  EXPECT_EQ(
      AssertionText([&] { TIniFileApp(QStringLiteral("frmKinds"), file).ReadComp(form.edtText); }),
      QStringLiteral("TIniFileVCL-The control has no name! Class: QLineEdit"));
  // An action with no parent gives a message without a "Parent:" part.
  QAction unnamed;
  EXPECT_EQ(ErrorText<Exception>(
                [&] { TIniFileApp(QStringLiteral("frmKinds"), file).WriteComp(&unnamed); }),
            QStringLiteral("TIniFileVCL. The control has no name! Class: QAction"));
}

TEST_F(FormStateTest, DialogsFileListsSplittersAndGroups) {
  const QString file = Scope.Root() + QStringLiteral("misc.ini");
  TKindsForm form;
  TIniFileApp ini(QStringLiteral("frmKinds"), file);

  // An open dialog with no file stores nothing; a stored file in a missing folder changes
  // nothing when read back.
  EXPECT_TRUE(ini.WriteComp(form.dlgOpen));
  EXPECT_FALSE(ini.ValueExists(QStringLiteral("dlgOpen")));
  const QString before = form.dlgOpen->directory().absolutePath();
  // A stored file in a folder that does not exist must leave the dialog's directory as it was.
  ini.WriteString(QStringLiteral("frmKinds"), QStringLiteral("dlgOpen"),
                  QStringLiteral("/no/such/folder/file.txt"));
  EXPECT_TRUE(ini.ReadComp(form.dlgOpen));
  EXPECT_EQ(form.dlgOpen->directory().absolutePath(), before);

  // The file list box is written by its kind but not read by this persister, and a whole
  // window does not visit it.
  const QString folder = Scope.Root() + QStringLiteral("files");
  QDir().mkpath(folder);
  tarn::test::PutFile(folder + QStringLiteral("/a.txt"), "a");
  form.flbFiles->SetMask(QStringLiteral("*.*"));
  form.flbFiles->SetFileName(folder + QStringLiteral("/a.txt"));
  // The file list box is written by its kind with the full file path, but IsSupported and ReadComp
  // both report false for it, which is why SaveForm leaves it out of the first test's expected
  // list.
  EXPECT_TRUE(ini.WriteComp(form.flbFiles));
  EXPECT_EQ(ini.ReadString(QStringLiteral("frmKinds"), QStringLiteral("flbFiles"), QString()),
            folder + QStringLiteral("/a.txt"));
  EXPECT_FALSE(ini.IsSupported(form.flbFiles));
  EXPECT_FALSE(ini.ReadComp(form.flbFiles));

  // A splitter with one widget has no handle and stores nothing.
  QSplitter lone(&form);
  lone.setObjectName(QStringLiteral("splLone"));
  lone.addWidget(new QWidget);
  EXPECT_TRUE(ini.WriteComp(&lone));
  EXPECT_FALSE(ini.ValueExists(QStringLiteral("splLone")));

  // Groups: the direct children only.
  form.chkGray->setChecked(true);
  form.chkInFrame->setChecked(true);
  // WriteGroup writes only the window's direct children, so the check box inside the frame gets no
  // key in any section.
  ini.WriteGroup(&form);
  EXPECT_EQ(ini.ReadInteger(QStringLiteral("frmKinds"), QStringLiteral("chkGray"), -1), 1);
  EXPECT_FALSE(ini.ValueExists(QStringLiteral("frmInner"), QStringLiteral("chkInFrame")));
  form.chkGray->setChecked(false);
  // ReadGroup brings chkGray back to the checked state just written, undoing the change made
  // before it.
  ini.ReadGroup(&form);
  EXPECT_TRUE(form.chkGray->isChecked());

  // A directory list box takes only a folder that exists.
  ini.WriteString(QStringLiteral("frmKinds"), QStringLiteral("dlbFolder"),
                  QStringLiteral("/no/such"));
  // The directory is noted before reading a missing folder, which must leave the list box where it
  // was.
  const QString directory = form.dlbFolder->Directory();
  ini.ReadComp(form.dlbFolder);
  EXPECT_EQ(form.dlbFolder->Directory(), directory);
}

// Unlike the check box in the first test's frame, a shape inside a frame keeps its key in the
// window's section.
TEST_F(FormStateTest, ShapesInAFrameFindTheirKeyInTheBoundSection) {
  const QString file = Scope.Root() + QStringLiteral("shape.ini");
  TForm form;
  form.SetName(QStringLiteral("frmShape"));
  auto* frame = new TFrame(&form);
  frame->SetName(QStringLiteral("fraColours"));
  auto* shape = new TShape(frame);
  shape->setObjectName(QStringLiteral("shpInFrame"));
  // An arbitrary colour with no name is stored as $00123456.
  shape->SetBrushColor(0x123456);
  TIniFileApp(QStringLiteral("frmShape"), file).SaveForm(&form, flFull);
  EXPECT_TRUE(SectionLines(file, QStringLiteral("frmShape"))
                  .contains(QStringLiteral("shpInFrame=$00123456")));
  // Resetting to black makes the restored colour visible as coming from the file.
  shape->SetBrushColor(clBlack);
  TIniFileApp(QStringLiteral("frmShape"), file).LoadForm(&form, flFull);
  EXPECT_EQ(shape->BrushColor(), 0x123456);
}

TEST_F(FormStateTest, TheFreeFunctionsLogIniErrorsAndKeepTheWindow) {
  TForm form;
  form.SetName(QStringLiteral("frmFree"));
  form.setGeometry(10, 10, 300, 200);
  // A folder where the INI file should be: every write is refused.
  QDir().mkpath(Scope.IniFile());
  SaveFormState(&form, flFull);
  const TAbstractLogLines& lines = AppData->RamLog->Lines();
  ASSERT_GT(lines.Count(), 0);
  const RLogLine last = lines.CopyItem(lines.Count() - 1);
  EXPECT_EQ(last.Msg, QStringLiteral("Cannot save INI file: ") + Scope.IniFile());
  EXPECT_EQ(last.Level, lvWarnings);
  // The failed save leaves the window's geometry untouched.
  EXPECT_EQ(form.geometry(), QRect(10, 10, 300, 200));
  // The folder is removed so that a real file can be written at the same path below.
  QDir(Scope.IniFile()).removeRecursively();

  // A damaged file is read as far as it goes; a window off the desktop comes back onto it.
  tarn::test::PutFile(Scope.IniFile(),
                      QByteArray("\x01\xC3\x28") + QByteArray(1, '\0') +
                          QByteArray("garbage\n[frmFree]\nLeft=99999\nTop=-50\nWidth=abc\n=\n"
                                     "[broken\n"));
  // Left=99999 puts the window back so half of it shows, e.g. 1920 - 300 / 2 = 1770 on a 1920-wide
  // screen; Top=-50 becomes 0; Width=abc leaves the width at 300.
  LoadFormState(&form, flFull);
  const QRect desktop = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(form.y(), 0);
  EXPECT_EQ(form.x(), desktop.width() - form.width() / 2);
  EXPECT_EQ(form.width(), 300);
}

TEST_F(FormStateTest, SaveFormStateWhileInitializingWritesNothingForTheMainWindow) {
  // A fresh object is still initializing until its main window is created.
  auto* main = new TForm;
  main->SetName(QStringLiteral("frmMain"));
  // Creating the main window this way leaves Initializing true, which the next line checks.
  ApplicationCreateForm(main);
  ASSERT_TRUE(Initializing);
  // While Initializing is set, saving writes nothing for the main window.
  SaveFormState(main, flFull);
  EXPECT_FALSE(TIniFile(Scope.IniFile()).SectionExists(QStringLiteral("frmMain")));

  // Once Initializing is cleared, even a position-only save of the main window stores
  // LastUsedFolder in its section, and loading restores it.
  Initializing = false;
  AppData->SetLastUsedFolder(QStringLiteral("/some/folder/"));
  SaveFormState(main, flPosOnly);
  EXPECT_EQ(TIniFile(Scope.IniFile())
                .ReadString(QStringLiteral("frmMain"), QStringLiteral("LastUsedFolder"), QString()),
            QStringLiteral("/some/folder/"));
  AppData->SetLastUsedFolder(QString());
  LoadFormState(main, flPosOnly);
  EXPECT_EQ(AppData->LastUsedFolder(), QStringLiteral("/some/folder/"));
}

TEST(FormStateKinds, RegisteredKindsAreVisitedAfterTheBaseOnes) {
  // A control of the library that the base does not know.
  class TCounter : public QWidget {
  public:
    using QWidget::QWidget;
    // The only state of this control, written and read by the two registered functions.
    int Value = 0;
  };
  // A static local registers the kind only once, even when the test body runs more than once.
  static const bool registered = TIniFileVCL::RegisterKind<TCounter>(
      [](TIniFileApp& Ini, TCounter& Comp, const QString& Section, const QString& Ident) {
        Ini.WriteInteger(Section, Ident, Comp.Value);
      },
      [](TIniFileApp& Ini, TCounter& Comp, const QString& Section, const QString& Ident) {
        Comp.Value = Ini.ReadInteger(Section, Ident, 0);
      });
  ASSERT_TRUE(registered);

  // This test uses no fixture, so it builds its own scope for the root folder.
  TAppDataScope scope;
  scope.Construct();
  TForm form;
  form.SetName(QStringLiteral("frmReg"));
  auto* counter = new TCounter(&form);
  counter->setObjectName(QStringLiteral("cntClicks"));
  counter->Value = 17;
  auto* plain = new QWidget(&form);
  plain->setObjectName(QStringLiteral("pnlPlain"));
  const QString file = scope.Root() + QStringLiteral("reg.ini");
  // The extended persister calls the registered writer for the counter and stores cntClicks=17 in
  // the window's section.
  TIniFileVCL(QStringLiteral("frmReg"), file).SaveForm(&form, flFull);
  EXPECT_TRUE(
      SectionLines(file, QStringLiteral("frmReg")).contains(QStringLiteral("cntClicks=17")));
  counter->Value = 0;
  TIniFileVCL(QStringLiteral("frmReg"), file).LoadForm(&form, flFull);
  EXPECT_EQ(counter->Value, 17);
  // The base persister neither visits nor knows it.
  EXPECT_FALSE(TIniFileApp(QStringLiteral("frmReg"), file).IsSupported(counter));
  EXPECT_FALSE(TIniFileApp(QStringLiteral("frmReg"), file).WriteComp(counter));

  // The extended persister raises an error for a plain named widget instead of returning false.
  EXPECT_EQ(
      ErrorText<Exception>([&] { TIniFileVCL(QStringLiteral("frmReg"), file).WriteComp(plain); }),
      QStringLiteral("Unsupported control: QWidget, pnlPlain"));
  // A stored value lets ReadComp reach the same unsupported-control error on the reading side.
  TIniFile(file).WriteString(QStringLiteral("frmReg"), QStringLiteral("pnlPlain"),
                             QStringLiteral("1"));
  EXPECT_EQ(
      ErrorText<Exception>([&] { TIniFileVCL(QStringLiteral("frmReg"), file).ReadComp(plain); }),
      QStringLiteral("Unsupported control: QWidget, pnlPlain"));
}

#include "test_cbINIFile.moc"
