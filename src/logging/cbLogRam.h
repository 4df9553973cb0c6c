#pragma once
// The application's log kept in memory: lines at seven verbosity levels, one observer (the log
// viewer) told of every change, a binary file form, a plain-text export, and two automatic
// copies in the application data folder: a periodic safety copy taken when a line is added a
// minute or more after the last one, and a copy of the whole log taken just before it empties
// itself on growing past a million lines.

#include "DateUtils.h"
#include "Graphics.h"
#include "cbLogLinesAbstract.h"
#include "cbLogUtils.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TVexaBuffStream2;

// The viewer's side of the log. The log calls it synchronously on the thread that changed the
// log, holding no lock of its own, so an observer may wait for other threads that log. An
// observer fed from worker threads hands the call to its own thread itself; it must not wait for
// the thread that unregisters it, since unregistering waits for the calls in progress.
class ILogObserver {
public:
  virtual ~ILogObserver() = default;
  // The log's content changed; re-read it.
  virtual void Populate() = 0;
  // Bring the window that shows the log to the user's attention.
  virtual void PopUpWindow() = 0;
};

class TRamLog {
public:
  // More lines than this make the log save a copy of itself and empty itself.
  static constexpr int MaxLines = 1000000;
  static constexpr int SaveIntervalSeconds = 60;
  static constexpr uint16_t FileVersion = 3;

  // The file names of the automatic copies, inside the application data folder.
  static QString PeriodicSaveName() { return QStringLiteral("PeriodicLogSave.txt"); }
  static QString LargeSaveName() { return QStringLiteral("LargeLogSave.txt"); }

  // MultiThreaded chooses the line store that may be used from several threads at once.
  // Observer may be null; the log does not own it.
  TRamLog(bool AShowOnError, ILogObserver* Observer, bool MultiThreaded);
  virtual ~TRamLog();
  TRamLog(const TRamLog&) = delete;
  TRamLog& operator=(const TRamLog&) = delete;

  TAbstractLogLines& Lines() { return *FLines; }
  const TAbstractLogLines& Lines() const { return *FLines; }
  // Pop the observer's window up when a warning or an error is added.
  bool ShowOnError() const { return FShowOnError.load(); }
  void SetShowOnError(bool Value) { FShowOnError.store(Value); }
  int SaveInterval() const { return FSaveInterval; }
  TDateTime LastSaveTime() const;

  // ---- observer ----
  // Replaces any previous observer (waiting for its calls as UnregisterLogObserver does); null
  // drops it.
  void RegisterLogObserver(ILogObserver* Observer);
  // Drops the observer. When other threads are calling it, waits until those calls return, so
  // that a destroyed observer is never called; a call in progress on the calling thread itself
  // (an observer that unregisters from inside Populate) is not waited for.
  void UnregisterLogObserver();
  ILogObserver* LogObserver() const;
  // Populate, when there is an observer.
  void NotifyLogObserver();
  // PopUpWindow, when there is an observer.
  void PopUpWindow();
  // NotifyLogObserver, then PopUpWindow when ShowOnError.
  void NotifyLogObserverAndShow();

  // ---- adding lines ----
  // Each stores the message with every CR and every LF turned into a space, runs the
  // automatic saves, then tells the observer (warnings and errors also pop its window up when
  // ShowOnError). A failing automatic save raises out of the call; the line is stored, the
  // observer is not told.
  void AddDebug(const QString& Msg);
  void AddVerb(const QString& Msg);
  void AddHint(const QString& Msg);
  void AddInfo(const QString& Msg);
  void AddImpo(const QString& Msg);
  void AddWarn(const QString& Msg);
  void AddError(const QString& Msg);
  void AddMsg(const QString& Msg);
  void AddMsg(const QString& Msg, TColor Color);
  void AddBold(const QString& Msg);
  // The message immediately followed by the decimal form of Value.
  void AddMsgInt(const QString& Msg, int Value);
  void AddEmptyRow();

  // ---- querying and exporting ----
  // Clears the lines, then NotifyLogObserver.
  void Clear();
  // All lines, or with Filtered only those at or above Filter.
  int Count(bool Filtered, TLogVerbLvl Filter) const;
  // Every message, joined by CR LF, no line break after the last.
  QString GetAsText() const;
  // GetAsText as UTF-8, the byte-order mark only when needed; the file is replaced.
  void SaveAsText(const QString& FullPath) const;

  // ---- binary form ----
  // Version-2 header "TRamLog" version 3, the lines, the 100-byte padding block.
  void SaveToStream(TVexaBuffStream2& Stream) const;
  // False (and nothing more read) when the header is not "TRamLog" version 3. Otherwise the
  // lines are appended to those present and the padding block is checked ("Invalid
  // checkpoint!!"; the lines read stay).
  [[nodiscard]] bool LoadFromStream(TVexaBuffStream2& Stream);
  // Replaces FullPath as a whole (TFileReplacement), so a failed or interrupted save leaves the
  // previous file as it was.
  void SaveToFile(const QString& FullPath) const;
  // LoadFromStream of the file; NotifyLogObserver when it returns true.
  [[nodiscard]] bool LoadFromFile(const QString& FullPath);

protected:
  // The automatic saves, run after every added line; each creates the data folder when it is
  // missing. Serialised: while one thread saves, the others skip the check (the next added line
  // makes it again).
  void CheckAutoSave();
  // The clock of the periodic save.
  virtual TDateTime CurrentTime() const { return Now(); }

private:
  void AddLine(const QString& Msg, TLogVerbLvl Level, bool Bold, TColor Color, bool Show);
  static void SaveLinesToFile(const TAbstractLogLines& Lines, const QString& FullPath);
  static void SaveLinesToStream(const TAbstractLogLines& Lines, TVexaBuffStream2& Stream);

  ILogObserver* FLogObserver = nullptr;
  TDateTime FLastSaveTime = 0;
  const int FSaveInterval = SaveIntervalSeconds;
  std::unique_ptr<TAbstractLogLines> FLines;
  std::atomic<bool> FShowOnError;
  // Calls the observer through Call. The lock guards FLogObserver and FObserverCallers only;
  // it is never held while the observer runs.
  void CallObserver(void (ILogObserver::*Call)());
  // Sets the observer, then waits until no other thread is still calling the previous one.
  void ReplaceObserver(ILogObserver* Observer);

  mutable std::mutex FObserverLock;
  std::condition_variable FObserverIdle;
  // One entry per observer call in progress: the calling thread.
  std::vector<std::thread::id> FObserverCallers;
  // Held by the automatic saves; also guards FLastSaveTime.
  mutable std::mutex FSaveLock;
};
