#pragma once
// The application data object: the one object every program of the support library creates
// first. It fixes the application name for the whole process, derives the data folder and the
// INI file from it, owns the application log and offers a short facade for it, keeps the
// application-wide settings, and provides the process-level services (single instance, start at
// log-on, restart, self-delete, registry records).
//
// The members that need a window (window creation, the main window's caption and font, Restore,
// the file prompts) are defined by the window layer in src/gui/cbAppDataForms.cpp; its header
// cbAppDataForms.h adds the forms that take a window class.

#include "GlobalHook.h"
#include "cbLogHook.h"
#include "cbLogUtils.h"
#include "ccINIFile.h"

#include <QByteArray>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TRamLog;
class TInstanceServer;
class TForm;
class QWidget;

// Stored by ordinal (0, 1, 2). A value outside the three read from the INI file is kept as it
// is and written back unchanged.
enum THintType : qint32 { htOff = 0, htTooltips = 1, htStatBar = 2 };

// True from the start of TAppData's construction until the main window has been created (when
// the object was constructed with SignalInitEnd); false before any construction.
extern bool Initializing;

// The copy-data record that one instance sends another: the tag (CopyDataID), the byte count
// (2 x the number of characters) and the text as UTF-16 code units without a terminating NUL.
// Result is the answer that goes back to the sender.
struct TCopyDataMessage {
  quint32 Tag = 0;
  quint32 ByteCount = 0;
  QByteArray Data;
  qint32 Result = 0;
};

// A detached process that the application starts (its restart, the self-delete script).
struct RProcessStart {
  QString Program;
  QStringList Arguments;
  bool LowestPriority = false; // run at the lowest scheduling priority (nice 19)
};

// Starts a process through the installed hook; true when it started. The default hook starts
// it detached, with standard input and output on the null device.
[[nodiscard]] bool StartDetachedProcess(const RProcessStart& Process);

using TProcessStartHookSlot = TGlobalHook<bool(const RProcessStart& Process)>;
using TProcessStartHook = TProcessStartHookSlot::THook;
TProcessStartHookSlot& ProcessStartHookSlot();

// Installs a hook and returns the one it replaces; an empty hook restores the default.
TProcessStartHook SetProcessStartHook(TProcessStartHook Hook);

// Records every process that would be started while it lives, answers each with a fixed result,
// and puts the previous hook back when it goes. Tests use it to see what would be started.
class TProcessStartCapture {
public:
  explicit TProcessStartCapture(bool Result = true);

  const std::vector<RProcessStart>& Starts() const { return FStarts; }
  void SetResult(bool Result) { FResult = Result; }

private:
  std::vector<RProcessStart> FStarts;
  bool FResult;
  TProcessStartHookSlot::TScope FScope;
};

class TAppData {
public:
  // The steps of the application's start: validates the name, creates the data folder and the
  // log, logs "<name> v<version> started." and loads the settings (or applies the first-start
  // values when no INI file exists), then installs the log hook that adds AppLog lines to its
  // log. A second construction in one process fails, even after the first object was freed.
  // WindowClassName names the single instance (AppName when empty).
  explicit TAppData(const QString& AAppName, const QString& WindowClassName = QString(),
                    bool SignalInitEnd = true, bool MultiThreaded = false);
  // Puts the log hook it installed back, saves the settings and frees the log; clears the
  // global AppData when it points here.
  virtual ~TAppData();
  // Tests only: lets the next construction succeed as in a fresh process (the construction
  // guard and Initializing start anew). No object may exist at the call.
  static void AllowNextConstruction();
  TAppData(const TAppData&) = delete;
  TAppData& operator=(const TAppData&) = delete;

  // ---- Folders and files, computed on each call ----------------------------------------------
  QString CurFolder() const; // the executable's folder with a trailing '/'
  QString SysDir() const;    // CurFolder + "system/"
  static QString AppDataFolder(bool ForceDir = false); // user config folder + AppName + '/'
  QString AppDataFolderAllUsers() const;               // created when missing
  static QString IniFile();                            // AppDataFolder + AppName + ".ini"
  QString AppShortName() const; // the executable's name without folder and extension

  // ---- Version of the program ----------------------------------------------------------------
  static QString GetVersionInfo(bool ShowBuildNo = false); // "4.0.0", with build "4.0.0.0"
  QString GetVersionInfoV() const;                         // " v" + GetVersionInfo(false)
  static quint16 GetVersionInfoMajor();
  static quint16 GetVersionInfoMinor();

  // ---- Log facade ----------------------------------------------------------------------------
  void LogVerb(const QString& Msg);
  void LogHint(const QString& Msg);
  void LogInfo(const QString& Msg);
  void LogImpo(const QString& Msg);
  void LogWarn(const QString& Msg);
  void LogError(const QString& Msg);
  void LogMsg(const QString& Msg);
  void LogBold(const QString& Msg);
  void LogEmptyRow();
  void LogClear();
  void PopUpLogWindow(); // through the log's observer, the log window

  // ---- Checks --------------------------------------------------------------------------------
  // Raises an Exception while Initializing is true.
  static void RaiseIfStillInitializing();
  // True when SysDir exists; otherwise shows an error box and returns false.
  [[nodiscard]] bool CheckSysDir() const;

  // ---- Properties ----------------------------------------------------------------------------
  const QString& SingleInstClassName() const { return FSingleInstClassName; }
  bool RunningFirstTime() const { return FRunningFirstTime; }
  bool SignalInitEnd() const; // the choice given to the constructor
  qint32 HideHint() const { return FHideHint; }
  void SetHideHint(qint32 Value); // also the application's hint hide pause
  // The last folder used in a file dialog, or the documents folder (trailing '/') while none.
  QString LastUsedFolder() const;
  void SetLastUsedFolder(const QString& Value) { FLastFolder = Value; }
  bool ShowLogOnError() const { return FShowOnError; }
  void SetShowLogOnError(bool Value); // also the log's ShowOnError

  // ---- Settings section "AppData Settings" of IniFile ----------------------------------------
  void LoadSettings(); // then writes or removes the autostart entry after AutoStartUp
  void SaveSettings();

  // ---- Single instance -----------------------------------------------------------------------
  // Registers this process under SingleInstClassName (the name must be shorter than 64
  // characters): listens on the local socket that other instances look for. A socket left by a
  // killed instance is replaced. False when another live instance holds the name or the socket
  // cannot be made. The main window calls it when it is created.
  [[nodiscard]] bool SetSingleInstanceName();
  // True when a live instance of the same user is registered under SingleInstClassName.
  bool InstanceRunning() const;
  // Sends the copy-data record carrying CommandLine to the registered instance and waits for its
  // answer, which is not examined; does nothing when no instance is registered.
  void ResurectInstance(const QString& CommandLine) const;
  // The receiving side, called by the handler of a copy-data record (OnCopyData). False with
  // Text empty when the tag is not CopyDataID; otherwise Text is the first ByteCount div 2
  // characters, the answer becomes 2006 and the result is true, or false for a byte count of 0.
  // With a matching tag OnRestore is called in both cases.
  bool ExtractData(TCopyDataMessage& Msg, QString& Text);

  // ---- Windows (window layer) ----------------------------------------------------------------
  // Makes a window with the owner it is given (null: the application owns it).
  using TFormConstructor = std::function<TForm*(QWidget* Owner)>;

  // The main window: asserts that no main window and no font exist yet, creates the window (the
  // first one the application owns becomes the main window), captions it "Initializing...",
  // applies the form settings, restores its saved state, registers the uninstall record on a
  // first start, corrects its position, shows it (or minimises it with StartMinim), posts it
  // LateInitMessage, ends Initializing (SignalInitEnd) and captions it with name and version.
  // Copy-data records then reach the window's CopyData and ExtractData restores it.
  TForm* CreateMainForm(const TFormConstructor& Make, bool MainFormOnTaskbar, bool Show,
                        TFormLoading Loading);
  // A further window. Without CreateBeforeMainForm a main window must exist. With an Owner the
  // window is owned by it (and with Parented placed inside it, centred); otherwise the
  // application owns it.
  TForm* CreateForm(const TFormConstructor& Make, bool Show, TFormLoading Loading,
                    QWidget* Owner = nullptr, bool Parented = false,
                    bool CreateBeforeMainForm = false);
  TForm* CreateFormHidden(const TFormConstructor& Make, TFormLoading Loading,
                          QWidget* ParentWnd = nullptr);
  // Creates the window as CreateFormHidden does and shows it modally; the window's own close
  // action decides whether it is freed.
  void CreateFormModal(const TFormConstructor& Make, TFormLoading Loading,
                       QWidget* ParentWnd = nullptr);
  // The same with a window class; Reference is set as soon as the window exists.
  template <class T>
  void CreateMainForm(T*& Reference, bool MainFormOnTaskbar, bool Show, TFormLoading Loading);
  template <class T>
  void CreateForm(T*& Reference, bool Show, TFormLoading Loading, QWidget* Owner = nullptr,
                  bool Parented = false, bool CreateBeforeMainForm = false);
  template <class T>
  void CreateFormHidden(T*& Reference, TFormLoading Loading, QWidget* ParentWnd = nullptr);
  template <class T> void CreateFormModal(TFormLoading Loading, QWidget* ParentWnd = nullptr);
  template <class T>
  void CreateFormModal(T*& Reference, TFormLoading Loading, QWidget* ParentWnd = nullptr);

  // Font (the main window's, which it follows), snap distance and opacity for one window.
  // ERangeError when Opacity is outside 0..255.
  void ApplyFormSettings(TForm* Form);
  // "<AppName> v<version> - <Caption>", or without " - <Caption>" when Caption is empty.
  void MainFormCaption(const QString& Caption);
  // The application font: the main window's font once it was created (later changes of that
  // window's font show here), or the font given to SetFont before.
  bool HasFont() const { return FFontHeld; }
  QFont Font() const;
  // Holds Value when no font is held yet; otherwise holds it and gives it to every window.
  void SetFont(const QFont& Value);
  // Shows the main window, un-minimises, raises and activates it.
  void Restore();
  // Takes the application's button off the taskbar: with MainFormOnTaskbar off the main window
  // stands for the application there and becomes a tool window; with it on nothing changes.
  void HideFromTaskbar();

  // ---- File prompts (window layer) -----------------------------------------------------------
  // An open or save dialog. Filter is in the form "Text files (*.txt)|*.txt" (all files when
  // empty), InitialDir the data folder when empty. True when the user confirmed: FileName is
  // the chosen file and LastUsedFolder its folder; otherwise FileName stays.
  [[nodiscard]] bool PromptForFileName(QString& FileName, bool SaveDialog, const QString& Filter,
                                       const QString& DefaultExt, const QString& Title,
                                       const QString& InitialDir);
  // The initial folder comes from FileName: FileName itself when it is a folder, else its folder.
  [[nodiscard]] bool PromptToSaveFile(QString& FileName, const QString& Filter,
                                      const QString& DefaultExt, const QString& Title);
  [[nodiscard]] bool PromptToLoadFile(QString& FileName, const QString& Filter,
                                      const QString& Title);

  // The handler of copy-data records that reach this instance (set by the main window); the
  // answer sent back is Msg.Result. Without a handler the answer is 0.
  std::function<void(TCopyDataMessage& Msg)> OnCopyData;
  // Brings the main window back (set by the main window); ExtractData calls it.
  std::function<void()> OnRestore;

  // ---- Start-up and process ------------------------------------------------------------------
  // Writes (Active) or removes the autostart entry named NameWithoutExt(FilePath) whose command
  // is FilePath in double quotes. False on any failure; nothing is raised.
  [[nodiscard]] bool RunFileAtWinStartUp(const QString& FilePath, bool Active);
  [[nodiscard]] bool RunSelfAtWinStartUp(bool Active); // for the running executable
  // Starts the executable anew, then asks the application to quit.
  void Restart();
  // Writes a script to the temporary folder that removes the executable once it can and then
  // itself, starts it detached at the lowest priority and asks the application to quit (also
  // when the script could not be started).
  void SelfDelete();
  // The script text of SelfDelete, every path quoted for the shell.
  static QString SelfDeleteScript(const QString& ExePath, const QString& ScriptPath);
  // Raises the priority of every thread of the process as far as the high class (nice -10)
  // and the user's limits allow; never real-time scheduling and never a lower priority.
  void SetMaxPriority();
  // True when the marker file "<executable's full name with the extension .cpp>" exists: the
  // program runs from its development folder.
  static bool RunningHome();
  // True when a file "betatester" exists in SysDir or in CurFolder.
  bool BetaTesterMode() const;

  // ---- Registry records ----------------------------------------------------------------------
  void WriteAppDataFolder();     // "App data path" under "Software\Vexalon\<AppName>"
  void WriteInstalationFolder(); // "Install path" under the same key
  static QString ReadAppDataFolder(const QString& UninstalledApp);     // empty when missing
  static QString ReadInstalationFolder(const QString& UninstalledApp); // empty when missing
  // The uninstall record ("DisplayName", "UninstallString") and the two folders; failures to
  // write are ignored.
  void RegisterUninstaller();

  // The local socket that instances registered under ClassName listen on for this user.
  static QString SingleInstanceServerName(const QString& ClassName);

  // ---- Public fields -------------------------------------------------------------------------
  quint32 CopyDataID = 0; // the number of the message name "VexaCopyDataID"
  std::unique_ptr<TRamLog> RamLog;
  QString CompanyName;
  QString CompanyHome;
  QString ProductHome;
  QString ProductOrder;
  QString ProductSupport;
  QString ProductWelcome;
  QString ProductUninstal;
  QString UserPath; // the data folder on a first start, otherwise empty
  bool AutoStartUp = false;
  bool StartMinim = false;
  bool Minimize2Tray = false;
  THintType HintType = htOff;
  qint32 Opacity = 0; // 0..255, 255 opaque

private:
  bool FShowOnError = false;
  QString FLastFolder;
  QString FSingleInstClassName;
  bool FRunningFirstTime = false;
  qint32 FHideHint = 0;
  std::unique_ptr<TInstanceServer> FInstanceServer;
  // The hook that adds AppLog lines to this object's log, installed last in the construction.
  std::optional<TLogHookSlot::TScope> FLogHook;
  // The application font: a font of its own, or the main window whose font it is.
  QFont FFont;
  QPointer<QObject> FFontOwner;
  bool FFontHeld = false;
};

// The global instance; null while none exists. The program's entry point assigns it after
// construction and deletes it last.
extern TAppData* AppData;
