// Test entry point. Executables that need a widget application define their own main; the
// linker then leaves this one out.
#include "TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv) {
  const std::string root = tarn::test::IsolateUserFolders();
  int result = 0;
  {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  tarn::test::RemoveUserFolders(root);
  return result;
}
