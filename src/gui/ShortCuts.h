#pragma once
// Keyboard shortcuts in the platform's 16-bit form: the virtual key code in the low byte and the
// modifier flags scShift, scCtrl and scAlt in the high byte. Hot-key boxes store their key so.

#include <QKeySequence>

constexpr quint16 scShift = 0x2000;
constexpr quint16 scCtrl = 0x4000;
constexpr quint16 scAlt = 0x8000;

// The first key of the sequence; 0 when it is empty or its key has no virtual key code.
quint16 KeySequenceToShortCut(const QKeySequence& Keys);
// One key with its modifiers; an empty sequence for 0 or a code that names no key.
QKeySequence ShortCutToKeySequence(quint16 ShortCut);
