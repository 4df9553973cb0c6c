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
