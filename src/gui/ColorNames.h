#pragma once
// Colours in the platform's name form, as the INI file stores them: the name of a standard
// colour ("clRed", "clBtnFace") where the value has one, otherwise "$" and eight upper-case
// hexadecimal digits. System colours are 0xFF000000 plus the index of a role of the desktop's
// colour scheme, which this platform takes from the application's palette.

#include "Graphics.h"

#include <QColor>
#include <QString>

constexpr TColor SystemColor(int Index) {
  return static_cast<TColor>(0xFF000000u | std::uint32_t(Index));
}

constexpr TColor clSystemColor = SystemColor(0);
constexpr TColor clScrollBar = SystemColor(0);
constexpr TColor clBackground = SystemColor(1);
constexpr TColor clActiveCaption = SystemColor(2);
constexpr TColor clInactiveCaption = SystemColor(3);
constexpr TColor clMenu = SystemColor(4);
constexpr TColor clWindow = SystemColor(5);
constexpr TColor clWindowFrame = SystemColor(6);
constexpr TColor clMenuText = SystemColor(7);
constexpr TColor clWindowText = SystemColor(8);
constexpr TColor clCaptionText = SystemColor(9);
constexpr TColor clActiveBorder = SystemColor(10);
constexpr TColor clInactiveBorder = SystemColor(11);
constexpr TColor clAppWorkSpace = SystemColor(12);
constexpr TColor clHighlight = SystemColor(13);
constexpr TColor clHighlightText = SystemColor(14);
constexpr TColor clBtnFace = SystemColor(15);
constexpr TColor clBtnShadow = SystemColor(16);
constexpr TColor clGrayText = SystemColor(17);
constexpr TColor clBtnText = SystemColor(18);
constexpr TColor clInactiveCaptionText = SystemColor(19);
constexpr TColor clBtnHighlight = SystemColor(20);
constexpr TColor cl3DDkShadow = SystemColor(21);
constexpr TColor cl3DLight = SystemColor(22);
constexpr TColor clInfoText = SystemColor(23);
constexpr TColor clInfoBk = SystemColor(24);
constexpr TColor clHotLight = SystemColor(26);
constexpr TColor clGradientActiveCaption = SystemColor(27);
constexpr TColor clGradientInactiveCaption = SystemColor(28);
constexpr TColor clMenuHighlight = SystemColor(29);
constexpr TColor clMenuBar = SystemColor(30);

constexpr TColor clMoneyGreen = 0xC0DCC0;
constexpr TColor clSkyBlue = 0xF0CAA6;
constexpr TColor clCream = 0xF0FBFF;
constexpr TColor clMedGray = 0xA4A0A0;

// The name of a standard colour, or "$" and eight upper-case hexadecimal digits.
QString ColorToString(TColor Color);
// True with the value when Ident names a standard colour (any case).
[[nodiscard]] bool IdentToColor(const QString& Ident, TColor& Color);
// A standard colour's name or an integer text (decimal, "$" or "0x" hexadecimal of up to eight
// digits, which may give a negative value). Anything else raises EConvertError
// "'<text>' is not a valid integer value".
TColor StringToColor(const QString& Text);

// The colour to paint with: plain colours as they are, system colours from the application's
// palette, clNone transparent.
QColor ColorToQColor(TColor Color);
TColor QColorToColor(const QColor& Color);
