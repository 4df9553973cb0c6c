#pragma once
// An INI file bound to one section: typed Read/Write operations that name only the key, and a
// font stored as a group of keys. The application settings and the window-state persistence
// build on it.

#include "IniFiles.h"

#include <QString>

// How much of a window's saved state a load or save covers.
enum TFormLoading { flPosOnly, flFull };

struct FontStruct {
  QString Name;     // face name
  qint32 Size = 0;  // points
  quint8 Style = 0; // bit 0 bold, bit 1 italic, bit 2 underline, bit 3 strike-out
  qint32 Color = 0; // 0x00BBGGRR; system colours are negative

  bool operator==(const FontStruct&) const = default;
};

class TIniFileEx : public TIniFile {
public:
  // Creates the folder of FileName with all missing parents first; the file itself appears with
  // the first write. Raises EInOutError when FileName has no folder part or the folder cannot be
  // made; no object exists then.
  TIniFileEx(const QString& SectionName, const QString& FileName);

  const QString& Section() const { return FSection; }

  using TIniFile::ValueExists;
  bool ValueExists(const QString& Ident) const;

  QString Read(const QString& Ident, const QString& Default) const;
  QString Read(const QString& Ident, const char* Default) const; // a literal is text, not bool
  void Write(const QString& Ident, const QString& Value);
  void Write(const QString& Ident, const char* Value);

  qint32 Read(const QString& Ident, qint32 Default) const;
  void Write(const QString& Ident, qint32 Value);

  bool Read(const QString& Ident, bool Default) const;
  void Write(const QString& Ident, bool Value);

  double Read(const QString& Ident, double Default) const;
  void Write(const QString& Ident, double Value);

  TDateTime ReadDate(const QString& Ident, TDateTime Default) const;
  void WriteDate(const QString& Ident, TDateTime Value);

  // The group Ident, Ident+"Name", Ident+"Color", Ident+"Size", Ident+"Style". Without an
  // Ident+"Name" key the result is "Arial", colour 255, size 77, no style.
  FontStruct Read(const QString& Ident) const;
  void Write(const QString& Ident, const FontStruct& Font);

protected:
  QString FSection;
};
