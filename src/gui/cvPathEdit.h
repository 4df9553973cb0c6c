#pragma once
// The path edit: a framed control (a group box with a caption) for the path of a folder or of a
// file. A text edit with a browse button inside it is followed by three buttons, "Create"
// (create the folder, or the empty file), "^" (show it in the file manager) and "Apply" (an
// optional confirm button). The edit turns light green while the path exists and light pink
// while it does not; the path is checked for length, characters and a ready file system. A
// folder list box and a file list box can be attached so that they follow the path.
//
// Checks, on the edit's text T (PathHasValidChars), in this order:
//   T empty                                      "The path is empty!"
//   T with a final '/' is 249 characters or more  "Path is too long: \r\n" + T
//   folder: a colon other than a drive's         "The path has invalid characters!"
//   file: the name part holds a character not allowed in file names (control characters,
//   " * : < > ? \ |); the folder part may hold them  "The path has invalid characters!"
//   folder: one of " * < > ? |                   "Invalid characters in path!"
//   folder: the file system of its root cannot be read
//                                                "Lock on folder failed. Disk not in drive!"
// PathIsValid adds, for a folder, "Folder does not exist: " + T.
//
// Keys: Enter in the edit runs "Create" when that button is shown and enabled, then
// OnPressEnter. Every command that fails shows its message in an error box and changes nothing
// else; no error leaves the control.

#include "FileCtrl.h"
#include "Graphics.h"

#include <QGroupBox>
#include <QIcon>
#include <QPointer>
#include <QString>

#include <functional>

class QAction;
class QLineEdit;
class QPushButton;

enum TInputType { itFile = 0, itFolder = 1 };

// ---- Dialogs -----------------------------------------------------------------------------------

// Options of SelectFolderDialog. Qt's folder dialog always works on the file system, wants an
// existing folder and has no mini mode; only fdoPickFolders changes what it picks.
enum TFileDialogOption : unsigned {
  fdoPickFolders = 0x1,
  fdoForceFileSystem = 0x2,
  fdoPathMustExist = 0x4,
  fdoDefaultNoMiniMode = 0x8
};
using TFileDialogOptions = unsigned;

// The folder dialog, opened at Path (at its nearest existing folder when Path itself does not
// exist) with Title when it is not empty. On confirmation Path is the chosen folder with a final
// '/' and the result is true; otherwise Path stays.
[[nodiscard]] bool SelectFolderDialog(QString& Path, const QString& Title,
                                      TFileDialogOptions Options);

// The folder a file dialog for FileName opens in: FileName when that is a folder, else its
// folder; empty for an empty name.
QString InitialFolderOf(const QString& FileName);

// The open dialog for FileName: opened in FileName when that is a folder, else in its folder.
[[nodiscard]] bool ShowOpenFileDialog(QString& FileName, const QString& Filter,
                                      const QString& Title);

// An open or a save dialog: resizable, hidden files shown; a save dialog asks before
// overwriting, an open dialog takes only an existing file. Filter is "All files (*.*)|*.*" when
// empty, InitialDir the documents folder when empty. On confirmation FileName is the chosen file
// and the result is true; otherwise FileName stays.
[[nodiscard]] bool ShowFileDialog(QString& FileName, bool SaveDialog, const QString& Filter,
                                  const QString& InitialDir, const QString& Title,
                                  const QString& DefaultExt);

// ---- File systems ------------------------------------------------------------------------------

// The platform's drive types.
constexpr int DRIVE_UNKNOWN = 0;
constexpr int DRIVE_NO_ROOT_DIR = 1;
constexpr int DRIVE_REMOVABLE = 2;
constexpr int DRIVE_FIXED = 3;
constexpr int DRIVE_REMOTE = 4;
constexpr int DRIVE_CDROM = 5;
constexpr int DRIVE_RAMDISK = 6;

// The kind of file system that holds Path (the current folder for empty text): DRIVE_REMOTE for
// network file systems, DRIVE_CDROM for optical media, DRIVE_RAMDISK for memory file systems,
// DRIVE_FIXED for any other; DRIVE_NO_ROOT_DIR when Path does not exist.
int PathDriveType(const QString& Path);

// Whether the file system of Path can be used: false when Path does not exist, true for a
// network file system (asking it could block), otherwise DiskInDrive(Path).
bool DriveReady(const QString& Path);

// Whether the size of the file system that holds Root can be read (the current folder's for
// empty text).
bool DiskInDrive(const QString& Root);

// ---- The control -------------------------------------------------------------------------------

class TVexaPathEdit : public QGroupBox {
  Q_OBJECT

public:
  static constexpr int DefaultWidth = 350;
  static constexpr int DefaultHeight = 41;
  static constexpr int MaxPathLength = 248;
  // Red 204, green 255, blue 204 while the path exists; red 255, green 208, blue 208 while not.
  static constexpr TColor ExistsColor = RGB(204, 255, 204);
  static constexpr TColor MissingColor = RGB(255, 208, 208);

  explicit TVexaPathEdit(QWidget* Parent = nullptr);

  // The edit's text; for a folder a nonempty text comes trimmed of blanks and with a final '/'.
  QString Path() const;
  // A folder's path gets a final '/'; a file's is taken as it is.
  void SetPath(const QString& Value);

  // Empty when the path passes the checks above, else the message.
  QString PathHasValidChars() const;
  // PathHasValidChars, and for a folder its existence.
  QString PathIsValid() const;
  // PathIsValid; a message is shown in an error box. True when there was none.
  [[nodiscard]] bool PathIsValidMsg() const;

  TInputType InputType() const { return FInputType; }
  // Recolours, sets the hints of the browse button and of "^", and turns the caption "Folder"
  // into "File" and back (any other caption stays).
  void SetInputType(TInputType Value);
  // The file dialog's filter ("All files (*.*)|*.*" when empty) and both dialogs' title.
  QString FileFilter() const { return FFileFilter; }
  void SetFileFilter(const QString& Value) { FFileFilter = Value; }
  QString OpenDlgTitle() const { return FOpenDlgTitle; }
  void SetOpenDlgTitle(const QString& Value) { FOpenDlgTitle = Value; }
  // "^" shown (on at first).
  bool ShowOpenSrc() const { return FOpenSrc; }
  void SetShowOpenSrc(bool Value);
  // "Apply" shown (off at first); takes effect at the next change of the path.
  bool ShowApplyBtn() const { return FShowApply; }
  void SetShowApplyBtn(bool Value) { FShowApply = Value; }
  // "Create" shown (on at first).
  bool ShowCreateBtn() const { return FShowCreate; }
  void SetShowCreateBtn(bool Value);
  bool IsReadOnly() const;
  void SetIsReadOnly(bool Value);
  QString Caption() const { return title(); }
  void SetCaption(const QString& Value) { setTitle(Value); }
  // The whole control; enabling it enables "Create" again only for a path that passes the
  // checks.
  bool Enabled() const { return isEnabled(); }
  void SetEnabled(bool Value);

  // The folder list that follows the path (see OnPathChanged) and the file list that shows the
  // folder's files (the documents folder while the path is not a valid folder). Either may be
  // null; a list that is destroyed is forgotten.
  TDirectoryListBox* Directory() const { return FDirListBox; }
  void SetDirectory(TDirectoryListBox* Value) { FDirListBox = Value; }
  TFileListBox* FileListBox() const { return FFileList; }
  void SetFileListBox(TFileListBox* Value) { FFileList = Value; }

  // The edit's background colour, 0x00BBGGRR.
  TColor EditColor() const;

  // After every change of the text; when assigned, an attached folder list first moves to the
  // path when that is an existing folder.
  std::function<void(QObject* Sender)> OnPathChanged;
  std::function<void(QObject* Sender)> OnPressEnter;
  // After "Create" (or Enter) made the folder or the file.
  std::function<void(QObject* Sender)> OnCreateFolder;
  // After "Apply"; Sender is the button.
  std::function<void(QObject* Sender)> OnApplyButton;
  // A character typed into the edit, before the control acts on it; set Key to a null character
  // to swallow it.
  std::function<void(QObject* Sender, QChar& Key)> OnKeyPress;
  // A click on the frame.
  std::function<void(QObject* Sender)> OnClick;

  // The parts, and the steps behind the buttons for code that drives the control.
  QLineEdit* Edit() const { return FEdtPath; }
  QAction* BrowseButton() const { return FBrowse; }
  QPushButton* ButtonApply() const { return FBtnApply; }
  QPushButton* ButtonCreate() const { return FBtnCreate; }
  QPushButton* ButtonExplore() const { return FBtnExplore; }
  // The browse button: the file or the folder dialog; a confirmed choice becomes Path.
  void Browse();
  // "Create": shows the check's message, or makes the folder (ForceFolderNotify) or the empty
  // file, then the path-changed step and OnCreateFolder. A relative file path is made in the
  // current folder. Nothing is reported as made when making it failed.
  void CreatePath();
  // "^": "No file/folder selected!" for an empty path; otherwise the file manager.
  void Explore();
  // "Apply": disables the button, then OnApplyButton.
  void Apply();

  // The browse button's normal and hot images, from the program's resources.
  static QIcon FolderIcon();
  static QIcon FolderOpenIcon();

protected:
  // The frame was clicked: OnClick, then the colours.
  virtual void Click();
  void mouseReleaseEvent(QMouseEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void ColourStep();
  void PathChangedStep();
  void InputTypeStep();
  // False when the key is swallowed.
  bool KeyPressStep(QChar& Key);
  void SetEditColor(TColor Value);

  QPushButton* FBtnApply = nullptr;
  QPushButton* FBtnCreate = nullptr;
  QPushButton* FBtnExplore = nullptr;
  QLineEdit* FEdtPath = nullptr;
  QAction* FBrowse = nullptr;
  QPointer<TDirectoryListBox> FDirListBox;
  QPointer<TFileListBox> FFileList;
  TInputType FInputType = itFolder;
  QString FFileFilter;
  QString FOpenDlgTitle;
  bool FOpenSrc = true;
  bool FShowApply = false;
  bool FShowCreate = true;
  TColor FEditColor = MissingColor;
};
