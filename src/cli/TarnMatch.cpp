// tarn-match: the command-line matcher. Builds a request for the matching job from its options
// (load both images as gray, compute the correlation map, extract, rank and box the regions; or,
// with --peaks, list the scored matches), saves what was asked for and prints the result lines.
// Errors end it with one "tarn-match: ..." line on standard error and before anything is
// written.

#include "CliOptions.h"
#include "CliText.h"
#include "Errors.h"
#include "FileUtils.h"
#include "Ticks.h"
#include "cGraphLoader.h"
#include "cbLogHook.h"
#include "ccCore.h"
#include "ngcFastCorrel.h"
#include "ngcJob.h"
#include "ngcScoreFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Every file name put into a message passes through here, so all error and warning lines quote
// paths the same way.
QString Quoted(const QString& Path) {
  return ShellQuoted(Path);
}

// This is printed verbatim by --help. The options it lists are the ones ApplyOption accepts, so a
// new option needs a line here as well as a branch there. Its defaults must agree with those in
// ROptions.
const char* const HelpText = R"(Usage: tarn-match [options] MAIN PATTERN...

Finds PATTERN in MAIN by normalized grayscale correlation. Saves the correlation map, keeps the
map values that reach the brightness, ranks the regions they form and prints the best ones, one
per line: " Br= <brightness>  X= <x>  Y= <y>", where (x, y) is the top-left corner of the
matching area. The time of the calculation goes to standard error (for a PNG or JPEG MAIN, which
is matched while it is decoded: the time the calculation takes beyond the decoding).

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
                   faster. Without it, runs use the kept plans, those that come with the
                   program, or the planner's quick estimate.
  --score-map FILE
                   save the score of every position as 32-bit floats, in either mode: a TIFF
                   image (FILE ends in .tif or .tiff) or a numpy array (.npy), of the size of
                   the positions (MAIN's width - PATTERN's width + 1 by the same for heights)
  --json           print one JSON object (time in ms, map path, regions) instead of the lines
  --verbose        also write the warnings of the image loader to standard error

Matches with scores (--peaks): instead of the map's regions, list every copy of PATTERN once,
best first, one per line: " Score= <score>  X= <x>  Y= <y>  SubX= <x>  SubY= <y>". The score is
the correlation coefficient (-1..1, 1 for an exact copy up to brightness and contrast, 0 for no
likeness or a flat area), (x, y) the top-left corner of the matching area and SubX, SubY that
corner to a fraction of a pixel; a match on the edge of the positions keeps its whole pixel and
its line ends in "Edge". No map is saved unless --map names one; --brightness and --regions do
not apply.
  --peaks          list the matches with their scores
  --min-score S    list matches that score at least S (-1..1, default 0.5)
  --max-overlap F  drop a match whose box overlaps a better one's by more than F, as the
                   intersection over the union of the two boxes (0..1, default 0.25; 0 keeps
                   only boxes that do not overlap, 1 keeps every peak)
  --results N      list at most N matches (default 10)
  --table FILE     also write the matches as a CSV table (a header row, then one row per match:
                   image, pattern, score, x, y, centre_x, centre_y, sub_x, sub_y, edge; the
                   centre is x + (pattern width - 1) / 2, y + (pattern height - 1) / 2)
  --json           print one JSON object instead of the lines: time in ms, the files saved
                   (map, scoreMap) and the matches (score, x, y, subX, subY, edge)
  --quiet          write nothing to standard error but errors
  --help           show this help and exit
  --version        show the version and exit

Masks: a mask marks the pattern pixels that count (a logo on a background that varies, a part
whose surroundings change); the score is then the correlation coefficient over those pixels
only, and the map shows that score as it shows the coefficient (r * 127.5 + 127.5; there is no
older definition of a masked map to follow). Peaks, sub-pixel positions and the score map work
as without a mask.
  --mask FILE      an 8-bit image of the pattern's size: its nonzero pixels count, the others
                   not (every PATTERN must then have that size)
  --no-alpha       use every pixel of a pattern that has an alpha channel; without it (and
                   without --mask) the pixels whose alpha is above 0 count

Several patterns: give more than one PATTERN, or --patterns, or turned or flipped variants.
MAIN is read and prepared once; the patterns of one size share one pass over it. Patterns are
numbered from 1 in the order given (the operands, then the folder's images by name), and each
result line ends in "  Pattern= <n>" (and "  Angle= <degrees>  Flip= <none|h|v>" when variants
are asked for; a peaks line's "Edge" comes after them). Where several variants of a pattern
could match at a position, the best scoring one counts there. In the regions mode each pattern
has its own map and its regions are ranked on their own: the lines list the best --results
regions of pattern 1, then those of pattern 2, and so on (MAP FILE names get "-<n>" before the
extension for pattern n: Correlation-1.bmp, ...; so do --regions and --score-map). With --peaks
the matches of all patterns go through one suppression, best first, and at most --results are
listed in all. --table and --json name the pattern file of each result.
  --patterns DIR   also every image file in the folder DIR (a file that is no image is skipped
                   with a warning line; a folder without images is an error)
  --rotations LIST match each pattern turned by these angles (degrees, counter-clockwise as
                   seen on the screen), a list such as 0,90,180,270 or START:STOP:STEP such as
                   0:360:15 (STOP not included), or both: 0,45:90:5. Only the angles listed
                   are matched (list 0 for the pattern as it is). Multiples of 90 move the
                   pixels exactly; other angles interpolate and mask out the corners the turn
                   leaves empty. A variant keeps the pattern's size and centre, so positions
                   and boxes mean the same for every variant.
  --flips LIST     also match each pattern flipped: h (left to right), v (top to bottom) or
                   h,v; the flip comes before the turn, and a variant equal to another (a
                   v flip is an h flip turned by 180) is matched once

Images are read as BMP, PNG, GIF, JPEG or any format Qt's image plugins decode, and converted
to gray. Image FILE names end in .bmp or .png, which decides the format written.

Exit status: 0 done, 1 error (missing or undecodable image, a mask that does not fit its pattern,
file not writable), 2 usage error.
)";

// Holds what the command line sets. ParseArguments fills it, Run adds the folder's patterns, and
// MakeRequest turns it into the job's request. The defaults equal those the help text states:
// brightness 213, 10 results, minimum score 0.5, overlap 0.25.
struct ROptions {
  int Brightness = 213;
  int Results = 10;
  bool Peaks = false;
  double MinScore = 0.5;
  double MaxOverlap = 0.25;
  QString MapFile;
  QString ScoreMapFile;
  QString TableFile;
  // Options given that belong to one mode only, for the refusal of the other.
  QStringList RegionOptions, PeakOptions;
  QString BoxesFile;
  QString RegionsFile;
  TCorrelEngine Engine = ceAuto;
  // 0 means --threads was not given. ParseNumber accepts only 1 and up, so 0 reaches the request
  // only as "not set".
  int Threads = 0;
  bool Plan = false;
  bool Json = false;
  bool Verbose = false;
  bool Quiet = false;
  QString Main;
  QString Pattern;      // the first pattern
  QStringList Patterns; // every pattern, the first one included
  // Only the folder name is kept here; its images are appended to Patterns in Run, after the
  // operand patterns.
  QString PatternFolder;
  QString MaskFile;
  bool NoAlpha = false;
  // Empty when --rotations was not given. A non-empty list means only those angles are matched.
  std::vector<double> Angles;
  std::vector<TNgcFlip> Flips;
  // Several patterns or variants: the results name their pattern (and variant).
  bool Multi() const { return Patterns.size() > 1 || !Angles.empty() || !Flips.empty(); }
  // True only with --rotations or --flips. It decides whether angle and flip fields appear, while
  // several plain patterns only add the pattern number.
  bool Variants() const { return !Angles.empty() || !Flips.empty(); }
};

// An empty result from ScoreFileFormat means an extension it does not know, so "scores.png" is
// refused at parse time with the usage status rather than after the run.
QString CheckScoreMapName(const QString& Option, const QString& Value) {
  if (!ScoreFileFormat(Value))
    Fail(ExitUsage, QStringLiteral("%1 needs a file name ending in .tif, .tiff or .npy, not %2")
                        .arg(Option, Quoted(Value)));
  return Value;
}

// Only an empty value is refused here. Whether the file exists or can be written is checked later
// in Run by CheckInput and CheckOutput.
QString CheckFileName(const QString& Option, const QString& Value) {
  if (Value.isEmpty())
    Fail(ExitUsage, QStringLiteral("%1 needs a file name").arg(Option));
  return Value;
}

// An output file name must say which format to write.
QString CheckImageName(const QString& Option, const QString& Value) {
  // The suffix is lowercased, so "Map.PNG" passes, while "map" with no extension or "map.jpg" is a
  // usage error.
  const QString suffix = QFileInfo(Value).suffix().toLower();
  if (Value.isEmpty() || (suffix != QLatin1String("bmp") && suffix != QLatin1String("png")))
    Fail(ExitUsage, QStringLiteral("%1 needs a file name ending in .bmp or .png, not %2")
                        .arg(Option, Quoted(Value)));
  return Value;
}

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
    // The mode check waits for ParseArguments, so that "--brightness 200 --peaks" and "--peaks
    // --brightness 200" fail alike.
    O.RegionOptions << name;
  } else if (name == QLatin1String("--peaks")) {
    Word.NoValue();
    O.Peaks = true;
  } else if (name == QLatin1String("--min-score")) {
    O.MinScore = ParseReal(name, Word.Value(), -1.0, 1.0);
    O.PeakOptions << name;
  } else if (name == QLatin1String("--max-overlap")) {
    O.MaxOverlap = ParseReal(name, Word.Value(), 0.0, 1.0);
    O.PeakOptions << name;
  } else if (name == QLatin1String("--table")) {
    O.TableFile = CheckFileName(name, Word.Value());
    O.PeakOptions << name;
  } else if (name == QLatin1String("--score-map")) {
    // --score-map works in both modes, so it goes into neither list of mode options.
    O.ScoreMapFile = CheckScoreMapName(name, Word.Value());
  } else if (name == QLatin1String("--results")) {
    // --results applies to both modes: regions per pattern, or matches in all.
    O.Results = ParseNumber(name, Word.Value(), 1, 10000);
  } else if (name == QLatin1String("--map")) {
    O.MapFile = CheckImageName(name, Word.Value());
  } else if (name == QLatin1String("--boxes")) {
    O.BoxesFile = CheckImageName(name, Word.Value());
  } else if (name == QLatin1String("--regions")) {
    O.RegionsFile = CheckImageName(name, Word.Value());
    O.RegionOptions << name;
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
    // The upper bound comes from the engine's NgcMaxThreads rather than a number written here.
    O.Threads = ParseNumber(name, Word.Value(), 1, NgcMaxThreads);
  } else if (name == QLatin1String("--plan")) {
    Word.NoValue();
    O.Plan = true;
  } else if (name == QLatin1String("--mask")) {
    O.MaskFile = CheckFileName(name, Word.Value());
  } else if (name == QLatin1String("--no-alpha")) {
    Word.NoValue();
    O.NoAlpha = true;
  } else if (name == QLatin1String("--patterns")) {
    O.PatternFolder = CheckFileName(name, Word.Value());
  } else if (name == QLatin1String("--rotations")) {
    O.Angles = ParseAngles(name, Word.Value());
  } else if (name == QLatin1String("--flips")) {
    O.Flips = ParseFlips(name, Word.Value());
  } else if (name == QLatin1String("--json")) {
    Word.NoValue();
    O.Json = true;
  } else if (name == QLatin1String("--verbose")) {
    Word.NoValue();
    O.Verbose = true;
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
    // A lone "-" counts as an operand. After "--" even names beginning with a dash are operands,
    // as in "tarn-match -- -a.png b.png".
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
  // With --patterns only MAIN is required. "tarn-match main.png --patterns pats" passes with one
  // operand; without the folder, one operand is a usage error that reports the count 1.
  if (operands.size() < (o.PatternFolder.isEmpty() ? 2 : 1))
    Fail(ExitUsage, QStringLiteral("needs image files MAIN and PATTERN (or --patterns DIR), not "
                                   "%1 (see --help)")
                        .arg(operands.size()));
  o.Main = operands[0];
  // This list can be empty when only --patterns supplies patterns. Pattern then stays empty until
  // Run has read the folder.
  o.Patterns = operands.mid(1);
  // The same pattern twice would only double its matches: more likely a slip of the shell.
  for (qsizetype i = 0; i < o.Patterns.size(); ++i)
    for (qsizetype j = 0; j < i; ++j)
      if (QFileInfo(o.Patterns[i]).absoluteFilePath() ==
          QFileInfo(o.Patterns[j]).absoluteFilePath())
        Fail(ExitUsage, QStringLiteral("%1 is named twice: give MAIN and PATTERN files once each "
                                       "(see --help)")
                            .arg(Quoted(o.Patterns[i])));
  if (!o.Patterns.isEmpty())
    o.Pattern = o.Patterns.first();
  // Only the first offending option is named, in the order it was given.
  if (o.Peaks && !o.RegionOptions.isEmpty())
    Fail(ExitUsage,
         QStringLiteral("%1 does not apply to --peaks (see --help)").arg(o.RegionOptions.first()));
  if (!o.Peaks && !o.PeakOptions.isEmpty())
    Fail(ExitUsage, QStringLiteral("%1 needs --peaks (see --help)").arg(o.PeakOptions.first()));
  // The map goes beside the main image by default; --peaks saves one only when asked.
  if (o.MapFile.isEmpty() && !o.Peaks)
    o.MapFile = QFileInfo(o.Main).path() + u'/' + QStringLiteral("Correlation.bmp");
  return o;
}

// Decoder libraries may print to standard error themselves (libpng does); what they print
// while a file loads is held back here, so that a failure shows one line.
class TStderrCapture {
public:
  TStderrCapture() {
    // The flush keeps text already buffered by stdio from landing in the memory file.
    std::fflush(stderr);
    FFile = memfd_create("tarn-match-log", MFD_CLOEXEC);
    // The real stderr is kept as a duplicate so that Finish can put it back with dup2.
    FSaved = FFile >= 0 ? dup(STDERR_FILENO) : -1;
    if (FSaved < 0 || dup2(FFile, STDERR_FILENO) < 0)
      Close();
  }
  // Because of this destructor, stderr is restored even when the job throws, so the error line
  // that main prints reaches the real stream.
  ~TStderrCapture() { Finish(); }
  TStderrCapture(const TStderrCapture&) = delete;
  TStderrCapture& operator=(const TStderrCapture&) = delete;

  // Restores standard error and returns what was written to it meanwhile.
  QString Finish() {
    // After Finish or a failed setup FFile is -1, so the destructor's call after an explicit
    // Finish does nothing.
    if (FFile < 0)
      return QString();
    // Text still buffered from the captured time is flushed into the memory file before the
    // descriptor is switched back.
    std::fflush(stderr);
    dup2(FSaved, STDERR_FILENO);
    QByteArray text;
    char buffer[4096];
    // The writes left the offset at the end, so it is rewound to read the captured text from its
    // start.
    lseek(FFile, 0, SEEK_SET);
    for (ssize_t n; (n = read(FFile, buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    Close();
    return QString::fromLocal8Bit(text);
  }

private:
  // Both descriptors are reset to -1 so that nothing is closed twice.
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

// Turns a failed write into one error line that names the file, with exit status 1.
void SaveImage(const TBitmap& Bitmap, const QString& FileName) {
  try {
    SaveNgcImage(Bitmap, FileName);
  } catch (const Exception& e) {
    Fail(ExitError, QStringLiteral("cannot write %1: %2").arg(Quoted(FileName), e.Message()));
  }
}

// Shows how far the calculation is, on a terminal, once it has run for a second.
// It writes to its own copy of standard error, which the capture of the decoders' noise around
// the job leaves alone.
class TProgressLine {
public:
  explicit TProgressLine(bool Enabled) {
    if (Enabled) {
      // Text that stdio buffered earlier is flushed first, so it comes out before any progress
      // line.
      std::fflush(stderr);
      const int fd = dup(STDERR_FILENO);
      FOut = fd >= 0 ? fdopen(fd, "w") : nullptr;
      // If fdopen fails, the duplicate is closed and FOut stays null. Show and Clear then write
      // nothing.
      if (!FOut && fd >= 0)
        close(fd);
    }
    // The clock starts here, so the one-second delay counts from just before the job starts.
    FClock.Start();
  }
  ~TProgressLine() {
    Clear();
    if (FOut)
      std::fclose(FOut);
  }
  TProgressLine(const TProgressLine&) = delete;
  TProgressLine& operator=(const TProgressLine&) = delete;

  void Show(int Done, int Total) {
    if (!FOut || Total <= 0)
      return;
    const std::int64_t now = FClock.ElapsedMilliseconds();
    // Nothing is shown in the first second, and after that at most one update every 200 ms. The
    // starting value of FLastShown lets the first check pass: at 1000 ms, 1000 - (-1000) = 2000 is
    // at least 200.
    if (now < 1000 || now - FLastShown < 200)
      return;
    FLastShown = now;
    // Done * 100 is multiplied in 64 bits so that it cannot overflow an int. With Done 3 and Total
    // 8 the line shows 37%.
    std::fprintf(FOut, "\rtarn-match: calculating... %3d%%", int(std::int64_t(Done) * 100 / Total));
    std::fflush(FOut);
    FShown = true;
  }
  void Clear() {
    if (FShown) {
      // The spaces blank out the progress text, and the second carriage return puts the next
      // output at the start of the line.
      std::fputs("\r                                   \r", FOut);
      std::fflush(FOut);
    }
    FShown = false;
  }

private:
  FILE* FOut = nullptr;
  bool FShown = false;
  std::int64_t FLastShown = -1000;
  TStopwatch FClock;
};

// The request the options make.
RNgcRequest MakeRequest(const ROptions& O, TProgressLine& Progress) {
  RNgcRequest request;
  request.Main = RNgcImageSource::File(O.Main);
  // Every pattern has the mask given, or else its own alpha channel unless --no-alpha.
  const RNgcImageSource mask =
      O.MaskFile.isEmpty() ? RNgcImageSource() : RNgcImageSource::File(O.MaskFile);
  // The alpha channel is used only without --mask and without --no-alpha, so --mask wins over
  // alpha.
  const bool alpha = O.MaskFile.isEmpty() && !O.NoAlpha;
  request.Pattern = RNgcImageSource::File(O.Pattern);
  request.PatternMask = mask;
  request.PatternAlphaMask = alpha;
  for (qsizetype i = 1; i < O.Patterns.size(); ++i)
    request.Patterns.push_back({RNgcImageSource::File(O.Patterns[i]), mask, alpha});
  request.Angles = O.Angles;
  request.Flips = O.Flips;
  request.Mode = O.Peaks ? TNgcResultMode::Peaks : TNgcResultMode::Regions;
  request.Brightness = O.Brightness;
  request.Results = O.Results;
  request.MinScore = O.MinScore;
  request.MaxOverlap = O.MaxOverlap;
  request.KeepScores = !O.ScoreMapFile.isEmpty();
  request.KeepMaps = !O.MapFile.isEmpty();
  request.Engine = O.Engine;
  request.Threads = O.Threads;
  request.MeasurePlans = O.Plan;
  request.ReleaseBuffers = true; // one job per process
  // The boxes turn the whole main image into 32 bits per pixel: only for a boxed image to save.
  request.DrawBoxes = !O.BoxesFile.isEmpty();
  request.KeepRegionImage = !O.RegionsFile.isEmpty();
  // The callback holds Progress by reference, so the progress object must outlive the job. In Run
  // it is a local that lives through RunJob.
  request.OnProgress = [&Progress](int Done, int Total) { Progress.Show(Done, Total); };
  // The job writes the map while it is made; not where a TIFF score map may yet be refused after
  // the run, which must come before any file is written.
  if (O.ScoreMapFile.isEmpty() || ScoreFileFormat(O.ScoreMapFile) != TScoreFileFormat::Tiff)
    request.MapFile = O.MapFile;
  return request;
}

// Runs the job. What the decoder libraries print meanwhile is held back, so that a failure shows
// one line; after a success it follows, unless --quiet.
RNgcResult RunJob(const ROptions& O, TProgressLine& Progress) {
  QString printed;
  try {
    TStderrCapture decoders;
    RNgcResult result = RunNgcJob(MakeRequest(O, Progress));
    // Finish comes before printing: text printed while the capture is active would go into the
    // memory file instead.
    printed = decoders.Finish();
    if (!O.Quiet)
      Print(stderr, printed);
    return result;
  } catch (const EImageLoadError& e) {
    // A load error's reason may span several lines. Its line breaks become spaces so that the
    // failure stays one line.
    Fail(ExitError,
         QStringLiteral("cannot load image %1: %2")
             .arg(Quoted(e.FileName()), ReplaceLineBreaks(e.Reason(), QStringLiteral(" "))));
  } catch (const ENgcPlanError& e) {
    Fail(ExitError, QStringLiteral("planning the FFTs failed: %1").arg(e.Reason()));
  } catch (const ENgcMaskError& e) {
    Fail(ExitError, e.Message());
  } catch (const ENgcSaveError& e) {
    Fail(ExitError, QStringLiteral("cannot write %1: %2").arg(Quoted(e.FileName()), e.Message()));
  } catch (const Exception& e) {
    Progress.Clear();
    Fail(ExitError, QStringLiteral("matching %1 in %2 failed: %3")
                        .arg(O.Multi() ? QStringLiteral("the patterns") : Quoted(O.Pattern),
                             Quoted(O.Main), e.Describe()));
  }
}

// A number with so many decimals, as JSON prints it shortest.
double Rounded(double Value, int Decimals) {
  const double scale = std::pow(10.0, Decimals);
  return std::round(Value * scale) / scale;
}

// The file of pattern Index (from 0) for an output named Name: Name itself for one pattern,
// else Name with "-<Index + 1>" before its extension.
QString NumberedName(const ROptions& O, const QString& Name, int Index) {
  if (O.Patterns.size() <= 1)
    return Name;
  const QFileInfo info(Name);
  return info.path() + u'/' + info.completeBaseName() + u'-' + QString::number(Index + 1) + u'.' +
         info.suffix();
}

// The scores of pattern Index: the plain job keeps them in the result itself.
const TNgcScoreMap& ScoresOf(const RNgcResult& Result, int Index) {
  return Result.Patterns.empty() ? Result.Scores
                                 : Result.Patterns[static_cast<size_t>(Index)].Scores;
}

// Null when the result has no pattern set. Callers then use angle 0 and no flip.
const RNgcVariant* VariantOf(const RNgcResult& Result, int Variant) {
  return Result.PatternSet ? &Result.PatternSet->Variant(Variant) : nullptr;
}

// What ends the line of a result of several patterns: "  Pattern= 2  Angle= 90  Flip= h".
QString PatternFields(const ROptions& O, int Pattern, double Angle, TNgcFlip Flip) {
  return O.Multi() ? NgcPatternFields(Pattern, Angle, Flip, O.Variants()) : QString();
}

// The result as one JSON object on a line of its own: time, the files saved, the listed regions
// or matches.
void PrintJson(const ROptions& O, const RNgcResult& Result) {
  QJsonObject result{{QStringLiteral("timeMs"), qint64(Result.ElapsedMs)}};
  // Several patterns: the files as lists, one per pattern, and the patterns themselves.
  const auto files = [&](const QString& Name) -> QJsonValue {
    // One pattern file gives a plain string, even with variants. Several give an array of the
    // numbered names, in pattern order.
    if (O.Patterns.size() <= 1)
      return QFileInfo(Name).absoluteFilePath();
    QJsonArray list;
    for (int p = 0; p < O.Patterns.size(); ++p)
      list.append(QFileInfo(NumberedName(O, Name, p)).absoluteFilePath());
    return list;
  };
  if (!O.MapFile.isEmpty())
    result.insert(QStringLiteral("map"), files(O.MapFile));
  if (!O.ScoreMapFile.isEmpty())
    result.insert(QStringLiteral("scoreMap"), files(O.ScoreMapFile));
  // "patterns" is present whenever Multi() holds, so one pattern with rotations gets a one-element
  // list that its results' "pattern" index refers to.
  if (O.Multi()) {
    QJsonArray patterns;
    for (const QString& p : O.Patterns)
      patterns.append(QFileInfo(p).absoluteFilePath());
    result.insert(QStringLiteral("patterns"), patterns);
  }
  // "pattern" (from 1, an index into "patterns"), and "angle" and "flip" with variants.
  const auto describe = [&](QJsonObject& Item, int Pattern, double Angle, TNgcFlip Flip) {
    if (!O.Multi())
      return;
    Item.insert(QStringLiteral("pattern"), Pattern + 1);
    if (O.Variants()) {
      Item.insert(QStringLiteral("angle"), Angle);
      Item.insert(QStringLiteral("flip"), NgcFlipName(Flip));
    }
  };
  if (O.Peaks) {
    QJsonArray matches;
    for (const RNgcMatch& m : Result.Matches) {
      // Scores are rounded to 6 decimals and sub-pixel positions to 4; x and y are whole pixels.
      QJsonObject item{{QStringLiteral("score"), Rounded(m.Score, 6)},
                       {QStringLiteral("x"), m.X},
                       {QStringLiteral("y"), m.Y},
                       {QStringLiteral("subX"), Rounded(m.SubX, 4)},
                       {QStringLiteral("subY"), Rounded(m.SubY, 4)},
                       {QStringLiteral("edge"), m.Edge}};
      describe(item, m.Pattern, m.Angle, m.Flip);
      matches.append(item);
    }
    result.insert(QStringLiteral("matches"), matches);
  } else {
    QJsonArray regions;
    const auto add = [&](const RBrightPoint& P, int Pattern, int Variant) {
      QJsonObject item{{QStringLiteral("brightness"), int(P.Brightness)},
                       {QStringLiteral("x"), P.X},
                       {QStringLiteral("y"), P.Y}};
      const RNgcVariant* v = VariantOf(Result, Variant);
      describe(item, Pattern, v ? v->Angle : 0.0, v ? v->Flip : TNgcFlip::None);
      regions.append(item);
    };
    // With several patterns, the regions are listed pattern by pattern: all of pattern 1's, then
    // pattern 2's. RegionVariants runs parallel to Regions and gives each region's variant index.
    if (O.Multi()) {
      for (size_t p = 0; p < Result.Patterns.size(); ++p)
        for (size_t i = 0; i < Result.Patterns[p].Regions.size(); ++i)
          add(Result.Patterns[p].Regions[i], static_cast<int>(p),
              Result.Patterns[p].RegionVariants[i]);
    } else {
      for (const RBrightPoint& p : Result.Regions)
        add(p, 0, 0);
    }
    result.insert(QStringLiteral("regions"), regions);
  }
  std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
  std::fputc('\n', stdout);
}

// The matches as a CSV table, written whole or not at all.
void SaveTable(const ROptions& O, const RNgcResult& Result) {
  QString text = QStringLiteral("image,pattern,score,x,y,centre_x,centre_y,sub_x,sub_y,edge");
  if (O.Variants())
    text += QStringLiteral(",angle,flip");
  text += QStringLiteral("\r\n");
  const QString image = CsvField(O.Main);
  for (const RNgcMatch& m : Result.Matches) {
    // With a pattern set, each match's own pattern size is used; a one-pattern job takes the size
    // from its engine.
    const int w =
        Result.PatternSet ? Result.PatternSet->PatternWidth(m.Pattern) : Result.Engine->BorderW();
    const int h =
        Result.PatternSet ? Result.PatternSet->PatternHeight(m.Pattern) : Result.Engine->BorderH();
    text += QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8,%9,%10")
                .arg(image, CsvField(O.Patterns[m.Pattern]), QString::number(m.Score, 'f', 6))
                .arg(m.X)
                .arg(m.Y)
                .arg(m.X + (w - 1) / 2.0, 0, 'f', 1)
                .arg(m.Y + (h - 1) / 2.0, 0, 'f', 1)
                .arg(m.SubX, 0, 'f', 4)
                .arg(m.SubY, 0, 'f', 4)
                .arg(m.Edge ? QStringLiteral("true") : QStringLiteral("false"));
    if (O.Variants())
      text += u',' + QString::number(m.Angle) + u',' + NgcFlipName(m.Flip);
    text += QStringLiteral("\r\n");
  }
  try {
    WriteFileAtomically(O.TableFile, text.toUtf8());
  } catch (const Exception& e) {
    Fail(ExitError, QStringLiteral("cannot write %1: %2").arg(Quoted(O.TableFile), e.Message()));
  }
}

// Each pattern's score map goes to its own numbered file when there are several patterns.
void SaveScoreMap(const ROptions& O, const RNgcResult& Result, int Index) {
  const QString file = NumberedName(O, O.ScoreMapFile, Index);
  try {
    SaveNgcScoreMap(ScoresOf(Result, Index), file);
  } catch (const Exception& e) {
    Fail(ExitError, QStringLiteral("cannot write %1: %2").arg(Quoted(file), e.Message()));
  }
}

// The images of the folder --patterns names, by name; a file that is no image is skipped with a
// warning (unless Quiet).
QStringList FolderPatterns(const QString& Folder, bool Quiet) {
  const QFileInfo info(Folder);
  if (!info.exists())
    Fail(ExitError, QStringLiteral("folder does not exist: %1").arg(Quoted(Folder)));
  if (!info.isDir())
    Fail(ExitError, QStringLiteral("not a folder: %1").arg(Quoted(Folder)));
  QStringList images;
  const QDir dir(Folder);
  for (const QString& name : dir.entryList(QDir::Files | QDir::Readable, QDir::Name)) {
    const QString file = dir.filePath(name);
    try {
      TStderrCapture decoders;
      (void)ReadGraphicGray(file);
      images << file;
    } catch (const EImageLoadError& e) {
      if (!Quiet)
        Print(
            stderr,
            QStringLiteral("tarn-match: skipping %1: %2\n").arg(Quoted(file), OneLine(e.Reason())));
    }
  }
  // A folder without images fails with status 1, not as a usage error.
  if (images.isEmpty())
    Fail(ExitError, QStringLiteral("no image in the folder %1").arg(Quoted(Folder)));
  return images;
}

// The order is parse, check inputs, add the folder's patterns, check outputs, run the job, refuse
// empty TIFF score maps, save, then print. Every file is written only after the job succeeds, and
// the result lines only after every save succeeds, so a failed save prints no results.
int Run(const QStringList& Args) {
  std::optional<ROptions> parsed = ParseArguments(Args);
  if (!parsed)
    return 0;
  ROptions& o = *parsed;

  // Inputs are checked before the long job, so a missing file fails at once.
  CheckInput(o.Main);
  for (const QString& pattern : o.Patterns)
    CheckInput(pattern);
  if (!o.MaskFile.isEmpty())
    CheckInput(o.MaskFile);
  if (!o.PatternFolder.isEmpty()) {
    // A folder image whose path text equals an operand's is not added twice.
    for (const QString& file : FolderPatterns(o.PatternFolder, o.Quiet))
      if (!o.Patterns.contains(file))
        o.Patterns << file;
    // Set again because, without PATTERN operands, it was empty until now.
    o.Pattern = o.Patterns.first();
  }
  // Outputs made per pattern are checked under every numbered name; three patterns check
  // Correlation-1.bmp to Correlation-3.bmp.
  for (const QString& out : {o.MapFile, o.RegionsFile, o.ScoreMapFile})
    if (!out.isEmpty())
      for (int p = 0; p < o.Patterns.size(); ++p)
        CheckOutput(NumberedName(o, out, p));
  for (const QString& out : {o.BoxesFile, o.TableFile})
    if (!out.isEmpty())
      CheckOutput(out);

  // Errors of the log always reach standard error; its warnings only when asked for.
  const bool verbose = o.Verbose && !o.Quiet;
  const TLogHook previous = SetLogHook([verbose](TLogVerbLvl Level, const QString& Msg) {
    if (Level >= lvErrors || (verbose && Level >= lvWarnings))
      LogToStandardError(Level, Msg);
  });

  // Progress appears only on a terminal and without --quiet, so redirected output carries no
  // carriage returns.
  TProgressLine progress(!o.Quiet && isatty(STDERR_FILENO));
  const RNgcResult result = RunJob(o, progress);
  // Cleared before any other stderr text, so notes and the plan line never share a line with the
  // progress.
  progress.Clear();
  if (verbose)
    for (const QString& note : result.Notes)
      Print(stderr, LogLineText(lvWarnings, note) + u'\n');
  // An empty PlansMeasured prints nothing; true and false give the two different lines.
  if (result.PlansMeasured && !o.Quiet)
    Print(stderr, *result.PlansMeasured ? QStringLiteral("Plans: measured and kept\n")
                                        : QStringLiteral("Plans: none needed for these sizes\n"));

  // The one refusal a score map meets after the run comes before any file is written.
  const int patterns = static_cast<int>(o.Patterns.size());
  // A pattern larger than MAIN leaves no positions, so its scores are empty. A .npy file can hold
  // an empty array; a TIFF cannot. Every pattern is checked before the first save, so no file is
  // left half done.
  for (int p = 0; p < patterns; ++p)
    if (!o.ScoreMapFile.isEmpty() && ScoresOf(result, p).Empty() &&
        ScoreFileFormat(o.ScoreMapFile) == TScoreFileFormat::Tiff)
      Fail(ExitError, QStringLiteral("cannot write %1: the pattern is larger than the main image, "
                                     "and a TIFF image cannot be empty")
                          .arg(Quoted(NumberedName(o, o.ScoreMapFile, p))));
  // a result of several patterns keeps each one's map and region image with it
  const auto mapOf = [&](int P) -> const TBitmap& {
    return result.Patterns.empty() ? result.Map()
                                   : *result.Patterns[static_cast<size_t>(P)].Engine->OutputBMP;
  };
  const auto regionsOf = [&](int P) -> const TBitmap& {
    return result.Patterns.empty() ? result.RegionImage()
                                   : *result.Patterns[static_cast<size_t>(P)].Engine->FinalBMP;
  };
  for (int p = 0; p < patterns; ++p) {
    // MapSaved is set when the job already wrote the map (see MakeRequest), so the map is not
    // written twice.
    if (!o.MapFile.isEmpty() && !result.MapSaved)
      SaveImage(mapOf(p), NumberedName(o, o.MapFile, p));
    if (!o.RegionsFile.isEmpty())
      SaveImage(regionsOf(p), NumberedName(o, o.RegionsFile, p));
    if (!o.ScoreMapFile.isEmpty())
      SaveScoreMap(o, result, p);
  }
  // The boxes image is the one main image with every listed box, so it is saved once under its own
  // name, not numbered.
  if (!o.BoxesFile.isEmpty())
    SaveImage(result.MainImage(), o.BoxesFile);
  if (!o.TableFile.isEmpty())
    SaveTable(o, result);

  // Exactly one of the four forms is printed: JSON, match lines, per-pattern region lines, or
  // plain region lines.
  if (o.Json) {
    PrintJson(o, result);
  } else if (o.Peaks) {
    for (const RNgcMatch& m : result.Matches)
      Print(stdout, MatchLine(m, PatternFields(o, m.Pattern, m.Angle, m.Flip)) + u'\n');
  } else if (o.Multi()) {
    for (size_t p = 0; p < result.Patterns.size(); ++p)
      for (size_t i = 0; i < result.Patterns[p].Regions.size(); ++i) {
        const RNgcVariant* v = VariantOf(result, result.Patterns[p].RegionVariants[i]);
        Print(stdout, RegionLine(result.Patterns[p].Regions[i]) +
                          PatternFields(o, static_cast<int>(p), v ? v->Angle : 0.0,
                                        v ? v->Flip : TNgcFlip::None) +
                          u'\n');
      }
  } else {
    for (const RBrightPoint& p : result.Regions)
      Print(stdout, RegionLine(p) + u'\n');
  }
  // stdout is flushed before the time goes to stderr, so on a terminal the results come first.
  std::fflush(stdout);
  if (!o.Quiet)
    Print(stderr, QStringLiteral("Time: ") + result.ElapsedText + u'\n');
  // Puts back the log hook that was active before Run replaced it.
  SetLogHook(previous);
  return 0;
}

} // namespace

// TFailure carries its own exit status: 2 for usage errors and 1 for other errors. Every other
// exception ends with ExitError after one "tarn-match:" line.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    // The arguments' own bytes: Qt's list of them would turn a name that is no UTF-8 into
    // another name.
    std::optional<QString> refused;
    // refused is set when an argument is not UTF-8 text. Qt's own argument list would turn such a
    // name into another name.
    const QStringList args = ArgumentsAsGiven(argc, argv, refused);
    if (refused)
      Fail(ExitError, QStringLiteral("cannot use the name %1: it is not UTF-8 text, which the "
                                     "file functions need (rename the file)")
                          .arg(*refused));
    return Run(args);
  } catch (const TFailure& f) {
    Print(stderr, QStringLiteral("tarn-match: ") + OneLine(f.Text) + u'\n');
    return f.Code;
  } catch (const Exception& e) {
    Print(stderr, QStringLiteral("tarn-match: ") + OneLine(e.Describe()) + u'\n');
  } catch (const std::bad_alloc&) {
    // This message is written with fputs from a literal, so printing it needs no QString.
    std::fputs("tarn-match: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-match: %s\n", e.what());
  }
  return ExitError;
}
