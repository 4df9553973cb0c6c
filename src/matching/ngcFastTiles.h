#pragma once
// The tiles of the fast correlation engine: the buffers of a worker, the description of one
// calculation, the window sums and normalisation of a tile, the two paths that compute a tile,
// the cost model that chooses between them and the pool of threads that runs the tiles. Shared by
// the engine of one pattern (ngcFastCorrel.cpp) and the engine of pattern sets (ngcFastSet.cpp).

#include "PageMemory.h"
#include "ngcFastInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace ngcfast {

// Buffers for the FFT path, aligned as fftw_malloc aligns (the plans were made on such arrays).
// Those of 512 KiB or more lie on 2 MiB pages where the system grants them (PageMemory.h): the
// column passes step a row (a page or more) at a time through the spectra, and with 4 KiB pages
// nearly every such step would miss the address translation caches; fresh 4 KiB pages cost a
// fault each as well.
template <typename T> using TFftwArray = TPageBuffer<T>;

// Buffers of one worker, allocated on its first tile and reused for the others.
struct TWorker {
  std::vector<uint8_t> Region;
  std::vector<uint8_t> MapRow; // where the fused rows put map bytes nobody asked for
  std::vector<double> K, Sw, Sq;
  std::vector<float> TileScores; // a tile's scores, for TNgcOptions::ScoreTiles
  std::vector<uint32_t> K32;
  std::vector<int32_t> ColS, ColQ32;
  std::vector<int64_t> ColQ64;
  TDirectScratch Direct;
  TFftwArray<double> Chunk;
  TFftwArray<fftw_complex> Spectrum, Columns;
  size_t ChunkSize = 0, SpectrumSize = 0, ColumnsSize = 0;
  // The further buffers of the engine of pattern sets (its own type, which only it makes and
  // reads), kept with the worker like the others.
  std::shared_ptr<void> EngineBuffers;
};

// Workers with buffers from the pool kept between calculations (allocated where it has too
// few), and back into it.
std::vector<std::unique_ptr<TWorker>> TakeWorkers(int Count);
void ReturnWorkers(std::vector<std::unique_ptr<TWorker>>& Workers);

enum class TPath { Direct, Fft };

struct TCalc {
  TNgcImage Main, Pattern;
  TNgcOutput Out;
  TNgcScores Scores;       // no scores when Bits is null
  bool ScoreTiles = false; // the scores into the worker's TileScores instead, tile by tile
  int PW = 0, PH = 0;
  int64_t N = 0;
  int X0 = 0, X1 = 0, Y0 = 0, Y1 = 0; // positions: [X0, X1) x [Y0, Y1)
  TPath Path = TPath::Direct;
  int TW = 0, TH = 0; // positions per tile
  int TilesAcross = 0, Bands = 0;
  TNormConst NormDirect{}, NormFft{};
  TDirectPattern Direct;
  // FFT path
  int Ny = 0, Nx = 0;
  const TFftPlans* Plans = nullptr;
  double CostNs = 0; // the estimated time of the chosen path on Threads threads
  int Threads = 1;
  // conjugated, scaled by 1 / (Ny Nx), stored by columns (in the calculation's pooled buffers)
  const fftw_complex* PatternSpectrum = nullptr;
};

// Rows [Y0, Y0 + Rows) and columns [X0, X0 + Cols) of the main image into Buf (stride
// AllocCols), zeros outside the image and in columns Cols .. AllocCols - 1.
inline void FillRegion(const TCalc& Calc, int X0, int Y0, int Rows, int Cols, int AllocCols,
                       uint8_t* Buf) {
  const int inside = std::clamp(Calc.Main.Width - X0, 0, Cols);
  for (int r = 0; r < Rows; ++r) {
    uint8_t* dst = Buf + static_cast<ptrdiff_t>(r) * AllocCols;
    const int y = Y0 + r;
    int copied = 0;
    if (y < Calc.Main.Height && inside > 0) {
      std::memcpy(dst, Row(Calc.Main, y) + X0, inside);
      copied = inside;
    }
    std::memset(dst + copied, 0, AllocCols - copied);
  }
}

// Where the normalisation of a tile writes: the map bytes and the scores (none when Scores is
// null) of the tile's first position; rows Stride apart.
struct TTileTarget {
  uint8_t* Map = nullptr;
  ptrdiff_t MapStride = 0;
  float* Scores = nullptr;
  ptrdiff_t ScoreStride = 0;
};

// Window sums by running column sums over the region, then the normalisation, one row of
// positions at a time, straight into the map.
// KOfRow(r) gives the cross-correlation values of row r of the tile (rows in ascending order).
template <typename Q, typename TKRow>
int SumsAndNormalize(const TCalc& Calc, const TNormConst& Norm, TWorker& Worker,
                     std::vector<Q>& ColQ, const uint8_t* Region, ptrdiff_t RegionStride, int TH,
                     int TW, TKRow&& KOfRow, const TTileTarget& Target) {
  const int pw = Calc.PW, ph = Calc.PH;
  const int cols = TW + pw - 1;
  Worker.ColS.assign(cols, 0);
  ColQ.assign(cols, 0);
  Worker.Sw.resize(TW);
  Worker.Sq.resize(TW);
  int32_t* colS = Worker.ColS.data();
  Q* colQp = ColQ.data();
  constexpr bool k32 = std::is_same_v<Q, int32_t>;
  const bool scores = Target.Scores != nullptr;
  const bool bytes = Target.Map != nullptr;
  const bool fused = k32 && FusedSumsUsable(ph, Calc.N);
  if (fused && !bytes)
    Worker.MapRow.resize(static_cast<size_t>(TW));
  for (int j = 0; j < ph; ++j) {
    const uint8_t* row = Region + j * RegionStride;
    if constexpr (k32) {
      UpdateColumns(colS, colQp, row, nullptr, cols);
    } else {
      for (int x = 0; x < cols; ++x) {
        colS[x] += row[x];
        colQp[x] += static_cast<Q>(row[x] * row[x]);
      }
    }
  }
  int slow = 0;
  for (int r = 0; r < TH; ++r) {
    uint8_t* out = bytes   ? Target.Map + static_cast<ptrdiff_t>(r) * Target.MapStride
                   : fused ? Worker.MapRow.data()
                           : nullptr;
    float* scoreOut =
        scores ? Target.Scores + static_cast<ptrdiff_t>(r) * Target.ScoreStride : nullptr;
    if (fused) {
      if constexpr (k32)
        slow += SumsNormalizeRow(Norm, colS, colQp, pw, KOfRow(r), TW, out, scoreOut);
    } else {
      double* sw = Worker.Sw.data();
      double* sq = Worker.Sq.data();
      if constexpr (k32) {
        WindowSums(colS, colQp, pw, TW, sw, sq);
      } else {
        int64_t s = 0, q = 0;
        for (int x = 0; x < pw; ++x) {
          s += colS[x];
          q += colQp[x];
        }
        sw[0] = static_cast<double>(s);
        sq[0] = static_cast<double>(q);
        for (int x = 1; x < TW; ++x) {
          s += colS[x + pw - 1] - colS[x - 1];
          q += static_cast<int64_t>(colQp[x + pw - 1]) - colQp[x - 1];
          sw[x] = static_cast<double>(s);
          sq[x] = static_cast<double>(q);
        }
      }
      if constexpr (std::is_same_v<decltype(KOfRow(r)), const double*>) {
        const double* k = KOfRow(r);
        if (bytes && scoreOut)
          slow += NormalizeScoreRow(Norm, sw, sq, k, TW, out, scoreOut);
        else if (bytes)
          slow += NormalizeRow(Norm, sw, sq, k, TW, out);
        else if (scoreOut)
          ScoreRow(Norm, sw, sq, k, TW, scoreOut);
      }
    }
    if (r + 1 < TH) {
      const uint8_t* add = Region + (r + ph) * RegionStride;
      const uint8_t* sub = Region + r * RegionStride;
      if constexpr (k32) {
        UpdateColumns(colS, colQp, add, sub, cols);
      } else {
        for (int x = 0; x < cols; ++x) {
          colS[x] += add[x] - sub[x];
          colQp[x] += static_cast<Q>(add[x] * add[x]) - static_cast<Q>(sub[x] * sub[x]);
        }
      }
    }
  }
  return slow;
}

template <typename TKRow>
int Normalize(const TCalc& Calc, const TNormConst& Norm, TWorker& Worker, const uint8_t* Region,
              ptrdiff_t RegionStride, int TH, int TW, TKRow&& KOfRow, const TTileTarget& Target) {
  if (Calc.PH <= MaxByteProductsInt32) // a column of PH squares fits a 32-bit sum
    return SumsAndNormalize(Calc, Norm, Worker, Worker.ColQ32, Region, RegionStride, TH, TW, KOfRow,
                            Target);
  return SumsAndNormalize(Calc, Norm, Worker, Worker.ColQ64, Region, RegionStride, TH, TW, KOfRow,
                          Target);
}

struct TTileRect {
  int X0, Y0, W, H;
};

inline TTileRect TileRect(const TCalc& Calc, int Tile) {
  const int band = Tile / Calc.TilesAcross, col = Tile % Calc.TilesAcross;
  TTileRect t;
  t.X0 = Calc.X0 + col * Calc.TW;
  t.Y0 = Calc.Y0 + band * Calc.TH;
  t.W = std::min(Calc.TW, Calc.X1 - t.X0);
  t.H = std::min(Calc.TH, Calc.Y1 - t.Y0);
  return t;
}

// Where a tile's map bytes and scores go: the calculation's map and scores at the tile's corner,
// or for scores read tile by tile (TNgcOptions::ScoreTiles) the worker's tile of scores.
inline TTileTarget TileTarget(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile) {
  TTileTarget t;
  if (Calc.Out.Bits) { // none when the scores alone are asked for
    t.Map = Calc.Out.Bits + static_cast<ptrdiff_t>(Tile.Y0) * Calc.Out.Stride + Tile.X0;
    t.MapStride = Calc.Out.Stride;
  }
  if (Calc.ScoreTiles) {
    Worker.TileScores.resize(static_cast<size_t>(Tile.W) * Tile.H);
    t.Scores = Worker.TileScores.data();
    t.ScoreStride = Tile.W;
  } else if (Calc.Scores.Bits) {
    t.Scores = Calc.Scores.Bits + static_cast<ptrdiff_t>(Tile.Y0) * Calc.Scores.Stride + Tile.X0;
    t.ScoreStride = Calc.Scores.Stride;
  }
  return t;
}

// One tile by the direct path, or by the FFT path (which falls back on the direct one where its
// rounding residual fails the check).
// Both write to the calculation's map and scores, or to Target.
void ProcessDirect(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile);
void ProcessDirect(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile,
                   const TTileTarget& Target);
void ProcessFft(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile);
// The worker's FFT buffers for the plans' size.
void EnsureFftBuffers(TWorker& Worker, const TFftPlans& Plans);

// A rounding residual of the FFT outputs beyond this (twice the checked bound FftMaxBound, half
// the distance at which rounding to the nearest integer could go wrong) sends the tile to the
// direct path: the bound did not hold for it.
constexpr double FftMaxResidual = 2 * FftMaxBound;

// ---- Engine choice and tile sizes
//
// Rough costs in nanoseconds: they only steer the choice, the map is the same whichever path
// runs. Measured on a 2-core x86-64 with AVX-512 VNNI; the other SIMD levels are scaled by
// their instruction throughput, the tile kernel by its count of tile products.

// Multiply-adds per nanosecond of the direct kernels, by SIMD level.
constexpr double ScalarMacsPerNs = 2, Sse2MacsPerNs = 35, Avx2MacsPerNs = 80, VnniMacsPerNs = 170;
// The window sums and the normalisation of one position of the direct path.
constexpr double DirectPositionNs = 5.0;
// One tile multiplication of the tile kernel (16 x 16 positions), and the fused sums and
// normalisation of one position after it.
constexpr double AmxProductNs = 10.0, AmxPositionNs = 3.5;
// The transforms of an FFT tile, per pixel: FftLog2Ns * log2(pixels) + FftBaseNs, times
// FftPastCacheFactor for tiles of more than FftCachePixels pixels (past the second-level cache a
// tile runs at memory speed) and there times FftMixedRadixFactor when a side is not a power of
// two (on measured plans a tile of 384² in the cache runs as fast per pixel as one of 256²).
constexpr double FftLog2Ns = 0.35, FftBaseNs = 1.5;
constexpr double FftCachePixels = 1 << 19, FftPastCacheFactor = 1.3, FftMixedRadixFactor = 1.2;
// The rounding, window sums and normalisation of one position of the FFT path.
constexpr double FftPositionNs = 4.0;
// The pattern's own transform, which comes before any tile, in tiles.
constexpr double FftPatternTiles = 0.5;

// FFT tile sides: 2^k from FftMinSide to FftMaxSide and 3 * 2^k from 24 to FftMaxSide3, the
// sizes FFTW transforms fastest; at most FftMaxPixels pixels (128 MiB per real buffer).
constexpr int FftMinSide = 8, FftMaxSide = 16384, FftMaxSide3 = 12288;
constexpr double FftMaxPixels = 1 << 24;
// No FFT tile needs to be much larger than the whole set of positions: one that would hold more
// than twice their rows (or columns) plus this is not tried.
constexpr int FftTileSlack = 16;

// Positions per direct tile: DirectTileW wide (four inner blocks of DirectBlock) and DirectTileH
// tall, so that a tile's region and its expanded words stay in the second-level cache for
// patterns of up to a few hundred pixels a side; the tile kernel's rows are cheap enough that
// the PH - 1 rows above each tile, expanded and summed again, count: its tiles are taller.
constexpr int DirectTileW = 4 * DirectBlock, DirectTileH = 64, DirectTileHAmx = 128;

// Below this estimated time (2 ms on one thread) the default thread count is one: starting a
// worker, with its stack and buffers on fresh pages, would cost about as much as it saves.
constexpr double SmallJobNs = 2e6;

// The test hook's tile sizes (SetTileOverride).
const TTileOverride& TileOverride();

double DirectCostPerPosition(int PW, int PH, TSimdLevel Level);
double FftCostPerTile(int Ny, int Nx);
// FFT tile sides of at least Minimum, ascending.
std::vector<int> FftSides(int Minimum);

struct TFftTile {
  int Ny = 0, Nx = 0;
  double CostNs = 0; // on the calculation's threads
};
// The tile size of least estimated cost whose rounding bound holds for a pattern whose sum of
// squared deviations is Spp (or the test hook's size, when it holds); false when none does.
bool ChooseFftTile(const TCalc& Calc, double Spp, int Threads, TFftTile& Best);

// ---- The pool of worker threads

// Runs the tiles of one calculation on the calling thread and Threads - 1 workers: each
// thread takes the next tile by number when it is free. Between its own tiles the calling
// thread reports progress now and then: it hands out no further tile, waits until the ones handed
// out are done (the rows above them are then final, and nothing writes to the map), calls
// Options.Progress and lets the others go on. The first error of any thread stops the others at
// their next tile and is raised on the calling thread once every worker has ended. The workers
// are joined on every path, a pause that an error left behind included.
class TTileScheduler {
public:
  // Process(Worker, Tile) computes tile Tile (0 .. Tiles - 1) on worker Worker (0 the calling
  // thread, up to Threads - 1); FinalRows(Boundary) tells how many top rows of the map are final
  // once the tiles before Boundary are done (Boundary = Tiles: all of them).
  // WorkersWait(Worker), when given, is called by each worker but the calling thread before its
  // first tile, and may block (or raise, which stops the run).
  TTileScheduler(int Tiles, int Threads, std::function<void(int, int)> Process,
                 std::function<int(int)> FinalRows, std::function<void(int)> WorkersWait = {})
      : FProcess(std::move(Process)), FFinalRows(std::move(FinalRows)),
        FWorkersWait(std::move(WorkersWait)), FThreadCount(Threads), FTiles(Tiles), FLimit(FTiles) {
  }
  ~TTileScheduler() { JoinWorkers(); }
  TTileScheduler(const TTileScheduler&) = delete;
  TTileScheduler& operator=(const TTileScheduler&) = delete;

  void Run(const TNgcOptions& Options) {
    FCancel = Options.Cancel;
    FRowsFinal = Options.RowsFinal;
    if (FRowsFinal)
      FTileDone.assign(static_cast<size_t>(FTiles), 0);
    StartWorkers();
    try {
      RunCallersTiles(Options);
    } catch (...) {
      Fail();
    }
    JoinWorkers();
    RaiseError();
  }

private:
  void StartWorkers() {
    const int threads = FThreadCount;
    FThreads.reserve(std::max(0, threads - 1));
    try {
      for (int i = 1; i < threads; ++i)
        FThreads.emplace_back(&TTileScheduler::RunWorkersTiles, this, i);
    } catch (...) {
      Fail(); // no thread could be started: the ones that run stop at their next tile
    }
  }

  void RunWorkersTiles(int Worker) {
    try {
      if (FWorkersWait)
        FWorkersWait(Worker);
      for (int tile = Take(); tile >= 0; tile = Take()) {
        FProcess(Worker, tile);
        Finish(tile);
      }
    } catch (...) {
      Fail();
    }
  }

  void RunCallersTiles(const TNgcOptions& Options) {
    using TClock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(std::max(0, Options.ProgressIntervalMs));
    auto lastProgress = TClock::now();
    for (int tile = Take(); tile >= 0; tile = Take()) {
      FProcess(0, tile);
      Finish(tile);
      if (Options.Progress && TClock::now() - lastProgress >= interval) {
        int boundary = 0;
        if (!Pause(boundary))
          return; // an error stopped the run
        Options.Progress(FFinalRows(boundary));
        Resume();
        lastProgress = TClock::now();
      }
    }
  }

  // The next tile, or -1 when none is left or an error stopped the run; waits while a pause
  // holds the tiles back.
  int Take() {
    CheckNgcCancel(FCancel); // the caller's and the workers' loops turn it into a stop
    std::unique_lock<std::mutex> guard(FLock);
    FChanged.wait(guard, [&] { return FStop || FNext >= FTiles || FNext < FLimit; });
    if (FStop || FNext >= FTiles)
      return -1;
    return FNext++;
  }

  // Tile is done; tells Options.RowsFinal when the tiles done without a gap from the first one
  // reach further.
  void Finish(int Tile) {
    int boundary = -1;
    {
      std::lock_guard<std::mutex> guard(FLock);
      ++FDone;
      if (FRowsFinal) {
        FTileDone[static_cast<size_t>(Tile)] = 1;
        const int before = FFrontier;
        while (FFrontier < FTiles && FTileDone[static_cast<size_t>(FFrontier)])
          ++FFrontier;
        if (FFrontier > before)
          boundary = FFrontier;
      }
      FChanged.notify_all();
    }
    if (boundary < 0)
      return;
    // Outside the tiles' lock: the call may take a while (a write), and the others go on.
    std::lock_guard<std::mutex> report(FReportLock);
    if (boundary <= FReported)
      return; // a later boundary was told meanwhile
    FReported = boundary;
    FRowsFinal(FFinalRows(boundary)); // the same rows again within a band: the caller's to skip
  }

  // Keeps the first error and stops the run.
  void Fail() {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FError)
      FError = std::current_exception();
    FStop = true;
    FChanged.notify_all();
  }

  // Hands out no tile past those taken and waits until they are done; Boundary receives their
  // number. False when an error stopped the run meanwhile.
  bool Pause(int& Boundary) {
    std::unique_lock<std::mutex> guard(FLock);
    FLimit = FNext;
    FChanged.wait(guard, [&] { return FStop || FDone == FLimit; });
    Boundary = FLimit;
    return !FStop;
  }

  void Resume() {
    std::lock_guard<std::mutex> guard(FLock);
    FLimit = FTiles;
    FChanged.notify_all();
  }

  // Ends a pause that may still hold the workers, and waits for them.
  void JoinWorkers() {
    Resume();
    for (std::thread& thread : FThreads)
      thread.join();
    FThreads.clear();
  }

  void RaiseError() const {
    if (!FError)
      return;
    try {
      std::rethrow_exception(FError);
    } catch (const TFaultError& fault) {
      RaiseFault(fault.Kind);
    }
  }

  const std::function<void(int, int)> FProcess;
  const std::function<int(int)> FFinalRows;
  const std::function<void(int)> FWorkersWait;
  const int FThreadCount;
  const int FTiles;
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FNext = 0; // the next tile to hand out
  int FLimit;    // tiles from here on wait for the end of a pause
  int FDone = 0; // tiles done
  bool FStop = false;
  std::exception_ptr FError;
  const std::atomic<bool>* FCancel = nullptr;
  std::function<void(int)> FRowsFinal;
  std::vector<char> FTileDone; // by tile, while FRowsFinal is set
  int FFrontier = 0;           // the tiles before it are all done
  std::mutex FReportLock;      // one FRowsFinal call at a time
  int FReported = 0;
};

// The pattern's sum, rounded mean and sum of squared deviations from it, exact.
struct TPatternSums {
  int64_t N = 0, Sum = 0, Mean = 0, SumSq = 0;
};
TPatternSums PatternSums(const TNgcImage& Pattern);
// The normalisation constants of both paths (Calc.Direct packed already).
void SetNormalisation(TCalc& Calc, const TPatternSums& Sums, const uint8_t* Lut);

} // namespace ngcfast

// What a pattern set keeps between calculations (ngcFastSet.cpp), new and empty.
struct TNgcSetCache;
std::shared_ptr<TNgcSetCache> NewNgcSetCache();
