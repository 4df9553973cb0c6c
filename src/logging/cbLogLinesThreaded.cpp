/*
 * Each read takes FLock shared and each change takes it exclusively, then hands the work to the
 * unlocked helpers of TAbstractLogLines, so a call always sees the list in a whole state. Clear
 * swaps the list out under the lock and disposes it after the lock is released. Detach and
 * Reattach move all lines in one locked step and go through the epoch that ForEachLineFrom
 * reports.
 */
#include "cbLogLinesThreaded.h"

#include "cbLogLines.h"

#include <mutex>

PLogLine TLogLinesMultiThreaded::getItem(int Index) {
  std::shared_lock lock(FLock);
  return ItemAt(Index);
}

RLogLine TLogLinesMultiThreaded::CopyItem(int Index) const {
  std::shared_lock lock(FLock);
  // ItemAt is not const, hence the cast; the copy is made before the shared lock is released, so a
  // Clear on another thread cannot dispose the line while it is being copied.
  return *const_cast<TLogLinesMultiThreaded*>(this)->ItemAt(Index);
}

void TLogLinesMultiThreaded::Clear() {
  // The lines are disposed after the lock is released, so readers wait only for the swap.
  std::deque<RLogLine> disposed;
  {
    std::unique_lock lock(FLock);
    // The epoch bump tells ForEachLineFrom readers that their copies are stale; the swapped-out
    // lines are destroyed when the function returns, outside the lock.
    disposed.swap(FList);
    ++FEpoch;
  }
}

PLogLine TLogLinesMultiThreaded::AddNewLine(const QString& Msg, TLogVerbLvl Level, bool Bold,
                                            TColor Color) {
  // The line, with its time stamp, is built before the lock is taken, so writers hold it only for
  // the append.
  RLogLine line = NewLine(Msg, Level, Bold, Color);
  std::unique_lock lock(FLock);
  return ItemAt(AppendLine(std::move(line)));
}

int TLogLinesMultiThreaded::Add(RLogLine Value) {
  std::unique_lock lock(FLock);
  return AppendLine(std::move(Value));
}

int TLogLinesMultiThreaded::Row2FilteredRow(int Row, TLogVerbLvl Verbosity) const {
  std::shared_lock lock(FLock);
  return FilteredRow(Row, Verbosity);
}

int TLogLinesMultiThreaded::Count() const {
  std::shared_lock lock(FLock);
  return LineCount();
}

int TLogLinesMultiThreaded::CountFiltered(TLogVerbLvl Verbosity) const {
  std::shared_lock lock(FLock);
  return FilteredCount(Verbosity);
}

void TLogLinesMultiThreaded::ForEachLine(const std::function<void(const RLogLine&)>& Visit) const {
  std::shared_lock lock(FLock);
  for (const RLogLine& line : FList)
    Visit(line);
}

void TLogLinesMultiThreaded::WriteToStream(TVexaBuffStream& Stream) const {
  std::shared_lock lock(FLock);
  WriteLines(Stream);
}

uint64_t
TLogLinesMultiThreaded::ForEachLineFrom(int First,
                                        const std::function<void(const RLogLine&)>& Visit) const {
  std::shared_lock lock(FLock);
  return VisitFrom(First, Visit);
}

std::unique_ptr<TAbstractLogLines> TLogLinesMultiThreaded::Detach() {
  // The new store is allocated before the lock, and only the move is done while writers are
  // excluded.
  auto detached = std::make_unique<TLogLinesSingleThreaded>();
  std::unique_lock lock(FLock);
  // The new store is empty, so prepending this store's lines moves every one of them; holding the
  // write lock means no line can be appended between the count and the move.
  detached->Reattach(*this);
  return detached;
}

void TLogLinesMultiThreaded::Reattach(TAbstractLogLines& Detached) {
  std::unique_lock lock(FLock);
  PrependFrom(Detached);
}

void TLogLinesMultiThreaded::AppendBatch(std::vector<RLogLine>& Lines) {
  // One write lock for the whole batch, so readers never see half of it.
  std::unique_lock lock(FLock);
  AppendLines(Lines);
}
