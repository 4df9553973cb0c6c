#include "Application.h"

#include <QFile>
#include <QFileInfo>

#include <mutex>
#include <optional>

namespace {

std::mutex TitleLock;
std::optional<QString> Title;

} // namespace

QString ApplicationExeName() {
  static const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  return exe;
}

QString ApplicationExeFolder() {
  const QString folder = QFileInfo(ApplicationExeName()).absolutePath();
  return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString ApplicationTitle() {
  std::lock_guard lock(TitleLock);
  if (Title)
    return *Title;
  return QFileInfo(ApplicationExeName()).completeBaseName();
}

void SetApplicationTitle(const QString& NewTitle) {
  std::lock_guard lock(TitleLock);
  Title = NewTitle;
}
