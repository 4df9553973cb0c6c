/*
 * Keeps process-wide application settings in file-scope variables, with each read and write taken
 * under a mutex, and finds the executable through the /proc/self/exe link. The title falls back to
 * the executable's name until SetApplicationTitle stores one.
 */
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
  // Resolved on the first call only; the language guarantees the static is initialized once, even
  // with concurrent callers.
  static const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  return exe;
}

QString ApplicationExeFolder() {
  const QString folder = QFileInfo(ApplicationExeName()).absolutePath();
  // absolutePath ends in '/' only for the root folder, so the separator is added in every other
  // case.
  return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString ApplicationTitle() {
  std::lock_guard lock(TitleLock);
  if (Title)
    return *Title;
  // completeBaseName drops only the last extension: "tool.bin.x" gives "tool.bin".
  return QFileInfo(ApplicationExeName()).completeBaseName();
}

void SetApplicationTitle(const QString& NewTitle) {
  std::lock_guard lock(TitleLock);
  Title = NewTitle;
}

namespace {

std::mutex HintLock;
qint32 HintColor = -16777192;
int HintShortPause = 50;
int HintHidePause = 2500;
bool UpdateFormatSettings = true;

} // namespace

qint32 ApplicationHintColor() {
  std::lock_guard lock(HintLock);
  return HintColor;
}

void SetApplicationHintColor(qint32 Color) {
  std::lock_guard lock(HintLock);
  HintColor = Color;
}

int ApplicationHintShortPause() {
  std::lock_guard lock(HintLock);
  return HintShortPause;
}

void SetApplicationHintShortPause(int Pause) {
  std::lock_guard lock(HintLock);
  HintShortPause = Pause;
}

int ApplicationHintHidePause() {
  std::lock_guard lock(HintLock);
  return HintHidePause;
}

void SetApplicationHintHidePause(int Pause) {
  std::lock_guard lock(HintLock);
  HintHidePause = Pause;
}

bool ApplicationUpdateFormatSettings() {
  std::lock_guard lock(HintLock);
  return UpdateFormatSettings;
}

void SetApplicationUpdateFormatSettings(bool Value) {
  std::lock_guard lock(HintLock);
  UpdateFormatSettings = Value;
}
