#pragma once
// One-call access to string values of the registry (see Registry.h for where it lives).

#include "Registry.h"

#include <QString>

// Opens Key under Root for writing (creating it when missing), writes the string value and
// closes the key. False when the key cannot be opened or the value cannot be written; nothing
// is raised to the caller.
[[nodiscard]] bool RegWriteString(HKEY Root, const QString& Key, const QString& Name,
                                  const QString& Value, bool LazyWrite = true);

// The string value Name of Key under Root when both exist, otherwise Default. The key is opened
// read-only and never created.
QString RegReadString(HKEY Root, const QString& Key, const QString& Name,
                      const QString& Default = QString());
