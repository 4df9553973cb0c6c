// The INI reader and writer on a file of any content: every value reads, and a write changes
// the one value written and no other.
#include "FuzzTarget.h"

#include "Errors.h"
#include "IniFiles.h"

#include <QFile>
#include <QMap>

namespace {

QMap<QString, QString> AllValues(const TIniFile& Ini) {
  QMap<QString, QString> values;
  for (const QString& section : Ini.ReadSections())
    for (const QString& key : Ini.ReadSection(section)) {
      const QString id = section.toCaseFolded() + u'\n' + key.toCaseFolded();
      if (!values.contains(id))
        values.insert(id, Ini.ReadString(section, key, QStringLiteral("?")));
    }
  return values;
}

} // namespace

TARN_FUZZ_TARGET(ini) {
  // A new name each time: objects on one file share a parsed copy.
  static int counter = 0;
  const QString file = FuzzInputFile(QStringLiteral("input-%1.ini").arg(++counter), Data, Size);
  {
    TIniFile ini(file);
    const QMap<QString, QString> before = AllValues(ini);
    for (const QString& section : ini.ReadSections()) {
      ini.ReadSectionValues(section);
      for (const QString& key : ini.ReadSection(section)) {
        ini.ReadInteger(section, key, 0);
        ini.ReadFloat(section, key, 0);
        ini.ReadDate(section, key, 0);
      }
    }
    // The value written: the input's last bytes, whatever they hold.
    const QString value =
        QString::fromLatin1(reinterpret_cast<const char*>(Data) + (Size > 24 ? Size - 24 : 0),
                            Size > 24 ? 24 : qsizetype(Size));
    const QString section = ini.ReadSections().value(0, QStringLiteral("Fuzz"));
    bool written = true;
    try {
      ini.WriteString(section, QStringLiteral("FuzzKey"), value);
    } catch (const EIniFileException&) {
      written = false; // a section name that cannot be stored
    }
    if (written) {
      TARN_FUZZ_CHECK(ini.ReadString(section, QStringLiteral("FuzzKey"), QString()) == value);
      TIniFile fresh(file + QStringLiteral(".copy"));
      QFile::copy(file, file + QStringLiteral(".copy"));
      TARN_FUZZ_CHECK(fresh.ReadString(section, QStringLiteral("FuzzKey"), QString()) == value);
      QMap<QString, QString> after = AllValues(ini);
      after.remove(section.toCaseFolded() + QStringLiteral("\nfuzzkey"));
      QMap<QString, QString> expected = before;
      expected.remove(section.toCaseFolded() + QStringLiteral("\nfuzzkey"));
      TARN_FUZZ_CHECK(after == expected);
    }
  }
  QFile::remove(file);
  QFile::remove(file + QStringLiteral(".copy"));
}
