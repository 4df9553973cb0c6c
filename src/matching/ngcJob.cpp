#include "ngcJob.h"

#include "BmpCodec.h"
#include "FileUtils.h"
#include "Ticks.h"
#include "ValueForms.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"

#include <QFileInfo>
#include <QLocale>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

void ValidateNgcView(const TNgcImage& View) {
  Assert(View.Bits && View.Width > 0 && View.Height > 0 && View.Stride >= View.Width,
         QStringLiteral("An image given as pixels must have pixels, in rows that do not overlap"));
}

void AssignNgcView(TBitmap& Target, const TNgcImage& View) {
  ValidateNgcView(View);
  TBitmap gray;
  gray.SetPalette(GrayRamp256());
  gray.SetPixelFormat(pf8bit);
  gray.SetSize(View.Width, View.Height);
  for (int y = 0; y < View.Height; ++y)
    std::memcpy(gray.ScanLine(y), View.Bits + y * View.Stride, static_cast<size_t>(View.Width));
  Target.Swap(gray);
}

namespace {

using TClock = std::chrono::steady_clock;

bool IsPngName(const QString& FileName) {
  return QFileInfo(FileName).suffix().toLower() == QLatin1String("png");
}

// Runs Step, a part of saving the map to File: its errors become ENgcSaveError.
template <typename TStep> void Saving(const QString& File, TStep&& Step) {
  try {
    Step();
  } catch (const ENgcSaveError&) {
    throw;
  } catch (const Exception& e) {
    throw ENgcSaveError(File, e);
  }
}

// Raised where a calculation waits for rows the decoder will never deliver: the job replaces it
// with the decoder's own error.
class EMainRowsMissing : public Exception {
public:
  EMainRowsMissing() : Exception(QStringLiteral("The main image ended before its last row")) {}
  QString ClassName() const override { return QStringLiteral("EMainRowsMissing"); }
};

// A main image decoded on a thread of its own while the calculation works on the rows above:
// the thread gives Main its size, format and palette first, and tells the waiting threads as each
// band of rows is final. After that it never touches those rows again, so the calculation may
// read them. The thread is joined on every path: a cancel, or the end of this object, stops it
// at its next band.
class TStreamedMain {
public:
  TStreamedMain(std::unique_ptr<TGrayImageReader> Reader, TBitmap& Main,
                const std::atomic<bool>* Cancel)
      : FReader(std::move(Reader)), FMain(Main), FCancel(Cancel) {
    FThread = std::thread(&TStreamedMain::Decode, this);
  }
  ~TStreamedMain() {
    FStop = true;
    Join();
  }
  TStreamedMain(const TStreamedMain&) = delete;
  TStreamedMain& operator=(const TStreamedMain&) = delete;

  // Returns once the top Rows rows of the image (0: its size and palette) are final; raises
  // ENgcCancelled when the job is cancelled meanwhile, EMainRowsMissing when the decoding ended
  // without them.
  void WaitForRows(int Rows) {
    std::unique_lock<std::mutex> guard(FLock);
    while (FRows < Rows) {
      // A cancel first: the decoder may have ended because it saw the cancel itself.
      CheckNgcCancel(FCancel);
      if (FEnded)
        throw EMainRowsMissing();
      // A cancel flag is set without a notification: it is looked at a few times a second.
      FChanged.wait_for(guard, std::chrono::milliseconds(20));
    }
  }

  // Waits for the end of the decoding: raises the decoder's error, if it ended with one.
  void Finish() {
    Join();
    if (FError)
      std::rethrow_exception(FError);
  }

  // When the last row became final (after Finish).
  TClock::time_point DecodedAt() const { return FDecodedAt; }
  // The notes of the main image (after Finish).
  const QStringList& Notes() const { return FReader->Notes(); }

private:
  void Decode() {
    try {
      FReader->Decode(FMain, [this](int Rows) { Publish(Rows); });
    } catch (...) {
      FError = std::current_exception();
    }
    std::lock_guard<std::mutex> guard(FLock);
    FEnded = true;
    FDecodedAt = TClock::now();
    FChanged.notify_all();
  }

  void Publish(int Rows) {
    if (FStop)
      throw ENgcCancelled(); // nobody waits for the result any more
    CheckNgcCancel(FCancel);
    std::lock_guard<std::mutex> guard(FLock);
    FRows = Rows;
    FChanged.notify_all();
  }

  void Join() {
    if (FThread.joinable())
      FThread.join();
  }

  std::unique_ptr<TGrayImageReader> FReader;
  TBitmap& FMain;
  const std::atomic<bool>* FCancel;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::condition_variable FChanged;
  int FRows = -1; // rows final; -1 until the bitmaps have their size
  bool FEnded = false;
  TClock::time_point FDecodedAt;
  std::exception_ptr FError;
  std::thread FThread;
};

} // namespace

std::unique_ptr<TBitmap> ReadNgcSource(const RNgcImageSource& Source, QStringList& Notes) {
  if (Source.IsView()) {
    auto copy = std::make_unique<TBitmap>();
    AssignNgcView(*copy, Source.View);
    return copy;
  }
  if (Source.Bitmap) {
    Assert(Source.Bitmap->PixelFormat() == pf8bit,
           QStringLiteral("An image given as pixels must be 8-bit gray"));
    auto copy = std::make_unique<TBitmap>();
    copy->Assign(Source.Bitmap.get());
    return copy;
  }
  return ReadGraphicGray(Source.FileName, &Notes);
}

RNgcResult RunNgcJob(const RNgcRequest& Request) {
  RangeCheck(Request.Brightness, 0, 255);
  Assert(Request.Results >= 0, QStringLiteral("The number of results cannot be negative"));
  const bool peaks = Request.Mode == TNgcResultMode::Peaks;
  const RNgcPeakOptions peakOptions{Request.MinScore, Request.MaxOverlap, Request.Results};
  if (peaks)
    CheckPeakOptions(peakOptions);
  if (NgcRequestNeedsSet(Request))
    return RunNgcSetJob(Request);

  RNgcResult result;
  auto engine = std::make_unique<TCorrel2>();
  engine->SetEngine(Request.Engine);
  engine->SetThreads(Request.Threads);
  engine->SetCancel(Request.Cancel);
  engine->OnProgress = Request.OnProgress;

  // Peaks are read from the scores: without a map to keep or to show, no map bytes are made.
  const bool mapWanted =
      !peaks || Request.KeepMaps || Request.Preview || Request.Engine == ceReference;
  engine->SetMapWanted(mapWanted);

  // A BMP map goes to its file band by band while it is made; a PNG is encoded once it is whole.
  const bool saveMap = mapWanted && !Request.MapFile.isEmpty();
  std::unique_ptr<TBmpFileWriter> mapFile;
  if (saveMap && !IsPngName(Request.MapFile)) {
    Saving(Request.MapFile, [&] { mapFile = std::make_unique<TBmpFileWriter>(Request.MapFile); });
    engine->SetMapRowsFinal([&mapFile, &engine, &Request](int Rows) {
      Saving(Request.MapFile, [&] { mapFile->RowsFinal(*engine->OutputBMP, Rows); });
    });
  }

  // Boxes are drawn on a main image of the engine's own; otherwise a view is read in place.
  const bool mainInPlace = Request.Main.IsView() && !Request.DrawBoxes;
  CheckNgcCancel(Request.Cancel);
  // A PNG or JPEG main image is decoded on a thread of its own while the pattern is read and the
  // calculation works on the rows already there (not under a preview, which shows the whole map
  // while it grows).
  std::unique_ptr<TGrayImageReader> reader;
  if (!Request.Main.Bitmap && !Request.Main.IsView() && !Request.Preview)
    reader = TGrayImageReader::Open(Request.Main.FileName);
  std::optional<TStreamedMain> streamed;
  QStringList patternNotes;
  if (reader) {
    streamed.emplace(std::move(reader), *engine->MainBMP, Request.Cancel);
    try {
      engine->PatternBMP = ReadNgcSource(Request.Pattern, patternNotes);
      streamed->WaitForRows(0);
    } catch (...) {
      // The main image's error comes first, as when the images are read one after the other.
      if (!Request.Cancel || !Request.Cancel->load())
        streamed->Finish();
      throw;
    }
    engine->SetMainRows([&streamed](int Rows) { streamed->WaitForRows(Rows); });
  } else if (mainInPlace) {
    ValidateNgcView(Request.Main.View);
    engine->SetMainView(Request.Main.View);
    CheckNgcCancel(Request.Cancel);
    engine->PatternBMP = ReadNgcSource(Request.Pattern, result.Notes);
  } else {
    engine->MainBMP = ReadNgcSource(Request.Main, result.Notes);
    CheckNgcCancel(Request.Cancel);
    engine->PatternBMP = ReadNgcSource(Request.Pattern, result.Notes);
  }
  const TNgcImage mainView = engine->MainView();
  CheckNgcCancel(Request.Cancel);

  if (Request.MeasurePlans) {
    try {
      result.PlansMeasured = engine->MeasureFftPlans();
    } catch (const Exception& e) {
      throw ENgcPlanError(e.Describe());
    }
  }

  const int positionsW = mainView.Width - engine->PatternBMP->Width() + 1;
  const int positionsH = mainView.Height - engine->PatternBMP->Height() + 1;
  const auto keepAllScores = [&] {
    result.Scores =
        positionsW > 0 && positionsH > 0 ? TNgcScoreMap(positionsW, positionsH) : TNgcScoreMap();
    engine->SetScoreTarget(result.Scores.Target());
  };
  // Peaks are read from the tiles of scores as the calculation makes them, without a score of
  // every position (4 bytes each), where nobody wants those; with a minimum of 0 or below nearly
  // every flat window would be a candidate (all of them scoring 0).
  std::optional<TNgcPeakCollector> collector;
  if (peaks && !Request.KeepScores && Request.MinScore > 0 && Request.Engine != ceReference &&
      positionsW > 0 && positionsH > 0) {
    collector.emplace(positionsW, positionsH, Request.MinScore);
    engine->SetScoreTiles([&collector](const TNgcScoreTile& Tile) { collector->Add(Tile); });
  } else if (peaks || Request.KeepScores) {
    keepAllScores();
  }

  TStopwatch clock = TStopwatch::StartNew();
  if (streamed) {
    const TClock::time_point start = TClock::now();
    try {
      engine->CalculateNGC(Request.Preview);
    } catch (...) {
      streamed->Finish(); // the decoder's error, when it had one
      throw;
    }
    streamed->Finish();
    engine->SetMainRows({});
    // The calculation's time is what it takes beyond reading the main image.
    const auto calculated = TClock::now() - std::max(start, streamed->DecodedAt());
    result.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(calculated).count();
    result.Notes = streamed->Notes() + patternNotes;
  } else {
    engine->CalculateNGC(Request.Preview);
    result.ElapsedMs = clock.ElapsedMilliseconds();
  }
  engine->SetScoreTarget({});
  engine->SetScoreTiles({});
  engine->SetMapRowsFinal({});
  std::vector<RNgcMatch> listed;
  if (collector && !collector->Finish(listed)) {
    // More candidates than the collector keeps (most positions at or above a low minimum): the
    // scores once more, every one kept.
    collector.reset();
    const TStopwatch again = TStopwatch::StartNew();
    keepAllScores();
    engine->SetMapWanted(false); // the map, when wanted, is there already
    engine->CalculateNGC(nullptr);
    engine->SetScoreTarget({});
    result.ElapsedMs += again.ElapsedMilliseconds();
  }
  result.ElapsedText = FormatElapsed(result.ElapsedMs, QLocale::system().decimalPoint());
  if (Request.ReleaseBuffers)
    ReleaseNgcBuffers();
  // The map file replaces the old one once the whole job has succeeded.
  const auto commitMap = [&] {
    if (!saveMap)
      return;
    Saving(Request.MapFile, [&] {
      if (mapFile)
        mapFile->Commit(*engine->OutputBMP);
      else
        SaveNgcImage(*engine->OutputBMP, Request.MapFile);
    });
    result.MapSaved = true;
  };

  if (peaks) {
    const TNgcImage pattern = NgcView(*engine->PatternBMP);
    if (collector) {
      result.Matches =
          peakOptions.MaxCount == 0
              ? std::vector<RNgcMatch>()
              : SuppressNgcPeaks(listed, {{engine->BorderW(), engine->BorderH()}}, peakOptions);
      RefineNgcMatches(mainView, pattern, *collector, result.Matches);
    } else {
      result.Matches =
          FindNgcPeaks(result.Scores, engine->BorderW(), engine->BorderH(), peakOptions);
      RefineNgcMatches(mainView, pattern, result.Scores, result.Matches);
    }
    if (Request.DrawBoxes)
      DrawMatchBoxes(*engine, result.Matches);
    commitMap();
    engine->SetMainView({}); // the caller's memory is not the result's
    result.Engine = std::move(engine);
    return result;
  }

  RankRegions(*engine, Request.Brightness, Request.KeepRegionImage);
  // Every region reaches the brightness, so a threshold one below it boxes the listed ones.
  if (Request.DrawBoxes)
    engine->DrawBoxes(nullptr, Request.Brightness - 1, Request.Results);
  for (int i = 0; i < Request.Results && i < engine->Regions->Count(); ++i)
    result.Regions.push_back(*engine->Regions->Items(i));
  commitMap();

  engine->SetMainView({});
  result.Engine = std::move(engine);
  return result;
}

void DrawMatchBoxes(TCorrel2& Engine, const std::vector<RNgcMatch>& Matches, int MaxBoxes) {
  std::vector<RNgcBox> boxes;
  for (std::size_t i = 0; i < Matches.size() && static_cast<int>(i) < MaxBoxes; ++i)
    boxes.push_back({Matches[i].X, Matches[i].Y, Engine.BorderW(), Engine.BorderH()});
  DrawNgcBoxes(*Engine.MainBMP, boxes);
}

void DrawNgcBoxes(TBitmap& Main, const std::vector<RNgcBox>& Boxes) {
  Main.SetPixelFormat(pf32bit);
  TCanvas& canvas = Main.Canvas();
  canvas.Pen().SetColor(RGB(255, 0, 0));
  canvas.Brush().SetStyle(bsClear);
  for (const RNgcBox& box : Boxes)
    canvas.Rectangle(box.X, box.Y, box.X + box.W, box.Y + box.H);
}

void RankRegions(TCorrel2& Engine, int Brightness, bool KeepImage) {
  if (!KeepImage) {
    Engine.FindRegions(Brightness);
    return;
  }
  Engine.CopyBrightPixels(Brightness);
  Engine.GetRegions();
  Engine.ShowPixels();
}

void SaveNgcImage(const TBitmap& Bitmap, const QString& FileName) {
  if (!IsPngName(FileName)) {
    Bitmap.SaveToFile(FileName);
    return;
  }
  WriteFileAtomically(FileName, EncodePng(Bitmap));
}

QString MatchLine(const RNgcMatch& M, const QString& Fields) {
  QString line = QStringLiteral(" Score= %1  X= %2  Y= %3  SubX= %4  SubY= %5")
                     .arg(M.Score, 0, 'f', 4)
                     .arg(M.X)
                     .arg(M.Y)
                     .arg(M.SubX, 0, 'f', 3)
                     .arg(M.SubY, 0, 'f', 3) +
                 Fields;
  if (M.Edge)
    line += QStringLiteral("  Edge");
  return line;
}

QString FormatElapsed(std::int64_t Ms, const QString& DecimalSeparator) {
  if (Ms < 1000)
    return FormatGeneral4(static_cast<double>(Ms), DecimalSeparator) + QStringLiteral("ms");
  return FormatGeneral4(static_cast<double>(Ms) / 1000.0, DecimalSeparator) + QStringLiteral("s");
}

QString FormatGeneral4(double Value, const QString& DecimalSeparator) {
  return FormatGeneral(Value, 4, 2, DecimalSeparator);
}

std::optional<std::vector<double>> ParseNgcAngles(const QString& Text) {
  std::vector<double> angles;
  bool ok = true;
  const auto number = [&](const QString& Item) {
    bool read = false;
    const double v = Item.trimmed().toDouble(&read);
    if (!read || !std::isfinite(v) || std::fabs(v) > 1e6)
      ok = false;
    return v;
  };
  if (Text.trimmed().isEmpty())
    return std::nullopt;
  for (const QString& item : Text.split(u',')) {
    const QStringList range = item.split(u':');
    if (range.size() == 1) {
      angles.push_back(number(item));
    } else if (range.size() == 3) {
      const double start = number(range[0]), stop = number(range[1]), step = number(range[2]);
      if (!ok || !(step > 0) || stop < start || (stop - start) / step > MaxNgcAngles)
        return std::nullopt;
      for (int k = 0; start + k * step < stop - 1e-9; ++k)
        angles.push_back(start + k * step);
    } else {
      return std::nullopt;
    }
    if (!ok || static_cast<int>(angles.size()) > MaxNgcAngles)
      return std::nullopt;
  }
  if (angles.empty())
    return std::nullopt;
  return angles;
}

std::optional<std::vector<TNgcFlip>> ParseNgcFlips(const QString& Text) {
  std::vector<TNgcFlip> flips;
  for (const QString& item : Text.split(u',')) {
    const QString f = item.trimmed().toLower();
    if (f == QLatin1String("h"))
      flips.push_back(TNgcFlip::Horizontal);
    else if (f == QLatin1String("v"))
      flips.push_back(TNgcFlip::Vertical);
    else
      return std::nullopt;
  }
  return flips;
}

QString NgcFlipName(TNgcFlip Flip) {
  switch (Flip) {
  case TNgcFlip::Horizontal:
    return QStringLiteral("h");
  case TNgcFlip::Vertical:
    return QStringLiteral("v");
  case TNgcFlip::None:
    break;
  }
  return QStringLiteral("none");
}

QString NgcPatternFields(int Pattern, double Angle, TNgcFlip Flip, bool Variants) {
  QString text = QStringLiteral("  Pattern= %1").arg(Pattern + 1);
  if (Variants)
    text += QStringLiteral("  Angle= %1  Flip= %2").arg(QString::number(Angle), NgcFlipName(Flip));
  return text;
}
