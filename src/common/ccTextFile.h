#pragma once
// Writing and reading whole text files. The system writes its own text files as UTF-8.

#include <QString>
#include <QStringConverter>

#include <cstdint>
#include <optional>

// Whether WriteTextFile starts a replaced file with the UTF-8 byte-order mark. Passed as one
// byte; any other value behaves as bomNone.
enum TBomMode : std::uint8_t {
  bomNone = 0,    // never
  bomAlways = 1,  // always
  bomIfNeeded = 2 // only when the text holds a character above 127
};

// Writes Text as UTF-8 to FileName, creating its folder first. With Overwrite the file is
// replaced as a whole (written to a temporary file that then takes its place, so an interrupted
// write leaves the old file) and may start with a byte-order mark; without it Text is appended
// to the file, which is created when missing, and no mark is written.
// FileName must have a folder part: a bare name is an assertion failure. Failures raise an
// Exception "Error writing to file <name>: <reason>".
void WriteTextFile(const QString& FileName, const QString& Text, bool Overwrite, TBomMode Bom);

// The whole file as text. The byte-order mark chooses the encoding (UTF-8, UTF-16 LE or BE) and
// is dropped; a file without one is read as UTF-8. A given Encoding is used instead (its own
// mark is still dropped). A file that cannot be read raises EFOpenError or EReadError.
QString ReadTextFile(const QString& FileName,
                     std::optional<QStringConverter::Encoding> Encoding = std::nullopt);

// True when any character's code is above 127.
bool HasNonAscii(const QString& Text);
