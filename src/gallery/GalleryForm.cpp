/*
 * Builds the gallery window in code: four number edits, two path edits linked to a folder list and
 * a file list, and a log grid with its level filter, laid out in two columns above an event line.
 * Each control's handler writes a short text to that line through ShowEvent. The path edits and
 * lists are wired so that a change in one updates the others. The saved window state is loaded in
 * LateInit and saved in the destructor, both through RunCommand.
 */
#include "GalleryForm.h"

#include "CommandGuard.h"
#include "FileCtrl.h"
#include "cbLogRam.h"
#include "cvFileListBox.h"
#include "cvFloatSpinEdit.h"
#include "cvIniFile.h"
#include "cvLog.h"
#include "cvLogFilter.h"
#include "cvPathEdit.h"
#include "cvSpinEdit.h"
#include "cvSpinEditDelayed.h"

#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// Sets the object name and hands the widget back, so creating, naming and storing a control fit
// one expression.
template <class T> T* Named(T* Widget, const char* Name) {
  Widget->setObjectName(QLatin1String(Name));
  return Widget;
}

} // namespace

TfrmGallery::TfrmGallery(QWidget* Owner) : TForm(Owner) {
  SetName(QStringLiteral("frmGallery"));
  SetCaption(QStringLiteral("Tarn Gallery"));
  resize(940, 620);

  // ---- Numbers ----
  auto* numbers = Named(new QGroupBox(QStringLiteral("Numbers"), this), "grpNumbers");
  auto* numberRows = new QFormLayout(numbers);
  // Fields keep their preferred width instead of stretching across the group.
  numberRows->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);

  spnFloat = Named(new TFloatSpinEdit(numbers), "spnFloat");
  // Limits and step come before the value, so 12.5 is set against the -50..50 range.
  spnFloat->SetMinValue(-50);
  spnFloat->SetMaxValue(50);
  spnFloat->SetIncrement(0.25);
  spnFloat->SetDecimals(2);
  spnFloat->SetValue(12.5);
  spnFloat->SetHint(QStringLiteral("A number from -50 to 50; Up and Down step by 0.25"));
  spnFloat->OnChange = [this](QObject*) {
    ShowEvent(QStringLiteral("Float spin edit: ") + spnFloat->ValueAsString());
  };
  numberRows->addRow(QStringLiteral("Float spin edit"), spnFloat);

  spnRange = Named(new TVexaSpinEdit(numbers), "spnRange");
  spnRange->SetMinValue(1);
  spnRange->SetMaxValue(100);
  spnRange->SetValue(50);
  spnRange->setToolTip(QStringLiteral("1 to 100; a number outside turns the edit orange"));
  spnRange->OnChange = [this](QObject*) {
    ShowEvent(QStringLiteral("Spin edit: ") + QString::number(spnRange->Value()));
  };
  numberRows->addRow(QStringLiteral("Spin edit (1..100)"), spnRange);

  spnSplit = Named(new TVexaSpinEditSplit(numbers), "spnSplit");
  spnSplit->SetCaption1(QStringLiteral("Opacity"));
  spnSplit->SetCaption2(QStringLiteral("%"));
  spnSplit->Spin()->SetMinValue(1);
  spnSplit->Spin()->SetMaxValue(100);
  spnSplit->SetValue(80);
  // The change handler sits on the inner spin edit that Spin() returns, while the reported value
  // is read from the split control itself.
  spnSplit->Spin()->OnChange = [this](QObject*) {
    ShowEvent(QStringLiteral("Labelled spin edit: ") + QString::number(spnSplit->Value()) + u'%');
  };
  numberRows->addRow(QStringLiteral("Labelled spin edit"), spnSplit);

  spnDelayed = Named(new TVexaSpinEditD(numbers), "spnDelayed");
  spnDelayed->SetMinValue(1);
  spnDelayed->SetMaxValue(100);
  spnDelayed->SetValue(10);
  // Stopping the timer right after the start value is set keeps any delay that SetValue started
  // from ending in a report of that value.
  spnDelayed->StopTimer();
  spnDelayed->setToolTip(QStringLiteral("Reports a change once the number rested for 1.2 s"));
  spnDelayed->OnChanged = [this](QObject*) {
    ShowEvent(QStringLiteral("Delayed spin edit settled at ") +
              QString::number(spnDelayed->Value()));
  };
  numberRows->addRow(QStringLiteral("Delayed spin edit"), spnDelayed);

  // ---- Paths and files ----
  auto* paths = Named(new QGroupBox(QStringLiteral("Paths and files"), this), "grpPaths");
  auto* pathColumn = new QVBoxLayout(paths);

  edtFolder = Named(new TVexaPathEdit(paths), "edtFolder");
  edtFolder->SetCaption(QStringLiteral("Folder"));
  edtFolder->SetOpenDlgTitle(QStringLiteral("Choose a folder"));
  pathColumn->addWidget(edtFolder);

  edtFile = Named(new TVexaPathEdit(paths), "edtFile");
  edtFile->SetCaption(QStringLiteral("Folder"));
  edtFile->SetInputType(itFile); // the caption follows: "File"
  edtFile->SetShowApplyBtn(true);
  edtFile->SetFileFilter(QStringLiteral("Images (*.bmp;*.png;*.jpg)|*.bmp;*.png;*.jpg|") +
                         AllFilesFilter);
  edtFile->SetOpenDlgTitle(QStringLiteral("Choose a file"));
  pathColumn->addWidget(edtFile);

  auto* lists = new QHBoxLayout;
  lbxFolders = Named(new TDirectoryListBox(paths), "lbxFolders");
  lbxFiles = Named(new TVexaFileList(paths), "lbxFiles");
  lbxFiles->SetDelShowConfirm(true);
  // Equal stretch factors give the two lists half the width each.
  lists->addWidget(lbxFolders, 1);
  lists->addWidget(lbxFiles, 1);
  pathColumn->addLayout(lists, 1);

  // The folder path drives both lists; choosing a folder in the list sets the path.
  edtFolder->SetDirectory(lbxFolders);
  edtFolder->SetFileListBox(lbxFiles);
  edtFolder->OnPathChanged = [this](QObject*) {
    ShowEvent(QStringLiteral("Folder path: ") + edtFolder->Path());
  };
  edtFolder->OnCreateFolder = [this](QObject*) {
    ShowEvent(QStringLiteral("Folder created: ") + edtFolder->Path());
  };
  edtFolder->OnPressEnter = [this](QObject*) { ShowEvent(QStringLiteral("Enter pressed")); };
  lbxFolders->OnChange = [this] { edtFolder->SetPath(lbxFolders->Directory()); };
  edtFile->OnPathChanged = [this](QObject*) {
    ShowEvent(QStringLiteral("File path: ") + edtFile->Path());
  };
  edtFile->OnApplyButton = [this](QObject*) {
    ShowEvent(QStringLiteral("Applied: ") + edtFile->Path());
  };
  // A file the user picks, with the mouse or the keys, shows in the file path, and so does the
  // one selected after a deletion.
  lbxFiles->OnChangeEx = [this](QObject*, int Current, int Previous) {
    edtFile->SetPath(lbxFiles->FileName());
    ShowEvent(QStringLiteral("File list: item %1 (was %2)").arg(Current).arg(Previous));
  };
  lbxFiles->OnClick = [this](QObject*) { edtFile->SetPath(lbxFiles->FileName()); };
  // The list takes the item off whether or not the file went (the user may answer No).
  lbxFiles->OnBeforeDelete = [this](QObject*) { FDeleting = lbxFiles->FileName(); };
  // By now the list selects another item, so FDeleting, kept from OnBeforeDelete, is what tells
  // whether the file is still on disk.
  lbxFiles->OnAfterDelete = [this](QObject*) {
    edtFile->SetPath(lbxFiles->FileName());
    ShowEvent(QFileInfo::exists(FDeleting) ? QStringLiteral("File not deleted")
                                           : QStringLiteral("File deleted"));
  };
  // The start folder is set only once every handler is wired, so both lists follow it; the events
  // it fires reach ShowEvent before lblEvent exists.
  edtFolder->SetPath(QDir::homePath());

  // ---- Log ----
  auto* logBox = Named(new QGroupBox(QStringLiteral("Log"), this), "grpLog");
  auto* logColumn = new QVBoxLayout(logBox);
  fltLog = Named(new TLogVerbFilter(logBox), "fltLog");
  fltLog->SetShowDebugMsg(true);
  grdLog = Named(new TLogGrid(logBox), "grdLog");
  grdLog->SetShowTime(true);
  // The filter acts on this grid's lines.
  fltLog->SetLog(grdLog);
  logColumn->addWidget(fltLog, 0, Qt::AlignLeft);
  logColumn->addWidget(grdLog, 1);
  // The sample lines go in once the grid and its filter are linked.
  FillLog();

  // ---- Window ----
  lblEvent = Named(new QLabel(QStringLiteral("Try the controls; the last event shows here."), this),
                   "lblEvent");
  lblEvent->setFrameShape(QFrame::StyledPanel);
  // Left column: numbers above the paths, which take the spare height; the log sits on the right
  // at equal width, and the event line runs under both.
  auto* left = new QVBoxLayout;
  left->addWidget(numbers);
  left->addWidget(paths, 1);
  auto* columns = new QHBoxLayout;
  columns->addLayout(left, 1);
  columns->addWidget(logBox, 1);
  auto* window = new QVBoxLayout(this);
  window->addLayout(columns, 1);
  window->addWidget(lblEvent);
}

TfrmGallery::~TfrmGallery() {
  // A window that cannot be saved still closes.
  RunCommand([this] { SaveFormState(this, flFull); });
}

void TfrmGallery::LateInit() {
  RunCommand([this] { LoadFormState(this, flFull); });
  TForm::LateInit();
}

void TfrmGallery::ShowEvent(const QString& Text) {
  // Handlers can fire while the constructor runs, before lblEvent is made (for instance from
  // SetPath with the home folder); their text is then dropped.
  if (lblEvent)
    lblEvent->setText(Text);
}

void TfrmGallery::FillLog() {
  TRamLog* log = grdLog->RamLog();
  // The error line would pop the window up before it is placed.
  const bool showOnError = log->ShowOnError();
  log->SetShowOnError(false);
  // One line per level, debug to error, then a bold line and a coloured one, so that each style
  // shows at least once.
  log->AddDebug(QStringLiteral("Debug: the gallery window is being built"));
  log->AddVerb(QStringLiteral("Verbose: every custom control is placed once"));
  log->AddHint(QStringLiteral("Hint: move the slider to hide the lines below a level"));
  log->AddInfo(QStringLiteral("Info: the window's state is saved when it closes"));
  log->AddImpo(QStringLiteral("Important: the Delete key in the file list moves a file to the "
                              "trash"));
  log->AddWarn(QStringLiteral("Warning: a path the edit does not accept turns it pink"));
  log->AddError(QStringLiteral("Error: this line only shows the colour of errors"));
  log->AddBold(QStringLiteral("A bold line"));
  log->AddMsg(QStringLiteral("A line in a colour of its own"), RGB(0, 128, 128));
  // The caller's setting comes back once every sample line is in.
  log->SetShowOnError(showOnError);
}
