#pragma once
// Saving and restoring a window and its controls in the application's INI file.
//
// Sections: a window's own entry ("WindowState", "Top", "Left", "Width", "Height", and for the
// main window "LastUsedFolder") lives in the section named after the window. Every other
// component is stored under the section named after its owner, with its own name as the key.
// The owner of a component is its nearest enclosing TForm or TFrame, its name is its
// objectName. Shapes, colour dialogs and font dialogs, and the window's font group "FormFont",
// use the persister's bound section instead (the window's name when the free functions made it).
//
// Kinds and what is stored, in the order WriteComp tests them (a kind covers its subclasses;
// the first match wins):
//   TForm             its own entry and the font group "FormFont"
//   QAction           checked (the platform's actions and menu items)        boolean
//   QCheckBox         check state: 0 unchecked, 1 checked, 2 grayed          integer
//   QRadioButton      checked                                                boolean
//   QComboBox         current index (TFilterComboBox included)               integer
//   QDoubleSpinBox    value (number box)                                     float
//   TCustomLabeledEdit text                                                  text
//   QLineEdit         text (never for a password edit: nothing is stored)    text
//   QSpinBox          value                                                  integer
//   QTabWidget        current page index                                     integer
//   QKeySequenceEdit  first key as a 16-bit shortcut (ShortCuts.h)           integer
//   TRadioGroup       item index                                             integer
//   QSlider           value (track bar)                                      integer
//   TShape            brush colour                         bound section, colour name
//   QColorDialog      current colour                       bound section, colour name
//   QSplitter         size of the first widget: the position of its first handle along its
//                     orientation (nothing with fewer than two widgets)      integer
//   TFileListBox      full path of the selected file, empty when none        text
//   QScrollBar        value                                                  integer
//   TToggleSwitch     on                                                     boolean
//   QFileDialog       the selected file with every character above code 255 replaced by
//                     "_"; nothing when no file is selected                  text
//   QFontDialog       current font: a font group named after the dialog, bound section
//   TDirectoryListBox directory                                              text
//
// Errors: a component without a name, the placement error of a window that is not poDesigned,
// the tab-stop error of a radio button, a range error for a stored number outside its kind's
// range (hot key 0..65535, check state 0..2, window state 0..2) and EConvertError for a colour
// that is neither a name nor a number reach the caller; on loading, the first of them does so
// after every other component has been read. A range or conversion error of a stored value
// names where it came from: "Range check error (key "<key>" in section [<section>] of <file>)".
// A refused write raises EIniFileException from the INI file class; the file is never left half
// written.
//
// A spin edit of the library (TSpinEditBase) is restored through its own SetValue, so that a
// stored number beyond its bounds comes back pulled into them.

#include "Graphics.h"
#include "ccINIFile.h"

#include <QList>
#include <QString>

#include <functional>

class QFont;
class QObject;
class QWidget;
class TForm;

class TIniFileApp : public TIniFileEx {
public:
  // The file is ForcedName, or the application's INI file (AppData.IniFile) when it is empty.
  TIniFileApp(const QString& SectionName, const QString& ForcedName = QString());

  // Loading a window whose Position is not poDesigned raises an error while this is on.
  bool ShowPositionWarn = true;

  // The window's own entry; with flFull also every supported component it owns, in owner
  // order, a frame's components under the frame's name. Form must not be null.
  void SaveForm(TForm* Form, TFormLoading Loading);
  void LoadForm(TForm* Form, TFormLoading Loading);

  // Whether a whole-window save or load visits the component. Windows and file list boxes are
  // not visited.
  virtual bool IsSupported(const QObject* WinCtrl) const;
  // One component; false (and nothing written) for a kind it does not know. WriteComp needs the
  // application data object.
  virtual bool WriteComp(QObject* Comp);
  // One component; true also when nothing is stored for it, false for an unknown kind.
  virtual bool ReadComp(QObject* Comp);
  // The supported direct child widgets of WinCtrl (not their children).
  void WriteGroup(QWidget* WinCtrl);
  void ReadGroup(QWidget* WinCtrl);

  using TIniFileEx::Read;
  using TIniFileEx::Write;
  // A font group in the bound section: Ident (empty), Ident+"Name", Ident+"CharSet",
  // Ident+"Color" (decimal), Ident+"Size" (points), Ident+"Style" (bit 0 bold, 1 italic,
  // 2 underline, 3 strike-out).
  void Write(const QString& Ident, const QFont& Font, TColor Color);
  // False, and Font and Color unchanged, when Ident+"Name" is missing. A stored size outside
  // 1..1638 points leaves the font's size as it was.
  bool Read(const QString& Ident, QFont& Font, TColor& Color) const;
  // A colour in the bound section, in the colour-name form.
  void WriteColor(const QString& Ident, TColor Value);
  TColor ReadColor(const QString& Ident, TColor Default) const;

  // The whole text of the application's INI file.
  static QString AsString();

  // The nearest enclosing TForm or TFrame (null when there is none); its name is the section of
  // the component.
  static QObject* OwnerOf(const QObject* Comp);
  static QString OwnerName(const QObject* Comp);
  // The components Owner owns, depth first in creation order. Panels (QWidget, QFrame and
  // QGroupBox themselves), page controls, splitters, scroll areas, tool boxes, menus and tool bars
  // are looked into; any other control keeps its children as its insides (a spin box's edit, a
  // list's scroll bars, the parts of a control of a class of its own), and so does a menu its
  // own action. Windows and frames inside Owner own their components themselves.
  QList<QObject*> OwnedComponents(const QObject* Owner) const;

protected:
  void WriteFormPosition(TForm* Form);
  void ReadFormPosition(TForm* Form);
  // The section where the kind of Comp keeps its key.
  QString SectionOf(const QObject* Comp) const;
  // Runs Read, which reads the key Ident of Section; a range or conversion error it raises gets
  // the key, the section and the file added to its message.
  void ReadingKey(const QString& Section, const QString& Ident, const std::function<void()>& Read);

private:
  // ReadComp's step for a component whose key exists: false for a kind it does not know.
  bool ReadValue(QObject* Comp, const QString& Section, const QString& Ident);
  void VisitOwned(const QObject* Owner, bool Save);
  void CollectOwned(const QObject* Parent, QList<QObject*>& Out) const;
  void WriteFormEntry(TForm* Form);
  void ReadFormEntry(TForm* Form);
  // While a maximised window is saved (see SaveForm).
  bool FMaximisedLayout = false;
};

// Restores a window the application data object creates: its entry (flPosOnly) or everything
// (flFull), then CorrectFormPosition. An EIniFileException is logged as the warning
// "Cannot load INI file: <file>" when the application data object exists; other errors pass.
void LoadFormStateApp(TForm* Form, TFormLoading Loading);
// The steps of LoadFormStateApp with a persister of the caller's kind, bound to Form's name.
void LoadFormStateWith(TIniFileApp& Ini, TForm* Form, TFormLoading Loading);
