#pragma once
// Whole-file reads and whole-file replacement. A replaced file is written to a temporary file in
// its own folder that takes the file's place only once it is complete, so a failed or
// interrupted write leaves the old file as it was and no partial file behind.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The whole file. Raises EFOpenError "Cannot open file "<name>". <reason>" when it cannot be
// opened and EReadError "Cannot read file "<name>". <reason>" when reading fails.
QByteArray ReadFileBytes(const QString& FileName);

// Why TryWriteFileAtomically failed.
struct RFileWriteFailure {
  bool CreateFailed = false; // the temporary file could not be made; else writing or replacing
  QString Reason;            // the system's text
};

// Replaces FileName with Data (see above). False, with Failure filled in, when that failed; for
// callers that report a refused write in their own words.
bool TryWriteFileAtomically(const QString& FileName, QByteArrayView Data,
                            RFileWriteFailure& Failure);

// Replaces FileName with Data (see above). Raises EFCreateError "Cannot create file "<name>".
// <reason>" when the temporary file cannot be made and EFCreateError "Cannot write file
// "<name>". <reason>" when writing it or putting it in place fails.
void WriteFileAtomically(const QString& FileName, QByteArrayView Data);
