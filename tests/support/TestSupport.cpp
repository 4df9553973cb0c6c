#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdlib>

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

QString NewTempFolder() {
  static std::atomic<int> counter{0};
  const QString path = TestRoot() + QStringLiteral("/work%1/").arg(++counter);
  QDir().mkpath(path);
  return path;
}

} // namespace tarn::test
