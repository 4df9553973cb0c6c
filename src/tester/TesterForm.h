#pragma once
// The tester window: two pages, "Main" (the two image paths, the matching commands, the map and
// region views and the result list) and "Test grayscale" (the grayscale commands). The window
// owns the controls and forwards their events to its presenter, which holds the logic and the
// engine and runs the matching job; an error that ends a command is shown in a message box and the
// window goes on.
//
// Layout: designed at 96 dots per inch (client area 1043 x 688, smallest 690 x 500), placed the
// platform's way (AlignLayout.h) and scaled with the screen. Beyond the design: an image file
// dropped on a path edit sets its path (dropped on the main view, the pattern preview or the gray
// view, the path of that view's edit), the path edits complete folder and file names, and
// Ctrl+L brings the log window up.
//
// Start and end: the late-initialization message fills the path edits with MainImage.bmp and
// Pattern.bmp beside the executable where they exist, restores the saved state of every control
// and shows the pattern preview. Destroying the window frees the engine and saves its state.

#include "ExtCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "TesterPresenter.h"

#include <memory>

class QCheckBox;
class QDoubleSpinBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTabWidget;

class TfrmTester : public TForm {
  Q_OBJECT
public:
  static constexpr int DesignedClientWidth = 1043;
  static constexpr int DesignedClientHeight = 688;
  static constexpr int MinClientWidth = 690;
  static constexpr int MinClientHeight = 500;

  explicit TfrmTester(QWidget* Owner = nullptr);
  // FormDestroy: frees the engine, then saves the window's full state.
  ~TfrmTester() override;

  // ---- controls, in the window's declaration order ----
  QPushButton* btnStep1;
  QPushButton* btnLoadInput;
  QPushButton* btnLoadOutput;
  QPushButton* btnRegions;
  QCheckBox* chkStretch;
  QLineEdit* edtMain;
  QLineEdit* edtPattern;
  TImage* imgOutput;
  TImage* imgOutput2;
  QLabel* Label1;
  QLabel* lblBrightness;
  TListBox* lbxResults;
  QFrame* Panel1;
  QFrame* pnlCoordinates;
  QFrame* pnlMain;
  QFrame* pnlMainSettings;
  QFrame* pnlStep3;
  QSplitter* Splitter;
  QSplitter* Splitter1;
  QSpinBox* spnBrightness;
  QSpinBox* spnFilterRes;
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QPushButton* btnSaveGray;
  QPushButton* btnIsGray;
  QLineEdit* edtTestGray;
  QPushButton* btnLoadGray;
  TImage* imgTestGray;
  QFrame* Panel2;
  TImage* imgPattern;
  QLabel* Pattern;
  // Beyond the design: the progress of a running calculation and its Cancel button, over the
  // bottom of imgOutput while a calculation runs (Escape cancels too).
  QFrame* pnlProgress;
  QProgressBar* prgCalculation;
  QPushButton* btnCancel;
  // Beyond the design: a third page "Options" with the result mode (the map's regions, or the
  // scored peaks) and the options of the peaks.
  QWidget* TabSheet3;
  TRadioGroup* rgpMode;
  QLabel* lblMinScore;
  QDoubleSpinBox* spnMinScore;
  QLabel* lblMaxOverlap;
  QDoubleSpinBox* spnMaxOverlap;
  // A mask for the pattern (or its alpha channel), more patterns, turns and flips; any of them
  // makes the calculation match a pattern set.
  QLabel* lblMask;
  QLineEdit* edtMask;
  QCheckBox* chkAlphaMask;
  QLabel* lblMorePatterns;
  QListWidget* lstMorePatterns;
  QPushButton* btnAddPatterns;
  QPushButton* btnRemovePatterns;
  QLabel* lblRotations;
  QLineEdit* edtRotations;
  QLabel* lblFlips;
  QCheckBox* chkFlipH;
  QCheckBox* chkFlipV;

  // The engine of the last calculation (null before the first one).
  TCorrel2* Correl() const { return FPresenter->Correl(); }
  TTesterPresenter& Presenter() const { return *FPresenter; }

  // Repaints the window at once, so that a new caption shows while a calculation blocks it.
  void RepaintNow();
  // Brings the application to the front and sounds the system's default beep.
  void BringToFrontAndBeep();
  // While a calculation runs: "1. Calculate" and "2. Show regions" are off, the progress and
  // Cancel show. Afterwards "2. Show regions" is as it was before.
  void SetCalculating(bool Value);
  // The progress shown: rows of the map done out of Total.
  void ShowProgress(int Done, int Total);

protected:
  void LateInit() override;
  // Closing while a calculation runs cancels it; the window closes once it has stopped.
  void closeEvent(QCloseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void CreateControls();
  void ConnectEvents();
  void SetTabOrder();
  void AddPathHelpers();
  void AddResultCommands();
  // A file dialog with the image formats; the chosen file goes into Edit.
  void BrowseImage(QLineEdit* Edit);
  // A file dialog with the image formats; the chosen files join lstMorePatterns.
  void AddMorePatterns();
  // Runs a command of the presenter with the default handling of its errors.
  void Run(void (TTesterPresenter::*Command)());

  // Fits the three command buttons into the room left of Panel2.
  void FitCommandButtons();
  // Places the progress panel over the bottom of imgOutput.
  void PlaceProgress();

  std::unique_ptr<TTesterPresenter> FPresenter;
  bool FRegionsEnabledBefore = false;
  bool FCloseWhenStopped = false;
  // While the late initialization fills in the paths: it shows the pattern's preview once at its
  // end, instead of once for every text it sets.
  bool FFillingPaths = false;
};

// The program's window, set by the window creation of the application data object.
extern TfrmTester* frmTester;
