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
  tarn::test::PointUserFoldersAt(QString::fromStdString(root));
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
