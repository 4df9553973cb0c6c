#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace tarn::test {

QString TestRoot() {
  return QString::fromLocal8Bit(std::getenv("TARN_TEST_ROOT"));
}

void PointUserFoldersAt(const QString& Root) {
  const auto set = [&](const char* name, const char* sub) {
    setenv(name, QFile::encodeName(Root + QLatin1String(sub)).constData(), 1);
  };
  set("HOME", "/home");
  set("XDG_CONFIG_HOME", "/config");
  set("XDG_DATA_HOME", "/data");
  set("XDG_CACHE_HOME", "/cache");
  set("XDG_STATE_HOME", "/state");
  set("XDG_RUNTIME_DIR", "/runtime");
  set("TMPDIR", "/tmp");
}

std::string IsolateUserFolders() {
  std::string tmpl = "/tmp/tarn-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::string root = tmpl;
  for (const char* sub : {"/home", "/config", "/data", "/cache", "/state", "/runtime", "/tmp"})
    mkdir((root + sub).c_str(), 0700);
  setenv("TARN_TEST_ROOT", root.c_str(), 1);
  PointUserFoldersAt(QString::fromStdString(root));
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return root;
}

void RemoveUserFolders(const std::string& Root) {
  QDir(QString::fromStdString(Root)).removeRecursively();
}

QString NewTempFolder() {
  static std::atomic<int> counter{0};
  const QString path = TestRoot() + QStringLiteral("/work%1/").arg(++counter);
  QDir().mkpath(path);
  return path;
}

} // namespace tarn::test
