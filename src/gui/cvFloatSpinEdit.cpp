/*
 * Implements the number filter, the display formatting and the three widgets of the float spin
 * edit. Typed text goes from TMyEdit, which refuses non-number characters, to EditChanged, which
 * parses it into FValue unclamped and writes it back through RefreshText. The buttons, keys and
 * wheel go through SetValue, which clamps before RefreshText. FRefreshing is set while RefreshText
 * writes the text, so the textChanged signal that write raises is not parsed again. The value is
 * also registered as an INI kind, so saved form state is restored through SetValue.
 */
#include "cvFloatSpinEdit.h"

#include "Errors.h"
#include "cvIniFile.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// Fixed width of the button pair in pixels; the layout gives the rest of the row to the edit.
constexpr int UpDownWidth = 17;

// The first character of the default locale's decimal point, falling back to '.' when the locale
// gives none.
QChar DecimalSeparator() {
  const QString separator = QLocale().decimalPoint();
  return separator.isEmpty() ? QLatin1Char('.') : separator.front();
}

// The text as a number, read with the locale's decimal separator (and no other: a point is no
// separator where the locale uses a comma); false for anything that is not a finite number.
bool TextToFloat(const QString& Text, double& Value) {
  const QChar separator = DecimalSeparator();
  QString text = Text.trimmed();
  // In a comma locale "1,5" becomes "1.5" for the C-locale parser, and "1.5" is refused before
  // that swap could hide the point.
  if (separator != QLatin1Char('.')) {
    if (text.contains(QLatin1Char('.')))
      return false;
    text.replace(separator, QLatin1Char('.'));
  }
  bool ok = false;
  QLocale c = QLocale::c();
  // With group separators refused, "1,000" in a point locale fails instead of reading as 1000.
  c.setNumberOptions(QLocale::RejectGroupSeparator);
  const double value = c.toDouble(text, &ok);
  // Only finite values leave this function, so callers never store an infinity or NaN from text.
  if (!ok || !std::isfinite(value))
    return false;
  Value = value;
  return true;
}

// Also true for empty text.
bool AllNumberChars(const QString& Text) {
  return std::all_of(Text.begin(), Text.end(), [](QChar c) { return IsNumberChar(c); });
}

// The value is stored as a floating-point number and set back through SetValue, which keeps
// it within the bounds.
const bool FloatSpinEditKind = TIniFileVCL::RegisterKind<TFloatSpinEdit>(
    [](TIniFileApp& Ini, TFloatSpinEdit& Comp, const QString& Section, const QString& Ident) {
      Ini.WriteFloat(Section, Ident, Comp.Value());
    },
    [](TIniFileApp& Ini, TFloatSpinEdit& Comp, const QString& Section, const QString& Ident) {
      // SetValue clamps the stored number into the current bounds, so a value saved under wider
      // bounds comes back clamped.
      Comp.SetValue(Ini.ReadFloat(Section, Ident, 0.0));
    });

} // namespace

// ---- unit routines ----------------------------------------------------------------------------

bool IsNumberChar(QChar C) {
  const char16_t code = C.unicode();
  if (code > 255)
    return false;
  if (code <= 31 || code == u'+' || code == u'-' || (code >= u'0' && code <= u'9'))
    return true;
  // Example: with ',' (44) as the separator, ',' passes and '.' (46) fails, so a point cannot be
  // typed in such a locale.
  return code == (DecimalSeparator().unicode() & 0xFF);
}

QString RealToText(long double Value, uint8_t Decimals) {
  if (Decimals == 0) {
    if (!std::isfinite(Value))
      throw EInvalidOperation(QStringLiteral("Invalid floating point operation"));
    // Adding zero turns a rounded -0 into 0.
    const double whole = static_cast<double>(std::nearbyint(Value)) + 0.0;
    // With 0 digits QString::number writes no separator, so none of the trimming below is needed.
    return QString::number(whole, 'f', 0);
  }
  Assert(!std::isnan(Value), QStringLiteral("Float is NAN!"));
  const QChar separator = DecimalSeparator();
  // Formatted with a point, then swapped for the locale's separator: 2.5 with 3 decimals is
  // "2.500", or "2,500" in a comma locale.
  QString text = QString::number(static_cast<double>(Value), 'f', Decimals);
  text.replace(QLatin1Char('.'), separator);
  const int p = static_cast<int>(text.indexOf(separator)) + 1; // 1-based, 0 when missing
  // An infinity formats without a point, so p is 0 and this assertion fires.
  Assert(p > 1, QStringLiteral("Decimal separator not found!"));
  text.truncate(p + Decimals);
  // Trace: "2.500" loses its zeros to "2.5"; "3.000" becomes "3." and then "3" once the separator
  // goes below.
  while (text.endsWith(QLatin1Char('0')))
    text.chop(1);
  if (text.endsWith(separator))
    text.chop(1);
  // A negative value that rounds to zero (as the sum of steps down and up again can be) shows
  // as 0, not "-0".
  if (text == QLatin1String("-0"))
    text = QStringLiteral("0");
  return text;
}

// ---- TMyEdit ----------------------------------------------------------------------------------

void TMyEdit::keyPressEvent(QKeyEvent* Event) {
  // Deleting keys carry a control character on some platforms; they are editing, not typing.
  const bool editing = Event->key() == Qt::Key_Delete || Event->key() == Qt::Key_Backspace;
  const QString text = Event->text();
  // Keys without text, such as the arrows, reach the base's editing unchanged.
  if (!editing && !text.isEmpty() && !AllNumberChars(text)) {
    QApplication::beep();
    // find_if_not is sure to find a character here because AllNumberChars was false; only the
    // first refused one is reported.
    if (OnRefused)
      OnRefused(*std::find_if_not(text.begin(), text.end(), IsNumberChar));
    // Accepted so the refused key does not travel on to the parent.
    Event->accept();
    return;
  }
  QLineEdit::keyPressEvent(Event);
}

void TMyEdit::inputMethodEvent(QInputMethodEvent* Event) {
  // A composed character is typed as well.
  const QString text = Event->commitString();
  // Only the committed string is checked; preedit text is left alone.
  if (!text.isEmpty() && !AllNumberChars(text)) {
    QApplication::beep();
    if (OnRefused)
      OnRefused(*std::find_if_not(text.begin(), text.end(), IsNumberChar));
    Event->accept();
    return;
  }
  QLineEdit::inputMethodEvent(Event);
}

// ---- TUpDown ----------------------------------------------------------------------------------

TUpDown::TUpDown(QWidget* Parent) : QWidget(Parent) {
  FUp = new QToolButton(this);
  FDown = new QToolButton(this);
  for (QToolButton* button : {FUp, FDown}) {
    // The focus stays in the edit while the buttons are used.
    button->setFocusPolicy(Qt::NoFocus);
    // A held button emits clicked repeatedly, and each emission is one step.
    button->setAutoRepeat(true);
    button->setAutoRaise(false);
  }
  FUp->setArrowType(Qt::UpArrow);
  FDown->setArrowType(Qt::DownArrow);
  connect(FUp, &QToolButton::clicked, this, [this] {
    if (OnChanging)
      OnChanging(true);
  });
  connect(FDown, &QToolButton::clicked, this, [this] {
    if (OnChanging)
      OnChanging(false);
  });
  setFixedWidth(UpDownWidth);
}

void TUpDown::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  // The up button gets the lower half of an odd height: with 21 pixels it is 10 high and the down
  // button 11.
  const int upper = height() / 2;
  FUp->setGeometry(0, 0, width(), upper);
  FDown->setGeometry(0, upper, width(), height() - upper);
}

// ---- TFloatSpinEdit ---------------------------------------------------------------------------

TFloatSpinEdit::TFloatSpinEdit(QWidget* Parent) : QWidget(Parent) {
  (void)FloatSpinEditKind;
  FEditBox = new TMyEdit(this);
  FEditBox->setObjectName(QStringLiteral("EditBox"));
  // Set before the textChanged connection below, so this text never reaches EditChanged and FValue
  // stays 0.
  FEditBox->setText(QStringLiteral("0.0"));
  // The filter sees the edit's keys, focus and wheel events in eventFilter before TMyEdit does.
  FEditBox->installEventFilter(this);
  connect(FEditBox, &QLineEdit::textChanged, this, [this] { EditChanged(); });

  FUpDown = new TUpDown(this);
  FUpDown->setObjectName(QStringLiteral("UpDown"));
  FUpDown->OnChanging = [this](bool Up) { UpDownChanging(Up); };
  // Filtering the pair and both buttons makes the wheel step the value over every part.
  for (QWidget* part : {static_cast<QWidget*>(FUpDown), static_cast<QWidget*>(FUpDown->UpButton()),
                        static_cast<QWidget*>(FUpDown->DownButton())})
    part->installEventFilter(this);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(FEditBox, 1);
  layout->addWidget(FUpDown, 0);

  // Focus given to the spin edit goes to the edit.
  setFocusProxy(FEditBox);
  resize(sizeHint());
}

QSize TFloatSpinEdit::sizeHint() const {
  return QSize(DefaultWidth, std::max(DefaultHeight, FEditBox->sizeHint().height()));
}

double TFloatSpinEdit::ClampValue(double X) const {
  // Written so that an unordered comparison (a NaN) gives MinValue.
  if (!(FMinValue <= X))
    return FMinValue;
  return X <= FMaxValue ? X : FMaxValue;
}

void TFloatSpinEdit::SetValue(double X) {
  const double clamped = ClampValue(X);
  // Setting the same value again shows nothing and fires no OnChange.
  if (clamped == FValue)
    return;
  FValue = clamped;
  RefreshText();
}

void TFloatSpinEdit::SetDecimals(int Value) {
  RangeCheck(Value, 0, 255);
  // The text keeps its old number of decimals until the next RefreshText.
  FDecimals = Value;
}

QString TFloatSpinEdit::ValueAsString() const {
  return RealToText(FValue, static_cast<uint8_t>(FDecimals));
}

QString TFloatSpinEdit::ValueAsString(uint8_t HowManyDecimals) const {
  return RealToText(FValue, HowManyDecimals);
}

void TFloatSpinEdit::RefreshText() {
  FRefreshing = true;
  // setText puts the caret at the end, so the caret or selection start is remembered and restored,
  // cut to the new length.
  const int caret = FEditBox->hasSelectedText() ? static_cast<int>(FEditBox->selectionStart())
                                                : FEditBox->cursorPosition();
  // FRefreshing is cleared before RealToText's exception passes on; left set, it would make
  // EditChanged ignore every later edit.
  try {
    FEditBox->setText(RealToText(FValue, static_cast<uint8_t>(FDecimals)));
  } catch (...) {
    FRefreshing = false;
    throw;
  }
  FEditBox->setCursorPosition(std::min(caret, static_cast<int>(FEditBox->text().size())));
  FRefreshing = false;
  if (OnChange)
    OnChange(this);
}

void TFloatSpinEdit::EditChanged() {
  // Text written by RefreshText raises textChanged too, and it already matches the value.
  if (FRefreshing)
    return;
  const QString text = FEditBox->text();
  QString clean;
  // clean is only used to tell an empty or lone-minus text; the full text is what gets parsed.
  for (const QChar c : text)
    if (IsNumberChar(c))
      clean += c;
  // Nothing yet, or a minus sign about to be followed by digits.
  if (clean.isEmpty() || clean == QStringLiteral("-"))
    return;
  double value = 0;
  // Unparsable text such as "1-2" counts as 0. When Value was not 0 already, it becomes 0 and the
  // text is replaced by "0".
  if (!TextToFloat(text, value))
    value = 0;
  // The value keeps every typed digit even when the shown text is rounded: typing "1.234" with 2
  // decimals stores 1.234 and shows "1.23".
  if (value != FValue) {
    FValue = value;
    RefreshText();
  }
}

bool TFloatSpinEdit::EditKeyDown(QKeyEvent* Event) {
  // The step is summed in long double and converted once; SetValue then clamps it.
  const long double v = FValue;
  const long double i = FIncrement;
  // Either Ctrl or Shift alone is enough for the tenfold step.
  const bool large = Event->modifiers().testAnyFlags(Qt::ControlModifier | Qt::ShiftModifier);
  // Returning true swallows the key, so Home and End set a bound instead of moving the caret.
  switch (Event->key()) {
  case Qt::Key_Up:
    SetValue(static_cast<double>(large ? v + 10 * i : v + i));
    return true;
  case Qt::Key_Down:
    SetValue(static_cast<double>(large ? v - 10 * i : v - i));
    return true;
  case Qt::Key_PageUp:
    SetValue(static_cast<double>(v - 10 * i));
    return true;
  case Qt::Key_PageDown:
    SetValue(static_cast<double>(v + 10 * i));
    return true;
  case Qt::Key_Home:
    SetValue(FMaxValue);
    return true;
  case Qt::Key_End:
    SetValue(FMinValue);
    return true;
  // Other keys go on to TMyEdit's filter and the line edit.
  default:
    return false;
  }
}

void TFloatSpinEdit::UpDownChanging(bool Up) {
  const long double v = FValue;
  const long double i = FIncrement;
  // Example: from 0 with the default 0.1 increment, one press up gives 0.1, shown as "0.1".
  if (Up)
    SetValue(static_cast<double>(std::min<long double>(FMaxValue, v + i)));
  else
    SetValue(static_cast<double>(std::max<long double>(FMinValue, v - i)));
}

void TFloatSpinEdit::wheelEvent(QWheelEvent* Event) {
  WheelStep(Event);
}

void TFloatSpinEdit::WheelStep(QWheelEvent* Event) {
  // As the integer spin edits: one increment a notch (120 units; a fine wheel's parts add up),
  // ten with the style's step modifier (Ctrl), within the bounds.
  FWheelRemainder += Event->angleDelta().y();
  // Integer division truncates toward zero: two fine events of 60 make one notch leaving 0, and
  // -130 makes -1 notch keeping -10.
  const int notches = FWheelRemainder / 120;
  FWheelRemainder -= notches * 120;
  Event->accept();
  // A disabled control still consumes the units and accepts the event, so a parent does not
  // scroll.
  if (notches == 0 || !Enabled())
    return;
  // A style that reports NoModifier turns the tenfold step off.
  const auto modifier = static_cast<Qt::KeyboardModifier>(
      style()->styleHint(QStyle::SH_SpinBox_StepModifier, nullptr, this));
  const long double steps = modifier != Qt::NoModifier && Event->modifiers().testFlag(modifier)
                                ? 10.0L * notches
                                : notches;
  const long double target = static_cast<long double>(FValue) + steps * FIncrement;
  SetValue(static_cast<double>(target));
}

bool TFloatSpinEdit::eventFilter(QObject* Watched, QEvent* Event) {
  // The wheel over any part steps the value, whoever sent the event.
  if (Event->type() == QEvent::Wheel &&
      (Watched == FEditBox || Watched == FUpDown || Watched == FUpDown->UpButton() ||
       Watched == FUpDown->DownButton())) {
    WheelStep(static_cast<QWheelEvent*>(Event));
    return true;
  }
  // Events of the button parts other than the wheel get the default handling.
  if (Watched != FEditBox)
    return QWidget::eventFilter(Watched, Event);
  switch (Event->type()) {
  case QEvent::KeyPress:
    // The return value decides whether the edit sees the key at all.
    return EditKeyDown(static_cast<QKeyEvent*>(Event));
  case QEvent::FocusIn:
    // After the click that brought the focus has placed the caret.
    QTimer::singleShot(0, FEditBox, &QLineEdit::selectAll);
    break;
  // Leaving calls SetValue only when the value is out of range, so an in-range value is not
  // redrawn and fires no OnChange.
  case QEvent::FocusOut:
    // A context menu opening is no leaving.
    if (static_cast<QFocusEvent*>(Event)->reason() != Qt::PopupFocusReason &&
        ClampValue(FValue) != FValue)
      SetValue(FValue);
    break;
  default:
    break;
  }
  return false;
}

bool TFloatSpinEdit::Enabled() const {
  // This follows the edit's own flag, not whether the spin edit or its parents are disabled.
  return FEditBox->isEnabledTo(this);
}

void TFloatSpinEdit::SetEnabled(bool Value) {
  FEditBox->setEnabled(Value);
  FUpDown->setEnabled(Value);
}

void TFloatSpinEdit::SetHint(const QString& Value) {
  FHint = Value;
  ApplyHint();
}

void TFloatSpinEdit::SetShowHint(bool Value) {
  FShowHint = Value;
  ApplyHint();
}

void TFloatSpinEdit::ApplyHint() {
  // Each child shows its own tooltip, so all four get it. With ShowHint off they get an empty tip
  // while FHint keeps the text.
  const QString tip = FShowHint ? FHint : QString();
  FEditBox->setToolTip(tip);
  FUpDown->setToolTip(tip);
  FUpDown->UpButton()->setToolTip(tip);
  FUpDown->DownButton()->setToolTip(tip);
}
