#include "cbRegistry.h"

bool RegWriteString(HKEY Root, const QString& Key, const QString& Name, const QString& Value,
                    bool LazyWrite) {
  TRegistry reg(KEY_WRITE);
  reg.SetRootKey(Root);
  reg.SetLazyWrite(LazyWrite);
  if (!reg.OpenKey(Key, true))
    return false;
  // The result already says whether the value arrived; callers that ignore it must not be
  // brought down by a store that cannot be written.
  try {
    reg.WriteString(Name, Value);
  } catch (const ERegistryException&) {
    reg.CloseKey();
    return false;
  }
  reg.CloseKey();
  return true;
}

QString RegReadString(HKEY Root, const QString& Key, const QString& Name, const QString& Default) {
  TRegistry reg(KEY_READ);
  reg.SetRootKey(Root);
  if (!reg.OpenKeyReadOnly(Key) || !reg.ValueExists(Name))
    return Default;
  return reg.ReadString(Name);
}
