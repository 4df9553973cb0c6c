/*
 * Builds the caption and text for modal message boxes and passes them to MessageBoxShow; the
 * warning and error forms only fix the title and icon.
 */
#include "cbDialogs.h"

#include "Application.h"
#include "MessageBoxHost.h"
#include "ccCore.h"

int ShowMessageBox(const QString& Message, const QString& Title, int Icon) {
  if (Icon < 0)
    Icon = MB_ICONINFORMATION;
  if (Message.isEmpty())
    return 0;
  QString caption = ApplicationTitle();
  if (!Title.isEmpty())
    caption += QStringLiteral(" - ") + Title;
  return MessageBoxShow(ExpandCrlfMarkers(Message), caption, Icon);
}

int ShowWarning(const QString& Message) {
  return ShowMessageBox(Message, QStringLiteral("Warning"), MB_ICONWARNING);
}

int ShowError(const QString& Message) {
  return ShowMessageBox(Message, QStringLiteral("Error"), MB_ICONERROR);
}
