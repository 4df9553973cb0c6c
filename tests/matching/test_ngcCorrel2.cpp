// Region extraction on hand-made maps: the scan's documented behaviour on the shapes where it
// is not a plain connected-component search, the threshold and border rules, boxes and lines.

#include "Errors.h"
#include "cGraphUtilGray.h"
#include "ngcCorrel2.h"
#include "ngcCorrelTestUtil.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

using ngctest::TGray;

namespace {

using RTriple = std::tuple<int, int, int>; // brightness, x, y

std::vector<RTriple> RegionsOf(const TCorrel2& c) {
  std::vector<RTriple> r;
  for (PBrightPoint p : *c.Regions)
    r.emplace_back(p->Brightness, p->X, p->Y);
  return r;
}

// A TCorrel2 whose pattern is bw x bh and whose FinalBMP is the given image.
void Prepare(TCorrel2& c, int bw, int bh, const TGray& final) {
  ngctest::ToBitmap(TGray(bw, bh), *c.PatternBMP);
  ngctest::ToBitmap(final, *c.FinalBMP);
}

bool AllZero(const TBitmap& b) {
  for (std::uint8_t v : ngctest::FromBitmap(b).Px)
    if (v != 0)
      return false;
  return true;
}

} // namespace

TEST(GetRegions, TwoRunsInOneRow) {
  // 200 at 10..12, 0 at 13, 220 at 14..20: the scan resumes at column 16, two past the first
  // region's right end, and the leftward pass of the second region takes 15 and 14 without
  // replacing the first maximum (16) by the equal values.
  TCorrel2 c;
  TGray f(40, 12);
  for (int x = 10; x <= 12; ++x)
    f.At(x, 5) = 200;
  for (int x = 14; x <= 20; ++x)
    f.At(x, 5) = 220;
  Prepare(c, 3, 3, f);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{220, 16, 5}, {200, 10, 5}}));
  EXPECT_TRUE(AllZero(*c.FinalBMP));
}

TEST(GetRegions, VerticalLineTakesItsBrightestPixel) {
  TCorrel2 c;
  TGray f(20, 20);
  for (int y = 4; y <= 9; ++y)
    f.At(8, y) = std::uint8_t(100 + 10 * y); // rises downward
  f.At(8, 7) = 190;                          // equal to the bottom: the first one stays
  Prepare(c, 3, 3, f);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{190, 8, 7}}));
  EXPECT_TRUE(AllZero(*c.FinalBMP));
}

TEST(GetRegions, BlobWhoseLowerRowsMissTheSeedColumn) {
  // Rows 3 and 4 run through the seed column 5; row 5 is black there but bright at 7..9 and
  // row 6 at 3..4: the region stops at row 5, whose pixels later seed a region of their own,
  // as does row 6.
  TCorrel2 c;
  TGray f(20, 12);
  for (int x = 5; x <= 9; ++x) {
    f.At(x, 3) = 150;
    f.At(x, 4) = 160;
    if (x >= 7)
      f.At(x, 5) = 170;
  }
  f.At(3, 6) = 120;
  f.At(4, 6) = 130;
  Prepare(c, 2, 2, f);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{170, 7, 5}, {160, 5, 4}, {130, 4, 6}}));
  EXPECT_TRUE(AllZero(*c.FinalBMP));
}

TEST(GetRegions, PixelsTheResumedScanSkipsStay) {
  // A region ending at column 12 (RegEndX 14) resumes the scan at 16: the brighter lone pixel
  // at 15 of the seed row is skipped and stays in FinalBMP without ever becoming a region. The
  // pixel at 15 of the next row, not connected through the seed column 10, seeds its own.
  TCorrel2 c;
  TGray f(30, 12);
  for (int x = 10; x <= 12; ++x)
    f.At(x, 4) = 200;
  f.At(15, 4) = 210;
  f.At(15, 5) = 90;
  Prepare(c, 2, 2, f);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{200, 10, 4}, {90, 15, 5}}));
  EXPECT_EQ(c.FinalBMP->ScanLine(4)[15], 210);
}

TEST(GetRegions, ScanReachesEveryComputedPositionAndNoOther) {
  // Pattern 4 x 3 on a 20 x 12 map: positions x 0..16, y 0..9. A run seeded in column 0
  // (its leftward pass takes no step), a line down the last position column to the last
  // position row, and pixels just past the positions, which no region reaches.
  TCorrel2 c;
  TGray f(20, 12);
  f.At(0, 0) = 90;
  f.At(1, 0) = 95;
  for (int y = 5; y <= 10; ++y)
    f.At(16, y) = std::uint8_t(100 + y);
  f.At(17, 2) = 250; // column 17: no window's corner
  f.At(8, 10) = 240; // row 10: no window's corner
  Prepare(c, 4, 3, f);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{109, 16, 9}, {95, 1, 0}}));
  EXPECT_EQ(c.FinalBMP->ScanLine(10)[16], 110);
  EXPECT_EQ(c.FinalBMP->ScanLine(2)[17], 250);
  EXPECT_EQ(c.FinalBMP->ScanLine(10)[8], 240);
}

TEST(GetRegions, EqualBrightnessKeepsScanOrderAndReRunReleases) {
  TCorrel2 c;
  TGray f(30, 20);
  f.At(20, 4) = 180;
  f.At(5, 8) = 180;
  f.At(12, 12) = 250;
  Prepare(c, 3, 3, f);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{250, 12, 12}, {180, 20, 4}, {180, 5, 8}}));
  // A second scan of the consumed map finds nothing and frees the old records.
  c.GetRegions();
  EXPECT_EQ(c.Regions->Count(), 0);
  EXPECT_THROW(c.Regions->Items(0), ERangeError);
}

TEST(GetRegions, MapWithoutBorderIsScannedToItsEdges) {
  // No pattern: BorderW = BorderH = 0. A run touching column 0 and a line down to the last
  // row must not read outside the map.
  TCorrel2 c;
  TGray f(6, 5);
  f.At(0, 0) = 50;
  f.At(1, 0) = 60;
  for (int y = 1; y < 5; ++y)
    f.At(4, y) = std::uint8_t(70 + y);
  ngctest::ToBitmap(f, *c.FinalBMP);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{74, 4, 4}, {60, 1, 0}}));
}

TEST(CopyBrightPixels, ThresholdIncludedOnlyComputedPositionsKept) {
  TCorrel2 c;
  ngctest::ToBitmap(TGray(3, 2), *c.PatternBMP); // windows of 3 columns, 2 rows
  TGray map = TGray::Generate(12, 9, [](int x, int y) { return 150 + 5 * x + y - 60 * (x == 4); });
  ngctest::ToBitmap(map, *c.OutputBMP, *MakeGrayPalette(256));
  c.CopyBrightPixels(150);
  ASSERT_EQ(c.FinalBMP->Width(), 12);
  ASSERT_EQ(c.FinalBMP->Height(), 9);
  EXPECT_TRUE(c.FinalBMP->Palette() == c.OutputBMP->Palette());
  const TGray f = ngctest::FromBitmap(*c.FinalBMP);
  // windows have their top-left corner at x 0..9, y 0..7: rows and columns from 0 are kept,
  // the last 2 columns and the last row (image pixels, not coefficients) are not
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) {
      const bool computed = x <= 9 && y <= 7;
      const int want = computed && map.At(x, y) >= 150 ? map.At(x, y) : 0;
      EXPECT_EQ(f.At(x, y), want) << x << "," << y;
    }
  EXPECT_EQ(f.At(0, 0), 150); // the threshold itself is kept
  EXPECT_EQ(f.At(4, 3), 0);   // 113 is below it
  // A threshold above 255 keeps nothing; with none found the list view is emptied.
  c.CopyBrightPixels(256);
  EXPECT_TRUE(AllZero(*c.FinalBMP));
  c.GetRegions();
  EXPECT_EQ(c.Regions->Count(), 0);
  TMemoryStringListView list;
  list.Append(QStringLiteral("old"));
  c.PopulateResults(list, 10);
  EXPECT_TRUE(list.Lines().isEmpty());
}

TEST(CopyBrightPixels, EmptyMapGivesNoRegion) {
  TCorrel2 c;
  ngctest::ToBitmap(TGray(3, 3), *c.PatternBMP);
  c.CopyBrightPixels(0);
  EXPECT_TRUE(c.FinalBMP->Empty());
  c.GetRegions();
  EXPECT_EQ(c.Regions->Count(), 0);
}

TEST(ShowPixelsAndDrawBoxes, MarkMaximaAndBoxOnlyAboveTheThreshold) {
  TCorrel2 c;
  TGray f(40, 30);
  f.At(10, 5) = 250;
  f.At(11, 5) = 240;
  f.At(25, 12) = 213;
  f.At(6, 20) = 230;
  Prepare(c, 4, 3, f);
  ngctest::ToBitmap(ngctest::Noise(40, 30, 3, 0, 100), *c.MainBMP); // no pure red in it
  c.GetRegions();
  ASSERT_EQ(RegionsOf(c), (std::vector<RTriple>{{250, 10, 5}, {230, 6, 20}, {213, 25, 12}}));

  c.ShowPixels();
  const TGray shown = ngctest::FromBitmap(*c.FinalBMP);
  int nonzero = 0;
  for (std::uint8_t v : shown.Px)
    nonzero += v != 0;
  EXPECT_EQ(nonzero, 3);
  EXPECT_EQ(shown.At(10, 5), 250);
  EXPECT_EQ(shown.At(25, 12), 213);

  auto isRed = [&](int x, int y) { return c.MainBMP->Canvas().Pixels(x, y) == clRed; };
  auto boxed = [&](int x0, int y0) {
    // The outline covers exactly the 4 x 3 area at (x0, y0); its inside stays.
    for (int y = y0 - 1; y <= y0 + 3; ++y)
      for (int x = x0 - 1; x <= x0 + 4; ++x) {
        const bool outline = x >= x0 && x < x0 + 4 && y >= y0 && y < y0 + 3 &&
                             (x == x0 || x == x0 + 3 || y == y0 || y == y0 + 2);
        if (isRed(x, y) != outline)
          return false;
      }
    return true;
  };

  TMemoryImageView view;
  c.DrawBoxes(&view, 213); // 213 itself gets no box
  EXPECT_EQ(c.MainBMP->PixelFormat(), pf32bit);
  EXPECT_TRUE(boxed(10, 5));
  EXPECT_TRUE(boxed(6, 20));
  EXPECT_FALSE(isRed(25, 12));
  EXPECT_EQ(view.ShowCount(), 1);
  EXPECT_EQ(view.Picture().Canvas().Pixels(10, 5), clRed);

  // At most one box: the brightest.
  ngctest::ToBitmap(ngctest::Noise(40, 30, 3, 0, 100), *c.MainBMP);
  c.DrawBoxes(nullptr, 212, 1);
  EXPECT_TRUE(boxed(10, 5));
  EXPECT_FALSE(isRed(6, 20));
  EXPECT_FALSE(isRed(25, 12));
}

TEST(PopulateResults, LinesOfTheTopRegions) {
  TCorrel2 c;
  TGray f(300, 100);
  f.At(118, 64) = 250;
  f.At(20, 10) = 9;
  f.At(200, 30) = 100;
  Prepare(c, 5, 5, f);
  c.GetRegions();
  TMemoryStringListView list;
  c.PopulateResults(list, 2);
  EXPECT_EQ(list.Lines(), (QStringList{QStringLiteral(" Br= 250  X= 118  Y= 64"),
                                       QStringLiteral(" Br= 100  X= 200  Y= 30")}));
  EXPECT_EQ(list.BeginUpdateCount(), 1);
  EXPECT_EQ(list.UpdateDepth(), 0);
  EXPECT_EQ(list.AppendsOutsideUpdate(), 0);
  c.PopulateResults(list, 10000);
  EXPECT_EQ(list.Lines().size(), 3);
  EXPECT_EQ(list.Lines().last(), QStringLiteral(" Br= 9  X= 20  Y= 10"));
  c.PopulateResults(list, 0);
  EXPECT_TRUE(list.Lines().isEmpty());
}

TEST(TCorrel2, RegionOperationsNeedGetRegionsFirst) {
  TCorrel2 c;
  TMemoryStringListView list;
  EXPECT_EQ(c.Regions, nullptr);
  EXPECT_THROW(c.ShowPixels(), EAssertionFailed);
  EXPECT_THROW(c.DrawBoxes(nullptr, 0), EAssertionFailed);
  EXPECT_THROW(c.PopulateResults(list, 1), EAssertionFailed);
  EXPECT_NO_THROW(c.ReleaseRegions());
}

TEST(TCorrel2, ClearFreesRegionsAndEmptiesTheMap) {
  TCorrel2 c;
  TGray f(20, 20);
  f.At(9, 9) = 200;
  Prepare(c, 3, 3, f);
  ngctest::ToBitmap(f, *c.OutputBMP);
  c.GetRegions();
  ASSERT_EQ(c.Regions->Count(), 1);
  c.Clear();
  EXPECT_EQ(c.Regions->Count(), 0);
  EXPECT_TRUE(c.OutputBMP->Empty());
}

TEST(TCorrel2, WholeChainFindsTheCutOutPattern) {
  // The map of a scene with a pattern cut out of it: the region at the cut's corner is 255.
  TCorrel2 c;
  TGray main = TGray::Generate(60, 45, [](int x, int y) { return (x * 7 + y * 3) % 90 + 40; });
  main.Paste(ngctest::Noise(9, 7, 77), 31, 22);
  ngctest::ToBitmap(main, *c.MainBMP, *MakeGrayPalette(256));
  ngctest::ToBitmap(main.Cut(31, 22, 9, 7), *c.PatternBMP, *MakeGrayPalette(256));
  c.CalculateNGC();
  c.CopyBrightPixels(213);
  c.GetRegions();
  c.ShowPixels();
  ASSERT_GE(c.Regions->Count(), 1);
  EXPECT_EQ(RegionsOf(c)[0], RTriple(255, 31, 22));
  TMemoryStringListView list;
  c.PopulateResults(list, 1);
  EXPECT_EQ(list.Lines(), QStringList{QStringLiteral(" Br= 255  X= 31  Y= 22")});
}
