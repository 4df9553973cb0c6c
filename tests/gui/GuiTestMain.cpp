// Widget tests need a QApplication; this main replaces the shared one for this executable.
#include "TestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const std::string root = tarn::test::IsolateUserFolders();
  int result = 0;
  {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    result = RUN_ALL_TESTS();
  }
  tarn::test::RemoveUserFolders(root);
  return result;
}
