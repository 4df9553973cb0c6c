// Test entry point. Executables that need a widget application define their own main; the
// linker then leaves this one out.
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

void SetEnv(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

// Points HOME, the XDG folders and TMPDIR at a fresh private folder before Qt reads them.
std::string IsolateUserFolders() {
  std::string tmpl = "/tmp/tarn-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::string root = tmpl;
  for (const char* sub : {"/home", "/config", "/data", "/cache", "/state", "/runtime", "/tmp"})
    mkdir((root + sub).c_str(), 0700);
  SetEnv("TARN_TEST_ROOT", root);
  SetEnv("HOME", root + "/home");
  SetEnv("XDG_CONFIG_HOME", root + "/config");
  SetEnv("XDG_DATA_HOME", root + "/data");
  SetEnv("XDG_CACHE_HOME", root + "/cache");
  SetEnv("XDG_STATE_HOME", root + "/state");
  SetEnv("XDG_RUNTIME_DIR", root + "/runtime");
  SetEnv("TMPDIR", root + "/tmp");
  if (!std::getenv("QT_QPA_PLATFORM"))
    SetEnv("QT_QPA_PLATFORM", "offscreen");
  return root;
}

} // namespace

int main(int argc, char** argv) {
  const std::string root = IsolateUserFolders();
  int result = 0;
  {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  QDir(QString::fromStdString(root)).removeRecursively();
  return result;
}
