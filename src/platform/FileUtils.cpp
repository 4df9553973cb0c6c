#include "FileUtils.h"

#include "Errors.h"

#include <QFile>
#include <QSaveFile>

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

bool TryWriteFileAtomically(const QString& FileName, QByteArrayView Data,
                            RFileWriteFailure& Failure) {
  QSaveFile file(FileName);
  // Where no temporary file can be made beside it, the write is refused rather than done in
  // place.
  file.setDirectWriteFallback(false);
  if (!file.open(QIODevice::WriteOnly)) {
    Failure = {true, file.errorString()};
    return false;
  }
  if ((!Data.isEmpty() && file.write(Data.data(), Data.size()) != Data.size()) || !file.commit()) {
    Failure = {false, file.errorString()};
    return false; // the temporary file goes with `file`
  }
  return true;
}

void WriteFileAtomically(const QString& FileName, QByteArrayView Data) {
  RFileWriteFailure failure;
  if (TryWriteFileAtomically(FileName, Data, failure))
    return;
  const QString text = failure.CreateFailed ? QStringLiteral("Cannot create file \"%1\". %2")
                                            : QStringLiteral("Cannot write file \"%1\". %2");
  throw EFCreateError(text.arg(FileName, failure.Reason));
}
