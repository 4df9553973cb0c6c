// Region extraction on hand-made maps: connected regions of every shape that a scan along rows
// or columns would split, the first brightest pixel, the order of equals, the threshold and the
// positions kept, boxes and lines.

#include "Errors.h"
#include "MemoryViews.h"
#include "TestFiles.h"
#include "cGraphUtilGray.h"
#include "ngcCorrel2.h"
#include "ngcCorrelTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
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

// The list holds copies of its records: indices, items by index and in order, a stable sort by
// the comparison, the range error, and emptying.
TEST(TBrightnessList, HoldsRecordsInIndexOrder) {
  TBrightnessList list;
  const RBrightPoint records[] = {{7, 1, 2}, {9, 3, 4}, {7, 5, 6}, {9, 7, 8}};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(list.Add(records[i]), i);
  ASSERT_EQ(list.Count(), 4);
  list.Sort([](PBrightPoint Left, PBrightPoint Right) {
    return int(Right->Brightness) - int(Left->Brightness);
  });
  std::vector<RTriple> seen;
  for (PBrightPoint p : list)
    seen.emplace_back(p->Brightness, p->X, p->Y);
  EXPECT_EQ(seen, (std::vector<RTriple>{{9, 3, 4}, {9, 7, 8}, {7, 1, 2}, {7, 5, 6}}));
  EXPECT_EQ(list.Items(3)->X, 5);
  EXPECT_EQ(tarn::test::ErrorText<ERangeError>([&] { list.Items(4); }),
            QStringLiteral("List index out of bounds (4)"));
  EXPECT_THROW(list.Items(-1), ERangeError);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.begin() == list.end());
}

// Every case: FinalBMP drawn by hand, the regions expected (sorted), and afterwards FinalBMP black
// wherever a window fits (x <= W - BW, y <= H - BH) and untouched elsewhere.
TEST(GetRegions, ConnectedRegionsAtTheirFirstBrightestPixel) {
  struct RCase {
    const char* Name;
    int W, H, BW, BH;
    std::function<void(TGray&)> Draw;
    std::vector<RTriple> Want;
  };
  const auto line = [](TGray& f, int x0, int y0, int dx, int dy, int n, int v0, int step) {
    for (int i = 0; i < n; ++i)
      f.At(x0 + i * dx, y0 + i * dy) = std::uint8_t(v0 + i * step);
  };
  const auto block = [](TGray& f, int x0, int y0, int w, int h, int v) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        f.At(x, y) = std::uint8_t(v);
  };
  const RCase cases[] = {
      {"two runs in one row: each at its first brightest pixel",
       40,
       12,
       3,
       3,
       [&](TGray& f) {
         block(f, 10, 5, 3, 1, 200);
         block(f, 14, 5, 7, 1, 220);
       },
       {{220, 14, 5}, {200, 10, 5}}},
      {"vertical line rising downward, its bottom value also higher up",
       20,
       20,
       3,
       3,
       [&](TGray& f) {
         line(f, 8, 4, 0, 1, 6, 140, 10);
         f.At(8, 7) = 190;
       },
       {{190, 8, 7}}},
      {"diagonal lines of rising values, both ways",
       40,
       14,
       3,
       3,
       [&](TGray& f) {
         line(f, 2, 1, 1, 1, 8, 100, 10);   // down-right to (9, 8): 170
         line(f, 30, 1, -1, 1, 8, 105, 10); // down-left to (23, 8): 175
       },
       {{175, 23, 8}, {170, 9, 8}}},
      {"L-shaped blob",
       30,
       14,
       3,
       3,
       [&](TGray& f) {
         block(f, 5, 2, 2, 8, 120);
         block(f, 5, 8, 11, 2, 130);
         f.At(15, 9) = 240;
       },
       {{240, 15, 9}}},
      {"U-shaped blob: the arms meet only at the bottom",
       20,
       12,
       3,
       3,
       [&](TGray& f) {
         block(f, 3, 2, 1, 7, 100);
         block(f, 12, 2, 1, 7, 100);
         block(f, 3, 8, 10, 1, 100);
         f.At(3, 7) = 230;
         f.At(7, 8) = 230;
         f.At(12, 5) = 230; // first of the three in row-major order
       },
       {{230, 12, 5}}},
      {"blob whose lower rows leave its first column",
       20,
       12,
       2,
       2,
       [&](TGray& f) {
         block(f, 5, 3, 5, 1, 150);
         block(f, 5, 4, 5, 1, 160);
         block(f, 7, 5, 3, 1, 170);
         block(f, 3, 6, 2, 1, 120); // touches nothing above it
         f.At(4, 6) = 130;
       },
       {{170, 7, 5}, {130, 4, 6}}},
      {"a lone pixel right of a run, joined by the pixel below it",
       30,
       12,
       2,
       2,
       [&](TGray& f) {
         block(f, 10, 4, 3, 1, 200);
         f.At(15, 4) = 210;
         f.At(15, 5) = 90;
       },
       {{210, 15, 4}, {200, 10, 4}}},
      {"blobs touching only at a corner are one; a one-pixel gap keeps two apart",
       40,
       14,
       3,
       3,
       [&](TGray& f) {
         block(f, 4, 2, 3, 3, 150);
         block(f, 7, 5, 3, 3, 160); // meets the first at (6, 4) - (7, 5)
         block(f, 20, 2, 3, 3, 110);
         block(f, 17, 5, 3, 3, 120); // meets at (20, 4) - (19, 5)
         block(f, 28, 2, 2, 2, 90);
         block(f, 31, 2, 2, 2, 95);
       },
       {{160, 7, 5}, {120, 17, 5}, {95, 31, 2}, {90, 28, 2}}},
      {"spiral: the region turns up and left as well",
       20,
       14,
       2,
       2,
       [&](TGray& f) {
         block(f, 2, 1, 13, 1, 100);  // top, left to right
         block(f, 14, 1, 1, 10, 100); // right side down
         block(f, 2, 10, 13, 1, 100); // bottom, right to left
         block(f, 2, 3, 1, 8, 100);   // left side up to row 3
         block(f, 2, 3, 10, 1, 100);  // inner top, left to right
         block(f, 11, 3, 1, 5, 100);  // inner right side down
         block(f, 5, 7, 7, 1, 100);   // inner bottom, right to left
         f.At(5, 6) = 200;            // the inner end, one step up
       },
       {{200, 5, 6}}},
      {"ring along the edges of the scan; pixels just past them stay",
       20,
       12,
       4,
       3,
       [&](TGray& f) {
         // positions: x 0..16, y 0..9
         block(f, 0, 0, 17, 1, 100);
         block(f, 0, 9, 17, 1, 100);
         block(f, 0, 0, 1, 10, 100);
         block(f, 16, 0, 1, 10, 100);
         f.At(16, 9) = 150;
         f.At(0, 9) = 150;
         f.At(17, 5) = 250; // next to the ring, past the last column
         f.At(8, 10) = 240; // below the ring, past the last row
       },
       {{150, 0, 9}}},
      {"equal brightness: regions in the order of their first pixels",
       30,
       20,
       3,
       3,
       [&](TGray& f) {
         line(f, 20, 2, 0, 1, 7, 100, 0);
         f.At(20, 8) = 180; // the region starts at (20, 2), before the next one
         f.At(5, 5) = 180;
         f.At(12, 10) = 250;
       },
       {{250, 12, 10}, {180, 20, 8}, {180, 5, 5}}},
      {"no pattern: the whole map is scanned, to its last column and row",
       6,
       5,
       0,
       0,
       [&](TGray& f) {
         f.At(0, 0) = 50;
         f.At(1, 0) = 60;
         line(f, 4, 1, 0, 1, 4, 71, 1);
         f.At(5, 0) = 30; // touches (4, 1)
       },
       {{74, 4, 4}, {60, 1, 0}}},
  };
  for (const RCase& k : cases) {
    SCOPED_TRACE(k.Name);
    TCorrel2 c;
    TGray f(k.W, k.H);
    k.Draw(f);
    Prepare(c, k.BW, k.BH, f);
    c.GetRegions();
    EXPECT_EQ(RegionsOf(c), k.Want);
    const TGray left = ngctest::FromBitmap(*c.FinalBMP);
    for (int y = 0; y < k.H; ++y)
      for (int x = 0; x < k.W; ++x) {
        const bool scanned = x <= k.W - std::max(k.BW, 1) && y <= k.H - std::max(k.BH, 1);
        EXPECT_EQ(left.At(x, y), scanned ? 0 : f.At(x, y)) << x << "," << y;
      }
    // A second scan of the consumed map finds nothing and frees the old records.
    c.GetRegions();
    EXPECT_EQ(c.Regions->Count(), 0);
    EXPECT_THROW(c.Regions->Items(0), ERangeError);
  }
}

// Random maps of several densities with few distinct values (many equal maxima), against a plain
// breadth-first labelling written here.
TEST(GetRegions, EqualsAnIndependentLabelling) {
  const auto labelling = [](const TGray& f, int lastX, int lastY) {
    std::vector<char> seen(f.Px.size(), 0);
    std::vector<RTriple> regions;
    for (int y0 = 0; y0 <= lastY; ++y0)
      for (int x0 = 0; x0 <= lastX; ++x0) {
        if (f.At(x0, y0) == 0 || seen[std::size_t(y0) * f.W + x0])
          continue;
        std::vector<std::pair<int, int>> queue{{x0, y0}};
        seen[std::size_t(y0) * f.W + x0] = 1;
        RTriple best{0, 0, 0};
        for (std::size_t i = 0; i < queue.size(); ++i) {
          const auto [x, y] = queue[i];
          const RTriple here{f.At(x, y), x, y};
          if (std::get<0>(here) > std::get<0>(best) ||
              (std::get<0>(here) == std::get<0>(best) &&
               std::pair(y, x) < std::pair(std::get<2>(best), std::get<1>(best))))
            best = here;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int nx = x + dx, ny = y + dy;
              if (nx < 0 || ny < 0 || nx > lastX || ny > lastY || f.At(nx, ny) == 0 ||
                  seen[std::size_t(ny) * f.W + nx])
                continue;
              seen[std::size_t(ny) * f.W + nx] = 1;
              queue.emplace_back(nx, ny);
            }
        }
        regions.push_back(best);
      }
    std::stable_sort(regions.begin(), regions.end(), [](const RTriple& a, const RTriple& b) {
      return std::get<0>(a) > std::get<0>(b);
    });
    return regions;
  };
  std::uint32_t seed = 1;
  for (int percentKept : {5, 30, 45, 60, 90, 100})
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << percentKept << "% kept, round " << round);
      const TGray f = TGray::Generate(53, 37, [&](int, int) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t r = seed >> 8;
        return int(r % 100) < percentKept ? 60 * (1 + int((r / 100) % 4)) : 0;
      });
      TCorrel2 c;
      Prepare(c, 4, 3, f); // positions x 0..49, y 0..34
      c.GetRegions();
      EXPECT_EQ(RegionsOf(c), labelling(f, 49, 34));
      const TGray left = ngctest::FromBitmap(*c.FinalBMP);
      for (int y = 0; y < f.H; ++y)
        for (int x = 0; x < f.W; ++x)
          ASSERT_EQ(left.At(x, y), x <= 49 && y <= 34 ? 0 : f.At(x, y)) << x << "," << y;
    }
}

// A map whose every pixel is kept is one region of 16 million pixels: no recursion to exhaust
// the stack, and the maximum is the first of its equals.
TEST(GetRegions, EveryPixelOfALargeMapKept) {
  constexpr int Side = 4096;
  TCorrel2 c;
  ngctest::ToBitmap(TGray(1, 1), *c.PatternBMP); // a window at every pixel
  TBitmap& map = *c.OutputBMP;
  map.SetPixelFormat(pf8bit);
  map.SetPalette(ngctest::IdentityGray());
  map.SetSize(Side, Side);
  for (int y = 0; y < Side; ++y) {
    std::uint8_t* row = map.ScanLine(y);
    for (int x = 0; x < Side; ++x)
      row[x] = std::uint8_t(1 + (x * 7 + y * 13) % 240);
  }
  map.ScanLine(4000)[17] = 255;
  map.ScanLine(4000)[3000] = 255;
  map.ScanLine(4095)[4095] = 255;
  c.CopyBrightPixels(0);
  c.GetRegions();
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{255, 17, 4000}}));
  bool black = true;
  for (int y = 0; y < Side && black; ++y)
    black = std::all_of(c.FinalBMP->ScanLine(y), c.FinalBMP->ScanLine(y) + Side,
                        [](std::uint8_t v) { return v == 0; });
  EXPECT_TRUE(black);
}

// FindRegions lists what the three steps list, on maps whose rows end on either side of a
// 64-pixel word, at thresholds from none kept to all kept, and leaves no region image; with a
// palette whose black is not 0 (the black pixels then count as kept) it runs the steps.
TEST(FindRegions, ListsWhatTheStepsList) {
  std::uint32_t seed = 7;
  const auto random = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (const auto& [w, h] : {std::pair{1, 5}, {63, 9}, {64, 8}, {65, 7}, {130, 12}, {200, 40}})
    for (int thresh : {-5, 0, 1, 100, 200, 255, 256}) {
      SCOPED_TRACE(testing::Message() << w << " x " << h << ", threshold " << thresh);
      // runs of one value, so that regions cross words and rows, with equal maxima
      int value = 0;
      const TGray map = TGray::Generate(w, h, [&](int, int) {
        if (random() % 5 == 0)
          value = random() % 3 == 0 ? 0 : int(random() % 4) * 60 + 15 + int(random() % 2) * 240;
        return std::min(value, 255);
      });
      TCorrel2 steps, lean;
      for (TCorrel2* c : {&steps, &lean}) {
        ngctest::ToBitmap(TGray(std::min(w, 3), 2), *c->PatternBMP);
        ngctest::ToBitmap(map, *c->OutputBMP);
      }
      steps.CopyBrightPixels(thresh);
      steps.GetRegions();
      lean.FinalBMP->SetSize(3, 3); // an earlier region image goes
      lean.FindRegions(thresh);
      EXPECT_EQ(RegionsOf(lean), RegionsOf(steps));
      EXPECT_TRUE(lean.FinalBMP->Empty());
    }
  std::vector<TPaletteEntry> entries(256);
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<std::uint8_t>(255 - i);
    entries[std::size_t(i)] = {level, level, level, 0};
  }
  const TPalette inverted(entries);
  TCorrel2 c;
  ngctest::ToBitmap(TGray(2, 2), *c.PatternBMP);
  ngctest::ToBitmap(TGray::Generate(6, 5, [](int x, int) { return x == 2 ? 0 : 230; }),
                    *c.OutputBMP, inverted);
  c.FindRegions(213);
  // The black index 255 fills what is below the threshold: everything is one region.
  EXPECT_EQ(RegionsOf(c), (std::vector<RTriple>{{255, 2, 0}}));
  EXPECT_EQ(c.FinalBMP->Width(), 6);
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

TEST(TCorrel2, ASmoothPhotographsMatchIsListedOnce) {
  // On smooth content the correlation peak is a broad blob of bright pixels around the match;
  // it is one region, listed once, at the match. The pattern is relit (0.9 v + 10).
  constexpr int PW = 24, PH = 20, MX = 61, MY = 38;
  const TGray main = TGray::Generate(160, 120, [](int x, int y) {
    const double v = 128 + 60 * std::sin(x / 9.0) * std::cos(y / 11.0) +
                     30 * std::sin((x + 2 * y) / 17.0) + (x * 31 + y * 17) % 5 - 2;
    return int(std::lround(v));
  });
  TGray pattern = main.Cut(MX, MY, PW, PH);
  for (auto& v : pattern.Px)
    v = std::uint8_t(std::lround(0.9 * v + 10));
  TCorrel2 c;
  ngctest::ToBitmap(main, *c.MainBMP, *MakeGrayPalette(256));
  ngctest::ToBitmap(pattern, *c.PatternBMP, *MakeGrayPalette(256));
  c.CalculateNGC();
  c.CopyBrightPixels(200);
  c.GetRegions();
  const std::vector<RTriple> found = RegionsOf(c);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(std::get<1>(found[0]), MX);
  EXPECT_EQ(std::get<2>(found[0]), MY);
  EXPECT_GE(std::get<0>(found[0]), 254);
  int nearMatch = 0;
  for (std::size_t i = 0; i < found.size() && i < 10; ++i)
    nearMatch += std::abs(std::get<1>(found[i]) - MX) <= PW / 2 &&
                 std::abs(std::get<2>(found[i]) - MY) <= PH / 2;
  EXPECT_EQ(nearMatch, 1);
}
