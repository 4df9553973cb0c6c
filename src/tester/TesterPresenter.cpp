#include "TesterPresenter.h"

#include "TesterForm.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"
#include "cbDialogs.h"
#include "ccIO.h"
#include "cmIO.h"
#include "ngcAppUtils.h"
#include "ngcJob.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {

// A plain existence test, without a message: the commands that show a file only when it is
// there.
bool IsFile(const QString& FileName) {
  return !FileName.isEmpty() && QFileInfo(FileName).isFile();
}

} // namespace

TTesterPresenter::TTesterPresenter(TfrmTester& Form)
    : RaisePriority(SetRealtimePriority), F(Form) {}

TTesterPresenter::~TTesterPresenter() = default;

void TTesterPresenter::FreeCorrel() {
  std::unique_ptr<TCorrel2> correl = std::move(FCorrel);
  FCleanMainFrom.clear();
}

bool TTesterPresenter::Calculate() {
  if (RaisePriority)
    RaisePriority();
  const QString mainFile = F.edtMain->text();
  const QString patternFile = F.edtPattern->text();
  if (!FileExistsNotify(mainFile) || !FileExistsNotify(patternFile))
    return false;

  F.SetCaption(QStringLiteral("Processing..."));
  F.RepaintNow();

  if (!FCorrel)
    FCorrel = std::make_unique<TCorrel2>();
  else
    FCorrel->Clear();
  FCleanMainFrom.clear();
  // The window reads the images through the loader's notifying path: a file no decoder takes
  // gives its log line and the error "Cannot load image: <file>", as the window always said.
  auto main = std::make_shared<TBitmap>();
  LoadGraphicGrayInto(mainFile, main.get());
  auto pattern = std::make_shared<TBitmap>();
  LoadGraphicGrayInto(patternFile, pattern.get());

  RNgcRequest request;
  request.Main = RNgcImageSource::Gray(std::move(main));
  request.Pattern = RNgcImageSource::Gray(std::move(pattern));
  request.Brightness = F.spnBrightness->value();
  request.Results = F.spnFilterRes->value();
  request.Preview = F.imgOutput;
  RNgcResult result = RunNgcJob(request);
  FCorrel = std::move(result.Engine);
  FCleanMainFrom = mainFile;
  FElapsedMs = result.ElapsedMs;
  FElapsedText = result.ElapsedText;
  F.SetCaption(QStringLiteral("Time (debug mode): ") + FElapsedText);

  F.imgOutput->ShowBitmap(*FCorrel->OutputBMP);
  FCorrel->OutputBMP->SaveToFile(MapFileName());

  ShowRegions(*FCorrel);
  F.btnRegions->setEnabled(true);
  F.BringToFrontAndBeep();
  return true;
}

void TTesterPresenter::btnRegionsClick() {
  // The button is enabled only after a calculation; without an engine there is nothing to show.
  if (!FCorrel)
    return;
  RankRegions(*FCorrel, F.spnBrightness->value());
  ShowRegions(*FCorrel);
}

void TTesterPresenter::ShowRegions(TCorrel2& Correl) {
  const int brightness = F.spnBrightness->value();
  const int results = F.spnFilterRes->value();
  // The boxes go onto a clean copy of the main image. The calculation that just loaded it left
  // it clean; after boxes, or for another path, it is read again.
  const QString mainFile = F.edtMain->text();
  const bool clean = !FCleanMainFrom.isEmpty() && FCleanMainFrom == mainFile;
  FCleanMainFrom.clear();
  if (!clean)
    Correl.LoadMain(mainFile);
  // Exactly the listed regions get boxes: every region reaches the brightness, so a threshold
  // one below it passes them all, and the list shows the first spnFilterRes.
  Correl.DrawBoxes(F.imgOutput, brightness - 1, results);
  Correl.PopulateResults(*F.lbxResults, results);
  F.imgOutput2->ShowBitmap(*Correl.FinalBMP);
}

void TTesterPresenter::spnBrightnessChange() {
  if (FCorrel)
    btnRegionsClick();
}

void TTesterPresenter::btnLoadInputClick() {
  const QString mainFile = F.edtMain->text();
  if (IsFile(mainFile))
    F.imgOutput->LoadFromFile(mainFile);
}

void TTesterPresenter::btnLoadOutputClick() {
  const QString mapFile = MapFileName();
  if (IsFile(mapFile))
    F.imgOutput->LoadFromFile(mapFile);
}

void TTesterPresenter::ShowPatternPreview() {
  const QString patternFile = F.edtPattern->text();
  if (IsFile(patternFile))
    F.imgPattern->LoadFromFile(patternFile);
}

void TTesterPresenter::chkStretchClick() {
  const bool stretch = F.chkStretch->isChecked();
  F.imgOutput->SetStretch(stretch);
  F.imgOutput2->SetStretch(stretch);
}

void TTesterPresenter::btnIsGrayClick() {
  F.SetCaption(IsGrayscaleFile(F.edtTestGray->text()) ? QStringLiteral("Is grayscale")
                                                      : QStringLiteral("Not grayscale"));
}

std::unique_ptr<TBitmap> TTesterPresenter::LoadGray() {
  const QString fileName = F.edtTestGray->text();
  std::unique_ptr<TBitmap> bitmap = LoadGraphicGray(fileName);
  if (!bitmap) {
    F.imgTestGray->ShowBitmap(TBitmap());
    ShowError(QStringLiteral("Cannot load image: ") + fileName);
    return nullptr;
  }
  F.imgTestGray->ShowBitmap(*bitmap);
  F.SetCaption(IsGrayscaleBitmap(*bitmap) ? QStringLiteral("Is grayscale")
                                          : QStringLiteral("Not grayscale!"));
  return bitmap;
}

void TTesterPresenter::btnLoadGrayClick() {
  LoadGray();
}

void TTesterPresenter::btnSaveGrayClick() {
  if (const std::unique_ptr<TBitmap> bitmap = LoadGray())
    bitmap->SaveToFile(GrayOutName());
}

void TTesterPresenter::FillDefaultPaths(const QString& Folder) {
  const QString mainFile = Folder + QStringLiteral("MainImage.bmp");
  if (IsFile(mainFile))
    F.edtMain->setText(mainFile);
  const QString patternFile = Folder + QStringLiteral("Pattern.bmp");
  if (IsFile(patternFile))
    F.edtPattern->setText(patternFile);
}

QString TTesterPresenter::MapFileName() const {
  return FolderOfFile(F.edtMain->text(), true) + MapName();
}
