#pragma once
// Helpers the correlation engine and the region extraction share: the integer matrix a bitmap's
// zero-mean pixels go into, and filling a bitmap with one colour.

#include "Errors.h"
#include "Graphics.h"

#include <cstdint>
#include <vector>

// A width x height matrix of signed 32-bit integers indexed [x][y] (column first). Every index
// is checked: one outside the matrix raises ERangeError.
class TIntegerMatrix {
public:
  template <typename TCell> class TColumnRef {
  public:
    TCell& operator[](int Y) const {
      if (Y < 0 || Y >= FHeight)
        throw ERangeError();
      return FCells[Y];
    }

  private:
    friend class TIntegerMatrix;
    TColumnRef(TCell* Cells, int Height) : FCells(Cells), FHeight(Height) {}
    TCell* FCells;
    int FHeight;
  };

  TIntegerMatrix() = default;
  // Both sizes must be >= 0 (ERangeError otherwise); new cells are 0.
  TIntegerMatrix(int AWidth, int AHeight) { SetLength(AWidth, AHeight); }

  // Resizes to AWidth columns of AHeight cells each; every cell becomes 0.
  void SetLength(int AWidth, int AHeight);
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

  TColumnRef<std::int32_t> operator[](int X) { return {Column(X), FHeight}; }
  TColumnRef<const std::int32_t> operator[](int X) const { return {Column(X), FHeight}; }

private:
  std::int32_t* Column(int X) {
    CheckColumn(X);
    return FCells.data() + std::size_t(X) * std::size_t(FHeight);
  }
  const std::int32_t* Column(int X) const {
    CheckColumn(X);
    return FCells.data() + std::size_t(X) * std::size_t(FHeight);
  }
  void CheckColumn(int X) const {
    if (X < 0 || X >= FWidth)
      throw ERangeError();
  }

  int FWidth = 0;
  int FHeight = 0;
  std::vector<std::int32_t> FCells; // column after column
};

// Paints the whole bitmap with Color through its canvas (solid brush): on pf8bit every byte
// becomes the index of the palette entry nearest to Color.
void FillBitmap(TBitmap& Bitmap, TColor Color);

// Matrix[x][y] := byte(x, y) - AverageBrightness(Bitmap) for every pixel of a pf8bit bitmap.
// The caller sizes Matrix to the bitmap first. Not pf8bit: EAssertionFailed "The input image
// must be pf8bit!"; no pixels: "The input image is empty!"; a matrix smaller than the bitmap:
// ERangeError.
void BitmapToMatrix(const TBitmap& Bitmap, TIntegerMatrix& Matrix);
