/*
 * Holds the process-wide stopwatch behind TimerStart and TimerElapsed, the mapping of a
 * correlation coefficient in -1..1 onto a gray level 0..255, elapsed-time text in ms or s, and
 * thin wrappers for the executable folder and the process priority.
 */
#include "ngcAppUtils.h"

#include "Application.h"
#include "Errors.h"
#include "MessageBoxHost.h"
#include "Priority.h"
#include "Ticks.h"
#include "ValueForms.h"

#include <QLocale>

#include <cmath>

namespace {

TStopwatch& GlobalStopwatch() {
  static TStopwatch stopwatch;
  return stopwatch;
}

} // namespace

int CorrelationLevel(double Value) noexcept {
  // Under the default rounding mode, 0.5 gives 191.25 and then 191, and 0 gives 127.5, which
  // rounds to even as 128. A NaN fails both comparisons and gives -1.
  const long double level = std::nearbyint(static_cast<long double>(Value) * 127.5L + 127.5L);
  return level >= 0.0L && level <= 255.0L ? static_cast<int>(level) : -1;
}

std::uint8_t CorrelationToByte(double Value) {
  const int level = CorrelationLevel(Value);
  if (level < 0)
    throw ERangeError();
  return static_cast<std::uint8_t>(level);
}

void TimerStart() {
  GlobalStopwatch() = TStopwatch::Create();
  // The warning is only shown; the stopwatch is started all the same.
  if constexpr (!TStopwatch::IsHighResolution)
    MessageBoxShow(QStringLiteral("High resolution timer not availalbe!"), QString(), MB_OK);
  GlobalStopwatch().Start();
}

QString TimerElapsed(std::int64_t* ElapsedMs) {
  // The time is read before Stop, so the value and the text agree.
  const std::int64_t ms = GlobalStopwatch().ElapsedMilliseconds();
  if (ElapsedMs)
    *ElapsedMs = ms;
  const QString text = FormatElapsed(ms, QLocale::system().decimalPoint());
  GlobalStopwatch().Stop();
  return text;
}

QString FormatElapsed(std::int64_t Ms, const QString& DecimalSeparator) {
  // 523 gives "523ms"; 1234 gives 1.234 and then "1.234s".
  if (Ms < 1000)
    return FormatGeneral4(static_cast<double>(Ms), DecimalSeparator) + QStringLiteral("ms");
  return FormatGeneral4(static_cast<double>(Ms) / 1000.0, DecimalSeparator) + QStringLiteral("s");
}

QString FormatGeneral4(double Value, const QString& DecimalSeparator) {
  return FormatGeneral(Value, 4, 2, DecimalSeparator);
}

QString AppDir() {
  return ApplicationExeFolder();
}

void SetRealtimePriority() {
  // Real-time scheduling of a CPU-bound calculation can freeze the desktop; the high class is
  // the ceiling.
  RaiseProcessPriority();
}
