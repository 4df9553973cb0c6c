// The log viewer with a million lines: filtering them again for a new verbosity (goal: under
// 50 ms), painting a screenful of rows from the middle of the log (goal: under 5 ms), and
// reading a thousand new lines into the grid. Runs on the offscreen platform unless another is
// chosen.
#include "cbLogRam.h"
#include "cvLog.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

namespace {

constexpr int Million = 1000000;

// A log of a million lines of about 50 characters at levels spread as a program's are: mostly
// debug and verbose, some hints and infos, few of the rest.
TRamLog& MillionLineLog() {
  static std::unique_ptr<TRamLog> log = [] {
    auto made = std::make_unique<TRamLog>(false, nullptr, false);
    std::mt19937 random(1);
    const TLogVerbLvl levels[] = {lvDebug, lvDebug, lvDebug,     lvVerbose,  lvVerbose, lvHints,
                                  lvInfos, lvInfos, lvImportant, lvWarnings, lvErrors};
    for (int i = 0; i < Million; ++i) {
      RLogLine line;
      line.Msg = QStringLiteral("Processing image %1 of the batch: region count ok")
                     .arg(i, 7, 10, QLatin1Char('0'));
      line.Level = levels[random() % std::size(levels)];
      line.Time = 45000.5 + i / 86400.0;
      made->Lines().Add(std::move(line));
    }
    return made;
  }();
  return *log;
}

std::unique_ptr<TLogGrid> GridOnMillionLines(bool ShowTime) {
  auto grid = std::make_unique<TLogGrid>();
  grid->resize(900, 700);
  grid->SetShowTime(ShowTime);
  grid->AssignExternalRamLog(&MillionLineLog());
  grid->SetAutoScroll(false);
  grid->SetVerbosity(lvDebug);
  grid->Populate();
  grid->show();
  QApplication::processEvents();
  return grid;
}

void BM_RefilterMillionLines(benchmark::State& State) {
  auto grid = GridOnMillionLines(false);
  const TLogVerbLvl levels[] = {lvInfos, lvDebug, lvWarnings, lvVerbose};
  size_t k = 0;
  for (auto _ : State) {
    grid->SetVerbosity(levels[k++ % std::size(levels)]);
    grid->Populate();
    benchmark::DoNotOptimize(grid->FilteredRowCount());
  }
  State.SetItemsProcessed(State.iterations() * Million);
}
BENCHMARK(BM_RefilterMillionLines)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PaintScreenful(benchmark::State& State) {
  auto grid = GridOnMillionLines(State.range(0) != 0);
  grid->SetVerbosity(lvVerbose);
  grid->scrollTo(grid->model()->index(grid->FilteredRowCount() / 2, 0),
                 QAbstractItemView::PositionAtTop);
  QApplication::processEvents();
  QWidget* viewport = grid->viewport();
  QImage image(viewport->size(), QImage::Format_ARGB32_Premultiplied);
  int rows = 0;
  for (auto _ : State) {
    image.fill(Qt::white);
    viewport->render(&image);
    rows = grid->VisibleRowCount();
  }
  State.counters["rows"] = rows;
  State.SetLabel(State.range(0) != 0 ? "time and message" : "message");
}
BENCHMARK(BM_PaintScreenful)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A thousand lines arrive in a log of a million: the grid reads only the new ones.
void BM_PopulateThousandNewLines(benchmark::State& State) {
  TRamLog log(false, nullptr, false);
  for (int i = 0; i < Million; ++i)
    log.Lines().Add(MillionLineLog().Lines().CopyItem(i));
  TLogGrid grid;
  grid.resize(900, 700);
  grid.AssignExternalRamLog(&log);
  grid.Populate();
  for (auto _ : State) {
    State.PauseTiming();
    for (int i = 0; i < 1000; ++i)
      log.Lines().AddNewLine(QStringLiteral("a new line"), lvInfos, false, -1);
    State.ResumeTiming();
    grid.Populate();
  }
  State.SetItemsProcessed(State.iterations() * 1000);
}
BENCHMARK(BM_PopulateThousandNewLines)->Unit(benchmark::kMicrosecond)->Iterations(50);

} // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr)
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
