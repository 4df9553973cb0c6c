// The matching job with pattern sets: several patterns against their separate runs (regions per
// pattern, one suppression of the peaks across them), masks from a file, from the alpha channel
// and a full mask, turned variants named in the matches, a prepared set reused on another image,
// and the errors of masks.

#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphAlpha.h"
#include "cGraphLoader.h"
#include "ngcCorrelTestUtil.h"
#include "ngcFastInternal.h"
#include "ngcJob.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

using ngctest::TGray;

namespace {

std::shared_ptr<TBitmap> Bitmap(const TGray& Image) {
  auto bitmap = std::make_shared<TBitmap>();
  ngctest::ToBitmap(Image, *bitmap);
  return bitmap;
}

// Noise with copies of two noise patterns: the first twice, the second once.
struct TScene {
  TGray Main = ngctest::Noise(160, 120, 3, 40, 220);
  TGray First = ngctest::Noise(12, 10, 11);
  TGray Second = ngctest::Noise(9, 14, 12);
  TScene() {
    Main.Paste(First, 30, 20);
    Main.Paste(TGray::Generate(12, 10, [&](int x, int y) { return First.At(x, y) * 7 / 10 + 30; }),
               100, 70);
    Main.Paste(Second, 70, 30);
  }
};

TGray Disc(int W, int H) {
  return TGray::Generate(W, H, [&](int x, int y) {
    return std::hypot(x - (W - 1) / 2.0, y - (H - 1) / 2.0) <= std::min(W, H) / 2.0 ? 255 : 0;
  });
}

bool SamePixels(const TBitmap& A, const TBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat())
    return false;
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.ScanLine(y), B.ScanLine(y), std::size_t(std::abs(A.Stride()))) != 0)
      return false;
  return true;
}

// Matches alike but for the pattern and variant they name: same place, scores and sub-pixel
// positions within the float rounding of different tilings.
::testing::AssertionResult SameMatches(const std::vector<RNgcMatch>& A,
                                       const std::vector<RNgcMatch>& B) {
  if (A.size() != B.size())
    return ::testing::AssertionFailure() << A.size() << " matches against " << B.size();
  for (size_t i = 0; i < A.size(); ++i)
    if (A[i].X != B[i].X || A[i].Y != B[i].Y || std::fabs(A[i].Score - B[i].Score) > 1e-6 ||
        std::fabs(A[i].SubX - B[i].SubX) > 1e-4 || std::fabs(A[i].SubY - B[i].SubY) > 1e-4 ||
        A[i].Edge != B[i].Edge)
      return ::testing::AssertionFailure()
             << "match " << i << ": (" << A[i].X << ", " << A[i].Y << ") " << A[i].Score << " "
             << A[i].SubX << " " << A[i].SubY << " against (" << B[i].X << ", " << B[i].Y << ") "
             << B[i].Score << " " << B[i].SubX << " " << B[i].SubY;
  return ::testing::AssertionSuccess();
}

RNgcRequest Request(const TGray& Main, TNgcResultMode Mode) {
  RNgcRequest r;
  r.Main = RNgcImageSource::Gray(Bitmap(Main));
  r.Mode = Mode;
  r.MinScore = 0.6;
  return r;
}

} // namespace

// Peaks read from the tiles of best scores, without score maps, are those of the kept maps: for
// patterns of two sizes, masked and turned (variants merged per pattern), sharing one map per size
// or each its own, on tiles of every kind.
TEST(NgcJobSet, PeaksReadTileByTileAreThoseOfTheKeptScores) {
  TScene s;
  const TGray disc = Disc(12, 10);
  const std::vector<RNgcPatternSource> sources = {
      {RNgcImageSource::Gray(Bitmap(s.First)), {}, false},
      {RNgcImageSource::Gray(Bitmap(s.Second)), {}, false},
      {RNgcImageSource::Gray(Bitmap(s.First)), RNgcImageSource::Gray(Bitmap(disc)), false}};
  for (const ngcfast::TTileOverride tiles :
       {ngcfast::TTileOverride{}, ngcfast::TTileOverride{16, 8, 0, 0},
        ngcfast::TTileOverride{0, 0, 32, 32}})
    for (const double overlap : {0.25, 0.6}) {
      ngcfast::SetTileOverride(tiles);
      RNgcRequest request = Request(s.Main, TNgcResultMode::Peaks);
      request.Patterns = sources;
      request.Angles = {0, 90, 30};
      request.Flips = {TNgcFlip::Horizontal};
      request.MinScore = 0.3;
      request.MaxOverlap = overlap;
      request.Results = 500;
      request.Threads = 2;
      const RNgcResult tiled = RunNgcJob(request);
      request.KeepScores = true;
      const RNgcResult kept = RunNgcJob(request);
      ngcfast::SetTileOverride({});
      EXPECT_TRUE(tiled.Patterns[0].Scores.Empty());
      EXPECT_GT(kept.Matches.size(), 3u);
      EXPECT_EQ(tiled.Matches, kept.Matches)
          << "overlap " << overlap << ", tiles " << tiles.DirectW << " " << tiles.FftNx;
    }
}

TEST(NgcJobSet, SeveralPatternsPeaksGoThroughOneSuppression) {
  TScene s;
  // a third pattern with a disc mask, planted with other pixels around the disc
  const TGray third = ngctest::Noise(12, 10, 13), disc = Disc(12, 10);
  s.Main.Paste(
      TGray::Generate(12, 10, [&](int x, int y) { return disc.At(x, y) ? third.At(x, y) : 7; }), 20,
      90);
  const std::vector<RNgcPatternSource> sources = {
      {RNgcImageSource::Gray(Bitmap(s.First)), {}, false},
      {RNgcImageSource::Gray(Bitmap(s.Second)), {}, false},
      {RNgcImageSource::Gray(Bitmap(third)), RNgcImageSource::Gray(Bitmap(disc)), false},
      {RNgcImageSource::Gray(Bitmap(s.First)), {}, false}};
  RNgcRequest request = Request(s.Main, TNgcResultMode::Peaks);
  request.Patterns = sources;
  const RNgcResult together = RunNgcJob(request);
  ASSERT_EQ(together.Patterns.size(), 4u);

  // the separate runs of the first three; the fourth pattern, the first again, scores the same
  // at the same places, and its boxes fall wholly on the first one's: the earlier pattern keeps
  // them
  std::vector<RNgcMatch> expected;
  for (int p = 0; p < 3; ++p) {
    RNgcRequest alone = Request(s.Main, TNgcResultMode::Peaks);
    alone.Patterns = {sources[size_t(p)]};
    for (RNgcMatch m : RunNgcJob(alone).Matches) {
      m.Pattern = p;
      expected.push_back(m);
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const RNgcMatch& A, const RNgcMatch& B) { return A.Score > B.Score; });
  EXPECT_TRUE(SameMatches(together.Matches, expected));
  ASSERT_EQ(together.Matches.size(), 4u);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(together.Matches[i].Pattern, expected[i].Pattern) << i;
  // one pattern as it is runs as the plain job, with the same matches
  RNgcRequest plain = Request(s.Main, TNgcResultMode::Peaks);
  plain.Pattern = RNgcImageSource::Gray(Bitmap(s.Second));
  const RNgcResult b = RunNgcJob(plain);
  EXPECT_TRUE(b.Patterns.empty());
  std::vector<RNgcMatch> second;
  std::copy_if(expected.begin(), expected.end(), std::back_inserter(second),
               [](const RNgcMatch& M) { return M.Pattern == 1; });
  EXPECT_TRUE(SameMatches(b.Matches, second));
  // with suppression off, the fourth pattern's matches are listed too, naming it
  request.MaxOverlap = 1.0;
  const RNgcResult all = RunNgcJob(request);
  EXPECT_EQ(std::count_if(all.Matches.begin(), all.Matches.end(),
                          [](const RNgcMatch& M) { return M.Pattern == 3; }),
            2);
}

TEST(NgcJobSet, RegionsAreRankedPerPattern) {
  const TScene s;
  RNgcRequest request = Request(s.Main, TNgcResultMode::Regions);
  request.Pattern = RNgcImageSource::Gray(Bitmap(s.First));
  request.Patterns = {{RNgcImageSource::Gray(Bitmap(s.Second)), {}, false}};
  request.Brightness = 200;
  request.Results = 3;
  request.DrawBoxes = true;
  const RNgcResult together = RunNgcJob(request);
  ASSERT_EQ(together.Patterns.size(), 2u);
  std::vector<RBrightPoint> all;
  for (int p = 0; p < 2; ++p) {
    RNgcRequest alone = request;
    alone.Patterns.clear();
    alone.Pattern = RNgcImageSource::Gray(Bitmap(p == 0 ? s.First : s.Second));
    const RNgcResult separate = RunNgcJob(alone);
    const RNgcPatternResult& r = together.Patterns[size_t(p)];
    EXPECT_TRUE(SamePixels(*r.Engine->OutputBMP, separate.Map())) << p;
    EXPECT_TRUE(SamePixels(*r.Engine->FinalBMP, separate.RegionImage())) << p;
    EXPECT_EQ(r.Regions, separate.Regions) << p;
    all.insert(all.end(), separate.Regions.begin(), separate.Regions.end());
  }
  EXPECT_EQ(together.Regions, all);
  EXPECT_TRUE(SamePixels(together.Map(), *together.Patterns[0].Engine->OutputBMP));
  // both patterns' boxes on the main image
  const TBitmap& boxed = together.MainImage();
  ASSERT_EQ(boxed.PixelFormat(), pf32bit);
  const auto red = [&](int X, int Y) {
    const std::uint8_t* p = boxed.ScanLine(Y) + 4 * X;
    return p[2] == 255 && p[1] == 0 && p[0] == 0;
  };
  EXPECT_TRUE(red(30, 20));
  EXPECT_TRUE(red(70, 30));
  EXPECT_TRUE(red(70 + 8, 30 + 13));
}

TEST(NgcJobSet, MasksFromAFileTheAlphaChannelOrFull) {
  const TScene s;
  const TGray disc = Disc(12, 10);
  const QString dir = tarn::test::NewTempFolder();
  // the pattern drawn on a transparent background of colour the scene does not have
  QImage rgba(12, 10, QImage::Format_ARGB32);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) {
      const int v = s.First.At(x, y);
      rgba.setPixel(x, y, disc.At(x, y) ? qRgba(v, v, v, 255) : qRgba(255, 0, 255, 0));
    }
  const QString alphaFile = dir + QStringLiteral("logo.png");
  ASSERT_TRUE(rgba.save(alphaFile));
  const QString maskFile = dir + QStringLiteral("mask.bmp");
  Bitmap(disc)->SaveToFile(maskFile);
  const QString plainFile = dir + QStringLiteral("plain.bmp");
  Bitmap(s.First)->SaveToFile(plainFile);
  EXPECT_TRUE(GraphicHasAlpha(alphaFile));
  EXPECT_FALSE(GraphicHasAlpha(plainFile));
  const std::unique_ptr<TBitmap> alpha = ReadGraphicAlpha(alphaFile);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(ngctest::FromBitmap(*alpha).Px, disc.Px);
  EXPECT_FALSE(ReadGraphicAlpha(plainFile));

  // the same pattern file (its gray as the loader makes it), its mask from a file or its alpha
  RNgcRequest byFile = Request(s.Main, TNgcResultMode::Peaks);
  byFile.Pattern = RNgcImageSource::File(alphaFile);
  byFile.PatternMask = RNgcImageSource::File(maskFile);
  RNgcRequest byAlpha = Request(s.Main, TNgcResultMode::Peaks);
  byAlpha.Pattern = RNgcImageSource::File(alphaFile);
  byAlpha.PatternAlphaMask = true;
  byFile.KeepScores = byAlpha.KeepScores = true;
  const RNgcResult f = RunNgcJob(byFile), a = RunNgcJob(byAlpha);
  ASSERT_EQ(f.Patterns.size(), 1u);
  ASSERT_EQ(a.Patterns.size(), 1u);
  EXPECT_TRUE(SamePixels(*f.Patterns[0].Engine->OutputBMP, *a.Patterns[0].Engine->OutputBMP));
  EXPECT_TRUE(std::equal(f.Patterns[0].Scores.Data(), f.Patterns[0].Scores.Data() + 149 * 111,
                         a.Patterns[0].Scores.Data()));
  EXPECT_EQ(f.Matches, a.Matches);
  RNgcRequest byTiles = byAlpha; // peaks read tile by tile, no scores kept: the same
  byTiles.KeepScores = false;
  const RNgcResult t = RunNgcJob(byTiles);
  EXPECT_TRUE(t.Patterns[0].Scores.Empty());
  EXPECT_EQ(t.Matches, a.Matches);
  ASSERT_FALSE(f.Matches.empty());
  EXPECT_EQ(f.Matches[0].X, 30);
  EXPECT_NEAR(f.Matches[0].Score, 1.0, 1e-6);
  EXPECT_EQ(f.Matches[1].X, 100);

  // without an alpha channel the request is the plain job's; a full mask changes nothing
  RNgcRequest plain = byAlpha;
  plain.Pattern = RNgcImageSource::File(plainFile);
  plain.KeepMaps = true;
  EXPECT_FALSE(NgcRequestNeedsSet(plain));
  const RNgcResult p = RunNgcJob(plain);
  RNgcRequest full = plain;
  full.PatternMask = RNgcImageSource::Gray(Bitmap(TGray(12, 10, 1)));
  full.KeepMaps = true;
  const RNgcResult m = RunNgcJob(full);
  EXPECT_TRUE(SamePixels(m.Map(), p.Map()));
  EXPECT_TRUE(SameMatches(m.Matches, p.Matches));
}

TEST(NgcJobSet, BadMasksAreRefusedWithTheirFiles) {
  const TScene s;
  const QString dir = tarn::test::NewTempFolder();
  const QString pattern = dir + QStringLiteral("p.bmp"), small = dir + QStringLiteral("small.bmp"),
                zero = dir + QStringLiteral("zero.bmp");
  Bitmap(s.First)->SaveToFile(pattern);
  Bitmap(TGray(5, 5, 255))->SaveToFile(small);
  Bitmap(TGray(12, 10, 0))->SaveToFile(zero);
  RNgcRequest request = Request(s.Main, TNgcResultMode::Regions);
  request.Pattern = RNgcImageSource::File(pattern);
  request.PatternMask = RNgcImageSource::File(small);
  EXPECT_EQ(tarn::test::ErrorText<ENgcMaskError>([&] { RunNgcJob(request); }),
            QStringLiteral("The mask '%1' of the pattern '%2' is 5 x 5 pixels, the pattern 12 x 10")
                .arg(small, pattern));
  request.PatternMask = RNgcImageSource::File(zero);
  EXPECT_EQ(tarn::test::ErrorText<ENgcMaskError>([&] { RunNgcJob(request); }),
            QStringLiteral("The mask '%1' of the pattern '%2' uses no pixel (it is all zero)")
                .arg(zero, pattern));
  request.PatternMask = RNgcImageSource::File(dir + QStringLiteral("missing.bmp"));
  EXPECT_THROW(RunNgcJob(request), EImageLoadError);
}

TEST(NgcJobSet, TurnedCopiesAreNamedAndAPreparedSetIsReused) {
  TScene s;
  const TGray square = ngctest::Noise(11, 11, 21);
  // turned by 90 degrees counter-clockwise: (x, y) takes (10 - y, x)
  s.Main.Paste(TGray::Generate(11, 11, [&](int x, int y) { return square.At(10 - y, x); }), 120,
               15);
  RNgcRequest request = Request(s.Main, TNgcResultMode::Peaks);
  request.Pattern = RNgcImageSource::Gray(Bitmap(square));
  request.Angles = {0, 90, 180, 270};
  request.Flips = {TNgcFlip::Horizontal};
  const RNgcResult result = RunNgcJob(request);
  ASSERT_FALSE(result.Matches.empty());
  EXPECT_EQ(result.Matches[0].X, 120);
  EXPECT_EQ(result.Matches[0].Y, 15);
  EXPECT_EQ(result.Matches[0].Angle, 90.0);
  EXPECT_EQ(result.Matches[0].Flip, TNgcFlip::None);
  EXPECT_NEAR(result.Matches[0].Score, 1.0, 1e-6);
  ASSERT_TRUE(result.PatternSet);
  EXPECT_EQ(result.PatternSet->VariantCount(), 8);

  // the set again on another image: the same as made afresh, whatever the request's own pattern
  TGray other = ngctest::Noise(90, 70, 8, 40, 220);
  other.Paste(square, 10, 40);
  RNgcRequest fresh = request;
  fresh.Main = RNgcImageSource::Gray(Bitmap(other));
  RNgcRequest reused = fresh;
  reused.PatternSet = result.PatternSet;
  reused.Pattern = RNgcImageSource::Gray(Bitmap(s.Second));
  const RNgcResult a = RunNgcJob(fresh), b = RunNgcJob(reused);
  EXPECT_EQ(a.Matches, b.Matches);
  EXPECT_TRUE(SamePixels(a.Map(), b.Map()));
  EXPECT_TRUE(SamePixels(*b.Engine->PatternBMP, *a.Engine->PatternBMP));
  ASSERT_FALSE(b.Matches.empty());
  EXPECT_EQ(b.Matches[0].X, 10);
  EXPECT_EQ(b.Matches[0].Angle, 0.0);
}
