/*
 * Keeps the process's single log hook in a function-local static slot, whose default writes each
 * line to standard error. AppLog routes every line through whatever hook is installed. TLogCapture
 * installs a collecting hook for its lifetime through a scope on that slot, and guards its lines
 * with its own mutex because the hook may run on any thread.
 */
#include "cbLogHook.h"

#include "ccCore.h"

#include <QStringList>

#include <cstdio>

TLogHookSlot& LogHookSlot() {
  static TLogHookSlot slot(LogToStandardError);
  return slot;
}

TLogHook SetLogHook(TLogHook Hook) {
  return LogHookSlot().Set(std::move(Hook));
}

void AppLog(TLogVerbLvl Level, const QString& Msg) {
  LogHookSlot()(Level, Msg);
}

QString LogLineText(TLogVerbLvl Level, const QString& Msg) {
  // Levels up to lvErrors are named. Any higher value is shown by its number, as in "Level 9:
  // message".
  const QString name =
      Level <= lvErrors ? Verbosity2String(Level) : QStringLiteral("Level %1").arg(int(Level));
  return name + QStringLiteral(": ") + ReplaceLineBreaks(Msg, QStringLiteral(" "));
}

void LogToStandardError(TLogVerbLvl Level, const QString& Msg) {
  const QByteArray line = (LogLineText(Level, Msg) + u'\n').toLocal8Bit();
  // The encoded line goes out in one fwrite and is flushed at once, so it reaches standard error
  // before the call returns.
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fflush(stderr);
}

TLogCapture::TLogCapture()
    : FScope(LogHookSlot(), [this](TLogVerbLvl Level, const QString& Msg) {
        std::lock_guard lock(FLock);
        FLines.push_back(RLogHookLine{Level, Msg});
      }) {}

// Returns a copy taken under the lock, so a caller can go through it while other threads keep
// logging.
std::vector<RLogHookLine> TLogCapture::Lines() const {
  std::lock_guard lock(FLock);
  return FLines;
}

// Formatting works on the copy, outside the lock.
QStringList TLogCapture::Texts() const {
  QStringList texts;
  for (const RLogHookLine& line : Lines())
    texts.append(line.Text());
  return texts;
}

int TLogCapture::Count() const {
  std::lock_guard lock(FLock);
  return int(FLines.size());
}

void TLogCapture::Clear() {
  std::lock_guard lock(FLock);
  FLines.clear();
}
