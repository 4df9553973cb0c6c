#pragma once
// The application data object can be constructed once per process, so every scenario that
// needs one runs as a child process: a copy of this test binary, started with a gtest filter
// that selects one AppChild test. The parent prepares a shared root folder (HOME, the XDG
// folders and TMPDIR of every child, plus the folder the copy of the binary lives in) so that
// consecutive children see each other's files, and checks their exit codes and output.

#include <QMap>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

namespace apptest {

// True in a child process started by RunChild.
bool IsChild();

// In a child: points HOME, the XDG folders (XDG_DATA_DIRS included) and TMPDIR at the shared
// root, so that the parent's earlier and later children see the same files.
void UseSharedRoot();
QString SharedRoot(); // in a child; no trailing '/'

// A new shared root inside this process's temporary folder with the user folders and a copy of
// this test binary at ExePath(Root): "<root>/in st'all $x/Tool.exe".
QString NewSharedRoot();
QString ExePath(const QString& Root);

struct RChild {
  int ExitCode = -1;
  QString Output; // standard output and error
};

// Runs the copy of the binary in Root with one AppChild test and the extra environment.
RChild RunChild(const QString& Root, const QString& Test, const QMap<QString, QString>& Env = {},
                int TimeoutMs = 60000);

// Starts the same without waiting; the caller owns the process.
void StartChild(QProcess& Process, const QString& Root, const QString& Test,
                const QMap<QString, QString>& Env = {});

// Registers AppChild.Name with the body when this process is a child; returns whether it did.
bool RegisterChildTest(const char* Name, const char* File, int Line, void (*Body)());

// Reads the process's output until it holds Text or TimeoutMs passes; returns all read so far.
QString WaitForOutput(QProcess& Process, const QString& Text, int TimeoutMs);

} // namespace apptest

// Defines the child scenario AppChild.Name. It is registered only in a child process, so the
// test lists (and CTest) of a normal run do not show it; its body runs after UseSharedRoot.
#define APP_CHILD_TEST(Name)                                                                       \
  void AppChildBody_##Name();                                                                      \
  [[maybe_unused]] const bool AppChildRegistered_##Name =                                          \
      apptest::RegisterChildTest(#Name, __FILE__, __LINE__, &AppChildBody_##Name);                 \
  void AppChildBody_##Name()
