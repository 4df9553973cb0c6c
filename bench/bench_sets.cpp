// Pattern sets and masks as a user meets them: tarn-match started as a fresh process per job,
// against OpenCV's matchTemplate (TM_CCOEFF_NORMED, with a mask where the case has one) in its
// own program (opencv-match), and against tarn-match run once per pattern. For each program the
// median of several runs of the calculation's own time ("Time:" on standard error) and of the
// whole process (start to exit); the ratios.
//
//   bench_sets [--runs N] [--tarn PATH] [--opencv PATH] [--dir FOLDER] [--describe [--tile WxH]]
//
// Rows:
// - masked: 1024^2 and 4096^2 main images, 64^2 and 256^2 patterns with a disc mask; tarn-match
//   --mask against opencv-match --mask, both saving the map;
// - 8 patterns of 64^2 on a 2048^2 image with --peaks: one tarn-match run, against the eight
//   runs of one pattern each (their times added), and against opencv-match --each (eight
//   matchTemplate calls and their best places in one process);
// - 24 turns (0:360:15) of a 64^2 pattern on a 1024^2 image with --peaks, one tarn-match run.
// --describe prints, in this process, which paths and tiles the engine of pattern sets chooses
// for the rows, and times its calculation alone (with --tile: on FFT tiles of that size).
// The images are gray BMP files in a temporary folder (or FOLDER), deleted at the end; the FFT
// wisdom cache starts as an empty one of its own, as on a first start (the plans that come with
// the program serve, estimated ones are kept in it as for a user). Run it on a quiet machine.

#include "BenchScene.h"
#include "Graphics.h"
#include "ngcFastInternal.h"
#include "ngcPatternSet.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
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

struct RSample {
  double CalcMs = -1, TotalMs = -1;
};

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

// "Time: 412ms", "Time: 1.234s" or "Time: 12.345ms" on standard error.
double ParseTime(const std::string& Text) {
  const size_t at = Text.rfind("Time: ");
  if (at == std::string::npos)
    return -1;
  char* end = nullptr;
  const double v = std::strtod(Text.c_str() + at + 6, &end);
  return end && end[0] == 's' ? v * 1000.0 : v;
}

RSample RunOnce(const std::vector<std::string>& Args, const std::vector<std::string>& Env,
                const std::string& ErrFile) {
  std::vector<char*> argv;
  for (const auto& a : Args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  RSample s;
  // The child's peak would start from this process's high-water mark (see bench_cold).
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
  if (waitpid(pid, &status, 0) != pid)
    return s;
  const auto end = std::chrono::steady_clock::now();
  const std::string err = ReadAll(ErrFile);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_sets: %s failed: %s\n", Args[0].c_str(), err.c_str());
    return s;
  }
  s.TotalMs = std::chrono::duration<double, std::milli>(end - start).count();
  s.CalcMs = ParseTime(err);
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

void WriteGrayBmp(const std::vector<uint8_t>& Px, int W, int H, const std::string& File) {
  TBitmap bitmap(W, H, pf8bit);
  std::vector<TPaletteEntry> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[size_t(i)] = TPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  bitmap.SetPalette(TPalette(std::move(ramp)));
  for (int y = 0; y < H; ++y)
    std::memcpy(bitmap.ScanLine(y), &Px[size_t(y) * W], size_t(W));
  bitmap.SaveToFile(QString::fromStdString(File));
}

std::vector<uint8_t> Cut(const std::vector<uint8_t>& Scene, int M, int X0, int Y0, int P) {
  std::vector<uint8_t> px(size_t(P) * P);
  for (int y = 0; y < P; ++y)
    std::memcpy(&px[size_t(y) * P], &Scene[size_t(Y0 + y) * M + X0], size_t(P));
  return px;
}

std::vector<uint8_t> Disc(int P) {
  std::vector<uint8_t> px(size_t(P) * P);
  const double c = (P - 1) / 2.0;
  for (int y = 0; y < P; ++y)
    for (int x = 0; x < P; ++x)
      px[size_t(y) * P + x] = std::hypot(x - c, y - c) <= P / 2.0 ? 255 : 0;
  return px;
}

// One timed command: the medians of Runs runs (after one not counted), each command of a group
// run in turn so that drift of the machine's speed touches all alike.
struct RCommand {
  std::vector<std::vector<std::string>> Runs; // one process each; their times are added
  std::vector<double> Calc, Total;
};

void Measure(std::vector<RCommand*> Commands, int Runs, const std::vector<std::string>& Env,
             const std::string& Err) {
  for (RCommand* c : Commands)
    for (const auto& args : c->Runs)
      RunOnce(args, Env, Err);
  for (int r = 0; r < Runs; ++r)
    for (RCommand* c : Commands) {
      double calc = 0, total = 0;
      for (const auto& args : c->Runs) {
        const RSample s = RunOnce(args, Env, Err);
        calc += s.CalcMs;
        total += s.TotalMs;
      }
      c->Calc.push_back(calc);
      c->Total.push_back(total);
    }
}

void Row(const char* Name, const RCommand& A, const char* VsName, const RCommand* B) {
  const double ac = Median(A.Calc), at = Median(A.Total);
  if (!B) {
    std::printf("%-34s | %8.1f %8.1f |\n", Name, ac, at);
    return;
  }
  const double bc = Median(B->Calc), bt = Median(B->Total);
  std::printf("%-34s | %8.1f %8.1f | %-24s %8.1f %8.1f | %6.2fx %6.2fx\n", Name, ac, at, VsName, bc,
              bt, bc / ac, bt / at);
}

void Describe(const std::vector<uint8_t>& Main, int M, const TNgcPatternSet& Set, const char* Name,
              const ngcfast::TTileOverride& Tiles) {
  // a tile not much larger than the pattern would be tiny and many: the engine's own choice then
  const bool fits =
      Tiles.FftNx >= 2 * Set.PatternWidth(0) && Tiles.FftNy >= 2 * Set.PatternHeight(0);
  ngcfast::SetTileOverride(fits ? Tiles : ngcfast::TTileOverride{});
  const TNgcImage main{Main.data(), M, M, M};
  std::printf("%s:\n%s", Name, DescribeNgcSetEngine(main, Set).c_str());
  std::vector<uint8_t> lut(256);
  std::vector<std::vector<uint8_t>> maps(size_t(Set.PatternCount()), Main);
  std::vector<std::vector<float>> scores(size_t(Set.PatternCount()));
  std::vector<TNgcPatternOutput> outputs(size_t(Set.PatternCount()));
  for (int p = 0; p < Set.PatternCount(); ++p) {
    const int w = M - Set.PatternWidth(p) + 1, h = M - Set.PatternHeight(p) + 1;
    scores[size_t(p)].resize(size_t(w) * h);
    outputs[size_t(p)].Map = {maps[size_t(p)].data(), M, M, M};
    outputs[size_t(p)].Scores = {scores[size_t(p)].data(), w, h, w};
  }
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    ComputeNgcSetMaps(main, Set, lut.data(), outputs);
    std::printf(
        "  in process: %.1f ms%s\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
        run == 0 ? " (spectra made)" : " (spectra kept)");
  }
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int runs = 5;
  bool describe = false;
  ngcfast::TTileOverride tiles;
  const std::string here = QCoreApplication::applicationDirPath().toStdString();
  std::string tarn = here + "/tarn-match", opencv = here + "/opencv-match", dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--tarn" && i + 1 < argc)
      tarn = argv[++i];
    else if (a == "--opencv" && i + 1 < argc)
      opencv = argv[++i];
    else if (a == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (a == "--describe")
      describe = true;
    else if (a == "--tile" && i + 1 < argc) {
      // the FFT tile of every row, to try other sizes than the engine's choice
      if (std::sscanf(argv[++i], "%dx%d", &tiles.FftNx, &tiles.FftNy) != 2)
        return 2;
    } else {
      std::fprintf(stderr, "usage: bench_sets [--runs N] [--tarn PATH] [--opencv PATH] "
                           "[--dir FOLDER] [--describe]\n");
      return 2;
    }
  }
  QTemporaryDir temp;
  if (!dir.empty() && !QDir().mkpath(QString::fromStdString(dir))) {
    std::fprintf(stderr, "bench_sets: cannot make the folder %s\n", dir.c_str());
    return 1;
  }
  const std::string folder = (dir.empty() ? temp.path().toStdString() : dir) + "/";
  const std::vector<uint8_t> s1024 = BenchScene(1024), s2048 = BenchScene(2048),
                             s4096 = BenchScene(4096);

  if (describe) {
    for (const auto& [scene, m, p] :
         {std::tuple(&s1024, 1024, 64), std::tuple(&s1024, 1024, 256), std::tuple(&s4096, 4096, 64),
          std::tuple(&s4096, 4096, 256)}) {
      const std::vector<uint8_t> pat = Cut(*scene, m, m / 3, m / 4, p), mask = Disc(p);
      const TNgcPatternSet set(
          std::vector<RNgcPatternPixels>{{{pat.data(), p, p, p}, {mask.data(), p, p, p}}});
      Describe(*scene, m, set, (std::to_string(m) + "/" + std::to_string(p) + " masked").c_str(),
               tiles);
    }
    std::vector<std::vector<uint8_t>> pats;
    std::vector<RNgcPatternPixels> pixels;
    for (int i = 0; i < 8; ++i)
      pats.push_back(Cut(s2048, 2048, 100 + 230 * i, 200 + 200 * i, 64));
    for (const auto& p : pats)
      pixels.push_back({{p.data(), 64, 64, 64}, {}});
    Describe(s2048, 2048, TNgcPatternSet(pixels), "2048/64 x 8 patterns", tiles);
    std::vector<double> angles;
    for (int a = 0; a < 360; a += 15)
      angles.push_back(a);
    const std::vector<uint8_t> pat = Cut(s1024, 1024, 300, 400, 64);
    Describe(s1024, 1024,
             TNgcPatternSet(std::vector<RNgcPatternPixels>{{{pat.data(), 64, 64, 64}, {}}}, angles),
             "1024/64 x 24 turns", tiles);
    return 0;
  }

  const bool withOpenCv = access(opencv.c_str(), X_OK) == 0;
  const std::vector<std::string> env = {"XDG_CACHE_HOME=" + folder + "cache"};
  const std::string err = folder + "err.txt";
  std::printf("%-34s | %-17s | %-42s | %s\n", "case", "tarn-match ms", "against (calc, whole ms)",
              "ratio calc, whole");

  // masked
  for (const auto& [scene, m, p] : {std::tuple(&s1024, 1024, 64), std::tuple(&s1024, 1024, 256),
                                    std::tuple(&s4096, 4096, 64), std::tuple(&s4096, 4096, 256)}) {
    const std::string tag = std::to_string(m) + "_" + std::to_string(p);
    const std::string main = folder + "main" + tag + ".bmp", pat = folder + "pat" + tag + ".bmp",
                      mask = folder + "mask" + tag + ".bmp", map = folder + "map" + tag + ".bmp";
    WriteGrayBmp(*scene, m, m, main);
    WriteGrayBmp(Cut(*scene, m, m / 3, m / 4, p), p, p, pat);
    WriteGrayBmp(Disc(p), p, p, mask);
    RCommand t{{{tarn, "--mask", mask, "--map", map, main, pat}}, {}, {}};
    RCommand o{{{opencv, "--mask", mask, main, pat, map}}, {}, {}};
    std::vector<RCommand*> all{&t};
    if (withOpenCv)
      all.push_back(&o);
    Measure(all, runs, env, err);
    Row((tag + " masked").c_str(), t, "opencv-match --mask", withOpenCv ? &o : nullptr);
  }

  // 8 patterns
  {
    const std::string main = folder + "main2048.bmp";
    WriteGrayBmp(s2048, 2048, 2048, main);
    RCommand one{{{tarn, "--peaks", main}}, {}, {}}, separate,
        each{{{opencv, "--each", main}}, {}, {}};
    for (int i = 0; i < 8; ++i) {
      const std::string pat = folder + "p" + std::to_string(i) + ".bmp";
      WriteGrayBmp(Cut(s2048, 2048, 100 + 230 * i, 200 + 200 * i, 64), 64, 64, pat);
      one.Runs[0].push_back(pat);
      each.Runs[0].push_back(pat);
      separate.Runs.push_back({tarn, "--peaks", main, pat});
    }
    std::vector<RCommand*> all{&one, &separate};
    if (withOpenCv)
      all.push_back(&each);
    Measure(all, runs, env, err);
    Row("2048_64 x 8 patterns --peaks", one, "8 tarn-match runs", &separate);
    if (withOpenCv)
      Row("2048_64 x 8 patterns --peaks", one, "opencv-match --each", &each);
  }

  // 24 turns
  {
    const std::string main = folder + "main1024.bmp", pat = folder + "turned64.bmp";
    WriteGrayBmp(s1024, 1024, 1024, main);
    WriteGrayBmp(Cut(s1024, 1024, 300, 400, 64), 64, 64, pat);
    RCommand t{{{tarn, "--peaks", "--rotations", "0:360:15", main, pat}}, {}, {}};
    RCommand one{{{tarn, "--peaks", main, pat}}, {}, {}};
    Measure({&t, &one}, runs, env, err);
    Row("1024_64 x 24 turns --peaks", t, "the pattern alone", &one);
  }
  return 0;
}
