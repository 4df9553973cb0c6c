#pragma once
// Windows: TForm, the base of every window of the system, TFrame, and the pieces of the
// platform's application object that concern windows (the main window, the list of windows,
// the late-initialization message, the taskbar and show switches, the tooltips).
//
// A form is a top-level QWidget. Its Name is its objectName, which names its section in the INI
// file. Left and Top are the frame's position (QWidget::pos), Width and Height its client size,
// so that a saved and restored geometry comes back the same. The owner given to the
// constructor keeps the window (it is destroyed with its owner and stays above it) but does not
// embed it; Parented windows of the application data object are embedded with EmbedIn.

#include "Graphics.h"
#include "cbAppData.h"

#include <QEvent>
#include <QEventLoop>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>

#include <QMenuBar>

// The message that the application data object posts to every window it creates; the window
// handles it once the event loop runs (LateInit). Both of the platform's parameters are 0.
constexpr QEvent::Type LateInitMessage = QEvent::Type(37479);

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TPosition {
  poDesigned,
  poDefault,
  poDefaultPosOnly,
  poDefaultSizeOnly,
  poScreenCenter,
  poDesktopCenter,
  poMainFormCenter,
  poOwnerFormCenter
};
enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TCloseAction { caNone, caHide, caFree, caMinimize };

// Results of ShowModal.
constexpr int mrNone = 0;
constexpr int mrOk = 1;
constexpr int mrCancel = 2;

class TForm : public QWidget {
  Q_OBJECT
public:
  explicit TForm(QWidget* Owner = nullptr);
  ~TForm() override;

  QString Name() const { return objectName(); }
  void SetName(const QString& Value) { setObjectName(Value); }
  QString Caption() const { return windowTitle(); }
  void SetCaption(const QString& Value) { setWindowTitle(Value); }

  // The owner given at construction (null: the application).
  QWidget* Owner() const { return FOwner; }
  // Places the window inside Parent as a child widget (no longer a window of its own).
  void EmbedIn(QWidget* Parent);

  // Fixed size for bsNone, bsDialog and bsToolWindow.
  TFormBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TFormBorderStyle Value);
  // Only poDesigned windows may have their geometry restored from the INI file.
  TPosition Position() const { return FPosition; }
  void SetPosition(TPosition Value) { FPosition = Value; }
  TWindowState WindowState() const;
  void SetWindowState(TWindowState Value);
  // The frame's place (Left, Top) and the client size the window last had in its normal state
  // (neither maximised nor minimised): what a maximised window comes back to. Invalid before the
  // window was placed in that state.
  QRect NormalBounds() const { return FNormalBounds; }

  int Left() const { return x(); }
  int Top() const { return y(); }
  int Width() const { return width(); }
  int Height() const { return height(); }
  void SetLeft(int Value) { move(Value, y()); }
  void SetTop(int Value) { move(x(), Value); }
  void SetWidth(int Value) { resize(Value, height()); }
  void SetHeight(int Value) { resize(width(), Value); }

  // The window's main menu, when it has one (not owned by this property).
  QMenuBar* Menu() const { return FMenu; }
  void SetMenu(QMenuBar* Value) { FMenu = Value; }

  // The colour of the window's font (0x00BBGGRR or a system colour); it paints the window's
  // text roles.
  TColor FontColor() const { return FFontColor; }
  void SetFontColor(TColor Value);

  // Distance at which the window snaps to the desktop's edges. Stored for the window manager,
  // which does the snapping on this platform.
  int SnapBuffer() const { return FSnapBuffer; }
  void SetSnapBuffer(int Value) { FSnapBuffer = Value; }
  // The window's opacity: AlphaBlendValue (0 transparent .. 255 opaque) while AlphaBlend is on.
  bool AlphaBlend() const { return FAlphaBlend; }
  void SetAlphaBlend(bool Value);
  quint8 AlphaBlendValue() const { return FAlphaBlendValue; }
  void SetAlphaBlendValue(quint8 Value);

  // Shows the window modally and returns its ModalResult once it is hidden or closed (mrCancel
  // when it was closed without one).
  int ShowModal();
  int ModalResult() const { return FModalResult; }
  // A result other than mrNone closes a modal window.
  void SetModalResult(int Value);

  // What closing the window does; caHide unless OnClose (or an override of FormClose) says
  // otherwise. Closing the main window ends the application.
  std::function<void(TCloseAction& Action)> OnClose;
  // Late initialization, when LateInitMessage arrives.
  std::function<void()> OnLateInit;

  // A copy-data record that reached this instance, when this is the main window; set
  // Msg.Result to answer it. The default does nothing.
  virtual void CopyData(TCopyDataMessage& Msg);

protected:
  // Runs OnLateInit.
  virtual void LateInit();
  // Runs OnClose.
  virtual void FormClose(TCloseAction& Action);

  bool event(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void hideEvent(QHideEvent* Event) override;
  void moveEvent(QMoveEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

private:
  void ApplyOpacity();
  void NoteNormalBounds();
  // Ends the loop of ShowModal, handing it the result.
  void EndModal();

  QPointer<QWidget> FOwner;
  QPointer<QMenuBar> FMenu;
  TFormBorderStyle FBorderStyle = bsSizeable;
  TPosition FPosition = poDesigned;
  TColor FFontColor;
  int FSnapBuffer = 10;
  bool FAlphaBlend = false;
  quint8 FAlphaBlendValue = 255;
  int FModalResult = mrNone;
  bool FModal = false;
  QEventLoop* FModalLoop = nullptr;
  int* FModalResultOut = nullptr;
  QRect FNormalBounds;
};

// A reusable group of controls placed on a form; the components inside it are stored in the
// INI section named after the frame.
class TFrame : public QWidget {
  Q_OBJECT
public:
  explicit TFrame(QWidget* Parent = nullptr) : QWidget(Parent) {}
  QString Name() const { return objectName(); }
  void SetName(const QString& Value) { setObjectName(Value); }
};

// ---- The application's windows ------------------------------------------------------------

// The main window: the first form made through ApplicationCreateForm; null when there is none
// or it was destroyed.
TForm* ApplicationMainForm();
// Every form that exists, in creation order.
QList<TForm*> ScreenForms();
// The application owns the window: FreeApplicationForms destroys it.
void ApplicationOwnForm(TForm* Form);
// The platform's form creation: the application owns the window, and the first window made so
// becomes the main window.
void ApplicationCreateForm(TForm* Form);
// Destroys the windows the application owns, the newest first, as at the end of the program
// (a window saves its state in its destructor while the application data object still exists).
void FreeApplicationForms();

// Whether the main window has the taskbar button (on) or the application has one of its own.
bool MainFormOnTaskbar();
void SetMainFormOnTaskbar(bool Value);
// Whether the program shows its main window when it starts.
bool ShowMainForm();
void SetShowMainForm(bool Value);

// File dialogs in the newest style of the platform (on by default). Kept as a process-wide
// switch; the window creation insists on it.
bool UseLatestCommonDialogs();
void SetUseLatestCommonDialogs(bool Value);

// Posts LateInitMessage to the window; it arrives once the event loop runs.
void PostLateInitMessage(QObject* Form);

// Makes the application's tooltips follow its hint settings (hide pause and colour, see
// Application.h): each tooltip shows for ApplicationHintHidePause milliseconds. Every form calls
// it; calling it again does nothing.
void ApplyApplicationHints();
