#include "Errors.h"

#include <QFileInfo>

Exception::Exception(QString message) {
  SetMessage(std::move(message));
}

void Exception::SetMessage(QString message) {
  FMessage = std::move(message);
  FUtf8 = FMessage.toStdString();
}

QString Exception::Describe() const {
  return ClassName() + QStringLiteral(": ") + FMessage;
}

EAssertionFailed::EAssertionFailed(const QString& text, QString file, int line)
    : Exception(QString()), FText(text.isEmpty() ? QStringLiteral("Assertion failure") : text),
      FFile(std::move(file)), FLine(line) {
  SetMessage(QStringLiteral("%1 (%2, line %3)").arg(FText, FFile).arg(FLine));
}

void Assert(bool condition, const QString& text, TSourceLocation where) {
  if (condition)
    return;
  throw EAssertionFailed(text, QFileInfo(QString::fromUtf8(where.file_name())).fileName(),
                         static_cast<int>(where.line()));
}
