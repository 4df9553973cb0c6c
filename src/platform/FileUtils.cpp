#include "FileUtils.h"

#include "Errors.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char LeftoverPrefix[] = ".tarn-";
constexpr char LeftoverSuffix[] = ".tmp";
constexpr int LeftoverRandomChars = 8;
constexpr int MaxLinkDepth = 40;

// A failed system call: its errno, or a text of our own where there is none.
struct RError {
  int Code = 0;
  QString Text;
  QString Reason() const { return Text.isEmpty() ? SystemErrorText(Code) : Text; }
};

template <class F> auto Interruptible(F&& Call) {
  for (;;) {
    const auto result = Call();
    if (result >= 0 || errno != EINTR)
      return result;
  }
}

bool IsLeftoverName(const char* Name) {
  const std::size_t prefix = sizeof LeftoverPrefix - 1;
  const std::size_t suffix = sizeof LeftoverSuffix - 1;
  if (std::strlen(Name) != prefix + LeftoverRandomChars + suffix ||
      std::strncmp(Name, LeftoverPrefix, prefix) != 0 ||
      std::strcmp(Name + prefix + LeftoverRandomChars, LeftoverSuffix) != 0)
    return false;
  for (int i = 0; i < LeftoverRandomChars; ++i) {
    const char c = Name[prefix + std::size_t(i)];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

QByteArray RandomLeftoverName() {
  static constexpr char Alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}() ^
                                         (std::uint64_t(::getpid()) << 32)};
  std::uniform_int_distribution<int> pick(0, int(sizeof Alphabet) - 2);
  QByteArray name(LeftoverPrefix);
  for (int i = 0; i < LeftoverRandomChars; ++i)
    name += Alphabet[pick(generator)];
  name += LeftoverSuffix;
  return name;
}

// The folder part of Path ("." for a bare name).
QByteArray FolderOf(const QByteArray& Path) {
  const qsizetype slash = Path.lastIndexOf('/');
  if (slash < 0)
    return QByteArrayLiteral(".");
  return slash == 0 ? QByteArrayLiteral("/") : Path.left(slash);
}

// Path with every symbolic link of its last part followed: the file a write through Path
// reaches (which need not exist yet).
bool FollowLinks(const QByteArray& Path, QByteArray& Target, RError& Error) {
  Target = Path;
  for (int depth = 0; depth < MaxLinkDepth; ++depth) {
    struct stat info;
    if (::lstat(Target.constData(), &info) != 0 || !S_ISLNK(info.st_mode))
      return true;
    QByteArray link(PATH_MAX, Qt::Uninitialized);
    const ssize_t n = ::readlink(Target.constData(), link.data(), std::size_t(link.size()));
    if (n < 0 || n >= link.size()) {
      Error = {n < 0 ? errno : ENAMETOOLONG, {}};
      return false;
    }
    link.truncate(n);
    if (!link.startsWith('/')) {
      const qsizetype slash = Target.lastIndexOf('/');
      if (slash >= 0)
        link.prepend(Target.left(slash + 1));
    }
    Target = link;
  }
  Error = {ELOOP, {}};
  return false;
}

void SyncFolder(const QByteArray& Folder) {
  const int handle =
      Interruptible([&] { return ::open(Folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (handle < 0)
    return;
  // Some file systems cannot sync a folder; the rename is then as durable as they make it.
  ::fsync(handle);
  ::close(handle);
}

bool WriteAll(int Handle, const char* Data, qsizetype Size, RError& Error) {
  for (qsizetype done = 0; done < Size;) {
    const ssize_t n = Interruptible(
        [&] { return ::pwrite(Handle, Data + done, std::size_t(Size - done), off_t(done)); });
    if (n <= 0) {
      Error = {n < 0 ? errno : EIO, {}};
      return false;
    }
    done += n;
  }
  return true;
}

bool ReadAll(int Handle, QByteArray& Data, RError& Error) {
  Data.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n =
        Interruptible([&] { return ::pread(Handle, buffer, sizeof buffer, off_t(Data.size())); });
    if (n < 0) {
      Error = {errno, {}};
      return false;
    }
    if (n == 0)
      return true;
    Data.append(buffer, n);
  }
}

// Rewrites an existing file in place with Data. The room is reserved before anything is written,
// and when a write fails anyway the old bytes go back, so a failure leaves the file as it was.
//
// A kill may come at any moment, and what it leaves stays: so the size is never changed apart
// from the write (the reservation keeps it), the text goes down in one call (which a kill does
// not split inside a page), and a shorter text is padded with Filler up to the old length
// instead of cutting the file after it. A file of one page therefore holds the old text or the
// new one at every moment; a longer one can be split only between its pages.
bool WriteInPlace(const QByteArray& Target, QByteArrayView Data, QByteArrayView Filler,
                  RError& Error) {
  const int handle =
      Interruptible([&] { return ::open(Target.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY); });
  if (handle < 0) {
    Error = {errno, {}};
    return false;
  }
  struct stat info;
  QByteArray old;
  bool ok = ::fstat(handle, &info) == 0;
  if (!ok)
    Error = {errno, {}};
  else if (!S_ISREG(info.st_mode)) {
    Error = {0, QStringLiteral("not a regular file")};
    ok = false;
  }
  ok = ok && ReadAll(handle, old, Error);
  QByteArray text = Data.toByteArray();
  if (ok && !Filler.isEmpty() && text.size() < old.size()) {
    const qsizetype fillers = (old.size() - text.size()) / Filler.size();
    text.reserve(text.size() + fillers * Filler.size());
    for (qsizetype i = 0; i < fillers; ++i)
      text.append(Filler);
  }
  // A file system that cannot reserve without growing the file is written unreserved: a full
  // disk then shows in the write, which puts the old bytes back.
  if (ok && text.size() > old.size() &&
      Interruptible(
          [&] { return ::fallocate(handle, FALLOC_FL_KEEP_SIZE, 0, off_t(text.size())); }) != 0 &&
      errno != EOPNOTSUPP) {
    Error = {errno, {}};
    ok = false;
  }
  if (ok) {
    ok = WriteAll(handle, text.constData(), text.size(), Error);
    // Only what the fillers cannot fill exactly (or, without a filler, the whole rest) is cut.
    if (ok && text.size() < old.size() && ::ftruncate(handle, off_t(text.size())) != 0) {
      Error = {errno, {}};
      ok = false;
    }
    if (ok && ::fsync(handle) != 0) {
      Error = {errno, {}};
      ok = false;
    }
    if (!ok) {
      RError ignored;
      if (WriteAll(handle, old.constData(), old.size(), ignored) &&
          ::ftruncate(handle, off_t(old.size())) == 0)
        ::fsync(handle);
    }
  }
  ::close(handle);
  return ok;
}

// Removes the leftover Name in the folder open as Folder when no replacement holds it.
void RemoveIfAbandoned(int Folder, const char* Name) {
  const int handle = Interruptible([&] {
    return ::openat(Folder, Name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  });
  if (handle < 0)
    return;
  struct stat opened, named;
  if (::fstat(handle, &opened) == 0 && S_ISREG(opened.st_mode) &&
      ::flock(handle, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(Folder, Name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    ::unlinkat(Folder, Name, 0);
  ::close(handle); // releases the lock
}

void CleanLeftovers(const QByteArray& Folder) {
  DIR* dir = ::opendir(Folder.constData());
  if (dir == nullptr)
    return;
  const int handle = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir))
    if (IsLeftoverName(entry->d_name))
      RemoveIfAbandoned(handle, entry->d_name);
  ::closedir(dir);
}

} // namespace

QByteArray ReadFileBytes(const QString& FileName) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly))
    throw EFOpenError(
        QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, file.errorString()));
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw EReadError(
        QStringLiteral("Cannot read file \"%1\". %2").arg(FileName, file.errorString()));
  return data;
}

// ---- Folders ------------------------------------------------------------------------------------

namespace {

bool IsFolder(const QByteArray& Path) {
  struct stat info;
  return ::stat(Path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Path (without trailing delimiters) made with its missing parents.
bool MakeFolder(const QByteArray& Path, RError& Error) {
  if (::mkdir(Path.constData(), 0777) == 0)
    return true;
  const int error = errno;
  // A read-only file system refuses even a folder that is there.
  if (error == EEXIST || error == EROFS) {
    if (IsFolder(Path))
      return true;
    Error = {error == EEXIST ? ENOTDIR : error, {}};
    return false;
  }
  const qsizetype slash = Path.lastIndexOf('/');
  if (error != ENOENT || slash < 1) {
    Error = {error, {}};
    return false;
  }
  if (!MakeFolder(Path.left(slash), Error))
    return false;
  if (::mkdir(Path.constData(), 0777) == 0 || (errno == EEXIST && IsFolder(Path)))
    return true;
  Error = {errno == EEXIST ? ENOTDIR : errno, {}};
  return false;
}

} // namespace

bool CreateFolderPath(const QString& Folder, QString* Reason) {
  RError error;
  QByteArray path = QFile::encodeName(Folder);
  while (path.size() > 1 && path.endsWith('/'))
    path.chop(1);
  if (path.isEmpty() || path.contains('\0'))
    error = {ENOENT, {}};
  else if (MakeFolder(path, error))
    return true;
  if (Reason)
    *Reason = error.Reason();
  return false;
}

// ---- TFileReplacement ---------------------------------------------------------------------------

namespace {

// The steps of a replacement, reporting failures instead of raising them, so that both the
// class and TryWriteFileAtomically can build on them.
struct TReplacement {
  QByteArray Target;
  QByteArray Temporary;
  int Handle = -1;

  bool Begin(const QString& FileName, RError& Error) {
    if (FileName.isEmpty()) {
      Error = {ENOENT, {}};
      return false;
    }
    if (!FollowLinks(QFile::encodeName(FileName), Target, Error))
      return false;
    struct stat info;
    const bool exists = ::stat(Target.constData(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode)) {
      Error = S_ISDIR(info.st_mode) ? RError{EISDIR, {}}
                                    : RError{0, QStringLiteral("not a regular file")};
      return false;
    }
    // The rename would replace a file that the user may not write (a read-only settings file)
    // as long as its folder takes new files: ask the system as a write in place would.
    if (exists) {
      const int probe = Interruptible(
          [&] { return ::open(Target.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
      if (probe < 0) {
        Error = {errno, {}};
        return false;
      }
      ::close(probe);
    }
    const QByteArray folder = FolderOf(Target);
    CleanLeftovers(folder);
    const QByteArray base = Target.contains('/') ? folder + '/' : QByteArray();
    // The new bytes of an existing file stay private until the file's own mode is put on them.
    const mode_t mode = exists ? 0600 : 0666;
    for (int attempt = 0; attempt < 100; ++attempt) {
      Temporary = base + RandomLeftoverName();
      const int handle = Interruptible([&] {
        return ::open(Temporary.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      mode);
      });
      if (handle < 0) {
        if (errno == EEXIST)
          continue;
        Error = {errno, {}};
        Temporary.clear();
        return false;
      }
      // The lock tells a cleaner that this file is in use. A cleaner that opened it first
      // removes it: then try another name.
      struct stat own;
      if (::flock(handle, LOCK_EX | LOCK_NB) != 0 || ::fstat(handle, &own) != 0 ||
          own.st_nlink == 0) {
        ::close(handle);
        continue;
      }
      Handle = handle;
      return true;
    }
    Error = {EEXIST, {}};
    Temporary.clear();
    return false;
  }

  bool Commit(RError& Error) {
    if (::fsync(Handle) != 0) {
      Error = {errno, {}};
      return false;
    }
    struct stat info;
    if (::stat(Target.constData(), &info) == 0) {
      // Only an owner change that the process may make is made; the mode is the file's own.
      if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
          ::fchown(Handle, info.st_uid, info.st_gid) != 0) {
        // Keep the new file's owner: the process may not give the file away.
      }
      if (::fchmod(Handle, info.st_mode & 07777) != 0) {
        Error = {errno, {}};
        return false;
      }
    }
    if (::rename(Temporary.constData(), Target.constData()) != 0) {
      Error = {errno, {}};
      return false;
    }
    Temporary.clear();
    ::close(Handle);
    Handle = -1;
    SyncFolder(FolderOf(Target));
    return true;
  }

  void Discard() {
    if (!Temporary.isEmpty())
      ::unlink(Temporary.constData());
    if (Handle >= 0)
      ::close(Handle);
    Handle = -1;
    Temporary.clear();
  }
};

QString CreateText(const QString& FileName, const QString& Reason) {
  return QStringLiteral("Cannot create file \"%1\". %2").arg(FileName, Reason);
}

QString WriteText(const QString& FileName, const QString& Reason) {
  return QStringLiteral("Cannot write file \"%1\". %2").arg(FileName, Reason);
}

} // namespace

TFileReplacement::TFileReplacement(const QString& FileName) : FFileName(FileName) {
  TReplacement r;
  RError error;
  if (!r.Begin(FileName, error))
    throw EFCreateError(CreateText(FileName, error.Reason()));
  FTarget = r.Target;
  FTemporary = r.Temporary;
  FHandle = r.Handle;
}

TFileReplacement::~TFileReplacement() {
  Discard();
}

void TFileReplacement::Discard() {
  TReplacement r{FTarget, FTemporary, FHandle};
  r.Discard();
  FTemporary.clear();
  FHandle = -1;
}

void TFileReplacement::Commit() {
  Assert(FHandle >= 0, QStringLiteral("TFileReplacement.Commit - nothing to commit"));
  TReplacement r{FTarget, FTemporary, FHandle};
  RError error;
  const bool committed = r.Commit(error);
  FTemporary = r.Temporary;
  FHandle = r.Handle;
  if (!committed) {
    Discard();
    throw EFCreateError(WriteText(FFileName, error.Reason()));
  }
}

// ---- whole-file replacement ---------------------------------------------------------------------

bool TryWriteFileAtomically(const QString& FileName, QByteArrayView Data,
                            RFileWriteFailure& Failure, TInPlaceFallback Fallback,
                            QByteArrayView Filler) {
  TReplacement r;
  RError error;
  if (!r.Begin(FileName, error)) {
    const bool folderLocked = error.Code == EACCES || error.Code == EPERM;
    struct stat info;
    if (Fallback == ipWhenFolderIsLocked && folderLocked && !r.Target.isEmpty() &&
        ::stat(r.Target.constData(), &info) == 0) {
      RError inPlace;
      if (WriteInPlace(r.Target, Data, Filler, inPlace))
        return true;
      Failure = {false, inPlace.Reason()};
      return false;
    }
    Failure = {true, error.Reason()};
    return false;
  }
  if (!WriteAll(r.Handle, Data.data(), Data.size(), error) || !r.Commit(error)) {
    r.Discard();
    Failure = {false, error.Reason()};
    return false;
  }
  return true;
}

void WriteFileAtomically(const QString& FileName, QByteArrayView Data) {
  RFileWriteFailure failure;
  if (TryWriteFileAtomically(FileName, Data, failure))
    return;
  throw EFCreateError(failure.CreateFailed ? CreateText(FileName, failure.Reason)
                                           : WriteText(FileName, failure.Reason));
}

void CleanReplacementLeftovers(const QString& Folder) {
  CleanLeftovers(QFile::encodeName(Folder.isEmpty() ? QStringLiteral(".") : Folder));
}
