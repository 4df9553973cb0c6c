#include "ccCore.h"

#include <gtest/gtest.h>

namespace {
QString S(const char16_t* text) {
  return QString::fromUtf16(text);
}
} // namespace

TEST(ccCore, StripTrailingLineBreak) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"", u""},
      {u"\r\n", u""},
      {u"a\r\n", u"a"},
      {u"a\n\n", u"a"},
      {u"a\n\r", u"a"},
      {u"a\r\r", u"a"},
      {u"a\n", u"a"},
      {u"a\r", u"a"},
      {u"\n", u""},
      {u"a\n\n\n", u"a\n"}, // only one break goes
      {u"a\nb", u"a\nb"},   // a break followed by an ordinary character stays
      {u"a\r\nx", u"a\r\nx"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(StripTrailingLineBreak(S(in)), S(out)) << S(in).toStdString();
}

TEST(ccCore, ReplaceLineBreaks) {
  EXPECT_EQ(ReplaceLineBreaks(S(u"one\r\ntwo"), S(u" ")), S(u"one  two"));
  EXPECT_EQ(ReplaceLineBreaks(S(u"a\nb\rc"), S(u"|")), S(u"a|b|c"));
  EXPECT_EQ(ReplaceLineBreaks(S(u"a\r\nb"), QString()), S(u"ab"));
  // Line feeds first, then carriage returns, including those that the first pass put in.
  EXPECT_EQ(ReplaceLineBreaks(S(u"a\nb"), S(u"\r\n")), S(u"a\r\n\nb"));
}

TEST(ccCore, ReplaceWideChars) {
  EXPECT_EQ(ReplaceWideChars(S(u"Ça coûte 5€ ✓"), u'?'), S(u"Ça coûte 5? ?"));
  EXPECT_EQ(ReplaceWideChars(S(u"ÿĀ"), u'_'), S(u"ÿ_")); // 255 stays, 256 goes
  // A character outside the basic plane is two UTF-16 units, each replaced.
  EXPECT_EQ(ReplaceWideChars(S(u"x😀"), u'?'), S(u"x??"));
}

TEST(ccCore, ExpandCrlfMarkers) {
  const QString expected = S(u"First line\r\nSecond line");
  EXPECT_EQ(ExpandCrlfMarkers(S(u"First line CRLF Second line")), expected);
  EXPECT_EQ(ExpandCrlfMarkers(S(u"First lineCRLFSecond line")), expected);
  EXPECT_EQ(ExpandCrlfMarkers(S(u"First line CRLFSecond line")), expected);
  EXPECT_EQ(ExpandCrlfMarkers(S(u"a crlf b")), S(u"a crlf b")); // upper case only
  EXPECT_EQ(ExpandCrlfMarkers(S(u"aCRLFCRLFb")), S(u"a\r\n\r\nb"));
  EXPECT_EQ(ExpandCrlfMarkers(S(u"a  CRLF  b")), S(u"a \r\n b")); // one space each side goes
}

TEST(ccCore, CopyRangeLastCharLastPos) {
  const QString text = S(u"abcdef");
  EXPECT_EQ(CopyRange(text, 2, 4), S(u"bcd"));
  EXPECT_EQ(CopyRange(text, 3, 3), S(u"c"));
  EXPECT_EQ(CopyRange(text, 4, 3), QString());
  EXPECT_EQ(CopyRange(text, 5, 99), S(u"ef"));
  EXPECT_EQ(CopyRange(text, 0, 2), S(u"ab"));
  EXPECT_EQ(CopyRange(text, 7, 9), QString());
  EXPECT_EQ(CopyRange(QString(), 1, 1), QString());

  EXPECT_EQ(LastChar(text), S(u"f"));
  EXPECT_EQ(LastChar(QString()), QString());

  EXPECT_EQ(LastPos(u'/', S(u"/a/b/c")), 5);
  EXPECT_EQ(LastPos(u'/', S(u"/abc")), 1);
  EXPECT_EQ(LastPos(u'x', S(u"abc")), 0);
  EXPECT_EQ(LastPos(u'x', QString()), 0);
}
