// The members of the application data object that need windows: window creation, the main
// window's caption and font, Restore, HideFromTaskbar and the file prompts.
#include "cbAppDataForms.h"

#include "Errors.h"
#include "cbAppIdentity.h"
#include "cbCenterControl.h"
#include "cbINIFile.h"
#include "ccIO.h"
#include "cvPathEdit.h"

namespace {

// Snap distance of windows on current desktops (the platform's value for its newer versions).
constexpr int SnapDistance = 4;

} // namespace

// ---- Window creation --------------------------------------------------------------------------

TForm* TAppData::CreateMainForm(const TFormConstructor& Make, bool MainFormOnTaskbar, bool Show,
                                TFormLoading Loading) {
  // Preconditions: the latest-dialogs switch is on, no main form exists yet, and no application
  // font has been taken.
  Assert(UseLatestCommonDialogs());
  Assert(ApplicationMainForm() == nullptr, QStringLiteral("MainForm already exists!"));
  Assert(!FFontHeld, QStringLiteral("AppData.Font already assigned!"));
  // Both switches are set before the form is constructed, so its constructor can read them.
  SetMainFormOnTaskbar(MainFormOnTaskbar);
  SetShowMainForm(Show);

  TForm* form = Make(nullptr);
  // No main form exists, as asserted above, so this form becomes the main window.
  ApplicationCreateForm(form);
  // MainFormCaption needs the main form, so it runs only after ApplicationCreateForm. The
  // temporary caption stays while settings and state load, and is reset at the end.
  MainFormCaption(QStringLiteral("Initializing..."));
  // Settings are applied before the INI state is loaded. A font restored from the file is then
  // what the captured main-form font reports.
  ApplyFormSettings(form);
  LoadFormStateApp(form, Loading);
  if (RunningFirstTime())
    RegisterUninstaller();
  // Runs after loading, so a stored place off the current screens is pulled back onto the desktop.
  CorrectFormPosition(*form);
  if (StartMinim)
    form->showMinimized();
  else if (Show)
    form->show();
  // Posted after showing; LateInit runs once the event loop starts.
  PostLateInitMessage(form);

  // Copy-data records from a second instance reach this window, and bring it back.
  if (!OnCopyData)
    OnCopyData = [](TCopyDataMessage& Msg) {
      if (TForm* main = ApplicationMainForm())
        main->CopyData(Msg);
    };
  if (!OnRestore)
    OnRestore = [this] { Restore(); };

  if (SignalInitEnd())
    Initializing = false;
  MainFormCaption(QString());
  return form;
}

TForm* TAppData::CreateForm(const TFormConstructor& Make, bool Show, TFormLoading Loading,
                            QWidget* Owner, bool Parented, bool CreateBeforeMainForm) {
  // With CreateBeforeMainForm, an ownerless form is owned by the application but never becomes
  // main. Otherwise a main form must already exist, so ApplicationCreateForm only records
  // ownership. Forms with an owner are not recorded and go with their owner.
  TForm* form = nullptr;
  if (CreateBeforeMainForm) {
    form = Make(Owner);
    if (!Owner)
      ApplicationOwnForm(form);
  } else {
    if (!ApplicationMainForm())
      throw Exception(QStringLiteral(
          "Probably you forgot to create the main form with AppData.CreateMainForm!"));
    form = Make(Owner);
    if (!Owner)
      ApplicationCreateForm(form);
  }
  // Parented only takes effect when an owner is given.
  if (Owner && Parented) {
    form->EmbedIn(Owner);
    CenterInParent(*form, *Owner);
  }
  ApplyFormSettings(form);
  LoadFormStateApp(form, Loading);
  // Shown after loading, so the restored geometry is the first one the user sees.
  if (Show)
    form->show();
  PostLateInitMessage(form);
  return form;
}

TForm* TAppData::CreateFormHidden(const TFormConstructor& Make, TFormLoading Loading,
                                  QWidget* ParentWnd) {
  return CreateForm(Make, false, Loading, ParentWnd, false, false);
}

void TAppData::CreateFormModal(const TFormConstructor& Make, TFormLoading Loading,
                               QWidget* ParentWnd) {
  // Blocks until the modal form closes. The modal result is discarded.
  CreateFormHidden(Make, Loading, ParentWnd)->ShowModal();
}

void TAppData::ApplyFormSettings(TForm* Form) {
  Assert(Form != nullptr);
  // The first main form hands over its own font: Font() then follows that widget's live font. A
  // later main form pushes its font to every form through SetFont. Other forms receive the
  // application font only once one is held.
  if (Form == ApplicationMainForm()) {
    if (!FFontHeld) {
      // The main window's font object itself: later changes of it are the application font.
      FFontOwner = Form;
      FFont = Form->font();
      FFontHeld = true;
    } else {
      SetFont(Form->font());
    }
  } else if (FFontHeld) {
    Form->setFont(Font());
  }
  Form->SetSnapBuffer(SnapDistance);
  // The range check comes before the quint8 cast, so a value above 255 throws instead of wrapping.
  // An Opacity of 200 turns blending on at 200/255, and 255 turns it off.
  RangeCheck(Opacity, 0, 255);
  Form->SetAlphaBlendValue(quint8(Opacity));
  Form->SetAlphaBlend(Opacity < 255);
}

void TAppData::MainFormCaption(const QString& Caption) {
  TForm* main = ApplicationMainForm();
  if (!main)
    return;
  QString text = AppName() + u' ' + GetVersionInfoV();
  // An empty caption leaves only the name and version; "Initializing..." is appended after " - ".
  if (!Caption.isEmpty())
    text += QStringLiteral(" - ") + Caption;
  main->SetCaption(text);
}

QFont TAppData::Font() const {
  // Once the owning widget is gone, the copy stored in FFont is returned.
  if (const auto* owner = qobject_cast<const QWidget*>(FFontOwner.data()))
    return owner->font();
  return FFont;
}

void TAppData::SetFont(const QFont& Value) {
  FFont = Value;
  // The first call only stores the font and marks it held. Later calls also set it on every screen
  // form, the main form included.
  if (!FFontHeld) {
    FFontHeld = true;
    return;
  }
  for (TForm* form : ScreenForms())
    form->setFont(Value);
}

void TAppData::Restore() {
  TForm* main = ApplicationMainForm();
  if (!main)
    return;
  // Shows a hidden window first, then clears only the minimised flag so a maximised state
  // survives, then raises and activates it.
  main->show();
  if (main->windowState() & Qt::WindowMinimized)
    main->setWindowState(main->windowState() & ~Qt::WindowMinimized);
  main->raise();
  main->activateWindow();
}

void TAppData::HideFromTaskbar() {
  TForm* main = ApplicationMainForm();
  // Acts only when the main form has no taskbar button of its own and is top-level. An embedded
  // form has no window flags to change.
  if (!main || MainFormOnTaskbar() || !main->isWindow())
    return;
  // setWindowFlag hides the widget, so a visible window is shown again.
  const bool visible = main->isVisible();
  main->setWindowFlag(Qt::Tool, true);
  if (visible)
    main->show();
}

// ---- File prompts -----------------------------------------------------------------------------

bool TAppData::PromptForFileName(QString& FileName, bool SaveDialog, const QString& Filter,
                                 const QString& DefaultExt, const QString& Title,
                                 const QString& InitialDir) {
  // An empty InitialDir falls back to AppDataFolder(false). A cancelled dialog returns false and
  // leaves FLastFolder unchanged.
  if (!ShowFileDialog(FileName, SaveDialog, Filter,
                      InitialDir.isEmpty() ? AppDataFolder(false) : InitialDir, Title, DefaultExt))
    return false;
  FLastFolder = FolderOfFile(FileName, true);
  return true;
}

bool TAppData::PromptToSaveFile(QString& FileName, const QString& Filter, const QString& DefaultExt,
                                const QString& Title) {
  // The dialog opens where the current file name points, through InitialFolderOf. A load prompt
  // passes no default extension.
  return PromptForFileName(FileName, true, Filter, DefaultExt, Title, InitialFolderOf(FileName));
}

bool TAppData::PromptToLoadFile(QString& FileName, const QString& Filter, const QString& Title) {
  return PromptForFileName(FileName, false, Filter, QString(), Title, InitialFolderOf(FileName));
}
