// The matching job for pattern sets: several patterns, masks, turns and flips (see ngcJob.h and
// ngcPatternSet.h). The main image is read once; the patterns and their masks are read and made
// into a set (or a prepared set is taken as it is), matched in one pass per pattern size, and the
// result is listed per pattern (regions) or for all patterns together (peaks: one suppression
// across every pattern and variant, best first).

#include "ngcJob.h"

#include "Ticks.h"
#include "cGraphAlpha.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"

#include <QLocale>

#include <algorithm>
#include <cstring>
#include <map>

namespace {

bool HasSource(const RNgcImageSource& Source) {
  return Source.Bitmap || Source.IsView() || !Source.FileName.isEmpty();
}

// What the request names a source by in its errors.
QString SourceName(const RNgcImageSource& Source, int Pattern) {
  return Source.FileName.isEmpty() ? QStringLiteral("pattern %1").arg(Pattern + 1)
                                   : Source.FileName;
}

// The patterns of the request, Pattern first when it names one.
std::vector<RNgcPatternSource> PatternsOf(const RNgcRequest& Request) {
  std::vector<RNgcPatternSource> patterns;
  if (HasSource(Request.Pattern))
    patterns.push_back({Request.Pattern, Request.PatternMask, Request.PatternAlphaMask});
  patterns.insert(patterns.end(), Request.Patterns.begin(), Request.Patterns.end());
  return patterns;
}

struct TReadPatterns {
  std::vector<std::unique_ptr<TBitmap>> Gray, Masks; // a mask null: none
};

// Reads every pattern and its mask, and checks each mask against its pattern.
TReadPatterns ReadPatterns(const std::vector<RNgcPatternSource>& Patterns, QStringList& Notes,
                           const std::atomic<bool>* Cancel) {
  TReadPatterns read;
  for (size_t i = 0; i < Patterns.size(); ++i) {
    const RNgcPatternSource& source = Patterns[i];
    CheckNgcCancel(Cancel);
    read.Gray.push_back(ReadNgcSource(source.Image, Notes));
    std::unique_ptr<TBitmap> mask;
    QString maskName;
    if (HasSource(source.Mask)) {
      mask = ReadNgcSource(source.Mask, Notes);
      maskName = SourceName(source.Mask, static_cast<int>(i));
    } else if (source.AlphaMask && !source.Image.Bitmap && !source.Image.IsView()) {
      mask = ReadGraphicAlpha(source.Image.FileName);
      maskName = source.Image.FileName + QStringLiteral(" (its alpha channel)");
    }
    if (mask) {
      const TBitmap& gray = *read.Gray.back();
      const QString pattern = SourceName(source.Image, static_cast<int>(i));
      if (mask->Width() != gray.Width() || mask->Height() != gray.Height())
        throw ENgcMaskError(maskName, pattern,
                            QStringLiteral("is %1 x %2 pixels, the pattern %3 x %4")
                                .arg(mask->Width())
                                .arg(mask->Height())
                                .arg(gray.Width())
                                .arg(gray.Height()));
      bool any = false;
      for (int y = 0; y < mask->Height() && !any; ++y)
        for (int x = 0; x < mask->Width() && !any; ++x)
          any = mask->ScanLine(y)[x] != 0;
      if (!any)
        throw ENgcMaskError(maskName, pattern, QStringLiteral("uses no pixel (it is all zero)"));
    }
    read.Masks.push_back(std::move(mask));
  }
  return read;
}

// The lookup of map levels to the map's palette, as TCorrel::CalculateNGC makes it.
std::vector<uint8_t> MapLookup(const TBitmap& Map) {
  std::vector<uint8_t> lut(256);
  const TPalette& palette = Map.Palette();
  for (int b = 0; b < 256; ++b)
    lut[static_cast<size_t>(b)] = static_cast<uint8_t>(
        palette.NearestIndex(std::uint8_t(b), std::uint8_t(b), std::uint8_t(b)));
  return lut;
}

std::unique_ptr<TBitmap> VariantBitmap(const RNgcVariant& V, const TBitmap& Like) {
  // Like's format and palette, not its pixels: a copy of a large main image for a small pattern
  // would cost more than the pattern.
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(Like.PixelFormat());
  bitmap->SetPalette(Like.Palette());
  bitmap->SetSize(V.Width, V.Height);
  for (int y = 0; y < V.Height; ++y)
    std::memcpy(bitmap->ScanLine(y), V.Pixels.data() + static_cast<size_t>(y) * V.Width,
                static_cast<size_t>(V.Width));
  return bitmap;
}

// Peaks mode's list: All (the peaks of every pattern's scores, each with the variant that scored
// it) in one suppression across patterns, best first, then refined with that variant; Refine
// does a group of matches of one variant.
void ListSetPeaks(RNgcResult& Result, const RNgcPeakOptions& Options, std::vector<RNgcMatch> All,
                  const std::function<void(const RNgcVariant&, std::vector<RNgcMatch>&)>& Refine) {
  const TNgcPatternSet& set = *Result.PatternSet;
  std::vector<RNgcBoxSize> boxes;
  for (int p = 0; p < set.PatternCount(); ++p)
    boxes.push_back({set.PatternWidth(p), set.PatternHeight(p)});
  for (RNgcMatch& m : All) {
    const RNgcVariant& v = set.Variant(m.Variant);
    m.Pattern = v.Pattern;
    m.Angle = v.Angle;
    m.Flip = v.Flip;
  }
  // best first; equal scores by pattern, then in row-major order
  std::sort(All.begin(), All.end(), [](const RNgcMatch& A, const RNgcMatch& B) {
    if (A.Score != B.Score)
      return A.Score > B.Score;
    if (A.Pattern != B.Pattern)
      return A.Pattern < B.Pattern;
    return A.Y != B.Y ? A.Y < B.Y : A.X < B.X;
  });
  Result.Matches = SuppressNgcPeaks(All, boxes, Options);
  std::map<int, std::vector<size_t>> byVariant;
  for (size_t i = 0; i < Result.Matches.size(); ++i)
    byVariant[Result.Matches[i].Variant].push_back(i);
  for (const auto& [variant, indexes] : byVariant) {
    std::vector<RNgcMatch> group;
    for (size_t i : indexes)
      group.push_back(Result.Matches[i]);
    Refine(set.Variant(variant), group);
    for (size_t k = 0; k < indexes.size(); ++k)
      Result.Matches[indexes[k]] = group[k];
  }
}

} // namespace

std::shared_ptr<const TNgcPatternSet> PrepareNgcPatternSet(const RNgcRequest& Request,
                                                           QStringList& Notes) {
  const std::vector<RNgcPatternSource> sources = PatternsOf(Request);
  Assert(!sources.empty(), QStringLiteral("No pattern to match"));
  TReadPatterns read = ReadPatterns(sources, Notes, Request.Cancel);
  CheckNgcCancel(Request.Cancel);
  std::vector<RNgcPatternPixels> pixels;
  for (size_t i = 0; i < read.Gray.size(); ++i)
    pixels.push_back(
        {NgcView(*read.Gray[i]), read.Masks[i] ? NgcView(*read.Masks[i]) : TNgcImage{}});
  std::vector<TNgcFlip> flips{TNgcFlip::None};
  for (TNgcFlip f : Request.Flips)
    if (std::find(flips.begin(), flips.end(), f) == flips.end())
      flips.push_back(f);
  return std::make_shared<const TNgcPatternSet>(
      pixels, Request.Angles.empty() ? std::vector<double>{0.0} : Request.Angles, flips);
}

bool NgcRequestNeedsSet(const RNgcRequest& Request) {
  if (Request.PatternSet || !Request.Patterns.empty() || HasSource(Request.PatternMask) ||
      !Request.Flips.empty())
    return true;
  if (std::any_of(Request.Angles.begin(), Request.Angles.end(),
                  [](double A) { return A != 0.0; }) ||
      Request.Angles.size() > 1)
    return true;
  return Request.PatternAlphaMask && !Request.Pattern.Bitmap &&
         !Request.Pattern.FileName.isEmpty() && GraphicHasAlpha(Request.Pattern.FileName);
}

RNgcResult RunNgcSetJob(const RNgcRequest& Request) {
  const bool peaks = Request.Mode == TNgcResultMode::Peaks;
  const RNgcPeakOptions peakOptions{Request.MinScore, Request.MaxOverlap, Request.Results};
  RNgcResult result;
  auto engine = std::make_unique<TCorrel2>();

  // Boxes are drawn on a main image of the engine's own; otherwise a view is read in place, and
  // a bitmap without pixels stands for its format and palette.
  const bool mainInPlace = Request.Main.IsView() && !Request.DrawBoxes;
  CheckNgcCancel(Request.Cancel);
  if (mainInPlace) {
    ValidateNgcView(Request.Main.View);
    engine->MainBMP->SetPalette(GrayRamp256());
    engine->MainBMP->SetPixelFormat(pf8bit);
  } else {
    engine->MainBMP = ReadNgcSource(Request.Main, result.Notes);
  }
  CheckNgcCancel(Request.Cancel);

  TStopwatch clock = TStopwatch::StartNew();
  std::shared_ptr<const TNgcPatternSet> set = Request.PatternSet;
  if (!set) {
    set = PrepareNgcPatternSet(Request, result.Notes);
    clock = TStopwatch::StartNew(); // reading the files is not part of the calculation
  }
  std::vector<std::unique_ptr<TBitmap>> given;
  for (int p = 0; p < set->PatternCount(); ++p)
    given.push_back(VariantBitmap(set->Given(p), *engine->MainBMP));
  Assert(set->PatternCount() > 0, QStringLiteral("No pattern to match"));
  const TBitmap& main = *engine->MainBMP;
  Assert(main.PixelFormat() == pf8bit, QStringLiteral("The input image must be pf8bit!"));
  const TNgcImage mainView = mainInPlace ? Request.Main.View : NgcView(main);

  // One engine per pattern holds its map; the outputs point into them.
  const bool share = peaks && !Request.KeepScores && !Request.KeepMaps && Request.MaxOverlap < 0.5;
  // Peaks read from the tiles of best scores as the calculation makes them, without a score map,
  // where nobody keeps the scores or the maps (and the minimum is above 0, see RunNgcJob).
  bool tiles = peaks && !Request.KeepScores && !Request.KeepMaps && Request.MinScore > 0 &&
               Request.Engine != ceReference;
  const std::vector<uint8_t> lut = MapLookup(main);
  std::vector<TNgcPatternOutput> outputs(static_cast<size_t>(set->PatternCount()));
  std::vector<std::unique_ptr<TNgcPeakCollector>> collectors(outputs.size());
  result.Patterns.resize(outputs.size());
  for (int p = 0; p < set->PatternCount(); ++p) {
    RNgcPatternResult& r = result.Patterns[static_cast<size_t>(p)];
    r.Engine = std::make_unique<TCorrel2>();
    r.Engine->PatternBMP = std::move(given[static_cast<size_t>(p)]);
    TNgcPatternOutput& o = outputs[static_cast<size_t>(p)];
    TBitmap& map = *r.Engine->OutputBMP;
    if (!peaks || Request.KeepMaps) {
      if (mainInPlace)
        AssignNgcView(map, mainView);
      else
        map.Assign(&main);
      o.Map = {map.Empty() ? nullptr : map.ScanLine(0), map.Width(), map.Height(), map.Stride()};
    }
    r.FirstVariant =
        static_cast<int32_t>(std::find_if(set->Variants().begin(), set->Variants().end(),
                                          [p](const RNgcVariant& V) { return V.Pattern == p; }) -
                             set->Variants().begin());
  }
  // Where the scores go: score maps, or tiles for collectors. Patterns of one size share them
  // where the peaks allow it (see ScoreOwner).
  const auto scoreOutputs = [&] {
    for (int p = 0; p < set->PatternCount(); ++p) {
      RNgcPatternResult& r = result.Patterns[static_cast<size_t>(p)];
      TNgcPatternOutput& o = outputs[static_cast<size_t>(p)];
      const int w = mainView.Width - set->PatternWidth(p) + 1;
      const int h = mainView.Height - set->PatternHeight(p) + 1;
      if (w <= 0 || h <= 0)
        continue;
      const auto variants = std::count_if(set->Variants().begin(), set->Variants().end(),
                                          [p](const RNgcVariant& V) { return V.Pattern == p; });
      if (share)
        for (int q = 0; q < p; ++q)
          if (set->PatternWidth(q) == set->PatternWidth(p) &&
              set->PatternHeight(q) == set->PatternHeight(p)) {
            r.ScoreOwner = q;
            if (tiles) {
              o.TileGroup = q;
              break;
            }
            RNgcPatternResult& owner = result.Patterns[static_cast<size_t>(q)];
            if (owner.Variants.empty())
              owner.Variants.assign(static_cast<size_t>(w) * h, owner.FirstVariant);
            o = outputs[static_cast<size_t>(q)];
            o.Variants = {owner.Variants.data(), w, h, w};
            outputs[static_cast<size_t>(q)].Variants = o.Variants;
            break;
          }
      if (r.ScoreOwner >= 0)
        continue;
      if (tiles) {
        o.TileGroup = p;
        collectors[static_cast<size_t>(p)] =
            std::make_unique<TNgcPeakCollector>(w, h, Request.MinScore);
        continue;
      }
      r.Scores = TNgcScoreMap(w, h);
      o.Scores = r.Scores.Target();
      if (variants > 1) {
        r.Variants.assign(static_cast<size_t>(w) * h, 0);
        o.Variants = {r.Variants.data(), w, h, w};
      }
    }
  };
  scoreOutputs();

  TNgcSetOptions options;
  options.Threads = Request.Threads;
  options.Engine = Request.Engine == ceReference ? TNgcEngine::Reference : TNgcEngine::Auto;
  options.Cancel = Request.Cancel;
  options.Progress = Request.OnProgress;
  if (tiles)
    options.ScoreTiles = [&collectors](int Pattern, const TNgcScoreTile& Tile,
                                       const int32_t* Variants) {
      collectors[static_cast<size_t>(Pattern)]->Add(Tile, Variants);
    };
  if (Request.MeasurePlans) {
    try {
      result.PlansMeasured = PlanNgcSet(mainView, *set, options);
    } catch (const Exception& e) {
      throw ENgcPlanError(e.Describe());
    }
  }
  ComputeNgcSetMaps(mainView, *set, lut.data(), outputs, options);
  std::vector<RNgcMatch> listed;
  for (size_t p = 0; p < collectors.size() && tiles; ++p) {
    std::vector<RNgcMatch> peaksOfOne;
    if (collectors[p] && !collectors[p]->Finish(peaksOfOne)) {
      // more candidates than a collector keeps: the scores once more, into score maps
      tiles = false;
      collectors.clear();
      for (size_t q = 0; q < outputs.size(); ++q) {
        outputs[q].TileGroup = -1;
        result.Patterns[q].ScoreOwner = -1;
      }
      scoreOutputs();
      options.ScoreTiles = nullptr;
      options.Progress = nullptr;
      ComputeNgcSetMaps(mainView, *set, lut.data(), outputs, options);
      break;
    }
    listed.insert(listed.end(), peaksOfOne.begin(), peaksOfOne.end());
  }
  result.ElapsedMs = clock.ElapsedMilliseconds();
  result.ElapsedText = FormatElapsed(result.ElapsedMs, QLocale::system().decimalPoint());

  result.PatternSet = set;
  if (tiles) {
    // each match refined from the scores kept around it where they are its variant's alone
    std::vector<int> variantsOfOwner(outputs.size(), 0);
    for (const RNgcVariant& v : set->Variants()) {
      const RNgcPatternResult& r = result.Patterns[static_cast<size_t>(v.Pattern)];
      ++variantsOfOwner[static_cast<size_t>(r.ScoreOwner >= 0 ? r.ScoreOwner : v.Pattern)];
    }
    ListSetPeaks(result, peakOptions, std::move(listed),
                 [&](const RNgcVariant& V, std::vector<RNgcMatch>& Group) {
                   const RNgcPatternResult& r = result.Patterns[static_cast<size_t>(V.Pattern)];
                   const int owner = r.ScoreOwner >= 0 ? r.ScoreOwner : V.Pattern;
                   if (variantsOfOwner[static_cast<size_t>(owner)] == 1)
                     RefineNgcMatches(mainView, V.View(), *collectors[static_cast<size_t>(owner)],
                                      Group, V.MaskView());
                   else
                     RefineNgcMatches(mainView, V.View(), TNgcScoreMap(), Group, V.MaskView(),
                                      false);
                 });
  } else {
    ListNgcSetResults(result, mainView, Request.Mode, Request.Brightness, peakOptions,
                      Request.KeepRegionImage);
  }
  if (Request.DrawBoxes)
    DrawNgcBoxes(*engine->MainBMP, NgcSetResultBoxes(result, Request.Mode));

  // The first pattern's pieces in the result's engine, for callers that show one map.
  const RNgcPatternResult& first = result.Patterns.front();
  engine->PatternBMP->Assign(first.Engine->PatternBMP.get());
  engine->OutputBMP->Assign(first.Engine->OutputBMP.get());
  engine->FinalBMP->Assign(first.Engine->FinalBMP.get());
  result.Engine = std::move(engine);
  return result;
}

void ListNgcSetResults(RNgcResult& Result, const TNgcImage& Main, TNgcResultMode Mode,
                       int Brightness, const RNgcPeakOptions& Options, bool KeepRegionImages) {
  const TNgcPatternSet& set = *Result.PatternSet;
  RNgcResult& result = Result;
  result.Matches.clear();
  result.Regions.clear();
  for (RNgcPatternResult& r : result.Patterns) {
    r.Regions.clear();
    r.RegionVariants.clear();
  }
  if (Mode == TNgcResultMode::Peaks) {
    std::vector<RNgcMatch> all;
    for (int p = 0; p < set.PatternCount(); ++p) {
      const RNgcPatternResult& r = result.Patterns[static_cast<size_t>(p)];
      if (r.ScoreOwner >= 0)
        continue; // listed with its owner's
      for (RNgcMatch m : ListNgcPeaks(r.Scores, Options.MinScore)) {
        m.Variant = r.VariantAt(m.X, m.Y);
        all.push_back(m);
      }
    }
    ListSetPeaks(result, Options, std::move(all),
                 [&](const RNgcVariant& V, std::vector<RNgcMatch>& Group) {
                   const RNgcPatternResult& r = result.Patterns[static_cast<size_t>(V.Pattern)];
                   const TNgcScoreMap& scores =
                       r.ScoreOwner >= 0 ? result.Patterns[static_cast<size_t>(r.ScoreOwner)].Scores
                                         : r.Scores;
                   // a map of several variants holds other variants' scores beside a match's
                   const bool own = r.ScoreOwner < 0 && r.Variants.empty();
                   RefineNgcMatches(Main, V.View(), scores, Group, V.MaskView(), own);
                 });
  } else {
    for (int p = 0; p < set.PatternCount(); ++p) {
      RNgcPatternResult& r = result.Patterns[static_cast<size_t>(p)];
      RankRegions(*r.Engine, Brightness, KeepRegionImages);
      for (int i = 0; i < Options.MaxCount && i < r.Engine->Regions->Count(); ++i) {
        const RBrightPoint point = *r.Engine->Regions->Items(i);
        r.Regions.push_back(point);
        r.RegionVariants.push_back(r.Scores.Empty() ? r.FirstVariant
                                                    : r.VariantAt(point.X, point.Y));
        result.Regions.push_back(point);
      }
    }
  }
}

std::vector<RNgcBox> NgcSetResultBoxes(const RNgcResult& Result, TNgcResultMode Mode) {
  const TNgcPatternSet& set = *Result.PatternSet;
  std::vector<RNgcBox> boxes;
  if (Mode == TNgcResultMode::Peaks) {
    for (const RNgcMatch& m : Result.Matches)
      boxes.push_back({m.X, m.Y, set.PatternWidth(m.Pattern), set.PatternHeight(m.Pattern)});
  } else {
    for (size_t p = 0; p < Result.Patterns.size(); ++p)
      for (const RBrightPoint& point : Result.Patterns[p].Regions)
        boxes.push_back({point.X, point.Y, set.PatternWidth(static_cast<int>(p)),
                         set.PatternHeight(static_cast<int>(p))});
  }
  return boxes;
}
