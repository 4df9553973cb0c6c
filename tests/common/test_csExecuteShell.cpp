/*
 * Tests ExploreFolder, ShowFileInExplorer and ShellDeleteFile against captured shell requests and
 * message boxes. TShellCapture records each request's action and URL and returns a preset answer,
 * and TMessageBoxCapture records each box and answers with a preset button. The deletion test uses
 * the trash under the generic data location, then points XDG_DATA_HOME elsewhere to test a trash
 * that cannot be made and one that must be created, restoring the variable at the end.
 */
#include "csExecuteShell.h"

#include "MessageBoxHost.h"
#include "Shell.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

TEST(csExecuteShell, ExploreFolderOpensOnlyExistingFolders) {
  // The constructor argument is the answer every request gets.
  TShellCapture shell(false); // the desktop's answer is not examined
  TMessageBoxCapture boxes;
  const QString folder = tarn::test::NewTempFolder();
  ExploreFolder(folder);
  ASSERT_EQ(shell.Requests().size(), 1u);
  EXPECT_EQ(shell.Requests()[0].Action, saOpen);
  EXPECT_EQ(shell.Requests()[0].Url, QUrl::fromLocalFile(folder));
  EXPECT_EQ(boxes.Count(), 0);

  // A missing folder sends no request and shows one box instead.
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

  // The shell's false answer is passed straight back as the result.
  shell.SetResult(false);
  EXPECT_FALSE(ShowFileInExplorer(file));
  // A missing file and an empty path both return false before any request, so the count stays at
  // two.
  EXPECT_FALSE(ShowFileInExplorer(folder + QStringLiteral("missing.bmp")));
  EXPECT_FALSE(ShowFileInExplorer(QString()));
  EXPECT_EQ(shell.Requests().size(), 2u);
}

TEST(csExecuteShell, ShellDeleteFile) {
  // Every question is answered No until SetResult changes it.
  TMessageBoxCapture boxes(IDNO);
  const QString folder = tarn::test::NewTempFolder();
  const auto put = [&](const char* Name) {
    return tarn::test::PutFile(folder + QLatin1String(Name), QByteArray());
  };
  // Items sent to the trash land in its "files" subfolder under their own names.
  const QString trash =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash/files/";

  // Nothing there, nothing asked.
  EXPECT_FALSE(ShellDeleteFile(QString(), true, true, false));
  // Missing paths return false before any question is asked.
  EXPECT_FALSE(ShellDeleteFile(folder + QStringLiteral("missing"), true, true, false));
  EXPECT_EQ(boxes.Count(), 0);

  // The question comes first; "No" keeps the file.
  const QString asked = put("asked.txt");
  // Asked and answered No: false, and the file is untouched.
  EXPECT_FALSE(ShellDeleteFile(asked, true, true, false));
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Flags, MB_YESNO | MB_ICONQUESTION);
  EXPECT_TRUE(boxes.Last().Text.endsWith(asked));
  EXPECT_TRUE(QFileInfo::exists(asked));
  boxes.SetResult(IDYES);
  // Same call answered Yes: the file moves into the trash folder.
  EXPECT_TRUE(ShellDeleteFile(asked, true, true, false));
  EXPECT_FALSE(QFileInfo::exists(asked));
  EXPECT_TRUE(QFileInfo::exists(trash + QStringLiteral("asked.txt")));

  // Silent asks nothing, even with a confirmation wanted; for good leaves nothing in the trash.
  boxes.Clear();
  const QString gone = put("gone.txt");
  // No box appears and nothing reaches the trash, so this call deletes for good.
  EXPECT_TRUE(ShellDeleteFile(gone, false, true, true));
  EXPECT_FALSE(QFileInfo::exists(gone));
  EXPECT_FALSE(QFileInfo::exists(trash + QStringLiteral("gone.txt")));
  EXPECT_EQ(boxes.Count(), 0);

  // A folder goes with what it holds; a link goes itself, never what it points to.
  QDir().mkpath(folder + QStringLiteral("tree/sub"));
  put("tree/sub/leaf");
  // A folder is removed together with its subfolder and file.
  EXPECT_TRUE(ShellDeleteFile(folder + QStringLiteral("tree"), false, false, false));
  EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("tree")));
  const QString target = put("target");
  QDir().mkpath(folder + QStringLiteral("dir"));
  ASSERT_TRUE(QFile::link(folder + QStringLiteral("dir"), folder + QStringLiteral("dirlink")));
  ASSERT_TRUE(QFile::link(target, folder + QStringLiteral("link")));
  EXPECT_TRUE(ShellDeleteFile(folder + QStringLiteral("link"), true, false, false));
  EXPECT_TRUE(ShellDeleteFile(folder + QStringLiteral("dirlink"), false, false, false));
  // Deleting the links leaves both the file and the folder they pointed at.
  EXPECT_TRUE(QFileInfo::exists(target));
  EXPECT_TRUE(QFileInfo(folder + QStringLiteral("dir")).isDir());
  EXPECT_FALSE(QFileInfo(folder + QStringLiteral("link")).isSymLink());
  EXPECT_FALSE(QFileInfo(folder + QStringLiteral("dirlink")).isSymLink());

  // A trash that cannot be made: nothing moves (anywhere), and the answer is false. A data
  // folder that does not exist yet is made.
  const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
  // The old XDG_DATA_HOME was saved above so it can be restored at the end.
  const QString stays = put("stays.txt");
  put("blocker");
  // The data folder would sit under a plain file, so the trash cannot be created.
  qputenv("XDG_DATA_HOME", QFile::encodeName(folder + QStringLiteral("blocker/data")));
  EXPECT_FALSE(ShellDeleteFile(stays, true, false, true));
  EXPECT_TRUE(QFileInfo::exists(stays));
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("files/stays.txt")));
  // This data folder does not exist yet and must be created along with the trash.
  qputenv("XDG_DATA_HOME", QFile::encodeName(folder + QStringLiteral("new/data")));
  EXPECT_TRUE(ShellDeleteFile(stays, true, false, true));
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("new/data/Trash/files/stays.txt")));
  // Restores the saved value so later tests use the usual trash.
  qputenv("XDG_DATA_HOME", dataHome);
}
