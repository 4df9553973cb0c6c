#pragma once
// What the command-line programs share besides their texts (CliText.h): the way a run ends with
// one error line and an exit status, the reading of option words and their values, and the
// checks of input and output files before anything is written.

#include "ngcPatternSet.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <vector>

constexpr int ExitError = 1;
constexpr int ExitUsage = 2;

// Ends the run: the text goes after "<program>: " on standard error.
struct TFailure {
  int Code;
  QString Text;
};
[[noreturn]] void Fail(int Code, const QString& Text);

// The text in the system's encoding.
void Print(FILE* Stream, const QString& Text);

// A whole number in Low..High, or a usage failure naming the option.
int ParseNumber(const QString& Option, const QString& Value, int Low, int High);
// A number in Low..High (not a NaN), or a usage failure naming the option.
double ParseReal(const QString& Option, const QString& Value, double Low, double High);

// One option as the command line gave it: its name, and its value when one is asked for (the
// text after "=", or else the next word).
class TOptionWord {
public:
  TOptionWord(const QStringList& Args, qsizetype& Index);

  QString Name;

  // For an option without a value: "--quiet=1" is refused rather than ignored.
  void NoValue() const;
  QString Value();
  // The words after the option up to the next one that starts with "-" (at least one).
  QStringList Values();

private:
  const QStringList& FArgs;
  qsizetype& FIndex;
  std::optional<QString> FInlineValue;
};

// An input file that must be there: a failure (ExitError) for a missing, unreadable or non-file.
void CheckInput(const QString& FileName);
// An output file that must be writable: its folder exists and takes files, and the file, when
// there, is a writable file; checked before anything is computed.
void CheckOutput(const QString& FileName);

// "0,90,180", "0:360:15" (start, stop before, step), or both; a usage failure otherwise.
std::vector<double> ParseAngles(const QString& Option, const QString& Value);
// "h", "v" or "h,v"; a usage failure otherwise.
std::vector<TNgcFlip> ParseFlips(const QString& Option, const QString& Value);
