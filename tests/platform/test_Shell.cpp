/*
 * Tests the desktop helpers. The temp and documents folders follow Qt's standard locations, which
 * the test process points into its private root. A TShellCapture records each open, show or URL
 * request as an action with an absolute local-file URL and returns the answer it was given, while
 * invalid input is refused before any request is recorded. With no capture and no windowed
 * application, the default reports failure.
 */
#include "Shell.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

TEST(Shell, FoldersComeFromTheDesktopSettings) {
  EXPECT_EQ(TempPath(), QDir::tempPath());
  EXPECT_EQ(DocumentsPath(), QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
  // The test process points TMPDIR and HOME into its private folder.
  EXPECT_TRUE(TempPath().startsWith(tarn::test::TestRoot()));
  EXPECT_TRUE(DocumentsPath().startsWith(tarn::test::TestRoot()));
}

TEST(Shell, RequestsReachTheHookWithAbsoluteLocalUrls) {
  const QString folder = tarn::test::NewTempFolder();
  // The space and '#' check that the file URL keeps them in the path rather than treating '#' as a
  // fragment.
  const QString file = folder + QStringLiteral("a b#1.txt");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();

  TShellCapture capture(true);
  EXPECT_TRUE(ShellOpenFolder(folder));
  EXPECT_TRUE(ShellShowItem(file));
  EXPECT_TRUE(ShellOpenUrl(QUrl(QStringLiteral("https://example.org/help"))));
  capture.SetResult(false);
  // The capture's false answer is passed back to the caller.
  EXPECT_FALSE(ShellShowItem(folder)); // the desktop's answer is passed on

  ASSERT_EQ(capture.Requests().size(), 4u);
  EXPECT_EQ(capture.Requests()[0].Action, saOpen);
  EXPECT_EQ(capture.Requests()[0].Url, QUrl::fromLocalFile(folder));
  EXPECT_EQ(capture.Requests()[1].Action, saShowItem);
  EXPECT_EQ(capture.Requests()[1].Url.toLocalFile(), file);
  EXPECT_EQ(capture.Requests()[2].Url.host(), QStringLiteral("example.org"));
  EXPECT_EQ(capture.Requests()[3].Action, saShowItem);
}

// Empty, missing or invalid targets return false with no request recorded.
TEST(Shell, InvalidInputNeverReachesTheDesktop) {
  TShellCapture capture(true);
  const QString missing = tarn::test::NewTempFolder() + QStringLiteral("missing.txt");
  EXPECT_FALSE(ShellShowItem(QString()));
  EXPECT_FALSE(ShellShowItem(missing));
  EXPECT_FALSE(ShellOpenFolder(QString()));
  EXPECT_FALSE(ShellOpenUrl(QUrl()));
  EXPECT_TRUE(capture.Requests().empty());
}

TEST(Shell, DefaultDoesNothingWithoutADesktop) {
  // This process has no windowed application: the default must report failure, not start a
  // file manager or a browser.
  const QString folder = tarn::test::NewTempFolder();
  EXPECT_FALSE(ShellOpenFolder(folder));
  EXPECT_FALSE(ShellShowItem(folder));
}
