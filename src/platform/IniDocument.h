#pragma once
// The parsed copy of one INI file that every TIniFile object on that file shares (see
// IniFiles.h for the layout and the value forms). It keeps each line as it was read, so that the
// lines a change does not touch are written back byte for byte; it keeps the file's encoding
// (UTF-8 with or without a byte order mark, UTF-16 with one) and line breaks; it reads the file
// again when the file's stamp changed; and it writes the whole file after each change.
//
// Every member is used under Lock. Refused writes raise EIniFileException "Unable to write to
// <path>: <reason>" and leave the file and, from the next access on, the copy as they were.

#include "FileStamp.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

class TIniDocument {
public:
  explicit TIniDocument(QString Path);

  // The one copy of the file at Path (an absolute path; empty names no file, which reads as
  // empty and refuses writes), made when no object holds one.
  static std::shared_ptr<TIniDocument> Acquire(const QString& Path);

  std::mutex Lock;

  // Brings the copy up to date with the disk: read again when the file's stamp changed.
  void Refresh();

  // The line of the first key Key in the first section Section that holds one (names without
  // regard to case), with its index in Index when given; nullptr when there is none.
  const QString* FindValueLine(const QString& Section, const QString& Key, int* Index = nullptr);
  bool HasSectionKeys(const QString& Section);
  // Section names in file order, each once; key names of a section in file order, each once.
  QStringList SectionNames() const;
  QStringList KeysOf(const QString& Section) const;
  // The decoded value of the key line Line.
  QString ValueAt(int Line) const;

  // Changes the first such key's value in place, or adds the key after the section's last key,
  // or adds the section at the end. Names that could not be read back are refused.
  void SetValue(const QString& Section, const QString& Key, const QString& Value);
  // Removes the key from every section of that name.
  void DeleteKey(const QString& Section, const QString& Key);
  // Removes every section of that name with its lines.
  void EraseSection(const QString& Section);

private:
  enum class TLineKind { Other, Section, Key };
  struct TLine {
    TLineKind Kind = TLineKind::Other;
    QString Text;        // the line without its break
    QByteArray Raw;      // the original bytes of a line that was not valid UTF-8
    bool Lossy = false;  // Text is only a reading of Raw; write Raw back while unchanged
    bool CrLf = false;   // the line ended in CR LF
    QString Name;        // section or key name
    QString Folded;      // Name for comparisons
    qsizetype Value = 0; // keys: where the value starts in Text
  };
  struct TSection {
    QString Name;
    int Header = 0;
    int LastKey = -1;
    QHash<QString, int> Keys; // folded key -> first line
    QStringList KeyOrder;     // folded keys in file order
  };
  enum class TEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE };

  void Load();
  void Decode(const QByteArray& Data);
  void AddLine(QString Text, QByteArray Raw, bool Lossy, bool CrLf);
  static void Classify(TLine& Line);
  void Reindex();
  void InsertLine(int At, const QString& Text);
  void RemoveLines(const std::vector<int>& SortedLines);
  void CheckWritable() const;
  void Save();
  QByteArray Serialize() const;
  [[noreturn]] void Fail(const QString& Reason) const;

  QString FPath;
  QByteArray FNativePath;
  bool FLoaded = false;
  bool FReadable = true; // false: the file exists but could not be read
  TFileStamp FStamp;
  TEncoding FEncoding = TEncoding::Utf8;
  bool FDefaultCrLf = false;
  bool FFinalBreak = true;
  std::vector<TLine> FLines;
  std::vector<TSection> FSections;          // in file order
  QHash<QString, std::vector<int>> FByName; // folded section -> FSections indices
};
