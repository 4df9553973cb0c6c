#pragma once
// Message boxes with a caption composed from the application title.

#include <QString>

// A modal box with an OK button; returns its result, or 0 without showing anything when
// Message is empty. Caption: the application title, then " - " and Title when Title is not
// empty. The text is Message with its "CRLF" markers turned into line breaks. Icon is the
// platform's icon flag (information 64, warning 48, error 16); a negative Icon means information.
int ShowMessageBox(const QString& Message, const QString& Title = QString(), int Icon = -1);

// ShowMessageBox(Message, "Warning", 48).
int ShowWarning(const QString& Message);

// ShowMessageBox(Message, "Error", 16).
int ShowError(const QString& Message);
