#pragma once
// The pieces of the platform's application object that code below the window layer needs: the
// application title, which message-box captions start with, and where the executable lives.
// Safe to call before, without and after a QCoreApplication, from any thread.

#include <QString>

// The title; until one is set, the executable's file name without its last extension.
QString ApplicationTitle();
void SetApplicationTitle(const QString& Title);

// The full file name of the running executable (links resolved).
QString ApplicationExeName();

// The executable's folder with a trailing '/'.
QString ApplicationExeFolder();

// Hint (tooltip) settings of the application object. Code below the window layer sets them; the
// window layer applies them to its tooltips. Pauses are in milliseconds; the colour is 0x00BBGGRR,
// and the default -16777192 is the system colour of tooltip backgrounds.
qint32 ApplicationHintColor();
void SetApplicationHintColor(qint32 Color);
int ApplicationHintShortPause(); // default 50
void SetApplicationHintShortPause(int Pause);
int ApplicationHintHidePause(); // default 2500
void SetApplicationHintHidePause(int Pause);

// Whether number and date formats follow a change of the system's settings while the program
// runs (default true). Formats come from the locale read at start-up, so this is a stored
// switch only.
bool ApplicationUpdateFormatSettings();
void SetApplicationUpdateFormatSettings(bool Value);
