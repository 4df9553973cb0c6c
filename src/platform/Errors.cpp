/*
 * Builds error objects that keep their message both as text and as a UTF-8 copy for what(); Assert
 * turns a false condition into EAssertionFailed naming the caller's file and line.
 */
#include "Errors.h"

#include <QFileInfo>

#include <cstring>

Exception::Exception(QString AMessage) {
  SetMessage(std::move(AMessage));
}

void Exception::SetMessage(QString AMessage) {
  FMessage = std::move(AMessage);
  // Kept beside the text so that the pointer what() returns lives as long as the exception.
  FUtf8 = FMessage.toStdString();
}

QString Exception::Describe() const {
  return ClassName() + QStringLiteral(": ") + FMessage;
}

EAssertionFailed::EAssertionFailed(const QString& AText, QString AFile, int ALine)
    : Exception(QString()), FText(AText.isEmpty() ? QStringLiteral("Assertion failure") : AText),
      FFile(std::move(AFile)), FLine(ALine) {
  SetMessage(QStringLiteral("%1 (%2, line %3)").arg(FText, FFile).arg(FLine));
}

void Assert(bool Condition, const QString& Text, TSourceLocation Where) {
  if (Condition)
    return;
  // Only the file's own name, without its folders, goes into the message.
  throw EAssertionFailed(Text, QFileInfo(QString::fromUtf8(Where.file_name())).fileName(),
                         static_cast<int>(Where.line()));
}

QString SystemErrorText(int Error) {
  return QString::fromLocal8Bit(std::strerror(Error));
}
