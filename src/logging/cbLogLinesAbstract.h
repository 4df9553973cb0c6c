#pragma once
// One log line, the stream form of a list of lines, and the interface of the two line stores
// (single-threaded and guarded by a multi-reader/single-writer lock).
//
// The lines are kept by value in a deque: a million lines cost one small heap block each for
// their text and nothing more, and appending never moves a stored line, so a PLogLine handed
// out stays valid until the store is cleared or destroyed.

#include "DateUtils.h"
#include "Errors.h"
#include "Graphics.h"
#include "cbLogUtils.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class TVexaBuffStream;

// An index outside a list: "List index out of bounds (5)".
TARN_DECLARE_ERROR(EListError, Exception);

struct RLogLine {
  QString Msg;                 // a line added through the RAM log never holds CR or LF
  TLogVerbLvl Level = lvDebug; // not checked when read from a stream
  int32_t Indent = 0;          // nesting depth; kept through the stream form, read by nothing else
  bool Bold = false;
  TColor Color = -1; // -1: the colour of the line's level
  TDateTime Time = 0;

  bool operator==(const RLogLine&) const = default;
};
using PLogLine = RLogLine*;

class TAbstractLogLines {
public:
  // Bytes of one line record besides its UTF-8 text.
  static constexpr int RecordOverhead = 34;

  TAbstractLogLines() = default;
  virtual ~TAbstractLogLines() = default;
  TAbstractLogLines(const TAbstractLogLines&) = delete;
  TAbstractLogLines& operator=(const TAbstractLogLines&) = delete;

  // The stored line at Index (0-based), not a copy: it stays valid until Clear, Detach or the
  // store's end. An index outside 0..Count-1 raises EListError.
  PLogLine Items(int Index) { return getItem(Index); }
  virtual PLogLine getItem(int Index) = 0;
  // A copy of the line at Index, taken in one step: the safe way to read a line while other
  // threads may clear the store. Same bounds error as getItem.
  virtual RLogLine CopyItem(int Index) const = 0;

  // Disposes every line.
  virtual void Clear() = 0;
  // Appends a line stamped with the current local time and Indent 0; returns the stored line.
  virtual PLogLine AddNewLine(const QString& Msg, TLogVerbLvl Level, bool Bold, TColor Color) = 0;
  // Appends the line (the store keeps its value) and returns its index.
  virtual int Add(RLogLine Value) = 0;

  // The full-list index of the (Row+1)-th line whose level is at or above Verbosity; -1 when
  // fewer lines pass.
  virtual int Row2FilteredRow(int Row, TLogVerbLvl Verbosity) const = 0;
  virtual int Count() const = 0;
  // The number of lines whose level is at or above Verbosity.
  virtual int CountFiltered(TLogVerbLvl Verbosity) const = 0;
  // Calls Visit for every line in list order, as one read of the store (no line can be added
  // or removed meanwhile). Visit must not call back into the store.
  virtual void ForEachLine(const std::function<void(const RLogLine&)>& Visit) const = 0;
  // Calls Visit for the lines from index First (0-based) to the end, as one read like
  // ForEachLine, and returns the store's epoch at that read: a number that changes whenever
  // lines leave the store or change places (Clear, Detach, Reattach), never when lines are
  // appended. A reader that keeps copies of the first N lines and the epoch of its last read
  // reads on from N; a different epoch tells it that its copies are stale and it reads from 0.
  virtual uint64_t ForEachLineFrom(int First,
                                   const std::function<void(const RLogLine&)>& Visit) const = 0;

  // Appends the lines of the stream form; lines already present stay. A stream that ends early
  // raises its read error; the lines read before it are appended all the same.
  virtual void ReadFromStream(TVexaBuffStream& Stream);
  // Writes the count, then every line in list order.
  virtual void WriteToStream(TVexaBuffStream& Stream) const;

  // Moves every line, in one step, into a new single-threaded store and returns it; this store
  // is left empty. Pointers to the moved lines stay valid (they now belong to the new store).
  virtual std::unique_ptr<TAbstractLogLines> Detach() = 0;
  // Puts the lines of a store returned by Detach back in front of the lines added since, and
  // leaves Detached empty. Pointers to the lines added since Detach are invalidated.
  virtual void Reattach(TAbstractLogLines& Detached) = 0;

protected:
  // The unlocked work behind the operations; the stores add their locking around it.
  PLogLine ItemAt(int Index);
  int AppendLine(RLogLine&& Value);
  void AppendLines(std::vector<RLogLine>& Lines);
  int FilteredRow(int Row, TLogVerbLvl Verbosity) const;
  int FilteredCount(TLogVerbLvl Verbosity) const;
  int LineCount() const { return static_cast<int>(FList.size()); }
  void WriteLines(TVexaBuffStream& Stream) const;
  // Takes Detached's lines in front of this store's own.
  void PrependFrom(TAbstractLogLines& Detached);
  // Appends a batch read from a stream; the multi-threaded store takes its write lock once.
  virtual void AppendBatch(std::vector<RLogLine>& Lines) = 0;
  static RLogLine NewLine(const QString& Msg, TLogVerbLvl Level, bool Bold, TColor Color);
  // The unlocked visit behind ForEachLineFrom.
  uint64_t VisitFrom(int First, const std::function<void(const RLogLine&)>& Visit) const;

  std::deque<RLogLine> FList;
  // Changed with FList whenever lines leave it or move; see ForEachLineFrom.
  uint64_t FEpoch = 0;
};
