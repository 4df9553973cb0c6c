#pragma once
// The process-wide application identity: the application name and the per-user folder and INI
// file derived from it. It lives apart from the application data object so that the log, which
// that object owns, can find the data folder on its own. The application data object sets the
// name once at start-up and forwards its folder operations of the same names here.

#include <QString>

// The application name; empty until SetAppName. SetAppName stores the name unchecked: the
// application data object validates it first (see AppNameHasValidChars).
QString AppName();
void SetAppName(const QString& Name);

// The check that the application data object makes before taking a name: false when the name
// holds a character forbidden in paths or a wildcard ("?", "*").
bool AppNameHasValidChars(const QString& Name);

// The user's application data folder: the user's config folder, '/', AppName, '/'. With
// ForceDir the folder is created (a failure to create it is not reported here).
// An empty AppName is the assertion failure "AppName is empty!"; a name holding a character
// forbidden in file names is the assertion failure "Invalid chars in AppName: " + the name.
QString AppDataFolder(bool ForceDir = false);

// AppDataFolder(false) + AppName + ".ini".
QString IniFile();
