#pragma once

#include <QString>

namespace tarn::test {

// The private folder of this test process: HOME, the XDG folders and TMPDIR all point into it,
// and it is removed when the process ends.
QString TestRoot();

// Points HOME, the XDG folders and TMPDIR into Root (its subfolders home, config, data, cache,
// state, runtime and tmp), so that nothing a test runs reaches the real user's folders.
void PointUserFoldersAt(const QString& Root);

// A new, empty folder inside TestRoot() with a trailing '/'; each call gives another one.
QString NewTempFolder();

} // namespace tarn::test
