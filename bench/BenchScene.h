#pragma once
// The synthetic photograph the correlation benchmarks run on: gradients, filled shapes of several
// grays, text-like bars and noise; the pattern is cut out of it at (m / 3, m / 4).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

inline std::vector<uint8_t> BenchScene(int m) {
  std::vector<uint8_t> px(size_t(m) * m);
  std::mt19937 rng(1234);
  for (int y = 0; y < m; ++y)
    for (int x = 0; x < m; ++x)
      px[size_t(y) * m + x] = uint8_t((x * 160 / m + y * 60 / m + 20));
  const int shapes = 40 + m / 16;
  for (int s = 0; s < shapes; ++s) {
    const int cx = int(rng() % m), cy = int(rng() % m);
    const int r = 4 + int(rng() % std::max(8, m / 12));
    const uint8_t g = uint8_t(rng() % 256);
    const bool disc = rng() & 1;
    for (int y = std::max(0, cy - r); y < std::min(m, cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min(m, cx + r); ++x)
        if (!disc || (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
          px[size_t(y) * m + x] = g;
  }
  for (int b = 0; b < m / 8; ++b) {
    const int x0 = int(rng() % m), y0 = int(rng() % m), len = 3 + int(rng() % 20);
    for (int t = 0; t < len && x0 + t < m; ++t)
      for (int y = y0; y < std::min(m, y0 + 2); ++y)
        px[size_t(y) * m + x0 + t] = 10;
  }
  for (auto& v : px)
    v = uint8_t(std::clamp(int(v) + int(rng() % 9) - 4, 0, 255));
  return px;
}

// The p x p pattern cut out of the m x m scene.
inline std::vector<uint8_t> BenchPattern(const std::vector<uint8_t>& scene, int m, int p) {
  std::vector<uint8_t> px(size_t(p) * p);
  const int x0 = m / 3, y0 = m / 4;
  for (int y = 0; y < p; ++y)
    std::memcpy(&px[size_t(y) * p], &scene[size_t(y0 + y) * m + x0], size_t(p));
  return px;
}

struct TBenchCase {
  int Main, Pattern;
};
inline constexpr TBenchCase kBenchCases[] = {{512, 16},   {1024, 32}, {1024, 64},
                                             {2048, 128}, {4096, 32}, {4096, 256}};
