/*
 * These tests check the message box helpers against a capture object that records each box instead
 * of showing it. The fixture sets the application title, which the caption is built from as "title
 * - kind", or the bare title when no kind is given. The message text has its CRLF markers
 * expanded. Each captured box answers IDOK until SetResult changes the answer, and that answer is
 * what the helper returns.
 */
#include "cbDialogs.h"

#include "Application.h"
#include "MessageBoxHost.h"

#include <gtest/gtest.h>

namespace {

class cbDialogsTest : public testing::Test {
protected:
  void SetUp() override { SetApplicationTitle(QStringLiteral("Tarn Matcher 4")); }
  TMessageBoxCapture Boxes{IDOK};
};

} // namespace

TEST_F(cbDialogsTest, CaptionTextAndIcon) {
  struct Case {
    QString Title;
    int Icon;
    QString Caption;
    int Flags;
  };
  // -5 is no icon constant, yet it still yields flags 64; an icon of 0 yields flags 0.
  const Case cases[] = {
      {QStringLiteral("Error"), MB_ICONERROR, QStringLiteral("Tarn Matcher 4 - Error"), 16},
      {QString(), MB_ICONWARNING, QStringLiteral("Tarn Matcher 4"), 48},
      {QStringLiteral("Note"), -5, QStringLiteral("Tarn Matcher 4 - Note"), 64},
      {QStringLiteral("Note"), 0, QStringLiteral("Tarn Matcher 4 - Note"), 0},
  };
  for (const Case& c : cases) {
    // Clearing before each case makes Count and Last refer to this call only.
    Boxes.Clear();
    EXPECT_EQ(ShowMessageBox(QStringLiteral("Line one CRLF line two"), c.Title, c.Icon), IDOK);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Caption, c.Caption);
    EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Line one\r\nline two"));
    EXPECT_EQ(Boxes.Last().Flags, c.Flags);
  }
}

TEST_F(cbDialogsTest, EmptyMessageShowsNothing) {
  // An empty message shows no box and returns 0 instead of a box result.
  EXPECT_EQ(ShowMessageBox(QString(), QStringLiteral("Error"), MB_ICONERROR), 0);
  EXPECT_EQ(ShowError(QString()), 0);
  EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(cbDialogsTest, WarningAndErrorReturnTheBoxResult) {
  Boxes.SetResult(IDCANCEL);
  EXPECT_EQ(ShowWarning(QStringLiteral("Careful")), IDCANCEL);
  EXPECT_EQ(Boxes.Last().Caption, QStringLiteral("Tarn Matcher 4 - Warning"));
  EXPECT_EQ(Boxes.Last().Icon(), MB_ICONWARNING);
  EXPECT_EQ(ShowError(QStringLiteral("Broken")), IDCANCEL);
  EXPECT_EQ(Boxes.Last().Caption, QStringLiteral("Tarn Matcher 4 - Error"));
  EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Broken"));
  EXPECT_EQ(Boxes.Last().Icon(), MB_ICONERROR);
}
