#pragma once
// The line store for logging from several threads: a multi-reader/single-writer lock guards
// the list. Reads (getItem, CopyItem, Count, CountFiltered, Row2FilteredRow, ForEachLine,
// WriteToStream) share the lock for the whole operation; changes (Clear, Add, AddNewLine,
// ReadFromStream, Detach, Reattach) hold it alone. The lock is never taken twice by one
// thread: AddNewLine builds its line before locking, and ReadFromStream reads every record
// before it locks once to append them.
//
// A line handed out by getItem or AddNewLine is the stored line: another thread's Clear
// disposes it. A thread that may race with Clear reads lines through CopyItem or ForEachLine.

#include "cbLogLinesAbstract.h"

#include <shared_mutex>

class TLogLinesMultiThreaded : public TAbstractLogLines {
public:
  TLogLinesMultiThreaded() = default;

  PLogLine getItem(int Index) override;
  RLogLine CopyItem(int Index) const override;
  void Clear() override;
  PLogLine AddNewLine(const QString& Msg, TLogVerbLvl Level, bool Bold, TColor Color) override;
  int Add(RLogLine Value) override;
  int Row2FilteredRow(int Row, TLogVerbLvl Verbosity) const override;
  int Count() const override;
  int CountFiltered(TLogVerbLvl Verbosity) const override;
  void ForEachLine(const std::function<void(const RLogLine&)>& Visit) const override;
  uint64_t ForEachLineFrom(int First,
                           const std::function<void(const RLogLine&)>& Visit) const override;
  void WriteToStream(TVexaBuffStream& Stream) const override;
  std::unique_ptr<TAbstractLogLines> Detach() override;
  void Reattach(TAbstractLogLines& Detached) override;

protected:
  void AppendBatch(std::vector<RLogLine>& Lines) override;

private:
  mutable std::shared_mutex FLock;
};
