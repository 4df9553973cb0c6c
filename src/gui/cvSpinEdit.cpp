/*
 * Implements a spin box that keeps its bounds in its own fields, a variant that marks out-of-range
 * values with a colour, and a row widget that places a front label, that spin box and an end label
 * by hand. The QSpinBox underneath accepts any int. CheckValue clamps only in SetValue, stepping
 * and focus loss, and equal bounds mean no bounds at all. TVexaSpinEdit's Change colours an
 * out-of-range value and passes only in-range values on to the base Change. The row recomputes the
 * children's geometry and resizes itself to fit after captions, font, parent, size or the first
 * show change.
 */
#include "cvSpinEdit.h"

#include "cvIniFile.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cstdint>
#include <limits>

// ---- TSpinEditBase ----------------------------------------------------------------------------

TSpinEditBase::TSpinEditBase(QWidget* Parent) : QSpinBox(Parent) {
  // The box itself takes any integer, so that a typed value may leave the bounds for a while.
  setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  setValue(0);
  connect(this, &QSpinBox::valueChanged, this, [this] { Change(); });
}

int TSpinEditBase::CheckValue(int Value) const {
  // Equal bounds switch clamping off. With bounds 5 and 10, for example, 3 becomes 5 and 12
  // becomes 10.
  if (FMaxValue == FMinValue)
    return Value;
  if (Value < FMinValue)
    return FMinValue;
  return Value > FMaxValue ? FMaxValue : Value;
}

void TSpinEditBase::SetValue(int Value) {
  setValue(CheckValue(Value));
}

void TSpinEditBase::SetMinValue(int Value) {
  FMinValue = Value;
  update();
}

void TSpinEditBase::SetMaxValue(int Value) {
  FMaxValue = Value;
  update();
}

void TSpinEditBase::stepBy(int Steps) {
  // Computed in 64 bits so value plus Steps times singleStep cannot overflow. One step above
  // INT_MAX clamps to INT_MAX, and CheckValue then applies the control's own bounds.
  const int64_t target = int64_t{value()} + int64_t{Steps} * singleStep();
  const auto bounded = static_cast<int>(std::clamp<int64_t>(target, std::numeric_limits<int>::min(),
                                                            std::numeric_limits<int>::max()));
  SetValue(bounded);
  // Selects the text after each step, so typing replaces the new value.
  selectAll();
}

QAbstractSpinBox::StepEnabled TSpinEditBase::stepEnabled() const {
  if (isReadOnly())
    return StepNone;
  if (FMaxValue == FMinValue)
    return StepUpEnabled | StepDownEnabled;
  StepEnabled enabled = StepNone;
  // Uses the larger and the smaller of the two bounds, whichever field holds them.
  if (value() < std::max(FMinValue, FMaxValue))
    enabled |= StepUpEnabled;
  if (value() > std::min(FMinValue, FMaxValue))
    enabled |= StepDownEnabled;
  return enabled;
}

void TSpinEditBase::focusOutEvent(QFocusEvent* Event) {
  QSpinBox::focusOutEvent(Event);
  // A typed value may leave the bounds while editing; focus loss pulls it back in, which fires
  // valueChanged only when the value actually moves.
  if (CheckValue(value()) != value())
    SetValue(value());
}

void TSpinEditBase::Change() {
  if (OnChange)
    OnChange(this);
}

void TSpinEditBase::SetColor(TColor Value) {
  FColor = Value;
  QPalette palette = this->palette();
  palette.setBrush(QPalette::Base,
                   Value == WindowColor
                       ? QApplication::palette(this).brush(QPalette::Base)
                       : QBrush(QColor(GetRValue(Value), GetGValue(Value), GetBValue(Value))));
  setPalette(palette);
}

// ---- TVexaSpinEdit ----------------------------------------------------------------------------

bool TVexaSpinEdit::OutOfRange() const {
  const int v = Value();
  // The upper bound counts only when neither bound is zero; the lower bound always counts, so
  // bounds 0 and 0 flag any negative value.
  if (MaxValue() != 0 && MinValue() != 0 && v > MaxValue())
    return true;
  return v < MinValue();
}

void TVexaSpinEdit::Change() {
  // An out-of-range value is only coloured; OnChange does not fire for it.
  if (OutOfRange()) {
    SetColor(OutOfRangeColor);
    return;
  }
  SetColor(WindowColor);
  TSpinEditBase::Change();
}

// ---- TVexaSpinEditSplit -----------------------------------------------------------------------

namespace {

// Gaps around the children, as their margins: the front label keeps 6 pixels to the number, the
// number and the end label 3 on each side.
constexpr int FrontRightMargin = 6;
constexpr int SideMargin = 3;
// Insets only the front label, at the top and the bottom.
constexpr int LabelVerticalMargin = 3;

// The labelled spin edit stores its number; the other spin edits are spin boxes, which the base
// persister stores.
const bool SpinEditSplitKind = TIniFileVCL::RegisterKind<TVexaSpinEditSplit>(
    [](TIniFileApp& Ini, TVexaSpinEditSplit& Comp, const QString& Section, const QString& Ident) {
      // Only the number is stored; captions and bounds are not.
      Ini.WriteInteger(Section, Ident, Comp.Value());
    },
    [](TIniFileApp& Ini, TVexaSpinEditSplit& Comp, const QString& Section, const QString& Ident) {
      // A missing key reads as 0.
      Comp.SetValue(Ini.ReadInteger(Section, Ident, 0));
    });

} // namespace

TVexaSpinEditSplit::TVexaSpinEditSplit(QWidget* Parent) : QFrame(Parent) {
  (void)SpinEditSplitKind;
  setFrameShape(QFrame::NoFrame);

  FLabelFront = new QLabel(QStringLiteral("Front label"), this);
  FLabelFront->setObjectName(QStringLiteral("LabelFront"));
  FLabelFront->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  FSpin = new TVexaSpinEdit(this);
  FSpin->setObjectName(QStringLiteral("Spin"));
  FSpin->SetMinValue(0);
  // Equal bounds of 0 leave the inner spin box unclamped, according to CheckValue.
  FSpin->SetMaxValue(0);

  FLabelEnd = new QLabel(QStringLiteral("%"), this);
  FLabelEnd->setObjectName(QStringLiteral("LabelEnd"));
  FLabelEnd->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  setFocusProxy(FSpin);
  // Keeps the current width for now; LayoutRow then sets the width from the captions.
  resize(width(), DefaultHeight);
  LayoutRow();
}

QString TVexaSpinEditSplit::Caption1() const {
  return FLabelFront->text();
}

void TVexaSpinEditSplit::SetCaption1(const QString& Value) {
  FLabelFront->setText(Value);
  LayoutRow();
}

QString TVexaSpinEditSplit::Caption2() const {
  return FLabelEnd->text();
}

void TVexaSpinEditSplit::SetCaption2(const QString& Value) {
  FLabelEnd->setText(Value);
  LayoutRow();
}

void TVexaSpinEditSplit::LayoutRow() {
  const int h = height();
  const int frontWidth = FLabelFront->sizeHint().width();
  const int endWidth = FLabelEnd->sizeHint().width();
  FLabelFront->setGeometry(0, LabelVerticalMargin, frontWidth,
                           std::max(0, h - 2 * LabelVerticalMargin));
  // For a 40-pixel front label the spin box starts at 40+6+3=49, the end label at 49+SpinWidth+6,
  // and the row ends 2 pixels past the end label.
  const int spinLeft = frontWidth + FrontRightMargin + SideMargin;
  FSpin->setGeometry(spinLeft, 0, SpinWidth, h);
  const int endLeft = spinLeft + SpinWidth + SideMargin + SideMargin;
  FLabelEnd->setGeometry(endLeft, 0, endWidth, h);
  const int target = endLeft + endWidth + 2;
  // The resize triggers resizeEvent and a second LayoutRow, which finds the width already at
  // target and stops.
  if (width() != target) {
    resize(target, h);
    updateGeometry();
  }
}

QSize TVexaSpinEditSplit::sizeHint() const {
  const int frontWidth = FLabelFront->sizeHint().width();
  const int endWidth = FLabelEnd->sizeHint().width();
  // Must repeat LayoutRow's arithmetic so that the layout's hint and the self-resize agree.
  return QSize(frontWidth + FrontRightMargin + SideMargin + SpinWidth + 2 * SideMargin + endWidth +
                   2,
               DefaultHeight);
}

void TVexaSpinEditSplit::changeEvent(QEvent* Event) {
  QFrame::changeEvent(Event);
  // A font change alters the labels' size hints, so the row is laid out again.
  if (Event->type() == QEvent::FontChange)
    LayoutRow();
}

bool TVexaSpinEditSplit::event(QEvent* Event) {
  const bool handled = QFrame::event(Event);
  // A new parent can pass down a different font, which changes the labels' widths.
  if (Event->type() == QEvent::ParentChange)
    LayoutRow();
  return handled;
}

void TVexaSpinEditSplit::resizeEvent(QResizeEvent* Event) {
  QFrame::resizeEvent(Event);
  LayoutRow();
}

void TVexaSpinEditSplit::showEvent(QShowEvent* Event) {
  QFrame::showEvent(Event);
  // Lays the row out once more on the first show, when the font in effect is final.
  if (!FInitialized) {
    LayoutRow();
    FInitialized = true;
  }
}
