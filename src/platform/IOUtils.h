#pragma once
// Character rules for names that the system builds files and folders from. They are the
// Windows rules, kept on Linux so that an application name or a stored file name that works on
// one system works on the other.

#include <QString>

class TPath {
public:
  // False when Path holds a control character (below 32) or one of " < > |, or, unless
  // UseWildcards, one of * ?. The delimiters / and \ and the drive colon are allowed.
  static bool HasValidPathChars(const QString& Path, bool UseWildcards = false);

  // False when FileName holds a character that HasValidPathChars rejects or one of / \ :.
  static bool HasValidFileNameChars(const QString& FileName, bool UseWildcards = false);
};
