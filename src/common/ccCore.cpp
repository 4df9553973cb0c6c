/*
 * Small string helpers that return changed copies and leave their input alone; positions taken and
 * given are 1-based, with 0 meaning none.
 */
#include "ccCore.h"

#include "Errors.h"

#include <algorithm>

namespace {

bool IsLineBreakChar(QChar C) {
  return C == u'\r' || C == u'\n';
}

} // namespace

QString ReplaceLineBreaks(const QString& Text, const QString& Replacement) {
  QString result = Text;
  result.replace(QChar(u'\n'), Replacement);
  result.replace(QChar(u'\r'), Replacement);
  return result;
}

QString StripTrailingLineBreak(const QString& Text) {
  if (Text.isEmpty() || !IsLineBreakChar(Text.back()))
    return Text;
  qsizetype count = 1;
  // A second break character before the last goes with it, so "ab\r\n" and "ab\n\n" both give
  // "ab".
  if (Text.size() >= 2 && IsLineBreakChar(Text.at(Text.size() - 2)))
    count = 2;
  return Text.left(Text.size() - count);
}

QString ReplaceWideChars(const QString& Text, QChar Ch) {
  QString result = Text;
  for (QChar& c : result)
    if (c.unicode() > 255)
      c = Ch;
  return result;
}

QString ExpandCrlfMarkers(const QString& Text) {
  QString result = Text;
  // Spaces beside the marker go first: "a CRLF b" becomes "a CRLFb", then "aCRLFb", then "a\r\nb".
  result.replace(QStringLiteral("CRLF "), QStringLiteral("CRLF"), Qt::CaseSensitive);
  result.replace(QStringLiteral(" CRLF"), QStringLiteral("CRLF"), Qt::CaseSensitive);
  result.replace(QStringLiteral("CRLF"), QStringLiteral("\r\n"), Qt::CaseSensitive);
  return result;
}

QString CopyRange(const QString& Text, int FromIndex, int ToIndex) {
  if (ToIndex < FromIndex)
    return QString();
  // "hello" with 0..3 gives from 1 and to 3, so mid(0, 3) is "hel"; a range wholly past the end
  // leaves to < from.
  const qsizetype from = std::max<qsizetype>(FromIndex, 1);
  const qsizetype to = std::min<qsizetype>(ToIndex, Text.size());
  if (to < from)
    return QString();
  return Text.mid(from - 1, to - from + 1);
}

QString LastChar(const QString& Text) {
  return Text.isEmpty() ? QString() : QString(Text.back());
}

int LastPos(QChar Ch, const QString& Text) {
  // lastIndexOf gives -1 when Ch is missing, so adding one gives 0 then and the 1-based position
  // otherwise.
  return RangeCast<int>(Text.lastIndexOf(Ch) + 1);
}
