#pragma once
// Text of the command-line programs: file names as the user gave them, and error lines that stay
// one line whatever a name holds.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// A name as the shell would take it back: 'name' when that is exact, otherwise $'...' with
// control characters, quotes and backslashes escaped (\n, \t, \xHH, \', \\).
QString ShellQuoted(const QString& Name);
// The same for bytes that are no text in the system's encoding (each such byte as \xHH).
QString ShellQuoted(const QByteArray& Bytes);

// Text with every control character escaped (\n, \r, \t, \xHH), so that it prints on one line.
QString OneLine(const QString& Text);

// The program's arguments as text. A file name whose bytes are not text in the system's encoding
// (UTF-8) cannot be carried to the file functions unchanged: the first such argument is handed
// back in Refused, quoted, and the list is empty.
QStringList ArgumentsAsGiven(int Argc, char** Argv, std::optional<QString>& Refused);

// A field of a CSV table as tables are usually quoted: the text itself, or, when it holds a
// comma, a double quote, a line break or leading or trailing spaces, the text in double quotes
// with each double quote doubled.
QString CsvField(const QString& Text);
