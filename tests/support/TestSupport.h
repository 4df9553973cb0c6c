#pragma once

#include <QString>

#include <string>

namespace tarn::test {

// The private folder of this test process: HOME, the XDG folders and TMPDIR all point into it,
// and it is removed when the process ends.
QString TestRoot();

// Points HOME, the XDG folders and TMPDIR into Root (its subfolders home, config, data, cache,
// state, runtime and tmp), so that nothing a test runs reaches the real user's folders.
void PointUserFoldersAt(const QString& Root);

// Makes a fresh private folder, points HOME, the XDG folders and TMPDIR into it, selects the
// offscreen platform unless one is set, and returns its path. Every test main calls it first,
// before Qt reads any of those variables.
std::string IsolateUserFolders();

// Removes the folder IsolateUserFolders made, at the end of a test process.
void RemoveUserFolders(const std::string& Root);

// A new, empty folder inside TestRoot() with a trailing '/'; each call gives another one.
QString NewTempFolder();

// While it lives, the calling thread is held to file modes even when the tests run as root (as
// CI does): the capabilities that override them leave the thread's effective set, and come back
// at the end.
class TFileModesEnforced {
public:
  TFileModesEnforced();
  ~TFileModesEnforced();
  TFileModesEnforced(const TFileModesEnforced&) = delete;
  TFileModesEnforced& operator=(const TFileModesEnforced&) = delete;

private:
  unsigned FSaved[2] = {0, 0};
  bool FDropped = false;
};

} // namespace tarn::test
