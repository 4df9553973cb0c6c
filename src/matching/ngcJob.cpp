#include "ngcJob.h"

#include "FileUtils.h"
#include "Ticks.h"
#include "ValueForms.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"

#include <QFileInfo>
#include <QLocale>

#include <cmath>
#include <cstring>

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

  // Boxes are drawn on a main image of the engine's own; otherwise a view is read in place.
  const bool mainInPlace = Request.Main.IsView() && !Request.DrawBoxes;
  CheckNgcCancel(Request.Cancel);
  if (mainInPlace) {
    ValidateNgcView(Request.Main.View);
    engine->SetMainView(Request.Main.View);
  } else {
    engine->MainBMP = ReadNgcSource(Request.Main, result.Notes);
  }
  const TNgcImage mainView = engine->MainView();
  CheckNgcCancel(Request.Cancel);
  engine->PatternBMP = ReadNgcSource(Request.Pattern, result.Notes);
  CheckNgcCancel(Request.Cancel);

  if (Request.MeasurePlans) {
    try {
      result.PlansMeasured = engine->MeasureFftPlans();
    } catch (const Exception& e) {
      throw ENgcPlanError(e.Describe());
    }
  }

  if (peaks || Request.KeepScores) {
    const TBitmap& pattern = *engine->PatternBMP;
    const int w = mainView.Width - pattern.Width() + 1, h = mainView.Height - pattern.Height() + 1;
    result.Scores = w > 0 && h > 0 ? TNgcScoreMap(w, h) : TNgcScoreMap();
    engine->SetScoreTarget(result.Scores.Target());
  }

  TStopwatch clock = TStopwatch::StartNew();
  engine->CalculateNGC(Request.Preview);
  result.ElapsedMs = clock.ElapsedMilliseconds();
  result.ElapsedText = FormatElapsed(result.ElapsedMs, QLocale::system().decimalPoint());
  engine->SetScoreTarget({});

  if (peaks) {
    result.Matches = FindNgcPeaks(result.Scores, engine->BorderW(), engine->BorderH(), peakOptions);
    RefineNgcMatches(mainView, NgcView(*engine->PatternBMP), result.Scores, result.Matches);
    if (Request.DrawBoxes)
      DrawMatchBoxes(*engine, result.Matches);
    engine->SetMainView({}); // the caller's memory is not the result's
    result.Engine = std::move(engine);
    return result;
  }

  RankRegions(*engine, Request.Brightness);
  // Every region reaches the brightness, so a threshold one below it boxes the listed ones.
  if (Request.DrawBoxes)
    engine->DrawBoxes(nullptr, Request.Brightness - 1, Request.Results);
  for (int i = 0; i < Request.Results && i < engine->Regions->Count(); ++i)
    result.Regions.push_back(*engine->Regions->Items(i));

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

void RankRegions(TCorrel2& Engine, int Brightness) {
  Engine.CopyBrightPixels(Brightness);
  Engine.GetRegions();
  Engine.ShowPixels();
}

void SaveNgcImage(const TBitmap& Bitmap, const QString& FileName) {
  if (QFileInfo(FileName).suffix().toLower() != QLatin1String("png")) {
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
