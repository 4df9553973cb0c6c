/*
 * Builds and compares stamps from stat(): a present file's identity, size and times, or a missing
 * or unknown state when stat fails.
 */
#include "FileStamp.h"

#include <cerrno>

TFileStamp TFileStamp::Of(const struct stat& Info) {
  TFileStamp s;
  s.State = fsPresent;
  s.Dev = Info.st_dev;
  s.Ino = Info.st_ino;
  s.Size = Info.st_size;
  s.MTime = Info.st_mtim;
  s.CTime = Info.st_ctim;
  return s;
}

TFileStamp TFileStamp::OfError(int Error) {
  TFileStamp s;
  // Any other error, such as EACCES, leaves the state unknown.
  s.State = (Error == ENOENT || Error == ENOTDIR) ? fsMissing : fsUnknown;
  return s;
}

TFileStamp TFileStamp::OfPath(const QByteArray& Path) {
  struct stat info;
  if (::stat(Path.constData(), &info) != 0)
    return OfError(errno);
  return Of(info);
}

bool TFileStamp::SameAs(const TFileStamp& Other) const {
  // An unknown stamp matches nothing, not even another unknown one, so the copy is read again.
  if (State == fsUnknown || State != Other.State)
    return false;
  if (State == fsMissing)
    return true;
  return Dev == Other.Dev && Ino == Other.Ino && Size == Other.Size &&
         MTime.tv_sec == Other.MTime.tv_sec && MTime.tv_nsec == Other.MTime.tv_nsec &&
         CTime.tv_sec == Other.CTime.tv_sec && CTime.tv_nsec == Other.CTime.tv_nsec;
}
