#pragma once
// The logic behind the tester window's commands: "1. Calculate", "2. Show regions", the
// brightness change, "Show input", "Show output", the pattern preview, "Stretch" and the three
// grayscale commands. A calculation reads the window's controls into a request for the matching
// job (ngcJob.h) and shows its result; the other commands read and write the controls directly.
//
// Errors: a command ends at the first error, which reaches its caller (the window shows it in a
// message box and goes on); it does not undo what it already did. Files are written whole or not
// at all.

#include "ngcCorrel2.h"
#include "ngcJob.h"

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class TfrmTester;

class TTesterPresenter {
public:
  // The name of the map file written beside the main image.
  static QString MapName() { return QStringLiteral("Correlation.bmp"); }
  // The name of the gray image "Save as grayscale" writes into the current folder.
  static QString GrayOutName() { return QStringLiteral("out.bmp"); }

  // Form: the window whose controls the commands read and write; it must outlive the presenter.
  explicit TTesterPresenter(TfrmTester& Form);
  ~TTesterPresenter();
  TTesterPresenter(const TTesterPresenter&) = delete;
  TTesterPresenter& operator=(const TTesterPresenter&) = delete;

  // ---- the commands ----
  // "1. Calculate": raises the priority; checks both paths (an error box for a missing or
  // unnamed file, and the command stops); caption "Processing..."; runs the matching job off the
  // interface thread, which meanwhile repaints, shows the map growing in imgOutput with the
  // progress, and keeps the commands that would start another calculation disabled; caption
  // "Time (debug mode): <time>"; imgOutput shows the map, which is saved as MapFileName();
  // shows the regions as "2. Show regions" does; enables btnRegions; brings the application to
  // the front with a beep. True when it ran to the end; returns when the run has ended.
  // An image that cannot be read: its log line (as the loader logs it) and the error
  // "Cannot load image: <file>" with the reason; the engine is emptied.
  // Cancelled (Cancel): nothing is written and the window is as before; false.
  // While a calculation runs, another Calculate returns false at once.
  bool Calculate();
  // Asks a running calculation to stop (from any thread); nothing when none runs.
  void Cancel();
  bool Calculating() const { return FCalculating; }
  void btnStep1Click() { Calculate(); }
  // "2. Show regions": keeps the map values of at least spnBrightness, groups them into regions,
  // marks each region's maximum, boxes the listed regions (at most spnFilterRes of them) on a
  // clean copy of the main image named by edtMain, which imgOutput shows, lists them in
  // lbxResults, and imgOutput2 shows the region image. Nothing before the first calculation.
  void btnRegionsClick();
  // "2. Show regions" once a calculation made the engine; nothing before.
  void spnBrightnessChange();
  // imgOutput loads the main image, when the file exists (no message otherwise).
  void btnLoadInputClick();
  // imgOutput loads the saved map (MapFileName()), when the file exists.
  void btnLoadOutputClick();
  void edtPatternChange() { ShowPatternPreview(); }
  // imgPattern loads the file edtPattern names when it exists; otherwise the preview stays.
  void ShowPatternPreview();
  // The stretch of imgOutput and imgOutput2 follows chkStretch.
  void chkStretchClick();
  // Caption "Is grayscale" or "Not grayscale" for the BMP file edtTestGray names.
  void btnIsGrayClick();
  // imgTestGray shows the file as an 8-bit gray image; caption "Is grayscale" or
  // "Not grayscale!". A file no decoder takes clears imgTestGray and shows the error box
  // "Cannot load image: <path>".
  void btnLoadGrayClick();
  // As btnLoadGrayClick, then the gray image is saved as GrayOutName() in the current folder
  // (nothing is saved when the file could not be loaded).
  void btnSaveGrayClick();

  // ---- beyond the designed window ----
  // The result line Row (of lbxResults) stands out among the boxes over imgOutput and is brought
  // into sight; -1 for none.
  void SelectResult(int Row);
  // The listed results as a table: a header, then rank, brightness, the top-left corner and the
  // box's size, one row per result (only the selected rows of lbxResults when Selected and
  // there are some). Separator ',' (CSV) or '\t' (for the clipboard).
  QString ResultsTable(QChar Separator, bool Selected) const;
  // Writes ResultsTable as a CSV file (whole or not at all).
  void SaveResultsCsv(const QString& FileName) const;
  // Saves the main image with the boxes of the last "2. Show regions" (PNG or BMP by the name);
  // EInvalidOperation before there is one.
  void SaveBoxedImage(const QString& FileName) const;
  // The recent main images and patterns, newest first (at most RecentCount each), kept in the
  // settings file; a successful calculation adds its two files.
  static constexpr int RecentCount = 8;
  QStringList RecentFiles(bool Patterns) const;

  // ---- start-up ----
  // The paths of the images beside the program: edtMain and edtPattern become Folder +
  // "MainImage.bmp" and Folder + "Pattern.bmp" where those files exist.
  void FillDefaultPaths(const QString& Folder);

  // ---- state ----
  // The engine of the last calculation that got as far as loading; null before.
  TCorrel2* Correl() const { return FCorrel.get(); }
  // Frees the engine (the window does so when it is destroyed).
  void FreeCorrel();
  // Where the map is saved and where "Show output" looks: the main image's folder (the current
  // folder for a name without one, or an invalid name) + "Correlation.bmp".
  QString MapFileName() const;
  // The time of the last calculation in milliseconds and as the caption shows it.
  std::int64_t ElapsedMs() const { return FElapsedMs; }
  const QString& ElapsedText() const { return FElapsedText; }

  // What raises the process's priority before a calculation (SetRealtimePriority); tests count
  // the calls instead.
  std::function<void()> RaisePriority;
  // Called with the request of a calculation before it starts; empty unless a test changes the
  // request (to watch or hold its progress).
  std::function<void(RNgcRequest& Request)> AdjustRequest;

private:
  // The "Options" page asks for the scored peaks instead of the regions.
  bool PeaksMode() const;
  // The mask, the further patterns, turns and flips of the "Options" page into Request; false
  // (after a message box) when a file is missing or the rotations cannot be read.
  bool AddPatternSet(RNgcRequest& Request) const;
  void AddRecent(bool Patterns, const QString& FileName);
  // The boxes, the list and the region image of the regions in the engine.
  void ShowRegions(TCorrel2& Correl);
  // The gray image of edtTestGray's file shown in imgTestGray, with its caption; null (and the
  // error box) when no decoder takes it.
  std::unique_ptr<TBitmap> LoadGray();

  TfrmTester& F;
  std::unique_ptr<TCorrel2> FCorrel;
  // The main image in the engine is as loaded from this path, without boxes: the regions of the
  // calculation that loaded it need not read it again.
  QString FCleanMainFrom;
  // Of the last calculation in peaks mode: the scores and the listed matches.
  bool FPeaks = false;
  TNgcScoreMap FScores;
  std::vector<RNgcMatch> FMatches;
  // Of the last calculation when it matched a pattern set (a mask, several patterns, turns or
  // flips): the results of every pattern (its engine moved to FCorrel), listed again by
  // "2. Show regions"; null for a single pattern as it is. FRowPatterns: the pattern and variant
  // of each listed result.
  std::unique_ptr<RNgcResult> FSet;
  struct RRowPattern {
    int Pattern = 0;
    double Angle = 0;
    TNgcFlip Flip = TNgcFlip::None;
  };
  std::vector<RRowPattern> FRowPatterns;
  // The boxes of the last "2. Show regions", in list order.
  QList<QRect> FBoxes;
  bool FBoxedShown = false;
  std::int64_t FElapsedMs = 0;
  QString FElapsedText;
  bool FCalculating = false;
  std::atomic<bool> FCancel{false};
};
