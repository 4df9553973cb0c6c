// The matching job as a table: requests in (files and pixels, engines, counts, boxes), results out,
// checked against the engine's own steps run by hand; errors with their reasons; cancel before and
// during a calculation; progress up to the map's height.

#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphLoader.h"
#include "cbLogHook.h"
#include "ngcCorrelTestUtil.h"
#include "ngcFastInternal.h"
#include "ngcJob.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

using ngctest::TGray;

namespace {

constexpr int PW = 12, PH = 10;

// A ramp with two copies of a noise pattern, one of them brightened.
TGray Scene() {
  TGray main = TGray::Generate(150, 100, [](int x, int y) { return 50 + (x + 2 * y) / 3; });
  const TGray pattern = ngctest::Noise(PW, PH, 11);
  main.Paste(pattern, 30, 20);
  main.Paste(TGray::Generate(PW, PH, [&](int x, int y) { return pattern.At(x, y) * 7 / 10 + 30; }),
             100, 60);
  return main;
}

std::shared_ptr<TBitmap> Bitmap(const TGray& Image) {
  auto bitmap = std::make_shared<TBitmap>();
  ngctest::ToBitmap(Image, *bitmap);
  return bitmap;
}

QString SaveBmp(const TGray& Image, const QString& FileName) {
  Bitmap(Image)->SaveToFile(FileName);
  return FileName;
}

// The steps of the job done by hand on the engine, as the window always did them.
struct RExpected {
  TCorrel2 Engine;
  std::vector<RBrightPoint> Regions;
};

void RunByHand(RExpected& E, const TGray& Main, const TGray& Pattern, int Brightness, int Results,
               bool Boxes) {
  ngctest::ToBitmap(Main, *E.Engine.MainBMP);
  ngctest::ToBitmap(Pattern, *E.Engine.PatternBMP);
  E.Engine.CalculateNGC();
  E.Engine.CopyBrightPixels(Brightness);
  E.Engine.GetRegions();
  E.Engine.ShowPixels();
  if (Boxes)
    E.Engine.DrawBoxes(nullptr, Brightness - 1, Results);
  for (int i = 0; i < Results && i < E.Engine.Regions->Count(); ++i)
    E.Regions.push_back(*E.Engine.Regions->Items(i));
}

bool SamePixels(const TBitmap& A, const TBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height() || A.PixelFormat() != B.PixelFormat())
    return false;
  const int rowBytes = A.Empty() ? 0 : int(A.Stride() < 0 ? -A.Stride() : A.Stride());
  for (int y = 0; y < A.Height(); ++y)
    if (std::memcmp(A.ScanLine(y), B.ScanLine(y), std::size_t(rowBytes)) != 0)
      return false;
  return true;
}

class NgcJobTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = tarn::test::NewTempFolder();
    MainFile = SaveBmp(Scene(), Dir + QStringLiteral("main.bmp"));
    PatternFile = SaveBmp(Scene().Cut(30, 20, PW, PH), Dir + QStringLiteral("pattern.bmp"));
  }
  QString Dir, MainFile, PatternFile;
};

} // namespace

TEST_F(NgcJobTest, RequestsGiveTheEnginesResult) {
  const TGray main = Scene();
  const TGray pattern = main.Cut(30, 20, PW, PH);
  const struct {
    const char* Name;
    bool MainFromFile, PatternFromFile;
    TCorrelEngine Engine;
    int Threads, Brightness, Results;
    bool Boxes;
  } cases[] = {
      {"files", true, true, ceAuto, 0, 213, 10, false},
      {"pixels", false, false, ceAuto, 0, 213, 10, false},
      {"file and pixels, boxed", true, false, ceAuto, 1, 180, 2, true},
      {"reference engine", false, true, ceReference, 0, 200, 10, true},
      {"no results listed", true, true, ceAuto, 2, 150, 0, true},
      {"brightness 0: one region", false, false, ceAuto, 0, 0, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RNgcRequest request;
    request.Main =
        c.MainFromFile ? RNgcImageSource::File(MainFile) : RNgcImageSource::Gray(Bitmap(main));
    request.Pattern = c.PatternFromFile ? RNgcImageSource::File(PatternFile)
                                        : RNgcImageSource::Gray(Bitmap(pattern));
    request.Engine = c.Engine;
    request.Threads = c.Threads;
    request.Brightness = c.Brightness;
    request.Results = c.Results;
    request.DrawBoxes = c.Boxes;
    const RNgcResult result = RunNgcJob(request);

    RExpected expected;
    RunByHand(expected, main, pattern, c.Brightness, c.Results, c.Boxes);
    EXPECT_TRUE(SamePixels(result.Map(), *expected.Engine.OutputBMP));
    EXPECT_TRUE(SamePixels(result.RegionImage(), *expected.Engine.FinalBMP));
    EXPECT_TRUE(SamePixels(result.MainImage(), *expected.Engine.MainBMP));
    EXPECT_EQ(result.Regions, expected.Regions);
    EXPECT_EQ(result.Engine->Regions->Count(), expected.Engine.Regions->Count());
    EXPECT_GE(result.ElapsedMs, 0);
    EXPECT_FALSE(result.ElapsedText.isEmpty());
    EXPECT_FALSE(result.PlansMeasured.has_value());
  }
  // The exact copy is the best region, at its own place.
  RNgcRequest request;
  request.Main = RNgcImageSource::File(MainFile);
  request.Pattern = RNgcImageSource::File(PatternFile);
  const RNgcResult result = RunNgcJob(request);
  ASSERT_FALSE(result.Regions.empty());
  EXPECT_EQ(result.Regions[0], (RBrightPoint{255, 30, 20}));
}

TEST_F(NgcJobTest, APatternLargerThanTheImageLeavesTheImageAsMapAndNoRegions) {
  RNgcRequest request;
  request.Main = RNgcImageSource::Gray(Bitmap(Scene().Cut(0, 0, 10, 10)));
  request.Pattern = RNgcImageSource::File(PatternFile);
  const RNgcResult result = RunNgcJob(request);
  EXPECT_TRUE(SamePixels(result.Map(), result.MainImage()));
  EXPECT_TRUE(result.Regions.empty());
}

// Peaks mode: both copies (the brightened one scores 1 up to rounding) as matches with their
// sub-pixel corners, the scores kept, the same map as the region mode and no regions; the
// region mode keeps the scores only when asked for, and its regions stay as they were.
TEST_F(NgcJobTest, PeaksModeListsTheCopiesWithScores) {
  const TGray main = Scene();
  RNgcRequest request;
  request.Main = RNgcImageSource::Gray(Bitmap(main));
  request.Pattern = RNgcImageSource::File(PatternFile);
  const RNgcResult regions = RunNgcJob(request);
  EXPECT_TRUE(regions.Scores.Empty());
  EXPECT_TRUE(regions.Matches.empty());

  request.KeepScores = true;
  const RNgcResult kept = RunNgcJob(request);
  EXPECT_EQ(kept.Regions, regions.Regions);
  EXPECT_TRUE(SamePixels(kept.Map(), regions.Map()));
  EXPECT_EQ(kept.Scores.Width(), 150 - PW + 1);
  EXPECT_EQ(kept.Scores.Height(), 100 - PH + 1);
  EXPECT_EQ(kept.Scores.At(30, 20), 1.0f);

  request.Mode = TNgcResultMode::Peaks;
  request.KeepScores = false;
  request.MinScore = 0.9;
  request.DrawBoxes = true;
  const RNgcResult peaks = RunNgcJob(request);
  EXPECT_TRUE(peaks.Regions.empty());
  EXPECT_TRUE(peaks.Map().Empty());  // the peaks read the scores: no map bytes unless kept
  EXPECT_TRUE(peaks.Scores.Empty()); // nor scores: they are read tile by tile
  request.KeepScores = true;
  const RNgcResult scored = RunNgcJob(request);
  request.KeepScores = false;
  EXPECT_EQ(scored.Matches, peaks.Matches);
  ASSERT_EQ(peaks.Matches.size(), 2u);
  EXPECT_EQ(peaks.Matches[0].X, 30);
  EXPECT_EQ(peaks.Matches[0].Y, 20);
  EXPECT_EQ(peaks.Matches[0].Score, 1.0);
  EXPECT_EQ(peaks.Matches[1].X, 100);
  EXPECT_EQ(peaks.Matches[1].Y, 60);
  EXPECT_GT(peaks.Matches[1].Score, 0.99);
  for (const RNgcMatch& m : peaks.Matches) {
    EXPECT_EQ(m.Score, scored.Scores.At(m.X, m.Y));
    EXPECT_NEAR(m.SubX, m.X, 0.05);
    EXPECT_NEAR(m.SubY, m.Y, 0.05);
    EXPECT_FALSE(m.Edge);
    EXPECT_EQ(m.Pattern, 0);
  }
  // the boxes in red on the main image
  ASSERT_EQ(peaks.MainImage().PixelFormat(), pf32bit);
  const auto pixel = [&](int X, int Y) {
    return reinterpret_cast<const std::uint32_t*>(peaks.MainImage().ScanLine(Y))[X] & 0xFFFFFF;
  };
  EXPECT_EQ(pixel(30, 20), 0xFF0000u);
  EXPECT_EQ(pixel(100 + PW - 1, 60 + PH - 1), 0xFF0000u);

  // A map kept beside the peaks is the map of the regions mode; the peaks are the same.
  request.KeepMaps = true;
  const RNgcResult mapped = RunNgcJob(request);
  EXPECT_TRUE(SamePixels(mapped.Map(), regions.Map()));
  EXPECT_EQ(mapped.Matches, peaks.Matches);
  request.KeepMaps = false;

  request.Results = 1;
  EXPECT_EQ(RunNgcJob(request).Matches.size(), 1u);
}

// Peaks read tile by tile, without the scores kept, are those of the kept scores: on a main image
// given as pixels and on one decoded while the calculation runs, on tiles of every kind, with
// plateaus of peaks down the whole image.
TEST_F(NgcJobTest, PeaksWithoutKeptScoresAreThoseOfTheKeptScores) {
  TGray main = Scene();
  main.Paste(Scene().Cut(100, 60, PW, PH), 60, 30); // a third copy, on tile edges below
  const QString png = Dir + QStringLiteral("main.png");
  ASSERT_TRUE(QImage(main.Px.data(), main.W, main.H, main.W, QImage::Format_Grayscale8).save(png));
  // rows all alike: every maximum is a plateau down the whole height
  const TGray rows = TGray::Generate(150, 40, [](int x, int) { return (x * 37) % 200 + (x % 7); });
  const QString rowsFile = SaveBmp(rows, Dir + QStringLiteral("rows.bmp"));
  const QString rowsPattern = SaveBmp(rows.Cut(50, 0, PW, PH), Dir + QStringLiteral("rp.bmp"));
  struct RCase {
    const char* Name;
    RNgcImageSource Main;
    QString Pattern;
  };
  const RCase cases[] = {
      {"pixels", RNgcImageSource::Gray(Bitmap(main)), PatternFile},
      {"decoded while calculating", RNgcImageSource::File(png), PatternFile},
      {"plateaus", RNgcImageSource::File(rowsFile), rowsPattern},
  };
  for (const ngcfast::TTileOverride tiles :
       {ngcfast::TTileOverride{}, ngcfast::TTileOverride{16, 8, 0, 0},
        ngcfast::TTileOverride{0, 0, 32, 32}})
    for (const RCase& c : cases) {
      ngcfast::SetTileOverride(tiles);
      RNgcRequest request;
      request.Main = c.Main;
      request.Pattern = RNgcImageSource::File(c.Pattern);
      request.Mode = TNgcResultMode::Peaks;
      request.MinScore = 0.2;
      request.MaxOverlap = 1.0;
      request.Results = 1000;
      const RNgcResult sparse = RunNgcJob(request);
      request.KeepScores = true;
      const RNgcResult kept = RunNgcJob(request);
      ngcfast::SetTileOverride({});
      EXPECT_GT(kept.Matches.size(), 2u) << c.Name;
      EXPECT_EQ(sparse.Matches, kept.Matches)
          << c.Name << ", tiles " << tiles.DirectW << " " << tiles.FftNx;
      EXPECT_TRUE(sparse.Scores.Empty()) << c.Name;
    }

  // A 3 x 3 pattern on noise above a minimum of 0.01, in tiles of 4 x 2 positions: nearly every
  // tile has a candidate, more than the collector keeps; the scores are computed again and kept,
  // and the list is the same.
  const TGray noise = ngctest::Noise(160, 120, 21);
  RNgcRequest request;
  request.Main = RNgcImageSource::Gray(Bitmap(noise));
  request.Pattern = RNgcImageSource::Gray(Bitmap(ngctest::Noise(3, 3, 22)));
  request.Mode = TNgcResultMode::Peaks;
  request.MinScore = 0.01;
  request.MaxOverlap = 1.0;
  request.Results = 10000;
  ngcfast::SetTileOverride({4, 2, 0, 0});
  const RNgcResult again = RunNgcJob(request);
  request.KeepScores = true;
  const RNgcResult kept = RunNgcJob(request);
  ngcfast::SetTileOverride({});
  EXPECT_FALSE(again.Scores.Empty());
  EXPECT_GT(kept.Matches.size(), 1000u);
  EXPECT_EQ(again.Matches, kept.Matches);
}

TEST_F(NgcJobTest, PeakOptionsOutOfRangeAreRefusedBeforeReading) {
  for (const auto& [minScore, maxOverlap] :
       {std::pair{1.5, 0.25}, {-2.0, 0.25}, {0.5, 1.5}, {0.5, -0.5}, {std::nan(""), 0.25}}) {
    RNgcRequest request;
    request.Main = RNgcImageSource::File(Dir + QStringLiteral("none.bmp"));
    request.Pattern = RNgcImageSource::File(PatternFile);
    request.Mode = TNgcResultMode::Peaks;
    request.MinScore = minScore;
    request.MaxOverlap = maxOverlap;
    EXPECT_THROW(RunNgcJob(request), EAssertionFailed) << minScore << " " << maxOverlap;
  }
}

TEST_F(NgcJobTest, ErrorsCarryTheirFileAndReasonAndShowNothing) {
  const QString junk = tarn::test::PutFile(Dir + QStringLiteral("junk.png"), "not an image");
  const QString missing = Dir + QStringLiteral("none.bmp");
  const struct {
    const char* Name;
    QString Main, Pattern, File, Reason;
  } cases[] = {
      {"missing main", missing, PatternFile, missing, QStringLiteral("the file does not exist")},
      {"no pattern name", MainFile, QString(), QString(), QStringLiteral("no file name given")},
      {"a folder as pattern", MainFile, Dir, Dir, QStringLiteral("the file does not exist")},
      {"undecodable pattern", MainFile, junk, junk, QStringLiteral("EInvalidGraphic: ")},
  };
  const TLogCapture log;
  const TMessageBoxCapture boxes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RNgcRequest request;
    request.Main = RNgcImageSource::File(c.Main);
    request.Pattern = RNgcImageSource::File(c.Pattern);
    try {
      RunNgcJob(request);
      ADD_FAILURE() << "no error";
    } catch (const EImageLoadError& e) {
      EXPECT_EQ(e.FileName(), c.File);
      EXPECT_TRUE(e.Reason().startsWith(c.Reason)) << e.Reason().toStdString();
      EXPECT_TRUE(e.Message().contains(c.File)) << e.Message().toStdString();
    }
  }
  EXPECT_EQ(log.Count(), 0);
  EXPECT_EQ(boxes.Count(), 0);
  EXPECT_EQ(QDir(Dir).entryList(QDir::Files).size(), 3);
}

TEST_F(NgcJobTest, CancelBeforeAndDuringTheCalculation) {
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "during" : "before");
    std::atomic<bool> cancel{!during};
    int calls = 0;
    RNgcRequest request;
    request.Main = RNgcImageSource::File(MainFile);
    request.Pattern = RNgcImageSource::File(PatternFile);
    // The reference engine reports every row, so the flag set at the first report is read
    // before the next row.
    request.Engine = ceReference;
    request.Cancel = &cancel;
    request.OnProgress = [&](int, int) {
      ++calls;
      cancel = true;
    };
    EXPECT_THROW(RunNgcJob(request), ENgcCancelled);
    EXPECT_EQ(calls, during ? 1 : 0);
  }
}

// The map file named in the request is replaced only by a complete map: a run that fails, on
// any engine, leaves the old file as it was and nothing beside it; a file that cannot be made
// is the save's error, with its name.
TEST_F(NgcJobTest, TheMapFileIsReplacedOnlyByACompleteMap) {
  const QString file = Dir + QStringLiteral("out/map.bmp");
  ASSERT_TRUE(QDir().mkpath(Dir + QStringLiteral("out")));
  tarn::test::PutFile(file, "old map");
  std::atomic<bool> cancel{false};
  for (const TCorrelEngine engine : {ceAuto, ceReference}) {
    RNgcRequest request;
    request.Main = RNgcImageSource::File(MainFile);
    request.Pattern = RNgcImageSource::File(PatternFile);
    request.Engine = engine;
    request.MapFile = file;
    // the reference engine reports each row: cancelled within the calculation
    cancel = engine == ceAuto;
    request.Cancel = &cancel;
    request.OnProgress = [&](int, int) { cancel = true; };
    EXPECT_THROW(RunNgcJob(request), ENgcCancelled);
    cancel = false;
    request.Pattern = RNgcImageSource::File(Dir + QStringLiteral("none.bmp"));
    EXPECT_THROW(RunNgcJob(request), EImageLoadError);
    EXPECT_EQ(tarn::test::FileBytes(file), QByteArray("old map"));
    EXPECT_EQ(QDir(Dir + QStringLiteral("out")).entryList(QDir::Files), QStringList{"map.bmp"});
  }

  // a PNG is saved as SaveNgcImage saves it
  RNgcRequest request;
  request.Main = RNgcImageSource::File(MainFile);
  request.Pattern = RNgcImageSource::File(PatternFile);
  request.MapFile = Dir + QStringLiteral("out/map.png");
  const RNgcResult result = RunNgcJob(request);
  EXPECT_TRUE(result.MapSaved);
  SaveNgcImage(result.Map(), Dir + QStringLiteral("saved.png"));
  EXPECT_TRUE(tarn::test::FileBytes(request.MapFile) ==
              tarn::test::FileBytes(Dir + QStringLiteral("saved.png")));

  for (const QString& missing :
       {Dir + QStringLiteral("no/map.bmp"), Dir + QStringLiteral("no/map.png")}) {
    request.MapFile = missing;
    try {
      RunNgcJob(request);
      ADD_FAILURE() << "no error";
    } catch (const ENgcSaveError& e) {
      EXPECT_EQ(e.FileName(), missing);
      EXPECT_TRUE(e.Message().contains(QStringLiteral("No such file or directory")))
          << e.Message().toStdString();
    }
  }
  EXPECT_FALSE(QFile::exists(Dir + QStringLiteral("no")));
}

TEST_F(NgcJobTest, ProgressEndsAtTheMapsHeight) {
  for (const TCorrelEngine engine : {ceAuto, ceReference}) {
    std::vector<std::pair<int, int>> calls;
    RNgcRequest request;
    request.Main = RNgcImageSource::File(MainFile);
    request.Pattern = RNgcImageSource::File(PatternFile);
    request.Engine = engine;
    request.OnProgress = [&](int Done, int Total) { calls.emplace_back(Done, Total); };
    RunNgcJob(request);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(100, 100));
    for (std::size_t i = 1; i < calls.size(); ++i)
      EXPECT_LE(calls[i - 1].first, calls[i].first);
  }
}

TEST_F(NgcJobTest, LoaderWarningsBecomeNotes) {
  QImage colour(150, 100, QImage::Format_RGB32);
  colour.fill(qRgb(90, 140, 30));
  const QString jpeg = Dir + QStringLiteral("main.jpg");
  ASSERT_TRUE(colour.save(jpeg, "JPEG"));
  const TLogCapture log;
  RNgcRequest request;
  request.Main = RNgcImageSource::File(jpeg);
  request.Pattern = RNgcImageSource::File(PatternFile);
  const RNgcResult result = RunNgcJob(request);
  EXPECT_EQ(result.Notes, QStringList{QStringLiteral("FastJpg not available!")});
  EXPECT_EQ(log.Count(), 0);
}

TEST_F(NgcJobTest, MeasuredPlansAreReported) {
  RNgcRequest request;
  request.Main = RNgcImageSource::File(MainFile);
  request.Pattern = RNgcImageSource::File(PatternFile);
  request.MeasurePlans = true;
  const RNgcResult result = RunNgcJob(request);
  ASSERT_TRUE(result.PlansMeasured.has_value());
}

TEST_F(NgcJobTest, SaveNgcImageWritesBmpOrPngByTheName) {
  const std::shared_ptr<TBitmap> image = Bitmap(Scene());
  SaveNgcImage(*image, Dir + QStringLiteral("map.PNG"));
  QImage png(Dir + QStringLiteral("map.PNG"), "PNG");
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(qGray(png.pixel(31, 21)), Scene().At(31, 21));

  SaveNgcImage(*image, Dir + QStringLiteral("map.bmp"));
  TBitmap back;
  back.LoadFromFile(Dir + QStringLiteral("map.bmp"));
  EXPECT_TRUE(SamePixels(back, *image));

  EXPECT_THROW(SaveNgcImage(*image, Dir + QStringLiteral("no/such/folder/map.png")), Exception);
  EXPECT_FALSE(QFile::exists(Dir + QStringLiteral("no")));
}

namespace {

// A colour photo stand-in, large enough for many bands of rows: smooth shades and fine texture,
// with a copy of the pattern cut from it pasted lower down (below the first bands of rows).
QImage Photo(int W, int H) {
  QImage image(W, H, QImage::Format_RGB32);
  std::uint32_t s = 12345;
  for (int y = 0; y < H; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < W; ++x) {
      s = s * 1664525u + 1013904223u;
      const int n = int(s >> 28);
      row[x] = qRgb((x * 255 / W + n) & 255, (y * 255 / H + 2 * n) & 255, ((x + y) / 3 + n) & 255);
    }
  }
  return image;
}

// Where the main image is decoded while the job runs (a PNG or JPEG file) and the same job on
// the gray image read before: every output the same.
// The streamed job also writes its map to a BMP file while it makes it: the file holds the map.
void ExpectSameAsWholeImage(const RNgcRequest& Streamed) {
  RNgcRequest whole = Streamed;
  QStringList notes;
  whole.Main = RNgcImageSource::Gray(ReadGraphicGray(Streamed.Main.FileName, &notes));
  RNgcRequest streamed = Streamed;
  streamed.MapFile = tarn::test::NewTempFolder() + QStringLiteral("map.bmp");
  const RNgcResult a = RunNgcJob(streamed);
  const RNgcResult b = RunNgcJob(whole);
  // peaks mode makes no map unless asked for one
  EXPECT_EQ(a.MapSaved, Streamed.Mode == TNgcResultMode::Regions);
  EXPECT_EQ(QFile::exists(streamed.MapFile), a.MapSaved);
  if (a.MapSaved) {
    EXPECT_TRUE(tarn::test::FileBytes(streamed.MapFile) == a.Map().SaveToBytes());
  }
  EXPECT_TRUE(SamePixels(a.MainImage(), b.MainImage()));
  EXPECT_TRUE(SamePixels(a.Map(), b.Map()));
  EXPECT_TRUE(SamePixels(a.RegionImage(), b.RegionImage()));
  EXPECT_EQ(a.Map().Palette().Entries(), b.Map().Palette().Entries());
  EXPECT_EQ(a.Regions, b.Regions);
  EXPECT_EQ(a.Engine->Regions ? a.Engine->Regions->Count() : -1,
            b.Engine->Regions ? b.Engine->Regions->Count() : -1);
  ASSERT_EQ(a.Matches.size(), b.Matches.size());
  for (std::size_t i = 0; i < a.Matches.size(); ++i) {
    EXPECT_EQ(a.Matches[i].Score, b.Matches[i].Score);
    EXPECT_EQ(a.Matches[i].SubX, b.Matches[i].SubX);
    EXPECT_EQ(a.Matches[i].SubY, b.Matches[i].SubY);
  }
  ASSERT_EQ(a.Scores.Width(), b.Scores.Width());
  ASSERT_EQ(a.Scores.Height(), b.Scores.Height());
  for (int y = 0; y < a.Scores.Height(); ++y)
    for (int x = 0; x < a.Scores.Width(); ++x)
      ASSERT_EQ(a.Scores.At(x, y), b.Scores.At(x, y)) << x << "," << y;
  EXPECT_EQ(a.Notes, notes + b.Notes);
}

} // namespace

TEST_F(NgcJobTest, AMainImageDecodedWhileMatchedGivesTheResultOfTheWholeImage) {
  const QImage photo = Photo(260, 900);
  const QString png = Dir + QStringLiteral("photo.png"), jpeg = Dir + QStringLiteral("photo.jpg");
  const QString grayPng = Dir + QStringLiteral("gray.png");
  ASSERT_TRUE(photo.save(png, "PNG"));
  ASSERT_TRUE(photo.save(jpeg, "JPEG", 90));
  ASSERT_TRUE(photo.convertToFormat(QImage::Format_Grayscale8).save(grayPng, "PNG"));
  // A small pattern goes the direct way, a large one through FFT tiles; one flat, one taller
  // than the image.
  const QString small = Dir + QStringLiteral("small.png"),
                large = Dir + QStringLiteral("large.png");
  const QString flat = Dir + QStringLiteral("flat.png"), tall = Dir + QStringLiteral("tall.png");
  ASSERT_TRUE(photo.copy(40, 600, 12, 10).save(small, "PNG"));
  ASSERT_TRUE(photo.copy(30, 500, 90, 120).save(large, "PNG"));
  QImage level(20, 20, QImage::Format_RGB32);
  level.fill(qRgb(90, 90, 90));
  ASSERT_TRUE(level.save(flat, "PNG"));
  ASSERT_TRUE(photo.copy(0, 0, 20, 900).scaled(20, 1000).save(tall, "PNG"));
  {
    const std::unique_ptr<TBitmap> main = ReadGraphicGray(png);
    EXPECT_EQ(
        ngcfast::DescribeEngine(NgcView(*main), NgcView(*ReadGraphicGray(small)), {}).substr(0, 6),
        "direct");
    EXPECT_EQ(
        ngcfast::DescribeEngine(NgcView(*main), NgcView(*ReadGraphicGray(large)), {}).substr(0, 3),
        "fft");
  }
  const struct {
    const char* Name;
    QString Main, Pattern;
    int Threads;
    TCorrelEngine Engine;
    TNgcResultMode Mode;
  } cases[] = {
      {"png, direct, 1 thread", png, small, 1, ceAuto, TNgcResultMode::Regions},
      {"png, direct, 2 threads", png, small, 2, ceAuto, TNgcResultMode::Regions},
      {"png, fft, 1 thread", png, large, 1, ceAuto, TNgcResultMode::Regions},
      {"png, fft, 2 threads, peaks", png, large, 2, ceAuto, TNgcResultMode::Peaks},
      {"jpeg, direct, 2 threads, peaks", jpeg, small, 2, ceAuto, TNgcResultMode::Peaks},
      {"jpeg, fft, 2 threads", jpeg, large, 2, ceAuto, TNgcResultMode::Regions},
      {"gray png, fft, 2 threads", grayPng, large, 2, ceAuto, TNgcResultMode::Regions},
      {"reference engine", jpeg, small, 2, ceReference, TNgcResultMode::Regions},
      {"flat pattern", png, flat, 2, ceAuto, TNgcResultMode::Regions},
      {"pattern taller than the image", png, tall, 2, ceAuto, TNgcResultMode::Regions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RNgcRequest request;
    request.Main = RNgcImageSource::File(c.Main);
    request.Pattern = RNgcImageSource::File(c.Pattern);
    request.Threads = c.Threads;
    request.Engine = c.Engine;
    request.Mode = c.Mode;
    request.MinScore = 0.3;
    request.Results = 20;
    request.Brightness = 190;
    ExpectSameAsWholeImage(request);
  }
  // freed buffers are made anew for the next calculation
  RNgcRequest request;
  request.Main = RNgcImageSource::File(png);
  request.Pattern = RNgcImageSource::File(large);
  request.ReleaseBuffers = true;
  request.DrawBoxes = true;
  ExpectSameAsWholeImage(request);
  ExpectSameAsWholeImage(request);
}

// A main image whose data is damaged or ends within its rows, while the calculation already
// works on the rows above: the job ends with the reason the loader gives for the file, on every
// thread count, and hands back nothing; the main image's error comes before the pattern's.
TEST_F(NgcJobTest, ADecoderErrorWithinTheMainImageEndsTheJobWithItsReason) {
  const QImage photo = Photo(260, 900);
  QByteArray png, jpeg;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "PNG"));
  }
  {
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(photo.save(&buffer, "JPEG", 90));
  }
  QByteArray damaged = png;
  const qsizetype at = png.lastIndexOf("IDAT") + 30;
  for (qsizetype i = at; i < at + 40; ++i)
    damaged[i] = char(damaged[i] ^ 0x5A);
  const QString pattern = Dir + QStringLiteral("large.png");
  ASSERT_TRUE(photo.copy(30, 100, 90, 120).save(pattern, "PNG"));
  const struct {
    const char* Name;
    QByteArray Data;
    const char* Suffix;
  } files[] = {
      {"png cut in its header", png.left(30), ".png"},
      {"png cut in its rows", png.left(png.size() * 2 / 3), ".png"},
      {"png damaged in its rows", damaged, ".png"},
      {"jpeg cut in its rows", jpeg.left(jpeg.size() * 2 / 3), ".jpg"},
  };
  const TLogCapture log;
  ASSERT_TRUE(QDir().mkpath(Dir + QStringLiteral("out")));
  for (const auto& f : files)
    for (const int threads : {1, 2})
      for (const bool missingPattern : {false, true}) {
        SCOPED_TRACE(std::string(f.Name) + ", threads " + std::to_string(threads) +
                     (missingPattern ? ", no pattern" : ""));
        const QString file =
            tarn::test::PutFile(Dir + QStringLiteral("bad") + QLatin1String(f.Suffix), f.Data);
        QString expected;
        try {
          ReadGraphicGray(file);
        } catch (const EImageLoadError& e) {
          expected = e.Reason();
        }
        ASSERT_FALSE(expected.isEmpty());
        RNgcRequest request;
        request.Main = RNgcImageSource::File(file);
        request.Pattern =
            RNgcImageSource::File(missingPattern ? Dir + QStringLiteral("none.png") : pattern);
        request.Threads = threads;
        // bands of the map written to the file before the error are not left behind
        request.MapFile = Dir + QStringLiteral("out/map.bmp");
        try {
          RunNgcJob(request);
          ADD_FAILURE() << "no error";
        } catch (const EImageLoadError& e) {
          EXPECT_EQ(e.FileName(), file);
          EXPECT_EQ(e.Reason(), expected);
        }
        EXPECT_TRUE(QDir(Dir + QStringLiteral("out")).isEmpty());
        QFile::remove(file);
      }
  EXPECT_EQ(log.Count(), 0);
}

// A cancel that comes while the main image is still being decoded ends the job at once, and the
// decoder with it.
TEST_F(NgcJobTest, CancelWhileTheMainImageIsDecoded) {
  const QImage photo = Photo(1500, 2500);
  const QString png = Dir + QStringLiteral("big.png");
  ASSERT_TRUE(photo.save(png, "PNG", 90));
  const QString pattern = Dir + QStringLiteral("p.png");
  ASSERT_TRUE(photo.copy(100, 2000, 40, 30).save(pattern, "PNG"));
  for (const int threads : {1, 2}) {
    std::atomic<bool> cancel{false};
    RNgcRequest request;
    request.Main = RNgcImageSource::File(png);
    request.Pattern = RNgcImageSource::File(pattern);
    request.Threads = threads;
    request.Cancel = &cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel = true;
    });
    EXPECT_THROW(RunNgcJob(request), ENgcCancelled);
    canceller.join();
  }
}

TEST(FormatElapsed, GeneralFormatWithTheGivenSeparator) {
  const QString dot = QStringLiteral(".");
  const struct {
    long long Ms;
    const char* Text;
  } table[] = {
      {0, "0ms"},
      {523, "523ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1234, "1.234s"},
      {1500, "1.5s"},
      {65432, "65.43s"},
      {99999, "100s"},
      {9999000, "9999s"},
      {12345678, "1.235E04s"},
      {10000000, "1E04s"},
      {-5, "-5ms"},
      {-123456, "-1.235E05ms"},
  };
  for (const auto& t : table)
    EXPECT_EQ(FormatElapsed(t.Ms, dot), QString::fromLatin1(t.Text)) << t.Ms;
  EXPECT_EQ(FormatElapsed(1234, QStringLiteral(",")), QStringLiteral("1,234s"));
  EXPECT_EQ(FormatElapsed(12345678, QStringLiteral(",")), QStringLiteral("1,235E04s"));
  EXPECT_EQ(FormatGeneral4(0.000015, dot), QStringLiteral("1.5E-05"));
}
