// Typed stream speed: 10 million mixed values (integers, booleans, short texts) written through
// TVexaBuffStream and read back, against the same bytes written and read by plain buffered C
// stdio (piece by piece, with the same buffer sizes) and as one block (the I/O floor).
// Goal: typed writing within 2x and typed reading within 3x of the plain buffered piecewise
// form. The ratios are printed at the end.

#include "ccStreamBuff.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Ten million values, so each of the four kinds in the i % 4 rotation gets 2,500,000 of them.
constexpr int ValueCount = 10'000'000;
// Texts cycle through this many distinct strings by i % TextPool, so value 130 uses text 2.
constexpr int TextPool = 128;

// Value i is an integer (i % 4 == 0), a boolean (1), a short text (2) or a cardinal (3).
struct Values {
  std::vector<QString> Texts;
  std::vector<QByteArray> Utf8;
  QByteArray Encoded; // the bytes the typed writer must produce

  Values() {
    for (int t = 0; t < TextPool; ++t) {
      Texts.push_back(QStringLiteral("line %1 of the log").arg(t * 37));
      Utf8.push_back(Texts.back().toUtf8());
    }
    Encoded.reserve(80'000'000);
    for (int i = 0; i < ValueCount; ++i) {
      char le[4];
      switch (i % 4) {
      case 0:
      case 3:
        qToLittleEndian<uint32_t>(static_cast<uint32_t>(i), le);
        Encoded.append(le, 4);
        break;
      case 1:
        // Only i with i % 4 == 1 reach here, so i = 1 gives 0 and i = 9 gives 1.
        Encoded.append(static_cast<char>(i % 3 == 0));
        break;
      case 2: {
        const QByteArray& text = Utf8[i % TextPool];
        qToLittleEndian<int32_t>(static_cast<int32_t>(text.size()), le);
        Encoded.append(le, 4);
        Encoded.append(text);
        break;
      }
      }
    }
  }
};

// A function-local static: the table is built on the first call and then shared by every benchmark
// and by main's check.
const Values& Data() {
  static const Values values;
  return values;
}

// One folder per process, named by its pid so that concurrent runs do not share files. It is made
// on the first call and removed in main after the benchmarks.
QString Folder() {
  static const QString folder = [] {
    const QString path =
        QDir::tempPath() + QStringLiteral("/tarn-bench-streams-%1/").arg(::getpid());
    QDir().mkpath(path);
    return path;
  }();
  return folder;
}

QString TypedFile() {
  return Folder() + QStringLiteral("typed.bin");
}
QString PlainFile() {
  return Folder() + QStringLiteral("plain.bin");
}

// Writes the same kinds in the same order as Values builds Encoded. Main compares the resulting
// file with Encoded, so a change here needs the same change there.
void WriteTyped(const QString& Path) {
  const Values& d = Data();
  TVexaBuffStream s(Path, fmCreate);
  for (int i = 0; i < ValueCount; ++i) {
    switch (i % 4) {
    case 0:
      s.WriteInteger(i);
      break;
    case 1:
      s.WriteBoolean(i % 3 == 0);
      break;
    case 2:
      s.WriteString(d.Texts[i % TextPool]);
      break;
    case 3:
      s.WriteCardinal(static_cast<uint32_t>(i));
      break;
    }
  }
  s.Close();
}

// Calling Data() before the loop keeps the ten-million-value build out of the first timed
// iteration. The byte count uses Encoded's size, which main has checked equals the typed file.
void BM_TypedWrite(benchmark::State& state) {
  Data();
  for (auto _ : state)
    WriteTyped(TypedFile());
  state.SetBytesProcessed(state.iterations() * Data().Encoded.size());
}

// The same encoding, written with one fwrite per field through a 32 KiB full buffer. Opening and
// closing the file are timed, as the typed stream is opened and closed each iteration.
void BM_PlainWritePieces(benchmark::State& state) {
  const Values& d = Data();
  const std::string path = QFile::encodeName(PlainFile()).toStdString();
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::setvbuf(f, nullptr, _IOFBF, 32768);
    for (int i = 0; i < ValueCount; ++i) {
      char le[4];
      switch (i % 4) {
      case 0:
      case 3:
        qToLittleEndian<uint32_t>(static_cast<uint32_t>(i), le);
        std::fwrite(le, 1, 4, f);
        break;
      case 1: {
        const char b = static_cast<char>(i % 3 == 0);
        std::fwrite(&b, 1, 1, f);
        break;
      }
      case 2: {
        const QByteArray& text = d.Utf8[i % TextPool];
        qToLittleEndian<int32_t>(static_cast<int32_t>(text.size()), le);
        std::fwrite(le, 1, 4, f);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), f);
        break;
      }
      }
    }
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * d.Encoded.size());
}

// The I/O floor: the whole precomputed encoding in a single fwrite.
void BM_PlainWriteBlock(benchmark::State& state) {
  const Values& d = Data();
  const std::string path = QFile::encodeName(PlainFile()).toStdString();
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(d.Encoded.constData(), 1, static_cast<size_t>(d.Encoded.size()), f);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * d.Encoded.size());
}

// The file is written once, before timing. Each iteration reads the values back in write order,
// and adding them into check keeps the reads from being optimized away.
void BM_TypedRead(benchmark::State& state) {
  WriteTyped(TypedFile());
  int64_t check = 0;
  for (auto _ : state) {
    TVexaBuffStream s(TypedFile(), fmOpenRead);
    for (int i = 0; i < ValueCount; ++i) {
      switch (i % 4) {
      case 0:
        check += s.ReadInteger();
        break;
      case 1:
        check += s.ReadBoolean();
        break;
      case 2:
        check += s.ReadString().size();
        break;
      case 3:
        check += s.ReadCardinal();
        break;
      }
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(state.iterations() * Data().Encoded.size());
}

// Reads the typed writer's file with plain fread calls through a 1 MiB buffer, one call per field,
// decoding as the typed reader must.
void BM_PlainReadPieces(benchmark::State& state) {
  WriteTyped(TypedFile());
  const std::string path = QFile::encodeName(TypedFile()).toStdString();
  int64_t check = 0;
  char text[256];
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::setvbuf(f, nullptr, _IOFBF, 1048576);
    for (int i = 0; i < ValueCount; ++i) {
      char le[4];
      switch (i % 4) {
      case 0:
      case 3:
        if (std::fread(le, 1, 4, f) == 4)
          check += qFromLittleEndian<int32_t>(le);
        break;
      case 1:
        if (std::fread(le, 1, 1, f) == 1)
          check += le[0] != 0;
        break;
      case 2: {
        if (std::fread(le, 1, 4, f) != 4)
          break;
        const int32_t n = qFromLittleEndian<int32_t>(le);
        // The length is bounded by the 256-byte text buffer; a length outside 1..256 leaves the
        // text bytes unread.
        if (n > 0 && n <= 256 && std::fread(text, 1, static_cast<size_t>(n), f) == size_t(n))
          check += n;
        break;
      }
      }
    }
    std::fclose(f);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(state.iterations() * Data().Encoded.size());
}

void BM_PlainReadBlock(benchmark::State& state) {
  WriteTyped(TypedFile());
  const std::string path = QFile::encodeName(TypedFile()).toStdString();
  // Allocated once outside the loop and left uninitialized, so only opening, reading and closing
  // are timed.
  QByteArray bytes(Data().Encoded.size(), Qt::Uninitialized);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(bytes.data(), 1, static_cast<size_t>(bytes.size()), f));
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * Data().Encoded.size());
}

BENCHMARK(BM_TypedWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWritePieces)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainWriteBlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainReadPieces)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainReadBlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps every run's real time per iteration so that the ratios can be printed afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  // Keyed by function name, e.g. "BM_TypedWrite"; a later run of the same name overwrites an
  // earlier one.
  std::map<std::string, double> Times; // ms per iteration

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        Times[run.run_name.function_name] = run.GetAdjustedRealTime();
    // Passes the runs on so that the usual console table still prints.
    ConsoleReporter::ReportRuns(runs);
  }
};

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  // The typed writer must produce exactly the bytes the plain forms write.
  WriteTyped(TypedFile());
  // Before anything is timed, the typed writer's bytes must equal Encoded; otherwise the byte
  // counts and the ratios would compare unequal work.
  QFile typed(TypedFile());
  if (!typed.open(QIODevice::ReadOnly) || typed.readAll() != Data().Encoded) {
    std::fprintf(stderr, "typed writer produced other bytes than the plain encoding\n");
    return 1;
  }
  typed.close();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Removing the folder here is fine, since the ratios below need only reporter.Times.
  QDir(Folder()).removeRecursively();

  // Yields 0.0 when either benchmark did not run, e.g. one left out by --benchmark_filter.
  // Otherwise 300 ms typed over 150 ms pieces gives 2.00, just meeting the write goal.
  auto ratio = [&](const char* a, const char* b) {
    const auto x = reporter.Times.find(a), y = reporter.Times.find(b);
    return x == reporter.Times.end() || y == reporter.Times.end() ? 0.0 : x->second / y->second;
  };
  std::printf("\n%d values, %lld bytes\n", ValueCount,
              static_cast<long long>(Data().Encoded.size()));
  std::printf("write: typed / plain pieces = %.2f (goal <= 2), typed / one block = %.2f\n",
              ratio("BM_TypedWrite", "BM_PlainWritePieces"),
              ratio("BM_TypedWrite", "BM_PlainWriteBlock"));
  std::printf("read:  typed / plain pieces = %.2f (goal <= 3), typed / one block = %.2f\n",
              ratio("BM_TypedRead", "BM_PlainReadPieces"),
              ratio("BM_TypedRead", "BM_PlainReadBlock"));
  return 0;
}
