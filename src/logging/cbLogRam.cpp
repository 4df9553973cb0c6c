/*
 * Each added message has its line breaks replaced, is stored in the line store chosen at
 * construction, runs the automatic saves under FSaveLock, and is then reported to the observer.
 * Observer calls record their thread in FObserverCallers under FObserverLock and are made without
 * that lock, so replacing the observer can wait for calls on other threads without deadlocking on
 * its own. The binary form is a header, the store's stream form, then a padding block, and every
 * file save goes through TFileReplacement.
 */
#include "cbLogRam.h"

#include "FileUtils.h"
#include "cbAppIdentity.h"
#include "cbLogLines.h"
#include "cbLogLinesThreaded.h"
#include "ccCore.h"
#include "ccStreamBuff2.h"
#include "ccTextFile.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// A function-local static, built on first use.
const QByteArray& Signature() {
  static const QByteArray signature("TRamLog");
  return signature;
}

// The whole seconds between two date-times, as a positive number.
int64_t SecondsBetween(TDateTime A, TDateTime B) {
  // The difference in days times 86,400,000 gives milliseconds, which are rounded and then divided
  // down to whole seconds: 59.6 s becomes 59600 ms and then 59.
  const double ms = std::fabs(A - B) * 86'400'000.0;
  return static_cast<int64_t>(std::llround(ms)) / 1000;
}

} // namespace

TRamLog::TRamLog(bool AShowOnError, ILogObserver* Observer, bool MultiThreaded)
    : FShowOnError(AShowOnError) {
  // The periodic save clock starts at construction, so the first periodic save comes no sooner
  // than one interval later.
  FLastSaveTime = Now();
  if (MultiThreaded)
    FLines = std::make_unique<TLogLinesMultiThreaded>();
  else
    FLines = std::make_unique<TLogLinesSingleThreaded>();
  if (Observer != nullptr)
    RegisterLogObserver(Observer);
}

TRamLog::~TRamLog() {
  // The observer is dropped without being told.
  ReplaceObserver(nullptr);
}

TDateTime TRamLog::LastSaveTime() const {
  std::lock_guard lock(FSaveLock);
  return FLastSaveTime;
}

// ---- observer ---------------------------------------------------------------------------------

void TRamLog::ReplaceObserver(ILogObserver* Observer) {
  std::unique_lock lock(FObserverLock);
  FLogObserver = Observer;
  // Only calls on other threads are waited for: a thread that replaces the observer from inside
  // its own Populate would otherwise wait for itself. The wait covers any call in progress on
  // another thread, whichever observer it targets, and releases the lock while waiting.
  const std::thread::id self = std::this_thread::get_id();
  FObserverIdle.wait(lock, [&] {
    return std::all_of(FObserverCallers.begin(), FObserverCallers.end(),
                       [&](std::thread::id caller) { return caller == self; });
  });
}

void TRamLog::CallObserver(void (ILogObserver::*Call)()) {
  const std::thread::id self = std::this_thread::get_id();
  ILogObserver* observer = nullptr;
  {
    // Reading the observer and recording the caller happen in one locked step, so a
    // ReplaceObserver that starts afterwards sees this call and waits for it.
    std::lock_guard lock(FObserverLock);
    observer = FLogObserver;
    if (observer == nullptr)
      return;
    FObserverCallers.push_back(self);
  }
  // Whatever the observer does, including raising, the call ends here.
  struct TCallEnd {
    TRamLog& Log;
    std::thread::id Self;
    ~TCallEnd() {
      {
        std::lock_guard lock(Log.FObserverLock);
        auto& callers = Log.FObserverCallers;
        // Removes one entry of this thread, which also works for nested calls on the same thread,
        // where the thread is listed once per call.
        callers.erase(std::find(callers.begin(), callers.end(), Self));
      }
      // Notified after the lock is released, so woken waiters can take it at once.
      Log.FObserverIdle.notify_all();
    }
  } end{*this, self};
  (observer->*Call)();
}

void TRamLog::RegisterLogObserver(ILogObserver* Observer) {
  ReplaceObserver(Observer);
}

void TRamLog::UnregisterLogObserver() {
  ReplaceObserver(nullptr);
}

ILogObserver* TRamLog::LogObserver() const {
  std::lock_guard lock(FObserverLock);
  return FLogObserver;
}

void TRamLog::NotifyLogObserver() {
  CallObserver(&ILogObserver::Populate);
}

void TRamLog::PopUpWindow() {
  CallObserver(&ILogObserver::PopUpWindow);
}

void TRamLog::NotifyLogObserverAndShow() {
  NotifyLogObserver();
  if (ShowOnError())
    PopUpWindow();
}

// ---- adding lines -----------------------------------------------------------------------------

void TRamLog::AddLine(const QString& Msg, TLogVerbLvl Level, bool Bold, TColor Color, bool Show) {
  // The store, then save, then notify order means that a raising CheckAutoSave leaves the line
  // stored and skips the observer.
  FLines->AddNewLine(ReplaceLineBreaks(Msg, QStringLiteral(" ")), Level, Bold, Color);
  CheckAutoSave();
  // Only AddWarn and AddError pass Show as true.
  if (Show)
    NotifyLogObserverAndShow();
  else
    NotifyLogObserver();
}

void TRamLog::AddDebug(const QString& Msg) {
  AddLine(Msg, lvDebug, false, -1, false);
}

void TRamLog::AddVerb(const QString& Msg) {
  AddLine(Msg, lvVerbose, false, -1, false);
}

void TRamLog::AddHint(const QString& Msg) {
  AddLine(Msg, lvHints, false, -1, false);
}

void TRamLog::AddInfo(const QString& Msg) {
  AddLine(Msg, lvInfos, false, -1, false);
}

void TRamLog::AddImpo(const QString& Msg) {
  AddLine(Msg, lvImportant, false, -1, false);
}

void TRamLog::AddWarn(const QString& Msg) {
  AddLine(Msg, lvWarnings, false, -1, true);
}

void TRamLog::AddError(const QString& Msg) {
  AddLine(Msg, lvErrors, false, -1, true);
}

void TRamLog::AddMsg(const QString& Msg) {
  AddLine(Msg, lvInfos, false, -1, false);
}

void TRamLog::AddMsg(const QString& Msg, TColor Color) {
  AddLine(Msg, lvInfos, false, Color, false);
}

void TRamLog::AddBold(const QString& Msg) {
  AddLine(Msg, lvInfos, true, -1, false);
}

void TRamLog::AddMsgInt(const QString& Msg, int Value) {
  // The number is appended to the cleaned message; its digits hold no line break anyway.
  AddLine(Msg + QString::number(Value), lvInfos, false, -1, false);
}

void TRamLog::AddEmptyRow() {
  AddMsg(QString());
}

// ---- automatic saves --------------------------------------------------------------------------

void TRamLog::CheckAutoSave() {
  // Both saves create the data folder first: a folder deleted while the program runs would
  // otherwise make every added line raise.
  std::unique_lock lock(FSaveLock, std::try_to_lock);
  // try_to_lock keeps an adding thread from blocking behind a save that is in progress on another
  // thread.
  if (!lock.owns_lock())
    return; // another thread is saving; the next added line checks again

  // The large save starts at 1,000,001 lines. The path, which creates the folder, is computed
  // before Detach, so a failure there leaves every line in the store.
  if (FLines->Count() > MaxLines) {
    // The lines leave the store in one step and are saved from where they went, so that lines
    // that other threads add meanwhile are neither saved nor cleared with them. When the save
    // fails they go back in front of those.
    const QString path = AppDataFolder(true) + LargeSaveName();
    std::unique_ptr<TAbstractLogLines> full = FLines->Detach();
    try {
      SaveLinesToFile(*full, path);
    } catch (...) {
      FLines->Reattach(*full);
      throw;
    }
  }

  // CurrentTime is virtual, so a derived class can drive the periodic save with its own clock.
  const TDateTime now = CurrentTime();
  // With the last save at 10:00:00, a line at 10:00:59.6 gives 59 and no save; a line at 10:01:00
  // saves. FLastSaveTime moves only after a save succeeds, so a failed save is tried again by the
  // next line.
  if (SecondsBetween(now, FLastSaveTime) >= FSaveInterval) {
    SaveLinesToFile(*FLines, AppDataFolder(true) + PeriodicSaveName());
    FLastSaveTime = now;
  }
}

// ---- querying and exporting -------------------------------------------------------------------

void TRamLog::Clear() {
  FLines->Clear();
  NotifyLogObserver();
}

int TRamLog::Count(bool Filtered, TLogVerbLvl Filter) const {
  return Filtered ? FLines->CountFiltered(Filter) : FLines->Count();
}

QString TRamLog::GetAsText() const {
  QString text;
  // A single read of the store, so lines added meanwhile are either all included or all left out.
  FLines->ForEachLine([&text](const RLogLine& line) {
    text += line.Msg;
    text += QStringLiteral("\r\n");
  });
  return StripTrailingLineBreak(text);
}

void TRamLog::SaveAsText(const QString& FullPath) const {
  WriteTextFile(FullPath, GetAsText(), true, bomIfNeeded);
}

// ---- binary form ------------------------------------------------------------------------------

void TRamLog::SaveLinesToStream(const TAbstractLogLines& Lines, TVexaBuffStream2& Stream) {
  Stream.WriteHeader(Signature(), FileVersion);
  Lines.WriteToStream(Stream);
  Stream.WritePaddingDef();
}

void TRamLog::SaveToStream(TVexaBuffStream2& Stream) const {
  SaveLinesToStream(*FLines, Stream);
}

bool TRamLog::LoadFromStream(TVexaBuffStream2& Stream) {
  // On a wrong signature or version, false is returned before any line is touched.
  if (!Stream.ReadHeader(Signature(), FileVersion))
    return false;
  FLines->ReadFromStream(Stream);
  Stream.ReadPaddingDef();
  return true;
}

void TRamLog::SaveLinesToFile(const TAbstractLogLines& Lines, const QString& FullPath) {
  TFileReplacement file(FullPath);
  TVexaBuffStream2 stream(file);
  SaveLinesToStream(Lines, stream);
  // The stream is closed, flushing it, before Commit; if any earlier step raises, Commit is never
  // reached.
  stream.Close();
  file.Commit();
}

void TRamLog::SaveToFile(const QString& FullPath) const {
  SaveLinesToFile(*FLines, FullPath);
}

bool TRamLog::LoadFromFile(const QString& FullPath) {
  bool loaded = false;
  {
    // The stream lives in its own scope, so the file is closed before the observer re-reads the
    // log.
    TVexaBuffStream2 stream(FullPath, fmOpenRead);
    loaded = LoadFromStream(stream);
  }
  if (loaded)
    NotifyLogObserver();
  return loaded;
}
