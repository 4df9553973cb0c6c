/*
 * Parses and checks command-line option values, turning each bad value or file into a thrown
 * TFailure that carries an exit code and a message. TOptionWord splits one argument at its first
 * '=' and takes its value either from that inline part or from the arguments that follow, moving
 * the caller's index past what it consumes. The number, angle and flip parsers quote the rejected
 * text in their messages.
 */
#include "CliOptions.h"

#include "CliText.h"
#include "ngcJob.h"

#include <QFileInfo>

#include <cmath>

// Never returns, so code after a failed check is not reached.
void Fail(int Code, const QString& Text) {
  throw TFailure{Code, Text};
}

void Print(FILE* Stream, const QString& Text) {
  std::fputs(Text.toLocal8Bit().constData(), Stream);
}

// Text that toInt cannot read, including values beyond int, leaves ok false and fails like an
// out-of-range number.
int ParseNumber(const QString& Option, const QString& Value, int Low, int High) {
  bool ok = false;
  const int n = Value.toInt(&ok);
  if (!ok || n < Low || n > High)
    Fail(ExitUsage, QStringLiteral("%1 needs a whole number from %2 to %3, not %4")
                        .arg(Option)
                        .arg(Low)
                        .arg(High)
                        .arg(ShellQuoted(Value)));
  return n;
}

double ParseReal(const QString& Option, const QString& Value, double Low, double High) {
  bool ok = false;
  // A blank value leaves ok false, so it fails instead of counting as zero; the negated range test
  // also rejects NaN.
  const double v = Value.trimmed().isEmpty() ? 0.0 : Value.toDouble(&ok);
  if (!ok || !(v >= Low && v <= High))
    Fail(ExitUsage, QStringLiteral("%1 needs a number from %2 to %3, not %4")
                        .arg(Option)
                        .arg(Low)
                        .arg(High)
                        .arg(ShellQuoted(Value)));
  return v;
}

TOptionWord::TOptionWord(const QStringList& Args, qsizetype& Index) : FArgs(Args), FIndex(Index) {
  const QString& arg = Args[Index];
  Name = arg;
  // Only the first '=' splits, and eq > 0 keeps "=x" whole as the name: "--size=3=4" gives Name
  // "--size" and value "3=4".
  if (const qsizetype eq = arg.indexOf(u'='); eq > 0) {
    Name = arg.left(eq);
    FInlineValue = arg.mid(eq + 1);
  }
}

void TOptionWord::NoValue() const {
  if (FInlineValue)
    Fail(ExitUsage, QStringLiteral("%1 takes no value").arg(Name));
}

QString TOptionWord::Value() {
  if (FInlineValue)
    return *FInlineValue;
  if (FIndex + 1 >= FArgs.size())
    Fail(ExitUsage, QStringLiteral("%1 needs a value").arg(Name));
  // Advancing the shared index makes the caller's loop skip the consumed word: at Index 2 in {a,
  // b, --out, f}, Index becomes 3.
  return FArgs[++FIndex];
}

QStringList TOptionWord::Values() {
  QStringList values;
  if (FInlineValue)
    values << *FInlineValue;
  // Collection stops at the first word starting with '-', so a negative number ends the list.
  while (FIndex + 1 < FArgs.size() && !FArgs[FIndex + 1].startsWith(u'-'))
    values << FArgs[++FIndex];
  if (values.isEmpty())
    Fail(ExitUsage, QStringLiteral("%1 needs at least one value").arg(Name));
  return values;
}

void CheckInput(const QString& FileName) {
  const QFileInfo info(FileName);
  if (!info.exists())
    Fail(ExitError, QStringLiteral("file does not exist: %1").arg(ShellQuoted(FileName)));
  if (!info.isFile())
    Fail(ExitError, QStringLiteral("not a file: %1").arg(ShellQuoted(FileName)));
  if (!info.isReadable())
    Fail(ExitError, QStringLiteral("file cannot be read: %1").arg(ShellQuoted(FileName)));
}

void CheckOutput(const QString& FileName) {
  const QFileInfo info(FileName);
  const QFileInfo folder(info.absolutePath());
  if (!folder.isDir())
    Fail(ExitError,
         QStringLiteral("cannot write %1: the folder does not exist").arg(ShellQuoted(FileName)));
  if (!folder.isWritable())
    Fail(ExitError,
         QStringLiteral("cannot write %1: the folder is not writable").arg(ShellQuoted(FileName)));
  // A missing target passes here; an existing one must be a regular writable file.
  if (info.exists() && (!info.isFile() || !info.isWritable()))
    Fail(ExitError,
         QStringLiteral("cannot write %1: it is not a writable file").arg(ShellQuoted(FileName)));
}

std::vector<double> ParseAngles(const QString& Option, const QString& Value) {
  std::optional<std::vector<double>> angles = ParseNgcAngles(Value);
  if (!angles)
    Fail(ExitUsage, QStringLiteral("%1 needs angles in degrees such as 0,90,180,270 or "
                                   "0:360:15 (START:STOP:STEP, at most %2 angles), not %3")
                        .arg(Option)
                        .arg(MaxNgcAngles)
                        .arg(ShellQuoted(Value)));
  return std::move(*angles);
}

std::vector<TNgcFlip> ParseFlips(const QString& Option, const QString& Value) {
  std::optional<std::vector<TNgcFlip>> flips = ParseNgcFlips(Value);
  if (!flips)
    Fail(ExitUsage, QStringLiteral("%1 needs h, v or h,v, not %2").arg(Option, ShellQuoted(Value)));
  return std::move(*flips);
}
