/*
 * Runs test scenarios in a child copy of the test binary inside a throwaway root under /tmp. The
 * parent makes the root with NewSharedRoot and starts the child with RunChild or StartChild,
 * passing the root and a child marker through the environment. In the child, RegisterChildTest
 * adds each scenario as a gtest case that first points the user folders at that root.
 */
#include "AppChild.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdlib>

namespace apptest {

namespace {

const char* const ChildVar = "TARN_APP_CHILD";
const char* const RootVar = "TARN_APP_ROOT";

void SetEnv(const char* Name, const QString& Value) {
  setenv(Name, QFile::encodeName(Value).constData(), 1);
}

QProcessEnvironment ChildEnvironment(const QString& Root, const QMap<QString, QString>& Env) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(ChildVar), QStringLiteral("1"));
  env.insert(QString::fromLatin1(RootVar), Root);
  for (auto it = Env.begin(); it != Env.end(); ++it)
    env.insert(it.key(), it.value());
  return env;
}

} // namespace

bool IsChild() {
  return qEnvironmentVariableIsSet(ChildVar);
}

QString SharedRoot() {
  return qEnvironmentVariable(RootVar);
}

void UseSharedRoot() {
  const QString root = SharedRoot();
  if (root.isEmpty() || !root.startsWith(QStringLiteral("/tmp/")))
    std::abort(); // never let a child loose on real folders
  tarn::test::PointUserFoldersAt(root);
  // The first of these does not exist; the second stands for a writable system data folder.
  SetEnv("XDG_DATA_DIRS", root + "/nosys:" + root + "/sysdata");
}

QString ExePath(const QString& Root) {
  // The install folder's name holds a space, a single quote and a '$', so every path built on it
  // carries those characters.
  return Root + QStringLiteral("/in st'all $x/Tool.exe");
}

QString NewSharedRoot() {
  QString root = tarn::test::NewTempFolder();
  root.chop(1);
  for (const char* sub : {"home", "config", "data", "cache", "state", "runtime", "tmp", "sysdata"})
    QDir().mkpath(root + u'/' + QString::fromLatin1(sub));
  // Owner-only access, as the XDG base directory rules ask of a runtime folder.
  QFile::setPermissions(root + "/runtime",
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString exe = ExePath(root);
  QDir().mkpath(QFileInfo(exe).absolutePath());
  if (!QFile::copy(QCoreApplication::applicationFilePath(), exe))
    ADD_FAILURE() << "cannot copy the test binary";
  return root;
}

void StartChild(QProcess& Process, const QString& Root, const QString& Test,
                const QMap<QString, QString>& Env) {
  Process.setProcessEnvironment(ChildEnvironment(Root, Env));
  Process.setProcessChannelMode(QProcess::MergedChannels);
  Process.start(ExePath(Root), {QStringLiteral("--gtest_filter=") + Test});
}

RChild RunChild(const QString& Root, const QString& Test, const QMap<QString, QString>& Env,
                int TimeoutMs) {
  QProcess process;
  StartChild(process, Root, Test, Env);
  RChild result;
  // Ten seconds to start, then TimeoutMs to finish; on either failure the child is killed and
  // whatever it printed is kept with a note, and ExitCode stays as RChild starts it.
  if (!process.waitForStarted(10000) || !process.waitForFinished(TimeoutMs)) {
    process.kill();
    process.waitForFinished();
    result.Output = QString::fromUtf8(process.readAll()) + "\n(child did not finish)";
    return result;
  }
  result.Output = QString::fromUtf8(process.readAll());
  // A crash counts as -1 rather than an exit code.
  result.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  // A filter that matched nothing passes silently; make sure the scenario really ran.
  if (!result.Output.contains(QStringLiteral("[       OK ] ") + Test))
    result.ExitCode = result.ExitCode == 0 ? -2 : result.ExitCode;
  return result;
}

namespace {

class TChildTest : public ::testing::Test {
public:
  explicit TChildTest(void (*Body)()) : FBody(Body) {}
  void TestBody() override {
    UseSharedRoot();
    FBody();
  }

private:
  void (*FBody)();
};

} // namespace

bool RegisterChildTest(const char* Name, const char* File, int Line, void (*Body)()) {
  // In the parent nothing is registered, so the scenario bodies run only inside a child.
  if (!IsChild())
    return false;
  ::testing::RegisterTest("AppChild", Name, nullptr, nullptr, File, Line,
                          [Body]() -> ::testing::Test* { return new TChildTest(Body); });
  return true;
}

QString WaitForOutput(QProcess& Process, const QString& Text, int TimeoutMs) {
  QString output;
  QElapsedTimer timer;
  timer.start();
  // Polls in 200 ms steps, appending each read, until the text appears, the time runs out or the
  // child ends; the caller must check the returned text itself.
  while (!output.contains(Text) && timer.elapsed() < TimeoutMs) {
    Process.waitForReadyRead(200);
    output += QString::fromUtf8(Process.readAll());
    if (Process.state() == QProcess::NotRunning)
      break;
  }
  return output;
}

} // namespace apptest
