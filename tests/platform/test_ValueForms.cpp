/*
 * Tests how settings values become INI text and back. Strings are stored on one line in the first
 * form that reads back exactly, integers are read in decimal or hexadecimal, floats use a general
 * number format with a chosen separator, and dates use the short date format. Each reader returns
 * false and leaves its output untouched when it refuses the text.
 */
#include "Errors.h"
#include "IniTexts.h"
#include "ValueForms.h"

#include <QDate>
#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const double Inf = std::numeric_limits<double>::infinity();

TEST(ValueForms, TextsReadBackExactly) {
  const QStringList& texts = HardIniTexts();
  for (const QString& text : texts) {
    const QString stored = EncodeIniValue(text);
    // A stored text never contains a raw line break, so it always fits on one INI line.
    EXPECT_FALSE(stored.contains(u'\n') || stored.contains(u'\r')) << text.toStdString();
    EXPECT_EQ(DecodeIniValue(stored), text) << text.toStdString();
  }
}

// Plain text is stored as is; text that reading would change, such as outer blanks or outer
// quotes, is wrapped in double quotes. Text with control characters takes the @"…" form, where
// tab, newline, carriage return, backslash and quote are escaped.
TEST(ValueForms, TextsAreStoredInTheFirstFormThatReadsBack) {
  const struct {
    QString Value, Stored;
  } cases[] = {
      {"plain text", "plain text"},
      {"C:\\new\\temp\\", "C:\\new\\temp\\"}, // backslashes alone need nothing
      {" padded ", "\" padded \""},
      {"'single'", "\"'single'\""},
      {"\"", "\""}, // a lone quote encloses nothing
      {"a\tb\\\"\nc\r", "@\"a\\tb\\\\\\\"\\nc\\r\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeIniValue(c.Value), c.Stored) << c.Value.toStdString();
}

// Reading trims the outer blanks, then removes one matching pair of outer quotes; a quote with no
// match, or a mixed pair, stays.
TEST(ValueForms, StoredTextsFollowTheStandardReading) {
  const struct {
    QString Stored, Value;
  } cases[] = {
      {"   value with blanks   ", "value with blanks"},
      {"\"  inner  \"", "  inner  "},
      {"'  inner  '", "  inner  "},
      {"\"open", "\"open"},
      {"'mixed\"", "'mixed\""},
      // Another program's quoted value loses its quotes and nothing else; only the escaped form
      // that this system writes has its escapes undone.
      {"\"C:\\new\\table\"", "C:\\new\\table"},
      {"@\"two\\nlines \\\"q\\\" \\\\\"", "two\nlines \"q\" \\"},
      {"@\"unknown \\x escape\"", "unknown \\x escape"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeIniValue(c.Stored), c.Value) << c.Stored.toStdString();
}

TEST(ValueForms, IntegersInDecimalAndHexadecimal) {
  const struct {
    const char* Text;
    bool Ok;
    qint32 Value;
  } cases[] = {
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"$FF", true, 255},
      {"0xFFFFFFFF", true, -1}, // the full 32 bits
      {"-$1", true, -1},
      {"0x100000000", false, 0},
      {"   12   ", true, 12},
      {"+7", true, 7},
      {"-7", true, -7},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"12abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"0x", false, 0},
      {"$", false, 0},
      {"true", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    // The value -5 marks that a refused text leaves the output untouched.
    qint32 value = -5;
    EXPECT_EQ(TextToInt(QString::fromLatin1(c.Text), value), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Ok ? c.Value : -5) << c.Text; // untouched when refused
  }
}

// For example, 0.0001 stays decimal but 0.00001 becomes 1E-5, and 1e15 needs more than 15 digits,
// so it takes an exponent. ExponentDigits pads the exponent to a minimum width: 12345678 at
// precision 4 gives 1,235E07. 9999.5 at precision 4 rounds to 10000, which needs five digits, so
// it becomes 1E04.
TEST(ValueForms, GeneralNumberFormat) {
  const struct {
    double Value;
    int Precision, ExponentDigits;
    const char* Text; // with "," as the separator
  } cases[] = {
      {3.5, 15, 0, "3,5"},
      {-0.25, 15, 0, "-0,25"},
      {100, 15, 0, "100"},
      {0.0001, 15, 0, "0,0001"},
      {0.00001, 15, 0, "1E-5"},
      {1.5e-7, 15, 0, "1,5E-7"},
      {123456789012345.0, 15, 0, "123456789012345"},
      {1e15, 15, 0, "1E15"},
      {999999999999999.9, 15, 0, "1E15"}, // rounding reaches the exponent
      {-2.5e20, 15, 0, "-2,5E20"},
      {1e100, 15, 0, "1E100"},
      {0.1 + 0.2, 15, 0, "0,3"},
      {2.0 / 3.0, 15, 0, "0,666666666666667"},
      {0, 15, 0, "0"},
      {-0.0, 15, 0, "0"},
      {Inf, 15, 0, "INF"},
      {-Inf, 15, 0, "-INF"},
      {std::nan(""), 15, 0, "NAN"},
      {523, 4, 2, "523"},
      {1.234, 4, 2, "1,234"},
      {12345678, 4, 2, "1,235E07"},
      {9999.5, 4, 2, "1E04"},
      {0.000015, 4, 2, "1,5E-05"},
      {1.5e-100, 4, 2, "1,5E-100"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatGeneral(c.Value, c.Precision, c.ExponentDigits, QStringLiteral(",")),
              QString::fromLatin1(c.Text))
        << c.Value << " " << c.Precision;
  // The settings' form: 15 digits, the user's separator.
  EXPECT_EQ(FloatToText(-2.5e20), "-2" + Sep() + "5E20");
  EXPECT_EQ(FloatToText(2.0 / 3.0), FormatGeneral(2.0 / 3.0, 15, 0, Sep()));
}

TEST(ValueForms, FloatsReadInEveryFormWritten) {
  for (const double value :
       {3.5, -0.25, 1e-5, 1.5e-7, 1e15, -2.5e20, 123456789012345.0, Inf, -Inf}) {
    double read = 0;
    ASSERT_TRUE(TextToFloat(FloatToText(value), read)) << value;
    EXPECT_EQ(read, value) << FloatToText(value).toStdString();
  }
  double read = 0;
  ASSERT_TRUE(TextToFloat(FloatToText(2.0 / 3.0), read));
  // The value read is the 15-digit rounding that was written, not the exact double.
  EXPECT_EQ(read, 0.666666666666667); // 15 significant digits

  const struct {
    const char* Text;
    bool Ok;
    double Value;
  } cases[] = {
      {"2.5", true, 2.5}, // the point is read in every locale
      {"  1E3  ", true, 1000.0}, {"+7", true, 7},     {"-1e-2", true, -0.01},
      {"inf", true, Inf},        {"+INF", true, Inf}, {"-Inf", true, -Inf},
      {"abc", false, 0},         {"1.5x", false, 0},  {"", false, 0},
      {"1e", false, 0},          {"--1", false, 0},
  };
  for (const auto& c : cases) {
    double value = 9.5;
    EXPECT_EQ(TextToFloat(QString::fromLatin1(c.Text), value), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Ok ? c.Value : 9.5) << c.Text;
  }
  double nan = 0;
  EXPECT_TRUE(TextToFloat(u"nan", nan));
  EXPECT_TRUE(std::isnan(nan));
}

TEST(ValueForms, DatesInTheShortFormatWithAFourDigitYear) {
  const QDate origin(1899, 12, 30);
  for (const QDate& date : {QDate(1899, 12, 30), QDate(2024, 2, 29), QDate(2150, 7, 1),
                            QDate(1, 1, 1), QDate(9999, 12, 31), QDate(1850, 3, 4)}) {
    // Day 0 is 1899-12-30, so dates before it have negative day numbers.
    const double days = double(origin.daysTo(date));
    // The time of day is not stored; before 1899 it is the fraction below the day number.
    const QString text = DateToText(days >= 0 ? days + 0.75 : days - 0.75);
    EXPECT_TRUE(text.contains(QString::number(date.year()))) << text.toStdString();
    TDateTime read = -1;
    ASSERT_TRUE(TextToDate(text, read)) << text.toStdString();
    EXPECT_EQ(read, days) << text.toStdString();
  }
  TDateTime read = 12.0;
  EXPECT_FALSE(TextToDate(u"not a date", read));
  EXPECT_FALSE(TextToDate(u"", read));
  EXPECT_EQ(read, 12.0);
  // Day numbers outside the supported range, and NaN, throw EConvertError.
  for (const double outside : {1e9, -1e9, 2958466.0, -693594.0, std::nan("")})
    EXPECT_THROW(DateToText(outside), EConvertError) << outside;
}

} // namespace
