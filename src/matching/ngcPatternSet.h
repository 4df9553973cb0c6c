#pragma once
// Patterns prepared for matching: several patterns, each with an optional mask, in every variant
// asked for (flipped and turned copies), with what their scores need; matched against one main
// image in a shared pass per pattern size (ComputeNgcSetMaps). A set is made once and may be
// matched against any number of main images, from several threads at once: what it learns on the
// way (the FFT spectra of its variants for a tile size) it keeps for the next image.
//
// Masks. A mask gives each pattern pixel weight 1 (used) or 0 (ignored). The score of a masked
// variant is the correlation coefficient over the used pixels only,
//   r = (n Stw - St Sw) / sqrt((n Stt - St^2) (n Sww - Sw^2)),
// the sums taken over the n used pixels of the pattern t and the window w, from exact integer
// sums; 0 for a pattern or window that is flat there. Its map byte is that score mapped as the
// map maps a coefficient, nearbyint(r * 127.5 + 127.5) through the lookup table. A mask in
// which every pixel is used is no mask: the variant is matched as an unmasked pattern, and its
// map and scores are those of ComputeNgcMap.
//
// Variants. Every pattern is matched as given and in each combination of a flip (none,
// left-right or top-bottom) and a turn by an angle (degrees, counter-clockwise as seen on the
// screen): flipped first, then turned about the pattern's centre. A variant keeps the pattern's
// size and centre; what turns out of the frame is cut and the part of the frame that nothing
// turns into is masked out, so that no fill colour enters the score. Turns by multiples of 90
// degrees move pixels exactly (a square pattern keeps every pixel); other angles interpolate
// bilinearly among the used source pixels, a variant pixel being used when the source pixel
// nearest to where it comes from is. A variant equal to an earlier one of the same pattern
// (pixels and mask) is dropped: a top-bottom flip is a left-right flip turned by 180 degrees.
//
// Nothing here uses Qt objects; errors are raised on the calling thread.

#include "ngcFastCorrel.h"
#include "ngcPeaks.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One pattern as given: its gray pixels and its mask (nonzero = used; Bits null for none).
struct RNgcPatternPixels {
  TNgcImage Pixels;
  TNgcImage Mask;
};

// One variant of a pattern, as the set made it.
struct RNgcVariant {
  int Pattern = 0;  // the pattern's index in the set
  double Angle = 0; // degrees, as asked for
  TNgcFlip Flip = TNgcFlip::None;
  int Width = 0, Height = 0;   // the pattern's size
  std::vector<uint8_t> Pixels; // Width x Height, row after row
  std::vector<uint8_t> Mask;   // 1 used, 0 ignored; empty when every pixel is used
  int MaskGroup = -1;          // variants of the set with equal masks share it; -1 without
  int64_t Used = 0;            // the pixels used

  bool Masked() const { return !Mask.empty(); }
  TNgcImage View() const { return {Pixels.data(), Width, Height, Width}; }
  // Bits null without a mask.
  TNgcImage MaskView() const {
    return {Mask.empty() ? nullptr : Mask.data(), Width, Height, Width};
  }
};

struct TNgcSetCache;

class TNgcPatternSet {
public:
  // The variants of every pattern for every flip and angle (see above), in the order pattern,
  // flip, angle. The pixels are copied. Errors (EAssertionFailed, naming the pattern by its index
  // from 1): an empty pattern, an area beyond 32 bits, a mask of another size than its pattern,
  // a mask that uses no pixel, no angle or no flip, an angle that is not a finite number.
  TNgcPatternSet(const std::vector<RNgcPatternPixels>& Patterns,
                 const std::vector<double>& Angles = {0.0},
                 const std::vector<TNgcFlip>& Flips = {TNgcFlip::None});
  TNgcPatternSet(const TNgcPatternSet&) = delete;
  TNgcPatternSet& operator=(const TNgcPatternSet&) = delete;

  int PatternCount() const { return FPatterns; }
  int VariantCount() const { return static_cast<int>(FVariants.size()); }
  const RNgcVariant& Variant(int Index) const { return FVariants.at(static_cast<size_t>(Index)); }
  const std::vector<RNgcVariant>& Variants() const { return FVariants; }
  // Pattern Index as it was given (its mask empty when it used every pixel).
  const RNgcVariant& Given(int Index) const { return FGiven.at(static_cast<size_t>(Index)); }
  // The size of pattern Index (every variant of it has that size).
  int PatternWidth(int Index) const;
  int PatternHeight(int Index) const;

  // What the calculations keep between main images (ngcFastSet.cpp).
  TNgcSetCache& Cache() const { return *FCache; }

private:
  int FPatterns = 0;
  std::vector<RNgcVariant> FVariants, FGiven;
  std::shared_ptr<TNgcSetCache> FCache;
};

// One variant made as the set makes it (exposed for tests and previews).
RNgcVariant MakeNgcVariant(const TNgcImage& Pixels, const TNgcImage& Mask, double Angle,
                           TNgcFlip Flip);

// What a calculation writes for one pattern of the set, every variant of it taken together: at
// each position the variant of the best score (among equal scores: unmasked variants before
// masked ones, these by mask, and otherwise in the set's order),
// its index in the set, its score and its map byte. Each part is optional (Bits null):
// - Map: as ComputeNgcMap's map (the main image's size, pre-filled by the caller; only the
//   positions are written);
// - Scores: the position range of the pattern's size, as TNgcScores;
// - Variants: the same range, the set's index of the variant that scored best.
// A pattern none of whose parts is asked for is not computed. Patterns of one size may share
// their outputs (the same Bits in every part, Scores and Variants at least): the outputs then
// hold at each position the best variant of all of them.
struct TNgcVariantIndexes {
  int32_t* Bits = nullptr;
  int Width = 0;
  int Height = 0;
  ptrdiff_t Stride = 0;
};

struct TNgcPatternOutput {
  TNgcOutput Map;
  TNgcScores Scores;
  TNgcVariantIndexes Variants;
  // Instead of Scores and Variants (both null then): the best scores and their variants go tile
  // by tile to TNgcSetOptions::ScoreTiles. Patterns of one size with the same TileGroup (0 or
  // more) share them as patterns that share Scores do; -1: none.
  int TileGroup = -1;
};

struct TNgcSetOptions {
  // Worker threads including the calling one (0: NgcDefaultThreads(), capped at NgcMaxThreads).
  int Threads = 0;
  // Auto, Direct and Fft as in TNgcOptions; Reference computes window by window.
  TNgcEngine Engine = TNgcEngine::Auto;
  // Called on the calling thread now and then with the rows done and the rows to do in all (the
  // rows of the position ranges of the pattern sizes, one pass each); the last call passes
  // Done = Total. May be empty.
  std::function<void(int Done, int Total)> Progress;
  int ProgressIntervalMs = 250;
  // Set from any thread to stop (ENgcCancelled); read before every tile. May be null.
  const std::atomic<bool>* Cancel = nullptr;
  // For outputs of a TileGroup: called once per tile of positions and group, with the first
  // pattern of the group, the tile's best scores and the set's index of the variant that scored
  // each (as Scores, Variants[y * Tile.Stride + x]). As TNgcOptions::ScoreTiles: on the thread
  // that computed the tile, from several at once, buffers reused after the call; the tiles of a
  // pattern size cover its position range once, in bands. Not with the reference engine.
  std::function<void(int Pattern, const TNgcScoreTile& Tile, const int32_t* Variants)> ScoreTiles;
};

// Matches every variant of the set against Main and writes Outputs (one per pattern of the
// set). The patterns of one size share one pass over the main image: its tiles are read and
// transformed once for all of them. Errors: Outputs of another count or with parts of the
// wrong size raise EAssertionFailed; the rest as ComputeNgcMap.
void ComputeNgcSetMaps(const TNgcImage& Main, const TNgcPatternSet& Set, const uint8_t Lut[256],
                       const std::vector<TNgcPatternOutput>& Outputs,
                       const TNgcSetOptions& Options = {});

// Measures the FFT plans ComputeNgcSetMaps would run for these images (see PlanNgcMap); true when
// measured plans are at hand for every size that uses them, false when none does.
bool PlanNgcSet(const TNgcImage& Main, const TNgcPatternSet& Set,
                const TNgcSetOptions& Options = {});

// What ComputeNgcSetMaps would run for the patterns of each size ("fft 512x512 ...", "direct
// ..."), one line per size; for benchmarks and diagnostics.
std::string DescribeNgcSetEngine(const TNgcImage& Main, const TNgcPatternSet& Set,
                                 const TNgcSetOptions& Options = {});
