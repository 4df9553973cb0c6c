#include "ngcCorrel2.h"

#include "Errors.h"
#include "ngcImageUtils.h"

#include <algorithm>

// ---- TBrightnessList ------------------------------------------------------------------------

PBrightPoint TBrightnessList::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw ERangeError(QStringLiteral("List index out of bounds (%1)").arg(Index));
  return FItems[std::size_t(Index)];
}

int TBrightnessList::Add(PBrightPoint Item) {
  FItems.push_back(Item);
  return Count() - 1;
}

void TBrightnessList::Sort(
    const std::function<int(PBrightPoint Left, PBrightPoint Right)>& Compare) {
  // Stable, so that equal records keep the order in which they were added.
  std::stable_sort(FItems.begin(), FItems.end(),
                   [&Compare](PBrightPoint A, PBrightPoint B) { return Compare(A, B) < 0; });
}

// ---- TCorrel2 -------------------------------------------------------------------------------

TCorrel2::TCorrel2() : FinalBMP(std::make_unique<TBitmap>()) {}

TCorrel2::~TCorrel2() {
  Clear();
  FinalBMP.reset();
  Regions.reset();
}

void TCorrel2::Clear() {
  ReleaseRegions();
  OutputBMP->Assign(nullptr);
}

void TCorrel2::CopyBrightPixels(int BrightnessThresh) {
  FinalBMP->Assign(OutputBMP.get());
  FillBitmap(*FinalBMP, 0);

  const int lastX = LastPositionX();
  const int lastY = LastPositionY();
  for (int y = 0; y <= lastY; ++y) {
    const std::uint8_t* source = OutputBMP->ScanLine(y);
    std::uint8_t* target = FinalBMP->ScanLine(y);
    for (int x = 0; x <= lastX; ++x)
      if (source[x] >= BrightnessThresh)
        target[x] = source[x];
  }
}

int TCorrel2::LastPositionX() const {
  return std::min(FinalBMP->Width() - BorderW(), FinalBMP->Width() - 1);
}

int TCorrel2::LastPositionY() const {
  return std::min(FinalBMP->Height() - BorderH(), FinalBMP->Height() - 1);
}

void TCorrel2::ResetRegion(RBrightPoint& Point) {
  Point = RBrightPoint();
  RegStartX = -1;
  RegEndX = -1;
  RegStartY = -1;
  RegEndY = -1;
}

bool TCorrel2::ExtractRun(int Row, int StartX, RBrightPoint& Point) {
  std::uint8_t* line = FinalBMP->ScanLine(Row);
  if (line[StartX] == 0)
    return false;
  if (RegStartX < 0)
    RegStartX = StartX;
  if (RegStartY < 0)
    RegStartY = Row;
  RegEndY = Row;

  const int lastX = LastPositionX();
  const auto visit = [&](int x) {
    const std::uint8_t v = line[x];
    if (v > 0 && v > Point.Brightness) {
      Point.Brightness = v;
      Point.X = x;
      Point.Y = Row;
    }
    line[x] = 0;
    return v;
  };

  // Rightward, the first 0 byte included.
  int x = StartX;
  std::uint8_t v;
  do {
    v = visit(x);
    ++x;
  } while (v != 0 && x <= lastX);
  if (x > RegEndX)
    RegEndX = x;

  // Leftward from the column left of the seed, the first 0 byte included, never left of 0.
  x = StartX;
  while (x > 0) {
    --x;
    if (visit(x) == 0)
      break;
  }
  if (x < RegStartX)
    RegStartX = x;
  return true;
}

void TCorrel2::GetRegions() {
  if (!Regions)
    Regions = std::make_unique<TBrightnessList>();
  else
    ReleaseRegions();

  RBrightPoint point;
  ResetRegion(point);

  const int lastX = LastPositionX();
  const int lastY = LastPositionY();
  for (int y = 0; y <= lastY; ++y) {
    int x = 0;
    while (x <= lastX) {
      if (FinalBMP->ScanLine(y)[x] > 0) {
        for (int r = y; r <= lastY; ++r)
          if (!ExtractRun(r, x, point))
            break;
        x = RegEndX + 1;
      }
      ++x;
      if (point.Brightness > 0) {
        auto record = std::make_unique<RBrightPoint>(point);
        Regions->Add(record.get());
        record.release();
        ResetRegion(point);
      }
    }
  }

  Regions->Sort([](PBrightPoint Left, PBrightPoint Right) {
    return (Right->Brightness > Left->Brightness) - (Right->Brightness < Left->Brightness);
  });
}

void TCorrel2::CheckRegions() const {
  Assert(Regions != nullptr, QStringLiteral("No regions: GetRegions has not run yet"));
}

void TCorrel2::ShowPixels() {
  CheckRegions();
  for (PBrightPoint p : *Regions) {
    std::uint8_t* line = FinalBMP->ScanLine(p->Y);
    RangeCheck(p->X, 0, FinalBMP->Width() - 1);
    line[p->X] = p->Brightness;
  }
}

void TCorrel2::DrawBoxes(IImageView* Image, int BrightnessThresh, int MaxBoxes) {
  CheckRegions();
  MainBMP->SetPixelFormat(pf32bit);
  TCanvas& canvas = MainBMP->Canvas();
  const int bw = BorderW();
  const int bh = BorderH();
  int drawn = 0;
  for (PBrightPoint p : *Regions) {
    if (drawn >= MaxBoxes)
      break;
    if (p->Brightness > BrightnessThresh) {
      canvas.Pen().SetColor(RGB(255, 0, 0));
      canvas.Brush().SetStyle(bsClear);
      canvas.Rectangle(p->X, p->Y, p->X + bw, p->Y + bh);
      ++drawn;
    }
  }
  if (Image)
    Image->ShowBitmap(*MainBMP);
}

void TCorrel2::ReleaseRegions() {
  if (!Regions)
    return;
  for (int i = Regions->Count() - 1; i >= 0; --i)
    delete Regions->Items(i);
  Regions->Clear();
}

void TCorrel2::PopulateResults(IStringListView& ListBox, int TopResultsCount) {
  CheckRegions();
  ListBox.Clear();
  ListBox.BeginUpdate();
  try {
    for (int i = 0; i < TopResultsCount && i < Regions->Count(); ++i) {
      const RBrightPoint& p = *Regions->Items(i);
      ListBox.Append(
          QStringLiteral(" Br= %1  X= %2  Y= %3").arg(int(p.Brightness)).arg(p.X).arg(p.Y));
    }
  } catch (...) {
    ListBox.EndUpdate();
    throw;
  }
  ListBox.EndUpdate();
}
