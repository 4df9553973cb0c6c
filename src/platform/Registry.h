#pragma once
// The current user's registry, kept in files of the user's config folder:
//   - the Run key ("\Software\Microsoft\Windows\CurrentVersion\Run", the programs started at
//     log-on) is the XDG autostart folder: each value is one desktop entry named after the value
//     name, whose Exec line starts the program given as the value's data (a path, usually in
//     double quotes) and nothing else;
//   - every other key is a section of one INI file (StoreFileName()), the section name being
//     the key's path from the root, so "Software\Vexalon\App" is the section
//     "[Software\Vexalon\App]".
// Key and value names are compared without regard to case. Only string values exist, and only
// the current user's hive: opening a key under any other root fails.
//
// A key springs into existence when its first value is written; opening a missing key with
// CanCreate succeeds without writing anything.

#include "Errors.h"

#include <QString>
#include <QStringList>

#include <memory>

TARN_DECLARE_ERROR(ERegistryException, Exception);

using HKEY = quint32;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
constexpr HKEY HKEY_USERS = 0x80000003u;

// Access rights; a key opened without KEY_SET_VALUE refuses writes.
constexpr quint32 KEY_QUERY_VALUE = 0x0001;
constexpr quint32 KEY_SET_VALUE = 0x0002;
constexpr quint32 KEY_READ = 0x20019;
constexpr quint32 KEY_WRITE = 0x20006;
constexpr quint32 KEY_ALL_ACCESS = 0xF003F;

class TIniFile;

class TRegistry {
public:
  TRegistry(); // HKEY_CURRENT_USER, KEY_ALL_ACCESS
  explicit TRegistry(quint32 AAccess);
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  HKEY RootKey() const { return FRootKey; }
  void SetRootKey(HKEY Value); // closes the open key
  quint32 Access() const { return FAccess; }
  void SetAccess(quint32 Value) { FAccess = Value; }
  // Every write reaches its file at once; the switch is kept for callers that set it.
  bool LazyWrite() const { return FLazyWrite; }
  void SetLazyWrite(bool Value) { FLazyWrite = Value; }

  // The open key's path without a leading delimiter; empty when none is open.
  QString CurrentPath() const { return FCurrentPath; }

  // Key is absolute when it begins with "\" or no key is open, otherwise relative to the open
  // key. False when the key does not exist and CanCreate is false, when the root is not the
  // current user's, or when the folder of the key's file cannot be made.
  [[nodiscard]] bool OpenKey(const QString& Key, bool CanCreate);
  [[nodiscard]] bool OpenKeyReadOnly(const QString& Key);
  void CloseKey();

  bool KeyExists(const QString& Key) const;
  // Removes the key with its values and subkeys; false when it did not exist or could not be
  // removed. The Run key itself is never removed.
  [[nodiscard]] bool DeleteKey(const QString& Key);

  bool ValueExists(const QString& Name) const;
  // Empty text when no key is open or the value does not exist.
  QString ReadString(const QString& Name) const;
  // Raises ERegistryException when no key is open, the key is read-only or the file cannot be
  // written.
  void WriteString(const QString& Name, const QString& Value);
  // False when the value did not exist or could not be removed.
  [[nodiscard]] bool DeleteValue(const QString& Name);

  QStringList GetValueNames() const;
  QStringList GetKeyNames() const; // the open key's direct subkeys

  static QString RunKeyPath();      // "Software\Microsoft\Windows\CurrentVersion\Run"
  static QString StoreFileName();   // the INI file that holds every other key
  static QString AutostartFolder(); // the desktop entries of the Run key

private:
  QString Resolve(const QString& Key) const;
  [[nodiscard]] bool OpenCurrentUserKey(const QString& Key, bool CanCreate, bool ReadOnly);
  bool IsRunKey() const;
  TIniFile& Store() const;

  HKEY FRootKey = HKEY_CURRENT_USER;
  quint32 FAccess = KEY_ALL_ACCESS;
  bool FLazyWrite = true;
  bool FOpen = false;
  bool FReadOnly = false;
  QString FCurrentPath;
  mutable std::unique_ptr<TIniFile> FStore;
};
