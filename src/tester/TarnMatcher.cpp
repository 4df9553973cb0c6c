// tarn-matcher: the program's start. Makes the application data object, lets it create and show
// the tester window (and the hidden log window), and runs the event loop until the window is
// closed; then the windows go first (each saves its state), the application data object last.

#include "CommandGuard.h"
#include "Dialogs.h"
#include "LogForm.h"
#include "TesterForm.h"
#include "cbAppData.h"
#include "cbAppDataForms.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>

#include <csignal>
#include <unistd.h>

namespace {

// Ctrl+C in the terminal that started the program, or the session's end, closes the program as
// closing its window does, so that the windows still save their state.
int QuitPipe[2] = {-1, -1};

void RequestQuit(int /*Signal*/) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(QuitPipe[1], &byte, 1);
}

void QuitOnSignals() {
  if (pipe(QuitPipe) != 0)
    return;
  auto* notifier = new QSocketNotifier(QuitPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char byte;
    [[maybe_unused]] const ssize_t read = ::read(QuitPipe[0], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = RequestQuit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal, &action, nullptr);
}

QIcon ProgramIcon() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/tarn-matcher/icon-%1.png").arg(size), QSize(size, size));
  return icon;
}

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setWindowIcon(ProgramIcon());
  // The desktop entry the install writes: the window manager finds the icon and name by it.
  QGuiApplication::setDesktopFileName(QStringLiteral("tarn-matcher"));
  InstallQtMessageBox();
  QuitOnSignals();

  int result = 1;
  try {
    AppData = new TAppData(QStringLiteral(TARN_APP_NAME), QString(), true, false);
    AppData->CreateMainForm(frmTester, true, true, flPosOnly);
    AppData->CreateFormHidden(frmLog, flPosOnly);
    result = QApplication::exec();
  } catch (const std::exception& error) {
    ShowException(error);
  }
  FreeApplicationForms();
  frmTester = nullptr;
  frmLog = nullptr;
  delete AppData;
  AppData = nullptr;
  return result;
}
