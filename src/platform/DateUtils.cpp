#include "DateUtils.h"

#include <QDate>
#include <QTime>

#include <cmath>
#include <cstdint>
#include <ctime>

namespace {

const QDate& Origin() {
  static const QDate origin(1899, 12, 30);
  return origin;
}

constexpr double MsPerDay = 86'400'000.0;
// Far beyond any date QDate can hold (about 2^31 days); a value past it is no date.
constexpr double MaxDays = 1e12;
// 1 January 1970 as a day count.
constexpr int64_t UnixEpochDay = 25569;

} // namespace

TDateTime Now() {
  // Logging stamps every line, so this must be cheap: converting through QDateTime asks the
  // system for the time-zone file on every call. The offset from UTC is looked up once per
  // second and thread instead; a change of the zone's rules or setting shows within a second.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  thread_local time_t cachedSecond = -1;
  thread_local long cachedOffset = 0;
  if (now.tv_sec != cachedSecond) {
    tzset();
    tm local{};
    localtime_r(&now.tv_sec, &local);
    cachedOffset = local.tm_gmtoff;
    cachedSecond = now.tv_sec;
  }
  const int64_t localSeconds = static_cast<int64_t>(now.tv_sec) + cachedOffset;
  const int64_t day = localSeconds >= 0 ? localSeconds / 86400 : (localSeconds - 86399) / 86400;
  const double fraction =
      (static_cast<double>(localSeconds - day * 86400) + now.tv_nsec / 1e9) / 86400.0;
  return static_cast<double>(day + UnixEpochDay) + fraction;
}

QDate DateFromDateTime(TDateTime Value) {
  // A value read from a damaged file may be no day count at all; converting it to an integer
  // would be undefined.
  if (!std::isfinite(Value) || std::fabs(Value) > MaxDays)
    return QDate();
  return Origin().addDays(static_cast<qint64>(std::trunc(Value)));
}

TDateTime DateTimeFromDate(const QDate& Value) {
  return static_cast<double>(Origin().daysTo(Value));
}

TDateTime DateTimeFromQDateTime(const QDateTime& Value) {
  const QDateTime local = Value.toLocalTime();
  const double days = DateTimeFromDate(local.date());
  const double fraction = local.time().msecsSinceStartOfDay() / MsPerDay;
  return days >= 0 ? days + fraction : days - fraction;
}

QDateTime QDateTimeFromDateTime(TDateTime Value) {
  if (!std::isfinite(Value) || std::fabs(Value) > MaxDays)
    return QDateTime();
  const double whole = std::trunc(Value);
  const double fraction = std::fabs(Value - whole);
  const int ms = static_cast<int>(std::llround(fraction * MsPerDay));
  const QDate date = DateFromDateTime(whole);
  // A fraction that rounds up to a whole day belongs to the next day.
  if (ms >= 86'400'000)
    return QDateTime(date.addDays(1), QTime(0, 0), Qt::LocalTime);
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(ms), Qt::LocalTime);
}
