#include "ColorNames.h"

#include "Errors.h"

#include <QGuiApplication>
#include <QPalette>

#include <iterator>

namespace {

struct RColorName {
  TColor Value;
  const char* Name;
};

// In the order the platform lists them; the first name of a value is the one written.
constexpr RColorName ColorNames[] = {
    {clBlack, "clBlack"},
    {clMaroon, "clMaroon"},
    {clGreen, "clGreen"},
    {clOlive, "clOlive"},
    {clNavy, "clNavy"},
    {clPurple, "clPurple"},
    {clTeal, "clTeal"},
    {clGray, "clGray"},
    {clSilver, "clSilver"},
    {clRed, "clRed"},
    {clLime, "clLime"},
    {clYellow, "clYellow"},
    {clBlue, "clBlue"},
    {clFuchsia, "clFuchsia"},
    {clAqua, "clAqua"},
    {clWhite, "clWhite"},
    {clMoneyGreen, "clMoneyGreen"},
    {clSkyBlue, "clSkyBlue"},
    {clCream, "clCream"},
    {clMedGray, "clMedGray"},
    {clActiveBorder, "clActiveBorder"},
    {clActiveCaption, "clActiveCaption"},
    {clAppWorkSpace, "clAppWorkSpace"},
    {clBackground, "clBackground"},
    {clBtnFace, "clBtnFace"},
    {clBtnHighlight, "clBtnHighlight"},
    {clBtnShadow, "clBtnShadow"},
    {clBtnText, "clBtnText"},
    {clCaptionText, "clCaptionText"},
    {clDefault, "clDefault"},
    {clGradientActiveCaption, "clGradientActiveCaption"},
    {clGradientInactiveCaption, "clGradientInactiveCaption"},
    {clGrayText, "clGrayText"},
    {clHighlight, "clHighlight"},
    {clHighlightText, "clHighlightText"},
    {clHotLight, "clHotLight"},
    {clInactiveBorder, "clInactiveBorder"},
    {clInactiveCaption, "clInactiveCaption"},
    {clInactiveCaptionText, "clInactiveCaptionText"},
    {clInfoBk, "clInfoBk"},
    {clInfoText, "clInfoText"},
    {clMenu, "clMenu"},
    {clMenuBar, "clMenuBar"},
    {clMenuHighlight, "clMenuHighlight"},
    {clMenuText, "clMenuText"},
    {clNone, "clNone"},
    {clScrollBar, "clScrollBar"},
    {cl3DDkShadow, "cl3DDkShadow"},
    {cl3DLight, "cl3DLight"},
    {clWindow, "clWindow"},
    {clWindowFrame, "clWindowFrame"},
    {clWindowText, "clWindowText"},
};

// The palette role that stands for each system colour index (-1: none, painted black).
constexpr int SystemRoles[] = {
    QPalette::Button,          // 0 scroll bar
    QPalette::Dark,            // 1 desktop background
    QPalette::Highlight,       // 2 active caption
    QPalette::Mid,             // 3 inactive caption
    QPalette::Window,          // 4 menu
    QPalette::Base,            // 5 window background
    QPalette::Shadow,          // 6 window frame
    QPalette::WindowText,      // 7 menu text
    QPalette::WindowText,      // 8 window text
    QPalette::HighlightedText, // 9 caption text
    QPalette::Window,          // 10 active border
    QPalette::Window,          // 11 inactive border
    QPalette::Dark,            // 12 application workspace
    QPalette::Highlight,       // 13 highlight
    QPalette::HighlightedText, // 14 highlighted text
    QPalette::Button,          // 15 button face
    QPalette::Dark,            // 16 button shadow
    -2,                        // 17 gray text: disabled text
    QPalette::ButtonText,      // 18 button text
    QPalette::PlaceholderText, // 19 inactive caption text
    QPalette::Light,           // 20 button highlight
    QPalette::Shadow,          // 21 3-D dark shadow
    QPalette::Midlight,        // 22 3-D light
    QPalette::ToolTipText,     // 23 tooltip text
    QPalette::ToolTipBase,     // 24 tooltip background
    -1,                        // 25 unused
    QPalette::Link,            // 26 hot-tracked item
    QPalette::Highlight,       // 27 active caption gradient
    QPalette::Mid,             // 28 inactive caption gradient
    QPalette::Highlight,       // 29 menu highlight
    QPalette::Window,          // 30 menu bar
};

QPalette ApplicationPalette() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::palette()
                                                                      : QPalette();
}

[[noreturn]] void NotAnInteger(const QString& Text) {
  throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(Text));
}

} // namespace

QString ColorToString(TColor Color) {
  for (const RColorName& c : ColorNames)
    if (c.Value == Color)
      return QString::fromLatin1(c.Name);
  return QStringLiteral("$%1").arg(quint32(Color), 8, 16, QLatin1Char('0')).toUpper();
}

bool IdentToColor(const QString& Ident, TColor& Color) {
  for (const RColorName& c : ColorNames)
    if (Ident.compare(QLatin1String(c.Name), Qt::CaseInsensitive) == 0) {
      Color = c.Value;
      return true;
    }
  return false;
}

TColor StringToColor(const QString& Text) {
  TColor named = 0;
  if (IdentToColor(Text, named))
    return named;
  QStringView digits(Text);
  bool negative = false;
  if (!digits.isEmpty() && (digits[0] == u'-' || digits[0] == u'+')) {
    negative = digits[0] == u'-';
    digits = digits.mid(1);
  }
  bool ok = false;
  qint64 value = 0;
  if (digits.startsWith(u'$') || digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
    digits = digits.mid(digits[0] == u'$' ? 1 : 2);
    // Up to eight digits; values above 0x7FFFFFFF wrap to negative numbers.
    if (digits.isEmpty() || digits.size() > 8)
      NotAnInteger(Text);
    value = qint32(digits.toUInt(&ok, 16));
  } else {
    value = digits.toLongLong(&ok, 10);
    if (ok && (value > 0x7FFFFFFFLL + (negative ? 1 : 0)))
      ok = false;
  }
  // The sign, when there is one, comes first; toUInt and toLongLong would take one of their own.
  if (!ok || digits.isEmpty() || digits[0] == u'-' || digits[0] == u'+')
    NotAnInteger(Text);
  return static_cast<TColor>(negative ? -value : value);
}

QColor ColorToQColor(TColor Color) {
  if (Color == clNone)
    return QColor(Qt::transparent);
  if (Color == clDefault)
    return ApplicationPalette().color(QPalette::Window);
  if ((quint32(Color) & 0xFF000000u) == 0xFF000000u) {
    const int index = int(quint32(Color) & 0xFFFFFFu);
    const int role = index < int(std::size(SystemRoles)) ? SystemRoles[index] : -1;
    if (role == -2)
      return ApplicationPalette().color(QPalette::Disabled, QPalette::Text);
    if (role < 0)
      return QColor(Qt::black);
    return ApplicationPalette().color(QPalette::ColorRole(role));
  }
  const TColor rgb = ColorToRGB(Color);
  return QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
}

TColor QColorToColor(const QColor& Color) {
  return RGB(std::uint8_t(Color.red()), std::uint8_t(Color.green()), std::uint8_t(Color.blue()));
}
