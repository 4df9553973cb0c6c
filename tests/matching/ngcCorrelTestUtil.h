#pragma once
// Small 8-bit images for the engine and region tests.

#include "Graphics.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace ngctest {

// Entry i is the gray i: pixel bytes and map bytes read as gray levels directly.
inline TPalette IdentityGray() {
  std::vector<TPaletteEntry> e(256);
  for (int i = 0; i < 256; ++i)
    e[std::size_t(i)] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0};
  return TPalette(e);
}

// Row-major pixel bytes of a W x H gray image.
struct TGray {
  int W = 0, H = 0;
  std::vector<std::uint8_t> Px;

  TGray() = default;
  TGray(int w, int h, std::uint8_t fill = 0) : W(w), H(h), Px(std::size_t(w) * h, fill) {}
  std::uint8_t& At(int x, int y) { return Px[std::size_t(y) * W + x]; }
  std::uint8_t At(int x, int y) const { return Px[std::size_t(y) * W + x]; }

  static TGray Generate(int w, int h, const std::function<int(int x, int y)>& f) {
    TGray g(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        g.At(x, y) = std::uint8_t(f(x, y));
    return g;
  }
  // The w x h block at (x0, y0).
  TGray Cut(int x0, int y0, int w, int h) const {
    return Generate(w, h, [&](int x, int y) { return At(x0 + x, y0 + y); });
  }
  void Paste(const TGray& g, int x0, int y0) {
    for (int y = 0; y < g.H; ++y)
      for (int x = 0; x < g.W; ++x)
        At(x0 + x, y0 + y) = g.At(x, y);
  }
};

inline void ToBitmap(const TGray& g, TBitmap& b, const TPalette& palette = IdentityGray()) {
  b.Assign(nullptr);
  b.SetPixelFormat(pf8bit);
  b.SetPalette(palette);
  b.SetSize(g.W, g.H);
  for (int y = 0; y < g.H; ++y)
    for (int x = 0; x < g.W; ++x)
      b.ScanLine(y)[x] = g.At(x, y);
}

inline TGray FromBitmap(const TBitmap& b) {
  TGray g(b.Width(), b.Height());
  for (int y = 0; y < g.H; ++y)
    for (int x = 0; x < g.W; ++x)
      g.At(x, y) = b.ScanLine(y)[x];
  return g;
}

// A deterministic pseudo-random image.
inline TGray Noise(int w, int h, std::uint32_t seed, int lo = 0, int hi = 255) {
  std::uint32_t s = seed * 2654435761u + 12345u;
  return TGray::Generate(w, h, [&](int, int) {
    s = s * 1664525u + 1013904223u;
    return lo + int((s >> 8) % std::uint32_t(hi - lo + 1));
  });
}

} // namespace ngctest
