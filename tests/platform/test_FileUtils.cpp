#include "Errors.h"
#include "FileUtils.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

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
}
