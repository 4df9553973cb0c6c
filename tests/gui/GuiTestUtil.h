#pragma once
// Fixtures of the window tests: a fresh application data object per test, and a way to answer
// a modal window from inside its event loop.

#include "Forms.h"
#include "TestSupport.h"
#include "cbAppData.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace guitest {

inline const QString TestApp = QStringLiteral("Tarn Gui Test");

// Makes the global AppData for one test in a user folder of its own (so each test starts as a
// first start unless it writes the INI file first), and at the end destroys the windows the
// application owns, then AppData, and points the user folders back at the process's own.
class TAppDataScope {
public:
  // Points the user folders at a new private root; Construct makes the object. Tests that must
  // prepare files (an INI file, a registry record) do so between the two.
  TAppDataScope() : FRoot(tarn::test::NewTempFolder()) {
    for (const char* sub : {"home", "config", "data", "cache", "state", "runtime", "tmp"})
      QDir().mkpath(FRoot + QLatin1String(sub));
    tarn::test::PointUserFoldersAt(FRoot.chopped(1));
    SetUseLatestCommonDialogs(true);
    SetMainFormOnTaskbar(false);
    SetShowMainForm(true);
  }
  ~TAppDataScope() {
    FreeApplicationForms();
    delete AppData;
    AppData = nullptr;
    TAppData::AllowNextConstruction();
    tarn::test::PointUserFoldersAt(tarn::test::TestRoot());
  }
  TAppDataScope(const TAppDataScope&) = delete;
  TAppDataScope& operator=(const TAppDataScope&) = delete;

  TAppData& Construct(bool SignalInitEnd = true) {
    TAppData::AllowNextConstruction();
    AppData = new TAppData(TestApp, QString(), SignalInitEnd, false);
    return *AppData;
  }

  // The private root, with a trailing '/'.
  const QString& Root() const { return FRoot; }
  QString DataFolder() const { return FRoot + QStringLiteral("config/") + TestApp + u'/'; }
  QString IniFile() const { return DataFolder() + TestApp + QStringLiteral(".ini"); }

private:
  QString FRoot;
};

// Runs Action on the next modal window that opens (from inside its event loop), looking for it
// every 10 ms for five seconds; the test then starts the modal call.
inline void WhenModal(std::function<void(QWidget* Modal)> Action, int Tries = 0) {
  QTimer::singleShot(Tries == 0 ? 0 : 10, [Action, Tries] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      Action(modal);
      return;
    }
    if (Tries > 500) {
      ADD_FAILURE() << "no modal window opened";
      return;
    }
    WhenModal(Action, Tries + 1);
  });
}

} // namespace guitest
