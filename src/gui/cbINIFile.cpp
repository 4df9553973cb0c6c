/*
 * Saves a window and its components to the application's INI file and loads them back. SaveForm
 * and LoadForm first handle the form's own entry (geometry, window state, font, and for the main
 * form the last used folder). With flFull they then walk the components collected from the Qt
 * object tree, dispatching by kind in WriteComp and ReadValue. Keys go to the section named after
 * the nearest enclosing form or frame; frames are walked as owners of their own. On loading, a bad
 * value in one key is held back until all the others are read, while file-level errors stop at
 * once. LoadFormStateWith turns those file errors into a logged warning.
 */
#include "cbINIFile.h"

#include "Application.h"
#include "ColorNames.h"
#include "Errors.h"
#include "ExtCtrls.h"
#include "FileCtrl.h"
#include "Forms.h"
#include "MessageBoxHost.h"
#include "ShortCuts.h"
#include "cbAppData.h"
#include "cbCenterControl.h"
#include "ccCore.h"
#include "ccIO.h"
#include "ccTextFile.h"
#include "cvSpinEdit.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolBar>
#include <QToolBox>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

namespace {

// Every font is stored under keys built by appending a suffix to an identifier such as this one.
const QString FormFontIdent = QStringLiteral("FormFont");
// Always written as the CharSet key; Read never uses it.
constexpr int DefaultCharSet = 1;
// Stored sizes outside 1..MaxFontSize leave the font's current size unchanged.
constexpr int MaxFontSize = 1638;

// dynamic_cast also matches subclasses, so in WriteComp and ReadValue a derived kind must be
// tested before its base. TFilterComboBox is tested before QComboBox for that reason.
template <class T> T* As(QObject* Comp) {
  return dynamic_cast<T*>(Comp);
}

template <class T> bool Is(const QObject* Comp) {
  return dynamic_cast<const T*>(Comp) != nullptr;
}

// Gives the most derived class that has its own meta object, for error messages.
QString ClassNameOf(const QObject* Comp) {
  return QString::fromLatin1(Comp->metaObject()->className());
}

// The platform's check box states: 0 unchecked, 1 checked, 2 grayed.
int CheckBoxState(Qt::CheckState State) {
  // Values other than 1 and 2 become Unchecked, but ReadValue range-checks the stored value to
  // 0..2 first.
  return State == Qt::Checked ? 1 : State == Qt::PartiallyChecked ? 2 : 0;
}

Qt::CheckState QtCheckState(int State) {
  return State == 1 ? Qt::Checked : State == 2 ? Qt::PartiallyChecked : Qt::Unchecked;
}

bool IsPassword(const QLineEdit* Edit) {
  // PasswordEchoOnEdit counts as a password too, so neither kind is saved or restored.
  return Edit->echoMode() == QLineEdit::Password ||
         Edit->echoMode() == QLineEdit::PasswordEchoOnEdit;
}

// The selected file of a file dialog; empty when the selection is none or only a folder.
QString FileDialogFileName(const QFileDialog& Dialog) {
  const QStringList files = Dialog.selectedFiles();
  // A selected folder counts as no file, so WriteComp writes nothing for it.
  if (files.isEmpty() || files.first().isEmpty() || QFileInfo(files.first()).isDir())
    return QString();
  return files.first();
}

// The first handle's position along the splitter's orientation; -1 with fewer than two widgets.
int SplitterPosition(const QSplitter& Splitter) {
  // The first widget's size is also the first handle's offset along the orientation.
  const QList<int> sizes = Splitter.sizes();
  return sizes.size() >= 2 ? sizes.first() : -1;
}

void SetSplitterPosition(QSplitter& Splitter, int Position) {
  QList<int> sizes = Splitter.sizes();
  if (sizes.size() < 2)
    return;
  // The first two widgets share their room anew; the others keep theirs.
  qint64 room = qint64(sizes[0]) + sizes[1];
  if (room <= 0) {
    // Never laid out yet: the room is what the splitter's own extent leaves.
    qint64 others = 0;
    for (qsizetype i = 2; i < sizes.size(); ++i)
      others += sizes[i];
    const int extent =
        Splitter.orientation() == Qt::Horizontal ? Splitter.width() : Splitter.height();
    room =
        std::max<qint64>(0, extent - qint64(Splitter.handleWidth()) * (sizes.size() - 1) - others);
  }
  // With sizes [300, 500, 200] and Position 900, room is 800, so the first widget gets 800, the
  // second 0, and the third keeps 200. For a splitter never laid out, 1000 wide with 3 widgets and
  // 5-pixel handles, room is 1000 - 10 - 0 = 990.
  const int first = int(std::clamp<qint64>(Position, 0, room));
  sizes[0] = first;
  sizes[1] = int(room - first);
  Splitter.setSizes(sizes);
}

void SetRadioChecked(QRadioButton& Button, bool Checked) {
  // An exclusive group never lets its checked button be unchecked directly.
  QButtonGroup* group = Button.group();
  // Both exclusivity settings are saved and lifted only for unchecking. Checking keeps them, so
  // the group still unchecks its other buttons.
  const bool groupExclusive = group && group->exclusive();
  const bool autoExclusive = Button.autoExclusive();
  if (!Checked) {
    if (group)
      group->setExclusive(false);
    Button.setAutoExclusive(false);
  }
  Button.setChecked(Checked);
  if (group)
    group->setExclusive(groupExclusive);
  Button.setAutoExclusive(autoExclusive);
}

int FontPoints(const QFont& Font) {
  // A point size is preferred. A pixel size converts at 96 pixels per inch, so 16 px gives 12
  // points. Neither gives 0, which Read skips as out of range.
  if (Font.pointSizeF() > 0)
    return int(std::lround(Font.pointSizeF()));
  if (Font.pixelSize() > 0)
    return int(std::lround(Font.pixelSize() * 72.0 / 96.0));
  return 0;
}

quint8 FontStyle(const QFont& Font) {
  // Bits 1 bold, 2 italic, 4 underline, 8 strike-out, decoded the same way in Read. Bold and
  // underline give 5.
  return quint8((Font.bold() ? 1 : 0) | (Font.italic() ? 2 : 0) | (Font.underline() ? 4 : 0) |
                (Font.strikeOut() ? 8 : 0));
}

// Whether the children of the object are components of the window, as those of a panel, a page
// control or a menu are. A control built from several widgets (a spin box, a list, a control of
// a class of its own) keeps its children as its insides.
bool HoldsComponents(const QObject* Object) {
  if (!Object->isWidgetType())
    return true; // action groups and the like
  static const QMetaObject* const containers[] = {
      &QWidget::staticMetaObject,        &QFrame::staticMetaObject,
      &QGroupBox::staticMetaObject,      &QTabWidget::staticMetaObject,
      &QStackedWidget::staticMetaObject, &QSplitter::staticMetaObject,
      &QToolBox::staticMetaObject,       &QMainWindow::staticMetaObject,
      &QDockWidget::staticMetaObject,    &QToolBar::staticMetaObject,
      &QMenuBar::staticMetaObject,       &QMenu::staticMetaObject};
  // Compares exact meta objects, so a subclass with its own Q_OBJECT is not a container. A
  // subclass without Q_OBJECT reports its base's meta object and is one.
  const QMetaObject* own = Object->metaObject();
  return std::find(std::begin(containers), std::end(containers), own) != std::end(containers);
}

} // namespace

// An empty ForcedName selects the application's INI file.
TIniFileApp::TIniFileApp(const QString& SectionName, const QString& ForcedName)
    : TIniFileEx(SectionName, ForcedName.isEmpty() ? TAppData::IniFile() : ForcedName) {}

// ---- Whole windows --------------------------------------------------------------------------

void TIniFileApp::SaveForm(TForm* Form, TFormLoading Loading) {
  Assert(Form != nullptr);
  // The dividers of a maximised window belong to the maximised size, and the window comes back
  // at its normal size: the positions of that size, as saved before, stay.
  const QScopedValueRollback<bool> maximised(FMaximisedLayout, Form->WindowState() == wsMaximized);
  WriteComp(Form);
  if (Loading == flFull)
    VisitOwned(Form, true);
}

void TIniFileApp::LoadForm(TForm* Form, TFormLoading Loading) {
  Assert(Form != nullptr);
  // The form's own entry is read before its components, so geometry and font are in place first.
  ReadComp(Form);
  if (Loading == flFull)
    VisitOwned(Form, false);
}

void TIniFileApp::VisitOwned(const QObject* Owner, bool Save) {
  // A damaged key must not keep the keys after it from being read: the window would come up
  // with their defaults and save those over the user's values when it closes. The first error
  // still reaches the caller, once everything else is restored. A file that cannot be read at
  // all ends the visit at once.
  std::exception_ptr firstError;
  // Components are visited in collection order: depth first, each parent before its children. A
  // frame reached here is walked as an owner in its own right.
  for (QObject* comp : OwnedComponents(Owner)) {
    if (!IsSupported(comp))
      continue;
    try {
      if (Is<TFrame>(comp))
        VisitOwned(comp, Save);
      else if (Save)
        WriteComp(comp);
      else
        ReadComp(comp);
    } catch (const EIniFileException&) {
      // File errors pass at once. Save errors of other Exception kinds also pass at once. Anything
      // not derived from Exception is not caught and also stops the visit.
      throw;
    } catch (const Exception&) {
      if (Save)
        throw;
      if (!firstError)
        firstError = std::current_exception();
    }
  }
  if (firstError)
    std::rethrow_exception(firstError);
}

QList<QObject*> TIniFileApp::OwnedComponents(const QObject* Owner) const {
  QList<QObject*> components;
  CollectOwned(Owner, components);
  return components;
}

// Collects depth first in children() order. Nested forms are skipped entirely, since they persist
// themselves. Frames are added but not entered here; VisitOwned walks them.
void TIniFileApp::CollectOwned(const QObject* Parent, QList<QObject*>& Out) const {
  // Actions that Qt makes for a menu, a tool bar or a dock window of its own accord.
  const QAction* own = nullptr;
  if (const auto* menu = qobject_cast<const QMenu*>(Parent))
    own = menu->menuAction();
  else if (const auto* bar = qobject_cast<const QToolBar*>(Parent))
    own = bar->toggleViewAction();
  else if (const auto* dock = qobject_cast<const QDockWidget*>(Parent))
    own = dock->toggleViewAction();

  for (QObject* child : Parent->children()) {
    if (child == own || Is<TForm>(child))
      continue;
    Out.append(child);
    if (Is<TFrame>(child))
      continue;
    if (const auto* area = qobject_cast<const QScrollArea*>(child)) {
      // What the area shows; its scroll bars are its own.
      if (area->viewport())
        CollectOwned(area->viewport(), Out);
    } else if (HoldsComponents(child) &&
               (!IsSupported(child) || Is<QTabWidget>(child) || Is<QSplitter>(child))) {
      // A kind the persister stores keeps its insides, unless it is a page control or a
      // splitter, whose children are components of their own.
      CollectOwned(child, Out);
    }
  }
}

QObject* TIniFileApp::OwnerOf(const QObject* Comp) {
  // The search starts at the parent, never the object itself. With no enclosing form or frame the
  // result is null, and OwnerName gives an empty section.
  for (QObject* p = Comp ? Comp->parent() : nullptr; p; p = p->parent())
    if (Is<TForm>(p) || Is<TFrame>(p))
      return p;
  return nullptr;
}

QString TIniFileApp::OwnerName(const QObject* Comp) {
  const QObject* owner = OwnerOf(Comp);
  return owner ? owner->objectName() : QString();
}

QString TIniFileApp::SectionOf(const QObject* Comp) const {
  // These three kinds are written through the Write overloads that take no section. Their
  // existence check looks in FSection, the section this object was built with.
  if (Is<TShape>(Comp) || Is<QColorDialog>(Comp) || Is<QFontDialog>(Comp))
    return FSection;
  return OwnerName(Comp);
}

// ---- Kinds ----------------------------------------------------------------------------------

bool TIniFileApp::IsSupported(const QObject* WinCtrl) const {
  return Is<QRadioButton>(WinCtrl) || Is<QCheckBox>(WinCtrl) || Is<QAction>(WinCtrl) ||
         Is<QSpinBox>(WinCtrl) || Is<QLineEdit>(WinCtrl) || Is<QDoubleSpinBox>(WinCtrl) ||
         Is<TCustomLabeledEdit>(WinCtrl) || Is<TFilterComboBox>(WinCtrl) ||
         Is<QComboBox>(WinCtrl) || Is<QSlider>(WinCtrl) || Is<QScrollBar>(WinCtrl) ||
         Is<TDirectoryListBox>(WinCtrl) || Is<QTabWidget>(WinCtrl) || Is<TRadioGroup>(WinCtrl) ||
         Is<QSplitter>(WinCtrl) || Is<QFontDialog>(WinCtrl) || Is<QFileDialog>(WinCtrl) ||
         Is<QColorDialog>(WinCtrl) || Is<TFrame>(WinCtrl) || Is<QKeySequenceEdit>(WinCtrl) ||
         Is<TShape>(WinCtrl) || Is<TToggleSwitch>(WinCtrl);
}

bool TIniFileApp::WriteComp(QObject* Comp) {
  Assert(AppData != nullptr);
  const QString name = Comp->objectName();
  // An unnamed component would be stored under an empty key, so saving throws with its class and
  // parent name instead.
  if (name.isEmpty()) {
    QString text =
        QStringLiteral("TIniFileVCL. The control has no name! Class: ") + ClassNameOf(Comp);
    if (const auto* widget = qobject_cast<const QWidget*>(Comp); widget && widget->parentWidget())
      text += QStringLiteral(". Parent: ") + widget->parentWidget()->objectName();
    throw Exception(text);
  }
  if (auto* form = As<TForm>(Comp)) {
    WriteFormEntry(form);
    return true;
  }
  const QString section = OwnerName(Comp);
  if (auto* action = As<QAction>(Comp))
    WriteBool(section, name, action->isChecked());
  else if (auto* check = As<QCheckBox>(Comp))
    WriteInteger(section, name, CheckBoxState(check->checkState()));
  else if (auto* radio = As<QRadioButton>(Comp))
    WriteBool(section, name, radio->isChecked());
  else if (auto* combo = As<QComboBox>(Comp))
    WriteInteger(section, name, combo->currentIndex());
  else if (auto* number = As<QDoubleSpinBox>(Comp))
    WriteFloat(section, name, number->value());
  else if (auto* labeled = As<TCustomLabeledEdit>(Comp))
    WriteString(section, name, labeled->Text());
  else if (auto* edit = As<QLineEdit>(Comp)) {
    // A password is never written to the file.
    if (!IsPassword(edit))
      WriteString(section, name, edit->text());
  } else if (auto* spin = As<QSpinBox>(Comp))
    WriteInteger(section, name, spin->value());
  else if (auto* pages = As<QTabWidget>(Comp))
    WriteInteger(section, name, pages->currentIndex());
  else if (auto* hotKey = As<QKeySequenceEdit>(Comp))
    WriteInteger(section, name, KeySequenceToShortCut(hotKey->keySequence()));
  else if (auto* group = As<TRadioGroup>(Comp))
    WriteInteger(section, name, group->ItemIndex());
  else if (auto* slider = As<QSlider>(Comp))
    WriteInteger(section, name, slider->value());
  else if (auto* shape = As<TShape>(Comp))
    WriteColor(name, shape->BrushColor());
  else if (auto* colorDialog = As<QColorDialog>(Comp))
    WriteColor(name, QColorToColor(colorDialog->currentColor()));
  else if (auto* splitter = As<QSplitter>(Comp)) {
    // Nothing is written for a maximised layout or for fewer than two widgets, so the position
    // saved at normal size stays in the file.
    if (const int position = SplitterPosition(*splitter); position >= 0 && !FMaximisedLayout)
      WriteInteger(section, name, position);
  } else if (auto* files = As<TFileListBox>(Comp))
    WriteString(section, name, files->FileName());
  else if (auto* scroll = As<QScrollBar>(Comp))
    WriteInteger(section, name, scroll->value());
  else if (auto* toggle = As<TToggleSwitch>(Comp))
    WriteBool(section, name, toggle->State() == tssOn);
  else if (auto* fileDialog = As<QFileDialog>(Comp)) {
    const QString file = FileDialogFileName(*fileDialog);
    // Written only when a file, not a folder, is selected.
    if (!file.isEmpty())
      WriteString(section, name, ReplaceWideChars(file, u'_'));
  } else if (auto* fontDialog = As<QFontDialog>(Comp))
    Write(name, fontDialog->currentFont(), clWindowText);
  else if (auto* folders = As<TDirectoryListBox>(Comp))
    WriteString(section, name, folders->Directory());
  else
    return false;
  return true;
}

bool TIniFileApp::ReadComp(QObject* Comp) {
  const QString name = Comp->objectName();
  // Unlike WriteComp, an unnamed component fails through Assert.
  Assert(!name.isEmpty(),
         QStringLiteral("TIniFileVCL-The control has no name! Class: ") + ClassNameOf(Comp));
  if (auto* form = As<TForm>(Comp)) {
    ReadFormEntry(form);
    return true;
  }
  // Looked for where the kind keeps it, so that a shape in a frame finds the key it wrote.
  const QString keySection = SectionOf(Comp);
  // A missing key leaves the component as it is and counts as handled, whatever its kind.
  if (!TIniFile::ValueExists(keySection, name))
    return true;
  bool known = true;
  ReadingKey(keySection, name, [&] { known = ReadValue(Comp, OwnerName(Comp), name); });
  return known;
}

void TIniFileApp::ReadingKey(const QString& Section, const QString& Ident,
                             const std::function<void()>& Read) {
  // "Range check error" alone leaves the user no way to find the damaged line.
  const auto where = [&](const Exception& Error) {
    return Error.Message() +
           QStringLiteral(" (key \"%1\" in section [%2] of %3)").arg(Ident, Section, FileName());
  };
  try {
    Read();
  } catch (const ERangeError& e) {
    throw ERangeError(where(e));
  } catch (const EConvertError& e) {
    throw EConvertError(where(e));
  }
}

bool TIniFileApp::ReadValue(QObject* Comp, const QString& Section, const QString& Ident) {
  const QString& section = Section;
  const QString& name = Ident;
  if (auto* action = As<QAction>(Comp))
    action->setChecked(ReadBool(section, name, false));
  else if (auto* check = As<QCheckBox>(Comp)) {
    const qint32 state = ReadInteger(section, name, 0);
    RangeCheck(state, 0, 2);
    check->setCheckState(QtCheckState(state));
  } else if (auto* radio = As<QRadioButton>(Comp)) {
    // An unchecked radio button whose dynamic TabStop property is true makes loading throw, naming
    // its grandparent widget.
    if (radio->property("TabStop").toBool() && !radio->isChecked()) {
      const QWidget* parent = radio->parentWidget();
      const QWidget* grand = parent ? parent->parentWidget() : nullptr;
      throw Exception(QStringLiteral("TabStop should not be true for ") + name +
                      QStringLiteral(" on ") + (grand ? grand->objectName() : QString()));
    }
    SetRadioChecked(*radio, ReadBool(section, name, false));
  } else if (auto* spin = As<QSpinBox>(Comp)) {
    // The library's spin edits hold their bounds themselves; their own SetValue applies them.
    const qint32 value = ReadInteger(section, name, 0);
    if (auto* own = As<TSpinEditBase>(Comp))
      own->SetValue(value);
    else
      spin->setValue(value);
  } else if (auto* edit = As<QLineEdit>(Comp)) {
    if (!IsPassword(edit))
      edit->setText(ReadString(section, name, QString()));
  } else if (auto* number = As<QDoubleSpinBox>(Comp))
    number->setValue(ReadFloat(section, name, 0.0));
  else if (auto* labeled = As<TCustomLabeledEdit>(Comp))
    labeled->SetText(ReadString(section, name, QString()));
  else if (auto* scroll = As<QScrollBar>(Comp))
    scroll->setValue(ReadInteger(section, name, 0));
  else if (auto* pages = As<QTabWidget>(Comp))
    pages->setCurrentIndex(ReadInteger(section, name, 0));
  else if (auto* hotKey = As<QKeySequenceEdit>(Comp)) {
    const qint32 value = ReadInteger(section, name, 0);
    // The range check keeps values above 65535 from wrapping in the quint16 cast.
    RangeCheck(value, 0, 65535);
    hotKey->setKeySequence(ShortCutToKeySequence(quint16(value)));
  } else if (auto* filter = As<TFilterComboBox>(Comp)) {
    filter->setCurrentIndex(ReadInteger(section, name, 0));
    // The linked file list, if any, takes the mask of the newly selected filter.
    if (filter->FileList())
      filter->FileList()->SetMask(filter->Mask());
  } else if (auto* combo = As<QComboBox>(Comp))
    combo->setCurrentIndex(ReadInteger(section, name, 0));
  else if (auto* group = As<TRadioGroup>(Comp))
    group->SetItemIndex(ReadInteger(section, name, 0));
  else if (auto* slider = As<QSlider>(Comp))
    slider->setValue(ReadInteger(section, name, 0));
  else if (auto* splitter = As<QSplitter>(Comp))
    SetSplitterPosition(*splitter, ReadInteger(section, name, 0));
  else if (auto* toggle = As<TToggleSwitch>(Comp))
    toggle->SetState(ReadBool(section, name, false) ? tssOn : tssOff);
  else if (auto* folders = As<TDirectoryListBox>(Comp)) {
    const QString folder = ReadString(section, name, QString());
    // A stored folder that no longer exists is ignored, and the list keeps its current folder.
    if (FolderExists(folder))
      folders->SetDirectory(folder);
  } else if (auto* colorDialog = As<QColorDialog>(Comp))
    colorDialog->setCurrentColor(ColorToQColor(ReadColor(name, 0)));
  else if (auto* fileDialog = As<QFileDialog>(Comp)) {
    // Only the folder of the saved file is restored, and only if it still exists.
    const QString folder = FolderOfFile(ReadString(section, name, QString()), true);
    if (FolderExists(folder))
      fileDialog->setDirectory(folder);
  } else if (auto* fontDialog = As<QFontDialog>(Comp)) {
    // Starting from the current font keeps whatever the stored entry does not set. The stored
    // colour is read but not used.
    QFont font = fontDialog->currentFont();
    TColor color = clWindowText;
    if (Read(name, font, color))
      fontDialog->setCurrentFont(font);
  } else if (auto* shape = As<TShape>(Comp))
    shape->SetBrushColor(ReadColor(name, 0));
  else
    return false;
  return true;
}

void TIniFileApp::WriteGroup(QWidget* WinCtrl) {
  // Only direct widget children are visited. Frames and deeper levels are not entered here.
  for (QWidget* child : WinCtrl->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (IsSupported(child))
      WriteComp(child);
}

void TIniFileApp::ReadGroup(QWidget* WinCtrl) {
  for (QWidget* child : WinCtrl->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (IsSupported(child))
      ReadComp(child);
}

// ---- The window's own entry -----------------------------------------------------------------

void TIniFileApp::WriteFormEntry(TForm* Form) {
  WriteFormPosition(Form);
  // The font goes under the FormFont keys of the current section, with the form's own font colour.
  Write(FormFontIdent, Form->font(), Form->FontColor());
  if (Form == ApplicationMainForm())
    WriteString(Form->Name(), QStringLiteral("LastUsedFolder"), AppData->LastUsedFolder());
}

void TIniFileApp::ReadFormEntry(TForm* Form) {
  // The warning is shown and loading then goes on as usual.
  if (Form->Menu() && Form->BorderStyle() == bsDialog)
    MessageBoxShow(Form->Name() +
                       QStringLiteral("\nThe main menu will not appear because the form is set to "
                                      "bsDialog!"),
                   ApplicationTitle(), MB_OK);
  ReadFormPosition(Form);
  QFont font = Form->font();
  TColor color = Form->FontColor();
  // Font and colour are applied only when a stored font name exists.
  if (Read(FormFontIdent, font, color)) {
    Form->setFont(font);
    Form->SetFontColor(color);
  }
  if (Form == ApplicationMainForm() && AppData)
    AppData->SetLastUsedFolder(
        ReadString(Form->Name(), QStringLiteral("LastUsedFolder"), QString()));
}

void TIniFileApp::WriteFormPosition(TForm* Form) {
  QRect bounds(Form->pos(), Form->size());
  // Prefers the normal bounds the form tracked itself. Otherwise normalGeometry, a client
  // rectangle, is shifted by the frame offset. With geometry at (108, 131) and pos at (100, 100),
  // the offset is (8, 31), so a normal rectangle at (208, 231) is saved at (200, 200).
  if (Form->WindowState() == wsMaximized) {
    // The normal bounds; the window manager may apply the state change later.
    if (Form->NormalBounds().isValid()) {
      bounds = Form->NormalBounds();
    } else if (const QRect normal = Form->normalGeometry(); normal.isValid()) {
      bounds = QRect(normal.topLeft() - (Form->geometry().topLeft() - Form->pos()), normal.size());
    }
    // This changes the live window. The state written below is read after the reset.
    Form->SetWindowState(wsNormal);
  }
  const QString section = Form->Name();
  WriteInteger(section, QStringLiteral("WindowState"), int(Form->WindowState()));
  WriteInteger(section, QStringLiteral("Top"), bounds.y());
  WriteInteger(section, QStringLiteral("Left"), bounds.x());
  WriteInteger(section, QStringLiteral("Width"), bounds.width());
  WriteInteger(section, QStringLiteral("Height"), bounds.height());
}

void TIniFileApp::ReadFormPosition(TForm* Form) {
  const QString section = Form->Name();
  const bool fixed = Form->BorderStyle() == bsNone || Form->BorderStyle() == bsDialog ||
                     Form->BorderStyle() == bsToolWindow;
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QSize screenSize = screen ? screen->geometry().size() : QSize();
  // Without a stored place a window is centred on the screen; a window placed inside another
  // keeps the place it was given there.
  const bool window = Form->isWindow();
  // Top is read before Left, Left before the size, and the window state last. The bounds are thus
  // set in the normal state, where TForm records them, before any maximising.
  if (TIniFile::ValueExists(section, QStringLiteral("Top")))
    Form->SetTop(ReadInteger(section, QStringLiteral("Top"), 0));
  else if (window)
    Form->SetTop((screenSize.height() - Form->Height()) / 2);
  if (TIniFile::ValueExists(section, QStringLiteral("Left")))
    Form->SetLeft(ReadInteger(section, QStringLiteral("Left"), 0));
  else if (window)
    Form->SetLeft((screenSize.width() - Form->Width()) / 2);
  // Fixed styles keep their designed size; only their place is restored.
  if (!fixed) {
    if (TIniFile::ValueExists(section, QStringLiteral("Width")))
      Form->SetWidth(ReadInteger(section, QStringLiteral("Width"), Form->Width()));
    if (TIniFile::ValueExists(section, QStringLiteral("Height")))
      Form->SetHeight(ReadInteger(section, QStringLiteral("Height"), Form->Height()));
  }
  // Thrown only after the place and size have already been applied.
  if (ShowPositionWarn && Form->Position() != poDesigned)
    throw Exception(QStringLiteral("Position is not 'poDesigned' for form ") + Form->Name() + u'!');
  if (TIniFile::ValueExists(section, QStringLiteral("WindowState")))
    ReadingKey(section, QStringLiteral("WindowState"), [&] {
      const qint32 state = ReadInteger(section, QStringLiteral("WindowState"), 0);
      RangeCheck(state, 0, 2);
      Form->SetWindowState(TWindowState(state));
    });
}

// ---- Fonts and colours ----------------------------------------------------------------------

void TIniFileApp::Write(const QString& Ident, const QFont& Font, TColor Color) {
  // The bare identifier gets an empty value, followed by the Name, CharSet, Color, Size and Style
  // keys.
  Write(Ident, QString());
  Write(Ident + QStringLiteral("Name"), Font.family());
  Write(Ident + QStringLiteral("CharSet"), qint32(DefaultCharSet));
  Write(Ident + QStringLiteral("Color"), qint32(Color));
  Write(Ident + QStringLiteral("Size"), qint32(FontPoints(Font)));
  Write(Ident + QStringLiteral("Style"), qint32(FontStyle(Font)));
}

bool TIniFileApp::Read(const QString& Ident, QFont& Font, TColor& Color) const {
  // The character set has no meaning for Qt's fonts and is not read.
  if (!ValueExists(Ident + QStringLiteral("Name")))
    return false;
  const FontStruct stored = TIniFileEx::Read(Ident);
  Font.setFamily(stored.Name);
  Color = stored.Color;
  if (stored.Size >= 1 && stored.Size <= MaxFontSize)
    Font.setPointSize(stored.Size);
  const quint8 style = stored.Style;
  // The style bits are decoded as FontStyle encoded them.
  Font.setBold(style & 1);
  Font.setItalic(style & 2);
  Font.setUnderline(style & 4);
  Font.setStrikeOut(style & 8);
  return true;
}

void TIniFileApp::WriteColor(const QString& Ident, TColor Value) {
  Write(Ident, ColorToString(Value));
}

TColor TIniFileApp::ReadColor(const QString& Ident, TColor Default) const {
  // A missing key returns the default, written through ColorToString and parsed back.
  return StringToColor(Read(Ident, ColorToString(Default)));
}

QString TIniFileApp::AsString() {
  // The whole text of the application's INI file.
  return ReadTextFile(TAppData::IniFile());
}

// ---- Free function --------------------------------------------------------------------------

void LoadFormStateApp(TForm* Form, TFormLoading Loading) {
  Assert(Form != nullptr);
  // The form's name selects its section.
  TIniFileApp ini(Form->Name(), QString());
  LoadFormStateWith(ini, Form, Loading);
}

void LoadFormStateWith(TIniFileApp& Ini, TForm* Form, TFormLoading Loading) {
  // Without the application data object, other forms take the main form's font first, so a font
  // stored in the file still wins.
  if (!AppData && ApplicationMainForm() && Form != ApplicationMainForm())
    Form->setFont(ApplicationMainForm()->font());
  try {
    Ini.LoadForm(Form, Loading);
    // Runs only after a successful load. A file error skips it and is only logged, and only when
    // AppData exists. Other exceptions reach the caller.
    CorrectFormPosition(*Form);
  } catch (const EIniFileException&) {
    if (AppData)
      AppData->LogWarn(QStringLiteral("Cannot load INI file: ") + Ini.FileName());
  }
}
