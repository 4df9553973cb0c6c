#include "csExecuteShell.h"

#include "MessageBoxHost.h"
#include "Shell.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

TEST(csExecuteShell, ExploreFolderOpensOnlyExistingFolders) {
  TShellCapture shell(false); // the desktop's answer is not examined
  TMessageBoxCapture boxes;
  const QString folder = tarn::test::NewTempFolder();
  ExploreFolder(folder);
  ASSERT_EQ(shell.Requests().size(), 1u);
  EXPECT_EQ(shell.Requests()[0].Action, saOpen);
  EXPECT_EQ(shell.Requests()[0].Url, QUrl::fromLocalFile(folder));
  EXPECT_EQ(boxes.Count(), 0);

  ExploreFolder(folder + QStringLiteral("missing"));
  EXPECT_EQ(shell.Requests().size(), 1u);
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_TRUE(boxes.Last().Text.startsWith(QStringLiteral("Folder does not exist:\r\n")));
}

TEST(csExecuteShell, ShowFileInExplorer) {
  TShellCapture shell(true);
  const QString folder = tarn::test::NewTempFolder();
  const QString file = folder + QStringLiteral("Pattern.bmp");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();

  EXPECT_TRUE(ShowFileInExplorer(file));
  ASSERT_EQ(shell.Requests().size(), 1u);
  EXPECT_EQ(shell.Requests()[0].Action, saShowItem);
  EXPECT_EQ(shell.Requests()[0].Url.toLocalFile(), file);

  shell.SetResult(false);
  EXPECT_FALSE(ShowFileInExplorer(file));
  EXPECT_FALSE(ShowFileInExplorer(folder + QStringLiteral("missing.bmp")));
  EXPECT_FALSE(ShowFileInExplorer(QString()));
  EXPECT_EQ(shell.Requests().size(), 2u);
}
