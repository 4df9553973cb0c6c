#pragma once
// Texts that an INI value must carry unchanged: blanks at either end, quotes, backslashes,
// line breaks that could add keys or sections, text that looks escaped, and non-ASCII.

#include <QLocale>
#include <QString>
#include <QStringList>

// The system's decimal separator, which the number forms write.
inline QString Sep() {
  return QLocale::system().decimalPoint();
}

inline const QStringList& HardIniTexts() {
  static const QStringList texts = {QString(),
                                    QStringLiteral("plain text"),
                                    QStringLiteral(" leading blank"),
                                    QStringLiteral("trailing blank "),
                                    QStringLiteral("\ttab"),
                                    QStringLiteral("\"quoted\""),
                                    QStringLiteral("'single'"),
                                    QStringLiteral("\""),
                                    QStringLiteral("a\"b\\c"),
                                    QStringLiteral("C:\\new\\temp\\"),
                                    QStringLiteral("key=value;comment"),
                                    QStringLiteral("two\nlines\r\n[Injected]\nkey=1"),
                                    QStringLiteral("\\n is not a line break"),
                                    QStringLiteral("@\"looks escaped\\n\""),
                                    QStringLiteral("@\""),
                                    QString::fromUtf8("Ünïcödé ✓ 日本")};
  return texts;
}
