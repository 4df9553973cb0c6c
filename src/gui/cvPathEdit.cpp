/*
 * Implements the path edit control, along with the file and folder dialogs and the file-system
 * probes it uses. Every text change runs PathChangedStep. That step recolours the edit, enables
 * Create and Apply from the two checks, moves an attached folder list with its OnChange cleared,
 * calls OnPathChanged and points an attached file list at the folder. Button clicks and the browse
 * action run through RunCommand. Typed characters and Enter reach KeyPressStep through the edit's
 * event filter. Colour, hints and caption depend on FInputType, so InputTypeStep has to run after
 * it changes.
 */
#include "cvPathEdit.h"

#include "ColorNames.h"
#include "CommandGuard.h"
#include "Errors.h"
#include "FileCtrl.h"
#include "FileUtils.h"
#include "IOUtils.h"
#include "cbDialogs.h"
#include "ccIO.h"
#include "ccTextFile.h"
#include "cmIO.h"
#include "csExecuteShell.h"
#include "cvIniFile.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScopedValueRollback>

#include <algorithm>

#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace {

// A stored path edit gets its path back; a stored empty text empties it.
const bool PathEditKind = TIniFileVCL::RegisterKind<TVexaPathEdit>(
    [](TIniFileApp& Ini, TVexaPathEdit& Comp, const QString& Section, const QString& Ident) {
      // Stores Path() rather than the raw edit text, so a folder is written trimmed and with its
      // final delimiter.
      Ini.WriteString(Section, Ident, Comp.Path());
    },
    [](TIniFileApp& Ini, TVexaPathEdit& Comp, const QString& Section, const QString& Ident) {
      // The value goes through SetPath, so a folder gets its final delimiter again, and setText
      // fires textChanged and with it PathChangedStep when the text differs.
      Comp.SetPath(Ini.ReadString(Section, Ident, QString()));
    });

// Adds four resource images, sizes 16, 24, 32 and 48, to one icon; for example, Name xFOLDER at
// size 24 reads :/icons/xFOLDER-24.png.
QIcon ResourceIcon(const QString& Name) {
  QIcon icon;
  for (const int size : {16, 24, 32, 48})
    icon.addFile(QStringLiteral(":/icons/%1-%2.png").arg(Name).arg(size), QSize(size, size));
  return icon;
}

// Converts the path to the local file-name encoding for the POSIX calls; an empty path becomes "."
// so the call asks about the current folder.
QByteArray NativePath(const QString& Path) {
  return QFile::encodeName(Path.isEmpty() ? QStringLiteral(".") : Path);
}

// The button's width: at least Width, and enough for its caption.
void FitWidth(QPushButton* Button, int Width) {
  // The caption's width plus 16 pixels. For example, a 40-pixel caption with Width 48 gives 56,
  // while a 20-pixel caption stays at 48.
  const int text = Button->fontMetrics().horizontalAdvance(Button->text()) + 16;
  Button->setFixedWidth(std::max(Width, text));
}

// Makes the empty file FileName (an absolute path) with its missing folders, and leaves an
// existing file as it is. The text-file writer does this for every other path; its folder step
// refuses folder names that hold " * < > ? |, which are file names like any other here.
void CreateEmptyFile(const QString& FileName) {
  if (PathCharsAllowed(FileName)) {
    WriteTextFile(FileName, QString(), false, bomIfNeeded);
    return;
  }
  // A folder that cannot be made shows in the file's open below, with the system's reason.
  (void)CreateFolderPath(QFileInfo(FileName).absolutePath());
  QFile file(FileName);
  // Append is what keeps an existing file intact, because QFile treats WriteOnly without Append as
  // a truncating open; a missing file is created empty.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
    throw Exception(
        QStringLiteral("Error writing to file %1: %2").arg(FileName, file.errorString()));
}

} // namespace

// ---- Dialogs -----------------------------------------------------------------------------------

bool SelectFolderDialog(QString& Path, const QString& Title, TFileDialogOptions Options) {
  // Parented to the active window, so it opens modally over it; with no active window it is a
  // top-level dialog.
  QFileDialog dialog(QApplication::activeWindow());
  // Only the fdoPickFolders bit is tested; without it the same dialog picks an existing file.
  if (Options & fdoPickFolders) {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  if (!Title.isEmpty())
    dialog.setWindowTitle(Title);
  // The dialog opens in the nearest folder of the path that exists.
  QString start = Path.trimmed();
  while (!start.isEmpty() && !FolderExists(start)) {
    // Climbs one level per pass; for example, /data/x/y with only /data existing tries /data/x,
    // then /data. Reaching the root, where the parent equals itself, or "." for a bare relative
    // name, empties start and keeps the dialog's default folder.
    const QString up = QFileInfo(QDir::cleanPath(start)).path();
    start = up == start || up == QLatin1String(".") ? QString() : up;
  }
  if (!start.isEmpty())
    dialog.setDirectory(start);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return false;
  Path = WithTrailingDelimiter(dialog.selectedFiles().first());
  return true;
}

QString InitialFolderOf(const QString& FileName) {
  // An existing folder opens as itself; anything else, including a missing path, opens at
  // FolderOfFile's result.
  return FolderExists(FileName) ? FileName : FolderOfFile(FileName, true);
}

bool ShowOpenFileDialog(QString& FileName, const QString& Filter, const QString& Title) {
  // An open dialog with no default extension, so ShowFileDialog accepts only an existing file
  // here.
  return ShowFileDialog(FileName, false, Filter, InitialFolderOf(FileName), Title, QString());
}

bool ShowFileDialog(QString& FileName, bool SaveDialog, const QString& Filter,
                    const QString& InitialDir, const QString& Title, const QString& DefaultExt) {
  QFileDialog dialog(QApplication::activeWindow());
  if (SaveDialog) {
    // Qt's save dialog asks before overwriting.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
  }
  // Adds hidden entries to the dialog's current filter instead of replacing it.
  dialog.setFilter(dialog.filter() | QDir::Hidden);
  dialog.setWindowTitle(Title);
  QString suffix = DefaultExt;
  // Strips every leading dot, so ".txt" and "..txt" both give the bare suffix "txt".
  while (suffix.startsWith(u'.'))
    suffix.remove(0, 1);
  dialog.setDefaultSuffix(suffix);
  // Filter is in the pipe-separated form and is converted into Qt's list of name filters.
  dialog.setNameFilters(FilterToNameFilters(Filter.isEmpty() ? AllFilesFilter : Filter));
  dialog.setDirectory(InitialDir.isEmpty() ? DocumentsFolder() : InitialDir);
  // A folder name is not preselected as a file; it takes effect only as an initial folder through
  // the caller.
  if (!FileName.isEmpty() && !FolderExists(FileName))
    dialog.selectFile(FileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return false;
  FileName = dialog.selectedFiles().first();
  return true;
}

// ---- File systems ------------------------------------------------------------------------------

int PathDriveType(const QString& Path) {
  // A C call would stop at the NUL and ask about a shorter path, so such text counts as not
  // existing.
  if (Path.contains(QChar(u'\0')))
    return DRIVE_NO_ROOT_DIR;
  struct statfs info {};
  // Any failure of statfs, such as a missing path or no access, reads as DRIVE_NO_ROOT_DIR.
  if (statfs(NativePath(WithTrailingDelimiter(Path)).constData(), &info) != 0)
    return DRIVE_NO_ROOT_DIR;
  switch (static_cast<unsigned long>(info.f_type)) {
  case 0x6969UL:     // NFS
  case 0x517BUL:     // SMB
  case 0xFF534D42UL: // CIFS
  case 0xFE534D42UL: // SMB2
  case 0x73757245UL: // Coda
  case 0x5346414FUL: // AFS
    return DRIVE_REMOTE;
  case 0x9660UL:     // ISO 9660
  case 0x15013346UL: // UDF
    return DRIVE_CDROM;
  case 0x01021994UL: // tmpfs
  case 0x858458F6UL: // ramfs
    return DRIVE_RAMDISK;
  // Every file system not listed above, removable media included, counts as fixed, so
  // DRIVE_REMOVABLE and DRIVE_UNKNOWN are never returned.
  default:
    return DRIVE_FIXED;
  }
}

bool DriveReady(const QString& Path) {
  const int type = PathDriveType(Path);
  // Of the two types below DRIVE_REMOVABLE, only DRIVE_NO_ROOT_DIR comes from PathDriveType.
  if (type < DRIVE_REMOVABLE)
    return false;
  if (type == DRIVE_REMOTE)
    return true;
  // CD, RAM-disk and fixed file systems get a second probe, so a mount that statfs saw but statvfs
  // cannot read still counts as not ready.
  return DiskInDrive(Path);
}

bool DiskInDrive(const QString& Root) {
  if (Root.contains(QChar(u'\0')))
    return false;
  struct statvfs info {};
  // Only the call's success matters; the sizes it fills in are never read.
  return statvfs(NativePath(Root).constData(), &info) == 0;
}

// ---- TVexaPathEdit -----------------------------------------------------------------------------

QIcon TVexaPathEdit::FolderIcon() {
  // Built once, on first use, and shared by every instance.
  static const QIcon icon = ResourceIcon(QStringLiteral("xFOLDER"));
  return icon;
}

QIcon TVexaPathEdit::FolderOpenIcon() {
  static const QIcon icon = ResourceIcon(QStringLiteral("xFOLDER_OPEN"));
  return icon;
}

TVexaPathEdit::TVexaPathEdit(QWidget* Parent) : QGroupBox(Parent) {
  (void)PathEditKind;
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(3, 2, 1, 1);
  layout->setSpacing(2);

  FEdtPath = new QLineEdit(this);
  FEdtPath->setObjectName(QStringLiteral("PathEdit"));
  // The browse button is an action drawn inside the edit at its trailing end, not a separate
  // widget in the layout.
  FBrowse = FEdtPath->addAction(FolderIcon(), QLineEdit::TrailingPosition);
  // The filter turns typed characters and Enter into KeyPressStep and recolours after mouse
  // releases; see eventFilter.
  FEdtPath->installEventFilter(this);
  // The browse button shows the open folder while the mouse is over it.
  for (QObject* button : FBrowse->associatedObjects())
    if (button != FEdtPath)
      button->installEventFilter(this);
  connect(FBrowse, &QAction::triggered, this, [this] { RunCommand([this] { Browse(); }); });
  // Every text change, whether typed or set through SetPath, ends up in PathChangedStep.
  connect(FEdtPath, &QLineEdit::textChanged, this, [this] { PathChangedStep(); });

  FBtnApply = new QPushButton(QStringLiteral("Apply"), this);
  FBtnApply->setObjectName(QStringLiteral("ButtonApply"));
  // Apply starts hidden and disabled; PathChangedStep later shows it according to FShowApply and
  // enables it only for a valid path.
  FBtnApply->setVisible(false);
  FBtnApply->setEnabled(false);
  FitWidth(FBtnApply, 48);
  FBtnApply->setToolTip(QStringLiteral("Apply changes"));
  connect(FBtnApply, &QPushButton::clicked, this, [this] { RunCommand([this] { Apply(); }); });

  FBtnExplore = new QPushButton(QStringLiteral("^"), this);
  FBtnExplore->setObjectName(QStringLiteral("ButtonExplore"));
  FitWidth(FBtnExplore, 28);
  FBtnExplore->setToolTip(QStringLiteral("Locate this file/folder in Windows Explorer"));
  connect(FBtnExplore, &QPushButton::clicked, this, [this] { RunCommand([this] { Explore(); }); });

  FBtnCreate = new QPushButton(QStringLiteral("Create"), this);
  FBtnCreate->setObjectName(QStringLiteral("ButtonCreate"));
  FBtnCreate->setVisible(FShowCreate);
  FBtnCreate->setEnabled(false);
  FitWidth(FBtnCreate, 48);
  FBtnCreate->setToolTip(QStringLiteral("Create folder"));
  connect(FBtnCreate, &QPushButton::clicked, this,
          [this] { RunCommand([this] { CreatePath(); }); });

  // Left to right: the edit, "Create", "^", "Apply"; the keyboard visits the edit first.
  layout->addWidget(FEdtPath, 1);
  layout->addWidget(FBtnCreate);
  layout->addWidget(FBtnExplore);
  layout->addWidget(FBtnApply);
  // The tab order is edit, Apply, ^, Create, which is the reverse of the buttons' order on screen.
  setTabOrder(FEdtPath, FBtnApply);
  setTabOrder(FBtnApply, FBtnExplore);
  setTabOrder(FBtnExplore, FBtnCreate);
  // Focus given to the group box goes on to the edit.
  setFocusProxy(FEdtPath);

  // The height is at least DefaultHeight (41) and grows to the layout's hint when the font needs
  // more.
  resize(DefaultWidth, std::max(DefaultHeight, sizeHint().height()));
  // Brings colour, hints and caption in line with the default folder type.
  InputTypeStep();
}

QString TVexaPathEdit::Path() const {
  const QString text = FEdtPath->text();
  // Only a nonempty folder text is trimmed; a file path comes back exactly as typed.
  if (FInputType == itFolder && !text.isEmpty())
    return WithTrailingDelimiter(text.trimmed());
  return text;
}

void TVexaPathEdit::SetPath(const QString& Value) {
  // setText fires textChanged, and so PathChangedStep and OnPathChanged, whenever the text
  // differs.
  FEdtPath->setText(FInputType == itFolder ? WithTrailingDelimiter(Value) : Value);
}

QString TVexaPathEdit::PathHasValidChars() const {
  const QString text = FEdtPath->text();
  if (text.isEmpty())
    return QStringLiteral("The path is empty!");
  // The length is measured with a final delimiter added, so 248 characters without one become 249
  // and fail.
  if (WithTrailingDelimiter(text).size() > MaxPathLength)
    return QStringLiteral("Path is too long: \r\n") + text;
  const QString invalid = QStringLiteral("The path has invalid characters!");
  // The checks run in a fixed order, and the first failing check's message is returned.
  if (FInputType == itFolder && !PathColonsValid(text))
    return invalid;
  if (FInputType == itFile) {
    // Only the name part: folder names may hold any character but the delimiter.
    const QString name = text.mid(text.lastIndexOf(PathDelim) + 1);
    if (!TPath::HasValidFileNameChars(name, false))
      return invalid;
    // A file path returns here and never reaches the readiness check below.
    return QString();
  }
  if (!PathCharsAllowed(text))
    return QStringLiteral("Invalid characters in path!");
  // A relative path lies on the file system of the current folder.
  const QString root = text.startsWith(PathDelim) ? QString(PathDelim) : QString();
  if (!DriveReady(root))
    return QStringLiteral("Lock on folder failed. Disk not in drive!");
  return QString();
}

QString TVexaPathEdit::PathIsValid() const {
  QString result = PathHasValidChars();
  // Existence is tested on the raw text, not on Path(), and only after every check above has
  // passed.
  if (result.isEmpty() && FInputType == itFolder && !FolderExists(FEdtPath->text()))
    result = QStringLiteral("Folder does not exist: ") + FEdtPath->text();
  return result;
}

bool TVexaPathEdit::PathIsValidMsg() const {
  const QString message = PathIsValid();
  if (!message.isEmpty())
    ShowError(message);
  return message.isEmpty();
}

void TVexaPathEdit::SetInputType(TInputType Value) {
  FInputType = Value;
  InputTypeStep();
}

void TVexaPathEdit::SetShowOpenSrc(bool Value) {
  FOpenSrc = Value;
  // The flag and the button's visibility change together, so this takes effect at once, unlike
  // ShowApplyBtn.
  FBtnExplore->setVisible(Value);
}

void TVexaPathEdit::SetShowCreateBtn(bool Value) {
  FShowCreate = Value;
  FBtnCreate->setVisible(Value);
}

bool TVexaPathEdit::IsReadOnly() const {
  return FEdtPath->isReadOnly();
}

void TVexaPathEdit::SetIsReadOnly(bool Value) {
  FEdtPath->setReadOnly(Value);
}

void TVexaPathEdit::SetEnabled(bool Value) {
  setEnabled(Value);
  FEdtPath->setEnabled(Value);
  // Disabling always disables Create; enabling turns it on only when the current text passes the
  // checks.
  FBtnCreate->setEnabled(Value && PathHasValidChars().isEmpty());
}

TColor TVexaPathEdit::EditColor() const {
  return FEditColor;
}

// ---- Steps -------------------------------------------------------------------------------------

void TVexaPathEdit::SetEditColor(TColor Value) {
  FEditColor = Value;
  QPalette palette = FEdtPath->palette();
  // The Base role is the background behind the text; ColorToQColor turns the 0x00BBGGRR value into
  // it.
  palette.setColor(QPalette::Base, ColorToQColor(Value));
  // Both colours are light: the text stays dark also under a dark theme.
  palette.setColor(QPalette::Text, Qt::black);
  FEdtPath->setPalette(palette);
}

void TVexaPathEdit::ColourStep() {
  // In file mode a path counts as existing only when QFileInfo sees a file, so a folder typed
  // there shows MissingColor.
  const bool exists = FInputType == itFile ? QFileInfo(Path()).isFile() : FolderExists(Path());
  SetEditColor(exists ? ExistsColor : MissingColor);
}

void TVexaPathEdit::PathChangedStep() {
  ColourStep();
  FBtnCreate->setEnabled(PathHasValidChars().isEmpty());
  // Apply needs the full check, including a folder's existence, while Create needs only
  // PathHasValidChars.
  FBtnApply->setEnabled(PathIsValid().isEmpty());
  FBtnApply->setVisible(FShowApply);
  if (OnPathChanged) {
    // The folder list follows only while OnPathChanged is assigned, and only to an existing
    // folder.
    if (FDirListBox && FolderExists(Path())) {
      // The rollback clears the list's OnChange for this one move and restores it at the end of
      // the block, so the move does not run the list's own handler.
      const QScopedValueRollback<std::function<void()>> detached(FDirListBox->OnChange, nullptr);
      FDirListBox->SetDirectory(Path());
    }
    OnPathChanged(this);
  }
  // Only in folder mode; for example, a folder that is still being typed and does not exist yet
  // shows the documents folder until the path becomes valid.
  if (FFileList && FInputType == itFolder)
    FFileList->SetDirectory(PathIsValid().isEmpty() ? Path() : DocumentsFolder());
}

void TVexaPathEdit::InputTypeStep() {
  ColourStep();
  const bool folder = FInputType == itFolder;
  FBrowse->setToolTip(folder ? QStringLiteral("Browse for a folder")
                             : QStringLiteral("Browse for a file"));
  FBtnExplore->setToolTip(folder ? QStringLiteral("Locate this folder in Windows Explorer")
                                 : QStringLiteral("Locate this file in Windows Explorer"));
  // Any caption other than exactly "Folder" or "File" is left unchanged.
  if (title() == QLatin1String("Folder") || title() == QLatin1String("File"))
    setTitle(folder ? QStringLiteral("Folder") : QStringLiteral("File"));
}

bool TVexaPathEdit::KeyPressStep(QChar& Key) {
  // Kept so that a replacement from OnKeyPress can be told apart from the original key.
  const QChar typed = Key;
  if (OnKeyPress)
    OnKeyPress(this, Key);
  // A handler that set Key to null swallows it; the filter then eats the key event.
  if (Key.isNull())
    return false;
  // Enter runs CreatePath only when Create is visible and enabled, then OnPressEnter in either
  // case; the true result still lets the edit see the key.
  if (Key == u'\r') {
    if (!FBtnCreate->isHidden() && FBtnCreate->isEnabled())
      CreatePath();
    if (OnPressEnter)
      OnPressEnter(this);
  } else if (Key != typed) {
    // The handler typed another character instead.
    FEdtPath->insert(QString(Key));
    return false;
  }
  return true;
}

void TVexaPathEdit::Browse() {
  QString path = Path();
  if (FInputType == itFile) {
    // Opens at InitialFolderOf the current path; the chosen file goes in through SetPath, which
    // runs the changed step.
    if (ShowOpenFileDialog(path, FFileFilter, FOpenDlgTitle))
      SetPath(path);
  } else if (SelectFolderDialog(path, FOpenDlgTitle,
                                fdoPickFolders | fdoForceFileSystem | fdoPathMustExist |
                                    fdoDefaultNoMiniMode)) {
    // The chosen folder goes through SetPath, so it keeps a final delimiter and triggers
    // PathChangedStep.
    SetPath(path);
  }
}

void TVexaPathEdit::CreatePath() {
  const QString message = PathHasValidChars();
  if (!message.isEmpty()) {
    ShowError(message);
    return;
  }
  bool made = true;
  if (FInputType == itFolder)
    made = ForceFolderNotify(Path());
  else
    CreateEmptyFile(QFileInfo(Path()).absoluteFilePath());
  // The text did not change, so the step is run by hand to recolour the edit and update the
  // buttons for what now exists.
  PathChangedStep();
  if (made && OnCreateFolder)
    OnCreateFolder(this);
}

void TVexaPathEdit::Explore() {
  const QString path = Path();
  if (path.isEmpty()) {
    ShowError(QStringLiteral("No file/folder selected!"));
    return;
  }
  // The button has no message of its own for a desktop that does not show the file.
  if (FInputType == itFile)
    (void)ShowFileInExplorer(path);
  else
    ExploreFolder(path);
}

void TVexaPathEdit::Apply() {
  // Disabled before the handler runs, and enabled again only by the next PathChangedStep, meaning
  // the next text change.
  FBtnApply->setEnabled(false);
  if (OnApplyButton)
    OnApplyButton(FBtnApply);
}

void TVexaPathEdit::Click() {
  if (OnClick)
    OnClick(this);
  // Recolours after the handler, which may have changed the path or the file system.
  ColourStep();
}

// ---- Events ------------------------------------------------------------------------------------

void TVexaPathEdit::mouseReleaseEvent(QMouseEvent* Event) {
  QGroupBox::mouseReleaseEvent(Event);
  // Only a left-button release inside the frame counts as a click; a press that is dragged out and
  // released outside does nothing.
  if (Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint()))
    RunCommand([this] { Click(); });
}

bool TVexaPathEdit::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FEdtPath) {
    if (Event->type() == QEvent::KeyPress) {
      const auto* key = static_cast<QKeyEvent*>(Event);
      // Return and keypad Enter both map to '\r'. Keys without exactly one character of text, such
      // as arrows or modifiers, go to the edit untouched.
      QChar typed;
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
        typed = u'\r';
      else if (key->text().size() == 1)
        typed = key->text().at(0);
      if (typed.isNull())
        return false;
      bool pass = true;
      // pass starts true, so if the step is stopped by an error before it returns, the key still
      // reaches the edit.
      RunCommand([&] { pass = KeyPressStep(typed); });
      return !pass;
    }
    if (Event->type() == QEvent::MouseButtonRelease)
      ColourStep();
    return false;
  }
  // The browse button.
  if (Event->type() == QEvent::Enter)
    FBrowse->setIcon(FolderOpenIcon());
  else if (Event->type() == QEvent::Leave)
    FBrowse->setIcon(FolderIcon());
  return false;
}
