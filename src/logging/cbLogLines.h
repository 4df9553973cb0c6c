#pragma once
// The line store, one class for both uses: TLogLinesSingleThreaded for use from one thread at a
// time (no lock at all) and TLogLinesMultiThreaded (cbLogLinesThreaded.h) for logging from
// several threads. They differ only in the lock policy, which gives a read guard and a write
// guard: reads (getItem, CopyItem, Count, CountFiltered, Row2FilteredRow, ForEachLine,
// ForEachLineFrom, WriteToStream) hold the read guard for the whole operation; changes (Clear,
// Add, AddNewLine, ReadFromStream, Detach, Reattach) hold the write guard. No guard is taken
// twice by one thread: AddNewLine builds its line before locking, and ReadFromStream reads
// every record before it locks once to append them.

#include "cbLogLinesAbstract.h"

// The lock policy of a store that one thread uses at a time.
struct TNoLinesLock {
  struct TGuard {};
  TGuard Read() const { return {}; }
  TGuard Write() const { return {}; }
};

template <class TLock> class TLogLines : public TAbstractLogLines {
public:
  TLogLines() = default;

  PLogLine getItem(int Index) override {
    [[maybe_unused]] const auto lock = FLock.Read();
    return ItemAt(Index);
  }
  RLogLine CopyItem(int Index) const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    return *const_cast<TLogLines*>(this)->ItemAt(Index);
  }
  void Clear() override {
    // The lines are disposed after the lock is released, so readers wait only for the swap.
    std::deque<RLogLine> disposed;
    [[maybe_unused]] const auto lock = FLock.Write();
    disposed.swap(FList);
    ++FEpoch;
  }
  PLogLine AddNewLine(const QString& Msg, TLogVerbLvl Level, bool Bold, TColor Color) override {
    RLogLine line = NewLine(Msg, Level, Bold, Color);
    [[maybe_unused]] const auto lock = FLock.Write();
    return ItemAt(AppendLine(std::move(line)));
  }
  int Add(RLogLine Value) override {
    [[maybe_unused]] const auto lock = FLock.Write();
    return AppendLine(std::move(Value));
  }
  int Row2FilteredRow(int Row, TLogVerbLvl Verbosity) const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    return FilteredRow(Row, Verbosity);
  }
  int Count() const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    return LineCount();
  }
  int CountFiltered(TLogVerbLvl Verbosity) const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    return FilteredCount(Verbosity);
  }
  void ForEachLine(const std::function<void(const RLogLine&)>& Visit) const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    for (const RLogLine& line : FList)
      Visit(line);
  }
  uint64_t ForEachLineFrom(int First,
                           const std::function<void(const RLogLine&)>& Visit) const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    return VisitFrom(First, Visit);
  }
  void WriteToStream(TVexaBuffStream& Stream) const override {
    [[maybe_unused]] const auto lock = FLock.Read();
    WriteLines(Stream);
  }
  std::unique_ptr<TAbstractLogLines> Detach() override;
  void Reattach(TAbstractLogLines& Detached) override {
    [[maybe_unused]] const auto lock = FLock.Write();
    PrependFrom(Detached);
  }

protected:
  void AppendBatch(std::vector<RLogLine>& Lines) override {
    [[maybe_unused]] const auto lock = FLock.Write();
    AppendLines(Lines);
  }

private:
  TLock FLock;
};

using TLogLinesSingleThreaded = TLogLines<TNoLinesLock>;

// The detached lines always go to a store without a lock: their new owner is one thread.
template <class TLock> std::unique_ptr<TAbstractLogLines> TLogLines<TLock>::Detach() {
  auto detached = std::make_unique<TLogLinesSingleThreaded>();
  [[maybe_unused]] const auto lock = FLock.Write();
  detached->Reattach(*this);
  return detached;
}
