#pragma once
// The synthetic photograph the correlation benchmarks run on: gradients, filled shapes of several
// grays, text-like bars and noise; the pattern is cut out of it at (m / 3, m / 4).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

inline std::vector<uint8_t> BenchScene(int M) {
  std::vector<uint8_t> px(size_t(M) * M);
  std::mt19937 rng(1234);
  for (int y = 0; y < M; ++y)
    for (int x = 0; x < M; ++x)
      px[size_t(y) * M + x] = uint8_t((x * 160 / M + y * 60 / M + 20));
  const int shapes = 40 + M / 16;
  for (int s = 0; s < shapes; ++s) {
    const int cx = int(rng() % M), cy = int(rng() % M);
    const int r = 4 + int(rng() % std::max(8, M / 12));
    const uint8_t g = uint8_t(rng() % 256);
    const bool disc = rng() & 1;
    for (int y = std::max(0, cy - r); y < std::min(M, cy + r); ++y)
      for (int x = std::max(0, cx - r); x < std::min(M, cx + r); ++x)
        if (!disc || (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r)
          px[size_t(y) * M + x] = g;
  }
  for (int b = 0; b < M / 8; ++b) {
    const int x0 = int(rng() % M), y0 = int(rng() % M), len = 3 + int(rng() % 20);
    for (int t = 0; t < len && x0 + t < M; ++t)
      for (int y = y0; y < std::min(M, y0 + 2); ++y)
        px[size_t(y) * M + x0 + t] = 10;
  }
  for (auto& v : px)
    v = uint8_t(std::clamp(int(v) + int(rng() % 9) - 4, 0, 255));
  return px;
}

// The P x P pattern cut out of the M x M scene.
inline std::vector<uint8_t> BenchPattern(const std::vector<uint8_t>& Scene, int M, int P) {
  std::vector<uint8_t> px(size_t(P) * P);
  const int x0 = M / 3, y0 = M / 4;
  for (int y = 0; y < P; ++y)
    std::memcpy(&px[size_t(y) * P], &Scene[size_t(y0 + y) * M + x0], size_t(P));
  return px;
}

struct TBenchCase {
  int Main, Pattern;
};
inline constexpr TBenchCase BenchCases[] = {{512, 16},   {1024, 32}, {1024, 64},
                                            {2048, 128}, {4096, 32}, {4096, 256}};
