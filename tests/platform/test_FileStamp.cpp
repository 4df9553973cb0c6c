/*
 * Checks that a TFileStamp from OfPath matches a later stamp of the same path only while the file
 * is untouched. Two stamps of a missing file match each other. Rewriting the file in place, or
 * putting another file in its place, breaks the match. A stamp made by OfError is in the unknown
 * state and matches nothing.
 */
#include "FileStamp.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>

using namespace tarn::test;

TEST(FileStamp, MatchesOnlyWhileTheFileIsUntouched) {
  const QString folder = NewTempFolder();
  const QByteArray path = QFile::encodeName(folder + "f");
  const TFileStamp missing = TFileStamp::OfPath(path);
  EXPECT_EQ(missing.State, TFileStamp::fsMissing);
  EXPECT_TRUE(missing.SameAs(TFileStamp::OfPath(path)));

  PutFile(folder + "f", "one");
  const TFileStamp first = TFileStamp::OfPath(path);
  EXPECT_EQ(first.State, TFileStamp::fsPresent);
  EXPECT_FALSE(first.SameAs(missing));
  EXPECT_TRUE(first.SameAs(TFileStamp::OfPath(path)));
  // A path below a regular file is stamped as missing, so it matches the earlier missing stamp.
  EXPECT_TRUE(missing.SameAs(TFileStamp::OfPath(path + "/below"))); // a file in the way

  PutFile(folder + "f", "three"); // rewritten in place
  EXPECT_FALSE(first.SameAs(TFileStamp::OfPath(path)));
  const TFileStamp second = TFileStamp::OfPath(path);
  PutFile(folder + "g", "three");
  ASSERT_TRUE(QFile::remove(folder + "f"));
  // Same name and same bytes as the stamp's file, but it is a different file, so the stamp must
  // not match.
  ASSERT_TRUE(QFile::rename(folder + "g", folder + "f")); // replaced: another file
  EXPECT_FALSE(second.SameAs(TFileStamp::OfPath(path)));

  // A stamp that could not be taken matches nothing, not even itself.
  const TFileStamp unknown = TFileStamp::OfError(EACCES);
  EXPECT_EQ(unknown.State, TFileStamp::fsUnknown);
  EXPECT_FALSE(unknown.SameAs(unknown));
}
