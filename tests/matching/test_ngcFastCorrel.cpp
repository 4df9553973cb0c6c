// The fast correlation engine against the definition: the reference engine (window by window)
// and an independent per-position computation in this file are the oracles; every fast path,
// SIMD level, tile split and thread count must reproduce their map byte for byte.

#include "Errors.h"
#include "FileUtils.h"
#include "TestFiles.h"
#include "ngcFastCorrel.h"
#include "ngcFastInternal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ngcfast::TSimdLevel;

// An 8-bit image with a row stride of its own (rows padded with junk that must not be read).
struct TImg {
  int W = 0, H = 0;
  ptrdiff_t Stride = 0;
  std::vector<uint8_t> Px;

  TImg() = default;
  TImg(int w, int h, int pad = 0) : W(w), H(h), Stride(w + pad), Px(size_t(w + pad) * h, 0xA5) {}
  uint8_t& At(int x, int y) { return Px[size_t(y) * Stride + x]; }
  uint8_t At(int x, int y) const { return Px[size_t(y) * Stride + x]; }
  TNgcImage View() const { return {Px.data(), W, H, Stride}; }
  TNgcOutput Out() { return {Px.data(), W, H, Stride}; }
};

enum class TContent { Noise, Scene, Saturated, Binary, Flat };

TImg MakeImage(int w, int h, TContent content, uint32_t seed, int pad = 0) {
  TImg img(w, h, pad);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v = 0;
      switch (content) {
      case TContent::Noise:
        v = int(rng() % 256);
        break;
      case TContent::Scene: {
        // gradient, a disc, a bar and a little noise
        v = (x * 3 + y * 2) % 200 + 20;
        const int dx = x - w / 3, dy = y - h / 2;
        if (dx * dx + dy * dy < (w * h) / 16)
          v = 230 - (dx * dx + dy * dy) % 40;
        if (x % 23 < 4)
          v = 15;
        v = std::clamp(v + int(rng() % 7) - 3, 0, 255);
        break;
      }
      case TContent::Saturated:
        // blocks of 0 and 255 with a noisy band between them
        v = ((x / 9 + y / 7) % 3 == 0) ? 0 : ((x / 9 + y / 7) % 3 == 1 ? 255 : int(rng() % 256));
        break;
      case TContent::Binary:
        v = (rng() & 1) ? 255 : 0;
        break;
      case TContent::Flat:
        v = 77;
        break;
      }
      img.At(x, y) = uint8_t(v);
    }
  return img;
}

TImg Cut(const TImg& src, int x0, int y0, int w, int h) {
  TImg p(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.At(x, y) = src.At(x0 + x, y0 + y);
  return p;
}

std::vector<uint8_t> IdentityLut() {
  std::vector<uint8_t> lut(256);
  for (int i = 0; i < 256; ++i)
    lut[i] = uint8_t(i);
  return lut;
}

// Not the identity: a palette with gray levels stored out of order.
std::vector<uint8_t> ScrambledLut() {
  std::vector<uint8_t> lut(256);
  for (int i = 0; i < 256; ++i)
    lut[i] = uint8_t((i * 97 + 31) & 255);
  return lut;
}

TImg RunMap(const TImg& main, const TImg& pattern, const std::vector<uint8_t>& lut,
            TNgcEngine engine, int threads, std::function<void(int)> progress = {},
            int interval = 100) {
  TImg out = main; // the map starts as a copy of the main image
  TNgcOptions options;
  options.Engine = engine;
  options.Threads = threads;
  options.Progress = std::move(progress);
  options.ProgressIntervalMs = interval;
  ComputeNgcMap(main.View(), pattern.View(), lut.data(), out.Out(), options);
  return out;
}

// Compares two maps pixel by pixel (padding excluded) and names the first difference.
::testing::AssertionResult SameMap(const TImg& expected, const TImg& actual) {
  for (int y = 0; y < expected.H; ++y)
    for (int x = 0; x < expected.W; ++x)
      if (expected.At(x, y) != actual.At(x, y))
        return ::testing::AssertionFailure()
               << "at (" << x << ", " << y << "): expected " << int(expected.At(x, y)) << ", got "
               << int(actual.At(x, y));
  return ::testing::AssertionSuccess();
}

// The level of one position computed here from integer sums, independently of the engine.
int IndependentLevel(const TImg& main, const TImg& pat, int x, int y) {
  const int64_t n = int64_t(pat.W) * pat.H;
  auto mean = [n](int64_t s) {
    int64_t q = s / n, r = s % n;
    return (2 * r > n || (2 * r == n && q % 2 == 1)) ? q + 1 : q;
  };
  int64_t sp = 0, sw = 0;
  for (int j = 0; j < pat.H; ++j)
    for (int i = 0; i < pat.W; ++i) {
      sp += pat.At(i, j);
      sw += main.At(x + i, y + j);
    }
  const int64_t mp = mean(sp), mw = mean(sw);
  int64_t sxy = 0, spp = 0, sww = 0;
  for (int j = 0; j < pat.H; ++j)
    for (int i = 0; i < pat.W; ++i) {
      const int64_t w = main.At(x + i, y + j) - mw;
      const int64_t p = pat.At(i, j) - mp;
      sxy += w * p;
      spp += p * p;
      sww += w * w;
    }
  if (spp == 0 || sww == 0)
    return 128;
  const double r = double((long double)sxy / sqrtl((long double)spp * (long double)sww));
  return int(nearbyintl((long double)r * 127.5L + 127.5L));
}

TImg IndependentMap(const TImg& main, const TImg& pat, const std::vector<uint8_t>& lut) {
  TImg out = main;
  for (int y = 0; y + pat.H <= main.H; ++y)
    for (int x = 0; x + pat.W <= main.W; ++x)
      out.At(x, y) = lut[IndependentLevel(main, pat, x, y)];
  return out;
}

// Every SIMD level the processor offers, lowest first; the level is restored afterwards.
std::vector<TSimdLevel> Levels() {
  std::vector<TSimdLevel> levels;
  for (int l = 0; l <= int(ngcfast::DetectedSimdLevel()); ++l)
    levels.push_back(TSimdLevel(l));
  return levels;
}

struct TLevelGuard {
  ~TLevelGuard() {
    ngcfast::ResetSimdLevel();
    ngcfast::SetTileOverride({});
  }
};

// ---------------------------------------------------------------------------------------------

TEST(NgcFastDefinition, RoundedMeanTiesToEven) {
  EXPECT_EQ(NgcRoundedMean(5, 2), 2);  // 2.5
  EXPECT_EQ(NgcRoundedMean(7, 2), 4);  // 3.5
  EXPECT_EQ(NgcRoundedMean(10, 4), 2); // 2.5
  EXPECT_EQ(NgcRoundedMean(11, 4), 3); // 2.75
  EXPECT_EQ(NgcRoundedMean(9, 4), 2);  // 2.25
  EXPECT_EQ(NgcRoundedMean(0, 9), 0);
  EXPECT_EQ(NgcRoundedMean(255LL * 1000003, 1000003), 255);
}

TEST(NgcFastDefinition, CoefficientToByte) {
  EXPECT_EQ(CorrelationToByte(-1.0), 0);
  EXPECT_EQ(CorrelationToByte(-0.5), 64);
  EXPECT_EQ(CorrelationToByte(0.0), 128);
  EXPECT_EQ(CorrelationToByte(0.5), 191);
  EXPECT_EQ(CorrelationToByte(1.0), 255);
  EXPECT_THROW(CorrelationToByte(1.1), ERangeError);
  EXPECT_EQ(NgcCoefficient(0, 0, 5), 0.0);
  EXPECT_EQ(NgcCoefficient(0, 7, 0), 0.0);
  EXPECT_EQ(NgcCoefficient(-50, 50, 50), -1.0);
  EXPECT_THROW(NgcCoefficient(60, 50, 50), EAssertionFailed);
}

// Maps worked out by hand.
TEST(NgcFastMap, HandComputedMaps) {
  const auto lut = IdentityLut();
  {
    // 2x1 pattern (0, 10) over 0 10 20 10: x = 0 sees (0, 10) and x = 1 (10, 20) -> 1 -> 255,
    // x = 2 sees (20, 10) -> -1 -> 0; x = 3, where no window fits, keeps the main image's byte.
    TImg main(4, 1), pat(2, 1);
    main.Px = {0, 10, 20, 10};
    pat.Px = {0, 10};
    for (TNgcEngine e : {TNgcEngine::Reference, TNgcEngine::Direct, TNgcEngine::Fft}) {
      const TImg out = RunMap(main, pat, lut, e, 1);
      EXPECT_EQ(out.Px, (std::vector<uint8_t>{255, 255, 0, 10}));
    }
  }
  {
    // 3x1 pattern (1, 2, 3) over 10 20 30 0: x = 0 reads (10, 20, 30) -> 1 -> 255; x = 1 reads
    // (20, 30, 0), whose mean 50/3 rounds to 17: Sxy = -20, Spp = 2, Sww = 467,
    // r = -20 / sqrt(934) = -0.6544, 127.5 r + 127.5 = 44.06 -> 44.
    TImg main(4, 1), pat(3, 1);
    main.Px = {10, 20, 30, 0};
    pat.Px = {1, 2, 3};
    for (TNgcEngine e : {TNgcEngine::Reference, TNgcEngine::Direct, TNgcEngine::Fft}) {
      const TImg out = RunMap(main, pat, lut, e, 1);
      EXPECT_EQ(out.Px, (std::vector<uint8_t>{255, 44, 30, 0}));
    }
  }
  {
    // A flat pattern gives 128 everywhere it is laid; the lut maps that level.
    TImg main = MakeImage(9, 7, TContent::Noise, 3), pat(3, 3);
    std::fill(pat.Px.begin(), pat.Px.end(), 200);
    const auto lut2 = ScrambledLut();
    const TImg out = RunMap(main, pat, lut2, TNgcEngine::Auto, 2);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) {
        const bool computed = x <= 6 && y <= 4;
        EXPECT_EQ(out.At(x, y), computed ? lut2[128] : main.At(x, y)) << x << "," << y;
      }
  }
}

// A pattern cut out of the image scores exactly 1 where it was cut, at the corners and edges as
// well as inside; the columns and rows where no window fits keep the image.
TEST(NgcFastMap, CutPatternScoresOneAndMarginsKeepImage) {
  const auto lut = IdentityLut();
  const TImg main = MakeImage(90, 70, TContent::Scene, 11);
  const int pw = 7, ph = 5, lastX = 90 - pw, lastY = 70 - ph;
  for (auto [cx, cy] : {std::pair{40, 30}, {0, 0}, {lastX, 0}, {0, lastY}, {lastX, lastY}}) {
    const TImg pat = Cut(main, cx, cy, pw, ph);
    for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft}) {
      const TImg out = RunMap(main, pat, lut, e, 2);
      EXPECT_EQ(out.At(cx, cy), 255) << cx << "," << cy << " engine " << int(e);
      for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 90; ++x)
          if (x > lastX || y > lastY) {
            ASSERT_EQ(out.At(x, y), main.At(x, y)) << x << "," << y;
          }
    }
  }
}

// Windows whose coefficient is exactly 2k/15 (127.5 r + 127.5 = 127.5 +- 17k, a tie k + 0.5
// in exact arithmetic) and windows with Sxy = 0 (r = 0 -> 127.5 -> 128): the bytes are those of
// the 80-bit formula, which the double path cannot decide.
TEST(NgcFastMap, RoundingTies) {
  // pattern (1, 5, 2, 8) (scaled by 4 and shifted, which keeps every coefficient): windows
  // found by an exhaustive search to give r = +-2k/15
  const int pattern[4] = {1, 5, 2, 8};
  const int windows[][4] = {{1, 7, 4, 0},
                            {0, 6, 7, 3},
                            {0, 2, 7, 1},
                            {0, 2, 7, 5},
                            {5, 7, 2, 0},
                            {0, 6, 7, 5},
                            {2, 0, 7, 1},
                            {5, 7, 0, 6},
                            {5, 7, 6, 0},
                            {0, 2, 5, 7},
                            {7, 1, 2, 0},
                            {0, 6, 5, 7},
                            {7, 1, 4, 0},
                            {0, 2, 1, 7},
                            // Sxy = 0 but not flat
                            {3, 3, 9, 9},
                            {0, 4, 4, 0}};
  const int count = int(std::size(windows));
  for (int layout = 0; layout < 2; ++layout) {
    // layout 0: 1x4 pattern on one row; layout 1: 2x2 pattern on a 3-row image
    const bool square = layout == 1;
    TImg pat(square ? 2 : 4, square ? 2 : 1);
    for (int t = 0; t < 4; ++t)
      pat.Px[(square ? (t / 2) * pat.Stride + t % 2 : t)] = uint8_t(4 * pattern[t] + 9);
    TImg main(square ? 2 * count + 3 : 4 * count + 4, square ? 3 : 1);
    for (int w = 0; w < count; ++w)
      for (int t = 0; t < 4; ++t) {
        // even offsets keep the rounded means, and so the coefficients, of the search
        const uint8_t v = uint8_t(windows[w][t] + 40 + 20 * (w % 3));
        if (square)
          main.At(1 + 2 * w + t % 2, 1 + t / 2) = v;
        else
          main.At(2 + 4 * w + t, 0) = v;
      }
    const auto lut = IdentityLut();
    const TImg expected = IndependentMap(main, pat, lut);
    // the tie positions hold levels of the form 127.5 +- 17k rounded somewhere
    int ties = 0;
    for (int w = 0; w < count; ++w) {
      const int x = square ? 1 + 2 * w : 2 + 4 * w, y = square ? 1 : 0;
      const int level = expected.At(x, y);
      ties += (level - 128) % 17 == 0 || (level - 127) % 17 == 0;
    }
    EXPECT_GE(ties, count - 2);
    const TImg reference = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
    ASSERT_TRUE(SameMap(expected, reference));
    TLevelGuard guard;
    for (TSimdLevel level : Levels()) {
      ngcfast::ForceSimdLevel(level);
      for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft})
        EXPECT_TRUE(SameMap(expected, RunMap(main, pat, lut, e, 2)))
            << "level " << int(level) << " engine " << int(e) << " layout " << layout;
    }
  }
}

// The reference engine equals the independent computation of this file.
TEST(NgcFastMap, ReferenceEngineMatchesIndependentSums) {
  const auto lut = ScrambledLut();
  const TImg main = MakeImage(37, 29, TContent::Scene, 5, 3);
  for (auto [pw, ph] : {std::pair{1, 1}, {5, 4}, {1, 7}, {6, 1}, {37, 29}}) {
    const TImg pat = pw == 37 ? MakeImage(37, 29, TContent::Noise, 9) : Cut(main, 10, 8, pw, ph);
    EXPECT_TRUE(
        SameMap(IndependentMap(main, pat, lut), RunMap(main, pat, lut, TNgcEngine::Reference, 1)))
        << pw << "x" << ph;
  }
}

struct TCase {
  const char* Name;
  int MW, MH, PW, PH;
  TContent Content;
  enum { CutOut, CornerCut, Random, Inverted, FlatPat } Pattern;
  ngcfast::TTileOverride Tiles;
};

// The table: every fast path against the reference engine.
TEST(NgcFastMap, FastPathsEqualReference) {
  using P = decltype(TCase::Random);
  const TCase cases[] = {
      {"1x1 pattern", 23, 17, 1, 1, TContent::Noise, P(TCase::Random), {}},
      {"1x1 on saturated", 40, 30, 1, 1, TContent::Saturated, P(TCase::CutOut), {}},
      {"1xN pattern", 61, 19, 1, 9, TContent::Scene, P(TCase::CutOut), {}},
      {"Nx1 pattern", 61, 19, 13, 1, TContent::Scene, P(TCase::CutOut), {}},
      {"long row pattern", 300, 5, 101, 1, TContent::Noise, P(TCase::Random), {}},
      {"2x2", 33, 21, 2, 2, TContent::Binary, P(TCase::CutOut), {}},
      {"odd 7x5 scene", 97, 83, 7, 5, TContent::Scene, P(TCase::CutOut), {}},
      {"even 8x6 saturated", 97, 83, 8, 6, TContent::Saturated, P(TCase::CutOut), {}},
      {"inverted 9x9", 80, 80, 9, 9, TContent::Scene, P(TCase::Inverted), {}},
      {"binary 5x7", 64, 64, 5, 7, TContent::Binary, P(TCase::Random), {}},
      {"flat image", 50, 40, 6, 5, TContent::Flat, P(TCase::Random), {}},
      {"flat pattern", 50, 40, 6, 5, TContent::Scene, P(TCase::FlatPat), {}},
      {"pattern as large as the image (odd)",
       41,
       33,
       41,
       33,
       TContent::Scene,
       P(TCase::Random),
       {}},
      {"pattern as large as the image (even)",
       40,
       32,
       40,
       32,
       TContent::Scene,
       P(TCase::Random),
       {}},
      {"pattern nearly as large", 45, 36, 40, 32, TContent::Noise, P(TCase::Random), {}},
      {"pattern one column wider than the image",
       9,
       40,
       10,
       3,
       TContent::Noise,
       P(TCase::Random),
       {}},
      {"pattern one row taller than the image",
       40,
       9,
       3,
       10,
       TContent::Noise,
       P(TCase::Random),
       {}},
      {"pattern cut at the bottom-right corner",
       70,
       50,
       12,
       9,
       TContent::Scene,
       P(TCase::CornerCut),
       {20, 7, 16, 16}},
      {"around the direct/FFT threshold 15x15",
       120,
       90,
       15,
       15,
       TContent::Scene,
       P(TCase::CutOut),
       {}},
      {"around the threshold 16x16", 120, 90, 16, 16, TContent::Noise, P(TCase::CutOut), {}},
      {"around the threshold 17x17", 120, 90, 17, 17, TContent::Scene, P(TCase::CutOut), {}},
      {"around the threshold 24x24", 130, 100, 24, 24, TContent::Scene, P(TCase::CutOut), {}},
      {"around the threshold 33x31", 140, 110, 33, 31, TContent::Saturated, P(TCase::CutOut), {}},
      {"large pattern 70x60", 150, 130, 70, 60, TContent::Scene, P(TCase::CutOut), {}},
      {"many direct tiles, partial ones",
       150,
       97,
       5,
       6,
       TContent::Scene,
       P(TCase::CutOut),
       {20, 7, 0, 0}},
      {"many FFT tiles, partial ones",
       150,
       97,
       5,
       6,
       TContent::Scene,
       P(TCase::CutOut),
       {0, 0, 16, 32}},
      {"FFT tiles of 3*2^k", 150, 97, 11, 9, TContent::Noise, P(TCase::CutOut), {0, 0, 24, 48}},
      {"FFT tile just larger than the pattern",
       80,
       70,
       15,
       12,
       TContent::Scene,
       P(TCase::CutOut),
       {0, 0, 16, 16}},
  };
  const auto lut = ScrambledLut();
  TLevelGuard guard;
  int run = 0;
  for (const TCase& k : cases) {
    const TImg main = MakeImage(k.MW, k.MH, k.Content, 100 + run, run % 3);
    TImg pat;
    switch (k.Pattern) {
    case TCase::CutOut:
      pat = Cut(main, (k.MW - k.PW) / 2, (k.MH - k.PH) / 2, k.PW, k.PH);
      break;
    case TCase::CornerCut:
      pat = Cut(main, k.MW - k.PW, k.MH - k.PH, k.PW, k.PH);
      break;
    case TCase::Random:
      pat = MakeImage(k.PW, k.PH, TContent::Noise, 7 + run, 1);
      break;
    case TCase::Inverted:
      pat = Cut(main, k.MW / 3, k.MH / 3, k.PW, k.PH);
      for (auto& v : pat.Px)
        v = uint8_t(255 - v);
      break;
    case TCase::FlatPat:
      pat = MakeImage(k.PW, k.PH, TContent::Flat, 1);
      break;
    }
    const TImg reference = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
    ngcfast::SetTileOverride(k.Tiles);
    for (TSimdLevel level : Levels()) {
      ngcfast::ForceSimdLevel(level);
      for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Auto}) {
        const int threads = 1 + (run++ % 3);
        EXPECT_TRUE(SameMap(reference, RunMap(main, pat, lut, e, threads)))
            << k.Name << ": level " << int(level) << ", engine " << int(e) << ", threads "
            << threads;
      }
    }
    ngcfast::SetTileOverride({});
  }
}

// The 32-bit kernels at their largest pattern, on all-255 data where the sums are largest,
// and just past it, where the engine takes 64-bit sums; the tile kernel's wrapping sums up to
// its own limit (255 * 255 * n just below 2^32) and past it.
TEST(NgcFastMap, SaturatedLargestDirectPatterns) {
  const auto lut = IdentityLut();
  TLevelGuard guard;
  for (auto [pw, ph] : {std::pair{256, 128}, {257, 128}, {256, 256}, {258, 256}, {259, 256}}) {
    TImg main(pw + 5, ph + 3);
    std::fill(main.Px.begin(), main.Px.end(), 255);
    main.At(pw / 2, ph / 2) = 0;
    TImg pat(pw, ph);
    std::fill(pat.Px.begin(), pat.Px.end(), 255);
    pat.At(3, 2) = 0;
    const TImg reference = IndependentMap(main, pat, lut);
    for (TSimdLevel level : Levels()) {
      ngcfast::ForceSimdLevel(level);
      for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft})
        EXPECT_TRUE(SameMap(reference, RunMap(main, pat, lut, e, 3)))
            << pw << "x" << ph << " level " << int(level) << " engine " << int(e);
    }
  }
}

// The tile kernel's logic where the processor has no tile unit: its tile multiplications are
// emulated, everything else (the packed pattern table, the window layers, the blocks of 32 rows
// and their halves, the unsigned sums that wrap past 2^31, the fused and the unfused
// normalisation) runs as it does on the unit. The shapes take each row grouping of the kernel
// (1, 2 and 4 rows per 32-bit word), patterns wider than one chunk and blocks whose lower half
// holds no position.
TEST(NgcFastMap, TileKernelLogicEmulated) {
  struct TAmxCase {
    const char* Name;
    int MW, MH, PW, PH;
    bool Saturated; // all 255 but one pixel in each image: the largest sums
    ngcfast::TTileOverride Tiles;
  };
  const TAmxCase cases[] = {
      {"the smallest pattern with a spread, 1 x 2", 40, 30, 1, 2, false, {}},
      {"4 rows per word, last block without a lower half", 60, 45, 5, 7, false, {}},
      {"1 row per word", 150, 40, 64, 3, false, {}},
      {"1 row per word, two chunks", 200, 30, 128, 2, false, {}},
      {"2 rows per word", 90, 60, 20, 12, false, {}},
      {"2 rows per word, seven chunks", 260, 20, 200, 3, false, {}},
      {"4 rows per word, five chunks", 150, 130, 70, 60, false, {}},
      {"partial tiles of 20 x 7 positions", 70, 50, 12, 9, false, {20, 7, 0, 0}},
      {"sums past 2^31, 1 row per word", 261, 259, 256, 256, true, {}},
      {"sums near 2^32, 4 rows per word", 263, 258, 258, 256, true, {}},
  };
  const auto lut = ScrambledLut();
  TLevelGuard guard;
  struct TEmulation {
    TEmulation() { ngcfast::SetAmxEmulation(true); }
    ~TEmulation() { ngcfast::SetAmxEmulation(false); }
  } emulation;
  int run = 0;
  for (const TAmxCase& k : cases) {
    TImg main = MakeImage(k.MW, k.MH, TContent::Scene, 300 + run, run % 3);
    TImg pat = Cut(main, (k.MW - k.PW) / 3, (k.MH - k.PH) / 2, k.PW, k.PH);
    if (k.Saturated) {
      for (TImg* img : {&main, &pat})
        for (int y = 0; y < img->H; ++y)
          for (int x = 0; x < img->W; ++x)
            img->At(x, y) = 255;
      main.At(k.MW / 2, k.MH / 2) = 0;
      pat.At(3, 2) = 0;
    }
    const TImg reference = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
    ngcfast::SetTileOverride(k.Tiles);
    for (TSimdLevel level : Levels()) {
      ngcfast::ForceSimdLevel(level);
      TNgcOptions options;
      options.Engine = TNgcEngine::Direct;
      ASSERT_EQ(ngcfast::DescribeEngine(main.View(), pat.View(), options).rfind("direct amx", 0),
                0u)
          << k.Name;
      const int threads = 1 + (run++ % 3);
      EXPECT_TRUE(SameMap(reference, RunMap(main, pat, lut, TNgcEngine::Direct, threads)))
          << k.Name << ": level " << int(level) << ", threads " << threads;
    }
  }
}

// Bitmaps stored bottom-up hand over their last row and a negative stride; the map may have a
// stride of its own.
TEST(NgcFastMap, NegativeAndDifferentStrides) {
  const auto lut = ScrambledLut();
  const TImg main = MakeImage(70, 50, TContent::Scene, 21, 2);
  const TImg pat = Cut(main, 30, 20, 9, 6);
  const TImg expected = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
  // the same pixels, rows stored in reverse order
  std::vector<uint8_t> flipped(main.Px.size());
  for (int y = 0; y < main.H; ++y)
    std::copy_n(&main.Px[size_t(y) * main.Stride], main.Stride,
                &flipped[size_t(main.H - 1 - y) * main.Stride]);
  const TNgcImage flippedView{&flipped[size_t(main.H - 1) * main.Stride], main.W, main.H,
                              -main.Stride};
  for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Reference}) {
    TImg out(main.W, main.H, 7);
    for (int y = 0; y < main.H; ++y)
      std::copy_n(&main.Px[size_t(y) * main.Stride], main.W, &out.Px[size_t(y) * out.Stride]);
    TNgcOptions options;
    options.Engine = e;
    options.Threads = 2;
    ComputeNgcMap(flippedView, pat.View(), lut.data(), out.Out(), options);
    EXPECT_TRUE(SameMap(expected, out)) << int(e);
  }
}

// The engine keeps the spectra of recent patterns: a pattern changed in place, one of the same
// pixels in another buffer, and calculations on two threads at once each get their own pattern's.
TEST(NgcFastMap, KeptPatternSpectraFollowThePatternsPixels) {
  const auto lut = ScrambledLut();
  const TImg main = MakeImage(150, 130, TContent::Scene, 31);
  TImg pat = Cut(main, 40, 30, 33, 29);
  const TImg first = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
  EXPECT_TRUE(SameMap(first, RunMap(main, pat, lut, TNgcEngine::Fft, 1)));
  pat.At(5, 7) = uint8_t(pat.At(5, 7) ^ 0x40); // same buffer, same size, one pixel changed
  const TImg second = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
  ASSERT_FALSE(SameMap(first, second));
  EXPECT_TRUE(SameMap(second, RunMap(main, pat, lut, TNgcEngine::Fft, 1)));
  const TImg padded = [&] {
    TImg p(pat.W, pat.H, 3);
    for (int y = 0; y < pat.H; ++y)
      for (int x = 0; x < pat.W; ++x)
        p.At(x, y) = pat.At(x, y);
    return p;
  }();
  EXPECT_TRUE(SameMap(second, RunMap(main, padded, lut, TNgcEngine::Fft, 2)));

  const TImg other = Cut(main, 90, 60, 33, 29);
  const TImg otherExpected = RunMap(main, other, lut, TNgcEngine::Reference, 1);
  for (int round = 0; round < 4; ++round) {
    TImg a, b;
    std::thread t([&] { a = RunMap(main, pat, lut, TNgcEngine::Fft, 1); });
    b = RunMap(main, other, lut, TNgcEngine::Fft, 1);
    t.join();
    EXPECT_TRUE(SameMap(second, a)) << round;
    EXPECT_TRUE(SameMap(otherExpected, b)) << round;
  }
}

// A few megapixels: the two fast paths agree everywhere and match the definition on a sample.
TEST(NgcFastMap, LargeImageSampled) {
  const auto lut = IdentityLut();
  const TImg main = MakeImage(2048, 1536, TContent::Scene, 77);
  for (auto [pw, ph] : {std::pair{33, 29}, {96, 64}}) {
    const TImg pat = Cut(main, 700, 500, pw, ph);
    const TImg fft = RunMap(main, pat, lut, TNgcEngine::Fft, 0);
    const TImg direct = RunMap(main, pat, lut, TNgcEngine::Direct, 0);
    ASSERT_TRUE(SameMap(fft, direct)) << pw << "x" << ph;
    EXPECT_EQ(fft.At(700, 500), 255);
    std::mt19937 rng(5);
    for (int t = 0; t < 600; ++t) {
      // positions anywhere, and close to each edge
      const int lastX = 2048 - pw, lastY = 1536 - ph;
      int x = int(rng() % (lastX + 1));
      int y = int(rng() % (lastY + 1));
      if (t % 5 == 1)
        x = int(rng() % 8);
      if (t % 5 == 2)
        y = int(rng() % 8);
      if (t % 5 == 3)
        x = lastX - int(rng() % 8);
      if (t % 5 == 4)
        y = lastY - int(rng() % 8);
      ASSERT_EQ(fft.At(x, y), NgcReferenceValue(main.View(), pat.View(), x, y)) << x << "," << y;
    }
  }
}

// The result does not depend on the thread count, and Progress is called on the calling thread
// between tiles with rows that are final by then; RowsFinal, on any thread while the others go
// on, tells only rows that are final, in increasing numbers, the last one the map's height. The
// same where the calculation copies the image's bytes beside the positions itself (CopyMargins)
// into a map that starts empty, on every engine.
TEST(NgcFastMap, ProgressAndRowsFinalSeeFinalRows) {
  const auto lut = IdentityLut();
  const TImg main = MakeImage(300, 260, TContent::Scene, 4);
  const TImg pat = Cut(main, 100, 100, 12, 10);
  TLevelGuard guard;
  ngcfast::SetTileOverride({40, 8, 32, 32});
  for (const bool copyMargins : {false, true})
    for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Reference}) {
      if (e == TNgcEngine::Reference && !copyMargins)
        continue;
      SCOPED_TRACE(copyMargins ? "margins copied by the calculation" : "margins copied before");
      const TImg expected = RunMap(main, pat, lut, e, 1);
      for (int threads : {1, 2, 3}) {
        TImg out = main;
        if (copyMargins)
          std::fill(out.Px.begin(), out.Px.end(), 0);
        std::vector<int> calls, told;
        std::vector<TImg> snapshots;
        std::vector<bool> toldRight;
        const auto caller = std::this_thread::get_id();
        TNgcOptions options;
        options.Engine = e;
        options.Threads = threads;
        options.CopyMargins = copyMargins;
        options.ProgressIntervalMs = 0;
        options.Progress = [&](int rows) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          calls.push_back(rows);
          snapshots.push_back(out);
        };
        options.RowsFinal = [&](int rows) {
          told.push_back(rows);
          // only these rows may be read while the other threads work
          bool same = true;
          for (int y = 0; y < rows && same; ++y)
            same = std::memcmp(&out.Px[size_t(y) * out.Stride],
                               &expected.Px[size_t(y) * expected.Stride], size_t(main.W)) == 0;
          toldRight.push_back(same);
        };
        ComputeNgcMap(main.View(), pat.View(), lut.data(), out.Out(), options);
        EXPECT_TRUE(SameMap(expected, out)) << threads;
        // with one thread the caller does every tile and pauses after each; with more, the
        // others may take all tiles before it gets one (the reference engine: rows, not tiles)
        ASSERT_GE(calls.size(), threads == 1 && e != TNgcEngine::Reference ? 3u : 1u);
        EXPECT_EQ(calls.back(), main.H);
        for (size_t i = 0; i < calls.size(); ++i) {
          if (i > 0) {
            EXPECT_GE(calls[i], calls[i - 1]);
          }
          for (int y = 0; y < calls[i]; ++y)
            for (int x = 0; x < main.W; ++x)
              ASSERT_EQ(snapshots[i].At(x, y), expected.At(x, y)) << "call " << i << " row " << y;
        }
        // one thread: band after band, then the rows below the last position; with more, the
        // first band may be the last one done
        ASSERT_GE(told.size(), threads == 1 && e != TNgcEngine::Reference ? 3u : 1u);
        EXPECT_EQ(told.back(), main.H);
        for (size_t i = 0; i < told.size(); ++i) {
          EXPECT_TRUE(toldRight[i]) << "told " << told[i] << " rows";
          if (i > 0) {
            EXPECT_GT(told[i], told[i - 1]);
          }
        }
      }
    }
}

// While the main image is still being decoded, no more threads compute than the processors
// the decoder leaves (one at least); the others join once it is whole. The map is the same.
TEST(NgcFastMap, WhileTheImageIsDecodedTheDecoderKeepsAProcessor) {
  const auto lut = IdentityLut();
  const TImg main = MakeImage(300, 260, TContent::Scene, 4);
  const TImg pat = Cut(main, 100, 100, 12, 10);
  TLevelGuard guard;
  ngcfast::SetTileOverride({40, 8, 32, 32});
  const TImg expected = RunMap(main, pat, lut, TNgcEngine::Direct, 1);
  const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int threads = processors + 1;
  std::atomic<int> released{0};
  std::mutex lock;
  std::set<pid_t> during, after;
  TImg out = main;
  TNgcOptions options;
  options.Engine = TNgcEngine::Direct;
  options.Threads = threads;
  options.WaitForMainRows = [&](int Rows) {
    while (released.load() < Rows)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  options.ScoreTiles = [&](const TNgcScoreTile&) {
    const bool decoding = released.load() < main.H;
    std::lock_guard<std::mutex> g(lock);
    (decoding ? during : after).insert(gettid());
    // tiles long enough for every thread to get some, the last band's the longest
    std::this_thread::sleep_for(std::chrono::microseconds(decoding ? 200 : 2000));
  };
  std::thread decoder([&] {
    for (int rows = 0; rows < main.H; rows += 2) {
      released = rows;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    released = main.H;
  });
  ComputeNgcMap(main.View(), pat.View(), lut.data(), out.Out(), options);
  decoder.join();
  EXPECT_TRUE(SameMap(expected, out));
  EXPECT_GE(during.size(), 1u);
  EXPECT_LE(during.size(), static_cast<size_t>(std::max(1, processors - 1)));
  std::set<pid_t> all = during;
  all.insert(after.begin(), after.end());
  EXPECT_GT(all.size(), during.size()); // the others joined at the end
}

TEST(NgcFastMap, CancelStopsBetweenTiles) {
  const auto lut = IdentityLut();
  const TImg main = MakeImage(300, 260, TContent::Scene, 4);
  const TImg pat = Cut(main, 100, 100, 12, 10);
  TLevelGuard guard;
  ngcfast::SetTileOverride({40, 8, 32, 32});
  for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Reference}) {
    for (const bool before : {false, true}) {
      SCOPED_TRACE(std::to_string(int(e)) + (before ? " before" : " between tiles"));
      std::atomic<bool> cancel{before};
      int calls = 0;
      TImg out = main;
      TNgcOptions options;
      options.Engine = e;
      // One thread pauses after each of its tiles; more threads may finish every tile before
      // the first pause.
      options.Threads = before ? 3 : 1;
      options.ProgressIntervalMs = 0;
      options.Cancel = &cancel;
      options.Progress = [&](int) {
        ++calls;
        cancel = true;
      };
      EXPECT_THROW(ComputeNgcMap(main.View(), pat.View(), lut.data(), out.Out(), options),
                   ENgcCancelled);
      EXPECT_EQ(calls, before ? 0 : 1);
      // The last row of positions is never reached (nothing at all when cancelled before).
      const int last = main.H - pat.H;
      for (int x = 0; x <= main.W - pat.W; ++x)
        ASSERT_EQ(out.At(x, last), main.At(x, last)) << x;
      if (before) {
        EXPECT_TRUE(SameMap(main, out));
      }
    }
  }
}

TEST(NgcFastMap, ErrorsReachTheCaller) {
  const auto lut = IdentityLut();
  const TImg main = MakeImage(60, 50, TContent::Noise, 1);
  TImg empty(0, 5);
  EXPECT_EQ(tarn::test::AssertionText([&] { RunMap(main, empty, lut, TNgcEngine::Auto, 1); }),
            QStringLiteral("The input image is empty!"));
  EXPECT_THROW(RunMap(main, TImg(4, 0), lut, TNgcEngine::Reference, 1), EAssertionFailed);
  TImg small(10, 10);
  TImg pat = Cut(main, 0, 0, 3, 3);
  // a single position must have its whole window inside the image
  EXPECT_EQ(NgcReferenceValue(main.View(), pat.View(), 57, 47),
            IndependentLevel(main, pat, 57, 47));
  EXPECT_THROW(NgcReferenceValue(main.View(), pat.View(), 58, 0), EAssertionFailed);
  EXPECT_THROW(NgcReferenceValue(main.View(), pat.View(), 0, 48), EAssertionFailed);
  EXPECT_THROW(NgcReferenceValue(main.View(), pat.View(), -1, 0), EAssertionFailed);
  EXPECT_THROW(ComputeNgcMap(main.View(), pat.View(), lut.data(), small.Out()), EAssertionFailed);
  // an error in the progress callback ends the calculation and reaches the caller
  for (int threads : {1, 3}) {
    TNgcOptions options;
    options.Threads = threads;
    options.ProgressIntervalMs = 0;
    options.Progress = [&](int) { throw std::runtime_error("stop"); };
    TImg out = main;
    TLevelGuard guard;
    ngcfast::SetTileOverride({16, 4, 0, 0});
    EXPECT_THROW(ComputeNgcMap(main.View(), pat.View(), lut.data(), out.Out(), options),
                 std::runtime_error);
  }
}

TEST(NgcFastFft, RoundingBoundHoldsForLargeSizes) {
  // the largest tiles the engine plans with a full-range 256x256 pattern stay well inside
  const double patternSq = 255.0 * 255.0 * 65536 / 4;
  EXPECT_LT(ngcfast::FftErrorBound(1024, 1024, patternSq), 0.01);
  EXPECT_LT(ngcfast::FftErrorBound(4096, 4096, 255.0 * 255.0 * 4096 * 4096 / 4),
            ngcfast::FftMaxBound);
  // and it grows with the size and the pattern's energy
  EXPECT_GT(ngcfast::FftErrorBound(2048, 2048, patternSq),
            ngcfast::FftErrorBound(1024, 1024, patternSq));
  EXPECT_GT(ngcfast::FftErrorBound(64, 64, 4e6), ngcfast::FftErrorBound(64, 64, 1e6));
}

// Plans made for a calculation, estimated or measured, are kept as wisdom in the user's cache
// folder (the test's own) and recalled by a later import; a damaged file is refused and changes
// no map.
TEST(NgcFastFft, WisdomIsKeptAndDamagedWisdomIgnored) {
  const QString file = ngcfast::FftWisdomFile();
  ASSERT_FALSE(file.isEmpty());
  EXPECT_TRUE(file.startsWith(qEnvironmentVariable("XDG_CACHE_HOME") + "/tarn-matcher/"));
  ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
  for (const QByteArray& junk :
       {QByteArray("(fftw-3.3.10 fftw_wisdom #x4e4a8e4b #x8e1ab6ed #x2c4b9a1f #x11\n(garbage"),
        QByteArray("\x00\xff\x7f", 3), QByteArray("not wisdom at all"), QByteArray()}) {
    WriteFileAtomically(file, junk);
    EXPECT_FALSE(ngcfast::LoadFftWisdom()) << junk.toHex().toStdString();
  }
  const auto lut = ScrambledLut();
  const TImg main = MakeImage(90, 70, TContent::Scene, 31);
  const TImg pat = Cut(main, 30, 20, 13, 11);
  const TImg expected = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
  TLevelGuard guard;
  ngcfast::SetTileOverride({0, 0, 40, 56});
  EXPECT_TRUE(SameMap(expected, RunMap(main, pat, lut, TNgcEngine::Fft, 2)));
  // a calculation estimates the plans it lacks and keeps the estimates in place of the damaged
  // file; they do not count as measured, and measuring rewrites the file with wisdom that
  // imports again
  const QByteArray estimated = ReadFileBytes(file);
  EXPECT_GT(estimated.size(), 100);
  EXPECT_TRUE(ngcfast::LoadFftWisdom());
  EXPECT_FALSE(ngcfast::FftPlans(48, 64, false).Measured);
  EXPECT_TRUE(ngcfast::FftPlans(48, 64, true).Measured);
  EXPECT_NE(ReadFileBytes(file), estimated);
  EXPECT_TRUE(ngcfast::LoadFftWisdom());
  ngcfast::SetTileOverride({0, 0, 48, 64});
  EXPECT_TRUE(SameMap(expected, RunMap(main, pat, lut, TNgcEngine::Fft, 3)));
}

// The plans measured beforehand that come with the program serve a calculation where this
// machine's wisdom has none (where FFTW takes them: on processors with the same codelets), do not
// count as measured here, and never enter the wisdom file: asked to measure, the engine measures.
TEST(NgcFastFft, ShippedPlansServeButStayOutOfTheWisdomFile) {
  const QString file = ngcfast::FftWisdomFile();
  ASSERT_FALSE(file.isEmpty());
  QFile::remove(file);
  ASSERT_NE(ngcfast::DefaultFftWisdom(256), nullptr);
  EXPECT_EQ(ngcfast::DefaultFftWisdom(40), nullptr); // not a tile side of the engine's
  const QByteArray shipped(ngcfast::DefaultFftWisdom(256));
  ASSERT_TRUE(shipped.startsWith("(fftw-3")) << shipped.left(40).toStdString();
  char* own = fftw_export_wisdom_to_string();
  ASSERT_NE(own, nullptr);
  const bool taken = fftw_import_wisdom_from_string(shipped.constData()) != 0;
  fftw_forget_wisdom();
  fftw_import_wisdom_from_string(own);
  fftw_free(own);

  const auto lut = ScrambledLut();
  const TImg main = MakeImage(300, 280, TContent::Scene, 32);
  const TImg pat = Cut(main, 60, 50, 40, 30);
  const TImg expected = RunMap(main, pat, lut, TNgcEngine::Reference, 1);
  TLevelGuard guard;
  ngcfast::SetTileOverride({0, 0, 256, 256});
  EXPECT_TRUE(SameMap(expected, RunMap(main, pat, lut, TNgcEngine::Fft, 2)));
  EXPECT_FALSE(ngcfast::FftPlans(256, 256, false).Measured);
  // a shipped size estimates nothing, so nothing is written; a side that is not shipped is
  // estimated and kept, and nothing shipped comes along
  EXPECT_EQ(QFileInfo::exists(file), !taken);
  ngcfast::SetTileOverride({0, 0, 40, 56});
  EXPECT_TRUE(SameMap(expected, RunMap(main, pat, lut, TNgcEngine::Fft, 2)));
  ASSERT_TRUE(QFileInfo::exists(file));
  const QList<QByteArray> shippedLines = shipped.split('\n');
  int fromShipped = 0;
  for (const QByteArray& line : ReadFileBytes(file).split('\n'))
    fromShipped += line.startsWith("  (") && shippedLines.contains(line);
  EXPECT_EQ(fromShipped, 0);
  const QByteArray estimated = ReadFileBytes(file);
  EXPECT_TRUE(ngcfast::FftPlans(256, 256, true).Measured);
  EXPECT_TRUE(ReadFileBytes(file) != estimated); // measured here, and kept
  ngcfast::SetTileOverride({0, 0, 256, 256});
  EXPECT_TRUE(SameMap(expected, RunMap(main, pat, lut, TNgcEngine::Fft, 3)));
}

} // namespace

TEST(CorrelationToByte, MapsMinusOneToOneOntoTheGrayLevels) {
  const struct {
    double R;
    int Byte;
  } table[] = {
      {-1.0, 0},         {-0.5, 64}, {0.0, 128},
      {0.5, 191},        {1.0, 255}, {-0.0, 128}, // 127.5 -> the even 128
      {1.0 / 255, 128},                           // 128.0
      {3.0 / 255, 129},                           // 129.0, from just above or below
      {-3.0 / 255, 126},
  };
  for (const auto& t : table)
    EXPECT_EQ(CorrelationToByte(t.R), t.Byte) << t.R;
  EXPECT_THROW(CorrelationToByte(1.01), ERangeError);
  EXPECT_THROW(CorrelationToByte(-1.01), ERangeError);
  EXPECT_THROW(CorrelationToByte(std::numeric_limits<double>::quiet_NaN()), ERangeError);
}
