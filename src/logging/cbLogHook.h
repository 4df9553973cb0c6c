#pragma once
// The process-wide log hook: log lines of code that runs with or without the application data
// object (the image loader's, for one). The application data object installs a hook that adds
// each line to its log, tests and the command-line tool capture the lines, and without a hook a
// line goes to standard error as "<level name>: <message>", always one line.
//
// Hooks nest like a stack: whoever installs one puts the previous one back when done.

#include "GlobalHook.h"
#include "cbLogUtils.h"

#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

using TLogHookSlot = TGlobalHook<void(TLogVerbLvl Level, const QString& Msg)>;
using TLogHook = TLogHookSlot::THook;

// The process's log hook. Its default writes LogLineText to standard error.
TLogHookSlot& LogHookSlot();

// Installs a hook and returns the one it replaces; an empty hook restores the default.
TLogHook SetLogHook(TLogHook Hook);

// One log line through the installed hook. Safe from any thread; the hook runs on the caller's
// thread, outside any lock of this unit.
void AppLog(TLogVerbLvl Level, const QString& Msg);

// "<level name>: <message>" with every line break of the message turned into a space; a level
// outside the seven is named by its number.
QString LogLineText(TLogVerbLvl Level, const QString& Msg);

// The default hook: LogLineText and a line feed on standard error.
void LogToStandardError(TLogVerbLvl Level, const QString& Msg);

struct RLogHookLine {
  TLogVerbLvl Level = lvDebug;
  QString Msg;
  QString Text() const { return LogLineText(Level, Msg); }
};

// Keeps every line logged while it lives (from any thread) and puts the previous hook back when
// it goes. Meant for tests and for tools that show the lines their own way.
class TLogCapture {
public:
  TLogCapture();

  std::vector<RLogHookLine> Lines() const;
  // The lines in the form standard error would have shown them.
  QStringList Texts() const;
  int Count() const;
  void Clear();

private:
  mutable std::mutex FLock;
  std::vector<RLogHookLine> FLines;
  TLogHookSlot::TScope FScope;
};
