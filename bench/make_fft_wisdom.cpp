// Measures the FFT plans of the usual tile sides on this machine and writes them as the wisdom
// that comes with the program (src/matching/fft-wisdom.txt, compiled in; see DefaultFftWisdom):
//
//   make_fft_wisdom FILE
//
// It plans with an empty wisdom cache of its own, so that what it writes is this machine's
// measurement alone. Run it on a quiet machine with the processor the program is meant for:
// FFTW accepts the wisdom only where the same set of codelets runs. It takes half a minute.

#include "ngcFastInternal.h"
#include "ngcFastTiles.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fftw3.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fft_wisdom FILE\n");
    return 2;
  }
  QTemporaryDir cache;
  if (!cache.isValid() ||
      setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1) != 0) {
    std::fprintf(stderr, "make_fft_wisdom: no temporary folder\n");
    return 1;
  }
  // One wisdom of its own per side, after a line "side N": a calculation reads those of its
  // tile's two sides only. A square tile gives the side its rows, its columns and its last
  // columns; beside rows of 256 (Hx 129: blocks of 16 and one column more), the columns that the
  // sides whose rows are too short for a block of 16 lack. Sides past the largest square tile
  // come as long tiles.
  const auto plan = [](int Ny, int Nx) {
    const auto t0 = std::chrono::steady_clock::now();
    ngcfast::FftPlans(Ny, Nx, true);
    std::fprintf(
        stderr, "%5d x %-5d %7.0f ms\n", Ny, Nx,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  FILE* out = std::fopen(argv[1], "w");
  bool written = out != nullptr;
  for (int side : ngcfast::FftSides(ngcfast::FftMinSide)) {
    fftw_forget_wisdom();
    if (static_cast<double>(side) * side <= ngcfast::FftMaxPixels) {
      plan(side, side);
      plan(side, 256);
    } else {
      plan(side, 256);
      plan(256, side);
    }
    char* text = fftw_export_wisdom_to_string();
    written =
        written && text && std::fprintf(out, "side %d\n", side) > 0 && std::fputs(text, out) >= 0;
    fftw_free(text);
  }
  if (!out || std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "make_fft_wisdom: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
