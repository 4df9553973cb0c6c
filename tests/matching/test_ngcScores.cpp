// Scores, peaks and sub-pixel positions: the engine's scores against a float64 computation in
// this file (every path, SIMD level, tile split and thread count, and the map unchanged beside
// them), the peak list and its suppression on hand-made score maps, the sub-pixel accuracy on
// patterns sampled at known fractional offsets, and the float files read back by readers of
// their own.

#include "Errors.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "ngcFastCorrel.h"
#include "ngcFastInternal.h"
#include "ngcPeaks.h"
#include "ngcScoreFile.h"

#include <QDir>
#include <QFile>

#include <tiffio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using ngcfast::TSimdLevel;

struct TImg {
  int W = 0, H = 0;
  std::vector<uint8_t> Px;

  TImg() = default;
  TImg(int w, int h, uint8_t fill = 0) : W(w), H(h), Px(size_t(w) * h, fill) {}
  uint8_t& At(int x, int y) { return Px[size_t(y) * W + x]; }
  uint8_t At(int x, int y) const { return Px[size_t(y) * W + x]; }
  TNgcImage View() const { return {Px.data(), W, H, W}; }
};

TImg Noise(int w, int h, uint32_t seed) {
  TImg img(w, h);
  std::mt19937 rng(seed);
  for (auto& v : img.Px)
    v = uint8_t(rng() % 256);
  return img;
}

// A gradient with bars, a disc and flat blocks (windows there have no spread).
TImg Scene(int w, int h, uint32_t seed) {
  TImg img(w, h);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = (x * 5 + y * 3) % 220 + 10;
      if ((x / 11) % 4 == 0 && (y / 9) % 3 == 0)
        v = 90; // flat block
      else if (x % 17 < 3)
        v = 240;
      else
        v = std::clamp(v + int(rng() % 9) - 4, 0, 255);
      img.At(x, y) = uint8_t(v);
    }
  return img;
}

TImg Cut(const TImg& src, int x0, int y0, int w, int h) {
  TImg p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.At(x, y) = src.At(x0 + x, y0 + y);
  return p;
}

// The score of one position in float64: exact means, then the centred sums.
double OracleScore(const TImg& main, const TImg& pat, int x, int y) {
  const double n = double(pat.W) * pat.H;
  double sp = 0, sw = 0;
  for (int j = 0; j < pat.H; ++j)
    for (int i = 0; i < pat.W; ++i) {
      sp += pat.At(i, j);
      sw += main.At(x + i, y + j);
    }
  const double mp = sp / n, mw = sw / n;
  double sxy = 0, spp = 0, sww = 0;
  for (int j = 0; j < pat.H; ++j)
    for (int i = 0; i < pat.W; ++i) {
      const double p = pat.At(i, j) - mp, w = main.At(x + i, y + j) - mw;
      sxy += p * w;
      spp += p * p;
      sww += w * w;
    }
  return spp > 0 && sww > 0 ? sxy / std::sqrt(spp * sww) : 0.0;
}

struct TRun {
  std::vector<uint8_t> Map;
  TNgcScoreMap Scores;
};

// Map false: the scores alone (no map bytes; the map stays the image).
TRun RunScores(const TImg& main, const TImg& pat, TNgcEngine engine, int threads, bool scores,
               bool map = true) {
  std::vector<uint8_t> lut(256);
  for (int i = 0; i < 256; ++i)
    lut[size_t(i)] = uint8_t(255 - i);
  TRun r;
  r.Map = main.Px;
  TNgcOptions options;
  options.Engine = engine;
  options.Threads = threads;
  const int w = main.W - pat.W + 1, h = main.H - pat.H + 1;
  if (scores) {
    r.Scores = w > 0 && h > 0 ? TNgcScoreMap(w, h) : TNgcScoreMap();
    options.Scores = r.Scores.Target();
  }
  ComputeNgcMap(main.View(), pat.View(), lut.data(),
                {map ? r.Map.data() : nullptr, main.W, main.H, map ? main.W : 0}, options);
  return r;
}

bool SameScores(const TNgcScoreMap& A, const TNgcScoreMap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height())
    return false;
  for (int y = 0; y < A.Height(); ++y)
    for (int x = 0; x < A.Width(); ++x)
      if (A.At(x, y) != B.At(x, y))
        return false;
  return true;
}

// Every score within 1e-6 of the oracle; flat windows and patterns exactly 0.
::testing::AssertionResult ScoresMatchOracle(const TImg& main, const TImg& pat,
                                             const TNgcScoreMap& s) {
  const int w = main.W - pat.W + 1, h = main.H - pat.H + 1;
  if (s.Width() != std::max(0, h > 0 ? w : 0) || s.Height() != std::max(0, w > 0 ? h : 0))
    return ::testing::AssertionFailure() << "size " << s.Width() << "x" << s.Height();
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) {
      const double expected = OracleScore(main, pat, x, y);
      const double got = s.At(x, y);
      if (!(std::fabs(got - expected) <= 1e-6) || (expected == 0.0 && got != 0.0))
        return ::testing::AssertionFailure()
               << "at (" << x << ", " << y << "): expected " << expected << ", got " << got;
    }
  return ::testing::AssertionSuccess();
}

struct TLevelGuard {
  ~TLevelGuard() {
    ngcfast::ResetSimdLevel();
    ngcfast::SetTileOverride({});
    ngcfast::SetAmxEmulation(false);
  }
};

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(NgcScores, EveryPathAgreesWithFloat64AndLeavesTheMapAlone) {
  enum TPat { CutOut, Random, Flat, Inverted };
  const struct {
    const char* Name;
    int MW, MH, PW, PH;
    int Content; // 0 noise, 1 scene, 2 constant
    TPat Pattern;
    ngcfast::TTileOverride Tiles;
  } cases[] = {
      {"random pattern on noise", 70, 50, 9, 7, 0, Random, {}},
      {"cut from a scene with flat windows", 90, 60, 8, 6, 1, CutOut, {}},
      {"inverted copy", 60, 40, 7, 7, 1, Inverted, {}},
      {"flat pattern", 40, 30, 5, 4, 1, Flat, {}},
      {"constant image", 40, 30, 6, 5, 2, Random, {}},
      {"1x1 pattern", 23, 17, 1, 1, 0, Random, {}},
      {"3x2 pattern: a sixth of the window means tie", 41, 29, 3, 2, 0, Random, {}},
      {"pattern as large as the image", 33, 25, 33, 25, 1, Random, {}},
      {"pattern wider than the image", 20, 30, 21, 3, 0, Random, {}},
      {"edges: many partial direct tiles", 97, 61, 5, 6, 1, CutOut, {20, 7, 0, 0}},
      {"edges: many partial FFT tiles", 97, 61, 5, 6, 1, CutOut, {0, 0, 16, 32}},
      {"large pattern 40x30", 120, 90, 40, 30, 1, CutOut, {}},
  };
  TLevelGuard guard;
  int run = 0;
  for (const auto& k : cases) {
    const TImg main = k.Content == 0   ? Noise(k.MW, k.MH, 10 + run)
                      : k.Content == 1 ? Scene(k.MW, k.MH, 20 + run)
                                       : TImg(k.MW, k.MH, 77);
    TImg pat;
    switch (k.Pattern) {
    case CutOut:
      pat = Cut(main, (k.MW - k.PW) / 3, (k.MH - k.PH) / 2, k.PW, k.PH);
      break;
    case Random:
      pat = Noise(k.PW, k.PH, 5 + run);
      break;
    case Flat:
      pat = TImg(k.PW, k.PH, 200);
      break;
    case Inverted:
      pat = Cut(main, k.MW / 2, k.MH / 3, k.PW, k.PH);
      for (auto& v : pat.Px)
        v = uint8_t(255 - v);
      break;
    }
    const TRun reference = RunScores(main, pat, TNgcEngine::Reference, 1, true);
    EXPECT_TRUE(ScoresMatchOracle(main, pat, reference.Scores)) << k.Name << ": reference";
    EXPECT_EQ(reference.Map, RunScores(main, pat, TNgcEngine::Reference, 1, false).Map) << k.Name;
    ngcfast::SetTileOverride(k.Tiles);
    for (int l = 0; l <= int(ngcfast::DetectedSimdLevel()); ++l) {
      ngcfast::ForceSimdLevel(TSimdLevel(l));
      for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Auto}) {
        const int threads = 1 + run++ % 3;
        const TRun r = RunScores(main, pat, e, threads, true);
        EXPECT_TRUE(ScoresMatchOracle(main, pat, r.Scores))
            << k.Name << ": level " << l << ", engine " << int(e) << ", threads " << threads;
        EXPECT_EQ(r.Map, reference.Map) << k.Name << ": level " << l << ", engine " << int(e);
        // Asked for the scores alone, the same scores, and the map untouched.
        const TRun alone = RunScores(main, pat, e, threads, true, false);
        EXPECT_TRUE(SameScores(alone.Scores, r.Scores))
            << k.Name << ": scores alone, level " << l << ", engine " << int(e);
        EXPECT_EQ(alone.Map, main.Px) << k.Name << ": scores alone";
      }
    }
    // The tile kernel's logic, emulated where the unit is missing, hands its sums on as well.
    ngcfast::ResetSimdLevel();
    ngcfast::SetAmxEmulation(true);
    const TRun emulated = RunScores(main, pat, TNgcEngine::Direct, 2, true);
    const TRun emulatedAlone = RunScores(main, pat, TNgcEngine::Direct, 2, true, false);
    ngcfast::SetAmxEmulation(false);
    EXPECT_TRUE(ScoresMatchOracle(main, pat, emulated.Scores)) << k.Name << ": emulated tiles";
    EXPECT_EQ(emulated.Map, reference.Map) << k.Name << ": emulated tiles";
    EXPECT_TRUE(SameScores(emulatedAlone.Scores, emulated.Scores))
        << k.Name << ": emulated tiles, scores alone";
    ngcfast::SetTileOverride({});
  }
}

// The score's terms for patterns far beyond the exact range: a 2-megapixel window differing
// from a flat one in a single pixel, where the textbook formula would cancel to noise.
TEST(NgcScores, LargeAreasKeepTheirPrecision) {
  const double n = 2048.0 * 1024.0;
  // pattern: one pixel 1 above the others (mp rounds to the others' value): Dp = 1, Spp = 1
  const double dp = 1, spp = 1, denP = n * spp - dp * dp;
  // window: the same shape one pixel over (Sxy = 0) or on the same pixel (Sxy = 1)
  EXPECT_NEAR(ngcfast::ExactScore(n, 1, 1, dp, 1, denP), 1.0, 1e-9);
  EXPECT_NEAR(ngcfast::ExactScore(n, 0, 1, dp, 1, denP), -1.0 / (n - 1), 1e-12);
  EXPECT_EQ(ngcfast::ExactScore(n, 0, 0, dp, 0, denP), 0.0); // flat window
  EXPECT_EQ(ngcfast::ExactScore(n, 0, 1, 0, 1, 0.0), 0.0);   // flat pattern
}

// ---- Peaks

namespace {

// A score map drawn by hand: Background everywhere, then the listed values.
struct TSpot {
  int X, Y;
  float Score;
};

TNgcScoreMap MapWith(int W, int H, float Background, const std::vector<TSpot>& Spots) {
  TNgcScoreMap m(W, H);
  TNgcScores t = m.Target();
  std::fill(t.Bits, t.Bits + size_t(W) * H, Background);
  for (const TSpot& s : Spots)
    t.Bits[size_t(s.Y) * W + s.X] = s.Score;
  return m;
}

std::string Listed(const std::vector<RNgcMatch>& Matches) {
  std::string text;
  for (const RNgcMatch& m : Matches) {
    char one[48];
    std::snprintf(one, sizeof one, "(%d,%d%s)", m.X, m.Y, m.Edge ? ",edge" : "");
    text += one;
  }
  return text;
}

} // namespace

TEST(NgcPeaks, SuppressionAndLimits) {
  const struct {
    const char* Name;
    std::vector<TSpot> Spots;
    double MinScore, MaxOverlap;
    int MaxCount;
    std::string Expected; // boxes are 10 x 8
  } cases[] = {
      {"best first",
       {{20, 20, 0.7f}, {50, 30, 0.9f}, {35, 10, 0.8f}},
       0.5,
       0.25,
       10,
       "(50,30)(35,10)(20,20)"},
      {"below the minimum", {{20, 20, 0.7f}, {50, 30, 0.4f}}, 0.5, 0.25, 10, "(20,20)"},
      {"at the minimum", {{20, 20, 0.5f}}, 0.5, 0.25, 10, "(20,20)"},
      // 4 columns apart: intersection 6 x 8 = 48, union 112, IoU 0.43
      {"overlap above the limit", {{20, 20, 0.9f}, {24, 20, 0.8f}}, 0.5, 0.25, 10, "(20,20)"},
      {"overlap within the limit",
       {{20, 20, 0.9f}, {24, 20, 0.8f}},
       0.5,
       0.5,
       10,
       "(20,20)(24,20)"},
      {"a dropped box drops nothing itself",
       {{20, 20, 0.9f}, {24, 20, 0.8f}, {28, 20, 0.7f}},
       0.5,
       0.25,
       10,
       "(20,20)(28,20)"},
      {"touching boxes are kept",
       {{20, 20, 0.9f}, {30, 20, 0.8f}, {20, 28, 0.7f}},
       0.5,
       0.0,
       10,
       "(20,20)(30,20)(20,28)"},
      {"no suppression at 1", {{20, 20, 0.9f}, {22, 21, 0.8f}}, 0.5, 1.0, 10, "(20,20)(22,21)"},
      {"ties: row-major order",
       {{40, 30, 0.8f}, {10, 30, 0.8f}, {60, 5, 0.8f}},
       0.5,
       0.25,
       10,
       "(60,5)(10,30)(40,30)"},
      {"overlapping ties: the first kept",
       {{24, 20, 0.8f}, {20, 22, 0.8f}},
       0.5,
       0.25,
       10,
       "(24,20)"},
      {"N smaller than the peaks",
       {{10, 10, 0.6f}, {30, 10, 0.9f}, {50, 10, 0.7f}, {10, 40, 0.8f}},
       0.5,
       0.25,
       2,
       "(30,10)(10,40)"},
      {"none asked for", {{10, 10, 0.9f}}, 0.5, 0.25, 0, ""},
      {"edges say so",
       {{0, 10, 0.9f}, {69, 49, 0.8f}, {30, 0, 0.7f}},
       0.5,
       0.25,
       10,
       "(0,10,edge)(69,49,edge)(30,0,edge)"},
      {"a plateau counts once, at its first position",
       {{31, 20, 0.9f}, {30, 21, 0.9f}, {31, 21, 0.9f}, {32, 21, 0.9f}},
       0.5,
       1.0,
       10,
       "(31,20)"},
      {"a U-shaped plateau counts once",
       {{20, 20, 0.9f}, {22, 20, 0.9f}, {20, 21, 0.9f}, {21, 21, 0.9f}, {22, 21, 0.9f}},
       0.5,
       1.0,
       10,
       "(20,20)"},
  };
  TLevelGuard guard; // the scan for scores that reach the minimum, with and without SIMD
  for (int l = 0; l <= int(ngcfast::DetectedSimdLevel()); ++l) {
    ngcfast::ForceSimdLevel(TSimdLevel(l));
    for (const auto& c : cases) {
      const TNgcScoreMap map = MapWith(70, 50, 0.1f, c.Spots);
      const auto found = FindNgcPeaks(map, 10, 8, {c.MinScore, c.MaxOverlap, c.MaxCount});
      EXPECT_EQ(Listed(found), c.Expected) << c.Name << ", level " << l;
      for (const RNgcMatch& m : found) {
        EXPECT_EQ(m.Score, map.At(m.X, m.Y)) << c.Name;
        EXPECT_EQ(m.SubX, m.X) << c.Name;
        EXPECT_EQ(m.SubY, m.Y) << c.Name;
      }
    }
  }
  ngcfast::ResetSimdLevel();
  // A map of one score: every position is a maximum of one plateau, listed once at (0, 0) when
  // the minimum lets it through.
  EXPECT_EQ(Listed(FindNgcPeaks(MapWith(30, 20, 0.0f, {}), 5, 5, {-1.0, 0.25, 10})), "(0,0,edge)");
  EXPECT_EQ(Listed(FindNgcPeaks(MapWith(30, 20, 0.0f, {}), 5, 5, {0.5, 0.25, 10})), "");
  EXPECT_TRUE(FindNgcPeaks(TNgcScoreMap(), 5, 5, {}).empty());
}

TEST(NgcPeaks, BoxOverlapAndOptionRanges) {
  EXPECT_DOUBLE_EQ(BoxOverlap(0, 0, 10, 8, 4, 0, 10, 8), 48.0 / 112.0);
  EXPECT_EQ(BoxOverlap(0, 0, 10, 8, 10, 0, 10, 8), 0.0); // touching
  EXPECT_EQ(BoxOverlap(0, 0, 10, 8, 30, 30, 10, 8), 0.0);
  EXPECT_EQ(BoxOverlap(0, 0, 10, 10, 2, 3, 4, 4), 1.0); // inside, although IoU is 0.16
  EXPECT_EQ(BoxOverlap(2, 3, 4, 4, 0, 0, 10, 10), 1.0);
  EXPECT_EQ(BoxOverlap(5, 5, 10, 8, 5, 5, 10, 8), 1.0);

  const TNgcScoreMap map = MapWith(10, 10, 0.0f, {});
  for (const RNgcPeakOptions& bad :
       {RNgcPeakOptions{1.5, 0.25, 10}, RNgcPeakOptions{-1.1, 0.25, 1},
        RNgcPeakOptions{std::nan(""), 0.25, 1}, RNgcPeakOptions{0.5, -0.1, 1},
        RNgcPeakOptions{0.5, 1.1, 1}, RNgcPeakOptions{0.5, 0.25, -1}})
    EXPECT_THROW(FindNgcPeaks(map, 3, 3, bad), EAssertionFailed);
}

namespace {

// Hands Map to Collector in tiles of TW x TH positions (smaller at the right and bottom), in an
// order that is not row-major.
void FeedTiles(const TNgcScoreMap& Map, int TW, int TH, TNgcPeakCollector& Collector) {
  std::vector<TNgcScoreTile> tiles;
  for (int y = 0; y < Map.Height(); y += TH)
    for (int x = 0; x < Map.Width(); x += TW)
      tiles.push_back({x, y, std::min(TW, Map.Width() - x), std::min(TH, Map.Height() - y),
                       Map.Row(y) + x, Map.Width()});
  std::reverse(tiles.begin(), tiles.end());
  for (const TNgcScoreTile& t : tiles)
    Collector.Add(t);
}

// Many maxima with no two neighbours equal.
TNgcScoreMap Hills(int W, int H, uint32_t Seed) {
  TNgcScoreMap m(W, H);
  std::mt19937 rng(Seed);
  std::uniform_real_distribution<float> tiny(0.0f, 1e-3f);
  float* bits = m.Target().Bits;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      bits[size_t(y) * W + x] = float(0.6 * std::sin(x * 0.9 + y * 0.2) * std::cos(y * 0.7) +
                                      0.3 * std::sin(x * 0.31 - y * 0.43)) +
                                tiny(rng);
  return m;
}

} // namespace

// Peaks read tile by tile are those of the whole map, whatever the tiles, plateaus included; what
// tiles cannot tell (tiles missing, twice or out of bands, too many candidates) Finish refuses.
TEST(NgcPeaks, TileByTileListsWhatTheWholeMapLists) {
  const std::vector<std::pair<const char*, TNgcScoreMap>> maps = [] {
    std::vector<std::pair<const char*, TNgcScoreMap>> m;
    m.emplace_back("hills", Hills(90, 70, 3));
    // peaks on tile corners and edges, and ones beaten only by a neighbour across an edge
    m.emplace_back("spots", MapWith(90, 70, 0.1f,
                                    {{16, 12, 0.9f},
                                     {15, 11, 0.8f},
                                     {31, 30, 0.7f},
                                     {32, 31, 0.75f},
                                     {47, 23, 0.6f},
                                     {48, 24, 0.65f},
                                     {0, 0, 0.9f},
                                     {89, 69, 0.9f},
                                     {89, 30, 0.8f}}));
    m.emplace_back("one row", Hills(90, 1, 5));
    // plateaus across tile corners and edges, a U-shaped one, one beaten at its end
    m.emplace_back("plateaus", MapWith(90, 70, 0.1f,
                                       {{15, 11, 0.9f},
                                        {16, 12, 0.9f},
                                        {16, 11, 0.9f},
                                        {40, 20, 0.8f},
                                        {42, 20, 0.8f},
                                        {40, 21, 0.8f},
                                        {41, 21, 0.8f},
                                        {42, 21, 0.8f},
                                        {60, 35, 0.7f},
                                        {61, 35, 0.7f},
                                        {62, 36, 0.75f}}));
    // every row alike: each maximum of the row a plateau down the whole height
    TNgcScoreMap rows = Hills(90, 70, 6);
    for (int y = 1; y < 70; ++y)
      std::copy(rows.Row(0), rows.Row(0) + 90, rows.Target().Bits + size_t(y) * 90);
    m.emplace_back("rows alike", std::move(rows));
    return m;
  }();
  const std::pair<int, int> tilings[] = {{90, 70}, {16, 12}, {7, 5}, {2, 2}, {90, 1}, {1, 70}};
  for (const auto& [name, map] : maps)
    for (const double min : {0.05, 0.5})
      for (const auto& [tw, th] : tilings) {
        // Below the background every position of it would be a candidate, and below the
        // hills of rows alike nearly every one in tiles of two rows; past the collector's room.
        if (min < 0.1 && std::string(name) != "hills" && std::string(name) != "one row")
          continue;
        char what[96];
        std::snprintf(what, sizeof what, "%s, tiles %dx%d, min %g", name, tw, th, min);
        TNgcPeakCollector collector(map.Width(), map.Height(), min);
        FeedTiles(map, tw, th, collector);
        std::vector<RNgcMatch> peaks;
        ASSERT_TRUE(collector.Finish(peaks)) << what;
        EXPECT_EQ(peaks, ListNgcPeaks(map, min)) << what;
        for (const RNgcMatch& m : peaks) {
          const float* around = collector.Around(m.X, m.Y);
          ASSERT_EQ(around == nullptr, m.Edge) << what;
          for (int j = 0; around && j < 3; ++j)
            for (int i = 0; i < 3; ++i)
              EXPECT_EQ(around[3 * j + i], map.At(m.X + i - 1, m.Y + j - 1)) << what;
        }
      }

  const auto finishes = [](const TNgcScoreMap& Map, double Min, auto&& Feed) {
    TNgcPeakCollector collector(Map.Width(), Map.Height(), Min);
    Feed(collector);
    std::vector<RNgcMatch> peaks;
    return collector.Finish(peaks);
  };
  const TNgcScoreMap hills = Hills(90, 70, 4);
  const auto tile = [&](int X, int Y, int W, int H) {
    return TNgcScoreTile{X, Y, W, H, hills.Row(Y) + X, hills.Width()};
  };
  EXPECT_TRUE(finishes(hills, 0.5, [&](auto& C) {
    C.Add(tile(0, 0, 90, 30));
    C.Add(tile(0, 30, 40, 40));
    C.Add(tile(40, 30, 50, 40));
  }));
  EXPECT_FALSE(finishes(hills, 0.5, [&](auto& C) {
    C.Add(tile(0, 0, 90, 30)); // the rest missing
  }));
  EXPECT_FALSE(finishes(hills, 0.5, [&](auto& C) {
    C.Add(tile(0, 0, 90, 30));
    C.Add(tile(0, 30, 40, 40));
    C.Add(tile(0, 30, 40, 40)); // twice, and the right part missing
    C.Add(tile(40, 30, 10, 40));
  }));
  EXPECT_FALSE(finishes(hills, 0.5, [&](auto& C) {
    C.Add(tile(0, 0, 90, 30));
    C.Add(tile(0, 30, 40, 40));
    C.Add(tile(40, 30, 50, 20)); // a band of two heights
    C.Add(tile(40, 50, 50, 20));
  }));
  // noise of distinct scores: nearly every position above the minimum, a local maximum about one
  // in five, more candidates than the collector keeps
  TNgcScoreMap noise(200, 200);
  std::vector<float> values(size_t(200) * 200);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = float(i) / float(values.size());
  std::shuffle(values.begin(), values.end(), std::mt19937(9));
  std::copy(values.begin(), values.end(), noise.Target().Bits);
  EXPECT_FALSE(finishes(noise, 0.01, [&](auto& C) { FeedTiles(noise, 50, 50, C); }));
}

// ---- Sub-pixel positions

namespace {

// A random texture defined everywhere, so that a pattern can be sampled at any fraction of a
// pixel without an interpolation of its own: gray blobs of several sizes and tilted squares with
// edges a third of a pixel soft (as a lens leaves them) over a ramp.
class TTexture {
public:
  explicit TTexture(uint32_t Seed, int W, int H) {
    std::mt19937 rng(Seed);
    std::uniform_real_distribution<double> ux(-10, W + 10), uy(-10, H + 10), us(0.8, 3.0),
        ua(-60, 60), uangle(0, 1.6), uside(2, 9);
    for (int i = 0; i < W * H / 30; ++i)
      FBlobs.push_back({ux(rng), uy(rng), us(rng), ua(rng)});
    for (int i = 0; i < W * H / 120; ++i) {
      const double angle = uangle(rng);
      FSquares.push_back({ux(rng), uy(rng), uside(rng), std::cos(angle), std::sin(angle), ua(rng)});
    }
  }
  double At(double X, double Y) const {
    double v = 110 + 0.2 * X - 0.1 * Y;
    for (const TBlob& b : FBlobs) {
      const double dx = X - b.X, dy = Y - b.Y;
      if (std::fabs(dx) < 5 * b.S && std::fabs(dy) < 5 * b.S)
        v += b.A * std::exp(-(dx * dx + dy * dy) / (2 * b.S * b.S));
    }
    for (const TSquare& q : FSquares) {
      const double u = (X - q.X) * q.C + (Y - q.Y) * q.S, w = (Y - q.Y) * q.C - (X - q.X) * q.S;
      const double outside = std::max(std::fabs(u), std::fabs(w)) - q.Half;
      if (outside < 3)
        v += q.A / (1 + std::exp(outside / 0.33));
    }
    return v;
  }

private:
  struct TBlob {
    double X, Y, S, A;
  };
  struct TSquare {
    double X, Y, Half, C, S, A;
  };
  std::vector<TBlob> FBlobs;
  std::vector<TSquare> FSquares;
};

uint8_t Gray(double V) {
  return uint8_t(std::clamp(std::lround(V), 0L, 255L));
}

} // namespace

// Patterns sampled from the texture at known fractional offsets are found within the aim: mean
// error at most 0.05 pixel, none above 0.2 (the distance between the refined and the true
// corner).
TEST(NgcSubPixel, KnownShiftsAreRecovered) {
  const int mw = 150, mh = 110;
  double sum = 0, worst = 0;
  int count = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const TTexture texture(seed, mw, mh);
    TImg main(mw, mh);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.5); // sensor noise, independent in each image
    for (int y = 0; y < mh; ++y)
      for (int x = 0; x < mw; ++x)
        main.At(x, y) = Gray(texture.At(x, y) + noise(rng));
    for (int k = 0; k < 8; ++k) {
      const int pw = k % 2 ? 24 : 31, ph = k % 2 ? 28 : 21;
      const int x0 = 10 + int(rng() % (mw - pw - 20)), y0 = 10 + int(rng() % (mh - ph - 20));
      const double fx = (k + 0.5) / 8.0, fy = double((k * 3 + int(seed)) % 8) / 8.0 + 0.03;
      TImg pat(pw, ph);
      for (int j = 0; j < ph; ++j)
        for (int i = 0; i < pw; ++i)
          pat.At(i, j) = Gray(texture.At(x0 + i + fx, y0 + j + fy) + noise(rng));
      TRun r = RunScores(main, pat, TNgcEngine::Auto, 2, true);
      std::vector<RNgcMatch> found = FindNgcPeaks(r.Scores, pw, ph, {0.8, 0.25, 1});
      ASSERT_EQ(found.size(), 1u) << "seed " << seed << ", case " << k;
      RefineNgcMatches(main.View(), pat.View(), r.Scores, found);
      const double error = std::hypot(found[0].SubX - (x0 + fx), found[0].SubY - (y0 + fy));
      EXPECT_LE(error, 0.2) << "seed " << seed << ", case " << k << ": (" << found[0].SubX << ", "
                            << found[0].SubY << ") for (" << x0 + fx << ", " << y0 + fy << ")";
      sum += error;
      worst = std::max(worst, error);
      ++count;
    }
  }
  EXPECT_LE(sum / count, 0.05) << "worst " << worst;
}

// The refinement keeps the whole-pixel position where there is nothing to refine: on the edge
// of the position range, for an exact copy (a score of 1 at a whole pixel stays there) and for
// a flat pattern.
TEST(NgcSubPixel, EdgesExactCopiesAndFlatPatterns) {
  const TImg main = Scene(80, 60, 4);
  for (auto [x0, y0] : {std::pair{0, 20}, {30, 0}, {72, 52}, {33, 25}}) {
    const TImg pat = Cut(main, x0, y0, 8, 8);
    TRun r = RunScores(main, pat, TNgcEngine::Auto, 1, true);
    std::vector<RNgcMatch> found = FindNgcPeaks(r.Scores, 8, 8, {0.99, 0.25, 1});
    ASSERT_EQ(found.size(), 1u);
    RefineNgcMatches(main.View(), pat.View(), r.Scores, found);
    EXPECT_EQ(found[0].X, x0);
    EXPECT_EQ(found[0].Y, y0);
    EXPECT_EQ(found[0].Edge, x0 == 0 || y0 == 0 || x0 == 72 || y0 == 52);
    EXPECT_NEAR(found[0].SubX, x0, found[0].Edge ? 0.0 : 0.02) << x0 << "," << y0;
    EXPECT_NEAR(found[0].SubY, y0, found[0].Edge ? 0.0 : 0.02) << x0 << "," << y0;
  }
  const TImg flat(8, 8, 50);
  TRun r = RunScores(main, flat, TNgcEngine::Auto, 1, true);
  std::vector<RNgcMatch> found = FindNgcPeaks(r.Scores, 8, 8, {-1.0, 0.25, 3});
  ASSERT_FALSE(found.empty());
  found[0].X = found[0].Y = 5; // anywhere inside: a flat pattern has no position to refine
  found[0].Edge = false;
  RefineNgcMatches(main.View(), flat.View(), r.Scores, found);
  EXPECT_EQ(found[0].SubX, 5.0);
  EXPECT_EQ(found[0].SubY, 5.0);
}

// ---- Float files

namespace {

TNgcScoreMap Sample(int W, int H) {
  TNgcScoreMap m(W, H);
  TNgcScores t = m.Target();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      t.Bits[size_t(y) * W + x] = float(std::sin(0.37 * x + 1.3 * y)) * (x == 3 ? -1.0f : 0.999f);
  return m;
}

// The .npy file as its format describes it, read here byte by byte.
void ExpectNpy(const QByteArray& File, const TNgcScoreMap& M) {
  ASSERT_GE(File.size(), 10);
  EXPECT_EQ(File.left(8), QByteArray("\x93NUMPY\x01\x00", 8));
  const int headerLength = uint8_t(File[8]) | uint8_t(File[9]) << 8;
  EXPECT_EQ((10 + headerLength) % 64, 0);
  const QByteArray header = File.mid(10, headerLength);
  EXPECT_TRUE(header.endsWith('\n'));
  const QByteArray shape =
      "'shape': (" + QByteArray::number(M.Height()) + ", " + QByteArray::number(M.Width()) + ")";
  EXPECT_TRUE(header.contains("'descr': '<f4'")) << header.constData();
  EXPECT_TRUE(header.contains("'fortran_order': False")) << header.constData();
  EXPECT_TRUE(header.contains(shape)) << header.constData();
  const QByteArray values = File.mid(10 + headerLength);
  ASSERT_EQ(values.size(), qsizetype(sizeof(float)) * M.Width() * M.Height());
  for (int y = 0; y < M.Height(); ++y)
    for (int x = 0; x < M.Width(); ++x) {
      uint32_t bits = 0;
      for (int b = 3; b >= 0; --b)
        bits = bits << 8 | uint8_t(values[(qsizetype(y) * M.Width() + x) * 4 + b]);
      float v;
      std::memcpy(&v, &bits, 4);
      ASSERT_EQ(v, M.At(x, y)) << x << "," << y;
    }
}

// The TIFF file through libtiff's reading side: one float sample per pixel, every row.
void ExpectTiff(const QString& File, const TNgcScoreMap& M) {
  TIFF* tiff = TIFFOpen(File.toLocal8Bit().constData(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, format = 0, samples = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  EXPECT_EQ(int(w), M.Width());
  EXPECT_EQ(int(h), M.Height());
  EXPECT_EQ(bits, 32);
  EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
  EXPECT_EQ(samples, 1);
  std::vector<float> row(w);
  for (uint32_t y = 0; y < h && int(w) == M.Width(); ++y) {
    ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1);
    ASSERT_EQ(std::memcmp(row.data(), M.Row(int(y)), w * sizeof(float)), 0) << "row " << y;
  }
  TIFFClose(tiff);
}

} // namespace

TEST(NgcScoreFile, FloatFilesReadBack) {
  const QString dir = tarn::test::NewTempFolder();
  for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {301, 97}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const TNgcScoreMap m = Sample(w, h);
    SaveNgcScoreMap(m, dir + QStringLiteral("scores.npy"));
    ExpectNpy(tarn::test::FileBytes(dir + QStringLiteral("scores.npy")), m);
    for (const char* name : {"scores.tif", "Scores.TIFF"}) {
      SaveNgcScoreMap(m, dir + QLatin1String(name));
      ExpectTiff(dir + QLatin1String(name), m);
    }
  }
  // No positions: numpy takes an empty array, TIFF cannot hold one.
  SaveNgcScoreMap(TNgcScoreMap(), dir + QStringLiteral("empty.npy"));
  ExpectNpy(tarn::test::FileBytes(dir + QStringLiteral("empty.npy")), TNgcScoreMap());
}

TEST(NgcScoreFile, RefusalsLeaveTheOldFile) {
  const QString dir = tarn::test::NewTempFolder();
  const QString old = tarn::test::PutFile(dir + QStringLiteral("old.tif"), "old bytes");
  const TNgcScoreMap m = Sample(4, 4);
  EXPECT_EQ(ScoreFileFormat(QStringLiteral("a.TIF")), TScoreFileFormat::Tiff);
  EXPECT_EQ(ScoreFileFormat(QStringLiteral("a.npy")), TScoreFileFormat::Npy);
  EXPECT_FALSE(ScoreFileFormat(QStringLiteral("a.png")));
  EXPECT_FALSE(ScoreFileFormat(QStringLiteral("npy")));
  EXPECT_TRUE(tarn::test::ErrorText<EInvalidOperation>([&] {
                SaveNgcScoreMap(m, dir + QStringLiteral("scores.png"));
              }).contains(QStringLiteral("scores.png")));
  EXPECT_TRUE(tarn::test::ErrorText<EInvalidOperation>([&] {
                SaveNgcScoreMap(TNgcScoreMap(), old);
              }).contains(QStringLiteral("no positions")));
  EXPECT_TRUE(tarn::test::ErrorText<EFCreateError>([&] {
                SaveNgcScoreMap(m, dir + QStringLiteral("missing/scores.npy"));
              }).contains(QStringLiteral("scores.npy")));
  EXPECT_EQ(tarn::test::FileBytes(old), QByteArray("old bytes"));
  EXPECT_EQ(QDir(dir).entryList(QDir::Files), QStringList{QStringLiteral("old.tif")});
}
