/*
 * Checks the exception types and checked arithmetic from Errors.h. Assert must throw
 * EAssertionFailed carrying its text, the source file name and a line. Describe must prefix the
 * message with the thrown class's name. Overflowing or out-of-range integer operations must throw.
 * ExpectError runs the first lambda and hands the caught error to the second, typed as the class
 * named in its template argument.
 */
#include "Errors.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(Errors, AssertCarriesTextFileAndLine) {
  tarn::test::ExpectError<EAssertionFailed>(
      [] { Assert(false, QStringLiteral("The input image must be pf8bit!")); },
      [](const EAssertionFailed& e) {
        EXPECT_EQ(e.Text(), QStringLiteral("The input image must be pf8bit!"));
        // Only the base name of the source file is kept, not the path it was compiled from.
        EXPECT_EQ(e.File(), QStringLiteral("test_Errors.cpp"));
        EXPECT_GT(e.Line(), 0);
        EXPECT_TRUE(e.Message().startsWith(
            QStringLiteral("The input image must be pf8bit! (test_Errors.cpp, line ")));
        EXPECT_EQ(e.ClassName(), QStringLiteral("EAssertionFailed"));
      });
  EXPECT_NO_THROW(Assert(true, QStringLiteral("x")));
  // Assert with no text falls back to a fixed default text.
  EXPECT_EQ(tarn::test::AssertionText([] { Assert(false); }), QStringLiteral("Assertion failure"));
}

TEST(Errors, ClassNamesFollowTheHierarchy) {
  tarn::test::ExpectError<EStreamError>(
      [] { throw EReadError(QStringLiteral("Stream read error - a.bin")); },
      [](const EStreamError& e) {
        // The error is caught as EStreamError, yet Describe names EReadError, so the name comes
        // from the thrown object.
        EXPECT_EQ(e.Describe(), QStringLiteral("EReadError: Stream read error - a.bin"));
      });
}

TEST(Errors, CheckedArithmetic) {
  // 65536 times 65536 is 2^32, past the int32_t maximum.
  EXPECT_THROW(CheckedMul<int32_t>(65536, 65536), EIntOverflow);
  EXPECT_EQ(CheckedAdd<int32_t>(2, 3), 5);
  EXPECT_THROW(RangeCast<uint8_t>(256), ERangeError);
  EXPECT_THROW(RangeCast<uint8_t>(-1), ERangeError);
  EXPECT_EQ(RangeCast<uint8_t>(255), 255);
  EXPECT_THROW(RangeCheck(300, 0, 255), ERangeError);
}
