#pragma once
// Date-times as the binary files and the log store them: days since 30 December 1899 plus the
// fraction of the day, local time.

#include <QDateTime>

using TDateTime = double;

// The current local date-time.
TDateTime Now();

// Conversions between the local QDateTime and the day-count form. Times before the origin use
// the platform's convention: the whole part counts days back, the fraction still runs forward
// (-1.25 is 29 December 1899, 06:00).
TDateTime DateTimeFromQDateTime(const QDateTime& Value);
QDateTime QDateTimeFromDateTime(TDateTime Value);
