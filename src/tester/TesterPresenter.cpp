#include "TesterPresenter.h"

#include "FileUtils.h"
#include "IniFiles.h"
#include "TesterForm.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"
#include "cbAppData.h"
#include "cbDialogs.h"
#include "ccIO.h"
#include "cmIO.h"
#include "ngcAppUtils.h"
#include "ngcJob.h"

#include "cbLogHook.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSpinBox>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// A plain existence test, without a message: the commands that show a file only when it is
// there.
bool IsFile(const QString& FileName) {
  return !FileName.isEmpty() && QFileInfo(FileName).isFile();
}

// The live preview of a calculation that runs on another thread: the engine hands it a copy of
// the map now and then, the interface thread shows the latest one. The state is shared with the
// queued calls, which may arrive after the calculation has ended and then show nothing.
class TPreviewRelay : public IImageView {
public:
  explicit TPreviewRelay(TfrmTester& Form) : FState(std::make_shared<TState>()) {
    FState->Form = &Form;
  }
  ~TPreviewRelay() override { Close(); }
  TPreviewRelay(const TPreviewRelay&) = delete;
  TPreviewRelay& operator=(const TPreviewRelay&) = delete;

  // No more pictures reach the window.
  void Close() {
    const std::lock_guard<std::mutex> guard(FState->Lock);
    FState->Closed = true;
  }
  // Rows done and in all, for the progress shown.
  void Progress(int Done, int Total) {
    {
      const std::lock_guard<std::mutex> guard(FState->Lock);
      FState->Done = Done;
      FState->Total = Total;
    }
    Post();
  }

  void ShowBitmap(const TBitmap& Bitmap) override {
    {
      const std::lock_guard<std::mutex> guard(FState->Lock);
      FState->Picture.Assign(&Bitmap);
      FState->NewPicture = true;
    }
    Post();
  }
  void Update() override {}
  void LoadFromFile(const QString&) override {}
  bool Stretch() const override { return true; }
  void SetStretch(bool) override {}

private:
  struct TState {
    std::mutex Lock;
    QPointer<TfrmTester> Form;
    TBitmap Picture;
    bool NewPicture = false;
    int Done = 0, Total = 0;
    bool Posted = false;
    bool Closed = false;
  };

  // One queued call at a time: a slow interface takes the latest state when it gets to it.
  void Post() {
    {
      const std::lock_guard<std::mutex> guard(FState->Lock);
      if (FState->Posted || FState->Closed || !FState->Form)
        return;
      FState->Posted = true;
    }
    const std::shared_ptr<TState> state = FState;
    QMetaObject::invokeMethod(
        FState->Form.data(),
        [state] {
          TBitmap picture;
          bool newPicture = false;
          int done = 0, total = 0;
          {
            const std::lock_guard<std::mutex> guard(state->Lock);
            state->Posted = false;
            if (state->Closed || !state->Form)
              return;
            std::swap(newPicture, state->NewPicture);
            if (newPicture)
              picture.Swap(state->Picture);
            done = state->Done;
            total = state->Total;
          }
          if (newPicture)
            state->Form->imgOutput->TakeBitmap(picture);
          state->Form->ShowProgress(done, total);
        },
        Qt::QueuedConnection);
  }

  std::shared_ptr<TState> FState;
};

} // namespace

TTesterPresenter::TTesterPresenter(TfrmTester& Form) : RaisePriority(SetRealtimePriority), F(Form) {
  // In peaks mode the map view tells the score of the position under the pointer too.
  F.imgOutput->ExtraValueText = [this](QPoint P) {
    // a pattern set shows its first pattern's map and scores
    const TNgcScoreMap& scores = FSet ? FSet->Patterns.front().Scores : FScores;
    if (FPeaks && P.x() < scores.Width() && P.y() < scores.Height())
      return QStringLiteral("score %1").arg(double(scores.At(P.x(), P.y())), 0, 'f', 4);
    return QString();
  };
}

TTesterPresenter::~TTesterPresenter() = default;

void TTesterPresenter::FreeCorrel() {
  std::unique_ptr<TCorrel2> correl = std::move(FCorrel);
  FSet.reset();
  FCleanMainFrom.clear();
}

bool TTesterPresenter::Calculate() {
  if (FCalculating)
    return false;
  if (RaisePriority)
    RaisePriority();
  const QString mainFile = F.edtMain->text();
  const QString patternFile = F.edtPattern->text();
  if (!FileExistsNotify(mainFile) || !FileExistsNotify(patternFile))
    return false;
  RNgcRequest request;
  if (!AddPatternSet(request))
    return false;

  // What a cancelled run puts back.
  const QString captionBefore = F.Caption();
  TBitmap pictureBefore;
  pictureBefore.Assign(&F.imgOutput->Picture());

  F.SetCaption(QStringLiteral("Processing..."));
  F.RepaintNow();

  TPreviewRelay preview(F);
  request.Main = RNgcImageSource::File(mainFile);
  request.Pattern = RNgcImageSource::File(patternFile);
  request.Brightness = F.spnBrightness->value();
  request.Results = F.spnFilterRes->value();
  if (PeaksMode()) {
    request.Mode = TNgcResultMode::Peaks;
    request.MinScore = F.spnMinScore->value();
    request.MaxOverlap = F.spnMaxOverlap->value();
    request.KeepMaps = true;   // shown, and saved as the map file
    request.KeepScores = true; // "2. Show regions" lists again from them
  }
  if (NgcRequestNeedsSet(request)) {
    // The window shows the first pattern's map, and "2. Show regions" lists again from the maps.
    request.KeepMaps = true;
    request.KeepScores = true;
  }
  request.Preview = &preview;
  request.OnProgress = [&preview](int Done, int Total) { preview.Progress(Done, Total); };
  FCancel = false;
  request.Cancel = &FCancel;
  if (AdjustRequest)
    AdjustRequest(request);

  // The job runs on a thread of its own while this one goes on serving the window; the commands
  // that would start another calculation are off meanwhile.
  std::optional<RNgcResult> result;
  std::exception_ptr error;
  {
    const QScopedValueRollback<bool> running(FCalculating, true);
    F.SetCalculating(true);
    QEventLoop loop;
    std::thread worker([&] {
      try {
        result = RunNgcJob(request);
      } catch (...) {
        error = std::current_exception();
      }
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    preview.Close();
    F.SetCalculating(false);
  }

  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const ENgcCancelled&) {
      F.SetCaption(captionBefore);
      F.imgOutput->ShowBitmap(pictureBefore);
      return false;
    } catch (const EImageLoadError& e) {
      // The line the loader logs of a file it cannot read, and a box that says why.
      AppLog(lvErrors, e.Reason() + QStringLiteral(" - ") + e.FileName());
      FreeCorrel();
      throw EInvalidGraphic(CannotLoadImageText(e.FileName(), e.Detail()));
    } catch (...) {
      FreeCorrel();
      throw;
    }
  }
  for (const QString& note : result->Notes)
    AppLog(lvWarnings, note);

  FCorrel = std::move(result->Engine);
  FScores = std::move(result->Scores);
  FMatches = result->Matches;
  FPeaks = request.Mode == TNgcResultMode::Peaks;
  FCleanMainFrom = mainFile;
  FElapsedMs = result->ElapsedMs;
  FElapsedText = result->ElapsedText;
  FSet.reset();
  if (!result->Patterns.empty())
    FSet = std::make_unique<RNgcResult>(std::move(*result));
  F.SetCaption(QStringLiteral("Time (debug mode): ") + FElapsedText);

  F.imgOutput->ShowBitmap(*FCorrel->OutputBMP);
  FBoxedShown = false;
  FCorrel->OutputBMP->SaveToFile(MapFileName());

  ShowRegions(*FCorrel);
  F.btnRegions->setEnabled(true);
  try {
    AddRecent(false, mainFile);
    AddRecent(true, patternFile);
  } catch (const Exception& e) {
    // The calculation is done; a settings file that refuses the list only costs the list.
    AppLog(lvWarnings, QStringLiteral("Cannot keep the recent files: ") + e.Message());
  }
  F.BringToFrontAndBeep();
  return true;
}

void TTesterPresenter::Cancel() {
  // A calculation clears the flag when it starts: one set while none runs does nothing.
  FCancel = true;
}

void TTesterPresenter::btnRegionsClick() {
  // The button is enabled only after a calculation; without an engine there is nothing to show.
  if (!FCorrel)
    return;
  if (FSet) {
    // Every pattern's results again, for the options as they are now, refined on the clean
    // main image.
    const QString mainFile = F.edtMain->text();
    if (FCleanMainFrom.isEmpty() || FCleanMainFrom != mainFile) {
      FCorrel->LoadMain(mainFile);
      FCleanMainFrom = mainFile;
    }
    const RNgcPeakOptions options{F.spnMinScore->value(), F.spnMaxOverlap->value(),
                                  F.spnFilterRes->value()};
    ListNgcSetResults(*FSet, NgcView(*FCorrel->MainBMP),
                      FPeaks ? TNgcResultMode::Peaks : TNgcResultMode::Regions,
                      F.spnBrightness->value(), options);
    FMatches = FSet->Matches;
  } else if (FPeaks) {
    // The peaks again, for the options as they are now.
    RNgcPeakOptions options;
    options.MinScore = F.spnMinScore->value();
    options.MaxOverlap = F.spnMaxOverlap->value();
    options.MaxCount = F.spnFilterRes->value();
    // The refinement reads the gray main image, which the boxes of the last showing replaced.
    const QString mainFile = F.edtMain->text();
    if (FCleanMainFrom.isEmpty() || FCleanMainFrom != mainFile) {
      FCorrel->LoadMain(mainFile);
      FCleanMainFrom = mainFile;
    }
    FMatches = FindNgcPeaks(FScores, FCorrel->BorderW(), FCorrel->BorderH(), options);
    RefineNgcMatches(NgcView(*FCorrel->MainBMP), NgcView(*FCorrel->PatternBMP), FScores, FMatches);
  } else {
    RankRegions(*FCorrel, F.spnBrightness->value());
  }
  ShowRegions(*FCorrel);
}

bool TTesterPresenter::AddPatternSet(RNgcRequest& Request) const {
  const QString mask = F.edtMask->text().trimmed();
  if (!mask.isEmpty()) {
    if (!FileExistsNotify(mask))
      return false;
    Request.PatternMask = RNgcImageSource::File(mask);
  }
  // a mask given wins over the alpha channel, as in tarn-match
  Request.PatternAlphaMask = mask.isEmpty() && F.chkAlphaMask->isChecked();
  for (int i = 0; i < F.lstMorePatterns->count(); ++i) {
    const QString file = F.lstMorePatterns->item(i)->text();
    if (!FileExistsNotify(file))
      return false;
    Request.Patterns.push_back(
        {RNgcImageSource::File(file), Request.PatternMask, Request.PatternAlphaMask});
  }
  const QString rotations = F.edtRotations->text().trimmed();
  if (!rotations.isEmpty()) {
    const std::optional<std::vector<double>> angles = ParseNgcAngles(rotations);
    if (!angles) {
      ShowError(QStringLiteral("Rotations: give angles in degrees such as 0,90,180,270 or "
                               "0:360:15 (START:STOP:STEP, at most %1 angles).\r\n%2")
                    .arg(MaxNgcAngles)
                    .arg(rotations));
      return false;
    }
    Request.Angles = *angles;
  }
  if (F.chkFlipH->isChecked())
    Request.Flips.push_back(TNgcFlip::Horizontal);
  if (F.chkFlipV->isChecked())
    Request.Flips.push_back(TNgcFlip::Vertical);
  return true;
}

bool TTesterPresenter::PeaksMode() const {
  return F.rgpMode->ItemIndex() == 1;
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
  FBoxes.clear();
  FRowPatterns.clear();
  if (FSet) {
    // Each result names its pattern (and variant); each box has its pattern's size.
    const TNgcResultMode mode = FPeaks ? TNgcResultMode::Peaks : TNgcResultMode::Regions;
    const std::vector<RNgcBox> boxes = NgcSetResultBoxes(*FSet, mode);
    DrawNgcBoxes(*Correl.MainBMP, boxes);
    F.imgOutput->ShowBitmap(*Correl.MainBMP);
    const TNgcPatternSet& set = *FSet->PatternSet;
    const bool variants = set.VariantCount() > set.PatternCount();
    QStringList lines;
    if (FPeaks) {
      for (const RNgcMatch& m : FSet->Matches) {
        lines.append(MatchLine(m, NgcPatternFields(m.Pattern, m.Angle, m.Flip, variants)));
        FRowPatterns.push_back({m.Pattern, m.Angle, m.Flip});
      }
    } else {
      for (size_t p = 0; p < FSet->Patterns.size(); ++p) {
        const RNgcPatternResult& r = FSet->Patterns[p];
        for (size_t i = 0; i < r.Regions.size(); ++i) {
          const RNgcVariant& v = set.Variant(r.RegionVariants[i]);
          const int pattern = static_cast<int>(p);
          lines.append(RegionLine(r.Regions[i]) +
                       NgcPatternFields(pattern, v.Angle, v.Flip, variants));
          FRowPatterns.push_back({pattern, v.Angle, v.Flip});
        }
      }
    }
    F.lbxResults->Clear();
    F.lbxResults->BeginUpdate();
    for (const QString& line : lines)
      F.lbxResults->Append(line);
    F.lbxResults->EndUpdate();
    for (const RNgcBox& box : boxes)
      FBoxes.append(QRect(box.X, box.Y, box.W, box.H));
    F.imgOutput2->ShowBitmap(FPeaks ? *Correl.OutputBMP : *FSet->Patterns.front().Engine->FinalBMP);
  } else if (FPeaks) {
    // The matches, with their scores and sub-pixel positions.
    DrawMatchBoxes(Correl, FMatches, results);
    F.imgOutput->ShowBitmap(*Correl.MainBMP);
    F.lbxResults->Clear();
    F.lbxResults->BeginUpdate();
    for (const RNgcMatch& m : FMatches) {
      F.lbxResults->Append(MatchLine(m));
      FBoxes.append(QRect(m.X, m.Y, Correl.BorderW(), Correl.BorderH()));
    }
    F.lbxResults->EndUpdate();
    F.imgOutput2->ShowBitmap(*Correl.OutputBMP);
  } else {
    // Exactly the listed regions get boxes: every region reaches the brightness, so a threshold
    // one below it passes them all, and the list shows the first spnFilterRes.
    Correl.DrawBoxes(F.imgOutput, brightness - 1, results);
    Correl.PopulateResults(*F.lbxResults, results);
    F.imgOutput2->ShowBitmap(*Correl.FinalBMP);
    for (int i = 0; i < results && i < Correl.Regions->Count(); ++i) {
      const RBrightPoint& p = *Correl.Regions->Items(i);
      FBoxes.append(QRect(p.X, p.Y, Correl.BorderW(), Correl.BorderH()));
    }
  }
  // The same boxes over the view, where they stay visible at any zoom.
  F.imgOutput->SetOverlayBoxes(FBoxes);
  FBoxedShown = true;
}

void TTesterPresenter::SelectResult(int Row) {
  if (FBoxedShown)
    F.imgOutput->SetSelectedBox(Row);
}

QString TTesterPresenter::ResultsTable(QChar Separator, bool Selected) const {
  QList<int> rows;
  if (Selected)
    for (const QModelIndex& index : F.lbxResults->selectionModel()->selectedRows())
      rows.append(index.row());
  if (rows.isEmpty())
    for (int i = 0; i < FBoxes.size(); ++i)
      rows.append(i);
  std::sort(rows.begin(), rows.end());
  const QString sep(Separator);
  QStringList header{QStringLiteral("rank")};
  if (FPeaks)
    header << QStringLiteral("score") << QStringLiteral("x") << QStringLiteral("y")
           << QStringLiteral("sub_x") << QStringLiteral("sub_y");
  else
    header << QStringLiteral("brightness") << QStringLiteral("x") << QStringLiteral("y");
  header << QStringLiteral("width") << QStringLiteral("height");
  // a pattern set names each result's pattern and variant
  if (FSet)
    header << QStringLiteral("pattern") << QStringLiteral("angle") << QStringLiteral("flip");
  QString text = header.join(sep) + u'\n';
  const std::vector<RBrightPoint>* setRegions = FSet ? &FSet->Regions : nullptr;
  for (const int row : rows) {
    if (row < 0 || row >= FBoxes.size())
      continue;
    const std::size_t index = static_cast<std::size_t>(row);
    QStringList fields{QString::number(row + 1)};
    if (FPeaks) {
      if (index >= FMatches.size())
        continue;
      const RNgcMatch& m = FMatches[index];
      fields << QString::number(m.Score, 'f', 6) << QString::number(m.X) << QString::number(m.Y)
             << QString::number(m.SubX, 'f', 4) << QString::number(m.SubY, 'f', 4);
    } else {
      const RBrightPoint* p = nullptr;
      if (setRegions && index < setRegions->size())
        p = &(*setRegions)[index];
      else if (!setRegions && FCorrel && FCorrel->Regions && row < FCorrel->Regions->Count())
        p = FCorrel->Regions->Items(row);
      if (!p)
        continue;
      fields << QString::number(p->Brightness) << QString::number(p->X) << QString::number(p->Y);
    }
    fields << QString::number(FBoxes[row].width()) << QString::number(FBoxes[row].height());
    if (FSet && index < FRowPatterns.size())
      fields << QString::number(FRowPatterns[index].Pattern + 1)
             << QString::number(FRowPatterns[index].Angle) << NgcFlipName(FRowPatterns[index].Flip);
    text += fields.join(sep) + u'\n';
  }
  return text;
}

void TTesterPresenter::SaveResultsCsv(const QString& FileName) const {
  WriteFileAtomically(FileName, ResultsTable(u',', false).toUtf8());
}

void TTesterPresenter::SaveBoxedImage(const QString& FileName) const {
  if (!FCorrel || !FBoxedShown || FCorrel->MainBMP->PixelFormat() != pf32bit)
    throw EInvalidOperation(QStringLiteral("There is no boxed image yet: calculate first."));
  SaveNgcImage(*FCorrel->MainBMP, FileName);
}

QStringList TTesterPresenter::RecentFiles(bool Patterns) const {
  QStringList files;
  try {
    const TIniFile ini(TAppData::IniFile());
    const QString key = Patterns ? QStringLiteral("Pattern") : QStringLiteral("Main");
    for (int i = 0; i < RecentCount; ++i) {
      const QString file =
          ini.ReadString(QStringLiteral("Recent files"), key + QString::number(i), QString());
      if (!file.isEmpty() && !files.contains(file))
        files.append(file);
    }
  } catch (const Exception&) {
    // A settings file that cannot be read has no recent files.
  }
  return files;
}

void TTesterPresenter::AddRecent(bool Patterns, const QString& FileName) {
  const QString path = QFileInfo(FileName).absoluteFilePath();
  QStringList files = RecentFiles(Patterns);
  files.removeAll(path);
  files.prepend(path);
  TIniFile ini(TAppData::IniFile());
  const QString key = Patterns ? QStringLiteral("Pattern") : QStringLiteral("Main");
  for (int i = 0; i < RecentCount && i < files.size(); ++i)
    ini.WriteString(QStringLiteral("Recent files"), key + QString::number(i), files[i]);
}

void TTesterPresenter::spnBrightnessChange() {
  // A running calculation shows the regions of the brightness it ends with; peaks have no
  // brightness.
  if (FCorrel && !FCalculating && !FPeaks)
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
  // A missing file gets its box and nothing after it.
  if (!FileExistsNotify(fileName))
    return nullptr;
  std::unique_ptr<TBitmap> bitmap;
  try {
    QStringList notes;
    bitmap = ReadGraphicGray(fileName, &notes);
    for (const QString& note : notes)
      AppLog(lvWarnings, note);
  } catch (const EImageLoadError& e) {
    AppLog(lvErrors, e.Reason() + QStringLiteral(" - ") + e.FileName());
    F.imgTestGray->ShowBitmap(TBitmap());
    ShowError(CannotLoadImageText(fileName, e.Detail()));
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
