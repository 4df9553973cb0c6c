// The process-level services of the application data object: single instance, start at log-on,
// restart, self-delete, priority and the registry records.
#include "cbAppData.h"

#include "Application.h"
#include "Errors.h"
#include "Priority.h"
#include "Registry.h"
#include "cbAppDataInternal.h"
#include "cbAppIdentity.h"
#include "cbRegistry.h"
#include "ccIO.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTimer>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Starting processes ------------------------------------------------------------------------

bool DefaultProcessStart(const RProcessStart& Process) {
  QString program = Process.Program;
  QStringList arguments = Process.Arguments;
  if (Process.LowestPriority) {
    const QString nice = QStandardPaths::findExecutable(QStringLiteral("nice"));
    if (!nice.isEmpty()) {
      arguments.prepend(program);
      arguments = QStringList{QStringLiteral("-n"), QStringLiteral("19")} + arguments;
      program = nice;
    }
  }
  QProcess process;
  process.setProgram(program);
  process.setArguments(arguments);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached();
}

// ---- Single instance ---------------------------------------------------------------------------

constexpr int TagSize = 4;
constexpr int HeaderSize = 8;               // tag and byte count
constexpr quint32 MaxRecordBytes = 1 << 24; // far above any command line
constexpr int ConnectTimeoutMs = 2000;
constexpr int AnswerTimeoutMs = 10000;
constexpr int ServeTimeoutMs = 10000;
constexpr qint32 AnswerTaken = 2006;

// The other end of a connected local socket runs as this user: a record is neither taken from
// nor handed to another user's process.
bool PeerIsThisUser(qintptr Descriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (Descriptor < 0 ||
      getsockopt(int(Descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
    return false;
  return credentials.uid == geteuid();
}

// The folder of the sockets: the user's private runtime folder where there is one.
QString SocketFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) {
    struct stat st {};
    if (stat(QFile::encodeName(runtime).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid())
      return runtime;
  }
  return QDir::tempPath();
}

// A connection to the live instance at Path, or null when none answers there or it runs as
// another user.
std::unique_ptr<QLocalSocket> ConnectToInstance(const QString& Path) {
  if (!QFileInfo::exists(Path))
    return nullptr;
  auto socket = std::make_unique<QLocalSocket>();
  socket->connectToServer(Path);
  if (!socket->waitForConnected(ConnectTimeoutMs) || !PeerIsThisUser(socket->socketDescriptor()))
    return nullptr;
  return socket;
}

TCopyDataMessage MakeRecord(quint32 Tag, const QString& Text) {
  TCopyDataMessage msg;
  msg.Tag = Tag;
  msg.ByteCount = CheckedMul(RangeCast<quint32>(Text.size()), quint32(2));
  msg.Data.resize(msg.ByteCount);
  char* out = msg.Data.data();
  for (const QChar c : Text) {
    qToLittleEndian<quint16>(c.unicode(), out);
    out += 2;
  }
  return msg;
}

// One single-quoted shell word whatever the text holds.
QString ShellQuote(const QString& Text) {
  QString quoted = Text;
  quoted.replace(u'\'', QStringLiteral("'\\''"));
  return u'\'' + quoted + u'\'';
}

QString VexalonKey(const QString& App) {
  return QStringLiteral("Software\\Vexalon\\") + App;
}

} // namespace

TProcessStartHookSlot& ProcessStartHookSlot() {
  static TProcessStartHookSlot slot(DefaultProcessStart);
  return slot;
}

bool StartDetachedProcess(const RProcessStart& Process) {
  return ProcessStartHookSlot()(Process);
}

TProcessStartHook SetProcessStartHook(TProcessStartHook Hook) {
  return ProcessStartHookSlot().Set(std::move(Hook));
}

TProcessStartCapture::TProcessStartCapture(bool Result)
    : FResult(Result), FScope(ProcessStartHookSlot(), [this](const RProcessStart& Process) {
        FStarts.push_back(Process);
        return FResult;
      }) {}

void RequestApplicationQuit() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

// ---- TInstanceServer ---------------------------------------------------------------------------

TInstanceServer::TInstanceServer(TAppData& Owner) : FOwner(Owner) {}

TInstanceServer::~TInstanceServer() {
  if (FServer)
    FServer->close(); // removes the socket file
}

bool TInstanceServer::Listen(const QString& Path) {
  // Two instances starting together must not both find the socket stale and take turns
  // replacing it.
  QLockFile guard(Path + QStringLiteral(".lock"));
  guard.tryLock(ConnectTimeoutMs);

  if (QFileInfo::exists(Path) || QFileInfo(Path).isSymLink()) {
    if (ConnectToInstance(Path))
      return false;
    // Nobody answers: the socket of a killed instance.
    if (!QLocalServer::removeServer(Path))
      return false;
  }
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(Path))
    return false;
  QObject::connect(server.get(), &QLocalServer::newConnection, server.get(), [this] { Accept(); });
  FServer = std::move(server);
  FPath = Path;
  return true;
}

void TInstanceServer::Accept() {
  while (QLocalSocket* socket = FServer->nextPendingConnection()) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!PeerIsThisUser(socket->socketDescriptor())) {
      socket->abort();
      continue;
    }
    Serve(socket);
  }
}

void TInstanceServer::Serve(QLocalSocket* Socket) {
  struct TState {
    QByteArray Buffer;
    bool Done = false;
  };
  auto state = std::make_shared<TState>();
  // A sender that never completes its record is dropped.
  QTimer::singleShot(ServeTimeoutMs, Socket, [Socket] { Socket->abort(); });
  const auto receive = [this, Socket, state] {
    if (state->Done)
      return;
    state->Buffer += Socket->readAll();
    if (state->Buffer.size() < HeaderSize)
      return;
    const quint32 count = qFromLittleEndian<quint32>(state->Buffer.constData() + TagSize);
    if (count > MaxRecordBytes) {
      state->Done = true;
      Socket->abort();
      return;
    }
    if (quint64(state->Buffer.size()) < quint64(HeaderSize) + count)
      return;
    state->Done = true;
    TCopyDataMessage msg;
    msg.Tag = qFromLittleEndian<quint32>(state->Buffer.constData());
    msg.ByteCount = count;
    msg.Data = state->Buffer.mid(HeaderSize, count);
    state->Buffer.clear();
    Deliver(msg);
    char answer[4];
    qToLittleEndian<qint32>(msg.Result, answer);
    Socket->write(answer, sizeof answer);
    Socket->flush();
    Socket->disconnectFromServer(); // after the answer has been written
  };
  QObject::connect(Socket, &QLocalSocket::readyRead, Socket, receive);
  if (Socket->bytesAvailable() > 0)
    receive();
}

void TInstanceServer::Deliver(TCopyDataMessage& Msg) {
  Msg.Result = 0;
  if (!FOwner.OnCopyData)
    return;
  // The handler runs inside the event loop, which must not be left by an error.
  try {
    FOwner.OnCopyData(Msg);
  } catch (const Exception& e) {
    AppLog(lvErrors, e.Describe());
  } catch (const std::exception& e) {
    AppLog(lvErrors, QString::fromLocal8Bit(e.what()));
  }
}

// ---- Single instance ---------------------------------------------------------------------------

QString TAppData::SingleInstanceServerName(const QString& ClassName) {
  // Class names compare without regard to case. The readable part is only a help for whoever
  // lists the folder; the hash keeps names apart that it folds together.
  const QString folded = ClassName.toLower();
  QString readable;
  for (const QChar c : folded.left(32))
    readable += (c.unicode() < 128 && (c.isLetterOrNumber() || c == u'-' || c == u'.')) ? c : u'_';
  const QString hash = QString::fromLatin1(
      QCryptographicHash::hash(folded.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  const QString user = QString::number(geteuid());
  // A socket path has room for 107 bytes.
  constexpr int MaxPathBytes = 100;
  for (const QString& folder : {SocketFolder(), QStringLiteral("/tmp")}) {
    const QString full = folder + QStringLiteral("/tarn-%1-%2-%3.sock").arg(user, readable, hash);
    if (QFile::encodeName(full).size() <= MaxPathBytes)
      return full;
    const QString shortName = folder + QStringLiteral("/tarn-%1-%2.sock").arg(user, hash);
    if (QFile::encodeName(shortName).size() <= MaxPathBytes)
      return shortName;
  }
  return QStringLiteral("/tmp/tarn-%1-%2.sock").arg(user, hash);
}

bool TAppData::SetSingleInstanceName() {
  Assert(FSingleInstClassName.size() < 64,
         QStringLiteral("The single-instance name must be shorter than 64 characters: ") +
             FSingleInstClassName);
  if (FInstanceServer)
    return true;
  auto server = std::make_unique<TInstanceServer>(*this);
  if (!server->Listen(SingleInstanceServerName(FSingleInstClassName)))
    return false;
  FInstanceServer = std::move(server);
  return true;
}

bool TAppData::InstanceRunning() const {
  const QString path = SingleInstanceServerName(FSingleInstClassName);
  if (FInstanceServer && FInstanceServer->Path() == path)
    return true;
  return ConnectToInstance(path) != nullptr;
}

void TAppData::ResurectInstance(const QString& CommandLine) const {
  const QString path = SingleInstanceServerName(FSingleInstClassName);
  TCopyDataMessage msg = MakeRecord(CopyDataID, CommandLine);
  // The registered instance is this process: its handler runs at once, as a message sent to a
  // window of the calling thread does.
  if (FInstanceServer && FInstanceServer->Path() == path) {
    FInstanceServer->Deliver(msg);
    return;
  }
  const std::unique_ptr<QLocalSocket> socket = ConnectToInstance(path);
  if (!socket)
    return;
  char header[HeaderSize];
  qToLittleEndian<quint32>(msg.Tag, header);
  qToLittleEndian<quint32>(msg.ByteCount, header + TagSize);
  socket->write(header, HeaderSize);
  socket->write(msg.Data);
  while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(AnswerTimeoutMs)) {
  }
  // Wait for the answer, as the sender of a message does; what it says is not examined.
  while (socket->state() == QLocalSocket::ConnectedState && socket->bytesAvailable() < 4 &&
         socket->waitForReadyRead(AnswerTimeoutMs)) {
  }
  socket->abort();
}

bool TAppData::ExtractData(TCopyDataMessage& Msg, QString& Text) {
  Text.clear();
  if (Msg.Tag != CopyDataID)
    return false;
  bool result = false;
  if (Msg.ByteCount > 0) {
    // Never past the bytes that actually arrived.
    const qsizetype units = qMin<qsizetype>(Msg.ByteCount / 2, Msg.Data.size() / 2);
    Text.resize(units);
    for (qsizetype i = 0; i < units; ++i)
      Text[i] = QChar(qFromLittleEndian<quint16>(Msg.Data.constData() + 2 * i));
    Msg.Result = AnswerTaken;
    result = true;
  }
  if (OnRestore)
    OnRestore();
  return result;
}

// ---- Start-up and process ----------------------------------------------------------------------

bool TAppData::RunFileAtWinStartUp(const QString& FilePath, bool Active) {
  try {
    TRegistry reg(KEY_ALL_ACCESS);
    reg.SetLazyWrite(true);
    if (!reg.OpenKey(u'\\' + TRegistry::RunKeyPath(), true))
      return false;
    const QString name = NameWithoutExt(FilePath);
    if (Active)
      reg.WriteString(name, u'"' + FilePath + u'"');
    else
      // A missing entry is no error (the answer does not tell it from a refused removal).
      (void)reg.DeleteValue(name);
    reg.CloseKey();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TAppData::RunSelfAtWinStartUp(bool Active) {
  return RunFileAtWinStartUp(ApplicationExeName(), Active);
}

void TAppData::Restart() {
  // The program ends either way: a restart that cannot start is a plain quit.
  (void)StartDetachedProcess({ApplicationExeName(), {}, false});
  RequestApplicationQuit();
}

QString TAppData::SelfDeleteScript(const QString& ExePath, const QString& ScriptPath) {
  // Deleting a running program's file is allowed here, so the loop normally ends at once; it
  // retries for a minute in case the file is busy, since a file that cannot be deleted must
  // not keep the script alive for ever.
  return QStringLiteral("#!/bin/sh\n"
                        "exe=%1\n"
                        "script=%2\n"
                        "tries=0\n"
                        "while :; do\n"
                        "  rm -f -- \"$exe\" 2>/dev/null\n"
                        "  if [ ! -e \"$exe\" ] && [ ! -L \"$exe\" ]; then break; fi\n"
                        "  tries=$((tries + 1))\n"
                        "  if [ \"$tries\" -ge 60 ]; then break; fi\n"
                        "  sleep 1\n"
                        "done\n"
                        "rm -f -- \"$script\"\n")
      .arg(ShellQuote(ExePath), ShellQuote(ScriptPath));
}

void TAppData::SelfDelete() {
  // A name of its own in the shared temporary folder, so that nobody can have prepared the file
  // the script is written to.
  QTemporaryFile script(TempFolder() + AppShortName() + QStringLiteral("-XXXXXX.sh"));
  script.setAutoRemove(false);
  if (script.open()) {
    const QString path = script.fileName();
    const QByteArray text = SelfDeleteScript(ApplicationExeName(), path).toUtf8();
    const bool written = script.write(text) == text.size() && script.flush();
    script.close();
    if (!written || !StartDetachedProcess({QStringLiteral("/bin/sh"), {path}, true}))
      QFile::remove(path);
  }
  RequestApplicationQuit();
}

void TAppData::SetMaxPriority() {
  RaiseProcessPriority();
}

bool TAppData::RunningHome() {
  const QString exe = ApplicationExeName();
  return QFileInfo(FolderOfFile(exe, true) + NameWithoutExt(exe) + QStringLiteral(".cpp")).isFile();
}

bool TAppData::BetaTesterMode() const {
  const QString name = QStringLiteral("betatester");
  return QFileInfo(SysDir() + name).isFile() || QFileInfo(CurFolder() + name).isFile();
}

// ---- Registry records --------------------------------------------------------------------------

// The registry records are a courtesy to other programs: a record that cannot be written is not
// an error of this one.
void TAppData::WriteAppDataFolder() {
  (void)RegWriteString(HKEY_CURRENT_USER, VexalonKey(AppName()), QStringLiteral("App data path"),
                       AppDataFolder(false), true);
}

void TAppData::WriteInstalationFolder() {
  (void)RegWriteString(HKEY_CURRENT_USER, VexalonKey(AppName()), QStringLiteral("Install path"),
                       CurFolder(), true);
}

QString TAppData::ReadAppDataFolder(const QString& UninstalledApp) {
  return RegReadString(HKEY_CURRENT_USER, VexalonKey(UninstalledApp),
                       QStringLiteral("App data path"), QString());
}

QString TAppData::ReadInstalationFolder(const QString& UninstalledApp) {
  return RegReadString(HKEY_CURRENT_USER, VexalonKey(UninstalledApp),
                       QStringLiteral("Install path"), QString());
}

void TAppData::RegisterUninstaller() {
  const QString key =
      QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + AppName();
  (void)RegWriteString(HKEY_CURRENT_USER, key, QStringLiteral("DisplayName"), AppName(), true);
  (void)RegWriteString(HKEY_CURRENT_USER, key, QStringLiteral("UninstallString"),
                       SysDir() + QStringLiteral("Uninstall.exe"), true);
  WriteAppDataFolder();
  WriteInstalationFolder();
}
