/*
 * Implements the tester's commands against the RTesterViews interfaces, so the same code runs with
 * the real window or with the in-memory views defined here. Calculate makes or reuses the TCorrel2
 * engine, loads both images, computes and saves the map, then runs btnRegionsClick. The other
 * commands read controls and write images, captions and lists back. FCorrel and FCleanMainFrom are
 * the state the commands share. FCleanMainFrom records that the engine's main image has no boxes
 * yet, so the first region display after a calculation need not reload it.
 */
#include "ngcWorkflow.h"

#include "Errors.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"
#include "cbDialogs.h"
#include "ccIO.h"
#include "cmIO.h"
#include "ngcAppUtils.h"

#include <QFileInfo>

namespace {

// A plain existence test, without a message: the commands that show a file only when it is
// there.
bool IsFile(const QString& FileName) {
  // An empty name is rejected first, so no file lookup runs for it.
  return !FileName.isEmpty() && QFileInfo(FileName).isFile();
}

} // namespace

// ---- In-memory views --------------------------------------------------------------------------

void TMemoryTesterWindow::SetCaption(const QString& Value) {
  FCaption = Value;
  // Caption holds only the latest value, while Captions keeps the whole sequence. A test can
  // therefore still see "Processing..." after the time has replaced it.
  FCaptions.append(Value);
}

RTesterViews TMemoryTesterViews::Views() {
  RTesterViews views;
  views.Window = &Window;
  views.edtMain = &edtMain;
  views.edtPattern = &edtPattern;
  views.edtTestGray = &edtTestGray;
  views.spnBrightness = &spnBrightness;
  views.spnFilterRes = &spnFilterRes;
  views.chkStretch = &chkStretch;
  views.btnRegions = &btnRegions;
  views.imgOutput = &imgOutput;
  views.imgOutput2 = &imgOutput2;
  views.imgPattern = &imgPattern;
  views.imgTestGray = &imgTestGray;
  views.lbxResults = &lbxResults;
  return views;
}

// ---- The workflow -------------------------------------------------------------------------------

TMatchingWorkflow::TMatchingWorkflow(const RTesterViews& Views) : FViews(Views) {
  // The four image views are not required; each command tests them for null before use.
  Assert(FViews.Window && FViews.edtMain && FViews.edtPattern && FViews.edtTestGray &&
             FViews.spnBrightness && FViews.spnFilterRes && FViews.chkStretch &&
             FViews.btnRegions && FViews.lbxResults,
         QStringLiteral("A view of the workflow is missing"));
}

TMatchingWorkflow::~TMatchingWorkflow() = default;

void TMatchingWorkflow::FreeCorrel() {
  // Moving the engine into a local destroys it when this call ends and leaves FCorrel null, so the
  // next Calculate makes a new one.
  std::unique_ptr<TCorrel2> correl = std::move(FCorrel);
  FCleanMainFrom.clear();
}

bool TMatchingWorkflow::Calculate() {
  RaisePriority();
  const QString mainFile = FViews.edtMain->Text();
  if (!FileExistsNotify(mainFile) || !FileExistsNotify(FViews.edtPattern->Text()))
    return false;

  FViews.Window->SetCaption(QStringLiteral("Processing..."));
  FViews.Window->RepaintNow();

  if (!FCorrel)
    FCorrel = std::make_unique<TCorrel2>();
  else
    FCorrel->Clear();
  // Cleared before loading: if LoadImages throws, the main image is in an unknown state and must
  // not count as clean. It is set again only after both loads succeed.
  FCleanMainFrom.clear();
  LoadImages(*FCorrel);
  FCleanMainFrom = mainFile;

  TimerStart();
  FCorrel->CalculateNGC(FViews.imgOutput);
  // TimerElapsed fills FElapsedMs and returns the text that the caption shows.
  FElapsedText = TimerElapsed(&FElapsedMs);
  FViews.Window->SetCaption(QStringLiteral("Time (debug mode): ") + FElapsedText);

  if (FViews.imgOutput)
    FViews.imgOutput->ShowBitmap(*FCorrel->OutputBMP);
  SaveMap(*FCorrel->OutputBMP, MapFileName());

  // This runs while FCleanMainFrom still names the image just loaded, so that image is not read a
  // second time.
  btnRegionsClick();
  FViews.btnRegions->SetEnabled(true);
  FViews.Window->BringToFrontAndBeep();
  return true;
}

void TMatchingWorkflow::btnRegionsClick() {
  // The button is enabled only after a calculation; without an engine there is nothing to show.
  if (!FCorrel)
    return;
  TCorrel2& correl = *FCorrel;
  const int brightness = FViews.spnBrightness->Value();
  const int results = FViews.spnFilterRes->Value();
  correl.CopyBrightPixels(brightness);
  correl.GetRegions();
  correl.ShowPixels();
  // The boxes go onto a clean copy of the main image. The calculation that just loaded it left
  // it clean; after boxes, or for another path, it is read again.
  const QString mainFile = FViews.edtMain->Text();
  // A path typed after the calculation differs from FCleanMainFrom, which forces a reload.
  const bool clean = !FCleanMainFrom.isEmpty() && FCleanMainFrom == mainFile;
  // Cleared in every case, because DrawBoxes marks the main image and the next call must read it
  // again.
  FCleanMainFrom.clear();
  if (!clean)
    correl.LoadMain(mainFile);
  // Exactly the listed regions get boxes: every region reaches the brightness, so a threshold
  // one below it passes them all, and the list shows the first spnFilterRes.
  DrawBoxes(correl, brightness - 1, results);
  correl.PopulateResults(*FViews.lbxResults, results);
  if (FViews.imgOutput2)
    FViews.imgOutput2->ShowBitmap(*correl.FinalBMP);
}

void TMatchingWorkflow::spnBrightnessChange() {
  // Changes to the spin edit before the first calculation do nothing.
  if (FCorrel)
    btnRegionsClick();
}

void TMatchingWorkflow::btnLoadInputClick() {
  const QString mainFile = FViews.edtMain->Text();
  if (FViews.imgOutput && IsFile(mainFile))
    FViews.imgOutput->LoadFromFile(mainFile);
}

void TMatchingWorkflow::btnLoadOutputClick() {
  const QString mapFile = MapFileName();
  if (FViews.imgOutput && IsFile(mapFile))
    FViews.imgOutput->LoadFromFile(mapFile);
}

void TMatchingWorkflow::ShowPatternPreview() {
  const QString patternFile = FViews.edtPattern->Text();
  if (FViews.imgPattern && IsFile(patternFile))
    FViews.imgPattern->LoadFromFile(patternFile);
}

void TMatchingWorkflow::chkStretchClick() {
  const bool stretch = FViews.chkStretch->Checked();
  // Null views are skipped, so a missing view does not stop the other one from following the check
  // box.
  for (IImageView* view : {FViews.imgOutput, FViews.imgOutput2})
    if (view)
      view->SetStretch(stretch);
}

void TMatchingWorkflow::btnIsGrayClick() {
  FViews.Window->SetCaption(IsGrayscaleFile(FViews.edtTestGray->Text())
                                ? QStringLiteral("Is grayscale")
                                : QStringLiteral("Not grayscale"));
}

std::unique_ptr<TBitmap> TMatchingWorkflow::LoadGray() {
  const QString fileName = FViews.edtTestGray->Text();
  std::unique_ptr<TBitmap> bitmap = LoadGraphicGray(fileName);
  if (!bitmap) {
    if (FViews.imgTestGray)
      FViews.imgTestGray->ShowBitmap(TBitmap());
    ShowError(QStringLiteral("Cannot load image: ") + fileName);
    return nullptr;
  }
  if (FViews.imgTestGray)
    FViews.imgTestGray->ShowBitmap(*bitmap);
  FViews.Window->SetCaption(IsGrayscaleBitmap(*bitmap) ? QStringLiteral("Is grayscale")
                                                       : QStringLiteral("Not grayscale!"));
  return bitmap;
}

void TMatchingWorkflow::btnLoadGrayClick() {
  LoadGray();
}

void TMatchingWorkflow::btnSaveGrayClick() {
  // The bitmap lives only inside the if; nothing is written when LoadGray returns null.
  if (const std::unique_ptr<TBitmap> bitmap = LoadGray())
    bitmap->SaveToFile(GrayOutName());
}

void TMatchingWorkflow::FillDefaultPaths(const QString& Folder) {
  // Folder is joined without a separator, so it must already end in one, as ApplicationExeFolder's
  // result does.
  const QString mainFile = Folder + QStringLiteral("MainImage.bmp");
  if (IsFile(mainFile))
    FViews.edtMain->SetText(mainFile);
  const QString patternFile = Folder + QStringLiteral("Pattern.bmp");
  if (IsFile(patternFile))
    FViews.edtPattern->SetText(patternFile);
}

QString TMatchingWorkflow::MapFileName() const {
  return FolderOfFile(FViews.edtMain->Text(), true) + MapName();
}

void TMatchingWorkflow::RaisePriority() {
  SetRealtimePriority();
}

void TMatchingWorkflow::LoadImages(TCorrel2& Correl) {
  Correl.LoadMain(FViews.edtMain->Text());
  Correl.LoadPattern(FViews.edtPattern->Text());
}

void TMatchingWorkflow::SaveMap(const TBitmap& Map, const QString& FileName) {
  Map.SaveToFile(FileName);
}

void TMatchingWorkflow::DrawBoxes(TCorrel2& Correl, int BrightnessThresh, int MaxBoxes) {
  Correl.DrawBoxes(FViews.imgOutput, BrightnessThresh, MaxBoxes);
}
