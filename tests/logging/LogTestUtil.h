#pragma once
// Helpers of the logging tests; the ones all layers share are in TestFiles.h.

#include "cbLogLinesAbstract.h"

namespace logtest {

// A log line from its fields; those left out keep their defaults.
inline RLogLine Line(const QString& Msg, TLogVerbLvl Level, int32_t Indent = 0, bool Bold = false,
                     TColor Color = -1, TDateTime Time = 0) {
  RLogLine line;
  line.Msg = Msg;
  line.Level = Level;
  line.Indent = Indent;
  line.Bold = Bold;
  line.Color = Color;
  line.Time = Time;
  return line;
}

} // namespace logtest
