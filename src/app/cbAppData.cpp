// The application data object: construction, folders, version, settings and the log facade.
// The process-level services are in cbAppDataServices.cpp.
#include "cbAppData.h"

#include "FileUtils.h"

#include "Application.h"
#include "Errors.h"
#include "cbAppDataInternal.h"
#include "cbAppIdentity.h"
#include "cbDialogs.h"
#include "cbLogRam.h"
#include "ccCore.h"
#include "ccINIFile.h"
#include "ccIO.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>

TAppData* AppData = nullptr;
bool Initializing = false;

namespace {

// Process-wide state of the construction.
bool SignalInitEndChoice = false;
bool ConstructionGuard = false;
TAppData* LiveObject = nullptr;

// The log hook the object installs. It reaches the object through LiveObject, so that a hook
// left installed by a careless caller after the object is gone writes to standard error instead.
void LogToAppData(TLogVerbLvl Level, const QString& Msg) {
  TAppData* const target = LiveObject;
  if (!target || !target->RamLog) {
    LogToStandardError(Level, Msg);
    return;
  }
  switch (Level) {
  case lvDebug:
    target->RamLog->AddDebug(Msg);
    return;
  case lvVerbose:
    target->LogVerb(Msg);
    return;
  case lvHints:
    target->LogHint(Msg);
    return;
  case lvInfos:
    target->LogInfo(Msg);
    return;
  case lvImportant:
    target->LogImpo(Msg);
    return;
  case lvWarnings:
    target->LogWarn(Msg);
    return;
  case lvErrors:
    target->LogError(Msg);
    return;
  }
  LogToStandardError(Level, Msg);
}

const QString SettingsSection = QStringLiteral("AppData Settings");

// Nothing in this system reads the maker's addresses; they are kept for programs that show them.
const QString MakerAddress = QStringLiteral("https://norvale.example/");

// The message name's number: the same in every process for the same name (names compare
// without regard to case), in the range the platform gives registered messages (0xC000..0xFFFF).
quint32 RegisterMessageName(const QString& Name) {
  quint32 hash = 2166136261u; // FNV-1a over the UTF-16 code units
  for (const QChar c : Name.toLower()) {
    hash = (hash ^ (c.unicode() & 0xFF)) * 16777619u;
    hash = (hash ^ (c.unicode() >> 8)) * 16777619u;
  }
  return 0xC000u + hash % 0x4000u;
}

} // namespace

// ---- Construction ------------------------------------------------------------------------------

TAppData::TAppData(const QString& AAppName, const QString& WindowClassName, bool SignalInitEnd,
                   bool MultiThreaded) {
  // The platform's application object needs no initialisation of its own here: the program
  // creates its Qt application before this object.
  // The guard comes first: a refused second construction must not touch the state of the first.
  if (ConstructionGuard)
    throw Exception(QStringLiteral("Error! AppData aready constructed!"));
  ConstructionGuard = true;

  SignalInitEndChoice = SignalInitEnd;
  Initializing = true;

  FSingleInstClassName = WindowClassName.isEmpty() ? AAppName : WindowClassName;
  CopyDataID = RegisterMessageName(QStringLiteral("VexaCopyDataID"));

  Assert(AppNameHasValidChars(AAppName),
         QStringLiteral("Invalid characters in AppName") + AAppName);
  Assert(!AAppName.isEmpty(), QStringLiteral("AppName is empty!"));

  SetAppName(AAppName);
  SetApplicationTitle(AAppName);

  // A data folder that cannot be made shows in the first file written there, with its reason.
  (void)ForceDirectories(AppDataFolder(false));
  // What saves of the log and the settings left there when a run of the program was killed.
  CleanReplacementLeftovers(AppDataFolder(false));
  FRunningFirstTime = !QFileInfo::exists(IniFile());

  Assert(!RamLog, QStringLiteral("Log already created!"));
  RamLog = std::make_unique<TRamLog>(FShowOnError, nullptr, MultiThreaded);

  LogVerb(AppName() + GetVersionInfoV() + QStringLiteral(" started."));

  SetApplicationHintColor(0xC0C090);
  SetApplicationHintShortPause(40);
  SetApplicationUpdateFormatSettings(false);

  if (QFileInfo::exists(IniFile())) {
    LoadSettings();
  } else {
    AutoStartUp = true;
    StartMinim = false;
    Minimize2Tray = true;
    HintType = htTooltips;
    SetHideHint(4000);
    Opacity = 250;
    UserPath = AppDataFolder(false);
  }

  CompanyName = QStringLiteral("Norvale");
  CompanyHome = MakerAddress;
  ProductHome = MakerAddress;
  ProductOrder = MakerAddress;
  ProductSupport = MakerAddress;
  ProductWelcome = MakerAddress;
  ProductUninstal = MakerAddress;

  // Last, so that a construction that fails leaves no hook behind.
  LiveObject = this;
  FLogHook.emplace(LogHookSlot(), LogToAppData);
}

TAppData::~TAppData() {
  if (AppData == this)
    AppData = nullptr;
  FInstanceServer.reset();
  // A destructor cannot pass the failure on; the settings of this run are lost, nothing else.
  try {
    SaveSettings();
  } catch (const Exception& e) {
    std::fputs(
        (QStringLiteral("Cannot save settings: ") + e.Describe() + u'\n').toLocal8Bit().constData(),
        stderr);
  }
  FLogHook.reset();
  if (LiveObject == this)
    LiveObject = nullptr;
  RamLog.reset();
}

void TAppData::AllowNextConstruction() {
  Assert(LiveObject == nullptr && AppData == nullptr,
         QStringLiteral("An application data object still exists!"));
  ConstructionGuard = false;
  Initializing = false;
  SignalInitEndChoice = false;
}

bool TAppData::SignalInitEnd() const {
  return SignalInitEndChoice;
}

// ---- Folders and files -------------------------------------------------------------------------

QString TAppData::CurFolder() const {
  return FolderOfFile(ApplicationExeName(), true);
}

QString TAppData::SysDir() const {
  return CurFolder() + QStringLiteral("system") + PathDelim;
}

QString TAppData::AppDataFolder(bool ForceDir) {
  return ::AppDataFolder(ForceDir);
}

QString TAppData::IniFile() {
  return ::IniFile();
}

QString TAppData::AppDataFolderAllUsers() const {
  // Checks the name as the per-user folder does.
  const QString perUser = ::AppDataFolder(false);
  const QString name = AppName();
  // The first system data folder this process may write to; the per-user folder otherwise.
  const QString own = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  QString folder;
  for (const QString& candidate :
       QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    if (candidate == own)
      continue;
    const QFileInfo info(candidate);
    if (info.isDir() && info.isWritable()) {
      folder = WithTrailingDelimiter(candidate) + name + PathDelim;
      break;
    }
  }
  if (folder.isEmpty())
    folder = perUser;
  (void)ForceDirectories(folder); // as in the constructor
  return folder;
}

QString TAppData::AppShortName() const {
  return NameWithoutExt(ApplicationExeName());
}

// ---- Version -----------------------------------------------------------------------------------

QString TAppData::GetVersionInfo(bool ShowBuildNo) {
  QString result = QStringLiteral("%1.%2.%3")
                       .arg(TARN_VERSION_MAJOR)
                       .arg(TARN_VERSION_MINOR)
                       .arg(TARN_VERSION_PATCH);
  if (ShowBuildNo)
    result += QStringLiteral(".%1").arg(TARN_VERSION_BUILD);
  return result;
}

QString TAppData::GetVersionInfoV() const {
  return QStringLiteral(" v") + GetVersionInfo(false);
}

quint16 TAppData::GetVersionInfoMajor() {
  return TARN_VERSION_MAJOR;
}

quint16 TAppData::GetVersionInfoMinor() {
  return TARN_VERSION_MINOR;
}

// ---- Log facade --------------------------------------------------------------------------------

void TAppData::LogVerb(const QString& Msg) {
  RamLog->AddVerb(Msg);
}

void TAppData::LogHint(const QString& Msg) {
  RamLog->AddHint(Msg);
}

void TAppData::LogInfo(const QString& Msg) {
  RamLog->AddInfo(Msg);
}

void TAppData::LogImpo(const QString& Msg) {
  RamLog->AddImpo(Msg);
}

void TAppData::LogWarn(const QString& Msg) {
  RamLog->AddWarn(Msg);
}

void TAppData::LogError(const QString& Msg) {
  RamLog->AddError(Msg);
}

void TAppData::LogMsg(const QString& Msg) {
  RamLog->AddMsg(Msg);
}

void TAppData::LogBold(const QString& Msg) {
  RamLog->AddBold(Msg);
}

void TAppData::LogEmptyRow() {
  RamLog->AddEmptyRow();
}

void TAppData::LogClear() {
  RamLog->Clear();
}

void TAppData::PopUpLogWindow() {
  RamLog->PopUpWindow();
}

// ---- Checks and properties ---------------------------------------------------------------------

void TAppData::RaiseIfStillInitializing() {
  if (Initializing)
    throw Exception(QStringLiteral(
        "Application not properly initialized.\r\n\r\nPLEASE REPORT the steps necessary to "
        "reproduce this bug and restart the application."));
}

bool TAppData::CheckSysDir() const {
  if (FolderExists(SysDir()))
    return true;
  ShowError(QStringLiteral("The program was not properly installed! The \"System\" folder is "
                           "missing."));
  return false;
}

void TAppData::SetHideHint(qint32 Value) {
  FHideHint = Value;
  SetApplicationHintHidePause(Value);
}

QString TAppData::LastUsedFolder() const {
  return FLastFolder.isEmpty() ? DocumentsFolder() : FLastFolder;
}

void TAppData::SetShowLogOnError(bool Value) {
  FShowOnError = Value;
  RamLog->SetShowOnError(Value);
}

// ---- Settings ----------------------------------------------------------------------------------

void TAppData::LoadSettings() {
  {
    const TIniFileEx ini(SettingsSection, IniFile());
    AutoStartUp = ini.Read(QStringLiteral("AutoStartUp"), false);
    StartMinim = ini.Read(QStringLiteral("StartMinim"), false);
    Minimize2Tray = ini.Read(QStringLiteral("Minimize2Tray"), false);
    SetHideHint(ini.Read(QStringLiteral("HideHint"), qint32(2500)));
    Opacity = ini.Read(QStringLiteral("Opacity"), qint32(250));
    SetShowLogOnError(ini.Read(QStringLiteral("ShowOnError"), true));
    HintType = static_cast<THintType>(ini.Read(QStringLiteral("HintType"), qint32(htOff)));
  }
  // The autostart entry is a convenience: the settings load the same without it.
  (void)RunSelfAtWinStartUp(AutoStartUp);
}

void TAppData::SaveSettings() {
  TIniFileEx ini(SettingsSection, IniFile());
  ini.Write(QStringLiteral("AutoStartUp"), AutoStartUp);
  ini.Write(QStringLiteral("StartMinim"), StartMinim);
  ini.Write(QStringLiteral("Minimize2Tray"), Minimize2Tray);
  ini.Write(QStringLiteral("HideHint"), FHideHint);
  ini.Write(QStringLiteral("Opacity"), Opacity);
  ini.Write(QStringLiteral("ShowOnError"), FShowOnError);
  ini.Write(QStringLiteral("HintType"), static_cast<qint32>(HintType));
}
