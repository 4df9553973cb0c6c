#pragma once
// The message box of the window layer: a QMessageBox behind the process-wide message-box host,
// with the caption, text, icon and buttons of the platform's flags (MessageBoxHost.h). The
// text is shown as plain text, never as markup.

#include "MessageBoxHost.h"

#include <QString>

// Shows the box modally over the active window and returns the button pressed (IDOK, IDCANCEL,
// IDYES, IDNO). Escape answers IDCANCEL where there is a Cancel button and IDOK for an OK-only
// box.
int QtMessageBox(const QString& Text, const QString& Caption, int Flags);

// Installs QtMessageBox as the message-box hook and returns the hook it replaces. The program
// calls it once its application object exists.
TMessageBoxHook InstallQtMessageBox();
