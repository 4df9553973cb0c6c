// The window half of the application data object: creating windows, the main window's caption
// and font, opacity, late initialization, Restore, the copy-data hook and the file prompts.
#include "ColorNames.h"
#include "Errors.h"
#include "GuiTestUtil.h"
#include "IniFiles.h"
#include "TestFiles.h"
#include "cbAppDataForms.h"
#include "cbLogRam.h"
#include "cbRegistry.h"

#include <QFileDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

using namespace guitest;
using tarn::test::AssertionText;
using tarn::test::ErrorText;

namespace {

// Records its captions, late initializations and copy-data records.
class TTestForm : public TForm {
public:
  // Named frmTest and sized 400 x 300; later tests write this name's position into the INI file,
  // and each late initialization is counted.
  explicit TTestForm(QWidget* Owner = nullptr) : TForm(Owner) {
    SetName(QStringLiteral("frmTest"));
    resize(400, 300);
    OnLateInit = [this] { ++LateInits; };
  }
  // The payload is UTF-16, two bytes per character, so size/2 code units are decoded; Result 2006
  // lets a test see that this handler produced the reply.
  void CopyData(TCopyDataMessage& Msg) override {
    Records.append(QString::fromUtf16(reinterpret_cast<const char16_t*>(Msg.Data.constData()),
                                      Msg.Data.size() / 2));
    Msg.Result = 2006;
  }
  QStringList Captions;
  QStringList Records;
  int LateInits = 0;

protected:
  // Records every title change, so a test can see the caption pass through its "Initializing..."
  // form.
  void changeEvent(QEvent* Event) override {
    if (Event->type() == QEvent::WindowTitleChange)
      Captions.append(windowTitle());
    TForm::changeEvent(Event);
  }
};

// A different name and a 100 x 80 size, so its placement and centring can be told apart from the
// main window's.
class TOtherForm : public TTestForm {
public:
  explicit TOtherForm(QWidget* Owner = nullptr) : TTestForm(Owner) {
    SetName(QStringLiteral("frmOther"));
    resize(100, 80);
  }
};

// Starts with " v", so TestApp + ' ' + Version has two spaces before the v.
const QString Version = QStringLiteral(" v") + TAppData::GetVersionInfo(false);
const QString UninstallKey =
    QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + TestApp;

// Each test gets its own scope; Construct builds the application data inside it.
class AppDataFormsTest : public ::testing::Test {
protected:
  TAppDataScope Scope;
};

} // namespace

TEST_F(AppDataFormsTest, TheMainWindowOnAFirstStart) {
  TAppData& app = Scope.Construct();
  // A first start: no INI file exists yet, and Initializing is still true before the main window
  // exists.
  ASSERT_TRUE(app.RunningFirstTime());
  ASSERT_TRUE(Initializing);
  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, true, flPosOnly);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ApplicationMainForm(), main);
  EXPECT_TRUE(MainFormOnTaskbar());
  EXPECT_TRUE(ShowMainForm());
  EXPECT_TRUE(main->isVisible());
  EXPECT_FALSE(Initializing);
  // Name, two spaces, the version; "Initializing..." while it was being set up.
  EXPECT_EQ(main->Captions,
            (QStringList{TestApp + u' ' + Version + QStringLiteral(" - Initializing..."),
                         TestApp + u' ' + Version}));
  EXPECT_EQ(main->Caption(), TestApp + QStringLiteral("  v") + TAppData::GetVersionInfo(false));
  app.MainFormCaption(QStringLiteral("Busy"));
  EXPECT_EQ(main->Caption(), TestApp + u' ' + Version + QStringLiteral(" - Busy"));

  // The first-start opacity 250 blends the window; the snap distance of current desktops.
  EXPECT_TRUE(main->AlphaBlend());
  // 250 out of 255 gives a window opacity of about 0.98.
  EXPECT_EQ(main->AlphaBlendValue(), 250);
  EXPECT_NEAR(main->windowOpacity(), 250 / 255.0, 0.01);
  EXPECT_EQ(main->SnapBuffer(), 4);

  // The uninstall record of a first start.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, UninstallKey, QStringLiteral("DisplayName")), TestApp);
  EXPECT_EQ(TAppData::ReadAppDataFolder(TestApp), Scope.DataFolder());

  // The application font is the main window's font object.
  ASSERT_TRUE(app.HasFont());
  // app.Font follows later changes to the main window's font, so it is not a copy taken at
  // creation.
  QFont bigger = main->font();
  bigger.setPointSize(bigger.pointSize() + 5);
  main->setFont(bigger);
  EXPECT_EQ(app.Font(), bigger);

  // LateInitMessage arrives once the event loop runs.
  EXPECT_EQ(main->LateInits, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(main->LateInits, 1);

  // A second CreateMainForm call fails as an assertion.
  EXPECT_EQ(AssertionText([&] { app.CreateMainForm(main, true, true, flPosOnly); }),
            QStringLiteral("MainForm already exists!"));
}

TEST_F(AppDataFormsTest, ASecondStartRestoresTheWindowAndWritesNoUninstallRecord) {
  // The INI file is written before Construct, so this start is not a first one and the saved
  // values are read.
  QDir().mkpath(Scope.DataFolder());
  TIniFile ini(Scope.IniFile());
  ini.WriteInteger(QStringLiteral("AppData Settings"), QStringLiteral("Opacity"), 255);
  ini.WriteInteger(QStringLiteral("AppData Settings"), QStringLiteral("AutoStartUp"), 0);
  ini.WriteInteger(QStringLiteral("frmTest"), QStringLiteral("Top"), 33);
  ini.WriteInteger(QStringLiteral("frmTest"), QStringLiteral("Left"), 44);
  ini.WriteInteger(QStringLiteral("frmTest"), QStringLiteral("Width"), 350);
  ini.WriteString(QStringLiteral("frmTest"), QStringLiteral("LastUsedFolder"),
                  QStringLiteral("/last/used/"));
  TAppData& app = Scope.Construct();
  ASSERT_FALSE(app.RunningFirstTime());
  TTestForm* main = nullptr;
  app.CreateMainForm(main, false, false, flPosOnly);
  EXPECT_FALSE(main->isVisible());
  EXPECT_FALSE(ShowMainForm());
  // Left 44, top 33 and width 350 come from the INI file; no height is saved, so the 300 set in
  // the constructor stays.
  EXPECT_EQ(QRect(main->pos(), main->size()), QRect(44, 33, 350, 300));
  EXPECT_EQ(app.LastUsedFolder(), QStringLiteral("/last/used/"));
  // Opacity 255 turns alpha blending off.
  EXPECT_FALSE(main->AlphaBlend());
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, UninstallKey, QStringLiteral("DisplayName")),
            QString());
}

TEST_F(AppDataFormsTest, StartMinimizedAndWithoutSignallingTheEnd) {
  QDir().mkpath(Scope.DataFolder());
  TIniFile(Scope.IniFile())
      .WriteBool(QStringLiteral("AppData Settings"), QStringLiteral("StartMinim"), true);
  // With this construction Initializing is still true after the main window is made, so
  // RaiseIfStillInitializing raises; only the first 36 characters, the fixed start of the message,
  // are compared.
  TAppData& app = Scope.Construct(false);
  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, true, flPosOnly);
  EXPECT_EQ(main->WindowState(), wsMinimized);
  EXPECT_TRUE(Initializing);
  EXPECT_EQ(ErrorText<Exception>([] { TAppData::RaiseIfStillInitializing(); }).left(36),
            QStringLiteral("Application not properly initialized"));

  // Restore brings it back, as a second instance's copy-data record does.
  app.Restore();
  EXPECT_TRUE(main->isVisible());
  EXPECT_NE(main->WindowState(), wsMinimized);
}

TEST_F(AppDataFormsTest, PreconditionsOfTheMainWindow) {
  TAppData& app = Scope.Construct();
  TTestForm* main = nullptr;
  // With the latest common dialogs switched off, creating the main window fails an assertion.
  SetUseLatestCommonDialogs(false);
  EXPECT_EQ(AssertionText([&] { app.CreateMainForm(main, true, false, flPosOnly); }),
            QStringLiteral("Assertion failure"));
  SetUseLatestCommonDialogs(true);
  // A font assigned before the main window exists also fails an assertion, and neither failed call
  // sets main.
  app.SetFont(QFont(QStringLiteral("Serif"), 15));
  EXPECT_EQ(AssertionText([&] { app.CreateMainForm(main, true, false, flPosOnly); }),
            QStringLiteral("AppData.Font already assigned!"));
  EXPECT_EQ(main, nullptr);
}

TEST_F(AppDataFormsTest, FurtherWindows) {
  TAppData& app = Scope.Construct();
  TOtherForm* other = nullptr;
  // CreateForm before any main window exists raises, and the pointer stays null.
  EXPECT_EQ(
      ErrorText<Exception>([&] { app.CreateForm(other, false, flPosOnly); }),
      QStringLiteral("Probably you forgot to create the main form with AppData.CreateMainForm!"));
  EXPECT_EQ(other, nullptr);
  // Before the main window: the application owns it, but it is not the main window.
  TOtherForm* early = nullptr;
  // With these arguments the form is created before the main window, but it does not become the
  // main window.
  app.CreateForm(early, false, flPosOnly, nullptr, false, true);
  EXPECT_EQ(ApplicationMainForm(), nullptr);

  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, false, flPosOnly);
  // A 17-point main font shows whether forms created later copy it.
  QFont font = main->font();
  font.setPointSize(17);
  main->setFont(font);

  // Owned, not parented: a window of its own, kept by its owner, with the main window's font.
  app.CreateForm(other, true, flPosOnly, main, false, false);
  // Owned but not parented: a top-level window whose Qt parent is still main. It is shown and gets
  // the first-start opacity of 250.
  EXPECT_TRUE(other->isWindow());
  EXPECT_EQ(other->Owner(), main);
  EXPECT_EQ(other->parent(), main);
  EXPECT_EQ(other->font().pointSize(), 17);
  EXPECT_TRUE(other->isVisible());
  EXPECT_EQ(other->AlphaBlendValue(), 250);

  // Parented: placed inside its owner, centred.
  TOtherForm* inside = nullptr;
  app.CreateForm(inside, false, flPosOnly, main, true, false);
  EXPECT_FALSE(inside->isWindow());
  EXPECT_EQ(inside->parentWidget(), main);
  // Centred in the main window: ((400-100)/2, (300-80)/2) = (150, 110).
  EXPECT_EQ(inside->pos(), QPoint((main->width() - 100) / 2, (main->height() - 80) / 2));

  // SetFont with a font held gives it to every window.
  app.SetFont(QFont(QStringLiteral("Serif"), 9));
  // This includes the early form created before the main window.
  for (TForm* form : {static_cast<TForm*>(main), static_cast<TForm*>(other),
                      static_cast<TForm*>(inside), static_cast<TForm*>(early)})
    EXPECT_EQ(form->font().pointSize(), 9);

  // An opacity outside 0..255 is a range error when a window is created.
  for (const qint32 bad : {256, -1}) {
    // Opacity is checked against 0..255 each time a form is created, so 256 and -1 both raise
    // ERangeError.
    app.Opacity = bad;
    TOtherForm* refused = nullptr;
    ErrorText<ERangeError>([&] { app.CreateForm(refused, false, flPosOnly, main); });
  }
  app.Opacity = 255;
  TOtherForm* opaque = nullptr;
  // Created hidden, and at 255 it is not blended.
  app.CreateFormHidden(opaque, flPosOnly, main);
  EXPECT_FALSE(opaque->AlphaBlend());
  EXPECT_FALSE(opaque->isVisible());
}

TEST_F(AppDataFormsTest, AModalWindowGetsItsLateInitializationInsideItsLoop) {
  TAppData& app = Scope.Construct();
  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, true, flPosOnly);
  // Lets the main window's own late initialization run first.
  QCoreApplication::processEvents();

  // Static because a lambda inside a local class's constructor cannot capture the test's local
  // variables.
  static QPointer<TForm> shown;
  static bool wasModal = false;
  struct TModalForm : TOtherForm {
    explicit TModalForm(QWidget* Owner) : TOtherForm(Owner) {
      OnLateInit = [this] {
        shown = this;
        wasModal = QApplication::activeModalWidget() == this;
        SetModalResult(mrOk);
      };
      OnClose = [](TCloseAction& Action) { Action = caFree; };
    }
  };
  TModalForm* modal = nullptr;
  // CreateFormModal returns only after the modal loop ends; the late initialization ran while this
  // form was the active modal widget and ended the loop with mrOk.
  app.CreateFormModal(modal, flPosOnly, main);
  ASSERT_NE(modal, nullptr);
  EXPECT_TRUE(wasModal);
  ASSERT_FALSE(shown.isNull());
  // Ending the loop hid the form; its caFree close has only scheduled the deletion.
  EXPECT_FALSE(shown->isVisible());
  // Its close action frees it once the event loop runs again.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(shown.isNull());
}

TEST_F(AppDataFormsTest, CopyDataRecordsReachTheMainWindow) {
  TAppData& app = Scope.Construct();
  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, true, flPosOnly);
  main->SetWindowState(wsMinimized);
  TCopyDataMessage msg;
  // Tag carries the application's CopyDataID, Data holds the text as raw UTF-16 bytes, and
  // ByteCount gives their number.
  msg.Tag = app.CopyDataID;
  const QString text = QStringLiteral("--open x");
  msg.Data = QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  msg.ByteCount = quint32(msg.Data.size());
  ASSERT_TRUE(app.OnCopyData);
  // OnCopyData passes the record to the main window's CopyData, whose Result comes back in msg.
  app.OnCopyData(msg);
  EXPECT_EQ(main->Records, QStringList{text});
  EXPECT_EQ(msg.Result, 2006);
  // A record for this application restores the window even without text.
  msg.ByteCount = 0;
  QString s;
  EXPECT_FALSE(app.ExtractData(msg, s));
  EXPECT_NE(main->WindowState(), wsMinimized);
}

TEST_F(AppDataFormsTest, HideFromTaskbarOnlyWhenTheApplicationHasTheButton) {
  TAppData& app = Scope.Construct();
  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, true, flPosOnly);
  // While the main window has the taskbar button this call changes nothing; after
  // SetMainFormOnTaskbar(false) it makes the window a tool window, which stays shown.
  app.HideFromTaskbar();
  EXPECT_FALSE(main->windowFlags().testFlag(Qt::Tool));
  SetMainFormOnTaskbar(false);
  app.HideFromTaskbar();
  EXPECT_TRUE(main->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(main->isVisible());
}

TEST_F(AppDataFormsTest, HintsReachTheTooltips) {
  TAppData& app = Scope.Construct();
  TTestForm* main = nullptr;
  app.CreateMainForm(main, true, true, flPosOnly);
  auto* edit = new QLineEdit(main);
  edit->setToolTip(QStringLiteral("a hint"));
  // After a tooltip event reaches the widget, its tooltip duration is the hide delay given here,
  // and the tooltip background takes a fixed colour.
  app.SetHideHint(1234);
  QHelpEvent event(QEvent::ToolTip, QPoint(1, 1), edit->mapToGlobal(QPoint(1, 1)));
  QApplication::sendEvent(edit, &event);
  EXPECT_EQ(edit->toolTipDuration(), 1234);
  EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), ColorToQColor(0xC0C090));
}

TEST_F(AppDataFormsTest, LogLinesReachTheApplicationLogWhileItExists) {
  // Captures log lines that reach no application log.
  TLogCapture outside;
  {
    TAppDataScope inner;
    TAppData& app = inner.Construct();
    const int before = app.RamLog->Lines().Count();
    // While the application data exists, AppLog lines go to its RAM log and none reach the
    // capture; after the scope ends they reach the capture with a level prefix.
    AppLog(lvWarnings, QStringLiteral("through the hook"));
    ASSERT_EQ(app.RamLog->Lines().Count(), before + 1);
    EXPECT_EQ(app.RamLog->Lines().CopyItem(before).Msg, QStringLiteral("through the hook"));
    EXPECT_EQ(outside.Count(), 0);
  }
  AppLog(lvInfos, QStringLiteral("after"));
  EXPECT_EQ(outside.Texts(), QStringList{QStringLiteral("Info: after")});
}

TEST_F(AppDataFormsTest, FilePrompts) {
  TAppData& app = Scope.Construct();
  const QString folder = Scope.Root() + QStringLiteral("docs");
  QDir().mkpath(folder);
  tarn::test::PutFile(folder + QStringLiteral("/a.txt"), "a");

  // Open: the filter, title and initial folder as given; the chosen file comes back.
  QString fileName = folder + QStringLiteral("/a.txt");
  WhenModal([&](QWidget* Modal) {
    auto* dialog = qobject_cast<QFileDialog*>(Modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open text"));
    EXPECT_EQ(dialog->nameFilters(),
              (QStringList{QStringLiteral("Text files (*.txt)"), QStringLiteral("All files (*)")}));
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    // Hidden files are shown in the dialog.
    EXPECT_TRUE(dialog->filter().testFlag(QDir::Hidden));
    EXPECT_EQ(dialog->directory().absolutePath(), folder);
    // Accepting keeps a.txt, which comes back in fileName, and its folder becomes LastUsedFolder
    // with a trailing '/'.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  EXPECT_TRUE(app.PromptToLoadFile(fileName,
                                   QStringLiteral("Text files (*.txt)|*.txt|All files (*.*)|*.*"),
                                   QStringLiteral("Open text")));
  EXPECT_EQ(fileName, folder + QStringLiteral("/a.txt"));
  EXPECT_EQ(app.LastUsedFolder(), folder + u'/');

  // Save with no filter and no file name: all files, the data folder, the default extension.
  QString saveName;
  WhenModal([&](QWidget* Modal) {
    auto* dialog = qobject_cast<QFileDialog*>(Modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("All files (*)")});
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("log"));
    EXPECT_EQ(dialog->directory().absolutePath() + u'/', Scope.DataFolder());
    dialog->reject();
  });
  // The default extension is given as ".log" and the dialog shows it without the dot; with no file
  // name the dialog opens in the data folder. Cancelling returns false, leaves saveName empty and
  // keeps LastUsedFolder.
  EXPECT_FALSE(app.PromptToSaveFile(saveName, QString(), QStringLiteral(".log"), QString()));
  EXPECT_EQ(saveName, QString());
  EXPECT_EQ(app.LastUsedFolder(), folder + u'/');
}
