/*
 * Tests MessageBoxShow, whose default prints the caption and text to standard error and answers
 * IDOK. They also test SetMessageBoxHook, which swaps in a hook and hands back the old one.
 * TMessageBoxCapture installs a hook for its own scope that records each call and answers a result
 * that can be changed, then puts the earlier hook back.
 */
#include "Errors.h"
#include "MessageBoxHost.h"

#include <gtest/gtest.h>

TEST(MessageBoxHost, DefaultPrintsCaptionAndTextToStandardErrorAndAnswersOk) {
  testing::internal::CaptureStderr();
  const int result = MessageBoxShow(QStringLiteral("Disk full\r\nTry again"),
                                    QStringLiteral("Tool - Error"), MB_ICONERROR);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, IDOK);
  // The text is printed as given, CRLF included, after the caption and a colon, with one newline
  // added.
  EXPECT_EQ(printed, "Tool - Error: Disk full\r\nTry again\n");
}

TEST(MessageBoxHost, CaptureRecordsBoxesAnswersAndRestoresThePreviousHook) {
  int outerCalls = 0;
  const TMessageBoxHook before = SetMessageBoxHook([&](const QString&, const QString&, int) {
    ++outerCalls;
    return IDNO;
  });
  {
    TMessageBoxCapture capture(IDYES);
    EXPECT_EQ(MessageBoxShow(QStringLiteral("Delete?"), QStringLiteral("Cap"),
                             MB_YESNO | MB_ICONQUESTION),
              IDYES);
    capture.SetResult(IDCANCEL);
    EXPECT_EQ(MessageBoxShow(QStringLiteral("Two"), QStringLiteral("Cap 2"), MB_ICONWARNING),
              IDCANCEL);
    ASSERT_EQ(capture.Count(), 2);
    EXPECT_EQ(capture.Calls()[0].Text, QStringLiteral("Delete?"));
    EXPECT_EQ(capture.Calls()[0].Caption, QStringLiteral("Cap"));
    EXPECT_EQ(capture.Calls()[0].Flags, MB_YESNO | MB_ICONQUESTION);
    // Icon() picks the icon part out of the flags and drops MB_YESNO.
    EXPECT_EQ(capture.Calls()[0].Icon(), MB_ICONQUESTION);
    EXPECT_EQ(capture.Last().Caption, QStringLiteral("Cap 2"));
    EXPECT_EQ(outerCalls, 0);
    capture.Clear();
    // Last() with no recorded calls throws EAssertionFailed.
    EXPECT_THROW(capture.Last(), EAssertionFailed);
  }
  // Outside the capture's scope, the hook set before it answers again.
  EXPECT_EQ(MessageBoxShow(QStringLiteral("x"), QStringLiteral("y"), MB_OK), IDNO);
  EXPECT_EQ(outerCalls, 1);
  SetMessageBoxHook(before);
}

TEST(MessageBoxHost, EmptyHookRestoresTheDefault) {
  SetMessageBoxHook([](const QString&, const QString&, int) { return 42; });
  SetMessageBoxHook(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBoxShow(QStringLiteral("t"), QStringLiteral("c"), MB_OK), IDOK);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "c: t\n");
}
