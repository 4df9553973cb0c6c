#pragma once
// Integer spin edits of the support library.
//
// TSpinEditBase is the integer spin edit they share: a spin box whose bounds are advisory while
// the user types. MinValue and MaxValue limit the value only when they differ (both 0, the
// default, means no limit); within that, SetValue, the buttons and the arrow keys keep the value
// in range, typing may go outside it, and leaving the control pulls the value back. Every change
// of the value calls the virtual Change, which fires OnChange.
//
// TVexaSpinEdit turns orange and withholds OnChange while its value is out of range: above
// MaxValue when both bounds are nonzero, below MinValue always (so with both bounds 0 a negative
// value counts as out of range).
//
// TVexaSpinEditSplit is a borderless panel with a row of a front label ("Front label"), a
// TVexaSpinEdit 50 pixels wide and an end label ("%"), as wide as its content.

#include "Graphics.h"

#include <QFrame>
#include <QSpinBox>
#include <QString>

#include <functional>

class QLabel;

class TSpinEditBase : public QSpinBox {
  Q_OBJECT

public:
  explicit TSpinEditBase(QWidget* Parent = nullptr);

  int Value() const { return value(); }
  // The value pulled into MinValue..MaxValue when those differ.
  void SetValue(int Value);
  // Changing a bound does not move the value.
  int MinValue() const { return FMinValue; }
  void SetMinValue(int Value);
  int MaxValue() const { return FMaxValue; }
  void SetMaxValue(int Value);
  int Increment() const { return singleStep(); }
  void SetIncrement(int Value) { setSingleStep(Value); }
  // Value pulled into the bounds, as SetValue does.
  int CheckValue(int Value) const;

  // The background colour, 0x00BBGGRR, or WindowColor for the system's colour of edit fields.
  static constexpr TColor WindowColor = static_cast<TColor>(0xFF000005);
  TColor Color() const { return FColor; }
  void SetColor(TColor Value);

  std::function<void(QObject* Sender)> OnChange;

  void stepBy(int Steps) override;

protected:
  // Runs after every change of the value; fires OnChange.
  virtual void Change();
  StepEnabled stepEnabled() const override;
  void focusOutEvent(QFocusEvent* Event) override;

private:
  int FMinValue = 0;
  int FMaxValue = 0;
  TColor FColor = WindowColor;
};

class TVexaSpinEdit : public TSpinEditBase {
  Q_OBJECT

public:
  // Red 255, green 120, blue 0.
  static constexpr TColor OutOfRangeColor = RGB(255, 120, 0);

  explicit TVexaSpinEdit(QWidget* Parent = nullptr) : TSpinEditBase(Parent) {}
  // Whether Value counts as out of range (see above).
  bool OutOfRange() const;

protected:
  void Change() override;
};

class TVexaSpinEditSplit : public QFrame {
  Q_OBJECT

public:
  static constexpr int DefaultHeight = 22;
  static constexpr int SpinWidth = 50;

  explicit TVexaSpinEditSplit(QWidget* Parent = nullptr);

  TVexaSpinEdit* Spin() const { return FSpin; }
  QLabel* LabelFront() const { return FLabelFront; }
  QLabel* LabelEnd() const { return FLabelEnd; }
  // The label texts; setting either lays the row out again.
  QString Caption1() const;
  void SetCaption1(const QString& Value);
  QString Caption2() const;
  void SetCaption2(const QString& Value);
  int Value() const { return FSpin->Value(); }
  void SetValue(int Value) { FSpin->SetValue(Value); }

  QSize sizeHint() const override;

protected:
  bool event(QEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  // Places front label, spin and end label in a row and makes the panel as wide as they are.
  void LayoutRow();

  TVexaSpinEdit* FSpin = nullptr;
  QLabel* FLabelFront = nullptr;
  QLabel* FLabelEnd = nullptr;
  bool FInitialized = false;
};
