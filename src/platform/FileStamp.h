#pragma once
// What tells a file's new contents from its old ones without reading it: the file's identity
// (device and inode), size, and modification and change times to the nanosecond. A stamp taken
// when a copy was read matches a later one only while nobody replaced, rewrote or touched the
// file; a missing file matches a missing file, and a stamp that could not be taken matches
// nothing, so that such a copy is always read again.

#include <QByteArray>

#include <sys/stat.h>

struct TFileStamp {
  enum TState { fsUnknown, fsMissing, fsPresent } State = fsUnknown;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{};
  timespec CTime{};

  // The stamp of an open file's status.
  static TFileStamp Of(const struct stat& Info);
  // The stamp of a file that could not be opened or examined: missing for ENOENT and ENOTDIR,
  // otherwise unknown.
  static TFileStamp OfError(int Error);
  // The stamp of the file at Path, links followed.
  static TFileStamp OfPath(const QByteArray& Path);

  bool SameAs(const TFileStamp& Other) const;
};
