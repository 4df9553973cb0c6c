/*
 * Holds the line-list logic shared by every store: bounds-checked access, appending under the int
 * index limit, filtering by level, moving lines between stores, and the record format of the
 * stream. None of these helpers locks. The derived stores wrap them in their guards, and
 * ReadFromStream decodes every record before calling AppendBatch so that only the append is
 * guarded. FEpoch goes up when lines are cleared or merged, which lets callers of ForEachLineFrom
 * tell whether a saved index still refers to the same lines.
 */
#include "cbLogLinesAbstract.h"

#include "ccStreamBuff.h"

#include <algorithm>
#include <limits>

namespace {

[[noreturn]] void RaiseIndexError(int Index) {
  throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index));
}

// The field order must mirror WriteRecord exactly: message, level, indent, bold, colour and time,
// then two integers and a boolean that are reserved.
RLogLine ReadRecord(TVexaBuffStream& Stream) {
  RLogLine line;
  line.Msg = Stream.ReadString();
  // Stored as 32 bits; only the low byte is the level. It is not checked here: a line with a
  // strange level fails only where it is named or coloured.
  line.Level = static_cast<TLogVerbLvl>(static_cast<uint32_t>(Stream.ReadInteger()) & 0xFF);
  line.Indent = Stream.ReadInteger();
  line.Bold = Stream.ReadBoolean();
  line.Color = Stream.ReadInteger();
  line.Time = Stream.ReadDate();
  Stream.ReadInteger(); // reserved
  Stream.ReadInteger(); // reserved
  Stream.ReadBoolean(); // reserved
  return line;
}

// The level is written as a whole integer, while ReadRecord keeps only its low byte.
void WriteRecord(TVexaBuffStream& Stream, const RLogLine& Line) {
  Stream.WriteString(Line.Msg);
  Stream.WriteInteger(Line.Level);
  Stream.WriteInteger(Line.Indent);
  Stream.WriteBoolean(Line.Bold);
  Stream.WriteInteger(Line.Color);
  Stream.WriteDate(Line.Time);
  Stream.WriteInteger(0);     // reserved
  Stream.WriteInteger(0);     // reserved
  Stream.WriteBoolean(false); // reserved
}

} // namespace

void TAbstractLogLines::ReadFromStream(TVexaBuffStream& Stream) {
  // A zero or negative count reads as an empty list, and nothing past it is read.
  const int32_t count = Stream.ReadInteger();
  if (count <= 0)
    return;
  // The lines are read outside any lock and appended in one step. A corrupt count cannot
  // reserve more than the bytes left could hold.
  std::vector<RLogLine> batch;
  // For example, a count of 2^31-1 with 1000 bytes left reserves at most 1000 / RecordOverhead
  // lines, and the vector grows normally after that.
  batch.reserve(static_cast<size_t>(std::min<int64_t>(count, Stream.Remaining() / RecordOverhead)));
  try {
    for (int32_t i = 0; i < count; ++i)
      batch.push_back(ReadRecord(Stream));
  } catch (...) {
    AppendBatch(batch);
    throw;
  }
  AppendBatch(batch);
}

void TAbstractLogLines::WriteToStream(TVexaBuffStream& Stream) const {
  WriteLines(Stream);
}

PLogLine TAbstractLogLines::ItemAt(int Index) {
  // A negative or past-the-end index raises EListError naming the index.
  if (Index < 0 || static_cast<size_t>(Index) >= FList.size())
    RaiseIndexError(Index);
  // Appends keep this pointer valid, because a deque does not move its elements on push_back.
  // Clear and PrependFrom replace the elements, and after either one the pointer no longer refers
  // to a line of this store.
  return &FList[static_cast<size_t>(Index)];
}

int TAbstractLogLines::AppendLine(RLogLine&& Value) {
  // Indexes are 32-bit; a list that cannot be indexed any further is refused.
  if (FList.size() >= static_cast<size_t>(std::numeric_limits<int>::max()))
    throw EListError(QStringLiteral("List capacity exceeded"));
  FList.push_back(std::move(Value));
  return static_cast<int>(FList.size() - 1);
}

void TAbstractLogLines::AppendLines(std::vector<RLogLine>& Lines) {
  // The limit is checked once for the whole batch, so either all the lines go in or none do.
  if (FList.size() + Lines.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    throw EListError(QStringLiteral("List capacity exceeded"));
  for (RLogLine& line : Lines)
    FList.push_back(std::move(line));
  Lines.clear();
}

// Row counts only the lines whose level byte is at least Verbosity, and the result is that line's
// index in the full list. For levels [3,1,4] and verbosity 2: row 0 gives 0, row 1 gives 2, and
// row 2 gives -1.
int TAbstractLogLines::FilteredRow(int Row, TLogVerbLvl Verbosity) const {
  int seen = -1;
  int found = -1;
  const int count = LineCount();
  for (int k = 0; k < count; ++k) {
    if (static_cast<uint8_t>(FList[static_cast<size_t>(k)].Level) >=
        static_cast<uint8_t>(Verbosity)) {
      ++seen;
      found = k;
    }
    if (seen == Row)
      return found;
  }
  return seen < Row ? -1 : found;
}

// Levels are compared as unsigned bytes, the same way FilteredRow compares them.
int TAbstractLogLines::FilteredCount(TLogVerbLvl Verbosity) const {
  int n = 0;
  for (const RLogLine& line : FList)
    if (static_cast<uint8_t>(line.Level) >= static_cast<uint8_t>(Verbosity))
      ++n;
  return n;
}

void TAbstractLogLines::WriteLines(TVexaBuffStream& Stream) const {
  Stream.WriteInteger(LineCount());
  for (const RLogLine& line : FList)
    WriteRecord(Stream, line);
}

// Merging a store into itself does nothing. Otherwise Detached's lines end up first, and both
// epochs move because both lists changed.
void TAbstractLogLines::PrependFrom(TAbstractLogLines& Detached) {
  if (&Detached == this)
    return;
  std::deque<RLogLine> merged = std::move(Detached.FList);
  // Clearing after the move leaves the moved-from deque certainly empty.
  Detached.FList.clear();
  ++Detached.FEpoch;
  ++FEpoch;
  for (RLogLine& line : FList)
    merged.push_back(std::move(line));
  FList = std::move(merged);
}

uint64_t TAbstractLogLines::VisitFrom(int First,
                                      const std::function<void(const RLogLine&)>& Visit) const {
  // A negative First starts at 0, and a First at or past the end visits nothing. The returned
  // epoch lets the caller spot a Clear or merge since its last visit.
  for (size_t k = static_cast<size_t>(std::max(First, 0)); k < FList.size(); ++k)
    Visit(FList[k]);
  return FEpoch;
}

RLogLine TAbstractLogLines::NewLine(const QString& Msg, TLogVerbLvl Level, bool Bold,
                                    TColor Color) {
  RLogLine line;
  line.Msg = Msg;
  line.Level = Level;
  line.Bold = Bold;
  line.Color = Color;
  // Time is taken when the line is built. In the guarded AddNewLine this happens before the write
  // guard, so waiting for the lock does not delay the time stamp.
  line.Time = Now();
  line.Indent = 0;
  return line;
}
