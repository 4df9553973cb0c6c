#pragma once
// Whole-file reads and the one way the system replaces a file.
//
// A replacement writes the new bytes to a temporary file with a short name of its own
// (".tarn-XXXXXXXX.tmp", so that it fits beside a file whose name is as long as the system
// allows) in the folder of the file, syncs it, renames it over the file and syncs the folder:
// a crash at any moment leaves either the old file or the new one, never a mixture. The new
// file keeps the old one's mode (and, where the process may change it, its owner); a new file
// gets the mode a plain create gives. A file that the process may not write (a read-only file
// in a folder that takes new files) is refused with the system's reason, never replaced. A symbolic
// link is followed to the file it names, which is replaced, so the link stays a link and its target
// gets the new bytes.
//
// A temporary file that a killed process left behind is removed by the next replacement in its
// folder, or by CleanReplacementLeftovers; one that a running replacement holds (it keeps a lock
// on it) is never touched.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The whole file. Raises EFOpenError "Cannot open file "<name>". <reason>" when it cannot be
// opened and EReadError "Cannot read file "<name>". <reason>" when reading fails.
QByteArray ReadFileBytes(const QString& FileName);

// Creates Folder with every missing parent, each with the mode a plain mkdir gives. True when
// Folder is a folder afterwards (a link to one counts), also when it was one before; otherwise
// false, with the system's reason in Reason when given ("Not a directory" when a file stands
// in the way). Trailing delimiters are allowed; an empty name or one holding a NUL character
// is refused. The one place where the system creates folders: ForceDirectories, the settings
// file and the registry's files call it.
[[nodiscard]] bool CreateFolderPath(const QString& Folder, QString* Reason = nullptr);

// One replacement of a file, for writers that produce their bytes piece by piece: write them to
// Handle() (or through a file stream made on this object), then Commit(). Destroying the object
// without a successful Commit() removes the temporary file and leaves the old file as it was.
class TFileReplacement {
public:
  // Makes the temporary file. Raises EFCreateError "Cannot create file "<FileName>". <reason>"
  // when it cannot be made, when FileName names something other than a regular file, or a file
  // the process may not write.
  explicit TFileReplacement(const QString& FileName);
  ~TFileReplacement();
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;

  // The name given, which error messages use.
  const QString& FileName() const { return FFileName; }
  // The descriptor of the temporary file, open for reading and writing; -1 once committed or
  // discarded.
  int Handle() const { return FHandle; }
  // Syncs the temporary file and puts it in the file's place. Raises EFCreateError "Cannot write
  // file "<FileName>". <reason>" when that fails; the old file is then as it was.
  void Commit();

private:
  void Discard();

  QString FFileName;
  QByteArray FTarget;    // the file that is replaced, symbolic links followed
  QByteArray FTemporary; // the temporary file's path
  int FHandle = -1;
};

// Why TryWriteFileAtomically failed.
struct RFileWriteFailure {
  bool CreateFailed = false; // the temporary file could not be made; else writing or replacing
  QString Reason;            // the system's text
};

// How TryWriteFileAtomically treats a file whose folder refuses new files.
enum TInPlaceFallback {
  ipNever, // the write is refused
  // A file that exists and may be written is rewritten in place: the room for the new bytes is
  // reserved first (without changing the size), and a write that fails anyway puts the old bytes
  // back, so that a failure never leaves half a file. A process killed in the middle of such a
  // write leaves the old bytes or the new ones when both fit one page of memory and a Filler is
  // given (see TryWriteFileAtomically); a larger file may be left with the new bytes up to a page
  // boundary and the old ones after it. Use it for small files that must stay writable, such as
  // settings.
  ipWhenFolderIsLocked
};

// Replaces FileName with Data (see above). False, with Failure filled in, when that failed; for
// callers that report a refused write in their own words. Filler matters only for a write in
// place: bytes that the file's reader takes as nothing (a blank line, in the file's encoding).
// New bytes shorter than the old ones are followed by as many Fillers as fit in the old length,
// and only the rest, if any, is cut off; without a Filler the file is cut to the new length.
bool TryWriteFileAtomically(const QString& FileName, QByteArrayView Data,
                            RFileWriteFailure& Failure, TInPlaceFallback Fallback = ipNever,
                            QByteArrayView Filler = {});

// Replaces FileName with Data (see above). Raises EFCreateError "Cannot create file "<name>".
// <reason>" when the temporary file cannot be made (or the file may not be written) and
// EFCreateError "Cannot write file "<name>". <reason>" when writing it or putting it in place
// fails.
void WriteFileAtomically(const QString& FileName, QByteArrayView Data);

// Removes the temporary files of replacements that died in Folder (see above). Errors are
// ignored: a file that cannot be removed stays for a later try.
void CleanReplacementLeftovers(const QString& Folder);
