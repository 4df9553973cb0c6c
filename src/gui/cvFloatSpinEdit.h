#pragma once
// A control for entering a floating-point number: a text edit that takes only the characters of
// a number, beside a pair of up and down buttons, with a minimum, a maximum, an increment for the
// buttons and the arrow keys and a number of decimals for display.
//
// Every way of changing the value except typing keeps MinValue <= Value <= MaxValue. While the
// user types, the value follows the text unclamped; leaving the control pulls it into range.
// Numbers are read and shown with the decimal separator of the default locale (QLocale()).
//
// Keys in the edit: Up and Down step by Increment (ten increments with Ctrl or Shift); Page Up
// lowers and Page Down raises the value by ten increments; Home sets MaxValue and End MinValue.
// The mouse wheel steps by Increment a notch (ten with Ctrl), as the integer spin edits do.

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QToolButton;
class QWheelEvent;

// The value as display text: with no decimals, rounded to a whole number (ties to even);
// otherwise fixed-point with Decimals digits after the locale's decimal separator, trailing
// zeros and then a trailing separator removed (2.5 -> "2.5", 3 -> "3"). A value that rounds to
// zero is "0", whatever its sign. Other numbers have no
// text: with no decimals a NaN or an infinity raises EInvalidOperation; with decimals a NaN is
// the assertion "Float is NAN!" and an infinity "Decimal separator not found!".
QString RealToText(long double Value, uint8_t Decimals);

// True for the characters a number may hold: control characters (codes 0 to 31), '+', '-', the
// digits and the character whose code is the low byte of the locale's decimal separator.
bool IsNumberChar(QChar C);

// The text part: refuses every typed character that cannot belong to a number, with the
// system's warning beep. Pasted text is not filtered.
class TMyEdit : public QLineEdit {
  Q_OBJECT

public:
  explicit TMyEdit(QWidget* Parent = nullptr) : QLineEdit(Parent) {}
  // Told of every refused character, after the beep.
  std::function<void(QChar Refused)> OnRefused;

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void inputMethodEvent(QInputMethodEvent* Event) override;
};

// The button pair: Changing(true) for the up button, Changing(false) for the down button; they
// repeat while held and never take the focus.
class TUpDown : public QWidget {
  Q_OBJECT

public:
  explicit TUpDown(QWidget* Parent = nullptr);
  std::function<void(bool Up)> OnChanging;
  QToolButton* UpButton() const { return FUp; }
  QToolButton* DownButton() const { return FDown; }

protected:
  void resizeEvent(QResizeEvent* Event) override;

private:
  QToolButton* FUp = nullptr;
  QToolButton* FDown = nullptr;
};

class TFloatSpinEdit : public QWidget {
  Q_OBJECT

public:
  static constexpr int DefaultWidth = 75;
  static constexpr int DefaultHeight = 21;

  explicit TFloatSpinEdit(QWidget* Parent = nullptr);

  double Value() const { return FValue; }
  // Clamps X into MinValue..MaxValue (a NaN becomes MinValue); when that differs from Value,
  // stores it, shows it and fires OnChange.
  void SetValue(double X);
  // Plain fields: changing a bound does not move the value.
  double MinValue() const { return FMinValue; }
  void SetMinValue(double Value) { FMinValue = Value; }
  double MaxValue() const { return FMaxValue; }
  void SetMaxValue(double Value) { FMaxValue = Value; }
  double Increment() const { return FIncrement; }
  void SetIncrement(double Value) { FIncrement = Value; }
  // Decimals shown, 0 to 255; anything else raises ERangeError and changes nothing.
  int Decimals() const { return FDecimals; }
  void SetDecimals(int Value);

  QString ValueAsString() const;
  QString ValueAsString(uint8_t HowManyDecimals) const;

  // Passed to both children and read from the edit.
  bool Enabled() const;
  void SetEnabled(bool Value);
  QString Hint() const { return FHint; }
  void SetHint(const QString& Value);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);

  // Fired after every change of the value that shows it anew.
  std::function<void(QObject* Sender)> OnChange;

  TMyEdit* EditBox() const { return FEditBox; }
  TUpDown* UpDown() const { return FUpDown; }

  QSize sizeHint() const override;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;

private:
  double ClampValue(double X) const;
  void RefreshText();
  void EditChanged();
  bool EditKeyDown(QKeyEvent* Event);
  void UpDownChanging(bool Up);
  void WheelStep(QWheelEvent* Event);
  void ApplyHint();

  double FValue = 0;
  double FMinValue = -10;
  double FMaxValue = 10;
  double FIncrement = 0.1;
  int FDecimals = 2;
  QString FHint;
  bool FShowHint = true;
  bool FRefreshing = false;
  int FWheelRemainder = 0; // wheel units short of a notch
  TUpDown* FUpDown = nullptr;
  TMyEdit* FEditBox = nullptr;
};
