/*
 * Makes names and messages printable on one line, in a form a shell reads back as the same name.
 * It also turns the program's arguments into text only when that conversion loses nothing, and
 * quotes CSV fields. Both ShellQuoted overloads and OneLine share NeedsEscape and Escape.
 */
#include "CliText.h"

#include <QFile>

namespace {

// These are the characters that a plain '...' or a single printed line cannot carry as they are.
// ShellQuoted leaves the backslash out of its plain test, because inside single quotes a backslash
// is literal.
bool NeedsEscape(char32_t C) {
  return C < 0x20 || C == 0x7F || (C >= 0x80 && C < 0xA0) || C == u'\'' || C == u'\\';
}

QString Escape(char32_t C) {
  switch (C) {
  case u'\n':
    return QStringLiteral("\\n");
  case u'\r':
    return QStringLiteral("\\r");
  case u'\t':
    return QStringLiteral("\\t");
  case u'\'':
    return QStringLiteral("\\'");
  case u'\\':
    return QStringLiteral("\\\\");
  default:
    break;
  }
  // C1 controls are two bytes in UTF-8; the shell's \xHH form takes bytes.
  QString text;
  // Example: U+0001 gives \x01, and U+0085 gives \xc2\x85.
  for (const char byte : QString::fromUcs4(&C, 1).toUtf8())
    text += QStringLiteral("\\x%1").arg(uint(std::uint8_t(byte)), 2, 16, QLatin1Char('0'));
  return text;
}

} // namespace

QString ShellQuoted(const QString& Name) {
  bool plain = true;
  for (const char32_t c : Name.toUcs4())
    if (NeedsEscape(c) && c != u'\\')
      plain = false;
  // A name like a\b, whose only such character is a backslash, stays 'a\b'. Any quote or control
  // character sends the whole name to the $'...' form.
  if (plain)
    return u'\'' + Name + u'\'';
  QString text = QStringLiteral("$'");
  for (const char32_t c : Name.toUcs4())
    text += NeedsEscape(c) ? Escape(c) : QString::fromUcs4(&c, 1);
  return text + u'\'';
}

QString ShellQuoted(const QByteArray& Bytes) {
  QString text = QStringLiteral("$'");
  for (const char byte : Bytes) {
    const auto b = std::uint8_t(byte);
    // Example: the bytes a, 0xFF and ' give $'a\xff\''.
    if (b >= 0x20 && b < 0x7F && b != '\'' && b != '\\')
      text += QChar(b);
    else if (b == '\'' || b == '\\' || b == '\n' || b == '\r' || b == '\t')
      text += Escape(b);
    else
      text += QStringLiteral("\\x%1").arg(uint(b), 2, 16, QLatin1Char('0'));
  }
  return text + u'\'';
}

QString OneLine(const QString& Text) {
  QString text;
  text.reserve(Text.size());
  for (const char32_t c : Text.toUcs4())
    text +=
        (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) ? Escape(c) : QString::fromUcs4(&c, 1);
  return text;
}

QStringList ArgumentsAsGiven(int Argc, char** Argv, std::optional<QString>& Refused) {
  QStringList args;
  for (int i = 0; i < Argc; ++i) {
    const QByteArray bytes(Argv[i]);
    const QString text = QFile::decodeName(bytes);
    // The round trip is the test: bytes the system encoding cannot decode come back different.
    // argv[0] is checked too, and the first argument that fails ends the scan.
    if (QFile::encodeName(text) != bytes) {
      Refused = ShellQuoted(bytes);
      return {};
    }
    args << text;
  }
  return args;
}

QString CsvField(const QString& Text) {
  const bool quote = Text.contains(u',') || Text.contains(u'"') || Text.contains(u'\n') ||
                     Text.contains(u'\r') || Text.startsWith(u' ') || Text.endsWith(u' ');
  if (!quote)
    return Text;
  QString doubled = Text;
  // Example: say "hi" becomes "say ""hi""".
  doubled.replace(u'"', QStringLiteral("\"\""));
  return u'"' + doubled + u'"';
}
