/*
 * Turns a top-level QWidget into a form with property-style accessors, and keeps one process-wide
 * record of windows that every form and free function here shares. Each form adds itself to that
 * record when constructed and removes itself when destroyed. ShowModal runs a nested QEventLoop,
 * and EndModal ends it from a hide, a destructor or a later ShowModal step, handing the result
 * back through a pointer to a local. closeEvent turns the TCloseAction chosen by FormClose into
 * ignoring, minimising, hiding or deferred deletion, and quits the application when the main form
 * closes. The first form created after the application object exists installs a tooltip filter
 * that applies the current hint settings at each tooltip.
 */
#include "Forms.h"

#include "Application.h"
#include "ColorNames.h"
#include "Errors.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QPalette>
#include <QToolTip>

namespace {

// One instance, reached only through Windows(), backs every form and every application-level
// function below. Owned and Main are QPointers, so a form deleted elsewhere reads as null instead
// of dangling. All holds raw pointers and depends on ~TForm removing each entry.
struct TApplicationWindows {
  QList<TForm*> All;            // every live form, in creation order
  QList<QPointer<TForm>> Owned; // the forms the application destroys at the end
  QPointer<TForm> Main;         // the main window
  bool OnTaskbar = false;       // MainFormOnTaskbar
  bool ShowMain = true;         // ShowMainForm
  bool LatestDialogs = true;    // UseLatestCommonDialogs
  QPointer<QObject> HintFilter; // the tooltip filter, once installed
};

// A function-local static is built on first use, so forms constructed during static initialisation
// in other translation units still find it.
TApplicationWindows& Windows() {
  static TApplicationWindows windows;
  return windows;
}

// Gives every tooltip the application's hide pause and colour at the moment it shows, so that a
// change of the settings reaches the next tooltip.
class THintFilter : public QObject {
public:
  using QObject::QObject;

protected:
  // Always returns false, so the tooltip event still reaches the widget and shows as usual; the
  // filter only adjusts settings first. QToolTip::setPalette is global, so the colour applies to
  // whichever tooltip shows next.
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::ToolTip)
      if (auto* widget = qobject_cast<QWidget*>(Watched)) {
        widget->setToolTipDuration(ApplicationHintHidePause());
        QPalette palette = QToolTip::palette();
        palette.setColor(QPalette::ToolTipBase, ColorToQColor(ApplicationHintColor()));
        QToolTip::setPalette(palette);
      }
    return false;
  }
};

} // namespace

// ---- TForm ------------------------------------------------------------------------------------

TForm::TForm(QWidget* Owner) : QWidget(Owner, Qt::Window), FOwner(Owner), FFontColor(clWindowText) {
  // Registering comes first. ApplyApplicationHints does nothing until a QCoreApplication exists,
  // so the first form made after that installs the filter.
  Windows().All.append(this);
  ApplyApplicationHints();
}

TForm::~TForm() {
  // EndModal follows so that a ShowModal still waiting on this form returns. ShowModal then finds
  // its QPointer null and takes the result written here.
  Windows().All.removeOne(this);
  EndModal();
}

void TForm::EmbedIn(QWidget* Parent) {
  // Qt::Widget replaces the window flags, so the form stops being a top-level window. Qt hides a
  // widget whose parent changes, so it has to be shown again.
  setParent(Parent, Qt::Widget);
}

void TForm::SetBorderStyle(TFormBorderStyle Value) {
  // The style is stored even while embedded; the flags are only applied to a top-level window.
  FBorderStyle = Value;
  if (!isWindow())
    return;
  Qt::WindowFlags flags = Qt::Window;
  switch (Value) {
  case bsNone:
    flags |= Qt::FramelessWindowHint;
    break;
  case bsDialog:
    flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    break;
  case bsToolWindow:
  case bsSizeToolWin:
    flags = Qt::Tool;
    break;
  case bsSingle:
  case bsSizeable:
    break;
  }
  // setWindowFlags hides the widget, so a window that was visible is shown again afterwards.
  const bool visible = isVisible();
  setWindowFlags(flags);
  if (visible)
    show();
}

TWindowState TForm::WindowState() const {
  const Qt::WindowStates state = windowState();
  // Minimised is tested first, so a window minimised from the maximised state, which keeps both
  // flags, reports wsMinimized.
  if (state & Qt::WindowMinimized)
    return wsMinimized;
  if (state & Qt::WindowMaximized)
    return wsMaximized;
  return wsNormal;
}

void TForm::SetWindowState(TWindowState Value) {
  // Each case clears only the opposite flag, so other state bits such as full screen or active
  // survive. wsNormal clears both.
  switch (Value) {
  case wsNormal:
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    break;
  case wsMinimized:
    setWindowState((windowState() & ~Qt::WindowMaximized) | Qt::WindowMinimized);
    break;
  case wsMaximized:
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
    break;
  }
}

void TForm::SetFontColor(TColor Value) {
  // Kept for WriteFormEntry, which saves it as the font colour. The palette below is only how it
  // is shown.
  FFontColor = Value;
  QPalette palette = this->palette();
  const QColor color = ColorToQColor(Value);
  // Disabled controls keep their own, paler text: a disabled button must look disabled.
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
      palette.setColor(group, role, color);
  setPalette(palette);
}

void TForm::SetAlphaBlend(bool Value) {
  FAlphaBlend = Value;
  ApplyOpacity();
}

void TForm::SetAlphaBlendValue(quint8 Value) {
  FAlphaBlendValue = Value;
  ApplyOpacity();
}

void TForm::ApplyOpacity() {
  // The division is done in double: a value of 128 gives about 0.502, while integer division would
  // give 0.
  setWindowOpacity(FAlphaBlend ? FAlphaBlendValue / 255.0 : 1.0);
}

int TForm::ShowModal() {
  // A second ShowModal on a form that is already modal, or on a visible form, throws instead of
  // nesting loops.
  if (isVisible() || FModal)
    throw EInvalidOperation(QStringLiteral("Cannot make a visible window modal"));
  // The form may be destroyed inside the loop by a caFree close. The QPointer detects this, and
  // the result goes to the local `result` through FModalResultOut rather than to a member.
  QPointer<TForm> self(this);
  QEventLoop loop;
  int result = mrNone;
  FModalResult = mrNone;
  FModal = true;
  FModalLoop = &loop;
  FModalResultOut = &result;
  setWindowModality(Qt::ApplicationModal);
  show();
  // show() can already run EndModal, for example through a hide or a close during showing, which
  // nulls FModalLoop. exec() would then wait for a quit that never comes.
  if (FModalLoop)
    loop.exec(QEventLoop::DialogExec);
  if (!self) // freed by its close action
    return result == mrNone ? mrCancel : result;
  // Does nothing if the loop was ended by EndModal. Otherwise it clears the pointers to `loop` and
  // `result` before these locals go out of scope.
  EndModal();
  FModal = false;
  setWindowModality(Qt::NonModal);
  if (FModalResult == mrNone)
    FModalResult = mrCancel;
  return FModalResult;
}

void TForm::EndModal() {
  // The guard makes repeated calls harmless: a hide followed by destruction ends the loop only
  // once.
  if (!FModalLoop)
    return;
  *FModalResultOut = FModalResult;
  FModalLoop->quit();
  FModalLoop = nullptr;
  FModalResultOut = nullptr;
}

void TForm::SetModalResult(int Value) {
  FModalResult = Value;
  if (!FModal || Value == mrNone)
    return;
  // close() runs closeEvent at once. With caHide or caFree the window hides, hideEvent calls
  // EndModal, and the loop gets Value. With caNone or caMinimize it stays visible, since a
  // minimised window still counts as visible.
  close();
  // A close action of caNone keeps the window open: the result is taken back.
  if (isVisible())
    FModalResult = mrNone;
}

void TForm::CopyData(TCopyDataMessage& /*Msg*/) {}

void TForm::LateInit() {
  if (OnLateInit)
    OnLateInit();
}

void TForm::FormClose(TCloseAction& Action) {
  if (OnClose)
    OnClose(Action);
}

bool TForm::event(QEvent* Event) {
  // The message is consumed here and never reaches QWidget::event.
  if (Event->type() == LateInitMessage) {
    LateInit();
    return true;
  }
  return QWidget::event(Event);
}

void TForm::closeEvent(QCloseEvent* Event) {
  // caHide is the default when neither OnClose nor an override of FormClose changes it.
  TCloseAction action = caHide;
  FormClose(action);
  switch (action) {
  // caNone and caMinimize return before the main-form check, so a main window that refuses to
  // close does not end the application.
  case caNone:
    Event->ignore();
    return;
  case caMinimize:
    Event->ignore();
    showMinimized();
    return;
  case caHide:
    Event->accept();
    break;
  case caFree:
    Event->accept();
    // Deletion is deferred, so the form outlives this handler. The main-form comparison below
    // still sees a live pointer.
    deleteLater();
    break;
  }
  if (this == ApplicationMainForm())
    QCoreApplication::quit();
}

void TForm::moveEvent(QMoveEvent* Event) {
  QWidget::moveEvent(Event);
  // Runs after the base handler on every move and resize, so FNormalBounds follows the window
  // while it is neither maximised nor minimised.
  NoteNormalBounds();
}

void TForm::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  NoteNormalBounds();
}

void TForm::NoteNormalBounds() {
  // Measured in the normal state itself: a maximised frame may lack the border of a normal one,
  // so the normal place worked out from a maximised window lands a border's width off.
  if (isWindow() &&
      !(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
    FNormalBounds = QRect(pos(), size());
}

void TForm::hideEvent(QHideEvent* Event) {
  QWidget::hideEvent(Event);
  // A non-spontaneous hide comes from hide() or close() and ends the modal loop. A hide caused by
  // the window system, such as minimising, does not.
  if (FModal && !Event->spontaneous())
    EndModal();
}

// ---- The application's windows ------------------------------------------------------------

TForm* ApplicationMainForm() {
  // The QPointer converts to null once the main form has been destroyed.
  return Windows().Main;
}

QList<TForm*> ScreenForms() {
  // Returns a copy, so forms created or destroyed while a caller iterates do not disturb the loop.
  return Windows().All;
}

void ApplicationOwnForm(TForm* Form) {
  // No duplicate check is needed for deletion. After the first delete, any second QPointer to the
  // same form is null and skipped.
  Windows().Owned.append(Form);
}

void ApplicationCreateForm(TForm* Form) {
  ApplicationOwnForm(Form);
  // A form becomes main only when there is none, or when the previous main form has been
  // destroyed.
  if (!Windows().Main)
    Windows().Main = Form;
}

void FreeApplicationForms() {
  QList<QPointer<TForm>>& owned = Windows().Owned;
  while (!owned.isEmpty()) {
    // Taking from the end destroys the newest first. Each entry leaves the list before its delete
    // runs. A form already destroyed, for example with its owner, gives null, and deleting null
    // does nothing.
    const QPointer<TForm> form = owned.takeLast();
    delete form.data();
  }
}

bool MainFormOnTaskbar() {
  return Windows().OnTaskbar;
}

void SetMainFormOnTaskbar(bool Value) {
  Windows().OnTaskbar = Value;
}

bool ShowMainForm() {
  return Windows().ShowMain;
}

void SetShowMainForm(bool Value) {
  Windows().ShowMain = Value;
}

bool UseLatestCommonDialogs() {
  return Windows().LatestDialogs;
}

void SetUseLatestCommonDialogs(bool Value) {
  Windows().LatestDialogs = Value;
}

void PostLateInitMessage(QObject* Form) {
  // Reserved, so that no other part of the program is handed the same event number.
  [[maybe_unused]] static const int reserved = QEvent::registerEventType(LateInitMessage);
  // Qt takes ownership of the posted event and delivers it through the event queue, so LateInit
  // runs only once the loop processes it.
  QCoreApplication::postEvent(Form, new QEvent(LateInitMessage));
}

void ApplyApplicationHints() {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object there is nothing to filter yet, so a later form's constructor
  // tries again.
  if (!app || Windows().HintFilter)
    return;
  // The filter is parented to the application and dies with it. The QPointer then reads null, so a
  // later call would install a new one.
  auto* filter = new THintFilter(app);
  app->installEventFilter(filter);
  Windows().HintFilter = filter;
}
