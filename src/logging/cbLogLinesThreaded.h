#pragma once
// The line store for logging from several threads: a multi-reader/single-writer lock guards
// the list (see cbLogLines.h for which operations read and which change it).
//
// A line handed out by getItem or AddNewLine is the stored line: another thread's Clear
// disposes it. A thread that may race with Clear reads lines through CopyItem or ForEachLine.

#include "cbLogLines.h"

#include <mutex>
#include <shared_mutex>

// The lock policy of a store that several threads share: many readers or one writer.
class TSharedLinesLock {
public:
  std::shared_lock<std::shared_mutex> Read() const { return std::shared_lock(FMutex); }
  std::unique_lock<std::shared_mutex> Write() const { return std::unique_lock(FMutex); }

private:
  mutable std::shared_mutex FMutex;
};

using TLogLinesMultiThreaded = TLogLines<TSharedLinesLock>;
