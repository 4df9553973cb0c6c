// The matching job as a table: requests in (files and pixels, engines, counts, boxes), results out,
// checked against the engine's own steps run by hand; errors with their reasons; cancel before and
// during a calculation; progress up to the map's height.

#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cGraphLoader.h"
#include "cbLogHook.h"
#include "ngcCorrelTestUtil.h"
#include "ngcJob.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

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
  EXPECT_TRUE(SamePixels(peaks.Map(), regions.Map()));
  ASSERT_EQ(peaks.Matches.size(), 2u);
  EXPECT_EQ(peaks.Matches[0].X, 30);
  EXPECT_EQ(peaks.Matches[0].Y, 20);
  EXPECT_EQ(peaks.Matches[0].Score, 1.0);
  EXPECT_EQ(peaks.Matches[1].X, 100);
  EXPECT_EQ(peaks.Matches[1].Y, 60);
  EXPECT_GT(peaks.Matches[1].Score, 0.99);
  for (const RNgcMatch& m : peaks.Matches) {
    EXPECT_EQ(m.Score, peaks.Scores.At(m.X, m.Y));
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

  request.Results = 1;
  EXPECT_EQ(RunNgcJob(request).Matches.size(), 1u);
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
