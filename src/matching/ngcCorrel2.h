#pragma once
// Region extraction and ranking on the correlation map: keep the map pixels that reach a
// brightness, group them into connected regions, rank the regions by their brightest pixel, box
// them on the main image and list them.

#include "Views.h"
#include "ngcCorrel.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

// One region: its highest map value and the pixel that holds it (the top-left corner of the
// matching area).
struct RBrightPoint {
  std::uint8_t Brightness = 0;
  std::int32_t X = 0;
  std::int32_t Y = 0;

  bool operator==(const RBrightPoint& Other) const = default;
};
// The result line of a region: " Br= 250  X= 118  Y= 64".
QString RegionLine(const RBrightPoint& Point);

// A region record as the list hands it out: valid until the list next changes.
using PBrightPoint = const RBrightPoint*;

// The list of region records. It holds the records themselves; Items and iteration hand out
// pointers to them.
class TBrightnessList {
public:
  // Iterates in index order, yielding a PBrightPoint per record.
  class TIterator {
  public:
    explicit TIterator(PBrightPoint At) : FAt(At) {}
    PBrightPoint operator*() const { return FAt; }
    TIterator& operator++() {
      ++FAt;
      return *this;
    }
    bool operator==(const TIterator& Other) const = default;

  private:
    PBrightPoint FAt;
  };

  int Count() const { return static_cast<int>(FItems.size()); }
  // ERangeError for an index outside 0..Count()-1.
  PBrightPoint Items(int Index) const;
  // Appends a copy of Item; returns its index.
  int Add(const RBrightPoint& Item);
  void Clear() { FItems.clear(); }
  // Comparison: negative when Left goes before Right. Stable: equal records keep their order.
  void Sort(const std::function<int(PBrightPoint Left, PBrightPoint Right)>& Compare);

  TIterator begin() const { return TIterator(FItems.data()); }
  TIterator end() const { return TIterator(FItems.data() + FItems.size()); }

private:
  std::vector<RBrightPoint> FItems;
};

class TCorrel2 : public TCorrel {
public:
  // DrawBoxes without a limit.
  static constexpr int AllBoxes = std::numeric_limits<int>::max();

  TCorrel2();

  // The thresholded map, then (after GetRegions) black, then each region's brightest pixel
  // (pf8bit like the map).
  std::unique_ptr<TBitmap> FinalBMP;
  // The regions found, brightest first; none until the first GetRegions.
  std::unique_ptr<TBrightnessList> Regions;

  // Empties Regions and the map.
  void Clear();
  // FinalBMP := the map's bytes that are >= BrightnessThresh at the computed positions (x from
  // 0 to width - BorderW, y from 0 to height - BorderH); every other byte 0.
  void CopyBrightPixels(int BrightnessThresh);
  // Groups the nonzero pixels of FinalBMP (at the positions CopyBrightPixels keeps) into regions
  // of 8-connected pixels, consuming them, and fills Regions with one record per region: its
  // highest value at the first pixel, in row-major order, that holds it. Sorted by brightness,
  // highest first; regions of equal brightness stay in the row-major order of their first
  // pixels. Time linear in the map's size; no recursion.
  void GetRegions();
  // Writes every region's brightness back into FinalBMP at its position.
  void ShowPixels();
  // The regions that CopyBrightPixels, GetRegions and ShowPixels find, without the region image:
  // FinalBMP is left empty (a map with another black than 0 runs those steps instead).
  // Takes an eighth of the map's size where the steps take the map's size.
  void FindRegions(int BrightnessThresh);
  // Turns MainBMP into pf32bit and draws a red BorderW x BorderH outline at each region (in
  // list order) brighter than BrightnessThresh, at most MaxBoxes of them; then Image (when
  // given) shows a copy of MainBMP.
  void DrawBoxes(IImageView* Image, int BrightnessThresh, int MaxBoxes = AllBoxes);
  // Empties Regions (when there is a list).
  void ReleaseRegions();
  // ListBox := " Br= 250  X= 118  Y= 64" lines of the first TopResultsCount regions.
  void PopulateResults(IStringListView& ListBox, int TopResultsCount);

private:
  // The last column and row of FinalBMP at which a window of the pattern's size fits (within
  // the bitmap also when there is no pattern).
  int LastPositionX(const TBitmap& Bitmap) const;
  int LastPositionY(const TBitmap& Bitmap) const;
  // Regions := the regions of the bytes of at least Thresh (1 .. 256) at the positions, sorted.
  void ListRegions(const TBitmap& Bytes, int Thresh);
  // ShowPixels, DrawBoxes and PopulateResults work on the list of the last GetRegions.
  void CheckRegions() const;
};
