// The RAM log with a million lines: adding 1,000,001 lines of about 50 characters (the last one
// triggers the large-log save and empties the log), saving and loading a million lines, and the
// memory a line costs. The automatic copies go to a private folder, never the user's.
#include "cbAppIdentity.h"
#include "cbLogRam.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <malloc.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int Million = 1000000;

QString& Folder() {
  static QString folder;
  return folder;
}

// About 50 characters, every one different, as a program's log lines are.
QString Message(int i) {
  return QStringLiteral("Processing image %1 of the batch: region count ok")
      .arg(i, 7, 10, QLatin1Char('0'));
}

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

void Fill(TRamLog& Log, int Lines) {
  for (int i = 0; i < Lines; ++i)
    Log.AddInfo(Message(i));
}

void BM_AddMillionAndOneLines(benchmark::State& State) {
  for (auto _ : State) {
    TRamLog log(false, nullptr, false);
    Fill(log, Million + 1);
    if (log.Count(false, lvDebug) != 0)
      State.SkipWithError("the large-log save did not empty the log");
    State.PauseTiming();
    // the log is empty again; its end costs nothing worth timing
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * (Million + 1));
}
BENCHMARK(BM_AddMillionAndOneLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// Adding a million lines without the save, for the adding alone.
void BM_AddMillionLines(benchmark::State& State) {
  for (auto _ : State) {
    auto log = std::make_unique<TRamLog>(false, nullptr, false);
    Fill(*log, Million);
    State.PauseTiming();
    log.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * Million);
}
BENCHMARK(BM_AddMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaveMillionLines(benchmark::State& State) {
  TRamLog log(false, nullptr, false);
  Fill(log, Million);
  const QString path = Folder() + QStringLiteral("save.log");
  for (auto _ : State)
    log.SaveToFile(path);
  State.SetItemsProcessed(State.iterations() * Million);
  State.SetBytesProcessed(State.iterations() * QFileInfo(path).size());
}
BENCHMARK(BM_SaveMillionLines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadMillionLines(benchmark::State& State) {
  const QString path = Folder() + QStringLiteral("load.log");
  {
    TRamLog log(false, nullptr, false);
    Fill(log, Million);
    log.SaveToFile(path);
  }
  for (auto _ : State) {
    auto log = std::make_unique<TRamLog>(false, nullptr, false);
    if (!log->LoadFromFile(path) || log->Count(false, lvDebug) != Million)
      State.SkipWithError("the file did not load");
    State.PauseTiming();
    log.reset();
    State.ResumeTiming();
  }
  State.SetItemsProcessed(State.iterations() * Million);
  State.SetBytesProcessed(State.iterations() * QFileInfo(path).size());
}
BENCHMARK(BM_LoadMillionLines)->Unit(benchmark::kMillisecond)->Iterations(5);

// The heap a stored line costs, text included, after adding and after loading.
void BM_MemoryPerLine(benchmark::State& State) {
  double added = 0;
  double loaded = 0;
  const QString path = Folder() + QStringLiteral("memory.log");
  for (auto _ : State) {
    malloc_trim(0);
    const size_t before = HeapInUse();
    auto log = std::make_unique<TRamLog>(false, nullptr, false);
    Fill(*log, Million);
    added = double(HeapInUse() - before) / Million;
    log->SaveToFile(path);
    log.reset();
    malloc_trim(0);
    const size_t beforeLoad = HeapInUse();
    log = std::make_unique<TRamLog>(false, nullptr, false);
    if (!log->LoadFromFile(path))
      State.SkipWithError("the file did not load");
    loaded = double(HeapInUse() - beforeLoad) / Million;
  }
  State.counters["bytes_per_line_added"] = added;
  State.counters["bytes_per_line_loaded"] = loaded;
  State.counters["chars_per_line"] = double(Message(0).size());
}
BENCHMARK(BM_MemoryPerLine)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv) {
  // A private data folder: the automatic copies must not land in the user's config folder.
  std::string root = "/tmp/tarn-bench-ramlog-XXXXXX";
  if (mkdtemp(root.data()) == nullptr)
    return 2;
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  SetAppName(QStringLiteral("RamLog Bench"));
  Folder() = AppDataFolder(true);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QDir(QString::fromStdString(root)).removeRecursively();
  return 0;
}
