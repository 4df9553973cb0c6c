#pragma once
// The INI file class: the standard layout ("[Section]" lines, "Key=Value" lines), section and
// key names compared without regard to case, and every write on the disk before the call
// returns. A write replaces the file atomically (TryWriteFileAtomically), so a crash or a full
// disk never leaves half a file; a file that may be written in a folder that refuses new files
// is rewritten in place, and a failed write there puts the old bytes back. In place, a shorter
// text is followed by blank lines up to the old length (a kill in the middle of the write then
// leaves a whole text); they read as nothing and stay in the file like any blank line. A write
// the system refuses, or a file the user may not write, raises EIniFileException.
//
// Lines the class does not change (comments, blank lines, lines it cannot interpret, keys of
// other sections) are written back byte for byte.
//
// Values are stored in the text forms of ValueForms.h: texts as they are where that reads back
// (otherwise quoted, or escaped when they hold line breaks), integers in decimal (reading also
// takes "0x" and "$" hexadecimal), booleans as "1" and "0" (reading takes any non-zero integer
// as true), floats with 15 significant digits and the user's decimal separator, dates in the
// user's short date format with a four-digit year.
//
// Objects on the same file share one parsed copy (IniDocument.h), so they see each other's
// writes; a change made by another process is noticed by its file stamp and the file is read
// again.

#include "DateUtils.h"

#include <QString>
#include <QStringList>

#include <memory>

class TIniDocument;

class TIniFile {
public:
  explicit TIniFile(const QString& FileName);
  virtual ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const QString& FileName() const { return FFileName; }

  // True when the section holds at least one key.
  bool SectionExists(const QString& Section) const;
  bool ValueExists(const QString& Section, const QString& Ident) const;

  QString ReadString(const QString& Section, const QString& Ident, const QString& Default) const;
  void WriteString(const QString& Section, const QString& Ident, const QString& Value);

  qint32 ReadInteger(const QString& Section, const QString& Ident, qint32 Default) const;
  void WriteInteger(const QString& Section, const QString& Ident, qint32 Value);

  bool ReadBool(const QString& Section, const QString& Ident, bool Default) const;
  void WriteBool(const QString& Section, const QString& Ident, bool Value);

  // A value that is not a number gives the default.
  double ReadFloat(const QString& Section, const QString& Ident, double Default) const;
  void WriteFloat(const QString& Section, const QString& Ident, double Value);

  // The date part only; a value that is not a date gives the default. WriteDate raises
  // EConvertError for a value outside the years 1 to 9999.
  TDateTime ReadDate(const QString& Section, const QString& Ident, TDateTime Default) const;
  void WriteDate(const QString& Section, const QString& Ident, TDateTime Value);

  // Section names in file order; key names of one section; "Key=Value" lines of one section.
  QStringList ReadSections() const;
  QStringList ReadSection(const QString& Section) const;
  QStringList ReadSectionValues(const QString& Section) const;

  void EraseSection(const QString& Section);
  void DeleteKey(const QString& Section, const QString& Ident);

  // Every write is on the disk already; kept for callers that flush explicitly.
  void UpdateFile() {}

private:
  QString FFileName;
  std::shared_ptr<TIniDocument> FDoc;
};
