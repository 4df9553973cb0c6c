/*
 * Converts between Qt key combinations and 16-bit shortcut values in both directions. CodeOf and
 * KeyOf map Qt key values to key codes and back: letters and digits by identity, function keys by
 * an offset, and every other key through the KeyCodes table. The two public functions add or strip
 * the three modifier bits around that mapping. Keys in none of these give 0 or an empty sequence.
 */
#include "ShortCuts.h"

#include <iterator>

namespace {

// One row of the lookup table: a Qt key value and its code.
struct RKeyCode {
  int Key; // Qt::Key
  quint8 Code;
};

// Keys whose virtual key codes are not their letter or digit.
constexpr RKeyCode KeyCodes[] = {
    {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09},          {Qt::Key_Clear, 0x0C},
    {Qt::Key_Return, 0x0D},    {Qt::Key_Enter, 0x0D},        {Qt::Key_Pause, 0x13},
    {Qt::Key_CapsLock, 0x14},  {Qt::Key_Escape, 0x1B},       {Qt::Key_Space, 0x20},
    {Qt::Key_PageUp, 0x21},    {Qt::Key_PageDown, 0x22},     {Qt::Key_End, 0x23},
    {Qt::Key_Home, 0x24},      {Qt::Key_Left, 0x25},         {Qt::Key_Up, 0x26},
    {Qt::Key_Right, 0x27},     {Qt::Key_Down, 0x28},         {Qt::Key_Select, 0x29},
    {Qt::Key_Print, 0x2C},     {Qt::Key_Execute, 0x2B},      {Qt::Key_Insert, 0x2D},
    {Qt::Key_Delete, 0x2E},    {Qt::Key_Help, 0x2F},         {Qt::Key_Menu, 0x5D},
    {Qt::Key_Sleep, 0x5F},     {Qt::Key_NumLock, 0x90},      {Qt::Key_ScrollLock, 0x91},
    {Qt::Key_Asterisk, 0x6A},  {Qt::Key_Plus, 0xBB},         {Qt::Key_Comma, 0xBC},
    {Qt::Key_Minus, 0xBD},     {Qt::Key_Period, 0xBE},       {Qt::Key_Slash, 0xBF},
    {Qt::Key_QuoteLeft, 0xC0}, {Qt::Key_Semicolon, 0xBA},    {Qt::Key_BracketLeft, 0xDB},
    {Qt::Key_Backslash, 0xDC}, {Qt::Key_BracketRight, 0xDD}, {Qt::Key_Apostrophe, 0xDE},
};

int CodeOf(int Key) {
  if ((Key >= Qt::Key_A && Key <= Qt::Key_Z) || (Key >= Qt::Key_0 && Key <= Qt::Key_9))
    return Key; // the same numbers as the virtual key codes
  if (Key >= Qt::Key_F1 && Key <= Qt::Key_F24)
    return 0x70 + (Key - Qt::Key_F1);
  // Linear search; the first matching row wins.
  for (const RKeyCode& k : KeyCodes)
    if (k.Key == Key)
      return k.Code;
  // A key outside every range and row gives 0, which KeySequenceToShortCut treats as no shortcut.
  return 0;
}

int KeyOf(int Code) {
  if ((Code >= 'A' && Code <= 'Z') || (Code >= '0' && Code <= '9'))
    return Code;
  // Covers the 24 codes 0x70..0x87, the reverse of the F1..F24 branch of CodeOf.
  if (Code >= 0x70 && Code <= 0x87)
    return Qt::Key_F1 + (Code - 0x70);
  // Return and Enter share one code, so the earlier Return row wins and that code always maps back
  // to Qt::Key_Return.
  for (const RKeyCode& k : KeyCodes)
    if (k.Code == Code)
      return k.Key;
  return 0;
}

} // namespace

quint16 KeySequenceToShortCut(const QKeySequence& Keys) {
  if (Keys.isEmpty())
    return 0;
  // Only the first combination is kept; the later keys of a multi-key sequence are dropped.
  const QKeyCombination combination = Keys[0];
  const int code = CodeOf(combination.key());
  if (code == 0)
    return 0;
  quint16 result = quint16(code);
  // Only Shift, Control and Alt are carried over. Meta and keypad modifiers are lost. Ctrl+S gives
  // 0x53 | 0x4000 = 0x4053.
  const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
  if (modifiers & Qt::ShiftModifier)
    result |= scShift;
  if (modifiers & Qt::ControlModifier)
    result |= scCtrl;
  if (modifiers & Qt::AltModifier)
    result |= scAlt;
  return result;
}

QKeySequence ShortCutToKeySequence(quint16 ShortCut) {
  // Only the low byte names the key. High-byte bits other than the three flags are ignored.
  const int key = KeyOf(ShortCut & 0xFF);
  if (key == 0)
    return QKeySequence();
  Qt::KeyboardModifiers modifiers;
  if (ShortCut & scShift)
    modifiers |= Qt::ShiftModifier;
  if (ShortCut & scCtrl)
    modifiers |= Qt::ControlModifier;
  if (ShortCut & scAlt)
    modifiers |= Qt::AltModifier;
  return QKeySequence(QKeyCombination(modifiers, Qt::Key(key)));
}
