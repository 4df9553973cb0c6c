#pragma once
// Log verbosity levels with their display names and colours.

#include "Graphics.h"

#include <QString>

#include <cstdint>

// Ordered by importance: a filter keeps the lines whose level is at or above a given level.
// Stored in one byte; a level read from a file is not checked, so any byte value can occur.
enum TLogVerbLvl : std::uint8_t {
  lvDebug = 0,
  lvVerbose = 1,
  lvHints = 2,
  lvInfos = 3,
  lvImportant = 4,
  lvWarnings = 5,
  lvErrors = 6
};

// The level's display name ("Debug", "Verbose", "Hints", "Info", "Important", "Warnings",
// "Errors"); any other ordinal raises Exception("Invalid verbosity").
QString Verbosity2String(TLogVerbLvl Level);

// The level's colour (0x00BBGGRR); any other ordinal raises Exception("Invalid log verbosity!").
TColor Verbosity2Color(TLogVerbLvl Level);
