#pragma once
// The line store for use from one thread at a time: no lock at all.

#include "cbLogLinesAbstract.h"

class TLogLinesSingleThreaded : public TAbstractLogLines {
public:
  TLogLinesSingleThreaded() = default;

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
  std::unique_ptr<TAbstractLogLines> Detach() override;
  void Reattach(TAbstractLogLines& Detached) override;

protected:
  void AppendBatch(std::vector<RLogLine>& Lines) override;
};
