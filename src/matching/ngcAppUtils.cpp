#include "ngcAppUtils.h"

#include "Application.h"
#include "Errors.h"
#include "MessageBoxHost.h"
#include "Priority.h"
#include "Ticks.h"

#include <QLocale>

#include <charconv>
#include <cmath>

namespace {

TStopwatch& GlobalStopwatch() {
  static TStopwatch stopwatch;
  return stopwatch;
}

} // namespace

int CorrelationLevel(double Value) noexcept {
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
  if constexpr (!TStopwatch::IsHighResolution)
    MessageBoxShow(QStringLiteral("High resolution timer not availalbe!"), QString(), MB_OK);
  GlobalStopwatch().Start();
}

QString TimerElapsed(std::int64_t* ElapsedMs) {
  const std::int64_t ms = GlobalStopwatch().ElapsedMilliseconds();
  if (ElapsedMs)
    *ElapsedMs = ms;
  const QString text = FormatElapsed(ms, QLocale::system().decimalPoint());
  GlobalStopwatch().Stop();
  return text;
}

QString FormatElapsed(std::int64_t Ms, const QString& DecimalSeparator) {
  if (Ms < 1000)
    return FormatGeneral4(static_cast<double>(Ms), DecimalSeparator) + QStringLiteral("ms");
  return FormatGeneral4(static_cast<double>(Ms) / 1000.0, DecimalSeparator) + QStringLiteral("s");
}

QString FormatGeneral4(double Value, const QString& DecimalSeparator) {
  if (!std::isfinite(Value))
    return QString::number(Value);
  // to_chars never looks at the C locale, which a Qt application sets from the environment.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, Value, std::chars_format::general, 4);
  QString out = QString::fromLatin1(buffer, qsizetype(result.ptr - buffer));
  // "1.235e+04" -> "1.235E04", "1.5e-05" -> "1.5E-05": no plus sign, at least two digits.
  const qsizetype e = out.indexOf(QLatin1Char('e'));
  if (e >= 0) {
    const QString mantissa = out.left(e);
    QString exponent = out.mid(e + 1);
    QString sign;
    if (exponent.startsWith(QLatin1Char('+')) || exponent.startsWith(QLatin1Char('-'))) {
      if (exponent.startsWith(QLatin1Char('-')))
        sign = QStringLiteral("-");
      exponent.remove(0, 1);
    }
    while (exponent.size() > 2 && exponent.startsWith(QLatin1Char('0')))
      exponent.remove(0, 1);
    out = mantissa + QLatin1Char('E') + sign + exponent.rightJustified(2, QLatin1Char('0'));
  }
  out.replace(QLatin1Char('.'), DecimalSeparator);
  return out;
}

QString AppDir() {
  return ApplicationExeFolder();
}

void SetRealtimePriority() {
  // Real-time scheduling of a CPU-bound calculation can freeze the desktop; the high class is
  // the ceiling.
  RaiseProcessPriority();
}
