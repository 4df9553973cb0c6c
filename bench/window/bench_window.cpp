// What a user of the window waits for: "1. Calculate" from the click to the boxes painted, on
// the files given, beside `tarn-match --boxes` on the same files as a fresh process (loading,
// calculation, the map and the boxed image written). Runs on the offscreen platform unless one
// is set; the settings go to a private temporary folder.
//
//   bench_window [--runs N] MAIN PATTERN

#include "TesterForm.h"
#include "cbAppData.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values.empty() ? 0 : Values[Values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  if (!home.isValid()) {
    std::fprintf(stderr, "bench_window: no temporary folder\n");
    return 1;
  }
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
    qputenv(name, home.path().toLocal8Bit());
  QApplication app(argc, argv);

  QStringList args = QCoreApplication::arguments().mid(1);
  int runs = 3;
  if (args.size() >= 2 && args[0] == QLatin1String("--runs")) {
    runs = std::max(1, args[1].toInt());
    args = args.mid(2);
  }
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: bench_window [--runs N] MAIN PATTERN\n");
    return 2;
  }
  // The map is written beside the main image: the files are used from a copy in the folder.
  const QString main = home.filePath(QStringLiteral("main.") + QFileInfo(args[0]).suffix());
  const QString pattern = home.filePath(QStringLiteral("pattern.") + QFileInfo(args[1]).suffix());
  if (!QFile::copy(args[0], main) || !QFile::copy(args[1], pattern)) {
    std::fprintf(stderr, "bench_window: cannot copy the images\n");
    return 1;
  }

  AppData = new TAppData(QStringLiteral("Tarn Matcher Bench"), QString(), true, false);
  std::vector<double> window, cli;
  {
    TfrmTester form;
    form.resize(TfrmTester::DesignedClientWidth, TfrmTester::DesignedClientHeight);
    form.show();
    QCoreApplication::processEvents();
    form.edtMain->setText(main);
    form.edtPattern->setText(pattern);
    form.Presenter().RaisePriority = [] {};
    for (int i = 0; i < runs; ++i) {
      QElapsedTimer clock;
      clock.start();
      if (!form.Presenter().Calculate()) {
        std::fprintf(stderr, "bench_window: the calculation did not run\n");
        return 1;
      }
      form.repaint(); // the boxes on the screen
      QCoreApplication::processEvents();
      window.push_back(double(clock.nsecsElapsed()) / 1e6);
      std::printf("window run %d: %.0f ms (calculation %lld ms)\n", i + 1, window.back(),
                  static_cast<long long>(form.Presenter().ElapsedMs()));
      std::fflush(stdout);
    }
  }
  delete AppData;
  AppData = nullptr;

  const QString tarnMatch = QCoreApplication::applicationDirPath() + QStringLiteral("/tarn-match");
  for (int i = 0; i < runs; ++i) {
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(tarnMatch, {QStringLiteral("--quiet"), QStringLiteral("--boxes"),
                              home.filePath(QStringLiteral("boxed.png")), main, pattern});
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
      std::fprintf(stderr, "bench_window: tarn-match failed: %s\n",
                   process.readAllStandardError().constData());
      return 1;
    }
    cli.push_back(double(clock.nsecsElapsed()) / 1e6);
    std::printf("tarn-match --boxes run %d: %.0f ms\n", i + 1, cli.back());
    std::fflush(stdout);
  }
  const double w = Median(window), c = Median(cli);
  std::printf("median: window %.0f ms, tarn-match --boxes %.0f ms, ratio %.2f (goal at most 1.5)\n",
              w, c, c > 0 ? w / c : 0.0);
  return 0;
}
