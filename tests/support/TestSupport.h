#pragma once

#include <QString>

namespace tarn::test {

// The private folder of this test process: HOME, the XDG folders and TMPDIR all point into it,
// and it is removed when the process ends.
QString TestRoot();

// A new, empty folder inside TestRoot() with a trailing '/'; each call gives another one.
QString NewTempFolder();

} // namespace tarn::test
