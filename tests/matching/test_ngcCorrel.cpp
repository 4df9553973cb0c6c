// The correlation map against an oracle written from the definition with integer sums: every
// byte of the map, for a table of cases that each stress one rule (sizes, patterns cut at the
// corners and edges, patterns as large as or larger than the image, flat areas, rounding ties,
// palettes).

#include "Errors.h"
#include "MemoryViews.h"
#include "TestFiles.h"
#include "cGraphUtilGray.h"
#include "ngcCorrel.h"
#include "ngcCorrelTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using ngctest::IdentityGray;
using ngctest::Noise;
using ngctest::TGray;

namespace {

// Sum / n rounded to the nearest whole number, ties to the even one (sum >= 0).
std::int64_t RoundedMean(std::int64_t sum, std::int64_t n) {
  std::int64_t q = sum / n;
  const std::int64_t twice = 2 * (sum % n);
  if (twice > n || (twice == n && q % 2 != 0))
    ++q;
  return q;
}

// The gray level of the window whose top-left corner is (x0, y0).
int ExpectedGray(const TGray& main, const TGray& pat, int x0, int y0) {
  const std::int64_t n = std::int64_t(pat.W) * pat.H;
  auto window = [&](int x, int y) -> std::int64_t { return main.At(x0 + x, y0 + y); };
  std::int64_t sw = 0, sp = 0;
  for (int y = 0; y < pat.H; ++y)
    for (int x = 0; x < pat.W; ++x) {
      sw += window(x, y);
      sp += pat.At(x, y);
    }
  const std::int64_t mw = RoundedMean(sw, n), mp = RoundedMean(sp, n);
  std::int64_t sxy = 0, spp = 0, sww = 0;
  for (int y = 0; y < pat.H; ++y)
    for (int x = 0; x < pat.W; ++x) {
      const std::int64_t w = window(x, y) - mw, p = pat.At(x, y) - mp;
      sxy += w * p;
      spp += p * p;
      sww += w * w;
    }
  if (spp == 0 || sww == 0)
    return 128;
  const double r =
      static_cast<double>(static_cast<long double>(sxy) /
                          sqrtl(static_cast<long double>(spp) * static_cast<long double>(sww)));
  return int(nearbyintl(static_cast<long double>(r) * 127.5L + 127.5L));
}

// The palette entry nearest to a gray (squared RGB distance), the lowest index on a tie.
int NearestEntry(const TPalette& palette, int gray) {
  int best = -1;
  long bestDistance = 0;
  for (int i = 0; i < palette.Count(); ++i) {
    const TPaletteEntry& e = palette.Entry(i);
    const long d = long(e.peRed - gray) * (e.peRed - gray) +
                   long(e.peGreen - gray) * (e.peGreen - gray) +
                   long(e.peBlue - gray) * (e.peBlue - gray);
    if (best < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

TGray ExpectedMap(const TGray& main, const TGray& pat, const TPalette& palette) {
  // Positions: every window wholly inside the image; the rest keeps the image's pixels.
  TGray out = main;
  for (int y = 0; y + pat.H <= main.H; ++y)
    for (int x = 0; x + pat.W <= main.W; ++x)
      out.At(x, y) = std::uint8_t(NearestEntry(palette, ExpectedGray(main, pat, x, y)));
  return out;
}

struct RSpot {
  int X, Y, Byte;
};

struct RCase {
  std::string Name;
  TGray Main;
  TGray Pattern;
  TPalette Palette = IdentityGray();
  std::vector<RSpot> Spots; // map bytes known by hand
};

TGray Inverted(const TGray& g) {
  TGray r = g;
  for (auto& v : r.Px)
    v = std::uint8_t(255 - v);
  return r;
}

std::vector<RCase> Cases() {
  std::vector<RCase> cases;
  {
    RCase c{"odd pattern cut from the image", Noise(17, 13, 1), {}, IdentityGray(), {}};
    c.Pattern = c.Main.Cut(4, 5, 5, 3);
    // The last 4 columns and 2 rows hold no window's corner and keep the image's pixels.
    c.Spots = {{4, 5, 255},
               {13, 0, c.Main.At(13, 0)},
               {0, 11, c.Main.At(0, 11)},
               {16, 12, c.Main.At(16, 12)}};
    cases.push_back(c);
  }
  {
    // A pattern cut at each corner and along each edge is found exactly where it was cut.
    const TGray main = Noise(19, 14, 16);
    const int pw = 6, ph = 4, lastX = 19 - pw, lastY = 14 - ph;
    const struct {
      const char* Name;
      int X, Y;
    } cuts[] = {{"cut at the top-left corner", 0, 0},
                {"cut at the top-right corner", lastX, 0},
                {"cut at the bottom-left corner", 0, lastY},
                {"cut at the bottom-right corner", lastX, lastY},
                {"cut along the top edge", 7, 0},
                {"cut along the left edge", 0, 5},
                {"cut along the right edge", lastX, 3},
                {"cut along the bottom edge", 4, lastY}};
    for (const auto& cut : cuts)
      cases.push_back({cut.Name,
                       main,
                       main.Cut(cut.X, cut.Y, pw, ph),
                       IdentityGray(),
                       {{cut.X, cut.Y, 255}, {lastX + 1, 0, main.At(lastX + 1, 0)}}});
  }
  {
    RCase c{"even pattern, exact and inverted copies",
            Noise(16, 15, 2),
            Noise(4, 6, 3),
            IdentityGray(),
            {}};
    c.Main.Paste(c.Pattern, 3, 4);
    c.Main.Paste(Inverted(c.Pattern), 9, 7);
    c.Spots = {{3, 4, 255}, {9, 7, 0}};
    cases.push_back(c);
  }
  {
    // Every window is one pixel, so flat: 128 everywhere, to the last column and row.
    RCase c{"1x1 pattern", Noise(6, 5, 4), TGray(1, 1, 77), IdentityGray(), {}};
    c.Spots = {{0, 0, 128}, {5, 4, 128}, {2, 3, 128}};
    cases.push_back(c);
  }
  // One position, (0, 0); every other pixel keeps the image's.
  cases.push_back(
      {"pattern as large as the image, odd", Noise(7, 5, 5), Noise(7, 5, 6), IdentityGray(), {}});
  {
    RCase c{"pattern equal to the image", Noise(8, 6, 7), {}, IdentityGray(), {}};
    c.Pattern = c.Main;
    c.Spots = {{0, 0, 255}, {1, 0, c.Main.At(1, 0)}};
    cases.push_back(c);
  }
  // No window fits: the map is the image.
  cases.push_back({"pattern one column wider than the image",
                   Noise(6, 20, 8),
                   Noise(7, 3, 9),
                   IdentityGray(),
                   {}});
  cases.push_back({"pattern one row taller than the image",
                   Noise(9, 5, 17),
                   Noise(4, 6, 18),
                   IdentityGray(),
                   {}});
  cases.push_back(
      {"pattern wider than the image", Noise(6, 20, 8), Noise(9, 3, 9), IdentityGray(), {}});
  {
    RCase c{"flat pattern", Noise(12, 10, 10), TGray(3, 3, 90), IdentityGray(), {}};
    c.Spots = {{0, 0, 128}, {9, 7, 128}, {10, 8, c.Main.At(10, 8)}};
    cases.push_back(c);
  }
  {
    RCase c{"flat windows", Noise(14, 12, 11), Noise(4, 4, 12), IdentityGray(), {}};
    c.Main.Paste(TGray(8, 8, 200), 0, 0);
    c.Spots = {{0, 0, 128}, {4, 4, 128}};
    cases.push_back(c);
  }
  {
    // The image's bottom-right 3x3 corner padded with zeros to 5x5 (as if the image went on
    // in black): no window reaches past the edges, so nothing matches it exactly.
    RCase c{"no window reaches past the edges",
            Noise(10, 10, 13, 1, 255),
            TGray(5, 5, 0),
            IdentityGray(),
            {}};
    c.Pattern.Paste(c.Main.Cut(7, 7, 3, 3), 0, 0);
    c.Spots = {{7, 7, c.Main.At(7, 7)}};
    cases.push_back(c);
  }
  {
    // Means on a tie: the pattern [10 11] has the mean 10 (not 11), the window [10 13] the
    // mean 12 (not 11 or 12 by chance): r = 1/sqrt(5), 184.52 -> 185. The window [0 0; 2 2]
    // against the pattern [0 2; 0 2] is orthogonal: r = 0, 127.5 -> 128.
    RCase c{"rounding ties", TGray(8, 6, 50), {}, IdentityGray(), {}};
    c.Pattern = TGray::Generate(2, 1, [](int x, int) { return 10 + x; });
    c.Main.At(2, 1) = 10;
    c.Main.At(3, 1) = 13;
    c.Spots = {{2, 1, 185}};
    cases.push_back(c);
    RCase d{"orthogonal window", TGray(6, 6, 50), {}, IdentityGray(), {}};
    d.Pattern = TGray::Generate(2, 2, [](int x, int) { return 2 * x; });
    d.Main.Paste(TGray::Generate(2, 2, [](int, int y) { return 2 * y; }), 2, 2);
    d.Spots = {{2, 2, 128}};
    cases.push_back(d);
  }
  {
    // The loader's ramp: gray b is stored as index b + 1 (1..254), 255 as 255.
    RCase c{"the loader's gray ramp", Noise(15, 11, 14), {}, *MakeGrayPalette(256), {}};
    c.Pattern = c.Main.Cut(5, 4, 4, 3);
    c.Main.Paste(TGray(6, 4, 33), 8, 7);
    c.Spots = {{5, 4, 255}, {9, 7, 129}};
    cases.push_back(c);
  }
  {
    // Gray 128 twice in the palette: the lower index wins.
    auto entries = IdentityGray().Entries();
    entries[5] = {128, 128, 128, 0};
    RCase c{
        "palette with a repeated gray", Noise(12, 9, 15), TGray(3, 3, 40), TPalette(entries), {}};
    c.Spots = {{0, 0, 5}, {9, 6, 5}};
    cases.push_back(c);
  }
  return cases;
}

} // namespace

TEST(CalculateNGC, MapEqualsTheDefinitionOnEveryByte) {
  struct REngine {
    const char* Name;
    TCorrelEngine Engine;
    int Threads;
  };
  const REngine engines[] = {{"reference", ceReference, 0},
                             {"auto, 1 thread", ceAuto, 1},
                             {"auto, 2 threads", ceAuto, 2},
                             {"auto, 3 threads", ceAuto, 3}};
  for (const REngine& engine : engines)
    for (const RCase& c : Cases()) {
      SCOPED_TRACE(c.Name);
      SCOPED_TRACE(engine.Name);
      TCorrel correl;
      correl.SetEngine(engine.Engine);
      correl.SetThreads(engine.Threads);
      ngctest::ToBitmap(c.Main, *correl.MainBMP, c.Palette);
      ngctest::ToBitmap(c.Pattern, *correl.PatternBMP);
      correl.CalculateNGC();

      const TBitmap& map = *correl.OutputBMP;
      ASSERT_EQ(map.PixelFormat(), pf8bit);
      EXPECT_TRUE(map.Palette() == c.Palette);
      const TGray got = ngctest::FromBitmap(map);
      const TGray want = ExpectedMap(c.Main, c.Pattern, c.Palette);
      ASSERT_EQ(got.W, want.W);
      ASSERT_EQ(got.H, want.H);
      int mismatches = 0;
      for (int y = 0; y < want.H; ++y)
        for (int x = 0; x < want.W; ++x)
          if (got.At(x, y) != want.At(x, y) && ++mismatches <= 5)
            ADD_FAILURE() << "(" << x << ", " << y << "): " << int(got.At(x, y)) << ", want "
                          << int(want.At(x, y));
      EXPECT_EQ(mismatches, 0);
      for (const RSpot& s : c.Spots)
        EXPECT_EQ(got.At(s.X, s.Y), s.Byte) << "at (" << s.X << ", " << s.Y << ")";

      // The inputs are untouched.
      EXPECT_EQ(ngctest::FromBitmap(*correl.MainBMP).Px, c.Main.Px);
      EXPECT_EQ(ngctest::FromBitmap(*correl.PatternBMP).Px, c.Pattern.Px);
    }
}

TEST(CalculateNGC, SecondCalculationRewritesTheWholeMap) {
  TCorrel correl;
  const TGray main = Noise(20, 16, 21);
  ngctest::ToBitmap(main, *correl.MainBMP);
  ngctest::ToBitmap(Noise(3, 3, 22), *correl.PatternBMP);
  correl.CalculateNGC();
  const TGray pattern = Noise(6, 4, 23);
  ngctest::ToBitmap(pattern, *correl.PatternBMP);
  correl.CalculateNGC();
  EXPECT_EQ(ngctest::FromBitmap(*correl.OutputBMP).Px,
            ExpectedMap(main, pattern, IdentityGray()).Px);
  // a new main image of the same size and format, with another palette: the map is rewritten
  // in place, margins and palette included
  const TGray other = Noise(20, 16, 24);
  const TPalette ramp = *MakeGrayPalette(256);
  ngctest::ToBitmap(other, *correl.MainBMP, ramp);
  correl.CalculateNGC();
  EXPECT_EQ(ngctest::FromBitmap(*correl.OutputBMP).Px, ExpectedMap(other, pattern, ramp).Px);
  EXPECT_TRUE(correl.OutputBMP->Palette() == ramp);
}

TEST(CalculateNGC, InputErrors) {
  {
    // A pattern that is not 8-bit fails before any window.
    TCorrel correl;
    ngctest::ToBitmap(Noise(8, 8, 30), *correl.MainBMP);
    correl.PatternBMP->SetSize(3, 3);
    correl.PatternBMP->SetPixelFormat(pf24bit);
    EXPECT_EQ(tarn::test::AssertionText([&] { correl.CalculateNGC(); }),
              QStringLiteral("The input image must be pf8bit!"));
  }
  {
    // A main image that is not 8-bit fails at the first window, through the window bitmap.
    TCorrel correl;
    ngctest::ToBitmap(Noise(8, 8, 31), *correl.MainBMP);
    correl.MainBMP->SetPixelFormat(pf24bit);
    ngctest::ToBitmap(Noise(3, 3, 32), *correl.PatternBMP);
    EXPECT_EQ(tarn::test::AssertionText([&] { correl.CalculateNGC(); }),
              QStringLiteral("The input image must be pf8bit!"));
  }
  {
    TCorrel correl;
    ngctest::ToBitmap(Noise(8, 8, 33), *correl.MainBMP);
    ngctest::ToBitmap(TGray(0, 0), *correl.PatternBMP);
    EXPECT_EQ(tarn::test::ErrorText<Exception>([&] { correl.CalculateNGC(); }),
              QStringLiteral("The input image is empty!"));
  }
  {
    // No main image: nothing to compare, an empty map.
    TCorrel correl;
    ngctest::ToBitmap(Noise(3, 3, 34), *correl.PatternBMP);
    EXPECT_NO_THROW(correl.CalculateNGC());
    EXPECT_TRUE(correl.OutputBMP->Empty());
  }
}

TEST(CalculateNGC, BordersAreThePatternSize) {
  TCorrel correl;
  ngctest::ToBitmap(TGray(7, 5), *correl.PatternBMP);
  EXPECT_EQ(correl.BorderW(), 7);
  EXPECT_EQ(correl.BorderH(), 5);
}

TEST(CalculateNGC, PreviewIsCopiedOnlyWhenARepaintIsDue) {
  const TGray main = Noise(12, 9, 40);
  const TGray pattern = Noise(3, 3, 41); // rows 0..6 computed: 7 rows
  struct RRun {
    const char* Name;
    std::function<std::uint32_t(std::uint32_t reading)> Clock;
    int Repaints;
  };
  // Readings: one at the start, one per finished row, one more after each repaint.
  const RRun runs[] = {
      {"no time passes", [](std::uint32_t) { return 0u; }, 0},
      {"exactly 400 ms is not more than 400", [](std::uint32_t k) { return k ? 400u : 0u; }, 0},
      {"one repaint, then time stands still", [](std::uint32_t k) { return k ? 401u : 0u; }, 1},
      {"401 ms per reading repaints after every row", [](std::uint32_t k) { return 401 * k; }, 7},
      // 250 per reading: the 2nd row (500) repaints and restarts at 750; the 4th row (1250)
      // and the 6th (2000) repaint again.
      {"250 ms per reading", [](std::uint32_t k) { return 250 * k; }, 3},
      {"the tick count wraps around", [](std::uint32_t k) { return 0xFFFFFF00u + 250 * k; }, 3},
  };
  for (const RRun& run : runs) {
    SCOPED_TRACE(run.Name);
    TCorrel correl;
    correl.SetEngine(ceReference); // one progress step per row, as the readings assume
    std::uint32_t reading = 0;
    correl.SetTickSource([&] { return run.Clock(reading++); });
    ngctest::ToBitmap(main, *correl.MainBMP);
    ngctest::ToBitmap(pattern, *correl.PatternBMP);
    TMemoryImageView preview;
    correl.CalculateNGC(&preview);
    EXPECT_EQ(preview.RepaintCount(), run.Repaints);
    EXPECT_EQ(preview.ShowCount(), run.Repaints);
    if (run.Repaints == 7) { // the last repaint comes after the last row: the final map
      EXPECT_EQ(ngctest::FromBitmap(preview.Picture()).Px,
                ngctest::FromBitmap(*correl.OutputBMP).Px);
    }
  }
}

TEST(CalculateNGC, ProgressReportsRowsOfTheMap) {
  TCorrel correl;
  correl.SetEngine(ceReference);
  ngctest::ToBitmap(Noise(10, 8, 50), *correl.MainBMP);
  ngctest::ToBitmap(Noise(3, 5, 51), *correl.PatternBMP); // rows 0..3
  std::vector<int> done;
  correl.OnProgress = [&](int rows, int total) {
    EXPECT_EQ(total, 8);
    done.push_back(rows);
  };
  correl.CalculateNGC();
  // after the last computed row the rows below it, copies of the image, are final too
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 8}));
}

// The fast engine against the window-by-window path on images large enough to reach its FFT and
// SIMD paths, with the loader's gray ramp as the palette (map byte b + 1) and saturated areas.
TEST(CalculateNGC, FastEngineEqualsTheWindowPath) {
  struct RSize {
    int MW, MH, PW, PH;
  };
  const RSize sizes[] = {{61, 47, 1, 1},   {64, 40, 1, 9},   {70, 52, 16, 16},
                         {90, 75, 33, 20}, {48, 44, 48, 44}, {80, 64, 40, 1}};
  for (const RSize& size : sizes) {
    SCOPED_TRACE(testing::Message()
                 << size.MW << "x" << size.MH << " / " << size.PW << "x" << size.PH);
    TGray main = TGray::Generate(size.MW, size.MH, [](int x, int y) {
      return (x * 7 + y * 3) % 256 ^ ((x / 5 + y / 4) % 2 ? 0x55 : 0);
    });
    main.Paste(TGray(size.MW / 3, size.MH / 4, 255), 0, 0);
    main.Paste(TGray(size.MW / 4, size.MH / 3, 0), size.MW / 2, size.MH / 2);
    const TGray pattern = main.Cut(size.MW - size.PW, size.MH - size.PH, size.PW, size.PH);
    std::vector<std::uint8_t> maps[2];
    for (int i = 0; i < 2; ++i) {
      TCorrel correl;
      correl.SetEngine(i == 0 ? ceReference : ceAuto);
      ngctest::ToBitmap(main, *correl.MainBMP, *MakeGrayPalette(256));
      ngctest::ToBitmap(pattern, *correl.PatternBMP);
      correl.CalculateNGC();
      maps[i] = ngctest::FromBitmap(*correl.OutputBMP).Px;
    }
    EXPECT_EQ(maps[0], maps[1]);
  }
}

TEST(CalculateNGC, FastEnginePreviewShowsTheFinalMapAtMostWhenDue) {
  const TGray main = Noise(120, 90, 60);
  const TGray pattern = Noise(9, 7, 61);
  TCorrel correl;
  std::uint32_t reading = 0;
  correl.SetTickSource([&] { return 401 * reading++; }); // every check finds a repaint due
  ngctest::ToBitmap(main, *correl.MainBMP);
  ngctest::ToBitmap(pattern, *correl.PatternBMP);
  int lastRows = 0;
  correl.OnProgress = [&](int rows, int total) {
    EXPECT_EQ(total, 90);
    EXPECT_GT(rows, lastRows);
    lastRows = rows;
  };
  TMemoryImageView preview;
  correl.CalculateNGC(&preview);
  EXPECT_EQ(lastRows, 90);
  ASSERT_GE(preview.RepaintCount(), 1);
  EXPECT_EQ(preview.ShowCount(), preview.RepaintCount());
  // The last progress step comes after the last tile: its copy is the final map.
  EXPECT_EQ(ngctest::FromBitmap(preview.Picture()).Px, ngctest::FromBitmap(*correl.OutputBMP).Px);
}
