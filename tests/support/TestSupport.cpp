#include "TestSupport.h"

#include <QDir>

#include <atomic>
#include <cstdlib>

namespace tarn::test {

QString TestRoot() {
  return QString::fromLocal8Bit(std::getenv("TARN_TEST_ROOT"));
}

QString NewTempFolder() {
  static std::atomic<int> counter{0};
  const QString path = TestRoot() + QStringLiteral("/work%1/").arg(++counter);
  QDir().mkpath(path);
  return path;
}

} // namespace tarn::test
