#pragma once
// The application data object: the one object every program of the support library creates
// first. It fixes the application name, owns the application log and offers its facade.

#include "cbLogUtils.h"

#include <QString>

class TAppData;

// The global instance; null while none exists.
extern TAppData* AppData;

// One log line for code that may run with or without the application data object: through the
// log facade of AppData when it exists, otherwise as one line "<level name>: <message>" on
// standard error (the command-line tool, most tests).
void AppLog(TLogVerbLvl Level, const QString& Msg);
