// ConvertToGray8 and the pixel-format changes on the image sizes the matcher meets.
#include "Graphics.h"
#include "cGraphUtilGray.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// Seed 1 gives every benchmark the same pixels, written byte by byte over width times bytes per
// pixel of each row.
void FillRandom(TBitmap& B) {
  std::mt19937 rng(1);
  for (int y = 0; y < B.Height(); ++y)
    for (int i = 0; i < B.Width() * B.BytesPerPixel(); ++i)
      B.ScanLine(y)[i] = std::uint8_t(rng());
}

void BM_ConvertToGray8(benchmark::State& State) {
  const auto format = static_cast<TPixelFormat>(State.range(0));
  const int side = int(State.range(1));
  TBitmap source(side, side, format);
  // Only the 8-bit source gets a palette; the 24- and 32-bit ones carry their colors in the
  // pixels.
  if (format == pf8bit)
    source.SetPalette(TBitmap::DefaultPalette());
  FillRandom(source);
  TBitmap work;
  for (auto _ : State) {
    // The copy back from source is left out of the timing; it gives each conversion the same
    // unconverted input.
    State.PauseTiming();
    work.Assign(&source);
    State.ResumeTiming();
    ConvertToGray8(work);
    benchmark::DoNotOptimize(work.Bits());
  }
  // Items are pixels: 10 iterations at 4096 count 10 × 16,777,216.
  State.SetItemsProcessed(State.iterations() * side * side);
}
BENCHMARK(BM_ConvertToGray8)
    ->Args({pf8bit, 4096})
    ->Args({pf24bit, 4096})
    ->Args({pf32bit, 4096})
    ->Unit(benchmark::kMillisecond);

void BM_SetPixelFormatTo8Bit(benchmark::State& State) {
  TBitmap source(1024, 1024, pf24bit);
  FillRandom(source);
  TBitmap work;
  for (auto _ : State) {
    State.PauseTiming();
    work.Assign(&source);
    State.ResumeTiming();
    work.SetPixelFormat(pf8bit);
    benchmark::DoNotOptimize(work.Bits());
  }
  State.SetItemsProcessed(State.iterations() * 1024 * 1024);
}
BENCHMARK(BM_SetPixelFormatTo8Bit)->Unit(benchmark::kMillisecond);

void BM_SetPixelsGrayOn8Bit(benchmark::State& State) {
  TBitmap map(256, 256, pf8bit);
  SetGrayPalette(map);
  int i = 0;
  for (auto _ : State) {
    // x is the low byte of i and y the next, so the writes sweep the 256 × 256 map row by row and
    // wrap after 65,536; the gray equals x.
    const int v = i & 255;
    map.Canvas().SetPixels(i & 255, (i >> 8) & 255, RGB(v, v, v));
    ++i;
  }
  benchmark::DoNotOptimize(map.Bits());
}
BENCHMARK(BM_SetPixelsGrayOn8Bit);

} // namespace

BENCHMARK_MAIN();
