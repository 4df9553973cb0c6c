#include "DateUtils.h"

#include <QDate>
#include <QTime>

#include <cmath>

namespace {

const QDate& Origin() {
  static const QDate origin(1899, 12, 30);
  return origin;
}

constexpr double MsPerDay = 86'400'000.0;

} // namespace

TDateTime Now() {
  return DateTimeFromQDateTime(QDateTime::currentDateTime());
}

TDateTime DateTimeFromQDateTime(const QDateTime& Value) {
  const QDateTime local = Value.toLocalTime();
  const double days = static_cast<double>(Origin().daysTo(local.date()));
  const double fraction = local.time().msecsSinceStartOfDay() / MsPerDay;
  return days >= 0 ? days + fraction : days - fraction;
}

QDateTime QDateTimeFromDateTime(TDateTime Value) {
  const double whole = std::trunc(Value);
  const double fraction = std::fabs(Value - whole);
  const int ms = static_cast<int>(std::llround(fraction * MsPerDay));
  QDate date = Origin().addDays(static_cast<qint64>(whole));
  // A fraction that rounds up to a whole day belongs to the next day.
  if (ms >= 86'400'000)
    return QDateTime(date.addDays(1), QTime(0, 0), Qt::LocalTime);
  return QDateTime(date, QTime::fromMSecsSinceStartOfDay(ms), Qt::LocalTime);
}
