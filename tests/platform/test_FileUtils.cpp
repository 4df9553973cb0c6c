#include "Errors.h"
#include "FileUtils.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarn::test;

namespace {

// The names in Folder: a replaced file must leave no temporary file behind.
QStringList Entries(const QString& Folder) {
  return QDir(Folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

TEST(FileUtils, WholeFilesReplacedAndReadBack) {
  const QString folder = NewTempFolder();
  const QString path = folder + "f.bin";
  for (const QByteArray& bytes :
       {QByteArray("a longer first content\n"), QByteArray("\0\x01\xFF", 3), QByteArray()}) {
    WriteFileAtomically(path, bytes);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_EQ(FileBytes(path), bytes);
    EXPECT_EQ(Entries(folder), QStringList{"f.bin"});
  }
}

TEST(FileUtils, UnreadableFilesRaiseOpenErrors) {
  const QString folder = NewTempFolder();
  EXPECT_EQ(ErrorText<EFOpenError>([&] { ReadFileBytes(folder + "none"); }),
            "Cannot open file \"" + folder + "none\". No such file or directory");
  EXPECT_TRUE(ErrorText<EFOpenError>([&] {
                ReadFileBytes(folder);
              }).startsWith("Cannot open file \"" + folder + "\". "));
}

TEST(FileUtils, RefusedWritesLeaveTheOldState) {
  const QString folder = NewTempFolder();
  // No temporary file can be made in a missing folder.
  const QString missing = folder + "no/f.bin";
  RFileWriteFailure failure;
  EXPECT_FALSE(TryWriteFileAtomically(missing, "x", failure));
  EXPECT_TRUE(failure.CreateFailed);
  EXPECT_FALSE(failure.Reason.isEmpty());
  EXPECT_TRUE(ErrorText<EFCreateError>([&] {
                WriteFileAtomically(missing, "x");
              }).startsWith("Cannot create file \"" + missing + "\". "));
  // A folder in the file's place is refused before anything is written, and stays.
  const QString blocked = folder + "dir";
  ASSERT_TRUE(QDir().mkpath(blocked));
  EXPECT_TRUE(ErrorText<EFCreateError>([&] {
                WriteFileAtomically(blocked, "x");
              }).startsWith("Cannot create file \"" + blocked + "\". "));
  EXPECT_EQ(Entries(folder), QStringList{"dir"});
  EXPECT_TRUE(QFileInfo(blocked).isDir());

  // A file the user may not write is not replaced, though its folder takes new files.
  const QString readOnly = folder + "read-only";
  PutFile(readOnly, "kept");
  ASSERT_EQ(::chmod(QFile::encodeName(readOnly).constData(), 0444), 0);
  TFileModesEnforced enforced;
  EXPECT_EQ(ErrorText<EFCreateError>([&] { WriteFileAtomically(readOnly, "x"); }),
            "Cannot create file \"" + readOnly + "\". Permission denied");
  EXPECT_EQ(ErrorText<EFCreateError>([&] { TFileReplacement replacement(readOnly); }),
            "Cannot create file \"" + readOnly + "\". Permission denied");
  EXPECT_FALSE(TryWriteFileAtomically(readOnly, "x", failure, ipWhenFolderIsLocked));
  EXPECT_EQ(failure.Reason, "Permission denied");
  EXPECT_EQ(FileBytes(readOnly), "kept");
  EXPECT_EQ(Entries(folder), (QStringList{"dir", "read-only"}));
}

namespace {

mode_t ModeOf(const QString& Path) {
  struct stat info {};
  EXPECT_EQ(::stat(QFile::encodeName(Path).constData(), &info), 0) << Path.toStdString();
  return info.st_mode & 07777;
}

void Symlink(const QString& Target, const QString& Link) {
  ASSERT_EQ(::symlink(QFile::encodeName(Target).constData(), QFile::encodeName(Link).constData()),
            0);
}

} // namespace

TEST(FileUtils, ReplacementWritesThroughLinksAndKeepsTheMode) {
  const QString folder = NewTempFolder();
  ASSERT_TRUE(QDir().mkpath(folder + "real"));
  PutFile(folder + "real/target", "old");
  ASSERT_EQ(::chmod(QFile::encodeName(folder + "real/target").constData(), 0600), 0);
  Symlink("real/target", folder + "relative");      // relative to the link's folder
  Symlink(folder + "relative", folder + "chained"); // a link to a link
  Symlink(folder + "real/new", folder + "dangling");
  for (const char* link : {"relative", "chained"}) {
    WriteFileAtomically(folder + link, link);
    EXPECT_TRUE(QFileInfo(folder + link).isSymLink()) << link;
    EXPECT_EQ(FileBytes(folder + "real/target"), QByteArray(link));
    EXPECT_EQ(ModeOf(folder + "real/target"), mode_t(0600)) << link;
  }
  // A dangling link makes its target, with the mode a plain create gives.
  WriteFileAtomically(folder + "dangling", "new");
  EXPECT_TRUE(QFileInfo(folder + "dangling").isSymLink());
  EXPECT_EQ(FileBytes(folder + "real/new"), "new");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(folder + "real/new"), mode_t(0666 & ~mask));
  EXPECT_EQ(Entries(folder), (QStringList{"chained", "dangling", "real", "relative"}));
  EXPECT_EQ(Entries(folder + "real"), (QStringList{"new", "target"}));
}

TEST(FileUtils, NamesAsLongAsTheSystemAllowsAreReplaced) {
  const QString folder = NewTempFolder();
  for (const int length : {250, 255}) {
    const QString path = folder + QString(length, u'n');
    WriteFileAtomically(path, "first");
    WriteFileAtomically(path, "second");
    EXPECT_EQ(FileBytes(path), "second") << length;
    EXPECT_EQ(Entries(folder), QStringList{QString(length, u'n')});
    QFile::remove(path);
  }
}

namespace {

// Starts a replacement of Path in a child process and kills it in the middle of the write.
void KillAReplacementOf(const QString& Path) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TFileReplacement replacement(Path);
    if (::write(replacement.Handle(), "new cont", 8) == 8)
      ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

} // namespace

TEST(FileUtils, AKilledReplacementLeavesTheOldFileAndItsLeftoverGoesLater) {
  const QString folder = NewTempFolder();
  const QString path = folder + "f.bin";
  PutFile(path, "old");
  KillAReplacementOf(path);
  EXPECT_EQ(FileBytes(path), "old");
  ASSERT_EQ(Entries(folder).size(), 2); // the file and the leftover
  CleanReplacementLeftovers(folder);    // as the program does at start
  EXPECT_EQ(Entries(folder), QStringList{"f.bin"});

  // The next replacement in the folder removes a leftover too; the temporary file of one in
  // progress stays, whatever else runs.
  KillAReplacementOf(path);
  {
    TFileReplacement running(folder + "other");
    EXPECT_EQ(Entries(folder).size(), 2); // the file and the running one's temporary file
    WriteFileAtomically(path, "newer");
    CleanReplacementLeftovers(folder);
    EXPECT_EQ(Entries(folder).size(), 2);
    running.Commit();
  }
  EXPECT_EQ(Entries(folder), (QStringList{"f.bin", "other"}));
  EXPECT_EQ(FileBytes(path), "newer");
  // Not committed: the old file stays, nothing is left.
  {
    TFileReplacement abandoned(path);
    ASSERT_EQ(::write(abandoned.Handle(), "x", 1), 1);
  }
  EXPECT_EQ(FileBytes(path), "newer");
  EXPECT_EQ(Entries(folder), (QStringList{"f.bin", "other"}));
}

TEST(FileUtils, AFolderThatRefusesNewFilesIsWrittenInPlaceOrNotAtAll) {
  const QString folder = NewTempFolder();
  const QString path = folder + "settings.ini";
  const QByteArray old = "[S]\nKey=old value\n";
  PutFile(path, old);
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
  TFileModesEnforced enforced;
  RFileWriteFailure failure;
  EXPECT_FALSE(TryWriteFileAtomically(path, "refused", failure));
  EXPECT_TRUE(failure.CreateFailed);
  EXPECT_EQ(FileBytes(path), old);

  // A write that cannot complete (the file may not grow past its size limit here) leaves the
  // old bytes, whatever the new ones' size.
  const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = rlim_t(old.size() + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool grown =
      TryWriteFileAtomically(path, QByteArray(64, 'x'), failure, ipWhenFolderIsLocked);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(grown);
  EXPECT_EQ(FileBytes(path), old);

  for (const QByteArray& bytes :
       {QByteArray("[S]\nKey=a longer value than before\n"), QByteArray("[S]\n"), QByteArray()}) {
    ASSERT_TRUE(TryWriteFileAtomically(path, bytes, failure, ipWhenFolderIsLocked))
        << failure.Reason.toStdString();
    EXPECT_EQ(FileBytes(path), bytes);
    EXPECT_EQ(ModeOf(path), mode_t(0640));
  }
  EXPECT_EQ(Entries(folder), QStringList{"settings.ini"});

  // With a filler, a shorter text is padded to the old length instead of cutting the file; what
  // fillers cannot fill exactly is cut.
  const QByteArray longer = "[S]\nKey=a long value\n";
  const struct {
    QByteArray Data;
    QByteArray Filler;
    QByteArray Expected;
  } padded[] = {
      {longer, "\n", longer},
      {"[S]\nKey=v\n", "\n", "[S]\nKey=v\n" + QByteArray(longer.size() - 10, '\n')},
      {"[S]", "\n", "[S]" + QByteArray(longer.size() - 3, '\n')},
      {"[S]\nK=1\n", "\r\n", "[S]\nK=1\n" + QByteArray("\r\n").repeated(6)},
  };
  for (const auto& c : padded) {
    PutFile(path, longer);
    ASSERT_TRUE(TryWriteFileAtomically(path, c.Data, failure, ipWhenFolderIsLocked, c.Filler))
        << failure.Reason.toStdString();
    EXPECT_EQ(FileBytes(path), c.Expected) << c.Data.toStdString();
  }
  ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// A kill at any moment of an in-place write leaves the old text or the new one (a shorter one
// followed by its padding) when the texts fit one page. Measured with a loop of 5,000 kills per
// run: a child rewrites the file without pause, alternating two texts, and is killed 0 to 3 ms
// after it started; the file is checked after each kill. "Before" is the write that reserved the
// room by growing the file and cut a shorter text after writing it.
//   texts of 117 and 2,017 bytes, ext4: torn 5 and 5 in two runs before (NUL bytes after the old
//     text, or the old text's tail after the new one), 0, 0 and 0 in three runs after;
//   the same on tmpfs: 213 before, 0 after; 117 and 4,067 bytes on tmpfs: 237 before, 0 after;
//   1,017 and 65,553 bytes: 12 (ext4) and 331 (tmpfs) before, 11 and 63 after, none of them with
//     NUL bytes (a text of several pages can still be split between its pages).
// The file never grew past the longer text. This is a short run of that loop.
TEST(FileUtils, AKilledInPlaceWriteLeavesTheOldTextOrTheNew) {
  const QString folder = NewTempFolder();
  const QString path = folder + "settings.ini";
  const QByteArray texts[] = {"[S]\nKey=" + QByteArray(100, 'a') + "\n",
                              "[S]\nKey=" + QByteArray(2000, 'b') + "\n"};
  PutFile(path, texts[0]);
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0555), 0);
  TFileModesEnforced enforced;
  const auto whole = [&texts](const QByteArray& File) {
    for (const QByteArray& text : texts)
      if (File.startsWith(text) &&
          std::all_of(File.begin() + text.size(), File.end(), [](char c) { return c == '\n'; }))
        return true;
    return false;
  };
  std::mt19937 random(22);
  std::uniform_int_distribution<int> delay(0, 1500);
  for (int kill = 0; kill < 300; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RFileWriteFailure failure;
      for (unsigned i = 0;; ++i)
        if (!TryWriteFileAtomically(path, texts[i % 2], failure, ipWhenFolderIsLocked, "\n"))
          ::_exit(1);
    }
    ::usleep(useconds_t(delay(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writes failed";
    const QByteArray file = FileBytes(path);
    ASSERT_TRUE(whole(file)) << "after kill " << kill << ": " << file.size() << " bytes";
    ASSERT_LE(file.size(), texts[1].size());
  }
  ::chmod(QFile::encodeName(folder).constData(), 0700);
}

TEST(FileUtils, FolderPathsAreCreatedWithTheirParents) {
  const QString root = NewTempFolder();
  ASSERT_TRUE(QFile(root + "file").open(QIODevice::WriteOnly));
  ASSERT_TRUE(QFile::link(root + "a", root + "link"));
  const struct {
    QString Folder;
    bool Created;
    int Reason; // the system's error when refused
  } cases[] = {
      {root, true, 0},                 // there already
      {root + "a/b/c", true, 0},       // with every parent
      {root + "a/b/c//", true, 0},     // trailing delimiters
      {root + "link/d", true, 0},      // through a link to a folder
      {root + "file", false, ENOTDIR}, // a file in the way
      {root + "file/sub", false, ENOTDIR},
      {QString(), false, ENOENT},
      {root + QString(QChar(0)) + "x", false, ENOENT},
  };
  for (const auto& c : cases) {
    QString reason;
    EXPECT_EQ(CreateFolderPath(c.Folder, &reason), c.Created) << c.Folder.toStdString();
    EXPECT_EQ(reason, c.Reason ? QString::fromLocal8Bit(std::strerror(c.Reason)) : QString())
        << c.Folder.toStdString();
    EXPECT_EQ(QFileInfo(c.Folder).isDir(), c.Created) << c.Folder.toStdString();
  }
  EXPECT_TRUE(QFileInfo(root + "a/d").isDir());
}
