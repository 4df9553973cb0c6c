/*
 * Gives each fuzz process a private temporary folder and writes inputs into it. SetUpFuzzProcess
 * must run first: it points HOME, the XDG folders and TMPDIR at subfolders, and stores the path
 * that FuzzInputFile puts before each name.
 */
#include "FuzzTarget.h"

#include "cbAppIdentity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString& Folder() {
  static QString folder;
  return folder;
}

} // namespace

void SetUpFuzzProcess(int* Argc, char*** Argv) {
  std::string root = "/tmp/tarn-fuzz-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so root holds the created folder's name afterwards.
  if (!mkdtemp(root.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  for (const char* sub : {"/home", "/config", "/data", "/cache", "/state", "/runtime", "/tmp"})
    mkdir((root + sub).c_str(), 0700);
  const auto set = [&](const char* Name, const char* Sub) {
    setenv(Name, (root + Sub).c_str(), 1);
  };
  set("HOME", "/home");
  set("XDG_CONFIG_HOME", "/config");
  set("XDG_DATA_HOME", "/data");
  set("XDG_CACHE_HOME", "/cache");
  set("XDG_STATE_HOME", "/state");
  set("XDG_RUNTIME_DIR", "/runtime");
  set("TMPDIR", "/tmp");
  // An overwrite flag of 0 keeps a platform the caller already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  Folder() = QString::fromStdString(root + "/tmp/");
  // The folder goes when the process ends normally; a crash leaves it in /tmp for a look.
  static const QString removeAtExit = QString::fromStdString(root);
  // A captureless lambda cannot see root, so the path is kept in a static.
  std::atexit([] { QDir(removeAtExit).removeRecursively(); });
  // Static, so the application object lives until the process ends.
  static const auto app = std::make_unique<QCoreApplication>(*Argc, *Argv);
  SetAppName(QStringLiteral("Tarn Fuzz"));
}

QString FuzzInputFile(const QString& Name, const std::uint8_t* Data, std::size_t Size) {
  const QString path = Folder() + Name;
  QFile file(path);
  // Truncate keeps a shorter input from carrying the previous input's tail under the same name.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(reinterpret_cast<const char*>(Data), qint64(Size)) != qint64(Size))
    FuzzFailure("cannot write the input file");
  return path;
}

void FuzzFailure(const char* What) {
  std::fprintf(stderr, "fuzz target: %s\n", What);
  std::abort();
}
