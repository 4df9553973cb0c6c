#pragma once
// The text forms of typed values: how the INI file class stores texts, integers, floats and
// dates and what it accepts on reading, and the general number format that the tools show times
// in. Reading is lenient where other programs write differently; writing gives one form.

#include "DateUtils.h"

#include <QString>
#include <QStringView>

// ---- Texts as INI values ------------------------------------------------------------------------

// The stored form of Value. A text that reads back as it is stays as it is. A text with a line
// break (which would start a new key or section) is stored as @"..." with \\, \", \n, \r and \t
// escapes. Any other text that would not read back as it is (blanks at either end, enclosing
// quotes, the escaped form's look) goes between double quotes.
QString EncodeIniValue(const QString& Value);

// A stored value as a reader sees it: blanks around it dropped; the escaped form above decoded;
// otherwise one pair of enclosing quotes (double or single) removed and nothing else changed, so
// another program's quoted "C:\new\table" keeps its backslashes.
QString DecodeIniValue(QStringView Stored);

// ---- Integers -----------------------------------------------------------------------------------

// Decimal with an optional sign, or hexadecimal after "$", "0x" or "0X"; blanks around are
// allowed. Hexadecimal takes the full 32 bits, so "$FFFFFFFF" is -1 (system colours are stored
// that way). False, Value unchanged, for anything else and for numbers outside qint32.
[[nodiscard]] bool TextToInt(QStringView Text, qint32& Value);

// ---- Floats -------------------------------------------------------------------------------------

// The general number format: Precision significant digits, trailing zeros and an unneeded
// separator dropped, DecimalSeparator in place of the point. Fixed notation while the decimal
// exponent of the rounded value lies in -4..Precision-1, otherwise scientific with an "E", no
// plus sign and at least ExponentDigits exponent digits ("1.5E20" and "1E-5" for 0, "1.235E04"
// and "1.5E-05" for 2). "NAN", "INF" and "-INF" for the values that are not finite; zero of
// either sign is "0".
QString FormatGeneral(double Value, int Precision, int ExponentDigits,
                      const QString& DecimalSeparator);

// The float form of the INI file: 15 significant digits, exponent form outside 1E-4..1E15, the
// user's decimal separator.
QString FloatToText(double Value);

// Reads the user's decimal separator and the point, a sign, an exponent, blanks around, and
// INF, +INF, -INF and NAN in any case. False, Value unchanged, for anything else.
[[nodiscard]] bool TextToFloat(QStringView Text, double& Value);

// ---- Dates --------------------------------------------------------------------------------------

// The date part of Value in the user's short date format with the year always in four digits
// (a two-digit year would read back in the wrong century outside a hundred-year window). Raises
// EConvertError "Invalid argument to date encode" outside the years 1 to 9999 and for NaN.
QString DateToText(TDateTime Value);

// Reads the form DateToText writes, and the user's own short format with a two-digit year,
// placed in the hundred years that start 50 years before today. The result is a whole day.
// False, Value unchanged, for anything else.
[[nodiscard]] bool TextToDate(QStringView Text, TDateTime& Value);
