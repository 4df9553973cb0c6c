// The application data object. Scenarios that construct it run as child processes (see
// AppChild.h): the AppChild tests are the children's bodies, the other tests start them.
#include "AppChild.h"
#include "Application.h"
#include "Errors.h"
#include "IniFiles.h"
#include "MessageBoxHost.h"
#include "Registry.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cbAppData.h"
#include "cbAppIdentity.h"
#include "cbLogRam.h"
#include "cbRegistry.h"
#include "ccIO.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using tarn::test::AssertionText;
using tarn::test::ErrorText;

namespace {

// Application name given to most constructions here; DataFolder and IniOf build the data folder
// and ini file paths from it.
const QString TestApp = QStringLiteral("Tarn Test App");
// Window class name for scenarios that pass one; SingleInstanceServerName derives the socket path
// from it.
const QString WindowClass = QStringLiteral("TarnTestWindow");
// Ini section the object saves its settings in, read back by SettingsOf.
const QString SettingsSection = QStringLiteral("AppData Settings");

// Exact text thrown while the Initializing flag is set, compared character for character including
// both CR LF pairs.
const QString StillInitializing = QStringLiteral(
    "Application not properly initialized.\r\n\r\nPLEASE REPORT the steps necessary to "
    "reproduce this bug and restart the application.");
// Exact error of every construction after the first in a process, compared verbatim.
const QString AlreadyConstructed = QStringLiteral("Error! AppData aready constructed!");

// Per-user data folder below the config folder of the shared root, ending in '/' just as
// AppDataFolder returns it.
QString DataFolder(const QString& Root) {
  return Root + "/config/" + TestApp + "/";
}

QString IniOf(const QString& Root) {
  return DataFolder(Root) + TestApp + ".ini";
}

// Desktop entry named after the short name of the copied binary, Tool.
QString AutostartEntry(const QString& Root) {
  return Root + "/config/autostart/Tool.desktop";
}

// Returns "Key=Value" strings in file order, so the expected lists below also pin the order in
// which the object writes its keys.
QStringList SettingsOf(const QString& Root) {
  return TIniFile(IniOf(Root)).ReadSectionValues(SettingsSection);
}

// Creates missing parent folders first; a failed open ends only this helper through ASSERT_TRUE,
// and the calling test goes on.
void WriteFile(const QString& Path, const QByteArray& Bytes) {
  QDir().mkpath(QFileInfo(Path).absolutePath());
  QFile f(Path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(Bytes);
}

// Two little-endian bytes per UTF-16 unit and no terminator, so "ab" becomes 61 00 62 00, four
// bytes.
QByteArray Utf16(const QString& Text) {
  QByteArray bytes;
  for (const QChar c : Text) {
    char unit[2];
    qToLittleEndian<quint16>(c.unicode(), unit);
    bytes.append(unit, 2);
  }
  return bytes;
}

// One raw copy-data record over the socket; the answer, or -1 (no connection) / -2 (no answer).
qint32 SendRaw(const QString& Path, quint32 Tag, quint32 ByteCount, const QByteArray& Data) {
  // Each call makes its own connection, so every record is a separate exchange with the listening
  // instance.
  QLocalSocket socket;
  socket.connectToServer(Path);
  if (!socket.waitForConnected(5000))
    return -1;
  // Eight-byte header of tag and byte count, both little-endian 32-bit; the count is taken as
  // given, so it can disagree with the size of Data.
  QByteArray record(8, '\0');
  qToLittleEndian<quint32>(Tag, record.data());
  qToLittleEndian<quint32>(ByteCount, record.data() + 4);
  socket.write(record + Data);
  socket.waitForBytesWritten(5000);
  // Waits in steps of up to ten seconds until four answer bytes are there; a timeout or a closed
  // connection ends the loop and gives -2.
  while (socket.bytesAvailable() < 4 && socket.waitForReadyRead(10000)) {
  }
  if (socket.bytesAvailable() < 4)
    return -2;
  // The answer is a signed little-endian 32-bit value.
  return qFromLittleEndian<qint32>(socket.read(4).constData());
}

// std::endl flushes, so the parent reading the pipe sees each line while the child keeps running,
// which WaitForOutput needs for LISTENING.
void PrintLine(const QString& Line) {
  std::cout << Line.toUtf8().constData() << std::endl;
}

// ---- Start: first, second and third start, defaults, name checks -------------------------------

APP_CHILD_TEST(FirstStart) {
  const QString root = apptest::SharedRoot();
  // A fresh shared root holds no ini file, so this run is a real first start.
  ASSERT_FALSE(QFileInfo::exists(IniOf(root)));
  EXPECT_FALSE(Initializing);

  // Construction sets the global Initializing flag and the global AppData pointer is assigned
  // here.
  AppData = new TAppData(TestApp);
  EXPECT_TRUE(Initializing);
  EXPECT_TRUE(AppData->SignalInitEnd());
  EXPECT_TRUE(AppData->RunningFirstTime());
  EXPECT_EQ(AppName(), TestApp);
  EXPECT_EQ(ApplicationTitle(), TestApp);
  EXPECT_EQ(AppData->SingleInstClassName(), TestApp);
  // The data folder is the config folder of the shared root plus the application name, and the
  // constructor creates it.
  EXPECT_EQ(TAppData::AppDataFolder(), DataFolder(root));
  EXPECT_TRUE(QFileInfo(DataFolder(root)).isDir());
  EXPECT_EQ(TAppData::IniFile(), IniOf(root));

  // First-start values.
  EXPECT_TRUE(AppData->AutoStartUp);
  EXPECT_FALSE(AppData->StartMinim);
  EXPECT_TRUE(AppData->Minimize2Tray);
  EXPECT_EQ(AppData->HintType, htTooltips);
  EXPECT_EQ(AppData->HideHint(), 4000);
  EXPECT_EQ(ApplicationHintHidePause(), 4000);
  EXPECT_EQ(AppData->Opacity, 250);
  EXPECT_FALSE(AppData->ShowLogOnError());
  EXPECT_FALSE(AppData->RamLog->ShowOnError());
  EXPECT_EQ(AppData->UserPath, DataFolder(root));
  EXPECT_EQ(AppData->CompanyName, "Norvale");
  EXPECT_FALSE(AppData->CompanyHome.isEmpty());
  // All five product addresses default to the company home address.
  for (const QString* address :
       {&AppData->ProductHome, &AppData->ProductOrder, &AppData->ProductSupport,
        &AppData->ProductWelcome, &AppData->ProductUninstal})
    EXPECT_EQ(*address, AppData->CompanyHome);
  EXPECT_EQ(ApplicationHintColor(), 0xC0C090);
  EXPECT_EQ(ApplicationHintShortPause(), 40);
  EXPECT_FALSE(ApplicationUpdateFormatSettings());
  // The copy-data identifier lies in 0xC000 to 0xFFFF.
  EXPECT_GE(AppData->CopyDataID, 0xC000u);
  EXPECT_LE(AppData->CopyDataID, 0xFFFFu);

  // The start is logged; no autostart entry on a first start.
  EXPECT_EQ(AppData->GetVersionInfoV(), " v" TARN_VERSION_STRING);
  // Counting down to lvDebug covers every level, so the start message at lvVerbose is the only
  // line.
  ASSERT_EQ(AppData->RamLog->Count(false, lvDebug), 1);
  const RLogLine started = AppData->RamLog->Lines().CopyItem(0);
  EXPECT_EQ(started.Msg, TestApp + " v" TARN_VERSION_STRING " started.");
  EXPECT_EQ(started.Level, lvVerbose);
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry(root)));

  // The flag is still set here even after SignalInitEnd, so the call throws the full message.
  EXPECT_EQ(ErrorText<Exception>([] { TAppData::RaiseIfStillInitializing(); }), StillInitializing);

  // A second construction fails and leaves the first object and the process state alone.
  TAppData* const first = AppData;
  // The guard is per process: the second object throws before it can change the global pointer,
  // AppName or the log.
  EXPECT_EQ(
      ErrorText<Exception>([] { TAppData second(QStringLiteral("Other App"), QString(), false); }),
      AlreadyConstructed);
  EXPECT_EQ(AppData, first);
  EXPECT_EQ(AppName(), TestApp);
  EXPECT_TRUE(AppData->SignalInitEnd());
  EXPECT_EQ(AppData->RamLog->Count(false, lvDebug), 1);

  // Deleting the object resets the global pointer to null.
  delete AppData;
  EXPECT_EQ(AppData, nullptr);
  // Not even after the first object was freed.
  EXPECT_EQ(ErrorText<Exception>([] { TAppData again(TestApp); }), AlreadyConstructed);
}

// Runs after FirstStart on the same root, so it reads the ini that FirstStart saved.
APP_CHILD_TEST(SecondStart) {
  const QString root = apptest::SharedRoot();
  AppData = new TAppData(TestApp);
  EXPECT_FALSE(AppData->RunningFirstTime());
  EXPECT_TRUE(AppData->AutoStartUp);
  EXPECT_FALSE(AppData->StartMinim);
  EXPECT_TRUE(AppData->Minimize2Tray);
  EXPECT_EQ(AppData->HideHint(), 4000);
  EXPECT_EQ(ApplicationHintHidePause(), 4000);
  EXPECT_EQ(AppData->Opacity, 250);
  EXPECT_FALSE(AppData->ShowLogOnError());
  EXPECT_EQ(AppData->HintType, htTooltips);
  // Unlike a first start, UserPath stays empty on later starts.
  EXPECT_TRUE(AppData->UserPath.isEmpty());

  // From the second start on the executable starts at log-on.
  TRegistry reg(KEY_READ);
  ASSERT_TRUE(reg.OpenKeyReadOnly(TRegistry::RunKeyPath()));
  EXPECT_EQ(reg.ReadString("Tool"), u'"' + apptest::ExePath(root) + u'"');

  // These changes are saved when the object is deleted; the parent then finds all of them in the
  // ini except UserPath, which is not among the saved keys.
  AppData->AutoStartUp = false;
  AppData->StartMinim = true;
  AppData->Opacity = 200;
  // The out-of-range hint type is written as 7 and read back as 7, not clamped to a known value.
  AppData->HintType = static_cast<THintType>(7); // kept as it is, though not one of the three
  AppData->SetShowLogOnError(true);
  AppData->UserPath = "/not/saved";
  delete AppData;
}

APP_CHILD_TEST(ThirdStart) {
  const QString root = apptest::SharedRoot();
  // SecondStart left the autostart entry; with AutoStartUp now read as false, construction removes
  // it, as checked below.
  ASSERT_TRUE(QFileInfo::exists(AutostartEntry(root)));
  AppData = new TAppData(TestApp);
  EXPECT_FALSE(AppData->AutoStartUp);
  EXPECT_TRUE(AppData->StartMinim);
  EXPECT_EQ(AppData->Opacity, 200);
  EXPECT_EQ(static_cast<int>(AppData->HintType), 7);
  EXPECT_TRUE(AppData->ShowLogOnError());
  EXPECT_TRUE(AppData->RamLog->ShowOnError());
  EXPECT_TRUE(AppData->UserPath.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry(root)));
  delete AppData;
}

// Three children run in order on one root, and each reads what the one before it left behind.
TEST(AppDataStart, FirstSecondAndThirdStart) {
  const QString root = apptest::NewSharedRoot();

  const apptest::RChild first = apptest::RunChild(root, "AppChild.FirstStart");
  ASSERT_EQ(first.ExitCode, 0) << first.Output.toStdString();
  // HintType=1 is the saved form of htTooltips, the first-start hint type.
  EXPECT_EQ(SettingsOf(root),
            (QStringList{"AutoStartUp=1", "StartMinim=0", "Minimize2Tray=1", "HideHint=4000",
                         "Opacity=250", "ShowOnError=0", "HintType=1"}));
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry(root)));
  // A save that a killed run left unfinished (the temporary file of TFileReplacement): the next
  // start removes it.
  const QString leftover = DataFolder(root) + ".tarn-Leftover.tmp";
  {
    QFile file(leftover);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }

  const apptest::RChild second = apptest::RunChild(root, "AppChild.SecondStart");
  ASSERT_EQ(second.ExitCode, 0) << second.Output.toStdString();
  EXPECT_FALSE(QFileInfo::exists(leftover));
  EXPECT_EQ(SettingsOf(root),
            (QStringList{"AutoStartUp=0", "StartMinim=1", "Minimize2Tray=1", "HideHint=4000",
                         "Opacity=200", "ShowOnError=1", "HintType=7"}));
  // Present because SecondStart constructed with AutoStartUp still true; ThirdStart then removes
  // it.
  EXPECT_TRUE(QFileInfo::exists(AutostartEntry(root)));

  const apptest::RChild third = apptest::RunChild(root, "AppChild.ThirdStart");
  ASSERT_EQ(third.ExitCode, 0) << third.Output.toStdString();
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry(root)));
}

// A present but empty section is not a first start and gives the read defaults, which differ from
// the first-start ones: only ShowOnError is on, HideHint is 2500 and HintType is htOff.
APP_CHILD_TEST(EmptySettingsSection) {
  const QString root = apptest::SharedRoot();
  ASSERT_TRUE(QFileInfo::exists(AutostartEntry(root)));
  AppData = new TAppData(TestApp);
  EXPECT_FALSE(AppData->RunningFirstTime());
  EXPECT_FALSE(AppData->AutoStartUp);
  EXPECT_FALSE(AppData->StartMinim);
  EXPECT_FALSE(AppData->Minimize2Tray);
  EXPECT_EQ(AppData->HideHint(), 2500);
  EXPECT_EQ(ApplicationHintHidePause(), 2500);
  EXPECT_EQ(AppData->Opacity, 250);
  EXPECT_TRUE(AppData->ShowLogOnError());
  EXPECT_TRUE(AppData->RamLog->ShowOnError());
  EXPECT_EQ(AppData->HintType, htOff);
  EXPECT_TRUE(AppData->UserPath.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry(root)));
  delete AppData;
}

TEST(AppDataStart, EmptySettingsSectionGivesTheReadDefaults) {
  const QString root = apptest::NewSharedRoot();
  // The settings section exists with no keys; the comment and the foreign frmTester section must
  // survive the save.
  WriteFile(IniOf(root), "; written by hand\n[AppData Settings]\n\n[frmTester]\nLeft=10\n");
  WriteFile(AutostartEntry(root), "[Desktop Entry]\nType=Application\nName=Tool\nExec=/x/Tool\n");

  const apptest::RChild child = apptest::RunChild(root, "AppChild.EmptySettingsSection");
  ASSERT_EQ(child.ExitCode, 0) << child.Output.toStdString();
  // Deletion writes the read defaults back as a complete section.
  EXPECT_EQ(SettingsOf(root),
            (QStringList{"AutoStartUp=0", "StartMinim=0", "Minimize2Tray=0", "HideHint=2500",
                         "Opacity=250", "ShowOnError=1", "HintType=0"}));
  QFile ini(IniOf(root));
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  const QByteArray text = ini.readAll();
  // The save keeps both the hand-written comment at the top and the other section.
  EXPECT_TRUE(text.startsWith("; written by hand\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("[frmTester]\nLeft=10\n")) << text.toStdString();
}

APP_CHILD_TEST(BadName) {
  // The name and the expected assertion text come from the environment, so one child body serves
  // every case of the table below.
  const QString name = qEnvironmentVariable("TARN_APP_NAME");
  // AssertionText returns the text of the assertion raised during the failed construction.
  EXPECT_EQ(AssertionText([&] { TAppData app(name); }), qEnvironmentVariable("TARN_APP_EXPECT"));
  EXPECT_TRUE(QDir(apptest::SharedRoot() + "/config")
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                  .isEmpty())
      << "nothing may be created for a bad name";
  // The failed construction counts: the guard is set.
  EXPECT_EQ(ErrorText<Exception>([] { TAppData app(TestApp); }), AlreadyConstructed);
}

// The name check joins its message and the name with no separator, while the data folder check
// adds ": ", and each message is compared verbatim.
TEST(AppDataStart, ConstructionChecksTheName) {
  const struct {
    QString Name;
    QString Error;
  } cases[] = {
      {"", "AppName is empty!"},
      {"a|b", "Invalid characters in AppNamea|b"},
      {"a?b", "Invalid characters in AppNamea?b"},
      {"a*b", "Invalid characters in AppNamea*b"},
      {"a<b", "Invalid characters in AppNamea<b"},
      // Path delimiters pass the check of the name and fail at the data folder.
      {"a\\b", "Invalid chars in AppName: a\\b"},
      {"a/b", "Invalid chars in AppName: a/b"},
      {"C:b", "Invalid chars in AppName: C:b"},
  };
  // All cases share one root; each one leaves the config folder empty, so later cases start from
  // the same state.
  const QString root = apptest::NewSharedRoot();
  for (const auto& c : cases) {
    const apptest::RChild child = apptest::RunChild(
        root, "AppChild.BadName", {{"TARN_APP_NAME", c.Name}, {"TARN_APP_EXPECT", c.Error}});
    // Exit code 0 means every expectation in the child passed; otherwise the child's output
    // explains why.
    EXPECT_EQ(child.ExitCode, 0) << c.Name.toStdString() << "\n" << child.Output.toStdString();
  }
}

// ---- Folders, log facade, registry, autostart, process services --------------------------------

class TCountingObserver : public ILogObserver {
public:
  // Counts the log's callbacks: Populate on each change of the lines, PopUpWindow each time the
  // log asks to be shown.
  void Populate() override { ++Populates; }
  void PopUpWindow() override { ++PopUps; }
  int Populates = 0;
  int PopUps = 0;
};

APP_CHILD_TEST(Services) {
  const QString root = apptest::SharedRoot();
  // Created with false as third argument, and with it SignalInitEnd returns false.
  AppData = new TAppData(TestApp, WindowClass, false);
  EXPECT_FALSE(AppData->SignalInitEnd());
  EXPECT_EQ(AppData->SingleInstClassName(), WindowClass);

  // Folders.
  const QString exe = apptest::ExePath(root);
  // Every folder below is derived from the location of the copied binary.
  const QString exeFolder = QFileInfo(exe).absolutePath() + "/";
  ASSERT_EQ(ApplicationExeName(), exe);
  EXPECT_EQ(AppData->CurFolder(), exeFolder);
  // The system folder is not created by the constructor, so the first CheckSysDir fails.
  EXPECT_EQ(AppData->SysDir(), exeFolder + "system/");
  EXPECT_EQ(AppData->AppShortName(), "Tool");
  // The all-users folder sits below the first XDG_DATA_DIRS entry and exists after the call.
  EXPECT_EQ(AppData->AppDataFolderAllUsers(), root + "/sysdata/" + TestApp + "/");
  EXPECT_TRUE(QFileInfo(root + "/sysdata/" + TestApp).isDir());
  qputenv("XDG_DATA_DIRS", QFile::encodeName(root + "/nosys"));
  // With XDG_DATA_DIRS pointing at root/nosys, the call returns the per-user data folder.
  EXPECT_EQ(AppData->AppDataFolderAllUsers(), DataFolder(root));
  // Before SetLastUsedFolder the last used folder is Documents below HOME.
  EXPECT_EQ(AppData->LastUsedFolder(), root + "/home/Documents/");
  AppData->SetLastUsedFolder("/data/pictures/");
  EXPECT_EQ(AppData->LastUsedFolder(), "/data/pictures/");

  {
    // The capture records message boxes: one for the missing folder, and no second one once the
    // folder exists.
    TMessageBoxCapture boxes;
    EXPECT_FALSE(AppData->CheckSysDir());
    ASSERT_EQ(boxes.Count(), 1);
    EXPECT_EQ(boxes.Last().Text,
              "The program was not properly installed! The \"System\" folder is missing.");
    EXPECT_EQ(boxes.Last().Caption, TestApp + " - Error");
    EXPECT_EQ(boxes.Last().Icon(), MB_ICONERROR);
    ASSERT_TRUE(QDir().mkpath(AppData->SysDir()));
    EXPECT_TRUE(AppData->CheckSysDir());
    EXPECT_EQ(boxes.Count(), 1);
  }

  // A betatester file next to the binary, or one in the system folder, each turns beta tester mode
  // on.
  EXPECT_FALSE(AppData->BetaTesterMode());
  WriteFile(exeFolder + "betatester", "");
  EXPECT_TRUE(AppData->BetaTesterMode());
  QFile::remove(exeFolder + "betatester");
  WriteFile(AppData->SysDir() + "betatester", "");
  EXPECT_TRUE(AppData->BetaTesterMode());
  // RunningHome becomes true once a file named after the short name with ".cpp" lies next to the
  // binary.
  EXPECT_FALSE(TAppData::RunningHome());
  WriteFile(exeFolder + "Tool.cpp", "");
  EXPECT_TRUE(TAppData::RunningHome());

  // Log facade, and AppLog routed through it.
  AppData->LogClear();
  EXPECT_EQ(AppData->RamLog->Count(false, lvDebug), 0);
  const struct {
    std::function<void()> Add;
    TLogVerbLvl Level;
    bool Bold;
    QString Msg;
  } lines[] = {
      {[] { AppData->LogVerb("verbose"); }, lvVerbose, false, "verbose"},
      {[] { AppData->LogHint("hint"); }, lvHints, false, "hint"},
      {[] { AppData->LogInfo("info"); }, lvInfos, false, "info"},
      {[] { AppData->LogImpo("important"); }, lvImportant, false, "important"},
      {[] { AppData->LogWarn("warning"); }, lvWarnings, false, "warning"},
      {[] { AppData->LogError("error\r\nnext"); }, lvErrors, false, "error  next"},
      {[] { AppData->LogMsg("message"); }, lvInfos, false, "message"},
      {[] { AppData->LogBold("bold"); }, lvInfos, true, "bold"},
      {[] { AppData->LogEmptyRow(); }, lvInfos, false, ""},
      {[] { AppLog(lvDebug, "debug"); }, lvDebug, false, "debug"},
      {[] { AppLog(lvWarnings, "through AppLog"); }, lvWarnings, false, "through AppLog"},
  };
  // The table also shows CR LF in an error becoming two spaces, LogMsg and LogBold logging at info
  // level, and AppLog going to the same log once an object exists.
  for (const auto& line : lines) {
    line.Add();
    const int n = AppData->RamLog->Count(false, lvDebug);
    ASSERT_GT(n, 0);
    const RLogLine stored = AppData->RamLog->Lines().CopyItem(n - 1);
    EXPECT_EQ(stored.Msg, line.Msg);
    EXPECT_EQ(stored.Level, line.Level) << line.Msg.toStdString();
    EXPECT_EQ(stored.Bold, line.Bold) << line.Msg.toStdString();
  }
  EXPECT_EQ(AppData->RamLog->Count(false, lvDebug), int(std::size(lines)));

  // PopUpLogWindow calls PopUpWindow once; a warning pops the log up only after
  // SetShowLogOnError(true), which also sets the log's ShowOnError.
  TCountingObserver observer;
  AppData->RamLog->RegisterLogObserver(&observer);
  AppData->PopUpLogWindow();
  EXPECT_EQ(observer.PopUps, 1);
  AppData->LogWarn("not shown");
  EXPECT_EQ(observer.PopUps, 1);
  AppData->SetShowLogOnError(true);
  EXPECT_TRUE(AppData->RamLog->ShowOnError());
  AppData->LogWarn("shown");
  EXPECT_EQ(observer.PopUps, 2);
  AppData->LogClear();
  EXPECT_EQ(AppData->RamLog->Count(false, lvDebug), 0);
  // At least three Populate calls, one for each of the two warnings and the clear.
  EXPECT_GE(observer.Populates, 3);
  // Unregistered before the observer on the stack goes out of scope.
  AppData->RamLog->UnregisterLogObserver();

  // Registry records.
  const QString uninstallKey =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + TestApp;
  // Both read helpers give an empty string for an application with no uninstaller record.
  EXPECT_EQ(TAppData::ReadAppDataFolder(TestApp), "");
  EXPECT_EQ(TAppData::ReadInstalationFolder(TestApp), "");
  // Writes the display name and the uninstaller path in the system folder; afterwards the read
  // helpers return the data folder and the folder of the binary.
  AppData->RegisterUninstaller();
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, uninstallKey, "DisplayName"), TestApp);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, uninstallKey, "UninstallString"),
            AppData->SysDir() + "Uninstall.exe");
  EXPECT_EQ(TAppData::ReadAppDataFolder(TestApp), DataFolder(root));
  EXPECT_EQ(TAppData::ReadInstalationFolder(TestApp), exeFolder);
  EXPECT_EQ(TAppData::ReadAppDataFolder("Never Installed"), "");

  // Autostart entries.
  const QString tool = root + "/some folder/Tool.exe";
  const QString entry = root + "/config/autostart/Tool.desktop";
  EXPECT_TRUE(AppData->RunFileAtWinStartUp(tool, true));
  EXPECT_TRUE(QFileInfo::exists(entry));
  {
    TRegistry reg(KEY_READ);
    ASSERT_TRUE(reg.OpenKeyReadOnly(TRegistry::RunKeyPath()));
    EXPECT_EQ(reg.ReadString("Tool"), u'"' + tool + u'"');
  }
  EXPECT_TRUE(AppData->RunFileAtWinStartUp(tool, false));
  EXPECT_FALSE(QFileInfo::exists(entry));
  // Removing an entry that is not there still returns true, while an empty path fails.
  EXPECT_TRUE(AppData->RunFileAtWinStartUp(tool, false)) << "a missing entry is no error";
  EXPECT_FALSE(AppData->RunFileAtWinStartUp("", true));
  // Uses the running binary, so it writes and removes the same Tool entry.
  EXPECT_TRUE(AppData->RunSelfAtWinStartUp(true));
  EXPECT_TRUE(QFileInfo::exists(entry));
  EXPECT_TRUE(AppData->RunSelfAtWinStartUp(false));
  EXPECT_FALSE(QFileInfo::exists(entry));

  // The copy-data record on the receiving side.
  int restores = 0;
  AppData->OnRestore = [&restores] { ++restores; };
  const quint32 id = AppData->CopyDataID;
  const struct {
    quint32 Tag;
    quint32 ByteCount;
    QByteArray Data;
    bool Result;
    QString Text;
    qint32 Answer;
    int Restores;
  } records[] = {
      {id + 1, 4, Utf16("ab"), false, "", 0, 0},            // not for this application
      {id, 0, {}, false, "", 0, 1},                         // no text, still restores
      {id, 7, Utf16("abcd").left(7), true, "abc", 2006, 2}, // an odd count drops half a unit
      {id, 100, Utf16("ab"), true, "ab", 2006, 3},          // never past the bytes received
      {id, 6, Utf16(u8"ü€x"), true, u8"ü€x", 2006, 4},
  };
  for (const auto& r : records) {
    // Result starts at 0, so the table shows exactly what ExtractData sets.
    TCopyDataMessage msg{r.Tag, r.ByteCount, r.Data, 0};
    QString s = "old";
    EXPECT_EQ(AppData->ExtractData(msg, s), r.Result);
    EXPECT_EQ(s, r.Text);
    EXPECT_EQ(msg.Result, r.Answer);
    EXPECT_EQ(restores, r.Restores);
  }

  // Restart and SelfDelete start their process through the hook, then ask the application to
  // quit.
  {
    // The capture records each process start instead of running it and reports success until
    // SetResult(false).
    TProcessStartCapture capture(true);
    const std::vector<RProcessStart>& started = capture.Starts();
    AppData->Restart();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].Program, exe);
    EXPECT_TRUE(started[0].Arguments.isEmpty());
    EXPECT_FALSE(started[0].LowestPriority);
    // exec returning 0 shows that Restart asked the application to quit; if it had not, the timer
    // ends the loop with 7 after ten seconds.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "Restart did not ask the application to quit";

    AppData->SelfDelete();
    ASSERT_EQ(started.size(), 2u);
    // The script goes to TMPDIR, the shared root's tmp folder, named Tool-*.sh, and runs through
    // /bin/sh at lowest priority.
    EXPECT_EQ(started[1].Program, "/bin/sh");
    ASSERT_EQ(started[1].Arguments.size(), 1);
    const QString script = started[1].Arguments[0];
    EXPECT_TRUE(started[1].LowestPriority);
    EXPECT_TRUE(script.startsWith(root + "/tmp/Tool-")) << script.toStdString();
    EXPECT_TRUE(script.endsWith(".sh"));
    QFile scriptFile(script);
    ASSERT_TRUE(scriptFile.open(QIODevice::ReadOnly));
    // The file holds exactly the text of SelfDeleteScript for the binary and this script path.
    EXPECT_EQ(QString::fromUtf8(scriptFile.readAll()), TAppData::SelfDeleteScript(exe, script));
    scriptFile.close();
    QFile::remove(script);
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "SelfDelete did not ask the application to quit";

    // When the start fails the script file is removed, and the quit is still requested.
    capture.SetResult(false); // a script that cannot start is not left behind
    AppData->SelfDelete();
    ASSERT_EQ(started.size(), 3u);
    EXPECT_FALSE(QFileInfo::exists(started[2].Arguments.value(0)));
    QTimer::singleShot(10000, [] { QCoreApplication::exit(7); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
  }

  // Priority: every thread, as far as the high class, never real time.
  std::atomic<pid_t> workerId{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    workerId = gettid();
    while (!stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Waits until the worker has stored its id, since it starts at 0.
  while (workerId == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int before = getpriority(PRIO_PROCESS, 0);
  AppData->SetMaxPriority();
  const int after = getpriority(PRIO_PROCESS, 0);
  // As root the nice value reaches -10 exactly; otherwise it may stay unchanged but never goes
  // above the old value or below -10.
  if (geteuid() == 0) {
    EXPECT_EQ(after, -10);
  } else {
    EXPECT_LE(after, before);
    EXPECT_GE(after, -10);
  }
  // The worker ends with the same nice value as the calling thread, so the change reaches each
  // thread, and the policy stays SCHED_OTHER.
  EXPECT_EQ(getpriority(PRIO_PROCESS, id_t(workerId.load())), after);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  stop = true;
  worker.join();

  delete AppData;
}

// All the services above run in one child, on a fresh root.
TEST(AppDataServices, FoldersLogRegistryAutostartAndProcess) {
  const QString root = apptest::NewSharedRoot();
  const apptest::RChild child = apptest::RunChild(root, "AppChild.Services");
  EXPECT_EQ(child.ExitCode, 0) << child.Output.toStdString();
}

// ---- Single instance ---------------------------------------------------------------------------

APP_CHILD_TEST(InstanceServer) {
  // Number of records to wait for before the server reports and ends.
  const int expected = qEnvironmentVariableIntValue("TARN_APP_RECORDS");
  AppData = new TAppData(TestApp, WindowClass);
  const QString path = TAppData::SingleInstanceServerName(WindowClass);
  QEventLoop loop;
  int restores = 0;
  QStringList received;
  AppData->OnRestore = [&restores] { ++restores; };
  // Each received record becomes a line of "taken|text|answer", and the loop stops once the
  // expected count is reached.
  AppData->OnCopyData = [&](TCopyDataMessage& Msg) {
    QString s;
    const bool taken = AppData->ExtractData(Msg, s);
    received << QStringLiteral("%1|%2|%3").arg(int(taken)).arg(s).arg(Msg.Result);
    if (received.size() >= expected)
      loop.quit();
  };
  // Claiming the name creates the socket file at the path, and InstanceRunning then sees this
  // process itself.
  ASSERT_TRUE(AppData->SetSingleInstanceName());
  EXPECT_TRUE(AppData->InstanceRunning());
  EXPECT_TRUE(QFileInfo::exists(path));
  // The parent removes the private folder of this process if it kills it.
  PrintLine("LISTENING " + qEnvironmentVariable("TARN_TEST_ROOT"));
  // Ends the wait after 30 seconds even if fewer records arrive.
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  // Let the last answer leave before the socket closes.
  QEventLoop drain;
  QTimer::singleShot(300, &drain, &QEventLoop::quit);
  drain.exec();
  // Results are printed only after the loop, as GOT and RESTORES lines that the parent collects.
  for (const QString& line : received)
    PrintLine("GOT " + line);
  PrintLine(QStringLiteral("RESTORES %1").arg(restores));
  delete AppData;
  // Deleting the object removes the socket file.
  EXPECT_FALSE(QFileInfo::exists(path)) << "the socket stays after the instance ended";
}

APP_CHILD_TEST(InstanceClient) {
  // Same class name as the server, so it finds the live instance and cannot claim the name.
  AppData = new TAppData(TestApp, WindowClass);
  EXPECT_TRUE(AppData->InstanceRunning());
  EXPECT_FALSE(AppData->SetSingleInstanceName()) << "took the name of a live instance";
  AppData->ResurectInstance(QStringLiteral("open \"Bild ü.bmp\""));
  const QString path = TAppData::SingleInstanceServerName(WindowClass);
  const quint32 id = AppData->CopyDataID;
  // An empty record and a wrong tag both get 0; the 7-byte record is taken and gets 2006.
  EXPECT_EQ(SendRaw(path, id, 0, {}), 0);
  EXPECT_EQ(SendRaw(path, id + 1, 2, Utf16("x")), 0);
  EXPECT_EQ(SendRaw(path, id, 7, Utf16("abcd").left(7)), 2006);
  delete AppData;
}

APP_CHILD_TEST(InstanceOther) {
  // A different class name gives a different socket, so there is no instance, and the text is
  // never delivered.
  AppData = new TAppData(TestApp, QStringLiteral("OtherWindow"));
  EXPECT_FALSE(AppData->InstanceRunning());
  AppData->ResurectInstance(QStringLiteral("must not arrive"));
  delete AppData;
}

// The server waits for four records: the resurrect text and the three raw ones, in that order;
// three of them carry the right tag, so there are three restores.
TEST(AppDataInstance, TwoProcessesTalkOverTheSocket) {
  const QString root = apptest::NewSharedRoot();
  QProcess server;
  apptest::StartChild(server, root, "AppChild.InstanceServer", {{"TARN_APP_RECORDS", "4"}});
  // Returns everything read so far, and the rest is appended after the server ends.
  QString output = apptest::WaitForOutput(server, "LISTENING", 20000);
  ASSERT_TRUE(output.contains("LISTENING")) << output.toStdString();

  const apptest::RChild other = apptest::RunChild(root, "AppChild.InstanceOther");
  EXPECT_EQ(other.ExitCode, 0) << other.Output.toStdString();
  const apptest::RChild client = apptest::RunChild(root, "AppChild.InstanceClient");
  EXPECT_EQ(client.ExitCode, 0) << client.Output.toStdString();

  // The server ends after its fourth record plus the short drain.
  ASSERT_TRUE(server.waitForFinished(40000));
  output += QString::fromUtf8(server.readAll());
  EXPECT_EQ(server.exitCode(), 0) << output.toStdString();
  QStringList got;
  for (const QString& line : output.split('\n'))
    if (line.startsWith("GOT ") || line.startsWith("RESTORES "))
      got << line;
  EXPECT_EQ(got, (QStringList{QStringLiteral("GOT 1|open \"Bild ü.bmp\"|2006"), "GOT 0||0",
                              "GOT 0||0", "GOT 1|abc|2006", "RESTORES 3"}))
      << output.toStdString();
}

APP_CHILD_TEST(StaleSocket) {
  const QString path = TAppData::SingleInstanceServerName(WindowClass);
  // The killed server could not remove its socket file, so it is still there.
  ASSERT_TRUE(QFileInfo::exists(path)) << "the killed instance left no socket";
  AppData = new TAppData(TestApp, WindowClass);
  // A file with no listener does not count as a running instance, and sending to it neither fails
  // the construction nor blocks.
  EXPECT_FALSE(AppData->InstanceRunning());
  AppData->ResurectInstance(QStringLiteral("nobody listens"));
  // Claiming the name replaces the stale file.
  ASSERT_TRUE(AppData->SetSingleInstanceName());
  EXPECT_TRUE(AppData->InstanceRunning());

  // Without a handler the answer is 0. The record comes from another thread, since this one
  // must run the event loop that serves it.
  std::atomic<qint32> answer{-3};
  std::thread sender([&] { answer = SendRaw(path, AppData->CopyDataID, 2, Utf16("x")); });
  QEventLoop loop;
  QTimer poll;
  // Polls every 10 ms for the sender's result, and the 20-second timer ends the loop if none
  // comes.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (answer != -3)
      loop.quit();
  });
  poll.start(10);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
  sender.join();
  EXPECT_EQ(answer, 0);
  delete AppData;
  EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(AppDataInstance, SocketOfAKilledInstanceIsReplaced) {
  const QString root = apptest::NewSharedRoot();
  QProcess server;
  // Waits for 100 records, a count never reached, so the server is still listening when it is
  // killed.
  apptest::StartChild(server, root, "AppChild.InstanceServer", {{"TARN_APP_RECORDS", "100"}});
  const QString output = apptest::WaitForOutput(server, "LISTENING", 20000);
  ASSERT_TRUE(output.contains("LISTENING")) << output.toStdString();
  server.kill();
  ASSERT_TRUE(server.waitForFinished(10000));
  // Takes the path after "LISTENING " up to the end of that line.
  const QString serverRoot = output.section("LISTENING ", 1).section('\n', 0, 0).trimmed();
  // Removes the folder only when the path has the test's temporary prefix and no "..", since the
  // text comes from child output.
  if (serverRoot.startsWith("/tmp/tarn-test-") && !serverRoot.contains(".."))
    QDir(serverRoot).removeRecursively();

  const apptest::RChild child = apptest::RunChild(root, "AppChild.StaleSocket");
  EXPECT_EQ(child.ExitCode, 0) << child.Output.toStdString();
}

TEST(AppDataInstance, SocketNameFollowsTheClassNameAndTheUser) {
  // The socket lies directly below XDG_RUNTIME_DIR and contains the effective user id; upper and
  // lower case of the class name give the same path, while "a b" and "a_b" give different ones.
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  const QString name = TAppData::SingleInstanceServerName(WindowClass);
  EXPECT_TRUE(name.startsWith(runtime + "/")) << name.toStdString();
  EXPECT_TRUE(name.contains(QString::number(geteuid())));
  EXPECT_EQ(TAppData::SingleInstanceServerName(WindowClass.toUpper()), name);
  EXPECT_NE(TAppData::SingleInstanceServerName("TarnTestWindow2"), name);
  EXPECT_NE(TAppData::SingleInstanceServerName("a b"), TAppData::SingleInstanceServerName("a_b"));

  // Any class name gives one file in the folder, short enough for a socket address, even
  // below a deep runtime folder.
  const QString odd = QString(50, u'x') + "/../\\:*\"é ";
  // 120 extra characters make the folder longer than 60, and then the socket falls back to /tmp.
  const QString deep = tarn::test::NewTempFolder() + QString(120, u'd');
  ASSERT_TRUE(QDir().mkpath(deep));
  for (const QString& folder : {runtime, deep}) {
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
    const QString path = TAppData::SingleInstanceServerName(odd);
    // At most 100 bytes keeps the path within the size of a sockaddr_un address.
    EXPECT_LE(QFile::encodeName(path).size(), 100) << path.toStdString();
    EXPECT_FALSE(QFileInfo(path).fileName().contains('/'));
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder.size() > 60 ? "/tmp" : folder);
  }
  // Restores the runtime folder for later tests in this process.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
}

// ---- Self-delete -------------------------------------------------------------------------------

TEST(AppDataSelfDelete, ScriptQuotesEveryPath) {
  // Each path is put in single quotes, with every ' written as '\'', and lines end in LF only.
  const QString text = TAppData::SelfDeleteScript("/opt/it's/Tool", "/tmp/Tool-1.sh");
  EXPECT_TRUE(text.startsWith("#!/bin/sh\n"));
  EXPECT_TRUE(text.contains("exe='/opt/it'\\''s/Tool'\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("script='/tmp/Tool-1.sh'\n")) << text.toStdString();
  EXPECT_FALSE(text.contains('\r'));
}

TEST(AppDataSelfDelete, ScriptRemovesTheProgramAndThenItself) {
  // Names that would run commands if the shell saw them unquoted.
  const QString work = tarn::test::NewTempFolder();
  const QString folder = tarn::test::NewTempFolder() + "a'b $(touch pwned1) `touch pwned2`/";
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString exe = folder + "Tool's \"$HOME\" ;touch pwned3;.exe";
  const QString script = folder + "del me.sh";
  WriteFile(exe, "program");
  WriteFile(script, TAppData::SelfDeleteScript(exe, script).toUtf8());
  QProcess sh;
  // An empty working folder shows any file that an unquoted command would create there.
  sh.setWorkingDirectory(work);
  sh.start("/bin/sh", {script});
  ASSERT_TRUE(sh.waitForFinished(20000));
  EXPECT_EQ(sh.exitCode(), 0) << sh.readAllStandardError().toStdString();
  EXPECT_FALSE(QFileInfo::exists(exe));
  EXPECT_FALSE(QFileInfo::exists(script));
  EXPECT_TRUE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  // Both the binary and the script are removed, and no injected touch ran in either folder.
  EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

APP_CHILD_TEST(SelfDelete) {
  // Starts the real script, which deletes the copied binary after this child ends.
  AppData = new TAppData(TestApp);
  AppData->SelfDelete();
  delete AppData;
}

TEST(AppDataSelfDelete, RemovesTheRunningProgramAfterItEnds) {
  const QString root = apptest::NewSharedRoot();
  const QString exe = apptest::ExePath(root);
  // The binary that gets deleted is the copy below the test root.
  ASSERT_TRUE(exe.startsWith(tarn::test::TestRoot()));
  const apptest::RChild child = apptest::RunChild(root, "AppChild.SelfDelete");
  ASSERT_EQ(child.ExitCode, 0) << child.Output.toStdString();
  QElapsedTimer timer;
  timer.start();
  const QDir tmp(root + "/tmp");
  // Polls for up to 20 seconds for the binary and the script to disappear.
  while ((QFileInfo::exists(exe) || !tmp.entryList({"*.sh"}, QDir::Files).isEmpty()) &&
         timer.elapsed() < 20000)
    QThread::msleep(50);
  EXPECT_FALSE(QFileInfo::exists(exe));
  EXPECT_TRUE(tmp.entryList({"*.sh"}, QDir::Files).isEmpty());
}

// ---- Class operations without an object --------------------------------------------------------

TEST(AppDataStatic, VersionTextsComeFromTheProjectVersion) {
  EXPECT_EQ(TAppData::GetVersionInfo(), TARN_VERSION_STRING);
  // With true the text gets a fourth part, ".0".
  EXPECT_EQ(TAppData::GetVersionInfo(true), TARN_VERSION_STRING ".0");
  EXPECT_EQ(TAppData::GetVersionInfoMajor(), TARN_VERSION_MAJOR);
  EXPECT_EQ(TAppData::GetVersionInfoMinor(), TARN_VERSION_MINOR);
}

TEST(AppDataStatic, RaiseIfStillInitializingFollowsTheFlag) {
  // Runs in the parent, where no object is constructed, so the flag starts false and is reset
  // afterwards.
  ASSERT_FALSE(Initializing);
  EXPECT_NO_THROW(TAppData::RaiseIfStillInitializing());
  Initializing = true;
  EXPECT_EQ(ErrorText<Exception>([] { TAppData::RaiseIfStillInitializing(); }), StillInitializing);
  Initializing = false;
}

} // namespace
