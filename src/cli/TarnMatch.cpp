// tarn-match: the command-line matcher. Runs the window's "1. Calculate" (load both images as
// gray, compute the correlation map, save it, extract, rank and box the regions) through
// in-memory views and prints the result lines. Errors end it with one "tarn-match: ..." line on
// standard error and before anything is written.

#include "Errors.h"
#include "FileUtils.h"
#include "MessageBoxHost.h"
#include "Ticks.h"
#include "Views.h"
#include "cbLogHook.h"
#include "ccCore.h"
#include "ngcCorrel2.h"
#include "ngcFastCorrel.h"
#include "ngcWorkflow.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int ExitError = 1;
constexpr int ExitUsage = 2;

// Ends the run: the text goes after "tarn-match: ".
struct TFailure {
  int Code;
  QString Text;
};

[[noreturn]] void Fail(int Code, const QString& Text) {
  throw TFailure{Code, Text};
}

QString Quoted(const QString& Path) {
  return u'\'' + Path + u'\'';
}

void Print(FILE* Stream, const QString& Text) {
  std::fputs(Text.toLocal8Bit().constData(), Stream);
}

const char* const HelpText = R"(Usage: tarn-match [options] MAIN PATTERN

Finds PATTERN in MAIN by normalized grayscale correlation. Saves the correlation map, keeps the
map values that reach the brightness, ranks the regions they form and prints the best ones, one
per line: " Br= <brightness>  X= <x>  Y= <y>", where (x, y) is the top-left corner of the
matching area. The time of the calculation goes to standard error.

Options:
  --brightness N   keep map values of at least N (0..255, default 213)
  --results N      list and box at most N regions (1..10000, default 10)
  --map FILE       save the correlation map as FILE (default: Correlation.bmp in MAIN's folder)
  --boxes FILE     save MAIN with a red box at each listed region
  --regions FILE   save the region image: what the scan left plus each region's brightest pixel
  --engine NAME    how the map is computed: auto (the fast exact engine, default) or
                   reference (window by window, as defined; slow, for checks). Same map.
  --threads N      worker threads of the fast engine (1..256, default: one per processor,
                   one for small jobs)
  --plan           first measure the FFT plans for the sizes of MAIN and PATTERN and keep them
                   (in tarn-matcher/fftw-wisdom of $XDG_CACHE_HOME or ~/.cache); takes up to a
                   few seconds once per size, after which every run of those sizes calculates
                   faster. Without it, runs use the kept plans or the planner's quick estimate.
  --json           print one JSON object (time in ms, map path, regions) instead of the lines
  --quiet          write nothing to standard error but errors
  --help           show this help and exit
  --version        show the version and exit

Images are read as BMP, PNG, GIF, JPEG or any format Qt's image plugins decode, and converted
to gray. FILE names end in .bmp or .png, which decides the format written.

Exit status: 0 done, 1 error (missing or undecodable image, file not writable), 2 usage error.
)";

struct ROptions {
  int Brightness = 213;
  int Results = 10;
  QString MapFile;
  QString BoxesFile;
  QString RegionsFile;
  TCorrelEngine Engine = ceAuto;
  int Threads = 0;
  bool Plan = false;
  bool Json = false;
  bool Quiet = false;
  QString Main;
  QString Pattern;
};

int ParseNumber(const QString& Option, const QString& Value, int Low, int High) {
  bool ok = false;
  const int n = Value.toInt(&ok);
  if (!ok || n < Low || n > High)
    Fail(ExitUsage, QStringLiteral("%1 needs a whole number from %2 to %3, not %4")
                        .arg(Option)
                        .arg(Low)
                        .arg(High)
                        .arg(Quoted(Value)));
  return n;
}

// An output file name must say which format to write.
QString CheckImageName(const QString& Option, const QString& Value) {
  const QString suffix = QFileInfo(Value).suffix().toLower();
  if (Value.isEmpty() || (suffix != QLatin1String("bmp") && suffix != QLatin1String("png")))
    Fail(ExitUsage, QStringLiteral("%1 needs a file name ending in .bmp or .png, not %2")
                        .arg(Option, Quoted(Value)));
  return Value;
}

// One option as the command line gave it: its name, and its value when one is asked for (the
// text after "=", or else the next word).
class TOptionWord {
public:
  TOptionWord(const QStringList& Args, qsizetype& Index) : FArgs(Args), FIndex(Index) {
    const QString& arg = Args[Index];
    Name = arg;
    if (const qsizetype eq = arg.indexOf(u'='); eq > 0) {
      Name = arg.left(eq);
      FInlineValue = arg.mid(eq + 1);
    }
  }

  QString Name;

  // For an option without a value: "--quiet=1" is refused rather than ignored.
  void NoValue() const {
    if (FInlineValue)
      Fail(ExitUsage, QStringLiteral("%1 takes no value").arg(Name));
  }

  QString Value() {
    if (FInlineValue)
      return *FInlineValue;
    if (FIndex + 1 >= FArgs.size())
      Fail(ExitUsage, QStringLiteral("%1 needs a value").arg(Name));
    return FArgs[++FIndex];
  }

private:
  const QStringList& FArgs;
  qsizetype& FIndex;
  std::optional<QString> FInlineValue;
};

// Sets what one option says. False after --help or --version, which are printed here.
bool ApplyOption(ROptions& O, TOptionWord& Word) {
  const QString& name = Word.Name;
  if (name == QLatin1String("--help")) {
    Word.NoValue();
    std::fputs(HelpText, stdout);
    return false;
  }
  if (name == QLatin1String("--version")) {
    Word.NoValue();
    std::printf("tarn-match %s\n", TARN_VERSION_STRING);
    return false;
  }
  if (name == QLatin1String("--brightness")) {
    O.Brightness = ParseNumber(name, Word.Value(), 0, 255);
  } else if (name == QLatin1String("--results")) {
    O.Results = ParseNumber(name, Word.Value(), 1, 10000);
  } else if (name == QLatin1String("--map")) {
    O.MapFile = CheckImageName(name, Word.Value());
  } else if (name == QLatin1String("--boxes")) {
    O.BoxesFile = CheckImageName(name, Word.Value());
  } else if (name == QLatin1String("--regions")) {
    O.RegionsFile = CheckImageName(name, Word.Value());
  } else if (name == QLatin1String("--engine")) {
    const QString value = Word.Value();
    if (value == QLatin1String("reference"))
      O.Engine = ceReference;
    else if (value == QLatin1String("auto"))
      O.Engine = ceAuto;
    else
      Fail(ExitUsage,
           QStringLiteral("--engine needs reference or auto, not %1").arg(Quoted(value)));
  } else if (name == QLatin1String("--threads")) {
    O.Threads = ParseNumber(name, Word.Value(), 1, NgcMaxThreads);
  } else if (name == QLatin1String("--plan")) {
    Word.NoValue();
    O.Plan = true;
  } else if (name == QLatin1String("--json")) {
    Word.NoValue();
    O.Json = true;
  } else if (name == QLatin1String("--quiet")) {
    Word.NoValue();
    O.Quiet = true;
  } else {
    Fail(ExitUsage, QStringLiteral("unknown option %1 (see --help)").arg(Quoted(name)));
  }
  return true;
}

// Returns nullopt after --help or --version (already printed).
std::optional<ROptions> ParseArguments(const QStringList& Args) {
  ROptions o;
  QStringList operands;
  bool optionsEnded = false;
  for (qsizetype i = 1; i < Args.size(); ++i) {
    const QString& arg = Args[i];
    if (optionsEnded || !arg.startsWith(u'-') || arg == QLatin1String("-")) {
      operands << arg;
    } else if (arg == QLatin1String("--")) {
      optionsEnded = true;
    } else {
      TOptionWord word(Args, i);
      if (!ApplyOption(o, word))
        return std::nullopt;
    }
  }
  if (operands.size() != 2)
    Fail(ExitUsage, QStringLiteral("needs two image files, MAIN and PATTERN, not %1 (see --help)")
                        .arg(operands.size()));
  o.Main = operands[0];
  o.Pattern = operands[1];
  if (o.MapFile.isEmpty())
    o.MapFile = QFileInfo(o.Main).path() + u'/' + TMatchingWorkflow::MapName();
  return o;
}

void CheckInput(const QString& FileName) {
  const QFileInfo info(FileName);
  if (!info.exists())
    Fail(ExitError, QStringLiteral("file does not exist: %1").arg(Quoted(FileName)));
  if (!info.isFile())
    Fail(ExitError, QStringLiteral("not a file: %1").arg(Quoted(FileName)));
  if (!info.isReadable())
    Fail(ExitError, QStringLiteral("file cannot be read: %1").arg(Quoted(FileName)));
}

// Checked before the calculation, so that a bad output path fails before anything is written.
void CheckOutput(const QString& FileName) {
  const QFileInfo info(FileName);
  const QFileInfo folder(info.absolutePath());
  if (!folder.isDir())
    Fail(ExitError,
         QStringLiteral("cannot write %1: the folder does not exist").arg(Quoted(FileName)));
  if (!folder.isWritable())
    Fail(ExitError,
         QStringLiteral("cannot write %1: the folder is not writable").arg(Quoted(FileName)));
  if (info.exists() && (!info.isFile() || !info.isWritable()))
    Fail(ExitError,
         QStringLiteral("cannot write %1: it is not a writable file").arg(Quoted(FileName)));
}

// The loader reports why a file could not be decoded as a log line
// "EInvalidGraphic: why - file"; the reason is that line without the file name.
QString DecoderReason(const std::vector<RLogHookLine>& Lines, const QString& FileName) {
  if (Lines.empty())
    return QString();
  QString line = Lines.back().Msg;
  const QString tail = QStringLiteral(" - ") + FileName;
  if (line.endsWith(tail))
    line.chop(tail.size());
  return ReplaceLineBreaks(line, QStringLiteral(" "));
}

// Decoder libraries may print to standard error themselves (libpng does); what they print
// while a file loads is held back here, so that a failure shows one line.
class TStderrCapture {
public:
  TStderrCapture() {
    std::fflush(stderr);
    FFile = memfd_create("tarn-match-log", MFD_CLOEXEC);
    FSaved = FFile >= 0 ? dup(STDERR_FILENO) : -1;
    if (FSaved < 0 || dup2(FFile, STDERR_FILENO) < 0)
      Close();
  }
  ~TStderrCapture() { Finish(); }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // Restores standard error and returns what was written to it meanwhile.
  QString Finish() {
    if (FFile < 0)
      return QString();
    std::fflush(stderr);
    dup2(FSaved, STDERR_FILENO);
    QByteArray text;
    char buffer[4096];
    lseek(FFile, 0, SEEK_SET);
    for (ssize_t n; (n = read(FFile, buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    Close();
    return QString::fromLocal8Bit(text);
  }

private:
  void Close() {
    if (FSaved >= 0)
      close(FSaved);
    if (FFile >= 0)
      close(FFile);
    FSaved = FFile = -1;
  }
  int FFile = -1;
  int FSaved = -1;
};

void LoadImage(TCorrel2& Correl, bool Main, const QString& FileName, bool Quiet) {
  std::vector<RLogHookLine> lines;
  QString printed;
  QString failure;
  {
    // The loader's lines (through the log hook) and what the decoders print are kept: a failure
    // shows one error line instead, a success shows them after the load.
    const TLogCapture capture;
    TStderrCapture decoders;
    try {
      if (Main)
        Correl.LoadMain(FileName);
      else
        Correl.LoadPattern(FileName);
    } catch (const Exception& e) {
      failure = e.Describe();
    }
    lines = capture.Lines();
    printed = decoders.Finish();
  }
  if (!failure.isEmpty()) {
    const QString reason = DecoderReason(lines, FileName);
    Fail(ExitError, QStringLiteral("cannot load image %1: %2")
                        .arg(Quoted(FileName), reason.isEmpty() ? failure : reason));
  }
  if (Quiet)
    return;
  Print(stderr, printed);
  for (const RLogHookLine& line : lines)
    Print(stderr, line.Text() + u'\n');
}

void SaveImage(const TBitmap& Bitmap, const QString& FileName) {
  try {
    if (QFileInfo(FileName).suffix().toLower() == QLatin1String("png")) {
      QByteArray bytes;
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::WriteOnly);
      QImageWriter writer(&buffer, "png");
      if (!writer.write(Bitmap.ToQImage()))
        Fail(ExitError,
             QStringLiteral("cannot write %1: %2").arg(Quoted(FileName), writer.errorString()));
      WriteFileAtomically(FileName, bytes);
    } else {
      Bitmap.SaveToFile(FileName);
    }
  } catch (const Exception& e) {
    Fail(ExitError, QStringLiteral("cannot write %1: %2").arg(Quoted(FileName), e.Message()));
  }
}

// Shows how far the calculation is, on a terminal, once it has run for a second.
class TProgressLine {
public:
  explicit TProgressLine(bool Enabled) : FEnabled(Enabled) { FClock.Start(); }
  void Show(int Done, int Total) {
    if (!FEnabled || Total <= 0)
      return;
    const std::int64_t now = FClock.ElapsedMilliseconds();
    if (now < 1000 || now - FLastShown < 200)
      return;
    FLastShown = now;
    std::fprintf(stderr, "\rtarn-match: calculating... %3d%%",
                 int(std::int64_t(Done) * 100 / Total));
    std::fflush(stderr);
    FShown = true;
  }
  void Clear() {
    if (FShown)
      std::fputs("\r                                   \r", stderr);
    FShown = false;
  }

private:
  bool FEnabled;
  bool FShown = false;
  std::int64_t FLastShown = -1000;
  TStopwatch FClock;
};

// The workflow of the window with the command line's files and messages.
class TCommandLineWorkflow : public TMatchingWorkflow {
public:
  TCommandLineWorkflow(const RTesterViews& Views, const ROptions& Options, TProgressLine& Progress)
      : TMatchingWorkflow(Views), FOptions(Options), FProgress(Progress) {}

  QString MapFileName() const override { return FOptions.MapFile; }

protected:
  // A command-line job keeps the priority it was started with (nice sets it).
  void RaisePriority() override {}

  void LoadImages(TCorrel2& Correl) override {
    Correl.SetEngine(FOptions.Engine);
    Correl.SetThreads(FOptions.Threads);
    Correl.OnProgress = [this](int Done, int Total) { FProgress.Show(Done, Total); };
    LoadImage(Correl, true, FOptions.Main, FOptions.Quiet);
    LoadImage(Correl, false, FOptions.Pattern, FOptions.Quiet);
    if (FOptions.Plan)
      MeasurePlans(Correl);
  }

  void SaveMap(const TBitmap& Map, const QString& FileName) override {
    FProgress.Clear();
    SaveImage(Map, FileName);
  }

  // The boxes go onto the main image that the calculation loaded; there is no view to show it.
  // Only for a boxed image to save: the boxes turn the whole main image into 32 bits per pixel.
  void DrawBoxes(TCorrel2& Correl, int BrightnessThresh, int MaxBoxes) override {
    if (!FOptions.BoxesFile.isEmpty())
      Correl.DrawBoxes(nullptr, BrightnessThresh, MaxBoxes);
  }

private:
  // After loading, before the stopwatch: the time shown is the calculation's, with the plans at
  // hand.
  void MeasurePlans(TCorrel2& Correl) {
    bool measured = false;
    try {
      measured = Correl.MeasureFftPlans();
    } catch (const Exception& e) {
      Fail(ExitError, QStringLiteral("planning the FFTs failed: %1").arg(e.Describe()));
    }
    if (!FOptions.Quiet)
      Print(stderr, measured ? QStringLiteral("Plans: measured and kept\n")
                             : QStringLiteral("Plans: none needed for these sizes\n"));
  }

  const ROptions& FOptions;
  TProgressLine& FProgress;
};

// The result as one JSON object on a line of its own: time, map, the listed regions.
void PrintJson(const ROptions& O, const TCorrel2& Correl, std::int64_t ElapsedMs) {
  QJsonArray regions;
  for (int i = 0; i < O.Results && i < Correl.Regions->Count(); ++i) {
    const RBrightPoint& p = *Correl.Regions->Items(i);
    regions.append(QJsonObject{{QStringLiteral("brightness"), int(p.Brightness)},
                               {QStringLiteral("x"), p.X},
                               {QStringLiteral("y"), p.Y}});
  }
  const QJsonObject result{{QStringLiteral("timeMs"), qint64(ElapsedMs)},
                           {QStringLiteral("map"), QFileInfo(O.MapFile).absoluteFilePath()},
                           {QStringLiteral("regions"), regions}};
  std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
}

int Run(const QStringList& Args) {
  const std::optional<ROptions> parsed = ParseArguments(Args);
  if (!parsed)
    return 0;
  const ROptions& o = *parsed;

  CheckInput(o.Main);
  CheckInput(o.Pattern);
  for (const QString& out : {o.MapFile, o.BoxesFile, o.RegionsFile})
    if (!out.isEmpty())
      CheckOutput(out);

  // The window's controls, without the image views: nothing is shown.
  TMemoryTesterViews controls;
  controls.edtMain.SetText(o.Main);
  controls.edtPattern.SetText(o.Pattern);
  controls.spnBrightness.SetValue(o.Brightness);
  controls.spnFilterRes.SetValue(o.Results);
  RTesterViews views = controls.Views();
  views.imgOutput = views.imgOutput2 = views.imgPattern = views.imgTestGray = nullptr;

  TProgressLine progress(!o.Quiet && isatty(STDERR_FILENO));
  TCommandLineWorkflow workflow(views, o, progress);
  try {
    // An input that vanished since the check above is reported in a box; it becomes the line.
    const TMessageBoxCapture boxes;
    if (!workflow.Calculate())
      Fail(ExitError, ReplaceLineBreaks(boxes.Count() > 0 ? boxes.Last().Text
                                                          : QStringLiteral("no calculation"),
                                        QStringLiteral(" ")));
  } catch (const Exception& e) {
    progress.Clear();
    Fail(ExitError, QStringLiteral("matching %1 in %2 failed: %3")
                        .arg(Quoted(o.Pattern), Quoted(o.Main), e.Describe()));
  }
  const TCorrel2& correl = *workflow.Correl();
  if (!o.BoxesFile.isEmpty())
    SaveImage(*correl.MainBMP, o.BoxesFile);
  if (!o.RegionsFile.isEmpty())
    SaveImage(*correl.FinalBMP, o.RegionsFile);

  if (o.Json) {
    PrintJson(o, correl, workflow.ElapsedMs());
  } else {
    for (const QString& line : controls.lbxResults.Lines())
      Print(stdout, line + u'\n');
  }
  std::fflush(stdout);
  if (!o.Quiet)
    Print(stderr, QStringLiteral("Time: ") + workflow.ElapsedText() + u'\n');
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    return Run(QCoreApplication::arguments());
  } catch (const TFailure& f) {
    Print(stderr, QStringLiteral("tarn-match: ") + f.Text + u'\n');
    return f.Code;
  } catch (const Exception& e) {
    Print(stderr, QStringLiteral("tarn-match: ") + e.Describe() + u'\n');
  } catch (const std::bad_alloc&) {
    std::fputs("tarn-match: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-match: %s\n", e.what());
  }
  return ExitError;
}
