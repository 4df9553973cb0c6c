// The library's own controls in the form-state persister: each is stored under its owner's
// section with its name as the key, through a real INI file.
#include "GuiTestUtil.h"
#include "IniFiles.h"
#include "TestFiles.h"
#include "cvFileListBox.h"
#include "cvFloatSpinEdit.h"
#include "cvIniFile.h"
#include "cvLog.h"
#include "cvLogFilter.h"
#include "cvPathEdit.h"
#include "cvSpinEdit.h"
#include "cvSpinEditDelayed.h"

#include <QLineEdit>
#include <QSlider>

#include <gtest/gtest.h>

namespace {

using guitest::TAppDataScope;
using tarn::test::ErrorText;

template <class T> T* Named(T* Widget, const char* Name) {
  Widget->setObjectName(QLatin1String(Name));
  return Widget;
}

class TControlsForm : public TForm {
public:
  explicit TControlsForm(const QString& Folder) {
    SetName(QStringLiteral("frmControls"));
    spnFloat = Named(new TFloatSpinEdit(this), "spnFloat");
    spnRange = Named(new TVexaSpinEdit(this), "spnRange");
    spnSplit = Named(new TVexaSpinEditSplit(this), "spnSplit");
    spnDelayed = Named(new TVexaSpinEditD(this), "spnDelayed");
    spnDelayed->StopTimer();
    edtPath = Named(new TVexaPathEdit(this), "edtPath");
    lbxFiles = Named(new TVexaFileList(this), "lbxFiles");
    lbxFiles->SetDirectory(Folder);
    grdLog = Named(new TLogGrid(this), "grdLog");
    fltLog = Named(new TLogVerbFilter(this), "fltLog");
    fltLog->SetLog(grdLog);
  }
  TFloatSpinEdit* spnFloat;
  TVexaSpinEdit* spnRange;
  TVexaSpinEditSplit* spnSplit;
  TVexaSpinEditD* spnDelayed;
  TVexaPathEdit* edtPath;
  TVexaFileList* lbxFiles;
  TLogGrid* grdLog;
  TLogVerbFilter* fltLog;
};

class ControlStateTest : public ::testing::Test {
protected:
  void SetUp() override { Scope.Construct(); }
  QString Stored(const QString& Key) const {
    return TIniFile(Scope.IniFile())
        .ReadString(QStringLiteral("frmControls"), Key, QStringLiteral("<none>"));
  }
  void Store(const QString& Key, const QString& Value) {
    TIniFile(Scope.IniFile()).WriteString(QStringLiteral("frmControls"), Key, Value);
  }
  TAppDataScope Scope;
};

} // namespace

TEST_F(ControlStateTest, EveryControlRoundTrips) {
  const QString folder = tarn::test::NewTempFolder();
  tarn::test::PutFile(folder + QStringLiteral("a.bmp"), "x");
  tarn::test::PutFile(folder + QStringLiteral("b.bmp"), "x");

  TControlsForm saved(folder);
  saved.spnFloat->SetValue(-2.75);
  saved.spnRange->SetValue(7);
  saved.spnSplit->SetValue(42);
  saved.spnDelayed->SetValue(-9);
  saved.edtPath->SetPath(folder);
  saved.lbxFiles->SelectItem(QStringLiteral("b.bmp"));
  saved.grdLog->SetVerbosity(lvWarnings);
  SaveFormState(&saved, flFull);

  EXPECT_EQ(Stored(QStringLiteral("spnFloat")).toDouble(), -2.75);
  EXPECT_EQ(Stored(QStringLiteral("spnRange")), QStringLiteral("7"));
  EXPECT_EQ(Stored(QStringLiteral("spnSplit")), QStringLiteral("42"));
  EXPECT_EQ(Stored(QStringLiteral("spnDelayed")), QStringLiteral("-9"));
  EXPECT_EQ(Stored(QStringLiteral("edtPath")), folder);
  EXPECT_EQ(Stored(QStringLiteral("lbxFiles")), folder + QStringLiteral("b.bmp"));
  EXPECT_EQ(Stored(QStringLiteral("grdLog")), QStringLiteral("5"));
  // The parts of the controls and the filter (which shows the grid's level) have no keys.
  for (const char* part : {"fltLog", "VerbosityTrackbar", "PathEdit", "ButtonCreate"})
    EXPECT_EQ(Stored(QLatin1String(part)), QStringLiteral("<none>")) << part;

  TControlsForm loaded(folder);
  LoadFormState(&loaded, flFull);
  EXPECT_EQ(loaded.spnFloat->Value(), -2.75);
  EXPECT_EQ(loaded.spnRange->Value(), 7);
  EXPECT_EQ(loaded.spnSplit->Value(), 42);
  EXPECT_EQ(loaded.spnDelayed->Value(), -9);
  EXPECT_EQ(loaded.edtPath->Path(), folder);
  EXPECT_EQ(loaded.lbxFiles->FileName(), folder + QStringLiteral("b.bmp"));
  EXPECT_EQ(loaded.grdLog->Verbosity(), lvWarnings);
  EXPECT_EQ(loaded.fltLog->Verbosity(), lvWarnings);

  // Read one by one, as the persister's callers may.
  TIniFileVCL ini(QStringLiteral("frmControls"), QString());
  EXPECT_TRUE(ini.IsSupported(loaded.spnSplit));
  EXPECT_TRUE(ini.IsSupported(loaded.lbxFiles));
  EXPECT_FALSE(ini.IsSupported(loaded.fltLog));
  EXPECT_FALSE(ini.WriteComp(loaded.edtPath)); // handled here, not by the base
  EXPECT_TRUE(ini.WriteComp(loaded.lbxFiles)); // a file list box of the base
}

TEST_F(ControlStateTest, StoredValuesThatDoNotFit) {
  const QString folder = tarn::test::NewTempFolder();
  tarn::test::PutFile(folder + QStringLiteral("a.bmp"), "x");
  TControlsForm form(folder);
  form.spnFloat->SetValue(1.5);
  form.edtPath->SetPath(folder);
  form.lbxFiles->SelectItem(0);

  // No key: every control keeps its value.
  LoadFormState(&form, flFull);
  EXPECT_EQ(form.spnFloat->Value(), 1.5);
  EXPECT_EQ(form.edtPath->Path(), folder);
  EXPECT_EQ(form.lbxFiles->SelectedItem(), QStringLiteral("a.bmp"));

  // Text that is no number reads as 0; a number out of the bounds (-10..10) is pulled into them,
  // and NaN becomes the minimum;
  // a stored empty path empties the edit; a stored file that is gone changes nothing.
  struct Case {
    const char* Text;
    double Expected;
  };
  const Case floats[] = {{"abc", 0.0},   {"", 0.0},      {"1e300", 10.0},
                         {"-7.5", -7.5}, {"nan", -10.0}, {"-inf", -10.0}};
  for (const Case& c : floats) {
    form.spnFloat->SetValue(3);
    Store(QStringLiteral("spnFloat"), QLatin1String(c.Text));
    LoadFormState(&form, flFull);
    EXPECT_EQ(form.spnFloat->Value(), c.Expected) << c.Text;
  }
  // The integer spin edits come back through their own bounds (1..100 here): a number beyond
  // them is pulled in, and text that is no number reads as 0, so as the minimum.
  TSpinEditBase* const spins[] = {form.spnRange, form.spnDelayed, form.spnSplit->Spin()};
  for (TSpinEditBase* spin : spins) {
    spin->SetMinValue(1);
    spin->SetMaxValue(100);
    spin->SetValue(50);
  }
  struct IntCase {
    const char* Text;
    int Expected;
  };
  for (const IntCase c :
       {IntCase{"150", 100}, IntCase{"x99", 1}, IntCase{"-3", 1}, IntCase{"77", 77}}) {
    for (const char* key : {"spnRange", "spnDelayed", "spnSplit"})
      Store(QLatin1String(key), QLatin1String(c.Text));
    LoadFormState(&form, flFull);
    for (TSpinEditBase* spin : spins)
      EXPECT_EQ(spin->Value(), c.Expected) << c.Text << " in " << spin->objectName().toStdString();
    EXPECT_EQ(form.spnRange->Color(), TSpinEditBase::WindowColor) << c.Text;
  }
  form.spnDelayed->StopTimer();

  Store(QStringLiteral("edtPath"), QString());
  Store(QStringLiteral("lbxFiles"), folder + QStringLiteral("gone.bmp"));
  LoadFormState(&form, flFull);
  EXPECT_EQ(form.edtPath->Path(), QString());
  EXPECT_EQ(form.lbxFiles->SelectedItem(), QStringLiteral("a.bmp"));

  // A level that does not exist is a range error that names the key, and leaves the grid as it
  // was.
  form.grdLog->SetVerbosity(lvInfos);
  for (const char* level : {"7", "-1"}) {
    Store(QStringLiteral("grdLog"), QLatin1String(level));
    EXPECT_EQ(ErrorText<ERangeError>([&] {
                TIniFileVCL(QStringLiteral("frmControls"), QString()).ReadComp(form.grdLog);
              }),
              QStringLiteral("Range check error (key \"grdLog\" in section [frmControls] of %1)")
                  .arg(Scope.IniFile()))
        << level;
    EXPECT_EQ(form.grdLog->Verbosity(), lvInfos);
  }
}
