/*
 * Tests the verbosity filter panel: a slider with a caption label that moves a log grid's
 * verbosity once it is linked to the grid with SetLog, and follows that grid's verbosity back. The
 * slider ranges from Verbose to Errors unless ShowDebugMsg adds a Debug step. The panel keeps a
 * fixed size for any caption. Moving the slider with no grid linked, including after the linked
 * grid was destroyed, shows an error box.
 */
#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cvLog.h"
#include "cvLogFilter.h"

#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// No time column is shown here, so the message is in column 0.
QStringList Shown(const TLogGrid& Grid) {
  QStringList shown;
  for (int row = 1; row < Grid.RowCount(); ++row)
    shown << Grid.Cells(0, row);
  return shown;
}

} // namespace

TEST(LogVerbFilter, ANewFilterShowsInfoOnASliderFromVerboseToErrors) {
  TLogVerbFilter filter;
  EXPECT_EQ(filter.size(), QSize(260, 27));
  EXPECT_FALSE(filter.ShowDebugMsg());
  EXPECT_EQ(filter.Log(), nullptr);
  QSlider* slider = filter.TrackBar();
  EXPECT_EQ(slider->objectName(), QStringLiteral("VerbosityTrackbar"));
  // Slider values match the level numbers: 1 to 6 without Debug, and the start value 3 is lvInfos.
  EXPECT_EQ(slider->minimum(), 1);
  EXPECT_EQ(slider->maximum(), 6);
  EXPECT_EQ(slider->value(), 3);
  EXPECT_EQ(slider->width(), 120);
  EXPECT_EQ(slider->toolTip(), QStringLiteral("Hide all messages below this level"));
  EXPECT_EQ(filter.VerboLabel()->text(), QStringLiteral("Log verbosity: Info"));
  EXPECT_EQ(filter.VerboLabel()->toolTip(),
            QStringLiteral("Log verbosity\r\nHide all messages below this level."));
  EXPECT_EQ(filter.Verbosity(), lvInfos);
}

TEST(LogVerbFilter, TheSliderSetsTheGridsVerbosityAndCaption) {
  TLogGrid grid;
  TRamLog& log = *grid.RamLog();
  log.SetShowOnError(false);
  for (TLogVerbLvl level :
       {lvDebug, lvVerbose, lvHints, lvInfos, lvImportant, lvWarnings, lvErrors})
    log.Lines().Add([&] {
      RLogLine line;
      line.Msg = Verbosity2String(level);
      line.Level = level;
      return line;
    }());
  log.NotifyLogObserver();
  int changes = 0;
  grid.OnVerbChanged = [&](QObject* Sender) {
    EXPECT_EQ(Sender, &grid);
    ++changes;
  };

  TLogVerbFilter filter;
  filter.SetLog(&grid);
  EXPECT_EQ(filter.Log(), &grid);
  EXPECT_EQ(grid.VerbFilter(), &filter);
  // Linking takes the grid's verbosity (Verbose) instead of pushing the filter's Info onto the
  // grid.
  EXPECT_EQ(filter.Verbosity(), lvVerbose); // the slider took the grid's verbosity
  EXPECT_EQ(filter.VerboLabel()->text(), QStringLiteral("Log verbosity: Verbose"));
  changes = 0;

  // Value 5 is lvWarnings, which leaves only the Warnings and Errors rows.
  filter.TrackBar()->setValue(5);
  EXPECT_EQ(grid.Verbosity(), lvWarnings);
  EXPECT_EQ(filter.VerboLabel()->text(), QStringLiteral("Log verbosity: Warnings"));
  EXPECT_EQ(Shown(grid), (QStringList{QStringLiteral("Warnings"), QStringLiteral("Errors")}));
  EXPECT_EQ(changes, 1);

  // The other way round: the grid's verbosity moves the slider, and the event fires once.
  changes = 0;
  // Setting the grid moves the slider, and OnVerbChanged fires once, not again through the
  // slider's own change.
  grid.SetVerbosity(lvHints);
  EXPECT_EQ(filter.TrackBar()->value(), 2);
  EXPECT_EQ(filter.VerboLabel()->text(), QStringLiteral("Log verbosity: Hints"));
  EXPECT_EQ(Shown(grid).size(), 5);
  EXPECT_EQ(changes, 1);

  // Without ShowDebugMsg the slider stops at Verbose; with it, Debug can be chosen.
  filter.TrackBar()->setValue(0);
  EXPECT_EQ(filter.TrackBar()->value(), 1);
  filter.SetShowDebugMsg(true);
  EXPECT_EQ(filter.TrackBar()->minimum(), 0);
  filter.TrackBar()->setValue(0);
  EXPECT_EQ(grid.Verbosity(), lvDebug);
  EXPECT_EQ(Shown(grid).size(), 7);
  // Hiding Debug again moves the slider up, and the grid with it.
  filter.SetShowDebugMsg(false);
  EXPECT_EQ(filter.TrackBar()->value(), 1);
  EXPECT_EQ(grid.Verbosity(), lvVerbose);
}

// A caption longer than its room is cut inside the panel: the panel keeps its size and the
// slider its place while it is dragged.
TEST(LogVerbFilter, ThePanelKeepsItsSizeWhateverTheCaption) {
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  auto* filter = new TLogVerbFilter(&host);
  // AlignLeft keeps the layout from stretching the panel to the host's width.
  column->addWidget(filter, 0, Qt::AlignLeft);
  column->addStretch(1);
  host.resize(600, 200);
  TLogGrid grid;
  filter->SetLog(&grid);
  filter->SetShowDebugMsg(true);
  host.show();
  QApplication::processEvents();
  const QRect slider = filter->TrackBar()->geometry();
  for (int level = lvDebug; level <= lvErrors; ++level) {
    filter->TrackBar()->setValue(level);
    QApplication::processEvents();
    EXPECT_EQ(filter->size(), QSize(260, 27)) << level;
    EXPECT_EQ(filter->TrackBar()->geometry(), slider) << level;
    // The label's right edge never passes the slider's left edge, whatever the length of the level
    // name.
    EXPECT_LE(filter->VerboLabel()->geometry().right(), slider.left()) << level;
    EXPECT_EQ(filter->VerboLabel()->text(),
              QStringLiteral("Log verbosity: ") + Verbosity2String(TLogVerbLvl(level)));
  }
}

TEST(LogVerbFilter, ASliderMovedWithoutAGridShowsAnError) {
  // Records message boxes instead of showing them, so the test does not wait for a user.
  TMessageBoxCapture boxes;
  TLogVerbFilter filter;
  filter.TrackBar()->setValue(5);
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text, QStringLiteral("No log assigned!"));
  EXPECT_EQ(boxes.Last().Icon(), MB_ICONERROR);

  // A grid that goes away unlinks itself.
  {
    TLogGrid grid;
    filter.SetLog(&grid);
  }
  // Destroying the grid unlinks it, so moving the slider afterwards shows the error box again.
  EXPECT_EQ(filter.Log(), nullptr);
  boxes.Clear();
  filter.SetVerbosity(lvErrors);
  EXPECT_EQ(boxes.Count(), 1);
}
