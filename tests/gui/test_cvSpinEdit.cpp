/*
 * Checks the spin controls through their setters, stepping, typed keys and a focus-out sent by
 * hand. TSpinEditBase keeps values that are set or stepped within its bounds, but lets typed text
 * go past them until focus leaves. TVexaSpinEdit colours its Base palette entry and withholds
 * OnChange while the value is out of range. TVexaSpinEditSplit lays out a label, the box and a
 * second label in one row whose width follows the captions and the font. Each test builds its own
 * controls, so no state is shared between them.
 */
#include "TestFiles.h"
#include "TestSupport.h"
#include "cvSpinEdit.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Sends a tab focus-out straight to the widget, so the control reacts as if the user had left it,
// without a shown window or real focus.
void Leave(QWidget& Widget) {
  QFocusEvent leave(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(&Widget, &leave);
}

QColor BaseColour(const QWidget& Widget) {
  return Widget.palette().color(QPalette::Base);
}

} // namespace

TEST(SpinEditBase, BoundsHoldForSetAndStepsWhileTypingMayLeaveThem) {
  TSpinEditBase spin;
  int changes = 0;
  // Counts OnChange calls and checks that each one names the spin itself as sender.
  spin.OnChange = [&](QObject* Sender) {
    EXPECT_EQ(Sender, &spin);
    ++changes;
  };
  // Equal bounds (both 0 at first) are no limit.
  spin.SetValue(-12345);
  EXPECT_EQ(spin.Value(), -12345);
  EXPECT_EQ(changes, 1);

  spin.SetMinValue(1);
  spin.SetMaxValue(100);
  EXPECT_EQ(spin.Value(), -12345); // a new bound does not move the value
  // 150 is above the maximum of 100, so 100 is stored, and stepping up from there stays at 100.
  // Then 2 stepped down by 5 would give -3, which the minimum raises to 1.
  spin.SetValue(150);
  EXPECT_EQ(spin.Value(), 100);
  spin.stepBy(1);
  EXPECT_EQ(spin.Value(), 100);
  spin.SetValue(2);
  spin.stepBy(-5);
  EXPECT_EQ(spin.Value(), 1);

  spin.selectAll();
  // The typed text replaces the selection and 250 stands while focus stays, although it is above
  // 100; only the focus-out pulls it back to the maximum.
  QTest::keyClicks(&spin, QStringLiteral("250"));
  EXPECT_EQ(spin.Value(), 250);
  Leave(spin);
  EXPECT_EQ(spin.Value(), 100);

  // Steps never overflow.
  spin.SetMinValue(0);
  spin.SetMaxValue(0);
  // With equal bounds nothing clamps, so the step alone must stop at the int maximum rather than
  // wrap past it.
  spin.SetValue(std::numeric_limits<int>::max() - 1);
  spin.stepBy(5);
  EXPECT_EQ(spin.Value(), std::numeric_limits<int>::max());
}

TEST(VexaSpinEdit, OutOfRangeTurnsOrangeAndWithholdsOnChange) {
  struct Case {
    int Min, Max, Value;
    bool OutOfRange;
  };
  // Each row gives the bounds, the value the box's own setter receives, and whether the control
  // must call that value out of range.
  const Case cases[] = {
      {0, 100, 150, false}, // the upper bound counts only when both bounds are nonzero
      {0, 100, -1, true},   {1, 100, 150, true}, {1, 100, 0, true},
      {1, 100, 50, false},  {0, 0, -1, true}, // with both bounds 0 a negative value is out
      {0, 0, 5, false},
  };
  for (const Case& c : cases) {
    TVexaSpinEdit spin;
    spin.SetMinValue(c.Min);
    spin.SetMaxValue(c.Max);
    spin.setValue(20); // as typing does: the box's own setter, without the bounds
    // The colour before any out-of-range value is kept as the window colour to compare against.
    const QColor window = BaseColour(spin);
    int changes = 0;
    spin.OnChange = [&](QObject*) { ++changes; };
    spin.setValue(c.Value);
    const std::string name =
        std::to_string(c.Min) + ".." + std::to_string(c.Max) + ": " + std::to_string(c.Value);
    EXPECT_EQ(spin.OutOfRange(), c.OutOfRange) << name;
    EXPECT_EQ(changes, c.OutOfRange ? 0 : 1) << name;
    if (c.OutOfRange) {
      EXPECT_EQ(spin.Color(), TVexaSpinEdit::OutOfRangeColor) << name;
      EXPECT_EQ(BaseColour(spin), QColor(255, 120, 0)) << name;
    } else {
      EXPECT_EQ(spin.Color(), TVexaSpinEdit::WindowColor) << name;
      EXPECT_EQ(BaseColour(spin), window) << name;
    }
  }

  // Back in range: the window colour returns and OnChange fires.
  TVexaSpinEdit spin;
  spin.SetMinValue(1);
  spin.SetMaxValue(100);
  int changes = 0;
  spin.OnChange = [&](QObject*) { ++changes; };
  spin.selectAll();
  // Each key press sets a value: 1 and 15 fire OnChange, while 150 only turns the box orange,
  // which gives the count of 2.
  QTest::keyClicks(&spin, QStringLiteral("150")); // 1 and 15 are in range, 150 is not
  EXPECT_EQ(spin.Color(), TVexaSpinEdit::OutOfRangeColor);
  EXPECT_EQ(changes, 2);
  changes = 0;
  spin.SetValue(50);
  EXPECT_EQ(spin.Color(), TVexaSpinEdit::WindowColor);
  EXPECT_EQ(changes, 1);
}

TEST(VexaSpinEditSplit, ARowOfLabelNumberLabelAsWideAsItsContent) {
  TVexaSpinEditSplit split;
  EXPECT_EQ(split.height(), 22);
  EXPECT_EQ(split.Caption1(), QStringLiteral("Front label"));
  EXPECT_EQ(split.Caption2(), QStringLiteral("%"));
  EXPECT_EQ(split.Spin()->objectName(), QStringLiteral("Spin"));
  EXPECT_EQ(split.LabelFront()->objectName(), QStringLiteral("LabelFront"));
  EXPECT_EQ(split.LabelEnd()->objectName(), QStringLiteral("LabelEnd"));
  EXPECT_EQ(split.Spin()->width(), 50);
  EXPECT_EQ(split.Spin()->MinValue(), 0);
  EXPECT_EQ(split.Spin()->MaxValue(), 0);
  split.show();

  // The row must be the front label at the left edge, then the box, then the end label, with the
  // widget 2 pixels wider than the end label reaches and its size hint equal to its width.
  const auto checkRow = [&] {
    const QRect front = split.LabelFront()->geometry();
    const QRect spin = split.Spin()->geometry();
    const QRect end = split.LabelEnd()->geometry();
    EXPECT_EQ(front.left(), 0);
    EXPECT_GT(spin.left(), front.right());
    EXPECT_GT(end.left(), spin.right());
    EXPECT_EQ(split.width(), end.left() + end.width() + 2);
    EXPECT_EQ(split.sizeHint().width(), split.width());
  };
  checkRow();
  const int narrow = split.width();
  split.SetCaption2(QStringLiteral("percent of the whole image"));
  checkRow();
  EXPECT_GT(split.width(), narrow);
  split.SetCaption1(QStringLiteral("Threshold"));
  checkRow();
  // A 30-pixel font makes the labels bigger, and the row must still fit exactly.
  QFont big = split.font();
  big.setPixelSize(30);
  split.setFont(big);
  checkRow();

  split.SetValue(42);
  EXPECT_EQ(split.Spin()->Value(), 42);
  EXPECT_EQ(split.Value(), 42);
}
