// Speed of TCorrel::CalculateNGC against OpenCV's matchTemplate (TM_CCOEFF_NORMED plus the
// conversion to bytes) on the same images in the same run, with the default thread count and
// with one thread. The images are 8-bit bitmaps with the loader's gray ramp, as a loaded file
// gives them. After the runs a table of times and ratios is printed.
// The region scan (GetRegions) on 4096^2 maps is timed too, and set against the calculation of
// the 4096^2 / 32^2 map, the job it follows: every pixel kept (one region of 16 million
// pixels), half of them kept at random (a tangle of regions) and the real correlation map at the
// default brightness.
//
//   bench_correl                      all cases
//   bench_correl --benchmark_filter=Regions   only the region scans
//   bench_correl --peak-memory        only CalculateNGC on 4096^2 / 256^2, then the peak RSS

#include "BenchScene.h"
#include "Graphics.h"
#include "cGraphUtilGray.h"
#include "ngcCorrel.h"
#include "ngcCorrel2.h"
#include "ngcFastCorrel.h"
#include "ngcFastInternal.h"

#include <benchmark/benchmark.h>

#ifdef TARN_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

struct TData {
  int M = 0, P = 0;
  std::vector<uint8_t> Main, Pattern;
  TCorrel Correl; // the same pixels as 8-bit bitmaps
};

// A pf8bit bitmap with the loader's gray ramp holding the pixels (rows of W bytes).
void FillBitmap(TBitmap& Bitmap, const std::vector<uint8_t>& Px, int W, int H) {
  Bitmap.SetPixelFormat(pf8bit);
  Bitmap.SetPalette(*MakeGrayPalette(256));
  Bitmap.SetSize(W, H);
  for (int y = 0; y < H; ++y)
    std::memcpy(Bitmap.ScanLine(y), &Px[size_t(y) * W], size_t(W));
}

TData& Data(int M, int P) {
  static std::map<std::pair<int, int>, TData> cache; // TData is not movable: built in place
  TData& d = cache[{M, P}];
  if (d.M == 0) {
    d.M = M;
    d.P = P;
    d.Main = BenchScene(M);
    d.Pattern = BenchPattern(d.Main, M, P);
    FillBitmap(*d.Correl.MainBMP, d.Main, M, M);
    FillBitmap(*d.Correl.PatternBMP, d.Pattern, P, P);
  }
  return d;
}

void RunEngine(TData& D, int Threads) {
  D.Correl.SetThreads(Threads);
  D.Correl.CalculateNGC();
}

void BM_Ngc(benchmark::State& State) {
  TData& d = Data(int(State.range(0)), int(State.range(1)));
  const int threads = int(State.range(2));
  for (auto _ : State) {
    RunEngine(d, threads);
    benchmark::ClobberMemory();
  }
}

// The maps of the region scan, 4096^2 with a 32^2 pattern (as in the job it is set against).
enum TRegionMap { rmAllKept, rmHalfKept, rmCorrelation };
const char* const RegionMapNames[] = {"every pixel kept", "half kept at random",
                                      "correlation map, 213"};
constexpr int RegionSide = 4096, RegionPattern = 32;

struct TRegionData {
  TCorrel2 Correl;
  int Threshold = 0;
};

TRegionData& RegionData(TRegionMap Kind) {
  static std::map<int, TRegionData> cache;
  TRegionData& d = cache[Kind];
  if (d.Correl.OutputBMP->Empty()) {
    TData& source = Data(RegionSide, RegionPattern);
    d.Correl.PatternBMP->Assign(source.Correl.PatternBMP.get());
    TBitmap& map = *d.Correl.OutputBMP;
    if (Kind == rmCorrelation) {
      RunEngine(source, 0);
      map.Assign(source.Correl.OutputBMP.get());
      d.Threshold = 213;
    } else {
      map.Assign(source.Correl.MainBMP.get());
      std::mt19937 rng(77);
      for (int y = 0; y < RegionSide; ++y) {
        uint8_t* row = map.ScanLine(y);
        for (int x = 0; x < RegionSide; ++x)
          row[x] = Kind == rmAllKept ? uint8_t(1 + (x * 7 + y * 13) % 254) : uint8_t(rng());
      }
      d.Threshold = Kind == rmAllKept ? 0 : 128;
    }
  }
  return d;
}

void BM_Regions(benchmark::State& State) {
  TRegionData& d = RegionData(TRegionMap(State.range(0)));
  for (auto _ : State) {
    State.PauseTiming();
    d.Correl.CopyBrightPixels(d.Threshold); // the scan consumes what this keeps
    State.ResumeTiming();
    d.Correl.GetRegions();
    benchmark::ClobberMemory();
  }
  State.counters["regions"] = d.Correl.Regions->Count();
}

#ifdef TARN_HAVE_OPENCV
void BM_OpenCV(benchmark::State& State) {
  TData& d = Data(int(State.range(0)), int(State.range(1)));
  const int threads = int(State.range(2));
  const int previous = cv::getNumThreads();
  cv::setNumThreads(threads == 0 ? -1 : threads);
  const cv::Mat main(d.M, d.M, CV_8U, d.Main.data());
  const cv::Mat pattern(d.P, d.P, CV_8U, d.Pattern.data());
  cv::Mat result, bytes;
  for (auto _ : State) {
    cv::matchTemplate(main, pattern, result, cv::TM_CCOEFF_NORMED);
    result.convertTo(bytes, CV_8U, 127.5, 127.5);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previous);
}
#endif

void Register() {
  for (int threads : {0, 1})
    for (const auto& c : BenchCases) {
      benchmark::RegisterBenchmark("Ngc", BM_Ngc)
          ->Args({c.Main, c.Pattern, threads})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2)
          ->Repetitions(5);
#ifdef TARN_HAVE_OPENCV
      benchmark::RegisterBenchmark("OpenCV", BM_OpenCV)
          ->Args({c.Main, c.Pattern, threads})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.2)
          ->Repetitions(5);
#endif
    }
  for (int kind : {rmAllKept, rmHalfKept, rmCorrelation})
    benchmark::RegisterBenchmark("Regions", BM_Regions)
        ->Arg(kind)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.2)
        ->Repetitions(5);
}

// Keeps the best time per iteration of each benchmark over its five repetitions (on a shared
// machine the best one is the least disturbed) to print the ratios at the end.
class TRatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& run : Runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const std::string key = run.run_name.function_name + "/" + run.run_name.args;
        const double t = run.GetAdjustedRealTime();
        const auto found = FTimes.find(key);
        if (found == FTimes.end() || t < found->second)
          FTimes[key] = t;
      }
    ConsoleReporter::ReportRuns(Runs);
  }

  void PrintRatios() const {
    std::printf("\nBest of the repetitions:\n%-12s %-8s %12s %12s %8s\n", "case", "threads",
                "Ngc ms", "OpenCV ms", "ratio");
    for (int threads : {0, 1})
      for (const auto& c : BenchCases) {
        char args[96], name[32];
        std::snprintf(args, sizeof args, "/%d/%d/%d", c.Main, c.Pattern, threads);
        std::snprintf(name, sizeof name, "%d^2/%d^2", c.Main, c.Pattern);
        const auto ngc = FTimes.find(std::string("Ngc") + args);
        const auto cv = FTimes.find(std::string("OpenCV") + args);
        if (ngc == FTimes.end())
          continue;
        if (cv == FTimes.end())
          std::printf("%-12s %-8s %12.2f %12s %8s\n", name, threads ? "1" : "default", ngc->second,
                      "-", "-");
        else
          std::printf("%-12s %-8s %12.2f %12.2f %7.1fx\n", name, threads ? "1" : "default",
                      ngc->second, cv->second, cv->second / ngc->second);
      }
    const auto job = FTimes.find("Ngc/4096/32/0");
    bool header = false;
    for (int kind : {rmAllKept, rmHalfKept, rmCorrelation}) {
      const auto scan = FTimes.find("Regions/" + std::to_string(kind));
      if (scan == FTimes.end())
        continue;
      if (!header)
        std::printf("\nRegion scan of a %d^2 map:\n%-24s %10s %22s\n", RegionSide, "map", "scan ms",
                    "of the 32^2 map's time");
      header = true;
      if (job == FTimes.end())
        std::printf("%-24s %10.2f %22s\n", RegionMapNames[kind], scan->second, "-");
      else
        std::printf("%-24s %10.2f %21.1f%%\n", RegionMapNames[kind], scan->second,
                    100.0 * scan->second / job->second);
    }
  }

private:
  std::map<std::string, double> FTimes;
};

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int PeakMemory() {
  TData& d = Data(4096, 256);
  const long before = PeakRssKiB();
  RunEngine(d, 0);
  const long after = PeakRssKiB();
  std::printf("4096^2 / 256^2: peak RSS %.1f MiB with the images loaded, %.1f MiB after the "
              "calculation (+%.1f MiB)\n",
              before / 1024.0, after / 1024.0, (after - before) / 1024.0);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--peak-memory") == 0)
      return PeakMemory();
  Register();
  benchmark::Initialize(&argc, argv);
  for (const auto& c : BenchCases) {
    const TNgcImage main{nullptr, c.Main, c.Main, c.Main};
    TData& d = Data(c.Main, c.Pattern);
    const TNgcImage pattern{d.Pattern.data(), c.Pattern, c.Pattern, c.Pattern};
    std::printf("%d^2/%d^2: %s\n", c.Main, c.Pattern,
                ngcfast::DescribeEngine(main, pattern, {}).c_str());
  }
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
