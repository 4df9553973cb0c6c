#include "Shell.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>

#ifdef TARN_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#endif

namespace {

// Only a windowed application on a real display may hand anything to the desktop: a test or a
// command-line run must never start a file manager or a browser.
bool DesktopAvailable() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

bool OpenWithDesktop(const QUrl& Url) {
  // Hands the address to the desktop's opener, which starts detached: nothing waits here.
  return QDesktopServices::openUrl(Url);
}

#ifdef TARN_HAVE_DBUS
enum TShowItemsResult { siShown, siNoAnswer, siUnavailable };

TShowItemsResult ShowItemsOverDBus(const QUrl& Url) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected())
    return siUnavailable;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{Url.toString(QUrl::FullyEncoded)} << QString();
  // A missing file manager is answered by the bus at once; only a file manager that is being
  // started can take long, so the wait is short and a late one counts as no answer (it may still
  // show the file, so the folder is not opened a second time).
  const QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
  if (reply.type() == QDBusMessage::ReplyMessage)
    return siShown;
  const QDBusError::ErrorType error = QDBusError(reply).type();
  if (error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut)
    return siNoAnswer;
  return siUnavailable;
}
#endif

bool DefaultShellHook(const RShellRequest& Request) {
  if (!DesktopAvailable())
    return false;
  if (Request.Action == saOpen)
    return OpenWithDesktop(Request.Url);
#ifdef TARN_HAVE_DBUS
  switch (ShowItemsOverDBus(Request.Url)) {
  case siShown:
    return true;
  case siNoAnswer:
    return false;
  case siUnavailable:
    break;
  }
#endif
  const QString folder = QFileInfo(Request.Url.toLocalFile()).absolutePath();
  return OpenWithDesktop(QUrl::fromLocalFile(folder));
}

} // namespace

TShellHookSlot& ShellHookSlot() {
  static TShellHookSlot slot(DefaultShellHook);
  return slot;
}

TShellHook SetShellHook(TShellHook Hook) {
  return ShellHookSlot().Set(std::move(Hook));
}

bool ShellOpenUrl(const QUrl& Url) {
  if (Url.isEmpty() || !Url.isValid())
    return false;
  return ShellHookSlot()(RShellRequest{saOpen, Url});
}

bool ShellOpenFolder(const QString& Folder) {
  if (Folder.isEmpty())
    return false;
  return ShellOpenUrl(QUrl::fromLocalFile(QFileInfo(Folder).absoluteFilePath()));
}

bool ShellShowItem(const QString& Path) {
  if (Path.isEmpty())
    return false;
  const QFileInfo info(Path);
  if (!info.exists() && !info.isSymLink())
    return false;
  return ShellHookSlot()(RShellRequest{saShowItem, QUrl::fromLocalFile(info.absoluteFilePath())});
}

TShellCapture::TShellCapture(bool Result)
    : FResult(Result), FScope(ShellHookSlot(), [this](const RShellRequest& Request) {
        FRequests.push_back(Request);
        return FResult;
      }) {}
