// Pattern sets: masked scores against a float64 computation in this file through every path, SIMD
// level, tile split and thread count; a full mask giving the unmasked map byte for byte; several
// patterns in one pass equal to their separate runs; turns by 90 degrees against turning the
// image instead; a copy planted at an arbitrary angle found at its place and angle; the errors of
// the set.

#include "Errors.h"
#include "TestFiles.h"
#include "ngcCorrelTestUtil.h"
#include "ngcFastCorrel.h"
#include "ngcFastInternal.h"
#include "ngcPatternSet.h"
#include "ngcPeaks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using ngcfast::TSimdLevel;
using ngctest::TGray;
using tarn::test::AssertionText;

namespace {

TNgcImage View(const TGray& G) {
  return {G.Px.data(), G.W, G.H, G.W};
}

// A gradient with bars and flat blocks (windows there have no spread).
TGray Scene(int W, int H, uint32_t Seed) {
  const TGray noise = ngctest::Noise(W, H, Seed, 0, 8);
  return TGray::Generate(W, H, [&](int x, int y) {
    if ((x / 11) % 4 == 0 && (y / 9) % 3 == 0)
      return 90;
    if (x % 17 < 3)
      return 240;
    return std::clamp((x * 5 + y * 3) % 220 + 10 + noise.At(x, y) - 4, 0, 255);
  });
}

// The masked score of one position in float64: means over the used pixels, then centred sums.
double OracleScore(const TGray& Main, const TGray& Pat, const TGray* Mask, int X, int Y) {
  double n = 0, st = 0, sw = 0;
  for (int j = 0; j < Pat.H; ++j)
    for (int i = 0; i < Pat.W; ++i)
      if (!Mask || Mask->At(i, j)) {
        ++n;
        st += Pat.At(i, j);
        sw += Main.At(X + i, Y + j);
      }
  const double mt = st / n, mw = sw / n;
  double sxy = 0, stt = 0, sww = 0;
  for (int j = 0; j < Pat.H; ++j)
    for (int i = 0; i < Pat.W; ++i)
      if (!Mask || Mask->At(i, j)) {
        const double t = Pat.At(i, j) - mt, w = Main.At(X + i, Y + j) - mw;
        sxy += t * w;
        stt += t * t;
        sww += w * w;
      }
  return stt > 0 && sww > 0 ? sxy / std::sqrt(stt * sww) : 0.0;
}

// The lookup of the tests: reversed, so that a wrong or missing lookup shows.
std::vector<uint8_t> Lut() {
  std::vector<uint8_t> lut(256);
  for (int i = 0; i < 256; ++i)
    lut[size_t(i)] = uint8_t(255 - i);
  return lut;
}

struct TPatternRun {
  std::vector<uint8_t> Map;
  std::vector<float> Scores;
  std::vector<int32_t> Variants;
  int W = 0, H = 0; // the position range
};

std::vector<TPatternRun> RunSet(const TGray& Main, const TNgcPatternSet& Set, TNgcEngine Engine,
                                int Threads, bool Maps = true) {
  std::vector<TPatternRun> runs(size_t(Set.PatternCount()));
  std::vector<TNgcPatternOutput> outputs(runs.size());
  for (int p = 0; p < Set.PatternCount(); ++p) {
    TPatternRun& r = runs[size_t(p)];
    r.W = std::max(0, Main.W - Set.PatternWidth(p) + 1);
    r.H = std::max(0, Main.H - Set.PatternHeight(p) + 1);
    if (r.W == 0 || r.H == 0)
      r.W = r.H = 0;
    r.Map = Main.Px;
    r.Scores.assign(size_t(r.W) * r.H, -5.0f);
    r.Variants.assign(size_t(r.W) * r.H, -1);
    TNgcPatternOutput& o = outputs[size_t(p)];
    if (Maps)
      o.Map = {r.Map.data(), Main.W, Main.H, Main.W};
    o.Scores = {r.Scores.empty() ? nullptr : r.Scores.data(), r.W, r.H, r.W};
    o.Variants = {r.Variants.empty() ? nullptr : r.Variants.data(), r.W, r.H, r.W};
    if (r.Scores.empty()) {
      // a pattern that does not fit: only the map, which stays the image
      o.Scores = {};
      o.Variants = {};
      o.Map = {r.Map.data(), Main.W, Main.H, Main.W};
    }
  }
  TNgcSetOptions options;
  options.Engine = Engine;
  options.Threads = Threads;
  const std::vector<uint8_t> lut = Lut();
  ComputeNgcSetMaps(View(Main), Set, lut.data(), outputs, options);
  return runs;
}

::testing::AssertionResult MatchesOracle(const TGray& Main, const TGray& Pat, const TGray* Mask,
                                         const TPatternRun& Run) {
  const std::vector<uint8_t> lut = Lut();
  for (int y = 0; y < Run.H; ++y)
    for (int x = 0; x < Run.W; ++x) {
      const double expected = OracleScore(Main, Pat, Mask, x, y);
      const double got = Run.Scores[size_t(y) * Run.W + x];
      if (!(std::fabs(got - expected) <= 1e-6) || (expected == 0.0 && got != 0.0))
        return ::testing::AssertionFailure()
               << "score at (" << x << ", " << y << "): expected " << expected << ", got " << got;
      const int level = int(std::nearbyint(expected * 127.5 + 127.5));
      const int byte = Run.Map[size_t(y) * Main.W + x];
      // a level computed from a score within 1e-9 of a tie may round either way
      const double v = expected * 127.5 + 127.5;
      if (byte != lut[size_t(level)] && std::fabs(v - std::floor(v) - 0.5) > 1e-6)
        return ::testing::AssertionFailure() << "map at (" << x << ", " << y << "): expected "
                                             << int(lut[size_t(level)]) << ", got " << byte;
    }
  // the rows and columns without a position keep the image
  for (int y = 0; y < Main.H; ++y)
    for (int x = 0; x < Main.W; ++x)
      if ((x >= Run.W || y >= Run.H) && Run.Map[size_t(y) * Main.W + x] != Main.At(x, y))
        return ::testing::AssertionFailure()
               << "map changed outside the positions at (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

struct TLevelGuard {
  ~TLevelGuard() {
    ngcfast::ResetSimdLevel();
    ngcfast::SetTileOverride({});
    ngcfast::SetAmxEmulation(false);
  }
};

TGray Ring(int W, int H) {
  return TGray::Generate(W, H, [&](int x, int y) {
    const double dx = x - (W - 1) / 2.0, dy = y - (H - 1) / 2.0, r = std::hypot(dx, dy);
    return r >= std::min(W, H) / 4.0 && r <= std::min(W, H) / 2.0 ? 255 : 0;
  });
}

} // namespace

// ---------------------------------------------------------------------------------------------

TEST(NgcPatternSet, MaskedScoresAgreeWithFloat64OnEveryPath) {
  enum TMaskKind { RingMask, OnePixel, HalfMask, Checker, FlatUnderMask };
  const struct {
    const char* Name;
    int MW, MH, PW, PH;
    TMaskKind Mask;
    ngcfast::TTileOverride Tiles;
  } cases[] = {
      {"ring", 80, 60, 15, 13, RingMask, {}},
      {"single pixel: every window flat", 40, 30, 6, 5, OnePixel, {}},
      {"left half", 70, 50, 10, 8, HalfMask, {}},
      {"checkerboard", 60, 45, 9, 9, Checker, {}},
      {"pattern flat under the mask, varied outside", 50, 40, 8, 8, FlatUnderMask, {}},
      {"edges: many partial direct tiles", 97, 61, 7, 6, RingMask, {20, 7, 0, 0}},
      {"edges: many partial FFT tiles", 97, 61, 7, 6, Checker, {0, 0, 16, 32}},
      {"pattern as large as the image", 25, 21, 25, 21, RingMask, {}},
      {"large ring 40x30", 120, 90, 40, 30, RingMask, {}},
  };
  TLevelGuard guard;
  int run = 0;
  for (const auto& k : cases) {
    const TGray main = Scene(k.MW, k.MH, 7 + uint32_t(run));
    TGray pat = main.Cut((k.MW - k.PW) / 3, (k.MH - k.PH) / 2, k.PW, k.PH);
    TGray mask;
    switch (k.Mask) {
    case RingMask:
      mask = Ring(k.PW, k.PH);
      break;
    case OnePixel:
      mask = TGray(k.PW, k.PH, 0);
      mask.At(2, 3) = 9;
      break;
    case HalfMask:
      mask = TGray::Generate(k.PW, k.PH, [&](int x, int) { return x < k.PW / 2 ? 1 : 0; });
      break;
    case Checker:
      mask = TGray::Generate(k.PW, k.PH, [](int x, int y) { return (x + y) % 2 ? 200 : 0; });
      break;
    case FlatUnderMask:
      mask = TGray::Generate(k.PW, k.PH, [](int x, int y) { return x >= 2 && y >= 2 ? 1 : 0; });
      for (int y = 2; y < k.PH; ++y)
        for (int x = 2; x < k.PW; ++x)
          pat.At(x, y) = 140;
      break;
    }
    const TNgcPatternSet set({{View(pat), View(mask)}});
    ASSERT_EQ(set.VariantCount(), 1);
    ASSERT_TRUE(set.Variant(0).Masked()) << k.Name;
    const auto reference = RunSet(main, set, TNgcEngine::Reference, 1);
    EXPECT_TRUE(MatchesOracle(main, pat, &mask, reference[0])) << k.Name << ": reference";
    ngcfast::SetTileOverride(k.Tiles);
    for (int l = 0; l <= int(ngcfast::DetectedSimdLevel()); ++l) {
      ngcfast::ForceSimdLevel(TSimdLevel(l));
      for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Auto}) {
        const int threads = 1 + run++ % 3;
        const auto r = RunSet(main, set, e, threads);
        EXPECT_TRUE(MatchesOracle(main, pat, &mask, r[0]))
            << k.Name << ": level " << l << ", engine " << int(e) << ", threads " << threads;
      }
    }
    ngcfast::ResetSimdLevel();
    ngcfast::SetTileOverride({});
  }
}

// A mask that uses every pixel is no mask: the map and the scores of the unmasked engine.
TEST(NgcPatternSet, FullMaskGivesTheUnmaskedMap) {
  const TGray main = Scene(90, 70, 3);
  const TGray pat = main.Cut(30, 20, 12, 9);
  const TGray full(12, 9, 1);
  const TNgcPatternSet set({{View(pat), View(full)}});
  ASSERT_FALSE(set.Variant(0).Masked());
  const std::vector<uint8_t> lut = Lut();
  for (TNgcEngine e : {TNgcEngine::Reference, TNgcEngine::Direct, TNgcEngine::Fft}) {
    std::vector<uint8_t> map = main.Px;
    TNgcScoreMap scores(79, 62);
    TNgcOptions options;
    options.Engine = e;
    options.Scores = scores.Target();
    ComputeNgcMap(View(main), View(pat), lut.data(), {map.data(), 90, 70, 90}, options);
    const auto r = RunSet(main, set, e, 2);
    EXPECT_EQ(r[0].Map, map) << int(e);
    EXPECT_TRUE(std::equal(r[0].Scores.begin(), r[0].Scores.end(), scores.Data())) << int(e);
  }
}

// Patterns of two sizes, masked and not, flat and not, one larger than the image: one pass per
// size gives each pattern what its own run gives.
TEST(NgcPatternSet, SeveralPatternsEqualTheirSeparateRuns) {
  TLevelGuard guard;
  const TGray main = Scene(150, 110, 5);
  const TGray a = main.Cut(20, 30, 16, 12), b = main.Cut(90, 60, 16, 12);
  const TGray c = main.Cut(50, 10, 9, 11), flat(16, 12, 77), huge(160, 10, 5);
  const TGray d = main.Cut(60, 70, 16, 12); // beside a: the windows' factors shared
  const TGray ring = Ring(16, 12);
  const std::vector<RNgcPatternPixels> patterns = {
      {View(a), {}},    {View(b), View(ring)}, {View(c), {}}, {View(flat), {}},
      {View(huge), {}}, {View(a), View(ring)}, {View(d), {}}};
  const TNgcPatternSet all(patterns);
  for (ngcfast::TTileOverride tiles :
       {ngcfast::TTileOverride{}, ngcfast::TTileOverride{0, 0, 32, 64}}) {
    ngcfast::SetTileOverride(tiles);
    for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft, TNgcEngine::Auto}) {
      const auto together = RunSet(main, all, e, 2);
      // the scores alone (the patterns of one size then share the windows' factors)
      const auto scoresAlone = RunSet(main, all, e, 2, false);
      for (size_t p = 0; p < patterns.size(); ++p) {
        const TNgcPatternSet alone({patterns[p]});
        const auto separate = RunSet(main, alone, e, 1);
        EXPECT_EQ(together[p].Map, separate[0].Map) << "pattern " << p << ", engine " << int(e);
        EXPECT_EQ(together[p].Scores, separate[0].Scores) << "pattern " << p;
        EXPECT_EQ(scoresAlone[p].Scores, separate[0].Scores) << "pattern " << p << ", alone";
        EXPECT_EQ(together[p].Variants,
                  std::vector<int32_t>(together[p].Variants.size(), int32_t(p)))
            << "pattern " << p;
      }
    }
  }
}

TEST(NgcPatternSet, TurnsBy90MoveEveryPixel) {
  const TGray pat = ngctest::Noise(7, 7, 4);
  for (const auto& [angle, expected] : std::vector<std::pair<double, std::function<int(int, int)>>>{
           {90, [&](int x, int y) { return pat.At(6 - y, x); }},
           {180, [&](int x, int y) { return pat.At(6 - x, 6 - y); }},
           {270, [&](int x, int y) { return pat.At(y, 6 - x); }},
           {-90, [&](int x, int y) { return pat.At(y, 6 - x); }},
           {450, [&](int x, int y) { return pat.At(6 - y, x); }}}) {
    const RNgcVariant v = MakeNgcVariant(View(pat), {}, angle, TNgcFlip::None);
    EXPECT_FALSE(v.Masked()) << angle;
    EXPECT_EQ(v.Pixels, TGray::Generate(7, 7, expected).Px) << angle;
  }
  const RNgcVariant h = MakeNgcVariant(View(pat), {}, 0, TNgcFlip::Horizontal);
  EXPECT_EQ(h.Pixels, TGray::Generate(7, 7, [&](int x, int y) { return pat.At(6 - x, y); }).Px);
  // flipped first, then turned
  const RNgcVariant hv = MakeNgcVariant(View(pat), {}, 90, TNgcFlip::Horizontal);
  EXPECT_EQ(hv.Pixels, TGray::Generate(7, 7, [&](int x, int y) { return pat.At(y, x); }).Px);
  // a frame that is not square keeps its size: what turns out is cut, what nothing fills masked
  const TGray wide = ngctest::Noise(6, 4, 2);
  const RNgcVariant turned = MakeNgcVariant(View(wide), {}, 90, TNgcFlip::None);
  ASSERT_TRUE(turned.Masked());
  EXPECT_EQ(turned.Width, 6);
  EXPECT_EQ(turned.Height, 4);
  // columns 1..4 of the frame come from rows 0..3 of the source, and its centre stays
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x <= 4;
      EXPECT_EQ(turned.Mask[size_t(y) * 6 + x], inside ? 1 : 0) << x << "," << y;
      if (inside) {
        EXPECT_EQ(turned.Pixels[size_t(y) * 6 + x], wide.At(4 - y, x - 1)) << x << "," << y;
      }
    }
}

// The score of a pattern turned by 90 degrees at a position is the score of the pattern itself
// on the image turned the other way, at the position the window moved to.
TEST(NgcPatternSet, TurnedVariantsScoreAsTheTurnedImage) {
  const TGray main = Scene(70, 50, 9);
  const TGray pat = main.Cut(21, 14, 10, 10);
  const TNgcPatternSet set({{View(pat), {}}}, {90.0});
  // clockwise: the pixel (x, y) of a W x H image goes to (H - 1 - y, x)
  const TGray turned = TGray::Generate(50, 70, [&](int x, int y) { return main.At(y, 49 - x); });
  for (TNgcEngine e : {TNgcEngine::Direct, TNgcEngine::Fft}) {
    const auto r = RunSet(main, set, e, 2);
    const std::vector<uint8_t> lut = Lut();
    std::vector<uint8_t> map = turned.Px;
    TNgcScoreMap scores(41, 61);
    TNgcOptions options;
    options.Engine = e;
    options.Scores = scores.Target();
    ComputeNgcMap(View(turned), View(pat), lut.data(), {map.data(), 50, 70, 50}, options);
    for (int y = 0; y < r[0].H; ++y)
      for (int x = 0; x < r[0].W; ++x) {
        const int tx = 50 - 10 - y, ty = x;
        ASSERT_NEAR(r[0].Scores[size_t(y) * r[0].W + x], scores.At(tx, ty), 1e-6) << x << "," << y;
        ASSERT_EQ(r[0].Map[size_t(y) * 70 + x], map[size_t(ty) * 50 + tx]) << x << "," << y;
      }
  }
}

// A smooth textured pattern planted at 30 degrees is found at its place, by the variant of that
// angle among 24.
TEST(NgcPatternSet, FindsACopyPlantedAtAnArbitraryAngle) {
  const int s = 41;
  // smooth blobs: a sum of a few broad waves
  auto texture = [](double x, double y) {
    return 128 + 50 * std::sin(x * 0.21 + 0.7) * std::cos(y * 0.17) +
           40 * std::sin((x + 2 * y) * 0.11) + 20 * std::cos((3 * x - y) * 0.09);
  };
  const TGray pat = TGray::Generate(
      s, s, [&](int x, int y) { return int(std::lround(std::clamp(texture(x, y), 0.0, 255.0))); });
  TGray main = ngctest::Noise(200, 160, 6, 60, 200);
  // the copy's centre at (120.0, 70.0), turned by 30 degrees counter-clockwise on the screen:
  // a main pixel takes the texture at the point turned back about the centre
  const double angle = 30 * 3.14159265358979323846 / 180, cx = 120, cy = 70, c = (s - 1) / 2.0;
  for (int y = 40; y < 101; ++y)
    for (int x = 90; x < 151; ++x) {
      const double dx = x - cx, dy = y - cy;
      const double sx = c + dx * std::cos(angle) - dy * std::sin(angle);
      const double sy = c + dx * std::sin(angle) + dy * std::cos(angle);
      if (sx >= 0 && sy >= 0 && sx <= s - 1 && sy <= s - 1)
        main.At(x, y) = uint8_t(std::lround(std::clamp(texture(sx, sy), 0.0, 255.0)));
    }
  std::vector<double> angles;
  for (int a = 0; a < 360; a += 15)
    angles.push_back(a);
  const TNgcPatternSet set({{View(pat), {}}}, angles);
  ASSERT_EQ(set.VariantCount(), 24);
  const auto r = RunSet(main, set, TNgcEngine::Auto, 2);
  int best = 0;
  for (size_t i = 1; i < r[0].Scores.size(); ++i)
    if (r[0].Scores[i] > r[0].Scores[size_t(best)])
      best = int(i);
  const int bx = best % r[0].W, by = best / r[0].W;
  EXPECT_NEAR(bx + c, cx, 1.0);
  EXPECT_NEAR(by + c, cy, 1.0);
  EXPECT_GT(r[0].Scores[size_t(best)], 0.98);
  EXPECT_EQ(set.Variant(r[0].Variants[size_t(best)]).Angle, 30.0);
}

TEST(NgcPatternSet, VariantsAreMadeOnceAndSharedMasksGrouped) {
  const TGray pat = ngctest::Noise(8, 8, 1);
  // 0, 90, 180, 270 with both flips: a top-bottom flip is a left-right flip turned by 180
  const TNgcPatternSet set({{View(pat), {}}, {View(pat), {}}}, {0, 90, 180, 270},
                           {TNgcFlip::None, TNgcFlip::Horizontal, TNgcFlip::Vertical});
  EXPECT_EQ(set.VariantCount(), 16);
  // turns by 45 degrees mask the same corners in patterns of the same size
  const TGray other = ngctest::Noise(8, 8, 2), small = ngctest::Noise(5, 5, 3);
  const TNgcPatternSet turned({{View(pat), {}}, {View(other), {}}, {View(small), {}}}, {0, 45});
  ASSERT_EQ(turned.VariantCount(), 6);
  EXPECT_EQ(turned.Variant(0).MaskGroup, -1);
  EXPECT_GE(turned.Variant(1).MaskGroup, 0);
  EXPECT_EQ(turned.Variant(1).MaskGroup, turned.Variant(3).MaskGroup);
  EXPECT_NE(turned.Variant(1).MaskGroup, turned.Variant(5).MaskGroup);
}

TEST(NgcPatternSet, BadPatternsAndMasksAreRefused) {
  const TGray pat = ngctest::Noise(8, 6, 1), zero(8, 6, 0), other(6, 8, 1);
  EXPECT_EQ(AssertionText([&] {
              TNgcPatternSet({{View(pat), View(zero)}});
            }),
            "Pattern 1: the mask uses no pixel (it is all zero)");
  EXPECT_EQ(AssertionText([&] {
              TNgcPatternSet({{View(pat), {}}, {View(pat), View(other)}});
            }),
            "Pattern 2: the mask is 6 x 8 pixels, the pattern 8 x 6");
  EXPECT_EQ(AssertionText([&] {
              TNgcPatternSet({{TNgcImage{}, {}}});
            }),
            "Pattern 1: the image is empty");
  EXPECT_EQ(AssertionText([&] {
              TNgcPatternSet({{View(pat), {}}}, {std::nan("")});
            }),
            "An angle is not a number");
  // outputs that do not fit the set
  const TNgcPatternSet set({{View(pat), {}}}, {0, 90});
  const TGray main(20, 20, 3);
  const std::vector<uint8_t> lut = Lut();
  std::vector<uint8_t> map = main.Px;
  EXPECT_EQ(AssertionText([&] { ComputeNgcSetMaps(View(main), set, lut.data(), {}); }),
            "One output per pattern is needed");
  EXPECT_EQ(AssertionText([&] {
              ComputeNgcSetMaps(View(main), set, lut.data(),
                                {TNgcPatternOutput{{map.data(), 20, 20, 20}, {}, {}}});
            }),
            "A pattern of several variants needs its scores");
}
