/*
 * Member bodies for TLogLinesSingleThreaded, the store used by one thread at a time. Each one
 * forwards straight to the shared helpers of TAbstractLogLines without taking any guard. Detach
 * and Reattach move lines between stores through PrependFrom: the detached store takes the older
 * lines, and Reattach puts them back in front of any lines added since.
 */
#include "cbLogLines.h"

PLogLine TLogLinesSingleThreaded::getItem(int Index) {
  return ItemAt(Index);
}

RLogLine TLogLinesSingleThreaded::CopyItem(int Index) const {
  return *const_cast<TLogLinesSingleThreaded*>(this)->ItemAt(Index);
}

// Unlike the guarded Clear, this one also releases the deque's memory. The epoch moves so that a
// reader holding a start index for ForEachLineFrom can tell the list changed.
void TLogLinesSingleThreaded::Clear() {
  FList.clear();
  FList.shrink_to_fit();
  ++FEpoch;
}

PLogLine TLogLinesSingleThreaded::AddNewLine(const QString& Msg, TLogVerbLvl Level, bool Bold,
                                             TColor Color) {
  return ItemAt(Add(NewLine(Msg, Level, Bold, Color)));
}

int TLogLinesSingleThreaded::Add(RLogLine Value) {
  return AppendLine(std::move(Value));
}

int TLogLinesSingleThreaded::Row2FilteredRow(int Row, TLogVerbLvl Verbosity) const {
  return FilteredRow(Row, Verbosity);
}

int TLogLinesSingleThreaded::Count() const {
  return LineCount();
}

int TLogLinesSingleThreaded::CountFiltered(TLogVerbLvl Verbosity) const {
  return FilteredCount(Verbosity);
}

void TLogLinesSingleThreaded::ForEachLine(const std::function<void(const RLogLine&)>& Visit) const {
  for (const RLogLine& line : FList)
    Visit(line);
}

uint64_t
TLogLinesSingleThreaded::ForEachLineFrom(int First,
                                         const std::function<void(const RLogLine&)>& Visit) const {
  return VisitFrom(First, Visit);
}

// The new store takes every line. This store is left empty, with its epoch advanced.
std::unique_ptr<TAbstractLogLines> TLogLinesSingleThreaded::Detach() {
  auto detached = std::make_unique<TLogLinesSingleThreaded>();
  detached->PrependFrom(*this);
  return detached;
}

// Detached's lines are put before this store's own, which restores the order: lines from before
// Detach first, then the lines added since.
void TLogLinesSingleThreaded::Reattach(TAbstractLogLines& Detached) {
  PrependFrom(Detached);
}

// AppendLines moves the lines out and clears the vector, so the caller's batch comes back empty.
void TLogLinesSingleThreaded::AppendBatch(std::vector<RLogLine>& Lines) {
  AppendLines(Lines);
}
