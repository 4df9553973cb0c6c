#pragma once
// The matching job: one request in, one result out. Every front end (the window, tarn-match, and
// whatever comes after them) builds a request, runs it and presents the result; none of them
// drives the engine on its own.
//
// A run: read the main image, then the pattern (files through the loader, converted to gray; or
// gray bitmaps the caller made; a PNG or JPEG main image of a plain run without a preview is
// decoded on a thread of its own while the pattern is read and the calculation starts on its top
// rows, with the same result); optionally measure the FFT plans for their sizes; time the
// correlation map (the byte map of TCorrel::CalculateNGC, with its live preview when a view is
// given, and in the same pass the score of every position when the result is to hold them);
// then, by the result mode:
// - regions (the default): keep the map values of at least Brightness, group them into regions
//   and rank them (TCorrel2: CopyBrightPixels, GetRegions, ShowPixels); optionally box the first
//   Results regions on the main image;
// - peaks: list the peaks of the scores (FindNgcPeaks: at least MinScore, boxes overlapping by
//   at most MaxOverlap, at most Results), refine their positions to fractions of a pixel
//   (RefineNgcMatches) and optionally box them on the main image; no regions are ranked.
//
// Errors are raised with their whole reason and nothing is shown or logged:
// - EAssertionFailed, before anything is read: a brightness, count, minimum score or overlap
//   out of its range;
// - EImageLoadError (cGraphLoader.h): an image file that is missing or that no decoder takes,
//   with the file and the decoder's reason;
// - ENgcPlanError: measuring the FFT plans failed;
// - ENgcCancelled (ngcFastCorrel.h): Cancel was set; checked before the images are read, between
//   them, between the tiles of the calculation and between the bands of rows of a main image
//   being decoded;
// - anything else the engine raises (see TCorrel::CalculateNGC).
// A failed or cancelled run hands back nothing, and the job itself writes no file: saving the
// map, the boxed image or the region image is the front end's choice (SaveNgcImage).

#include "Errors.h"
#include "Graphics.h"
#include "Views.h"
#include "ngcCorrel2.h"
#include "ngcFastCorrel.h"
#include "ngcPatternSet.h"
#include "ngcPeaks.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Where an image of the job comes from: a file, an 8-bit gray bitmap (pf8bit, its pixel bytes
// the gray levels, as the loader delivers them) that the caller made, or gray levels in the
// caller's memory (View: the pixel bytes of such a bitmap with the gray ramp that the loader's
// conversion gives, GrayRamp256).
// A View is read in place where the job can: a main image is never copied unless its boxes are
// drawn, which the result's main image then holds (otherwise MainImage() stays empty); patterns
// and masks are copied, being small. The caller keeps the memory alive and unchanged until the
// run returns, and the result refers to none of it.
struct RNgcImageSource {
  QString FileName;
  std::shared_ptr<const TBitmap> Bitmap;
  TNgcImage View;

  static RNgcImageSource File(const QString& AFileName) {
    RNgcImageSource source;
    source.FileName = AFileName;
    return source;
  }
  static RNgcImageSource Gray(std::shared_ptr<const TBitmap> ABitmap) {
    RNgcImageSource source;
    source.Bitmap = std::move(ABitmap);
    return source;
  }
  static RNgcImageSource GrayView(const TNgcImage& AView) {
    RNgcImageSource source;
    source.View = AView;
    return source;
  }
  bool IsView() const { return View.Bits != nullptr; }
};

// A pattern of a run and its mask.
struct RNgcPatternSource {
  RNgcImageSource Image;
  // An 8-bit image of the pattern's size whose nonzero pixels are used (as gray: a file is read
  // and converted as the patterns are); empty for none.
  RNgcImageSource Mask;
  // Without a Mask: the pattern file's alpha channel (alpha > 0 = used) when it has one.
  bool AlphaMask = false;
};

// What a run lists: the ranked regions of the byte map, or the scored peaks.
enum class TNgcResultMode { Regions, Peaks };

struct RNgcRequest {
  RNgcImageSource Main;
  RNgcImageSource Pattern;
  // Pattern's mask and alpha channel (see RNgcPatternSource).
  RNgcImageSource PatternMask;
  bool PatternAlphaMask = false;
  // More patterns, matched after Pattern (which may then be left empty).
  std::vector<RNgcPatternSource> Patterns;
  // The turns (degrees, counter-clockwise on the screen) every pattern is matched in, and the
  // flips matched besides the pattern as it is (see ngcPatternSet.h); empty: 0 alone, no flip.
  std::vector<double> Angles;
  std::vector<TNgcFlip> Flips;
  // Patterns prepared before, by the caller or by an earlier run (RNgcResult::PatternSet):
  // replaces Pattern, the masks, Patterns, Angles and Flips, and nothing of them is read again.
  // Runs on several threads may share one.
  std::shared_ptr<const TNgcPatternSet> PatternSet;
  TNgcResultMode Mode = TNgcResultMode::Regions;
  // Map values kept for the regions (0..255).
  int Brightness = 213;
  // The regions listed (RNgcResult::Regions) and boxed: the first so many of the ranking (>= 0);
  // in peaks mode the most matches listed and boxed.
  int Results = 10;
  // Peaks mode: the lowest score of a match (-1..1) and the most a match's box may overlap one
  // listed before it (0..1); see FindNgcPeaks.
  double MinScore = 0.5;
  double MaxOverlap = 0.25;
  // Keep the score of every position in the result (RNgcResult::Scores). Peaks mode without it
  // reads the peaks from the scores tile by tile and keeps none, unless the minimum score is 0 or
  // below or the reference engine runs (a pattern set keeps its maps of best scores either way).
  bool KeepScores = false;
  // Peaks mode of a pattern set: make the patterns' maps as well (the plain job and the regions
  // mode always make them); without it their OutputBMP stays empty.
  bool KeepMaps = false;
  TCorrelEngine Engine = ceAuto;
  // Worker threads of the engine, the calling one included; 0 for the default (see TCorrel).
  int Threads = 0;
  // Free the engine's buffers once the map is made (ReleaseNgcBuffers) rather than keep them for
  // the next calculation: for a process that runs one job, whose peak memory then holds no
  // engine buffers beside the region image.
  bool ReleaseBuffers = false;
  // Measure the FFT plans for these sizes before the timed calculation (see PlanNgcMap).
  bool MeasurePlans = false;
  // Box the listed regions on the result's main image (which then becomes pf32bit).
  bool DrawBoxes = false;
  // Regions mode: make the region image (FinalBMP) too. Without it the regions are found on a
  // bit per pixel, where the region image takes a byte, and FinalBMP stays empty.
  bool KeepRegionImage = true;
  // Shown the map while it grows (see TCorrel::CalculateNGC); may be null. It is called on the
  // thread that runs the job.
  IImageView* Preview = nullptr;
  // Called on the thread that runs the job as rows of the map become final (rows done, rows in
  // all; the last call passes the map's height). May be empty.
  std::function<void(int RowsDone, int RowsTotal)> OnProgress;
  // Set from any thread to stop the run (ENgcCancelled). May be null.
  const std::atomic<bool>* Cancel = nullptr;
  // A run of one pattern as it is (not a pattern set) saves its map here, as SaveNgcImage does
  // (RNgcResult::MapSaved). A BMP file is written while the map is made, each band of rows once
  // it is final, so that little is left to write at the end; the file replaces the old one only
  // once the map is complete, and a run that fails leaves the old one as it was (ENgcSaveError
  // when the file cannot be written). Empty: the caller saves the map, if it wants it.
  QString MapFile;
};

// A result's box on the main image: its top-left corner and its pattern's size.
struct RNgcBox {
  int X = 0, Y = 0, W = 0, H = 0;
};

// What a run of a pattern set gives for one of its patterns, its variants taken together (the
// best variant at each position, see ComputeNgcSetMaps).
struct RNgcPatternResult {
  // PatternBMP: the pattern as given; OutputBMP: its map; FinalBMP and Regions: its regions in
  // regions mode (MainBMP stays empty).
  std::unique_ptr<TCorrel2> Engine;
  // The score of every position, and the set's index of the variant that scored it (Variants
  // stays empty for a pattern of one variant: FirstVariant scored them all).
  TNgcScoreMap Scores;
  std::vector<int32_t> Variants;
  int32_t FirstVariant = 0;
  // Peaks mode, without KeepScores and KeepMaps and with MaxOverlap below 0.5: the patterns of one
  // size share one score map, the best pattern and variant at each position, held by the first of
  // them; the others name it here (-1: the pattern holds its own). A copy of one pattern that lies
  // under a better copy of another is then not listed, which the suppression would drop anyway.
  int ScoreOwner = -1;
  // Regions mode: the listed regions (the first Results of the pattern's ranking) and the variant
  // at each of them.
  std::vector<RBrightPoint> Regions;
  std::vector<int> RegionVariants;

  int32_t VariantAt(int X, int Y) const {
    if (Variants.empty())
      return FirstVariant;
    return Variants[static_cast<size_t>(Y) * static_cast<size_t>(Scores.Width()) +
                    static_cast<size_t>(X)];
  }
};

struct RNgcResult {
  // What the run leaves in the engine: MainBMP (the main image as gray, boxed when asked for),
  // PatternBMP, OutputBMP (the byte map, the main image's size), FinalBMP (the region image:
  // black, each region's brightest pixel) and Regions (every region, brightest first). The
  // window keeps it for "2. Show regions".
  std::unique_ptr<TCorrel2> Engine;
  // The listed regions: the first Results of the ranking, brightest first, each with its
  // brightness and the top-left corner of its matching area. Empty in peaks mode.
  std::vector<RBrightPoint> Regions;
  // Peaks mode: the matches, best first, with their sub-pixel positions.
  std::vector<RNgcMatch> Matches;
  // The score of every position when KeepScores asked for them (and in peaks mode where
  // RNgcRequest::KeepScores says); else empty.
  TNgcScoreMap Scores;
  // The calculation's time (reading the images excluded), and as the window's caption shows it.
  // A main image decoded while the calculation runs counts from the end of its decoding (or the
  // start of the calculation, when that is later): what the calculation adds to the reading.
  std::int64_t ElapsedMs = 0;
  QString ElapsedText;
  // With MeasurePlans: whether measured plans are at hand (false when these sizes need no FFT).
  std::optional<bool> PlansMeasured;
  // What the loader would have logged as warnings while it read the files.
  QStringList Notes;
  // A run of a pattern set (several patterns, a mask, turns or flips): one result per pattern in
  // the request's order, and the set, to be handed to later runs. Engine then holds the main image
  // and copies of the first pattern, its map and its region image; Regions lists the regions of
  // every pattern, pattern after pattern; Matches name their pattern and variant. Empty for a run
  // of one unmasked pattern as it is, which runs and reports as before.
  std::vector<RNgcPatternResult> Patterns;
  std::shared_ptr<const TNgcPatternSet> PatternSet;
  // The map was saved to RNgcRequest::MapFile.
  bool MapSaved = false;

  const TBitmap& Map() const { return *Engine->OutputBMP; }
  const TBitmap& MainImage() const { return *Engine->MainBMP; }
  const TBitmap& RegionImage() const { return *Engine->FinalBMP; }
};

// Draws a red box of the pattern's size around each match on the engine's main image (which
// becomes pf32bit), in list order, at most MaxBoxes of them.
void DrawMatchBoxes(TCorrel2& Engine, const std::vector<RNgcMatch>& Matches,
                    int MaxBoxes = TCorrel2::AllBoxes);

// The map could not be saved to RNgcRequest::MapFile: FileName() the file; the class name and
// message are those of the save's own error (Describe() reads as it would).
class ENgcSaveError : public Exception {
public:
  ENgcSaveError(const QString& AFileName, const Exception& ACause)
      : Exception(ACause.Message()), FFileName(AFileName), FCauseClass(ACause.ClassName()) {}
  QString ClassName() const override { return FCauseClass; }
  const QString& FileName() const { return FFileName; }

private:
  QString FFileName, FCauseClass;
};

// A mask that cannot serve its pattern: of another size, or using no pixel. Message: "The mask
// '<mask>' of the pattern '<pattern>' ..." (the names as the request gave them).
class ENgcMaskError : public Exception {
public:
  ENgcMaskError(const QString& AMask, const QString& APattern, const QString& AReason)
      : Exception(
            QStringLiteral("The mask '%1' of the pattern '%2' %3").arg(AMask, APattern, AReason)),
        FMask(AMask) {}
  QString ClassName() const override { return QStringLiteral("ENgcMaskError"); }
  const QString& Mask() const { return FMask; }

private:
  QString FMask;
};

// Measuring the FFT plans failed: Reason is the error it met ("ClassName: message").
class ENgcPlanError : public Exception {
public:
  explicit ENgcPlanError(const QString& AReason)
      : Exception(QStringLiteral("Planning the FFTs failed: ") + AReason), FReason(AReason) {}
  QString ClassName() const override { return QStringLiteral("ENgcPlanError"); }
  const QString& Reason() const { return FReason; }

private:
  QString FReason;
};

// The image a source names as an 8-bit gray bitmap: a file through ReadGraphicGray (its warnings
// added to Notes), a copy of the caller's gray bitmap (EAssertionFailed for another format), or
// a copy of the view's pixels with that palette (EAssertionFailed for a view of no
// pixels or rows that overlap).
std::unique_ptr<TBitmap> ReadNgcSource(const RNgcImageSource& Source, QStringList& Notes);

// EAssertionFailed for a view of no pixels or rows that overlap.
void ValidateNgcView(const TNgcImage& View);
// Target := an 8-bit bitmap with GrayRamp256 holding a copy of the view's pixels.
void AssignNgcView(TBitmap& Target, const TNgcImage& View);

// The pattern set a request's patterns make (Pattern with its mask, Patterns, Angles, Flips; the
// files read as the job reads them), for runs on several main images (RNgcRequest::PatternSet).
// The errors of reading and checking the patterns and masks, as RunNgcJob raises them.
std::shared_ptr<const TNgcPatternSet> PrepareNgcPatternSet(const RNgcRequest& Request,
                                                           QStringList& Notes);

// Runs the request (see the top of this file).
RNgcResult RunNgcJob(const RNgcRequest& Request);

// Whether the request runs as a pattern set: a prepared set, more patterns, a mask (an alpha
// channel asked for counts when the pattern file has one), turns other than 0 alone, or flips.
// RunNgcJob hands such requests to RunNgcSetJob (ngcJobSet.cpp).
bool NgcRequestNeedsSet(const RNgcRequest& Request);
RNgcResult RunNgcSetJob(const RNgcRequest& Request);

// The regions of the map in Engine: keeps the map values of at least Brightness (FinalBMP), groups
// them into regions ranked brightest first (Regions) and marks each region's brightest pixel in
// FinalBMP. The job's step after the calculation, and "2. Show regions" on a map already made.
// Without KeepImage the same regions without the region image (TCorrel2::FindRegions).
void RankRegions(TCorrel2& Engine, int Brightness, bool KeepImage = true);

// The listed results of a set run from its maps, as RunNgcSetJob left them in Result.Patterns
// (with Result.PatternSet): in peaks mode the matches of every pattern through one suppression,
// refined on Main (the gray main image, without boxes); else each pattern's first
// Options.MaxCount regions at Brightness. Replaces Result.Matches, Result.Regions and each
// pattern's regions, so that the window can list them again with other options. KeepRegionImages
// as RNgcRequest::KeepRegionImage.
void ListNgcSetResults(RNgcResult& Result, const TNgcImage& Main, TNgcResultMode Mode,
                       int Brightness, const RNgcPeakOptions& Options,
                       bool KeepRegionImages = true);
// The box of each listed result of a set run (its pattern's size at its position), in the order
// of Result.Matches in peaks mode, else pattern after pattern as Result.Regions lists them.
std::vector<RNgcBox> NgcSetResultBoxes(const RNgcResult& Result, TNgcResultMode Mode);
// Turns Main into 32 bits per pixel and draws a red box on it for each of Boxes.
void DrawNgcBoxes(TBitmap& Main, const std::vector<RNgcBox>& Boxes);

// Angles as users write them: "0,90,180", "0:360:15" (start, stop before, step), or both. Nothing
// when the text is none of these or lists more than MaxNgcAngles.
constexpr int MaxNgcAngles = 3600;
std::optional<std::vector<double>> ParseNgcAngles(const QString& Text);
// Flips as users write them: "h", "v" or "h,v"; nothing otherwise.
std::optional<std::vector<TNgcFlip>> ParseNgcFlips(const QString& Text);
// "h", "v" or "none", as the flips are written.
QString NgcFlipName(TNgcFlip Flip);
// What ends the line of a result of a set run: "  Pattern= 2" (Pattern from 0, shown from 1),
// and "  Angle= 90  Flip= h" when the set has turns or flips.
QString NgcPatternFields(int Pattern, double Angle, TNgcFlip Flip, bool Variants);

// Saves a map or an image of the result: PNG for a name ending in .png (any case), BMP
// otherwise; written whole or not at all. Errors of the file raise with the system's reason.
void SaveNgcImage(const TBitmap& Bitmap, const QString& FileName);

// The result line of a match: " Score= 0.9876  X= 41  Y= 27  SubX= 41.012  SubY= 26.987", then
// Fields (what names the pattern and variant of a match among several), and "  Edge" for a
// match on the edge of the positions.
QString MatchLine(const RNgcMatch& M, const QString& Fields = QString());

// The text of a calculation's time: below 1000 ms (negative values included) Ms in general number
// format + "ms", otherwise Ms / 1000 in general number format + "s".
QString FormatElapsed(std::int64_t Ms, const QString& DecimalSeparator);

// General number format with 4 significant digits: trailing zeros and an unneeded separator
// dropped, DecimalSeparator in place of the point; with more than 4 digits before the separator
// (or below 0.0001) the scientific form "1.235E04" / "1.5E-05", exponent of at least 2 digits.
QString FormatGeneral4(double Value, const QString& DecimalSeparator);
