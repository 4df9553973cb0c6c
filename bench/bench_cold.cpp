// What a user sees: tarn-match started as a fresh process per job, against OpenCV's equivalent
// program (opencv-match: load both images, one matchTemplate with TM_CCOEFF_NORMED, the map
// converted to bytes and saved), alternately on the six benchmark cases or on two image files
// given. For each program it takes the median of several runs of the time of the calculation
// ("Time:" on standard error), of the whole process (start to exit) and of the peak memory
// (maximum resident set), and prints both ratios. Beside them it prints the floor of the job:
// a fresh process of its own that only reads the main image as the job does (the same loader,
// no calculation), its whole process and its peak memory.
//
//   bench_cold [--runs N] [--cases 512/16,4096/256 | --main FILE --pattern FILE]
//              [--tarn PATH] [--opencv PATH] [--dir FOLDER] [--planned] [--peaks]
//   bench_cold --decode FILE    (the floor's process: reads FILE, prints "Time: <ms>ms")
//
// --peaks times tarn-match's peaks mode against its plain job instead of OpenCV: the same map
// saved, and instead of the regions the float score of every position, its peaks and their
// sub-pixel positions (--peaks); and beside it peaks mode as it runs by default, without a map.
// Saving the float map (--score-map) is left out: it is a file of four bytes per position, whose
// writing time is the disk's.
// The case images are 8-bit gray BMP files written into a temporary folder (or FOLDER),
// deleted at the end. tarn-match starts with an empty FFT wisdom cache of its own, as on a first
// start: its plans come with the program, or are estimated and kept there as for a user (the
// median is that of the later runs, which recall them); --planned runs `tarn-match --plan` once
// per case first, so that the measured runs use plans measured on this machine. Without
// opencv-match (OpenCV not installed) only tarn-match is measured. Run it on a quiet machine: other
// processes on the same cores distort every number.

#include "Application.h"
#include "BenchScene.h"
#include "FileUtils.h"
#include "Graphics.h"
#include "cGraphLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct ROptions {
  int Runs = 5;
  std::vector<TBenchCase> Cases;
  std::string Main, Pattern; // image files in place of the cases
  std::string Tarn, OpenCv, Dir, Self;
  bool Planned = false;
  bool Peaks = false;
};

struct RSample {
  double CalcMs = -1;  // the program's own "Time:"
  double TotalMs = -1; // start to exit
  double PeakMiB = -1;
};

bool Executable(const std::string& Path) {
  return !Path.empty() && access(Path.c_str(), X_OK) == 0;
}

// "Time: 412ms", "Time: 1.234s" or "Time: 12.345ms" on standard error (C locale).
double ParseTime(const std::string& Text) {
  const size_t at = Text.rfind("Time: ");
  if (at == std::string::npos)
    return -1;
  char* end = nullptr;
  const double v = std::strtod(Text.c_str() + at + 6, &end);
  if (end && end[0] == 's')
    return v * 1000.0;
  return v;
}

std::string ReadAll(const std::string& File) {
  std::string text;
  if (FILE* f = std::fopen(File.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Runs the program with standard output to /dev/null and standard error to a file; the time
// from fork to the end of wait4, and the child's peak resident set from wait4.
RSample RunOnce(const std::vector<std::string>& Args, const std::vector<std::string>& Env,
                const std::string& ErrFile) {
  std::vector<char*> argv;
  for (const auto& a : Args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  RSample s;
  // A child's peak resident set starts from its parent's high-water mark at the fork (the kernel
  // keeps it through exec): set this process's back to its resident set first, so that a large
  // scene made and freed here does not stand in for the program's own peak.
  if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", clear);
    std::fclose(clear);
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("/dev/null", O_WRONLY);
    const int err = open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0)
      _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    for (const auto& e : Env)
      putenv(const_cast<char*>(e.c_str()));
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0)
    return s;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return s;
  const auto end = std::chrono::steady_clock::now();
  const std::string err = ReadAll(ErrFile);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_cold: %s failed: %s\n", Args[0].c_str(), err.c_str());
    return s;
  }
  s.TotalMs = std::chrono::duration<double, std::milli>(end - start).count();
  s.CalcMs = ParseTime(err);
  s.PeakMiB = usage.ru_maxrss / 1024.0;
  return s;
}

double Median(std::vector<double> V) {
  V.erase(std::remove_if(V.begin(), V.end(), [](double X) { return X < 0; }), V.end());
  if (V.empty())
    return -1;
  std::sort(V.begin(), V.end());
  const size_t n = V.size();
  return n % 2 ? V[n / 2] : (V[n / 2 - 1] + V[n / 2]) / 2;
}

struct RMedians {
  double Calc, Total, Peak;
};

RMedians Medians(const std::vector<RSample>& Samples) {
  std::vector<double> c, t, p;
  for (const RSample& s : Samples) {
    c.push_back(s.CalcMs);
    t.push_back(s.TotalMs);
    p.push_back(s.PeakMiB);
  }
  return {Median(c), Median(t), Median(p)};
}

void WriteGrayBmp(const std::vector<uint8_t>& Px, int W, int H, const QString& File) {
  TBitmap bitmap(W, H, pf8bit);
  std::vector<TPaletteEntry> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[size_t(i)] = TPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  bitmap.SetPalette(TPalette(std::move(ramp)));
  for (int y = 0; y < H; ++y)
    std::memcpy(bitmap.ScanLine(y), &Px[size_t(y) * W], size_t(W));
  bitmap.SaveToFile(File);
}

bool ParseCases(const char* Text, std::vector<TBenchCase>& Cases) {
  std::string s(Text);
  size_t at = 0;
  while (at < s.size()) {
    const size_t comma = std::min(s.find(',', at), s.size());
    int m = 0, p = 0;
    if (std::sscanf(s.substr(at, comma - at).c_str(), "%d/%d", &m, &p) != 2 || m < 1 || p < 1 ||
        p > m || m > 16384)
      return false;
    Cases.push_back({m, p});
    at = comma + 1;
  }
  return !Cases.empty();
}

int Usage() {
  std::fputs("usage: bench_cold [--runs N] [--cases 512/16,4096/256 | --main FILE --pattern FILE] "
             "[--tarn PATH] [--opencv PATH] [--dir FOLDER] [--planned] [--peaks]\n"
             "       bench_cold --decode FILE\n",
             stderr);
  return 2;
}

// Reads the command line into Options; false for one it does not understand.
bool ParseOptions(int Argc, char** Argv, ROptions& Options) {
  const std::string folder = ApplicationExeFolder().toStdString();
  Options.Tarn = folder + "tarn-match";
  Options.OpenCv = folder + "opencv-match";
  for (int i = 1; i < Argc; ++i) {
    const std::string a = Argv[i];
    const bool more = i + 1 < Argc;
    if (a == "--runs" && more)
      Options.Runs = std::max(1, std::atoi(Argv[++i]));
    else if (a == "--cases" && more) {
      if (!ParseCases(Argv[++i], Options.Cases))
        return false;
    } else if (a == "--main" && more)
      Options.Main = Argv[++i];
    else if (a == "--pattern" && more)
      Options.Pattern = Argv[++i];
    else if (a == "--tarn" && more)
      Options.Tarn = Argv[++i];
    else if (a == "--opencv" && more)
      Options.OpenCv = Argv[++i];
    else if (a == "--dir" && more)
      Options.Dir = Argv[++i];
    else if (a == "--planned")
      Options.Planned = true;
    else if (a == "--peaks")
      Options.Peaks = true;
    else
      return false;
  }
  if (Options.Main.empty() != Options.Pattern.empty())
    return false;
  if (Options.Cases.empty() && Options.Main.empty())
    Options.Cases.assign(std::begin(BenchCases), std::end(BenchCases));
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  Options.Self = n > 0 ? std::string(self, size_t(n)) : std::string(Argv[0]);
  return true;
}

// Where and how the programs run: the temporary folder, the environment both see and the file
// that takes their standard error.
struct RRunPlace {
  std::string Dir, Err;
  std::vector<std::string> Env;
  bool WithOpenCv = false;
};

// Times both programs and the floor on one pair of images, alternating, and prints its line of
// medians.
void RunFiles(const char* Name, const std::string& Main, const std::string& Pattern,
              const ROptions& Options, const RRunPlace& Place) {
  const std::vector<std::string> tarn = {Options.Tarn, "--map", Place.Dir + "/tarn-map.bmp", Main,
                                         Pattern};
  const std::vector<std::string> cv = {Options.OpenCv, Main, Pattern,
                                       Place.Dir + "/opencv-map.bmp"};
  const std::vector<std::string> floor = {Options.Self, "--decode", Main};
  std::vector<std::string> peaks = tarn;
  peaks.insert(peaks.begin() + 1, "--peaks");
  // peaks mode as it runs by default: no byte map asked for, so none computed or saved
  const std::vector<std::string> peaksAlone = {Options.Tarn, "--peaks", Main, Pattern};
  if (Options.Planned) {
    std::vector<std::string> plan = tarn;
    plan.insert(plan.begin() + 1, "--plan");
    RunOnce(plan, Place.Env, Place.Err);
  }
  // one run each first, so that all start with the files and libraries in the page cache
  RunOnce(tarn, Place.Env, Place.Err);
  RunOnce(floor, Place.Env, Place.Err);
  if (Place.WithOpenCv)
    RunOnce(cv, Place.Env, Place.Err);
  if (Options.Peaks) {
    RunOnce(peaks, Place.Env, Place.Err);
    RunOnce(peaksAlone, Place.Env, Place.Err);
  }
  std::vector<RSample> tarnSamples, cvSamples, floorSamples, peakSamples, aloneSamples;
  for (int r = 0; r < Options.Runs; ++r) {
    const bool tarnFirst = r % 2 == 0;
    if (tarnFirst)
      tarnSamples.push_back(RunOnce(tarn, Place.Env, Place.Err));
    if (Options.Peaks) {
      peakSamples.push_back(RunOnce(peaks, Place.Env, Place.Err));
      aloneSamples.push_back(RunOnce(peaksAlone, Place.Env, Place.Err));
    }
    if (Place.WithOpenCv)
      cvSamples.push_back(RunOnce(cv, Place.Env, Place.Err));
    floorSamples.push_back(RunOnce(floor, Place.Env, Place.Err));
    if (!tarnFirst)
      tarnSamples.push_back(RunOnce(tarn, Place.Env, Place.Err));
  }
  const RMedians t = Medians(tarnSamples);
  if (Options.Peaks) {
    // The same job with peaks, sub-pixel positions and the float map, against the plain one.
    const RMedians k = Medians(peakSamples), a = Medians(aloneSamples);
    std::printf("%-12s | %8.1f / %8.1f (%+5.1f%%) | %8.1f / %8.1f (%+5.1f%%) | %6.1f / %6.1f | "
                "%8.1f (%+5.1f%%) %6.1f\n",
                Name, k.Calc, t.Calc, 100 * (k.Calc / t.Calc - 1), k.Total, t.Total,
                100 * (k.Total / t.Total - 1), k.Peak, t.Peak, a.Total,
                100 * (a.Total / t.Total - 1), a.Peak);
    std::fflush(stdout);
    return;
  }
  const RMedians f = Medians(floorSamples);
  char floorText[64];
  std::snprintf(floorText, sizeof floorText, " | %8.1f %8.1f (%4.2fx) %6.1f", f.Calc, f.Total,
                t.Total / f.Total, f.Peak);
  if (!Place.WithOpenCv) {
    std::printf("%-12s | %8.1f %20s | %8.1f %20s | %6.1f %15s%s\n", Name, t.Calc, "", t.Total, "",
                t.Peak, "", floorText);
  } else {
    const RMedians v = Medians(cvSamples);
    std::printf("%-12s | %8.1f / %8.1f (%5.1fx) | %8.1f / %8.1f (%5.1fx) | %6.1f / %6.1f%s\n", Name,
                t.Calc, v.Calc, v.Calc / t.Calc, t.Total, v.Total, v.Total / t.Total, t.Peak,
                v.Peak, floorText);
  }
  std::fflush(stdout);
}

// One of the benchmark cases: its images written as gray BMP files, then RunFiles.
void RunCase(const TBenchCase& Case, const ROptions& Options, const RRunPlace& Place) {
  const std::vector<uint8_t> scene = BenchScene(Case.Main);
  const std::string main = Place.Dir + "/main.bmp", pattern = Place.Dir + "/pattern.bmp";
  WriteGrayBmp(scene, Case.Main, Case.Main, QString::fromStdString(main));
  WriteGrayBmp(BenchPattern(scene, Case.Main, Case.Pattern), Case.Pattern, Case.Pattern,
               QString::fromStdString(pattern));
  char name[32];
  std::snprintf(name, sizeof name, "%d^2/%d^2", Case.Main, Case.Pattern);
  RunFiles(name, main, pattern, Options, Place);
}

// The floor's process: the main image read as the job reads it, and nothing else.
int DecodeOnly(int Argc, char** Argv) {
  QCoreApplication app(Argc, Argv);
  const auto start = std::chrono::steady_clock::now();
  try {
    const std::unique_ptr<TBitmap> gray = ReadGraphicGray(QString::fromLocal8Bit(Argv[2]));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d x %d\n", gray->Width(), gray->Height());
    std::fprintf(stderr, "Time: %.3fms\n", ms);
    return 0;
  } catch (const Exception& e) {
    std::fprintf(stderr, "bench_cold: %s\n", e.Describe().toLocal8Bit().constData());
    return 1;
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--decode") == 0)
    return DecodeOnly(argc, argv);
  ROptions o;
  if (!ParseOptions(argc, argv, o))
    return Usage();
  if (!Executable(o.Tarn)) {
    std::fprintf(stderr, "bench_cold: no tarn-match at %s\n", o.Tarn.c_str());
    return 1;
  }
  RRunPlace place;
  // With --peaks the comparison is tarn-match with itself.
  place.WithOpenCv = !o.Peaks && Executable(o.OpenCv);
  if (!o.Peaks && !place.WithOpenCv)
    std::printf("opencv-match not found (OpenCV not installed): tarn-match only\n");

  QTemporaryDir temp(o.Dir.empty()
                         ? QDir::tempPath() + QStringLiteral("/bench_cold-XXXXXX")
                         : QString::fromStdString(o.Dir) + QStringLiteral("/bench_cold-XXXXXX"));
  if (!temp.isValid()) {
    std::fprintf(stderr, "bench_cold: cannot make a temporary folder\n");
    return 1;
  }
  place.Dir = temp.path().toStdString();
  const std::string cache = place.Dir + "/cache";
  if (!CreateFolderPath(QString::fromStdString(cache))) {
    std::fprintf(stderr, "bench_cold: cannot make the cache folder %s\n", cache.c_str());
    return 1;
  }
  // Both programs see the same environment; tarn-match keeps its FFT wisdom in the folder's own
  // cache, which starts empty.
  place.Env = {"LC_ALL=C", "XDG_CACHE_HOME=" + cache};
  place.Err = place.Dir + "/stderr.txt";

  std::printf("%d runs per program and case, alternating; medians.%s\n\n", o.Runs,
              o.Planned ? " tarn-match with plans made by --plan." : "");
  if (o.Peaks)
    std::printf("%-12s | %-29s | %-29s | %-15s | %s\n", "case", "calculation peaks / plain ms",
                "whole process peaks / plain ms", "peak MiB", "--peaks without --map: ms, MiB");
  else
    std::printf("%-12s | %-29s | %-29s | %-15s | %s\n", "case", "calculation tarn / OpenCV ms",
                "whole process tarn / OpenCV ms", "peak tarn / OpenCV MiB",
                "floor: decode ms, process ms (tarn / floor), MiB");
  for (const TBenchCase& c : o.Cases)
    RunCase(c, o, place);
  if (!o.Main.empty())
    RunFiles(QFileInfo(QString::fromStdString(o.Main)).fileName().toStdString().c_str(), o.Main,
             o.Pattern, o, place);
  return 0;
}
