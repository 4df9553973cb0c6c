// tarn-batch: one or more patterns against every image of a list, a folder or a tree, in one
// process: the patterns are read once, the next image is read while one is matched, and every
// image ends as one whole record of a JSON Lines file (and rows of a CSV table). Shards split the
// sorted input between machines, --resume picks up after a crash, --merge joins shard outputs.
// Errors of an image become its record and the batch goes on.

#include "CliOptions.h"
#include "CliText.h"
#include "Errors.h"
#include "FileUtils.h"
#include "Ticks.h"
#include "cGraphLoader.h"
#include "cbLogHook.h"
#include "ngcJob.h"
#include "ngcScoreFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Printed unchanged by --help. The defaults it states (0.5, 0.25, 213, 10) are the initial values
// of ROptions.
const char* const HelpText =
    R"(Usage: tarn-batch [options] --patterns PATTERN... --out FILE INPUT...
  or:  tarn-batch --merge OUT PART...

Matches one or more patterns against every image of the input, in one process, and writes one
record per image to FILE as JSON Lines: {"image": <path as given>, "width", "height", "ms",
"regions": [{"pattern", "brightness", "x", "y"}, ...]} (or "matches" with --peaks: "pattern",
"score", "x", "y", "subX", "subY", "edge"), or {"image", "error": <reason>} for an image that
cannot be read or matched; the batch goes on. Each record is written whole: a crash leaves FILE
ending on a complete record. Positions are the top-left corners of the matching areas.

INPUT is an image file, a folder (the images in it; with --recursive also in its sub-folders) or
--list FILE (one path per line; empty lines and lines starting with # are skipped). The input is
sorted by path and each image matched once.

Options:
  --patterns PATTERN...
                   the patterns: image files and/or folders of them (at least one; files of a
                   folder that are no images are skipped with a warning). The patterns, their
                   masks and variants are read and prepared once for the whole batch.
  --mask FILE      an 8-bit image of the patterns' size: its nonzero pixels count (see
                   tarn-match --help); without it a pattern's alpha channel is its mask
  --no-alpha       use every pixel of a pattern that has an alpha channel
  --rotations LIST match every pattern turned by each angle of LIST (0,90,180,270 or 0:360:15)
  --flips LIST     h, v or h,v: also match the patterns flipped
  --out FILE       the JSON Lines file (replaced, unless --resume)
  --table FILE     also write a CSV table, one row per region or match
  --maps DIR       also save each image's byte map (and with --peaks its score map, TIFF) in DIR
  --recursive      take the images of the sub-folders of a folder too
  --list FILE      take the paths listed in FILE (may be given more than once)
  --shard K/N      match only part K of N of the sorted input (K from 0 to N-1): the N parts are
                   disjoint and together the whole input, whichever machine runs them
  --resume         keep the complete records already in FILE and match only the images without
                   one (an incomplete last line is dropped and its image matched again)
  --merge OUT PART...
                   join the records of shard outputs into OUT, in input order
  --peaks          list scored matches instead of the map's regions (see tarn-match --help)
  --min-score S    with --peaks: the lowest score listed (-1..1, default 0.5)
  --max-overlap F  with --peaks: the most a match's box may overlap a better one (0..1, default
                   0.25); the matches of all patterns go through one suppression
  --brightness N   regions: keep map values of at least N (0..255, default 213)
  --results N      at most N regions per pattern, or matches per image (1..10000, default 10)
                   (several patterns or variants: each region and match names its pattern,
                   "angle" and "flip")
  --threads N      threads (default: one per processor); each reads and matches images of
                   its own, several images at once (fewer images than threads share them)
  --verbose        a line per image on standard error
  --quiet          nothing on standard error but errors and the summary
  --help           show this help and exit
  --version        show the version and exit

On a terminal a progress line shows the count, the rate and the time left. The summary at the end
counts the images done, failed and skipped (already in FILE).

Exit status: 0 every image done, 1 an image failed or a file could not be read or written,
2 usage error.
)";

// Filled by ParseArguments. A field that no option sets keeps the value given here, and Threads 0
// stands for one thread per processor, worked out in Run.
struct ROptions {
  QStringList Patterns;
  QString Mask;
  bool NoAlpha = false;
  std::vector<double> Angles;
  std::vector<TNgcFlip> Flips;
  QString Out;
  QString Table;
  QString MapsDir;
  bool Recursive = false;
  QStringList Lists;
  // 0 of 1 makes Shard return the whole input.
  int ShardK = 0;
  int ShardN = 1;
  bool Resume = false;
  bool Peaks = false;
  double MinScore = 0.5;
  double MaxOverlap = 0.25;
  int Brightness = 213;
  int Results = 10;
  int Threads = 0;
  bool Verbose = false;
  bool Quiet = false;
  QStringList Inputs;
  // --merge
  QString MergeOut;
  QStringList MergeParts;
};

// The shard spec "K/N": 0 <= K < N.
void ParseShard(ROptions& O, const QString& Value) {
  // Any count of parts other than two leaves okK false and so fails. Example: "2/3" gives K 2 and
  // N 3; "3/3" fails because K must be below N; "1" fails for lack of a slash.
  const QStringList parts = Value.split(u'/');
  bool okK = false, okN = false;
  const int k = parts.size() == 2 ? parts[0].toInt(&okK) : -1;
  const int n = parts.size() == 2 ? parts[1].toInt(&okN) : 0;
  if (!okK || !okN || n < 1 || k < 0 || k >= n)
    Fail(ExitUsage,
         QStringLiteral("--shard needs K/N with N at least 1 and K from 0 to N-1, not %1")
             .arg(ShellQuoted(Value)));
  O.ShardK = k;
  O.ShardN = n;
}

// False after --help or --version (already printed).
bool ParseArguments(const QStringList& Args, ROptions& O) {
  bool optionsEnded = false;
  bool peakOption = false, regionOption = false;
  // Index 0 is the program name, since ArgumentsAsGiven keeps it.
  for (qsizetype i = 1; i < Args.size(); ++i) {
    const QString& arg = Args[i];
    // A lone "-" and every word after "--" are inputs, never options.
    if (optionsEnded || !arg.startsWith(u'-') || arg == QLatin1String("-")) {
      O.Inputs << arg;
      continue;
    }
    if (arg == QLatin1String("--")) {
      optionsEnded = true;
      continue;
    }
    // Takes i by reference and moves it past a value word that it consumes, so the loop resumes
    // after the value.
    TOptionWord word(Args, i);
    const QString& name = word.Name;
    // --help and --version end the parsing at once: later words are never read and the required
    // options are not checked.
    if (name == QLatin1String("--help")) {
      word.NoValue();
      std::fputs(HelpText, stdout);
      return false;
    }
    if (name == QLatin1String("--version")) {
      word.NoValue();
      std::printf("tarn-batch %s\n", TARN_VERSION_STRING);
      return false;
    }
    if (name == QLatin1String("--merge")) {
      // Values() yields at least one word. The first is OUT and the rest are the parts; a second
      // --merge replaces the first.
      const QStringList values = word.Values();
      O.MergeOut = values.first();
      O.MergeParts = values.mid(1);
    } else if (name == QLatin1String("--patterns")) {
      // Repeated --patterns add up, whereas a repeated --rotations, --flips, --mask or --out keeps
      // only the last value.
      O.Patterns << word.Values();
    } else if (name == QLatin1String("--mask")) {
      O.Mask = word.Value();
    } else if (name == QLatin1String("--no-alpha")) {
      word.NoValue();
      O.NoAlpha = true;
    } else if (name == QLatin1String("--rotations")) {
      O.Angles = ParseAngles(name, word.Value());
    } else if (name == QLatin1String("--flips")) {
      O.Flips = ParseFlips(name, word.Value());
    } else if (name == QLatin1String("--out")) {
      O.Out = word.Value();
    } else if (name == QLatin1String("--table")) {
      O.Table = word.Value();
    } else if (name == QLatin1String("--maps")) {
      O.MapsDir = word.Value();
    } else if (name == QLatin1String("--recursive")) {
      word.NoValue();
      O.Recursive = true;
    } else if (name == QLatin1String("--list")) {
      O.Lists << word.Value();
    } else if (name == QLatin1String("--shard")) {
      ParseShard(O, word.Value());
    } else if (name == QLatin1String("--resume")) {
      word.NoValue();
      O.Resume = true;
    } else if (name == QLatin1String("--peaks")) {
      word.NoValue();
      O.Peaks = true;
    } else if (name == QLatin1String("--min-score")) {
      O.MinScore = ParseReal(name, word.Value(), -1.0, 1.0);
      // The flag remembers that the option was given, so the check against --peaks below works
      // whatever their order on the line.
      peakOption = true;
    } else if (name == QLatin1String("--max-overlap")) {
      O.MaxOverlap = ParseReal(name, word.Value(), 0.0, 1.0);
      peakOption = true;
    } else if (name == QLatin1String("--brightness")) {
      O.Brightness = ParseNumber(name, word.Value(), 0, 255);
      regionOption = true;
    } else if (name == QLatin1String("--results")) {
      O.Results = ParseNumber(name, word.Value(), 1, 10000);
    } else if (name == QLatin1String("--threads")) {
      // The upper bound is the engine's NgcMaxThreads, so 0 (one per processor) cannot be given
      // explicitly.
      O.Threads = ParseNumber(name, word.Value(), 1, NgcMaxThreads);
    } else if (name == QLatin1String("--verbose")) {
      word.NoValue();
      O.Verbose = true;
    } else if (name == QLatin1String("--quiet")) {
      word.NoValue();
      O.Quiet = true;
    } else {
      Fail(ExitUsage, QStringLiteral("unknown option %1 (see --help)").arg(ShellQuoted(name)));
    }
  }
  // Merge mode returns before the matching checks, so it needs neither --patterns nor --out nor an
  // input.
  if (!O.MergeOut.isEmpty()) {
    if (O.MergeParts.isEmpty())
      Fail(ExitUsage, QStringLiteral("--merge needs OUT and at least one PART"));
    return true;
  }
  if (O.Patterns.isEmpty())
    Fail(ExitUsage, QStringLiteral("needs --patterns with at least one pattern (see --help)"));
  if (O.Out.isEmpty())
    Fail(ExitUsage, QStringLiteral("needs --out FILE (see --help)"));
  if (O.Inputs.isEmpty() && O.Lists.isEmpty())
    Fail(ExitUsage, QStringLiteral("needs at least one INPUT: an image, a folder or --list FILE"));
  if (peakOption && !O.Peaks)
    Fail(ExitUsage, QStringLiteral("--min-score and --max-overlap need --peaks"));
  if (regionOption && O.Peaks)
    Fail(ExitUsage, QStringLiteral("--brightness does not apply to --peaks"));
  return true;
}

// ---- input ----------------------------------------------------------------------------------

// What a folder's images are known by: the formats of the loader.
bool IsImageName(const QString& Name) {
  static const QSet<QString> suffixes = {
      QStringLiteral("bmp"),     QStringLiteral("dib"),  QStringLiteral("png"),
      QStringLiteral("gif"),     QStringLiteral("jpg"),  QStringLiteral("jpeg"),
      QStringLiteral("jpe"),     QStringLiteral("jfif"), QStringLiteral("tif"),
      QStringLiteral("tiff"),    QStringLiteral("webp"), QStringLiteral("pgm"),
      QStringLiteral("ppm"),     QStringLiteral("pbm"),  QStringLiteral("pnm"),
      QStringLiteral("tga"),     QStringLiteral("ico"),  QStringLiteral("wb1"),
      QStringLiteral("raindrop")};
  // The test looks only at the part after the last dot, ignoring case. "scan.JPG" counts as an
  // image; "scan.jpg.bak" and a name without a dot do not.
  return suffixes.contains(QFileInfo(Name).suffix().toLower());
}

// The images of a folder, as paths that begin with the folder as given.
QStringList FolderImages(const QString& Folder, bool Recursive) {
  QStringList images;
  // Only readable files are listed. With --recursive the iterator also enters sub-folders,
  // following symbolic links into them.
  QDirIterator it(Folder, QDir::Files | QDir::Readable,
                  Recursive ? QDirIterator::Subdirectories | QDirIterator::FollowSymlinks
                            : QDirIterator::NoIteratorFlags);
  while (it.hasNext()) {
    const QString path = it.next();
    if (IsImageName(path))
      images << path;
  }
  return images;
}

// Every image the options name, sorted, each once.
QStringList CollectInput(const ROptions& O) {
  QStringList images;
  for (const QString& input : O.Inputs) {
    const QFileInfo info(input);
    // An existing file that is not a folder is taken whatever its suffix. A missing input ends the
    // run before any matching.
    if (info.isDir())
      images << FolderImages(input, O.Recursive);
    else if (info.exists())
      images << input;
    else
      Fail(ExitError, QStringLiteral("no such file or folder: %1").arg(ShellQuoted(input)));
  }
  for (const QString& list : O.Lists) {
    QFile file(list);
    if (!file.open(QIODevice::ReadOnly))
      Fail(
          ExitError,
          QStringLiteral("cannot read the list %1: %2").arg(ShellQuoted(list), file.errorString()));
    // Listed paths are not checked here: a listed file that cannot be read becomes that image's
    // error record. trimmed() also removes the carriage return of a CRLF list.
    for (const QByteArray& raw : file.readAll().split('\n')) {
      const QString line = QString::fromUtf8(raw).trimmed();
      if (!line.isEmpty() && !line.startsWith(u'#'))
        images << line;
    }
  }
  // Sorting before unique drops exact duplicates, such as the same path reached through a folder
  // and through a list. "a/x.png" and "./a/x.png" stay two images, because the comparison is
  // textual. Shards, --resume and --merge all depend on this order.
  std::sort(images.begin(), images.end());
  images.erase(std::unique(images.begin(), images.end()), images.end());
  return images;
}

// Part K of N of the sorted input: every N-th image from the K-th on.
QStringList Shard(const QStringList& Images, int K, int N) {
  QStringList part;
  // Image i goes to part i mod N, so the parts are disjoint and together cover everything.
  // Example: 10 images with --shard 1/3 gives indices 1, 4 and 7. With K at or beyond the count
  // the part is empty.
  for (qsizetype i = K; i < Images.size(); i += N)
    part << Images[i];
  return part;
}

// The patterns the options name: files, and the images of folders.
QStringList CollectPatterns(const ROptions& O) {
  QStringList patterns;
  for (const QString& p : O.Patterns) {
    const QFileInfo info(p);
    if (info.isDir()) {
      // A pattern folder is read without recursion, in name order, and with no suffix filter. Run
      // later drops the entries that do not load as images.
      QStringList inFolder = QDir(p).entryList(QDir::Files | QDir::Readable, QDir::Name);
      if (inFolder.isEmpty())
        Fail(ExitError, QStringLiteral("no images in the pattern folder %1").arg(ShellQuoted(p)));
      for (const QString& name : inFolder)
        patterns << QDir(p).filePath(name);
    } else {
      CheckInput(p);
      patterns << p;
    }
  }
  return patterns;
}

// ---- records ---------------------------------------------------------------------------------

// The complete records of a JSON Lines file: the lines that end in a line feed and parse as an
// object with an "image". Torn: whether the file ends in something else, which is left out.
struct RRecords {
  // CompleteBytes is the offset just past the line feed of the last accepted line; on resume the
  // output is cut back to it.
  std::vector<QByteArray> Lines; // without the line feed
  QStringList Images;
  qint64 CompleteBytes = 0;
  bool Torn = false;
};

RRecords ReadRecords(const QString& FileName) {
  RRecords records;
  QFile file(FileName);
  // A missing file gives no records, so --resume on a first run simply starts from scratch.
  if (!file.exists())
    return records;
  if (!file.open(QIODevice::ReadOnly))
    Fail(ExitError,
         QStringLiteral("cannot read %1: %2").arg(ShellQuoted(FileName), file.errorString()));
  const QByteArray bytes = file.readAll();
  qsizetype start = 0;
  while (start < bytes.size()) {
    const qsizetype end = bytes.indexOf('\n', start);
    if (end < 0) {
      records.Torn = true;
      break;
    }
    const QByteArray line = bytes.mid(start, end - start);
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject() || !doc.object().value(QStringLiteral("image")).isString()) {
      // Only a last line can be torn by a crash; a damaged line inside is the user's file.
      if (bytes.indexOf('\n', end + 1) >= 0 || end + 1 < bytes.size())
        Fail(ExitError, QStringLiteral("%1 holds a line that is no record: %2")
                            .arg(ShellQuoted(FileName), OneLine(QString::fromUtf8(line.left(80)))));
      records.Torn = true;
      break;
    }
    records.Lines.push_back(line);
    records.Images << doc.object().value(QStringLiteral("image")).toString();
    start = end + 1;
    records.CompleteBytes = start;
  }
  return records;
}

// An output file that is appended to record by record; each record goes in one write.
class TRecordFile {
public:
  // Without Keep the file is emptied on open. With Keep it is cut to KeepBytes, and writing
  // continues from that point.
  TRecordFile(const QString& FileName, bool Keep, qint64 KeepBytes) : FName(FileName) {
    const QByteArray path = QFile::encodeName(FileName);
    FFd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | (Keep ? 0 : O_TRUNC), 0644);
    if (FFd < 0)
      Fail(ExitError, QStringLiteral("cannot write %1: %2")
                          .arg(ShellQuoted(FileName), QString::fromLocal8Bit(strerror(errno))));
    // What follows the complete records (a torn line) goes.
    if (Keep && (ftruncate(FFd, KeepBytes) != 0 || lseek(FFd, 0, SEEK_END) < 0))
      Fail(ExitError, QStringLiteral("cannot write %1: %2")
                          .arg(ShellQuoted(FileName), QString::fromLocal8Bit(strerror(errno))));
  }
  ~TRecordFile() {
    if (FFd >= 0)
      ::close(FFd);
  }
  TRecordFile(const TRecordFile&) = delete;
  TRecordFile& operator=(const TRecordFile&) = delete;

  // Seeks to the end as a side effect, which is also where the next Write lands, since the file is
  // not opened for appending.
  bool Empty() const { return lseek(FFd, 0, SEEK_END) == 0; }

  // A short write continues from where it stopped and EINTR retries. A zero or failed write ends
  // the run with ExitError.
  void Write(const QByteArray& Bytes) {
    qsizetype done = 0;
    while (done < Bytes.size()) {
      const ssize_t n = ::write(FFd, Bytes.constData() + done, std::size_t(Bytes.size() - done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        Fail(ExitError, QStringLiteral("cannot write %1: %2")
                            .arg(ShellQuoted(FName), QString::fromLocal8Bit(strerror(errno))));
      done += n;
    }
  }

private:
  QString FName;
  int FFd = -1;
};

// ---- matching -----------------------------------------------------------------------------

// One image read ahead of its matching.
struct RRead {
  QString Path;
  std::shared_ptr<TBitmap> Image;
  QString Error;
};

// Errors of loading, of memory and of the standard library are caught here and kept in Error, with
// Image left null. MatchImage turns them into the image's record.
RRead ReadImage(const QString& Path) {
  RRead read;
  read.Path = Path;
  try {
    read.Image = std::shared_ptr<TBitmap>(ReadGraphicGray(Path).release());
  } catch (const EImageLoadError& e) {
    read.Error = e.Reason();
  } catch (const std::bad_alloc&) {
    read.Error = QStringLiteral("EOutOfMemory: Out of memory");
  } catch (const std::exception& e) {
    read.Error = QString::fromLocal8Bit(e.what());
  }
  return read;
}

// A file name for the maps of an image and a pattern: the paths as given, with their folder
// separators turned into underscores.
QString MapStem(const QString& Dir, const QString& Image, const QString& Pattern) {
  // Example: the image "shots/a.png" and pattern "pats/sign.v2.bmp" give "shots_a.png-sign.v2". A
  // leading "./" would become "._", and leading dots and underscores are removed.
  QString stem = Image + u'-' + QFileInfo(Pattern).completeBaseName();
  stem.replace(u'/', u'_').replace(u'\\', u'_');
  while (stem.startsWith(u'.') || stem.startsWith(u'_'))
    stem.remove(0, 1);
  return QDir(Dir).filePath(stem);
}

struct RImageResult {
  QByteArray Record;    // the JSON line, with its line feed
  QByteArray TableRows; // CSV rows
  // Failed decides the failed count of the summary and the exit status.
  bool Failed = false;
};

QByteArray CsvRow(const QStringList& Fields) {
  QStringList quoted;
  for (const QString& field : Fields)
    quoted << CsvField(field);
  // Rows end in CRLF and are encoded as UTF-8.
  return (quoted.join(u',') + QStringLiteral("\r\n")).toUtf8();
}

// JSON with its keys in the order given (QJsonObject sorts them): "image" first, where a reader's
// eye looks for it.
class TJsonFields {
public:
  // The first Add opens the brace. Keys keep the order of the calls, and a key added twice appears
  // twice.
  TJsonFields& Add(const char* Key, const QJsonValue& Value) {
    FText += (FText.isEmpty() ? "{" : ",") + Encode(QString::fromLatin1(Key)) + ':' + Encode(Value);
    return *this;
  }
  TJsonFields& AddRaw(const char* Key, const QByteArray& Json) {
    // Json is inserted unchanged, so it must already be valid JSON.
    FText += (FText.isEmpty() ? "{" : ",") + Encode(QString::fromLatin1(Key)) + ':' + Json;
    return *this;
  }
  QByteArray Text() const { return FText.isEmpty() ? QByteArray("{}") : FText + '}'; }

  static QByteArray Encode(const QJsonValue& Value) {
    // QJsonDocument serialises only arrays and objects, so the value goes in a one-element array
    // and the brackets are cut off. Example: the string a"b gives "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray{Value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
  }

private:
  QByteArray FText;
};

// The patterns of the batch, prepared once.
struct RPatterns {
  // A pattern's index in the job's results is its position in this list.
  QStringList Names; // as given
  // One pattern as it is (no mask, no variants): the plain job, faster for it than a set.
  std::shared_ptr<const TBitmap> Single;
  std::shared_ptr<const TNgcPatternSet> Set;
  bool Variants = false; // turns or flips asked for: the records name them
};

RImageResult MatchImage(const ROptions& O, const RRead& Read, const RPatterns& Patterns,
                        int Threads) {
  RImageResult out;
  TJsonFields record;
  record.Add("image", Read.Path);
  // Reading was done by ReadImage before this call, so "ms" counts only the matching.
  TStopwatch clock = TStopwatch::StartNew();
  try {
    // A read failure is rethrown so that it ends in the same catch as a failure during matching.
    if (!Read.Image)
      throw EImageLoadError(Read.Path, Read.Error);
    record.Add("width", Read.Image->Width());
    record.Add("height", Read.Image->Height());
    QByteArrayList listed;
    RNgcRequest request;
    request.Main = RNgcImageSource::Gray(Read.Image);
    if (Patterns.Single)
      request.Pattern = RNgcImageSource::Gray(Patterns.Single);
    else
      request.PatternSet = Patterns.Set;
    request.Threads = Threads;
    request.Results = O.Results;
    request.Brightness = O.Brightness;
    request.KeepMaps = !O.MapsDir.isEmpty();
    // one pattern: the job writes the map while it makes it
    if (Patterns.Single && !O.MapsDir.isEmpty())
      request.MapFile =
          MapStem(O.MapsDir, Read.Path, Patterns.Names[0]) + QStringLiteral(".map.bmp");
    request.KeepRegionImage = false;
    if (O.Peaks) {
      request.Mode = TNgcResultMode::Peaks;
      request.MinScore = O.MinScore;
      request.MaxOverlap = O.MaxOverlap;
      request.KeepScores = !O.MapsDir.isEmpty();
    }
    const RNgcResult result = RunNgcJob(request);
    // The index comes from the job's result, and both lookups assume it lies within Names and
    // within the set.
    const auto patternName = [&](int Index) { return Patterns.Names[qsizetype(Index)]; };
    const auto size = [&](int Index) {
      if (Patterns.Single)
        return QSize(Patterns.Single->Width(), Patterns.Single->Height());
      return QSize(Patterns.Set->PatternWidth(Index), Patterns.Set->PatternHeight(Index));
    };
    if (Patterns.Single && !O.MapsDir.isEmpty()) {
      const QString stem = MapStem(O.MapsDir, Read.Path, patternName(0));
      // A map that the job did not already write via MapFile is saved here from the result.
      if (!result.MapSaved)
        SaveNgcImage(result.Map(), stem + QStringLiteral(".map.bmp"));
      if (O.Peaks && !result.Scores.Empty())
        SaveNgcScoreMap(result.Scores, stem + QStringLiteral(".score.tif"));
    }
    // The condition on MapsDir sits in the loop test, so without --maps no per-pattern file is
    // written.
    for (std::size_t p = 0; p < result.Patterns.size() && !O.MapsDir.isEmpty(); ++p) {
      const RNgcPatternResult& r = result.Patterns[p];
      const QString stem = MapStem(O.MapsDir, Read.Path, patternName(int(p)));
      if (!r.Engine->OutputBMP->Empty())
        SaveNgcImage(*r.Engine->OutputBMP, stem + QStringLiteral(".map.bmp"));
      if (O.Peaks && !r.Scores.Empty())
        SaveNgcScoreMap(r.Scores, stem + QStringLiteral(".score.tif"));
    }
    if (O.Peaks) {
      for (const RNgcMatch& m : result.Matches) {
        const QString pattern = patternName(m.Pattern);
        const QSize box = size(m.Pattern);
        TJsonFields fields;
        fields.Add("pattern", pattern);
        if (Patterns.Variants)
          fields.Add("angle", m.Angle).Add("flip", NgcFlipName(m.Flip));
        // Rounding shortens the JSON text. Example: a score of 0.87654321 is written as 0.876543,
        // and a subX of 12.345678 as 12.3457.
        listed.append(fields.Add("score", std::round(m.Score * 1e6) / 1e6)
                          .Add("x", m.X)
                          .Add("y", m.Y)
                          .Add("subX", std::round(m.SubX * 1e4) / 1e4)
                          .Add("subY", std::round(m.SubY * 1e4) / 1e4)
                          .Add("edge", m.Edge)
                          .Text());
        QStringList row = {Read.Path, pattern};
        if (Patterns.Variants)
          row << QString::number(m.Angle) << NgcFlipName(m.Flip);
        // The centre columns are the middle of the box. Example: a 48-pixel-wide box at x 396
        // gives a centre_x of 419.5.
        row << QString::number(m.Score, 'f', 6) << QString::number(m.X) << QString::number(m.Y)
            << QString::number(m.X + (box.width() - 1) / 2.0, 'f', 1)
            << QString::number(m.Y + (box.height() - 1) / 2.0, 'f', 1)
            << QString::number(m.SubX, 'f', 4) << QString::number(m.SubY, 'f', 4)
            << (m.Edge ? QStringLiteral("true") : QStringLiteral("false"));
        out.TableRows += CsvRow(row);
      }
    } else if (Patterns.Single) {
      for (const RBrightPoint& region : result.Regions) {
        listed.append(TJsonFields()
                          .Add("pattern", patternName(0))
                          .Add("brightness", int(region.Brightness))
                          .Add("x", region.X)
                          .Add("y", region.Y)
                          .Text());
        out.TableRows += CsvRow({Read.Path, patternName(0), QString::number(region.Brightness),
                                 QString::number(region.X), QString::number(region.Y)});
      }
    } else {
      for (std::size_t p = 0; p < result.Patterns.size(); ++p) {
        const RNgcPatternResult& r = result.Patterns[p];
        for (std::size_t i = 0; i < r.Regions.size(); ++i) {
          const RBrightPoint& region = r.Regions[i];
          TJsonFields fields;
          fields.Add("pattern", patternName(int(p)));
          QStringList row = {Read.Path, patternName(int(p))};
          if (Patterns.Variants) {
            // A region takes the variant recorded for its index when there is one, and otherwise
            // the pattern's FirstVariant.
            const RNgcVariant& v = Patterns.Set->Variant(
                i < r.RegionVariants.size() ? r.RegionVariants[i] : r.FirstVariant);
            fields.Add("angle", v.Angle).Add("flip", NgcFlipName(v.Flip));
            row << QString::number(v.Angle) << NgcFlipName(v.Flip);
          }
          listed.append(fields.Add("brightness", int(region.Brightness))
                            .Add("x", region.X)
                            .Add("y", region.Y)
                            .Text());
          row << QString::number(region.Brightness) << QString::number(region.X)
              << QString::number(region.Y);
          out.TableRows += CsvRow(row);
        }
      }
    }
    record.Add("ms", qint64(clock.ElapsedMilliseconds()));
    // Each listed entry is already JSON text, so the array is joined by hand; no entries give
    // "[]".
    record.AddRaw(O.Peaks ? "matches" : "regions", '[' + listed.join(',') + ']');
  } catch (const EImageLoadError& e) {
    // Replacing the record drops what was already added, such as width and height, and clearing
    // the rows keeps a failed image out of the table.
    record = TJsonFields().Add("image", Read.Path).Add("error", OneLine(e.Reason()));
    out.TableRows.clear();
    out.Failed = true;
  } catch (const Exception& e) {
    record = TJsonFields().Add("image", Read.Path).Add("error", OneLine(e.Describe()));
    out.TableRows.clear();
    out.Failed = true;
  } catch (const std::bad_alloc&) {
    record = TJsonFields()
                 .Add("image", Read.Path)
                 .Add("error", QStringLiteral("EOutOfMemory: Out of memory"));
    out.TableRows.clear();
    out.Failed = true;
  }
  // The line feed makes each record exactly one line, and TRecordFile writes it as one unit.
  out.Record = record.Text() + '\n';
  return out;
}

// The images of the batch read and matched by workers; Next() hands the results over in input
// order. Destroying the pool stops the workers after their current image.
class TImagePool {
public:
  TImagePool(const ROptions& O, const RPatterns& Patterns, const QStringList& Images, int Threads)
      : FO(O), FPatterns(Patterns), FImages(Images) {
    // Never more workers than images, and at least one. Example: 8 threads and 3 images give 3
    // workers with 2 threads each; 8 threads and 100 images give 8 workers with 1 thread each.
    const int workers =
        int(std::clamp<qsizetype>(Threads, 1, std::max<qsizetype>(1, Images.size())));
    FInner = std::max(1, Threads / workers);
    // A worker takes an index only while it lies below FWritten + FWindow. At most twice as many
    // results as workers can therefore wait unwritten, which keeps memory flat.
    FWindow = 2 * workers;
    try {
      for (int i = 0; i < workers; ++i)
        FWorkers.emplace_back(&TImagePool::Work, this);
    } catch (...) {
      // The destructor does not run when a constructor throws, so threads already started must be
      // joined here.
      Stop();
      throw;
    }
  }
  ~TImagePool() { Stop(); }
  TImagePool(const TImagePool&) = delete;
  TImagePool& operator=(const TImagePool&) = delete;

  // The result of the next image in input order, once a worker has it.
  RImageResult Next() {
    std::unique_lock<std::mutex> lock(FLock);
    // Waits for exactly the index FWritten, so results that finish out of order are handed back in
    // input order. Run calls this once per image; a further call would wait with no worker left to
    // answer it.
    FChanged.wait(lock, [this] { return FReady.count(FWritten) > 0; });
    RImageResult result = std::move(FReady[FWritten]);
    FReady.erase(FWritten);
    ++FWritten;
    lock.unlock();
    // Moving FWritten forward opens the window, so a waiting worker can take the next index.
    FChanged.notify_all();
    return result;
  }

private:
  void Work() {
    for (;;) {
      qsizetype index = 0;
      {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait(lock, [this] {
          // With no images the first test is already false, so the worker returns at once.
          return FStop || FTaken >= FImages.size() || FTaken < FWritten + FWindow;
        });
        if (FStop || FTaken >= FImages.size())
          return;
        // The index is taken under the lock, but reading and matching run outside it, so workers
        // proceed in parallel.
        index = FTaken++;
      }
      RImageResult result;
      try {
        // ReadImage runs on this worker, so reading one image overlaps the matching of others.
        result = MatchImage(FO, ReadImage(FImages[index]), FPatterns, FInner);
      } catch (...) {
        // MatchImage turns every error of an image into its record; this is the last guard.
        result.Record = TJsonFields()
                            .Add("image", FImages[index])
                            .Add("error", QStringLiteral("unexpected error"))
                            .Text() +
                        '\n';
        result.Failed = true;
      }
      {
        const std::lock_guard<std::mutex> lock(FLock);
        FReady.emplace(index, std::move(result));
      }
      FChanged.notify_all();
    }
  }

  // Workers that are waiting return at once. A busy worker finishes its current image, stores the
  // result and returns on its next pass.
  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FChanged.notify_all();
    for (std::thread& worker : FWorkers)
      if (worker.joinable())
        worker.join();
    FWorkers.clear();
  }

  // These refer to Run's locals. The pool is declared after them in Run, so it is destroyed, and
  // its workers joined, before they go.
  const ROptions& FO;
  const RPatterns& FPatterns;
  const QStringList& FImages;
  int FInner = 1;
  qsizetype FWindow = 2;
  std::vector<std::thread> FWorkers;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::map<qsizetype, RImageResult> FReady;
  // FTaken is the next index to hand to a worker; FWritten is the next index Next returns.
  qsizetype FTaken = 0, FWritten = 0;
  bool FStop = false;
};

// ---- progress --------------------------------------------------------------------------------

// On a terminal: "[=====>    ] 123/500  41.2/s  0:09 left", redrawn at most five times a second.
class TProgress {
public:
  TProgress(bool Enabled, int Total) : FEnabled(Enabled), FTotal(Total) { FClock.Start(); }
  void Show(int Done, bool Force = false) {
    // With no images, nothing is drawn.
    if (!FEnabled || FTotal <= 0)
      return;
    const std::int64_t now = FClock.ElapsedMilliseconds();
    // FLast starts at -1000 so that the first call draws.
    if (!Force && now - FLast < 200)
      return;
    FLast = now;
    constexpr int width = 24;
    // Example: 123 of 500 done in 3000 ms fills 123*24/500 = 5 cells and gives 41.0/s. That leaves
    // 377/41 = 9 s, printed as 0:09.
    const int filled = int(std::int64_t(Done) * width / FTotal);
    const double rate = now > 0 ? Done * 1000.0 / now : 0.0;
    const int left = rate > 0 ? int((FTotal - Done) / rate) : 0;
    // The trailing spaces cover the end of a longer previous line.
    std::fprintf(stderr, "\r[%s%s] %d/%d  %.1f/s  %d:%02d left   ",
                 std::string(std::size_t(filled), '=').c_str(),
                 std::string(std::size_t(width - filled), ' ').c_str(), Done, FTotal, rate,
                 left / 60, left % 60);
    std::fflush(stderr);
    FShown = true;
  }
  void Clear() {
    if (FShown)
      std::fprintf(stderr, "\r%80s\r", "");
    FShown = false;
  }

private:
  bool FEnabled;
  int FTotal;
  bool FShown = false;
  std::int64_t FLast = -1000;
  TStopwatch FClock;
};

// ---- the runs --------------------------------------------------------------------------------

int Merge(const ROptions& O) {
  // Input order is the sorted order of the images: the records of all parts, sorted, each once.
  std::vector<std::pair<QString, QByteArray>> all;
  for (const QString& part : O.MergeParts) {
    // A missing part ends the run, while a torn end is only warned about and left out.
    CheckInput(part);
    const RRecords records = ReadRecords(part);
    if (records.Torn)
      Print(stderr,
            QStringLiteral("tarn-batch: %1 ends in an incomplete record, which is left out\n")
                .arg(ShellQuoted(part)));
    for (std::size_t i = 0; i < records.Lines.size(); ++i)
      all.emplace_back(records.Images[qsizetype(i)], records.Lines[i]);
  }
  // stable_sort keeps the order of the parts among equal images. When two parts both hold "x.png",
  // the line from the part named first is the one kept below.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& A, const auto& B) { return A.first < B.first; });
  QByteArray text;
  QString previous;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0 && all[i].first == previous)
      continue;
    previous = all[i].first;
    text += all[i].second + '\n';
  }
  // Checked only after the parts are read, and the text is written in one replacing step, so OUT
  // can also be one of the parts.
  CheckOutput(O.MergeOut);
  try {
    WriteFileAtomically(O.MergeOut, text);
  } catch (const Exception& e) {
    Fail(ExitError,
         QStringLiteral("cannot write %1: %2").arg(ShellQuoted(O.MergeOut), e.Message()));
  }
  if (!O.Quiet)
    Print(stderr, QStringLiteral("tarn-batch: merged %1 records into %2\n")
                      .arg(qsizetype(all.size()))
                      .arg(ShellQuoted(O.MergeOut)));
  return 0;
}

int Run(const QStringList& Args) {
  ROptions o;
  // False means --help or --version was printed, and the exit status is 0.
  if (!ParseArguments(Args, o))
    return 0;
  if (!o.MergeOut.isEmpty())
    return Merge(o);

  // Log lines of the layers below: errors always, nothing else.
  const TLogHook previous = SetLogHook([](TLogVerbLvl Level, const QString& Msg) {
    if (Level >= lvErrors)
      LogToStandardError(Level, Msg);
  });

  // Pattern files are checked before the input is gathered, and the input before any output file
  // is opened.
  const QStringList patternFiles = CollectPatterns(o);
  QStringList images = CollectInput(o);
  // This is tested before sharding. A shard with nothing, such as 3/4 of two images, still runs,
  // and its --out is emptied.
  if (images.isEmpty())
    Fail(ExitError, QStringLiteral("the input holds no images"));
  images = Shard(images, o.ShardK, o.ShardN);
  CheckOutput(o.Out);
  if (!o.Table.isEmpty())
    CheckOutput(o.Table);
  // All outputs are checked before the costly preparation of the patterns.
  if (!o.MapsDir.isEmpty() && !QFileInfo(o.MapsDir).isDir())
    Fail(ExitError, QStringLiteral("no such folder for the maps: %1").arg(ShellQuoted(o.MapsDir)));

  // The patterns, their masks and variants, read and prepared once; a file of a pattern folder
  // that is no image is skipped.
  RPatterns patterns;
  patterns.Variants = !o.Angles.empty() || !o.Flips.empty();
  RNgcRequest prepare;
  prepare.Angles = o.Angles;
  prepare.Flips = o.Flips;
  for (const QString& file : patternFiles) {
    // Only files from pattern folders get this trial read. A file named in --patterns that cannot
    // be loaded ends the run below.
    if (!o.Patterns.contains(file)) {
      try {
        (void)ReadGraphicGray(file);
      } catch (const EImageLoadError& e) {
        if (!o.Quiet)
          Print(stderr, QStringLiteral("tarn-batch: skipping the pattern %1: %2\n")
                            .arg(ShellQuoted(file), OneLine(e.Reason())));
        continue;
      }
    }
    RNgcPatternSource source;
    source.Image = RNgcImageSource::File(file);
    // One mask serves every pattern. When a mask is given, the alpha channel is not used.
    if (!o.Mask.isEmpty())
      source.Mask = RNgcImageSource::File(o.Mask);
    else
      source.AlphaMask = !o.NoAlpha;
    prepare.Patterns.push_back(source);
    patterns.Names << file;
  }
  if (patterns.Names.isEmpty())
    Fail(ExitError, QStringLiteral("none of the patterns is an image"));
  try {
    QStringList notes;
    RNgcRequest single;
    // A plain request with only the first pattern asks NgcRequestNeedsSet whether the plain job
    // can take it.
    single.Pattern = prepare.Patterns.front().Image;
    single.PatternMask = prepare.Patterns.front().Mask;
    single.PatternAlphaMask = prepare.Patterns.front().AlphaMask;
    if (prepare.Patterns.size() == 1 && !NgcRequestNeedsSet(single))
      patterns.Single =
          std::shared_ptr<const TBitmap>(ReadGraphicGray(patterns.Names[0]).release());
    else
      patterns.Set = PrepareNgcPatternSet(prepare, notes);
  } catch (const EImageLoadError& e) {
    Fail(ExitError, QStringLiteral("cannot load the pattern %1: %2")
                        .arg(ShellQuoted(e.FileName()), OneLine(e.Reason())));
  } catch (const Exception& e) {
    Fail(ExitError, QStringLiteral("cannot prepare the patterns: %1").arg(OneLine(e.Message())));
  }

  // What is done already.
  RRecords done;
  if (o.Resume) {
    done = ReadRecords(o.Out);
    if (done.Torn && !o.Quiet)
      Print(stderr, QStringLiteral("tarn-batch: %1 ends in an incomplete record: it is dropped and "
                                   "its image matched again\n")
                        .arg(ShellQuoted(o.Out)));
  }
  // Error records carry "image" too, so an image that failed before is not retried on resume.
  const QSet<QString> skip(done.Images.begin(), done.Images.end());
  QStringList todo;
  for (const QString& image : images)
    if (!skip.contains(image))
      todo << image;
  const int skipped = int(images.size() - todo.size());

  // Without --resume, this is where the old output is emptied. With it, the torn tail beyond
  // CompleteBytes is cut off.
  TRecordFile out(o.Out, o.Resume, done.CompleteBytes);
  std::unique_ptr<TRecordFile> table;
  if (!o.Table.isEmpty()) {
    // The table is kept whole when resuming, since KeepBytes is its full size. The header goes
    // only into an empty file, so a resumed table gets no second header.
    table = std::make_unique<TRecordFile>(o.Table, o.Resume && QFileInfo::exists(o.Table),
                                          QFileInfo(o.Table).size());
    if (table->Empty()) {
      // The column order must match the rows that MatchImage builds in each mode.
      QStringList header = {QStringLiteral("image"), QStringLiteral("pattern")};
      if (patterns.Variants)
        header << QStringLiteral("angle") << QStringLiteral("flip");
      if (o.Peaks)
        header << QStringLiteral("score") << QStringLiteral("x") << QStringLiteral("y")
               << QStringLiteral("centre_x") << QStringLiteral("centre_y")
               << QStringLiteral("sub_x") << QStringLiteral("sub_y") << QStringLiteral("edge");
      else
        header << QStringLiteral("brightness") << QStringLiteral("x") << QStringLiteral("y");
      table->Write(CsvRow(header));
    }
  }

  // Several images at once, each read and matched by a worker of its own on one thread: for the
  // images of a batch that keeps every core busy without splitting one image's work, and reading
  // overlaps matching. With fewer images than threads an image gets several threads. Records
  // are written in input order; a worker runs at most a few images ahead of the writer, so the
  // memory stays flat however long the batch.
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  // An explicit --threads wins; otherwise one thread per processor, and at least one when the
  // count is unknown.
  const int threads = o.Threads > 0 ? o.Threads : cores;
  TImagePool pool(o, patterns, todo, threads);

  TStopwatch clock = TStopwatch::StartNew();
  TProgress progress(!o.Quiet && !o.Verbose && isatty(STDERR_FILENO), int(todo.size()));
  int matched = 0, failed = 0;
  // Exactly one Next per image to do, matching what the pool hands out.
  for (qsizetype i = 0; i < todo.size(); ++i) {
    const RImageResult result = pool.Next();
    // The table's rows first: the record says the image is done.
    if (table && !result.TableRows.isEmpty())
      table->Write(result.TableRows);
    out.Write(result.Record);
    (result.Failed ? failed : matched) += 1;
    if (o.Verbose)
      Print(stderr, QStringLiteral("%1: %2\n")
                        .arg(OneLine(todo[i]),
                             result.Failed ? QStringLiteral("failed") : QStringLiteral("done")));
    // The last image forces a final draw past the 200 ms limit.
    progress.Show(int(i + 1), i + 1 == todo.size());
  }
  progress.Clear();
  const double seconds = clock.ElapsedMilliseconds() / 1000.0;
  // The summary is printed even with --quiet. The count is of this shard's images, and the rate
  // leaves skipped images out.
  Print(stderr, QStringLiteral("tarn-batch: %1 %2: %3 done, %4 failed, %5 skipped in %6 s "
                               "(%7 images/s)\n")
                    .arg(images.size())
                    .arg(images.size() == 1 ? QStringLiteral("image") : QStringLiteral("images"))
                    .arg(matched)
                    .arg(failed)
                    .arg(skipped)
                    .arg(seconds, 0, 'f', 1)
                    .arg(seconds > 0 ? (matched + failed) / seconds : 0.0, 0, 'f', 1));
  SetLogHook(previous);
  // Any failed image makes the exit status 1, even though every record was written.
  return failed > 0 ? ExitError : 0;
}

} // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    std::optional<QString> refused;
    // The list keeps the program name at index 0, which ParseArguments skips.
    const QStringList args = ArgumentsAsGiven(argc, argv, refused);
    if (refused)
      Fail(ExitError, QStringLiteral("cannot use the name %1: it is not UTF-8 text, which the "
                                     "file functions need (rename the file)")
                          .arg(*refused));
    return Run(args);
  } catch (const TFailure& f) {
    Print(stderr, QStringLiteral("tarn-batch: ") + OneLine(f.Text) + u'\n');
    return f.Code;
  } catch (const Exception& e) {
    Print(stderr, QStringLiteral("tarn-batch: ") + OneLine(e.Describe()) + u'\n');
  } catch (const std::bad_alloc&) {
    std::fputs("tarn-batch: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-batch: %s\n", e.what());
  }
  return ExitError;
}
