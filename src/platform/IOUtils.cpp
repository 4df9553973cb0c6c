/*
 * Checks each character of a path or file name against one shared rule set, and file names also
 * refuse the path delimiters and the colon.
 */
#include "IOUtils.h"

namespace {

bool ForbiddenInPath(QChar C, bool UseWildcards) {
  const char16_t u = C.unicode();
  if (u < 32)
    return true;
  switch (u) {
  case u'"':
  case u'<':
  case u'>':
  case u'|':
    return true;
  case u'*':
  case u'?':
    // With UseWildcards set, * and ? pass so that patterns can be checked.
    return !UseWildcards;
  default:
    return false;
  }
}

} // namespace

bool TPath::HasValidPathChars(const QString& Path, bool UseWildcards) {
  for (const QChar c : Path)
    if (ForbiddenInPath(c, UseWildcards))
      return false;
  return true;
}

bool TPath::HasValidFileNameChars(const QString& FileName, bool UseWildcards) {
  for (const QChar c : FileName)
    if (ForbiddenInPath(c, UseWildcards) || c == u'/' || c == u'\\' || c == u':')
      return false;
  return true;
}
