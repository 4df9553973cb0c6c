/*
 * Gives each test process a private folder tree and holds tests to file modes even under root.
 * IsolateUserFolders makes the tree under /tmp, exports its path as TARN_TEST_ROOT and points
 * HOME, the XDG variables and TMPDIR into it. TestRoot and NewTempFolder read that variable back,
 * so they rely on IsolateUserFolders having run first. TFileModesEnforced removes three
 * capabilities from the thread's effective set and restores the saved words when it is destroyed.
 */
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  // mkdtemp fills in the XXXXXX in place. If it fails, the process exits with status 2 because no
  // test could run isolated.
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::string root = tmpl;
  for (const char* sub : {"/home", "/config", "/data", "/cache", "/state", "/runtime", "/tmp"})
    mkdir((root + sub).c_str(), 0700);
  setenv("TARN_TEST_ROOT", root.c_str(), 1);
  PointUserFoldersAt(QString::fromStdString(root));
  // A platform that the caller already chose is kept.
  if (!std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  return root;
}

void RemoveUserFolders(const std::string& Root) {
  QDir(QString::fromStdString(Root)).removeRecursively();
}

QString NewTempFolder() {
  static std::atomic<int> counter{0};
  // The counter is atomic, so concurrent callers get distinct folders. The first call gives root +
  // "/work1/".
  const QString path = TestRoot() + QStringLiteral("/work%1/").arg(++counter);
  QDir().mkpath(path);
  return path;
}

namespace {

bool Capabilities(__user_cap_data_struct (&Data)[2], bool Set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // A version-3 header goes with two data words, which is why Data has two elements.
  return syscall(Set ? SYS_capset : SYS_capget, &header, Data) == 0;
}

} // namespace

TFileModesEnforced::TFileModesEnforced() {
  __user_cap_data_struct data[2] = {};
  if (!Capabilities(data, false))
    return;
  FSaved[0] = data[0].effective;
  FSaved[1] = data[1].effective;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  // The destructor restores the capabilities only when this capset succeeded.
  FDropped = Capabilities(data, true);
}

TFileModesEnforced::~TFileModesEnforced() {
  __user_cap_data_struct data[2] = {};
  // The sets are read again so that the permitted and inheritable words are written back unchanged
  // and only the effective words are replaced.
  if (!FDropped || !Capabilities(data, false))
    return;
  data[0].effective = FSaved[0];
  data[1].effective = FSaved[1];
  Capabilities(data, true);
}

} // namespace tarn::test
