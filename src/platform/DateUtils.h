#pragma once
// Date-times as the binary files, the log and the settings store them: days since 30 December
// 1899 plus the fraction of the day, local time. The one home of the type and of its origin.

#include <QDate>
#include <QDateTime>

using TDateTime = double;

// The current local date-time.
TDateTime Now();

// Conversions between the local QDateTime and the day-count form. Times before the origin use
// the platform's convention: the whole part counts days back, the fraction still runs forward
// (-1.25 is 29 December 1899, 06:00). A value that is no day count (NaN, infinite, absurdly
// large) gives an invalid QDateTime.
TDateTime DateTimeFromQDateTime(const QDateTime& Value);
QDateTime QDateTimeFromDateTime(TDateTime Value);

// The calendar day alone: the whole part of Value counted from the origin (the fraction, the
// time of day, is dropped on either side of the origin), and the day as a whole number. A value
// that is no day count gives an invalid QDate.
QDate DateFromDateTime(TDateTime Value);
TDateTime DateTimeFromDate(const QDate& Value);
