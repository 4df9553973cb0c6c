/*
 * Tests number formatting and the floating-point spin edit: RealToText turns a long double into
 * display text with a given number of decimals, IsNumberChar decides which typed characters pass,
 * and TFloatSpinEdit keeps a clamped value that SetValue, keys, wheel, buttons, typing and focus
 * changes all act on. The fixture sets the C locale for each test, shows one control and counts
 * its OnChange calls, checking the sender each time. Tests that need another locale nest a second
 * TLocaleScope, which restores the C locale on exit before the fixture's own scope restores the
 * earlier default.
 */
#include "TestFiles.h"
#include "TestSupport.h"
#include "cvFloatSpinEdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLocale>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarn::test;

namespace {

// Runs the test body under a default locale and puts the previous one back.
class TLocaleScope {
public:
  // FPrevious is built before this body runs, so it holds the default locale as it was, and the
  // destructor puts that back.
  explicit TLocaleScope(const QLocale& Locale) { QLocale::setDefault(Locale); }
  ~TLocaleScope() { QLocale::setDefault(FPrevious); }

private:
  QLocale FPrevious;
};

class FloatSpinEditTest : public ::testing::Test {
protected:
  FloatSpinEditTest() : Locale(QLocale::c()) {
    Edit.OnChange = [this](QObject* Sender) {
      EXPECT_EQ(Sender, &Edit);
      ++Changes;
    };
    Edit.show();
  }
  QString Text() const { return Edit.EditBox()->text(); }
  void Type(const QString& Keys) { QTest::keyClicks(Edit.EditBox(), Keys); }
  void Key(Qt::Key K, Qt::KeyboardModifiers Modifiers = Qt::NoModifier) {
    QTest::keyClick(Edit.EditBox(), K, Modifiers);
  }

  // Declared before Edit so the C locale is set before the control is built, and still in force
  // while Edit is destroyed.
  TLocaleScope Locale;
  TFloatSpinEdit Edit;
  int Changes = 0;
};

} // namespace

TEST(RealToText, DisplayForms) {
  TLocaleScope c(QLocale::c());
  struct Case {
    long double Value;
    uint8_t Decimals;
    const char* Text;
  };
  const Case cases[] = {
      {2.5L, 2, "2.5"},
      {3, 2, "3"},
      {10, 2, "10"},
      {0, 2, "0"},
      {1.005L, 1, "1"},
      {-0.25L, 2, "-0.25"},
      {0.30000000000000004L, 2, "0.3"},
      {2.5L, 0, "2"},
      {3.5L, 0, "4"},
      {-2.5L, 0, "-2"},
      {-0.4L, 0, "0"},
      {1234567.891L, 3, "1234567.891"},
      {1e16L, 2, "10000000000000000"},
      // A value that rounds to zero shows no sign.
      {-0.001L, 2, "0"},
      {-0.0L, 2, "0"},
      {-0.0049L, 2, "0"},
      {-1e-17L, 5, "0"},
      {-0.005001L, 2, "-0.01"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(RealToText(k.Value, k.Decimals), QString::fromLatin1(k.Text))
        << double(k.Value) << " with " << int(k.Decimals);

  // NaN and infinity are not formatted: with 2 decimals each hits its own assertion, and NaN with
  // 0 decimals throws EInvalidOperation.
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  const long double inf = std::numeric_limits<long double>::infinity();
  EXPECT_EQ(AssertionText([&] { RealToText(nan, 2); }), QStringLiteral("Float is NAN!"));
  EXPECT_EQ(AssertionText([&] { RealToText(inf, 2); }),
            QStringLiteral("Decimal separator not found!"));
  EXPECT_THROW(RealToText(nan, 0), EInvalidOperation);

  // The locale's separator, and no group separators.
  TLocaleScope german(QLocale(QLocale::German, QLocale::Germany));
  // German uses a decimal comma and, with no grouping, 1234.5 is "1234,5", not "1.234,5".
  EXPECT_EQ(RealToText(1234.5L, 2), QStringLiteral("1234,5"));
  EXPECT_EQ(RealToText(7, 2), QStringLiteral("7"));
}

// Digits, both signs, the locale's decimal separator and control characters below 0x20 (such as
// backspace) pass; letters, the exponent 'e', space, '*', DEL and non-ASCII characters do not.
TEST(RealToText, NumberCharacters) {
  TLocaleScope c(QLocale::c());
  for (QChar ch : QStringLiteral("0123456789+-.\b\x01\x1f"))
    EXPECT_TRUE(IsNumberChar(ch)) << int(ch.unicode());
  for (QChar ch : QStringLiteral("a e,* \x7f\u00e9\u20ac"))
    EXPECT_FALSE(IsNumberChar(ch)) << int(ch.unicode());
  // Only the locale's separator counts: under German the comma passes and the period is refused.
  TLocaleScope german(QLocale(QLocale::German, QLocale::Germany));
  EXPECT_TRUE(IsNumberChar(QLatin1Char(',')));
  EXPECT_FALSE(IsNumberChar(QLatin1Char('.')));
}

TEST_F(FloatSpinEditTest, ANewControlHoldsZeroBetweenMinusTenAndTen) {
  EXPECT_EQ(Edit.Value(), 0.0);
  EXPECT_EQ(Edit.MinValue(), -10.0);
  EXPECT_EQ(Edit.MaxValue(), 10.0);
  EXPECT_EQ(Edit.Increment(), 0.1);
  EXPECT_EQ(Edit.Decimals(), 2);
  // The first text is "0.0", although SetValue(0) would show "0".
  EXPECT_EQ(Text(), QStringLiteral("0.0"));
  EXPECT_EQ(Edit.width(), 75);
  EXPECT_TRUE(Edit.Enabled());
  // 256 does not fit the uint8_t decimals count, so it is a range error and the old count of 2
  // stays.
  EXPECT_EQ(ErrorText<ERangeError>([&] { Edit.SetDecimals(256); }),
            QStringLiteral("Range check error"));
  EXPECT_EQ(Edit.Decimals(), 2);
}

TEST_F(FloatSpinEditTest, SettingTheValueClampsShowsAndFiresOnlyOnChange) {
  struct Case {
    double Set;
    double Value;
    const char* Text;
    int Changes;
  };
  // Changes is reset before each case, so each row counts the OnChange calls of one SetValue.
  // Values clamp to -10..10; NaN becomes the minimum, and since the value is already -10 nothing
  // fires. 3.14159 is kept whole but shown with 2 decimals.
  const Case cases[] = {
      {2.5, 2.5, "2.5", 1},
      {2.5, 2.5, "2.5", 0}, // the same value fires nothing
      {12, 10, "10", 1},
      {-20, -10, "-10", 1},
      {std::numeric_limits<double>::quiet_NaN(), -10, "-10", 0}, // NaN is the minimum
      {3.14159, 3.14159, "3.14", 1},
  };
  for (const Case& c : cases) {
    Changes = 0;
    Edit.SetValue(c.Set);
    EXPECT_EQ(Edit.Value(), c.Value) << c.Set;
    EXPECT_EQ(Text(), QString::fromLatin1(c.Text)) << c.Set;
    EXPECT_EQ(Changes, c.Changes) << c.Set;
  }
  EXPECT_EQ(Edit.ValueAsString(), QStringLiteral("3.14"));
  // An explicit count overrides Decimals; with 0, 2.5 gives "2" and 3.5 gives "4", as in
  // RealToText.
  EXPECT_EQ(Edit.ValueAsString(4), QStringLiteral("3.1416"));
  Edit.SetValue(2.5);
  EXPECT_EQ(Edit.ValueAsString(0), QStringLiteral("2"));
  Edit.SetValue(3.5);
  EXPECT_EQ(Edit.ValueAsString(0), QStringLiteral("4"));
}

TEST_F(FloatSpinEditTest, KeysAndButtonsStepTheValue) {
  for (int i = 0; i < 3; ++i)
    Key(Qt::Key_Up);
  EXPECT_EQ(Text(), QStringLiteral("0.3"));
  EXPECT_EQ(Changes, 3);

  struct Case {
    Qt::Key K;
    Qt::KeyboardModifiers Modifiers;
    double From, To;
  };
  // Ctrl or Shift steps by 1 instead of 0.1, PageUp lowers the value by 1 and PageDown raises it,
  // Home goes to MaxValue and End to MinValue; a step past a bound stops at it (9.95 + 0.1 gives
  // 10).
  const Case cases[] = {
      {Qt::Key_Up, Qt::NoModifier, 1, 1.1},      {Qt::Key_Down, Qt::NoModifier, 1, 0.9},
      {Qt::Key_Up, Qt::ControlModifier, 1, 2},   {Qt::Key_Up, Qt::ShiftModifier, 1, 2},
      {Qt::Key_Down, Qt::ControlModifier, 1, 0}, {Qt::Key_Down, Qt::ShiftModifier, 1, 0},
      {Qt::Key_PageUp, Qt::NoModifier, 1, 0},    {Qt::Key_PageDown, Qt::NoModifier, 1, 2},
      {Qt::Key_Home, Qt::NoModifier, 1, 10},     {Qt::Key_End, Qt::NoModifier, 1, -10},
      {Qt::Key_Up, Qt::NoModifier, 9.95, 10},    {Qt::Key_PageUp, Qt::NoModifier, -9.5, -10},
  };
  for (const Case& c : cases) {
    Edit.SetValue(c.From);
    Key(c.K, c.Modifiers);
    EXPECT_NEAR(Edit.Value(), c.To, 1e-12) << c.K << " from " << c.From;
  }
  Key(Qt::Key_Home);
  EXPECT_EQ(Text(), QStringLiteral("10"));

  // Three steps down and three up from 0 leave a tiny negative value, which shows as 0.
  Edit.SetValue(0);
  for (const Qt::Key k :
       {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up})
    Key(k);
  EXPECT_EQ(Text(), QStringLiteral("0"));

  Edit.SetValue(0);
  // A button click steps by Increment like the arrow keys; from -9.95 Down stops at -10.
  QTest::mouseClick(Edit.UpDown()->UpButton(), Qt::LeftButton);
  QTest::mouseClick(Edit.UpDown()->UpButton(), Qt::LeftButton);
  EXPECT_EQ(Text(), QStringLiteral("0.2"));
  Edit.SetValue(-9.95);
  QTest::mouseClick(Edit.UpDown()->DownButton(), Qt::LeftButton);
  EXPECT_EQ(Edit.Value(), -10.0);
  // The buttons take no focus, so clicking them leaves focus in the edit box.
  EXPECT_EQ(Edit.UpDown()->UpButton()->focusPolicy(), Qt::NoFocus);
}

// The mouse wheel steps as it does in the integer spin edits: an increment a notch (the
// fractions of a notch that a fine wheel sends add up), ten with Ctrl, within the bounds.
TEST_F(FloatSpinEditTest, TheWheelStepsTheValue) {
  // One notch is an angle delta of 120; the lambda reports whether the target accepted the event.
  const auto wheel = [](QWidget* Target, int Delta, Qt::KeyboardModifiers Modifiers) {
    const QPointF at(Target->width() / 2.0, Target->height() / 2.0);
    QWheelEvent event(at, Target->mapToGlobal(at), QPoint(), QPoint(0, Delta), Qt::NoButton,
                      Modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Target, &event);
    return event.isAccepted();
  };
  struct Case {
    int Delta;
    Qt::KeyboardModifiers Modifiers;
    double From, To;
  };
  const Case cases[] = {
      {120, Qt::NoModifier, 1, 1.1},        {-120, Qt::NoModifier, 1, 0.9},
      {240, Qt::NoModifier, 1, 1.2},        {120, Qt::ControlModifier, 1, 2},
      {-120, Qt::ControlModifier, 1, 0},    {120, Qt::NoModifier, 9.95, 10},
      {-720, Qt::ControlModifier, -5, -10},
  };
  // The same steps must happen whether the wheel turns over the edit box or over the up button.
  for (QWidget* target :
       {static_cast<QWidget*>(Edit.EditBox()), static_cast<QWidget*>(Edit.UpDown()->UpButton())}) {
    for (const Case& c : cases) {
      Edit.SetValue(c.From);
      EXPECT_TRUE(wheel(target, c.Delta, c.Modifiers));
      EXPECT_NEAR(Edit.Value(), c.To, 1e-12) << c.Delta << " from " << c.From;
    }
  }
  Edit.SetValue(0);
  Changes = 0;
  // Half a notch alone does not step; the second half completes the notch, giving 0.1 and a single
  // change.
  wheel(Edit.EditBox(), 60, Qt::NoModifier);
  EXPECT_EQ(Edit.Value(), 0.0);
  wheel(Edit.EditBox(), 60, Qt::NoModifier);
  EXPECT_EQ(Text(), QStringLiteral("0.1"));
  EXPECT_EQ(Changes, 1);
}

TEST_F(FloatSpinEditTest, TypingFollowsTheTextUnclampedUntilTheFocusLeaves) {
  Edit.EditBox()->clear();
  // A lone "-" is no number yet, so the value stays 0.
  Type(QStringLiteral("-"));
  EXPECT_EQ(Text(), QStringLiteral("-"));
  EXPECT_EQ(Edit.Value(), 0.0);
  Edit.SetMinValue(0);
  // The new minimum is not applied while typing: "-2" gives -2.
  Type(QStringLiteral("2"));
  EXPECT_EQ(Edit.Value(), -2.0); // below MinValue while typing
  EXPECT_EQ(Text(), QStringLiteral("-2"));

  // A text that changes the value is shown in the display form at once; one that keeps it stays.
  Edit.EditBox()->clear();
  // Typing ends at value 1.234, which is kept unrounded while the text shows "1.23".
  Type(QStringLiteral("1.234"));
  EXPECT_EQ(Edit.Value(), 1.234);
  EXPECT_EQ(Text(), QStringLiteral("1.23"));
  Edit.EditBox()->clear();
  // "1.5" already set 1.5 and showed "1.5"; the final "0" keeps the value, so the typed "1.50"
  // stays.
  Type(QStringLiteral("1.50"));
  EXPECT_EQ(Edit.Value(), 1.5);
  EXPECT_EQ(Text(), QStringLiteral("1.50"));

  // A letter is refused with a beep; the text stays.
  QChar refused;
  Edit.EditBox()->OnRefused = [&](QChar C) { refused = C; };
  Type(QStringLiteral("x"));
  EXPECT_EQ(refused, QLatin1Char('x'));
  EXPECT_EQ(Text(), QStringLiteral("1.50"));

  // Text that holds only number characters but is no number becomes 0.
  Edit.EditBox()->setText(QStringLiteral("1-2"));
  EXPECT_EQ(Edit.Value(), 0.0);
  EXPECT_EQ(Text(), QStringLiteral("0"));
  // Pasted text is not filtered: a number converts, the rest is 0.
  Edit.EditBox()->setText(QStringLiteral("1e1"));
  EXPECT_EQ(Edit.Value(), 10.0);
  Edit.EditBox()->setText(QStringLiteral("n1an"));
  EXPECT_EQ(Edit.Value(), 0.0);
  // Nothing of a number at all changes nothing.
  Edit.EditBox()->setText(QStringLiteral("abc"));
  EXPECT_EQ(Edit.Value(), 0.0);
  EXPECT_EQ(Text(), QStringLiteral("abc"));

  // Leaving the control pulls a typed value into range.
  Edit.EditBox()->setText(QStringLiteral("25"));
  EXPECT_EQ(Edit.Value(), 25.0);
  // A focus loss because a popup opens does not clamp; a real one (Tab) pulls 25 down to 10 and
  // reformats.
  QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason); // a context menu opening
  QApplication::sendEvent(Edit.EditBox(), &popup);
  EXPECT_EQ(Edit.Value(), 25.0);
  QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(Edit.EditBox(), &leave);
  EXPECT_EQ(Edit.Value(), 10.0);
  EXPECT_EQ(Text(), QStringLiteral("10"));
}

TEST_F(FloatSpinEditTest, TheLocalesSeparatorIsTypedAndShown) {
  // Nested in the fixture's C scope; the control reads the new default at once.
  TLocaleScope german(QLocale(QLocale::German, QLocale::Germany));
  Edit.EditBox()->clear();
  Type(QStringLiteral("2,5"));
  EXPECT_EQ(Edit.Value(), 2.5);
  EXPECT_EQ(Text(), QStringLiteral("2,5"));
  Type(QStringLiteral("."));
  EXPECT_EQ(Text(), QStringLiteral("2,5")); // refused
}

TEST_F(FloatSpinEditTest, EnabledAndHintsReachBothChildren) {
  // Enabling and hints are passed on to both the edit box and the up-down part.
  Edit.SetEnabled(false);
  EXPECT_FALSE(Edit.Enabled());
  EXPECT_FALSE(Edit.EditBox()->isEnabled());
  EXPECT_FALSE(Edit.UpDown()->isEnabled());
  Edit.SetEnabled(true);
  EXPECT_TRUE(Edit.UpDown()->isEnabled());

  Edit.SetHint(QStringLiteral("Threshold"));
  EXPECT_EQ(Edit.Hint(), QStringLiteral("Threshold"));
  EXPECT_EQ(Edit.EditBox()->toolTip(), QStringLiteral("Threshold"));
  EXPECT_EQ(Edit.UpDown()->toolTip(), QStringLiteral("Threshold"));
  // Turning hints off clears the children's tooltips but keeps the Hint text.
  Edit.SetShowHint(false);
  EXPECT_EQ(Edit.EditBox()->toolTip(), QString());
  EXPECT_EQ(Edit.Hint(), QStringLiteral("Threshold"));
}

TEST_F(FloatSpinEditTest, EnteringSelectsTheWholeText) {
  Edit.SetValue(1.25);
  Edit.EditBox()->deselect();
  QFocusEvent enter(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(Edit.EditBox(), &enter);
  // Pending events are processed before the check, so a selection made later through the event
  // queue is also seen.
  QApplication::processEvents();
  EXPECT_EQ(Edit.EditBox()->selectedText(), QStringLiteral("1.25"));
}
