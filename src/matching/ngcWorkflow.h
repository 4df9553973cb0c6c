#pragma once
// The logic behind the tester window's commands: "1. Calculate", "2. Show regions", the
// brightness change, "Show input", "Show output", the pattern preview, "Stretch" and the three
// grayscale commands. Each command reads the window's controls, calls the matching engine or
// the image loader and writes the results back, through the small view interfaces below, so
// that the same logic runs against the window, against the command-line matcher's in-memory
// views and in tests without a display.
//
// Errors: a command ends at the first error, which reaches its caller (the window shows it in a
// message box and goes on); it does not undo what it already did. Files are written whole or not
// at all.

#include "Views.h"
#include "ngcCorrel2.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

// ---- Views ----------------------------------------------------------------------------------

// An edit: its text.
class ITextView {
public:
  virtual ~ITextView() = default;
  virtual QString Text() const = 0;
  virtual void SetText(const QString& Value) = 0;
};

// A spin edit: its value.
class IValueView {
public:
  virtual ~IValueView() = default;
  virtual int Value() const = 0;
};

// A check box: whether it is ticked.
class ICheckView {
public:
  virtual ~ICheckView() = default;
  virtual bool Checked() const = 0;
};

// A control that can be switched off, such as a button.
class IEnabledView {
public:
  virtual ~IEnabledView() = default;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool Value) = 0;
};

// The window itself.
class ITesterWindow {
public:
  virtual ~ITesterWindow() = default;
  virtual QString Caption() const = 0;
  virtual void SetCaption(const QString& Value) = 0;
  // Repaints the window at once, so that a new caption shows while a calculation blocks it.
  virtual void RepaintNow() = 0;
  // Brings the application to the front and sounds the system's default beep.
  virtual void BringToFrontAndBeep() = 0;
};

// The controls the commands use, named as in the window. Every view must be given except the
// image views, which may be null: a command then shows nothing there (and the calculation has
// no preview).
struct RTesterViews {
  ITesterWindow* Window = nullptr;
  ITextView* edtMain = nullptr;
  ITextView* edtPattern = nullptr;
  ITextView* edtTestGray = nullptr;
  IValueView* spnBrightness = nullptr; // minimum brightness kept from the map
  IValueView* spnFilterRes = nullptr;  // number of result lines
  ICheckView* chkStretch = nullptr;
  IEnabledView* btnRegions = nullptr;
  IImageView* imgOutput = nullptr;  // preview, map, then the main image with boxes
  IImageView* imgOutput2 = nullptr; // what the region scan left plus each region's maximum
  IImageView* imgPattern = nullptr;
  IImageView* imgTestGray = nullptr;
  IStringListView* lbxResults = nullptr;
};

// ---- In-memory views --------------------------------------------------------------------------

class TMemoryTextView : public ITextView {
public:
  QString Text() const override { return FText; }
  void SetText(const QString& Value) override { FText = Value; }

private:
  QString FText;
};

class TMemoryValueView : public IValueView {
public:
  explicit TMemoryValueView(int Value = 0) : FValue(Value) {}
  int Value() const override { return FValue; }
  void SetValue(int Value) { FValue = Value; }

private:
  int FValue;
};

class TMemoryCheckView : public ICheckView {
public:
  explicit TMemoryCheckView(bool Checked = false) : FChecked(Checked) {}
  bool Checked() const override { return FChecked; }
  void SetChecked(bool Value) { FChecked = Value; }

private:
  bool FChecked;
};

class TMemoryEnabledView : public IEnabledView {
public:
  explicit TMemoryEnabledView(bool Enabled = true) : FEnabled(Enabled) {}
  bool Enabled() const override { return FEnabled; }
  void SetEnabled(bool Value) override { FEnabled = Value; }

private:
  bool FEnabled;
};

// Records every caption it was given, the repaints and the calls to the front.
class TMemoryTesterWindow : public ITesterWindow {
public:
  QString Caption() const override { return FCaption; }
  void SetCaption(const QString& Value) override;
  void RepaintNow() override { ++FRepaintCount; }
  void BringToFrontAndBeep() override { ++FFrontCount; }

  const QStringList& Captions() const { return FCaptions; }
  int RepaintCount() const { return FRepaintCount; }
  int FrontCount() const { return FFrontCount; }

private:
  QString FCaption;
  QStringList FCaptions;
  int FRepaintCount = 0;
  int FFrontCount = 0;
};

// One in-memory view of every control, with the window's designed defaults (brightness 213,
// 10 results, "Stretch" ticked, "2. Show regions" disabled).
struct TMemoryTesterViews {
  TMemoryTesterWindow Window;
  TMemoryTextView edtMain;
  TMemoryTextView edtPattern;
  TMemoryTextView edtTestGray;
  TMemoryValueView spnBrightness{213};
  TMemoryValueView spnFilterRes{10};
  TMemoryCheckView chkStretch{true};
  TMemoryEnabledView btnRegions{false};
  TMemoryImageView imgOutput;
  TMemoryImageView imgOutput2;
  TMemoryImageView imgPattern;
  TMemoryImageView imgTestGray;
  TMemoryStringListView lbxResults;

  // Every view, the image views included.
  RTesterViews Views();
};

// ---- The workflow -------------------------------------------------------------------------------

class TMatchingWorkflow {
public:
  // The name of the map file written beside the main image.
  static QString MapName() { return QStringLiteral("Correlation.bmp"); }
  // The name of the gray image "Save as grayscale" writes into the current folder.
  static QString GrayOutName() { return QStringLiteral("out.bmp"); }

  // Views: see RTesterViews; a missing required view is an assertion failure. The views must
  // outlive the workflow.
  explicit TMatchingWorkflow(const RTesterViews& Views);
  virtual ~TMatchingWorkflow();
  TMatchingWorkflow(const TMatchingWorkflow&) = delete;
  TMatchingWorkflow& operator=(const TMatchingWorkflow&) = delete;

  // ---- the commands ----
  // "1. Calculate": raises the priority; checks both paths (an error box for a missing or
  // unnamed file, and the command stops); caption "Processing..."; makes or clears the engine;
  // loads both images; times the correlation map with imgOutput as its live preview; caption
  // "Time (debug mode): <time>"; imgOutput shows the map, which is saved as MapFileName();
  // "2. Show regions"; enables btnRegions; brings the application to the front with a beep.
  // True when it ran to the end.
  bool Calculate();
  void btnStep1Click() { Calculate(); }
  // "2. Show regions": keeps the map values of at least spnBrightness, groups them into regions,
  // marks each region's maximum, boxes the listed regions (brightness above spnBrightness - 1,
  // at most spnFilterRes of them) on a clean copy of the main image named by edtMain, which
  // imgOutput shows, lists the first spnFilterRes regions in lbxResults, and imgOutput2 shows
  // the region image. Nothing before the first calculation.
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

  // ---- start-up ----
  // The paths of the images beside the program: edtMain and edtPattern become Folder +
  // "MainImage.bmp" and Folder + "Pattern.bmp" where those files exist.
  void FillDefaultPaths(const QString& Folder);

  // ---- state ----
  // The engine, made by the first calculation that passed its file tests; null before.
  TCorrel2* Correl() const { return FCorrel.get(); }
  // Frees the engine (the window does so when it is destroyed).
  void FreeCorrel();
  // Where the map is saved and where "Show output" looks: the main image's folder (the current
  // folder for a name without one, or an invalid name) + "Correlation.bmp".
  virtual QString MapFileName() const;
  // The time of the last calculation in milliseconds and as the caption shows it.
  std::int64_t ElapsedMs() const { return FElapsedMs; }
  const QString& ElapsedText() const { return FElapsedText; }

protected:
  // The steps of a calculation that another front end may do its own way. Each default does
  // what the window needs.
  // Raises the process's priority (SetRealtimePriority).
  virtual void RaisePriority();
  // Loads edtMain's image into Correl, then edtPattern's.
  virtual void LoadImages(TCorrel2& Correl);
  // Writes the map.
  virtual void SaveMap(const TBitmap& Map, const QString& FileName);
  // Boxes the listed regions on the main image and shows it in imgOutput.
  virtual void DrawBoxes(TCorrel2& Correl, int BrightnessThresh, int MaxBoxes);

private:
  // The gray image of edtTestGray's file shown in imgTestGray, with its caption; null (and the
  // error box) when no decoder takes it.
  std::unique_ptr<TBitmap> LoadGray();

  RTesterViews FViews;
  std::unique_ptr<TCorrel2> FCorrel;
  // The main image in the engine is as loaded from this path, without boxes: the regions of the
  // calculation that loaded it need not read it again.
  QString FCleanMainFrom;
  std::int64_t FElapsedMs = 0;
  QString FElapsedText;
};
