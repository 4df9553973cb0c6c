/*
 * Tests the log grid that shows the lines of a RAM log. The tests check how rows follow the log's
 * filtered lines at each verbosity, the optional time column, row colours, auto-scroll, focus,
 * raising the host window, observing an external log from many threads, copying to the clipboard
 * and the RTF export. Lines are added either through the log's Add methods, which notify the grid,
 * or straight into its line list followed by an explicit NotifyLogObserver. The helpers read back
 * the shown messages, build the log's own row mapping as the reference and look for painted
 * colours in a grab of the viewport. A small RTF reader at the end parses the exported file into a
 * colour table and paragraphs, so the test checks what a reader would see rather than exact bytes.
 */
#include "TestFiles.h"
#include "TestSupport.h"
#include "cvLog.h"

#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <tuple>

using namespace tarn::test;

namespace {

// Builds a line without any Add method, so a test can put lines of any level (even one outside the
// known range) into the list. Color -1 is the same value RowColor reports for a row without a
// colour.
RLogLine MakeLine(const QString& Msg, TLogVerbLvl Level, TColor Color = -1, bool Bold = false,
                  TDateTime Time = 0) {
  RLogLine line;
  line.Msg = Msg;
  line.Level = Level;
  line.Color = Color;
  line.Bold = Bold;
  line.Time = Time;
  return line;
}

// The messages of the grid's line rows, top to bottom, from the message column.
QStringList Shown(const TLogGrid& Grid) {
  // Row 0 is the header, so line rows start at 1. The message column is always the last one:
  // column 0 alone, or column 1 once the time column is shown.
  QStringList shown;
  for (int row = 1; row < Grid.RowCount(); ++row)
    shown << Grid.Cells(Grid.ColCount() - 1, row);
  return shown;
}

// The grid rows as the log's own (scanning) mapping gives them.
QStringList Expected(TRamLog& Log, TLogVerbLvl Verbosity) {
  // Row2FilteredRow scans the whole list for each row and returns a negative index past the last
  // visible line, which ends the loop. This gives an independent reference to compare the grid's
  // own mapping with.
  QStringList expected;
  for (int row = 0;; ++row) {
    const int index = Log.Lines().Row2FilteredRow(row, Verbosity);
    if (index < 0)
      return expected;
    expected << Log.Lines().CopyItem(index).Msg;
  }
}

// Text strokes are anti-aliased into the background, so each channel only has to come within the
// tolerance of the colour's GetRValue/GetGValue/GetBValue parts, not match exactly.
bool Near(QRgb Pixel, TColor Color, int Tolerance) {
  return std::abs(qRed(Pixel) - GetRValue(Color)) <= Tolerance &&
         std::abs(qGreen(Pixel) - GetGValue(Color)) <= Tolerance &&
         std::abs(qBlue(Pixel) - GetBValue(Color)) <= Tolerance;
}

// Whether the painted line row holds a pixel of the colour (the text's strokes).
bool RowPaintedIn(TLogGrid& Grid, int Row, TColor Color) {
  // The grid counts the header as row 0 and the view's model does not, so grid row Row is model
  // row Row - 1. For example, grid row 2 (the warning in the colour test) is model row 1, which is
  // what the ForegroundRole check there reads.
  const QImage image = Grid.viewport()->grab().toImage();
  const int top = Grid.rowViewportPosition(Row - 1);
  // y is clamped to the image, and the scan covers one default row height, so a row scrolled
  // partly above the top (negative top) is still scanned only inside the picture.
  for (int y = std::max(0, top); y < std::min(image.height(), top + TLogGrid::DefaultRowHeight);
       ++y)
    for (int x = 0; x < image.width(); ++x)
      if (Near(image.pixel(x, y), Color, 24))
        return true;
  return false;
}

// Each test gets its own new temporary folder. Paths are formed by appending a file name straight
// to it.
class LogGridTest : public ::testing::Test {
protected:
  QString Folder = NewTempFolder();
};

} // namespace

TEST_F(LogGridTest, ANewGridShowsTheHeaderOfItsOwnEmptyLog) {
  TLogGrid grid;
  EXPECT_EQ(grid.RowCount(), 1);
  EXPECT_EQ(grid.ColCount(), 1);
  EXPECT_EQ(grid.FixedRows(), 0);
  EXPECT_EQ(grid.Cells(0, 0), QStringLiteral("Message"));
  EXPECT_EQ(grid.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Message"));
  EXPECT_EQ(grid.Verbosity(), lvVerbose);
  EXPECT_TRUE(grid.AutoScroll());
  EXPECT_FALSE(grid.ShowTime());
  EXPECT_FALSE(grid.ShowDate());
  ASSERT_NE(grid.RamLog(), nullptr);
  EXPECT_TRUE(grid.OwnsRamLog());
  EXPECT_TRUE(grid.RamLog()->ShowOnError());
  EXPECT_EQ(grid.RamLog()->LogObserver(), static_cast<ILogObserver*>(&grid));
  EXPECT_EQ(grid.verticalHeader()->defaultSectionSize(), TLogGrid::DefaultRowHeight);
  EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(grid.selectionMode(), QAbstractItemView::SingleSelection);
  // With one column, column 1 is out of range and raises instead of returning an empty cell.
  EXPECT_EQ(ErrorText<Exception>([&] { grid.Cells(1, 0); }), QStringLiteral("Invalid ColCount!"));
}

// The default verbosity is lvVerbose, so the debug line at list index 0 is hidden. Row 1 maps to
// index 1 (info), row 2 to index 2 (error), and row 3 past the end maps to -1.
TEST_F(LogGridTest, RowsShowTheLinesAtOrAboveTheVerbosity) {
  TLogGrid grid;
  TRamLog& log = *grid.RamLog();
  log.AddDebug(QStringLiteral("debug"));
  log.AddInfo(QStringLiteral("info"));
  log.AddError(QStringLiteral("error"));
  EXPECT_EQ(grid.RowCount(), 3);
  EXPECT_EQ(grid.FixedRows(), 1);
  EXPECT_EQ(Shown(grid), (QStringList{QStringLiteral("info"), QStringLiteral("error")}));
  EXPECT_EQ(grid.LineIndexOfRow(1), 1);
  EXPECT_EQ(grid.LineIndexOfRow(2), 2);
  EXPECT_EQ(grid.LineIndexOfRow(3), -1);
  // A row past the end gives an empty cell rather than an error; only the column is checked.
  EXPECT_EQ(grid.Cells(0, 3), QString());
  EXPECT_EQ(grid.Count(), 2);

  // Lines of every level, added one by one: at every verbosity the rows are the log's own
  // filtered rows, also after a new verbosity and more lines.
  std::mt19937 random(7);
  // The fixed seed keeps the random levels the same on every run. random() % 7 spreads the lines
  // over the seven levels lvDebug to lvErrors.
  for (int i = 0; i < 300; ++i)
    log.Lines().Add(MakeLine(QString::number(i), static_cast<TLogVerbLvl>(random() % 7)));
  // Lines().Add does not notify, so the grid only rebuilds its rows at this explicit notification.
  log.NotifyLogObserver();
  for (int level = lvDebug; level <= lvErrors; ++level) {
    const auto verbosity = static_cast<TLogVerbLvl>(level);
    grid.SetVerbosity(verbosity);
    EXPECT_EQ(Shown(grid), Expected(log, verbosity)) << "verbosity " << level;
    // AddMsg notifies on its own. This checks that rows appended after a verbosity change still
    // follow the same filtered mapping.
    for (int i = 0; i < 20; ++i)
      log.AddMsg(QStringLiteral("more %1 %2").arg(level).arg(i), 0x123456);
    EXPECT_EQ(Shown(grid), Expected(log, verbosity)) << "verbosity " << level << ", more lines";
    EXPECT_EQ(grid.Count(), grid.FilteredRowCount());
  }

  // Clear empties the log itself, not only the grid: Count(false, lvDebug) counts every line at
  // every level.
  grid.Clear();
  EXPECT_EQ(log.Count(false, lvDebug), 0);
  EXPECT_EQ(grid.RowCount(), 1);
  EXPECT_EQ(grid.FixedRows(), 0);
}

TEST_F(LogGridTest, TheTimeColumnShowsTimeDateOrBoth) {
  TLogGrid grid;
  // The time is local, so the formatted cell does not depend on the machine's time zone.
  const QDateTime at(QDate(2024, 3, 7), QTime(9, 5, 41), Qt::LocalTime);
  grid.RamLog()->Lines().Add(
      MakeLine(QStringLiteral("m"), lvInfos, -1, false, DateTimeFromQDateTime(at)));
  grid.RamLog()->NotifyLogObserver();
  // The expected date uses the current locale's short format, so the test holds under any locale.
  const QString date = QLocale().toString(at.date(), QLocale::ShortFormat);
  struct Case {
    bool ShowTime, ShowDate;
    QString TimeCell;
  };
  // The time alone starts with a space and drops the seconds (09:05:41 shows as " 09:05"); the
  // date alone has no time; both together put the date before the time.
  for (const Case& c : {Case{true, false, QStringLiteral(" 09:05")}, Case{false, true, date},
                        Case{true, true, date + QStringLiteral(" 09:05")}}) {
    grid.SetShowTime(c.ShowTime);
    grid.SetShowDate(c.ShowDate);
    ASSERT_EQ(grid.ColCount(), 2);
    EXPECT_EQ(grid.Cells(0, 0), QStringLiteral("Time"));
    EXPECT_EQ(grid.Cells(1, 0), QStringLiteral("Message"));
    EXPECT_EQ(grid.model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Time"));
    EXPECT_EQ(grid.Cells(0, 1), c.TimeCell);
    EXPECT_EQ(grid.Cells(1, 1), QStringLiteral("m"));
  }
  // A time-stamp from a damaged file that is no date shows no time.
  grid.RamLog()->Lines().Add(
      MakeLine(QStringLiteral("n"), lvInfos, -1, false, std::numeric_limits<double>::quiet_NaN()));
  // A NaN stamp gives an empty time cell rather than a failure, and the line's message still
  // shows.
  grid.RamLog()->NotifyLogObserver();
  EXPECT_EQ(grid.Cells(0, 2), QString());
  EXPECT_EQ(grid.Cells(1, 2), QStringLiteral("n"));

  // With both switched off the time column goes and the message moves back to column 0, so column
  // 1 raises again.
  grid.SetShowTime(false);
  grid.SetShowDate(false);
  EXPECT_EQ(grid.ColCount(), 1);
  EXPECT_EQ(grid.Cells(0, 1), QStringLiteral("m"));
  EXPECT_EQ(ErrorText<Exception>([&] { grid.Cells(1, 1); }), QStringLiteral("Invalid ColCount!"));
}

TEST_F(LogGridTest, ColumnsFillTheWidthAndFollowResizing) {
  TLogGrid grid;
  grid.resize(400, 200);
  grid.show();
  // The columns together take the viewport width less one scroll-bar extent. The time column gets
  // more than the width of a sample time, and the message column takes the rest.
  const int scrollBar = grid.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &grid);
  EXPECT_EQ(grid.columnWidth(0), grid.viewport()->width() - scrollBar);
  grid.SetShowTime(true);
  const int timeWidth = grid.columnWidth(0);
  EXPECT_GT(timeWidth, grid.fontMetrics().horizontalAdvance(QStringLiteral(" 00:00")));
  EXPECT_EQ(grid.columnWidth(0) + grid.columnWidth(1), grid.viewport()->width() - scrollBar);
  grid.resize(600, 200);
  // Lets the resize event reach the grid. Afterwards the time column keeps its width and only the
  // message column takes up the extra 200 pixels.
  QApplication::processEvents();
  EXPECT_EQ(grid.columnWidth(0), timeWidth);
  EXPECT_EQ(grid.columnWidth(0) + grid.columnWidth(1), grid.viewport()->width() - scrollBar);
}

TEST_F(LogGridTest, RowsAreDrawnInTheLineOrLevelColour) {
  TLogGrid grid;
  grid.resize(400, 200);
  QFont font = grid.font();
  font.setPixelSize(16);
  font.setBold(true); // strokes thick enough to hold the pure colour
  grid.setFont(font);
  grid.show();
  TRamLog& log = *grid.RamLog();
  // Stops the error line from showing or raising any window during the paint checks.
  log.SetShowOnError(false);
  log.AddMsg(QStringLiteral("WWWWWW coloured"), 0x00AA00);
  log.AddWarn(QStringLiteral("WWWWWW warning"));
  log.AddError(QStringLiteral("WWWWWW error"));
  // Level 9 is outside the known levels and has no level colour.
  log.Lines().Add(MakeLine(QStringLiteral("WWWWWW damaged level"), static_cast<TLogVerbLvl>(9)));
  log.NotifyLogObserver();
  QApplication::processEvents();

  // A line's own colour wins over its level's colour. The header row and the unknown level both
  // give -1, so they are drawn in the text colour.
  EXPECT_EQ(grid.RowColor(1), 0x00AA00);
  EXPECT_EQ(grid.RowColor(2), 0x0078FF);
  EXPECT_EQ(grid.RowColor(3), 0x0000FF);
  EXPECT_EQ(grid.RowColor(4), -1); // no level colour: drawn in the text colour
  EXPECT_EQ(grid.RowColor(0), -1);
  EXPECT_TRUE(RowPaintedIn(grid, 1, 0x00AA00));
  // The negative checks show that neighbouring rows do not bleed into each other's colour within
  // the scanned band.
  EXPECT_FALSE(RowPaintedIn(grid, 1, 0x0000FF));
  EXPECT_TRUE(RowPaintedIn(grid, 2, 0x0078FF));
  EXPECT_TRUE(RowPaintedIn(grid, 3, 0x0000FF));
  EXPECT_FALSE(RowPaintedIn(grid, 3, 0x0078FF));
  // Model row 1 is grid row 2 (the warning). The model gives its TColor as a QColor, with
  // GetRValue reading the low byte.
  EXPECT_EQ(grid.model()->data(grid.model()->index(1, 0), Qt::ForegroundRole).value<QColor>(),
            QColor(255, 120, 0));
}

TEST_F(LogGridTest, AutoScrollKeepsTheLastRowInView) {
  // A fresh grid per pass, so the second pass does not start from a scrolled view.
  for (const bool autoScroll : {true, false}) {
    TLogGrid grid;
    grid.resize(300, 200);
    grid.show();
    grid.SetAutoScroll(autoScroll);
    for (int i = 0; i < 100; ++i)
      grid.RamLog()->AddInfo(QStringLiteral("line %1").arg(i));
    QApplication::processEvents();
    // The last row's top in viewport coordinates. With auto-scroll it must lie fully inside the
    // viewport; without it, it lies below the bottom edge.
    const int lastTop = grid.rowViewportPosition(grid.FilteredRowCount() - 1);
    if (autoScroll) {
      EXPECT_GT(grid.TopRow(), 1);
      EXPECT_GE(lastTop, 0);
      EXPECT_LE(lastTop + TLogGrid::DefaultRowHeight, grid.viewport()->height());
    } else {
      EXPECT_EQ(grid.TopRow(), 1);
      EXPECT_GT(lastTop, grid.viewport()->height());
    }
  }
}

// Tab and Shift+Tab move to the next and the previous control, not between the cells.
TEST_F(LogGridTest, TabLeavesTheGrid) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QLineEdit(&window);
  auto* grid = new TLogGrid(&window);
  auto* after = new QLineEdit(&window);
  for (QWidget* w :
       {static_cast<QWidget*>(before), static_cast<QWidget*>(grid), static_cast<QWidget*>(after)})
    column->addWidget(w);
  // With two columns, Tab would normally move to column 1; the test shows focus leaves the grid
  // instead.
  grid->SetShowTime(true); // two columns to move between
  grid->RamLog()->AddInfo(QStringLiteral("one"));
  grid->RamLog()->AddInfo(QStringLiteral("two"));
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  // Each pass restarts from the grid's column 0, so that Tab and Shift+Tab are tested from the
  // same place.
  for (const auto& [key, modifiers, target] :
       {std::tuple{Qt::Key_Tab, Qt::NoModifier, after},
        std::tuple{Qt::Key_Backtab, Qt::ShiftModifier, before}}) {
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(1, 0));
    ASSERT_TRUE(grid->hasFocus());
    QTest::keyClick(grid, key, modifiers);
    EXPECT_TRUE(target->hasFocus()) << key;
    // The current cell stays in column 0, so the key did not move between cells before leaving the
    // grid.
    EXPECT_EQ(grid->currentIndex().column(), 0) << key;
  }
}

// The host is the grid's top-level window. A warning already makes a hidden host visible, while an
// info line does not restore a minimized one.
TEST_F(LogGridTest, AnErrorShowsRestoresAndRaisesTheHostWindow) {
  QWidget host;
  auto* grid = new TLogGrid(&host);
  ASSERT_FALSE(host.isVisible());
  grid->RamLog()->AddWarn(QStringLiteral("w"));
  EXPECT_TRUE(host.isVisible());

  host.showMinimized();
  grid->RamLog()->AddInfo(QStringLiteral("an info line leaves it alone"));
  EXPECT_TRUE(host.isMinimized());
  grid->RamLog()->AddError(QStringLiteral("e"));
  EXPECT_FALSE(host.isMinimized());

  host.hide();
  // With ShowOnError off, even an error leaves the hidden host hidden.
  grid->RamLog()->SetShowOnError(false);
  grid->RamLog()->AddError(QStringLiteral("e"));
  EXPECT_FALSE(host.isVisible());

  // A grid without a window of its own to hold it stays as it is.
  TLogGrid loose;
  // A grid that is its own top-level window is not shown by an error.
  loose.RamLog()->AddError(QStringLiteral("e"));
  EXPECT_FALSE(loose.isVisible());
}

TEST_F(LogGridTest, AnExternalLogIsObservedAndLeftAloneAtTheEnd) {
  // This log is not owned by any grid and outlives the grid in the scope below.
  TRamLog external(false, nullptr, false);
  external.AddInfo(QStringLiteral("before"));
  {
    TLogGrid grid;
    grid.RamLog()->AddInfo(QStringLiteral("own"));
    // A null log is refused with an assertion message, and the grid keeps its own log.
    EXPECT_EQ(AssertionText([&] { grid.AssignExternalRamLog(nullptr); }),
              QStringLiteral("RamLog not assigned!!"));
    EXPECT_TRUE(grid.OwnsRamLog());

    grid.AssignExternalRamLog(&external);
    EXPECT_FALSE(grid.OwnsRamLog());
    EXPECT_EQ(grid.RamLog(), &external);
    EXPECT_EQ(external.LogObserver(), static_cast<ILogObserver*>(&grid));
    // The rows follow the new log at its next notification.
    EXPECT_EQ(grid.RowCount(), 1);
    external.AddInfo(QStringLiteral("after"));
    EXPECT_EQ(Shown(grid), (QStringList{QStringLiteral("before"), QStringLiteral("after")}));
  }
  // The grid went: the log no longer tells it anything.
  EXPECT_EQ(external.LogObserver(), nullptr);
  external.AddError(QStringLiteral("still fine"));
  EXPECT_EQ(external.Count(false, lvDebug), 3);
}

TEST_F(LogGridTest, LinesFromManyThreadsAllArriveWithoutBlockingTheLoggers) {
  TRamLog log(true, nullptr, true);
  TLogGrid grid;
  grid.AssignExternalRamLog(&log);
  grid.SetVerbosity(lvDebug);
  constexpr int Threads = 4;
  constexpr int PerThread = 5000;

  // The interface thread does not run its event loop while the threads log: a notification
  // that waited for it would never return.
  auto logging = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < PerThread; ++i) {
          if (i % 1000 == 999)
            log.AddError(QStringLiteral("%1:%2").arg(t).arg(i));
          else
            log.AddDebug(QStringLiteral("%1:%2").arg(t).arg(i));
        }
      });
    for (std::thread& thread : threads)
      thread.join();
  });
  // A timeout here means a logger blocked waiting for the interface thread, which is not running
  // its event loop.
  ASSERT_EQ(logging.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Notifications from other threads are queued to the interface thread, so the rows only change
  // once its events are processed.
  EXPECT_EQ(grid.RowCount(), 1); // nothing is shown before the interface thread runs
  QApplication::processEvents();

  // With no time column the message is in column 0. Every message "t:i" is unique, so 20000
  // distinct cells prove that no line was lost or shown twice.
  ASSERT_EQ(grid.FilteredRowCount(), Threads * PerThread);
  QSet<QString> seen;
  for (int row = 1; row < grid.RowCount(); ++row)
    seen.insert(grid.Cells(0, row));
  EXPECT_EQ(seen.size(), Threads * PerThread);

  // Cleared and refilled by another thread between two runs of the interface thread: the grid
  // reads the log anew.
  std::thread([&log] {
    log.Clear();
    for (int i = 0; i < 3; ++i)
      log.AddInfo(QStringLiteral("new %1").arg(i));
  }).join();
  QApplication::processEvents();
  EXPECT_EQ(Shown(grid), (QStringList{QStringLiteral("new 0"), QStringLiteral("new 1"),
                                      QStringLiteral("new 2")}));
  grid.AssignExternalRamLog(&log); // still observing: assigning the same log changes nothing
  EXPECT_EQ(grid.FilteredRowCount(), 3);
}

TEST_F(LogGridTest, ANotificationPendingWhenTheGridGoesIsDropped) {
  // The grid is destroyed while a notification from another thread is still queued for it.
  TRamLog log(false, nullptr, true);
  {
    TLogGrid grid;
    grid.AssignExternalRamLog(&log);
    std::thread([&log] { log.AddInfo(QStringLiteral("queued")); }).join();
  }
  // Processing events after the grid is gone must not reach it.
  QApplication::processEvents(); // the queued call went with the grid
  std::thread([&log] { log.AddInfo(QStringLiteral("nobody listens")); }).join();
  // The later add finds no observer, and the log still holds both lines.
  EXPECT_EQ(log.Count(false, lvDebug), 2);
}

TEST_F(LogGridTest, CopyingPutsTheLogOrTheCurrentLineOnTheClipboard) {
  TLogGrid grid;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("untouched"));
  // With no line rows there is no current line. The call raises EListError and the clipboard keeps
  // its old text.
  EXPECT_THROW(grid.CopyCurLine(), EListError);
  EXPECT_EQ(clipboard->text(), QStringLiteral("untouched"));

  grid.RamLog()->AddDebug(QStringLiteral("hidden debug"));
  grid.RamLog()->AddInfo(QStringLiteral("first"));
  grid.RamLog()->AddInfo(QStringLiteral("second"));
  grid.CopyAll();
  // CopyAll copies the whole log, including the debug line the verbosity hides, joined by CR LF
  // with no line break after the last line.
  EXPECT_EQ(clipboard->text(), QStringLiteral("hidden debug\r\nfirst\r\nsecond"));

  // Model row 1 is grid row 2, the second visible line. The copy shortcut then copies model row 0,
  // the first visible line.
  grid.setCurrentIndex(grid.model()->index(1, 0));
  grid.CopyCurLine();
  EXPECT_EQ(clipboard->text(), QStringLiteral("second"));
  grid.setCurrentIndex(grid.model()->index(0, 0));
  QTest::keySequence(&grid, QKeySequence::Copy);
  EXPECT_EQ(clipboard->text(), QStringLiteral("first"));
}

TEST_F(LogGridTest, TheClipboardIsTriedUpToTwentyTimes) {
  int attempts = 0;
  // The setter is called until it succeeds, here on the third call, and SetClipboardText reports
  // success.
  EXPECT_TRUE(
      SetClipboardText(QStringLiteral("x"), [&](const QString&) { return ++attempts == 3; }));
  EXPECT_EQ(attempts, 3);
  attempts = 0;
  // A setter that always fails is called 20 times, and then SetClipboardText returns false.
  EXPECT_FALSE(SetClipboardText(QStringLiteral("x"), [&](const QString&) {
    ++attempts;
    return false;
  }));
  EXPECT_EQ(attempts, 20);
}

// ---- RTF export -------------------------------------------------------------------------------

namespace {

// A paragraph's text together with the colour index and bold state in force at its last character;
// == lets whole paragraphs be compared.
struct RRtfParagraph {
  QString Text;
  int ColorIndex = 0;
  bool Bold = false;
  bool operator==(const RRtfParagraph&) const = default;
};

struct RRtfDocument {
  std::vector<TColor> Colors; // the colour table, entry 0 first (-1 for the automatic colour)
  std::vector<RRtfParagraph> Paragraphs;
};

// A small reader of the RTF that word processors read: groups, control words with their
// parameters, control symbols, \'hh and \uN with its fallback character skipped. It fails the
// test on unbalanced braces, bytes outside 7-bit ASCII or text after the document's group.
RRtfDocument ParseRtf(const QByteArray& Rtf) {
  RRtfDocument doc;
  EXPECT_TRUE(Rtf.startsWith("{\\rtf1")) << Rtf.left(20).toStdString();
  // Only dText collects characters. The colour table has its own handling, and the font table,
  // stylesheet and info groups are skipped.
  enum TDestination { dText, dColorTable, dSkip };
  struct TState {
    TDestination Destination = dText;
    int ColorIndex = 0;
    bool Bold = false;
  };
  // '{' pushes a copy of the top state, so a group inherits its parent's settings and '}' drops
  // whatever it changed. depth reaching 0 marks the end of the outer document group.
  std::vector<TState> stack{TState{}};
  int depth = 0;
  bool finished = false;
  // The red, green and blue words accumulate until ';' closes a table entry. An entry with none of
  // them is the automatic colour, stored as -1.
  int red = 0, green = 0, blue = 0;
  bool colorGiven = false;
  int skipChars = 0;
  RRtfParagraph paragraph;
  const auto addText = [&](QChar c) {
    if (skipChars > 0) {
      --skipChars;
      return;
    }
    if (stack.back().Destination == dText) {
      paragraph.ColorIndex = stack.back().ColorIndex;
      paragraph.Bold = stack.back().Bold;
      paragraph.Text += c;
    }
  };
  for (qsizetype i = 0; i < Rtf.size(); ++i) {
    const char c = Rtf[i];
    EXPECT_GE(static_cast<unsigned char>(c), 0) << "byte outside ASCII";
    EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "byte outside ASCII at " << i;
    if (finished) {
      // Only line breaks may follow the closing brace of the document.
      EXPECT_TRUE(c == '\n' || c == '\r') << "text after the document at " << i;
      continue;
    }
    if (c == '{') {
      stack.push_back(stack.back());
      ++depth;
    } else if (c == '}') {
      stack.pop_back();
      if (--depth == 0)
        finished = true;
      EXPECT_FALSE(stack.empty());
    } else if (c == '\\') {
      // At the last byte the next character counts as NUL, which falls through to the
      // unknown-symbol failure.
      const char next = i + 1 < Rtf.size() ? Rtf[i + 1] : '\0';
      if (next == '\\' || next == '{' || next == '}') {
        addText(QLatin1Char(next));
        ++i;
      } else if (next == '\'') {
        // \'hh carries two hex digits; i += 3 steps over the quote and both digits.
        addText(QChar(QByteArray(Rtf.mid(i + 2, 2)).toInt(nullptr, 16)));
        i += 3;
      } else if (std::isalpha(static_cast<unsigned char>(next))) {
        qsizetype j = i + 1;
        while (j < Rtf.size() && std::isalpha(static_cast<unsigned char>(Rtf[j])))
          ++j;
        const QByteArray word = Rtf.mid(i + 1, j - i - 1);
        qsizetype k = j;
        if (k < Rtf.size() && (Rtf[k] == '-' || std::isdigit(static_cast<unsigned char>(Rtf[k]))))
          ++k;
        while (k < Rtf.size() && std::isdigit(static_cast<unsigned char>(Rtf[k])))
          ++k;
        const bool hasParam = k > j;
        const int param = hasParam ? Rtf.mid(j, k - j).toInt() : 0;
        // One space after a control word is its delimiter and is consumed. Otherwise i stops on
        // the parameter's last character and the loop's ++i moves to the next one.
        i = (k < Rtf.size() && Rtf[k] == ' ') ? k : k - 1;
        TState& state = stack.back();
        if (word == "colortbl")
          state.Destination = dColorTable;
        else if (word == "fonttbl" || word == "stylesheet" || word == "info")
          state.Destination = dSkip;
        else if (word == "red")
          red = param, colorGiven = true;
        else if (word == "green")
          green = param, colorGiven = true;
        else if (word == "blue")
          blue = param, colorGiven = true;
        else if (word == "cf")
          state.ColorIndex = param;
        else if (word == "b")
          state.Bold = !hasParam || param != 0;
        else if (word == "u")
          addText(QChar(static_cast<char16_t>(param < 0 ? param + 65536 : param))), skipChars = 1;
        else if (word == "tab")
          addText(QLatin1Char('\t'));
        else if (word == "line")
          addText(QLatin1Char('\n'));
        else if (word == "par" && state.Destination == dText) {
          // \par closes the paragraph. The next one starts with the group's current colour and
          // bold, so an empty paragraph still has a colour index.
          doc.Paragraphs.push_back(paragraph);
          paragraph = RRtfParagraph{};
          paragraph.ColorIndex = state.ColorIndex;
          paragraph.Bold = state.Bold;
        }
      } else {
        ADD_FAILURE() << "unknown control symbol " << next;
        ++i;
      }
    } else if (c == '\r' || c == '\n') {
      // line breaks in the source carry no meaning
    } else if (stack.back().Destination == dColorTable) {
      // Inside the colour table only ';' matters: it stores the entry and resets the components
      // for the next one.
      if (c == ';') {
        doc.Colors.push_back(colorGiven ? static_cast<TColor>(RGB(red, green, blue)) : -1);
        red = green = blue = 0;
        colorGiven = false;
      }
    } else {
      addText(QLatin1Char(c));
    }
  }
  EXPECT_TRUE(finished) << "unbalanced braces";
  // Text with no closing \par would otherwise be silently lost.
  EXPECT_TRUE(paragraph.Text.isEmpty()) << "text after the last paragraph";
  return doc;
}

} // namespace

TEST_F(LogGridTest, SaveAsRtfWritesEveryLineInItsLevelColourAndReadsBack) {
  TLogGrid grid;
  TRamLog& log = *grid.RamLog();
  log.SetShowOnError(false);
  // The grid shows only errors, but the export still writes every line.
  grid.SetVerbosity(lvErrors); // the export is not filtered
  // Includes non-ASCII characters (one of them outside the basic plane) as well as braces and a
  // backslash, all of which the export must escape into 7-bit RTF.
  const QString special = QString::fromUtf8("caf\xC3\xA9 {braces} back\\slash \xE2\x82\xAC "
                                            "\xF0\x9F\x98\x80 end");
  log.AddDebug(QStringLiteral("debug"));
  log.AddVerb(QStringLiteral("verbose"));
  log.AddHint(QStringLiteral("hint"));
  log.AddInfo(special);
  log.AddImpo(QStringLiteral("important"));
  log.AddWarn(QStringLiteral("warning"));
  log.AddError(QStringLiteral("error"));
  log.AddBold(QStringLiteral("bold"));
  log.AddMsg(QStringLiteral("own colour is not used"), 0x00FF00);
  log.AddEmptyRow();
  log.Lines().Add(MakeLine(QStringLiteral("tab\there"), static_cast<TLogVerbLvl>(9)));

  const QString path = Folder + QStringLiteral("log.rtf");
  grid.SaveAsRtf(path);
  const RRtfDocument doc = ParseRtf(FileBytes(path));

  // Entry 0 is the automatic colour, followed by one entry per level from lvDebug to lvErrors,
  // eight in all.
  ASSERT_EQ(doc.Colors.size(), 8u);
  EXPECT_EQ(doc.Colors[0], -1);
  for (int level = lvDebug; level <= lvErrors; ++level)
    EXPECT_EQ(doc.Colors[static_cast<size_t>(level) + 1],
              Verbosity2Color(static_cast<TLogVerbLvl>(level)))
        << level;

  // The colour of each paragraph is looked up in the table, as a reader does.
  struct Expected {
    QString Text;
    TColor Color;
    bool Bold;
  };
  // A line's own colour is not exported (the AddMsg line gets the same colour as the info line).
  // The empty row is an empty paragraph, and the unknown level 9 uses table entry 0, the automatic
  // colour.
  const std::vector<Expected> expected{{QStringLiteral("debug"), 0xF3F2F2, false},
                                       {QStringLiteral("verbose"), 0xA0A0A0, false},
                                       {QStringLiteral("hint"), 0x808080, false},
                                       {special, 0x000000, false},
                                       {QStringLiteral("important"), 0x0099CC, false},
                                       {QStringLiteral("warning"), 0x0078FF, false},
                                       {QStringLiteral("error"), 0x0000FF, false},
                                       {QStringLiteral("bold"), 0x000000, true},
                                       {QStringLiteral("own colour is not used"), 0x000000, false},
                                       {QString(), 0x000000, false},
                                       {QStringLiteral("tab\there"), -1, false}};
  ASSERT_EQ(doc.Paragraphs.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const RRtfParagraph& p = doc.Paragraphs[i];
    EXPECT_EQ(p.Text, expected[i].Text) << i;
    ASSERT_LT(static_cast<size_t>(p.ColorIndex), doc.Colors.size()) << i;
    EXPECT_EQ(doc.Colors[static_cast<size_t>(p.ColorIndex)], expected[i].Color) << i;
    EXPECT_EQ(p.Bold, expected[i].Bold) << i;
  }
  EXPECT_TRUE(FileBytes(path).contains("\\u-10179?\\u-8704?")); // the emoji's two code units

  // A file that cannot be written raises the file error.
  EXPECT_THROW(grid.SaveAsRtf(Folder + QStringLiteral("missing/folder/log.rtf")), EFCreateError);
}
