/*
 * Converts the values an INI file stores to and from text: texts with quoting and escapes, 32-bit
 * integers in decimal or hex, floats in the general number format, and dates in the user's short
 * format. The text encoder depends on the decoder, because it keeps a plain value only when
 * decoding gives it back. Floats go through std::to_chars and std::from_chars with a point, and
 * the user's decimal separator is swapped in after writing and out before reading. Dates go
 * through QLocale with a four-digit-year version of the short format.
 */
#include "ValueForms.h"

#include "Errors.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// ---- Texts
// ----------------------------------------------------------------------------------------

// The mark of the escaped form: '@', then the text between double quotes.
constexpr char16_t EscapedMark = u'@';

// Reverses Escape on the text between the quotes. Only \\, \", \n, \r and \t are decoded. Any
// other backslash, and a lone one at the end, is kept, so a\qb stays a\qb.
QString Unescape(QStringView Inner) {
  QString out;
  out.reserve(Inner.size());
  for (qsizetype i = 0; i < Inner.size(); ++i) {
    const QChar c = Inner[i];
    if (c == u'\\' && i + 1 < Inner.size()) {
      const QChar n = Inner[i + 1];
      if (n == u'\\' || n == u'"') {
        out += n;
        ++i;
        continue;
      }
      if (n == u'n' || n == u'r' || n == u't') {
        out += n == u'n' ? u'\n' : n == u'r' ? u'\r' : u'\t';
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Backslashes are doubled as well, so Unescape, which reads two characters at a time, never takes
// an escaped backslash for the start of another escape: backslash then n becomes @"a\\n".
QString Escape(const QString& Value) {
  QString out;
  out.reserve(Value.size() + 8);
  out += EscapedMark;
  out += u'"';
  for (const QChar c : Value) {
    switch (c.unicode()) {
    case '\\':
      out += u"\\\\";
      break;
    case '"':
      out += u"\\\"";
      break;
    case '\n':
      out += u"\\n";
      break;
    case '\r':
      out += u"\\r";
      break;
    case '\t':
      out += u"\\t";
      break;
    default:
      out += c;
    }
  }
  out += u'"';
  return out;
}

// ---- Numbers ------------------------------------------------------------------------------------

int HexDigit(QChar C) {
  const char16_t u = C.unicode();
  if (u >= '0' && u <= '9')
    return u - '0';
  if (u >= 'a' && u <= 'f')
    return u - 'a' + 10;
  if (u >= 'A' && u <= 'F')
    return u - 'A' + 10;
  return -1;
}

QString SystemDecimalSeparator() {
  return QLocale::system().decimalPoint();
}

// ---- Dates --------------------------------------------------------------------------------------

// The day counts of 1 January of the year 1 less one and of 1 January 10000: the dates between
// them are the ones a date text can hold.
constexpr double DayBeforeFirstDate = -693594.0;
constexpr double DayAfterLastDate = 2958466.0;

QString SystemDateFormat() {
  return QLocale::system().dateFormat(QLocale::ShortFormat);
}

QString WideYearDateFormat() {
  static const QRegularExpression twoDigitYear(QStringLiteral("(?<!y)yy(?!y)"));
  return SystemDateFormat().replace(twoDigitYear, QStringLiteral("yyyy"));
}

} // namespace

QString EncodeIniValue(const QString& Value) {
  if (Value.contains(u'\n') || Value.contains(u'\r'))
    return Escape(Value);
  // Example: " x" decodes (trimmed) to "x", so it is stored as "\" x\"". Decoding that text finds
  // no outer blanks, then strips the quote pair and gives back " x".
  return DecodeIniValue(Value) == Value ? Value : u'"' + Value + u'"';
}

QString DecodeIniValue(QStringView Stored) {
  const QStringView v = Stored.trimmed();
  // The escaped form is tested before plain quotes, so @"..." is never read as a quoted text.
  // Three characters, @"", is the shortest form and stands for the empty text.
  if (v.size() >= 3 && v[0] == EscapedMark && v[1] == u'"' && v.back() == u'"')
    return Unescape(v.mid(2, v.size() - 3));
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == u'"' || v.front() == u'\''))
    return v.mid(1, v.size() - 2).toString();
  return v.toString();
}

bool TextToInt(QStringView Text, qint32& Value) {
  QStringView s = Text.trimmed();
  bool negative = false;
  if (!s.isEmpty() && (s.front() == u'-' || s.front() == u'+')) {
    negative = s.front() == u'-';
    s = s.mid(1);
  }
  if (s.isEmpty())
    return false;
  // A sign may come before either prefix. A bare "0x" fails the size test, falls to the decimal
  // loop and fails on the x.
  if (s.front() == u'$' || (s.size() > 2 && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X'))) {
    s = s.mid(s.front() == u'$' ? 1 : 2);
    if (s.isEmpty())
      return false;
    quint64 v = 0;
    for (const QChar c : s) {
      const int d = HexDigit(c);
      if (d < 0)
        return false;
      v = v * 16 + quint64(d);
      // Checked after every digit, so leading zeros pass but a ninth significant digit fails at
      // once.
      if (v > 0xFFFFFFFFu)
        return false;
    }
    // The sign is applied with wrapping 32-bit unsigned arithmetic: "-$1" gives 0 - 1 =
    // 0xFFFFFFFF, stored as -1. "$80000000" gives -2147483648.
    const quint32 u = negative ? 0u - quint32(v) : quint32(v);
    Value = static_cast<qint32>(u);
    return true;
  }
  qint64 v = 0;
  for (const QChar c : s) {
    if (c < u'0' || c > u'9')
      return false;
    v = v * 10 + (c.unicode() - '0');
    // The limit is 2^31 rather than INT32_MAX, so "-2147483648" can pass. A positive 2147483648 is
    // refused by the check after the sign.
    if (v > qint64(1) << 31)
      return false;
  }
  if (negative)
    v = -v;
  if (v > INT32_MAX)
    return false;
  Value = static_cast<qint32>(v);
  return true;
}

QString FormatGeneral(double Value, int Precision, int ExponentDigits,
                      const QString& DecimalSeparator) {
  if (std::isnan(Value))
    return QStringLiteral("NAN");
  if (std::isinf(Value))
    return Value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
  // This also catches -0.0, which compares equal to 0, so "-0" never appears.
  if (Value == 0)
    return QStringLiteral("0");
  // to_chars never looks at the C locale, which a Qt application sets from the environment; its
  // general form is the one above with a lower-case "e", a plus sign and two exponent digits.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, Value, std::chars_format::general, Precision);
  QString out = QString::fromLatin1(buffer, qsizetype(result.ptr - buffer));
  // Example with ExponentDigits 0: "1.5e+20" loses its sign and becomes "1.5E20", and "1e-05"
  // drops its zero and becomes "1E-5". With 2, "1.5e-05" keeps "05" and the minus, giving
  // "1.5E-05".
  const qsizetype e = out.indexOf(u'e');
  if (e >= 0) {
    QString exponent = out.mid(e + 1);
    const bool negative = exponent.startsWith(u'-');
    exponent.remove(0, 1); // the sign
    // std::max keeps at least one exponent digit when ExponentDigits is 0.
    while (exponent.size() > std::max(ExponentDigits, 1) && exponent.startsWith(u'0'))
      exponent.remove(0, 1);
    out = out.left(e) + u'E' + (negative ? QStringLiteral("-") : QString()) +
          exponent.rightJustified(ExponentDigits, u'0');
  }
  // The separator goes in last, so the exponent handling above works on to_chars' own text, which
  // holds only 'e' and '.'.
  out.replace(u'.', DecimalSeparator);
  return out;
}

QString FloatToText(double Value) {
  return FormatGeneral(Value, 15, 0, SystemDecimalSeparator());
}

bool TextToFloat(QStringView Text, double& Value) {
  QString s = Text.trimmed().toString();
  if (s.isEmpty())
    return false;
  const QString upper = s.toUpper();
  if (upper == u"INF" || upper == u"+INF" || upper == u"-INF") {
    // A "+INF" has no minus, so it gives positive infinity just as "INF" does.
    Value = upper.startsWith(u'-') ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (upper == u"NAN") {
    Value = std::nan("");
    return true;
  }
  const QString separator = SystemDecimalSeparator();
  // Both forms are read: with a comma separator, "1,5" and "1.5" both give 1.5.
  if (separator != u".")
    s.replace(separator, QStringLiteral("."));
  // from_chars takes a leading minus but no plus.
  if (s.startsWith(u'+'))
    s.remove(0, 1);
  QByteArray bytes;
  bytes.reserve(s.size());
  for (const QChar c : s) {
    const char16_t u = c.unicode();
    // Only ASCII digits and number characters pass, so each QChar becomes one byte. A blank inside
    // the number, or any letter other than e, fails here.
    if (!((u >= '0' && u <= '9') || u == '.' || u == '-' || u == '+' || u == 'e' || u == 'E'))
      return false;
    bytes += char(u);
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(bytes.constData(), bytes.constData() + bytes.size(), v);
  // The whole buffer must be consumed, so "1.5e" or trailing text fails instead of giving a
  // partial number. A value out of range fails through ec.
  if (ec != std::errc() || end != bytes.constData() + bytes.size())
    return false;
  Value = v;
  return true;
}

QString DateToText(TDateTime Value) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(Value > DayBeforeFirstDate && Value < DayAfterLastDate))
    throw EConvertError(QStringLiteral("Invalid argument to date encode"));
  return QLocale::system().toString(DateFromDateTime(Value), WideYearDateFormat());
}

bool TextToDate(QStringView Text, TDateTime& Value) {
  const QString s = Text.trimmed().toString();
  if (s.isEmpty())
    return false;
  const QLocale locale = QLocale::system();
  // The four-digit form is tried first, so a text written by DateToText keeps its exact year.
  QDate date = locale.toDate(s, WideYearDateFormat());
  if (!date.isValid()) {
    date = locale.toDate(s, SystemDateFormat());
    if (!date.isValid())
      return false;
    // The two-digit year is put in windowStart's century and moved on by 100 if that is earlier.
    // With windowStart 1975, "80" gives 1980, and "50" gives 1950 and then 2050.
    const int windowStart = QDate::currentDate().year() - 50;
    int year = windowStart / 100 * 100 + date.year() % 100;
    if (year < windowStart)
      year += 100;
    date = QDate(year, date.month(), date.day());
    // The day may not exist in the new year, for example 29 February, so validity is checked
    // again.
    if (!date.isValid())
      return false;
  }
  Value = DateTimeFromDate(date);
  return true;
}
