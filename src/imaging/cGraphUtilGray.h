#pragma once
// Grayscale test and conversion: the correlation engine reads the pixel bytes of 8-bit bitmaps
// with a gray-ramp palette directly as brightness.

#include "Graphics.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// Rounded mean (ties to even) of the pixel bytes of a pf8bit bitmap. Not pf8bit: assertion
// failure "The input image must be pf8bit!"; no pixels: error "The input image is empty!".
std::uint8_t AverageBrightness(const TBitmap& Bitmap);

// True for a pf8bit bitmap whose palette entries all have red = green = blue (a palette of
// fewer than 256 entries is judged on the entries it has). Bitmaps of more than 8 bits per
// pixel are never grayscale.
bool IsGrayscaleBitmap(const TBitmap& Bitmap);

// Reads a BMP file and tests it; errors of the BMP reader reach the caller unchanged.
bool IsGrayscaleFile(const QString& FileName);

// The gray ramp of NumColors entries: entry i has red = green = blue = i * 255 div NumColors
// and flag 1. More than 256 colours: ERangeError; fewer than 1: no palette (the platform
// refuses an empty palette).
std::optional<TPalette> MakeGrayPalette(int NumColors);

// Gives the bitmap the 256-entry gray ramp (pixel bytes unchanged).
void SetGrayPalette(TBitmap& Bitmap);

// 0xAARRGGBB to gray: Y = (54 R + 184 G + 18 B) shr 8 in each colour byte, the top byte kept.
constexpr std::uint32_t PixelToGray(std::uint32_t C) {
  const std::uint32_t r = (C >> 16) & 0xFF;
  const std::uint32_t g = (C >> 8) & 0xFF;
  const std::uint32_t b = C & 0xFF;
  const std::uint32_t y = (54 * r + 184 * g + 18 * b) >> 8;
  return (C & 0xFF000000u) | (y << 16) | (y << 8) | y;
}

// The 256-entry gray ramp, made once (MakeGrayPalette(256)).
const TPalette& GrayRamp256();

// The ramp index ConvertToGray8 gives each gray value: the nearest entry of the ramp, the lower
// index where two are as near (0 -> 0, 1..254 -> gray + 1, 255 -> 255).
const std::array<std::uint8_t, 256>& GrayToRampIndex();

// Converts the bitmap in place to pf8bit with the 256-entry gray ramp: each pixel takes the
// ramp entry nearest to its gray value (gray 1..254 -> index gray+1, 255 -> 255, 0 -> 0).
// Size is kept. On an error the bitmap is left unchanged.
void ConvertToGray8(TBitmap& Bitmap);
