#pragma once
// The log viewer: a grid that shows the lines of a RAM log, one row per line at or above a chosen
// verbosity, coloured by level, optionally with a time column, following new lines to the bottom;
// it copies the log to the clipboard and exports it as an RTF document.
//
// Layout, as a string grid: row 0 is the header ("Message", or "Time" and "Message" when the date
// or the time is shown); grid row r >= 1 shows the (r-1)-th line that passes the filter. The
// header is the table's horizontal header; RowCount(), Cells() and the like give the string-grid
// view of it. Tab and Shift+Tab move to the next and the previous control, not between cells.
//
// Threads: the grid lives on the interface thread. It observes a log that any thread may add to
// (a log made with the multi-threaded store): a notification from another thread is handed to the
// interface thread as one queued call, however many lines arrive before it runs, and never blocks
// the thread that logged. The grid keeps the level of every line it has seen and the list of the
// lines that pass the filter, so a row maps to its line in constant time, new lines cost only
// their own reading, and a new verbosity re-filters from those levels without touching the log.
//
// An external log must outlive the grid or be given up first (AssignExternalRamLog of another
// log); the grid stops observing it when it goes.

#include "cbLogRam.h"

#include <QPointer>
#include <QTableView>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

class TLogVerbFilter;
class TLogGridModel;

class TLogGrid : public QTableView, public ILogObserver {
  Q_OBJECT

public:
  static constexpr int DefaultRowHeight = 22;
  // Where the text of a cell starts inside it.
  static constexpr int TextLeft = 5;
  static constexpr int TextTop = 2;

  // A grid with a log of its own: ShowOnError on, the grid as its observer, single-threaded.
  explicit TLogGrid(QWidget* Parent = nullptr);
  ~TLogGrid() override;

  // ---- properties ----
  // Show the time column with each line's time ("hh:mm") or date (the locale's short date).
  bool ShowTime() const { return FShowTime; }
  void SetShowTime(bool Value);
  bool ShowDate() const { return FShowDate; }
  void SetShowDate(bool Value);
  // Scroll to the last row after each notification.
  bool AutoScroll() const { return FAutoScroll; }
  void SetAutoScroll(bool Value) { FAutoScroll = Value; }
  TRamLog* RamLog() const { return FRamLog; }
  bool OwnsRamLog() const { return FOwnRamLog; }
  // The lowest level shown. Setting it filters the rows again at once, moves a registered
  // filter's slider to it, then fires OnVerbChanged.
  TLogVerbLvl Verbosity() const { return FVerbosity; }
  void SetVerbosity(TLogVerbLvl Value);
  std::function<void(QObject* Sender)> OnVerbChanged;

  // Frees the own log and observes ExternalLog instead (replacing any observer it had); an
  // absent log is the assertion "RamLog not assigned!!".
  void AssignExternalRamLog(TRamLog* ExternalLog);
  // The lines at or above Verbosity, counted in the log.
  int Count() const;
  // Reads what the log added since the last call (all of it again when the log was cleared),
  // sets the rows and columns and lays the columns out.
  void setUpRows();
  void RegisterVerbFilter(TLogVerbFilter* TrackBar);
  TLogVerbFilter* VerbFilter() const;
  // Empties the log; its notification empties the grid.
  void Clear();

  // ---- observer (any thread) ----
  // setUpRows, then the last row made visible when AutoScroll is on.
  void Populate() override;
  // Shows, restores and raises the window that holds the grid; a grid without a parent has none.
  void PopUpWindow() override;

  // ---- export ----
  // Every message of the log, unfiltered, joined by CR LF.
  void CopyAll();
  // The message of the line in the current row; a row that shows no line raises EListError.
  void CopyCurLine();
  // Every line of the log, unfiltered, as one RTF paragraph each in its level's colour, bold
  // where the line is. A file that cannot be written raises EFCreateError; the old file stays.
  void SaveAsRtf(const QString& FullPath) const;
  // The document SaveAsRtf writes: 7-bit text, characters outside ASCII as \uN? escapes.
  QByteArray RtfDocument() const;

  // ---- the string-grid view ----
  int RowCount() const { return FilteredRowCount() + 1; }
  int ColCount() const { return (FShowDate || FShowTime) ? 2 : 1; }
  // One fixed row (the header) when there is any line row, else none.
  int FixedRows() const { return RowCount() > 1 ? 1 : 0; }
  // Lines at or above Verbosity when the grid last read the log.
  int FilteredRowCount() const { return static_cast<int>(FRows.size()); }
  // The full-list index of the line in grid row Row (>= 1), or -1.
  int LineIndexOfRow(int Row) const;
  // The text a cell shows; row 0 is the header. An unknown column raises "Invalid ColCount!".
  QString Cells(int Col, int Row) const;
  // The colour a line row is drawn in (the line's own colour, else its level's); the header and
  // rows without a line give -1.
  TColor RowColor(int Row) const;
  // The first grid row shown below the header, and how many line rows fit.
  int TopRow() const;
  int VisibleRowCount() const;
  // The time column's text for a line's time-stamp (a leading space when only the time is on).
  QString TimeText(TDateTime Time) const;

protected:
  void resizeEvent(QResizeEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

private:
  friend class TLogGridModel;
  // Reads the lines the log added since the last read; reads all again after a change of
  // epoch. Returns true when the rows were rebuilt rather than extended.
  void SyncWithLog();
  // FRows from FLevels for the current verbosity; Refilter also tells the view.
  void FilterRows();
  void Refilter();
  void LayoutColumns();
  void ObserveLog(TRamLog* Log);
  void ForgetLog();
  // Queues Call for the interface thread unless the call of that flag is already pending.
  void PostToInterfaceThread(std::atomic<bool>& Pending, void (TLogGrid::*Call)());
  // The line of grid row Row, copied from the log; false when there is none.
  [[nodiscard]] bool LineOfRow(int Row, RLogLine& Line) const;

  TLogGridModel* FModel = nullptr;
  TLogVerbLvl FVerbosity = lvVerbose;
  bool FAutoScroll = true;
  bool FShowTime = false;
  bool FShowDate = false;
  TRamLog* FRamLog = nullptr;
  bool FOwnRamLog = false;
  QPointer<TLogVerbFilter> FVerbTrackBar;
  bool FSettingVerbosity = false;

  // The level of every line read so far, the log's epoch at that read, and the full-list indexes
  // of the lines that pass the filter.
  std::vector<uint8_t> FLevels;
  uint64_t FEpoch = 0;
  bool FSynced = false;
  std::vector<int> FRows;

  std::atomic<bool> FPopulatePending{false};
  std::atomic<bool> FPopUpPending{false};
};

// Puts Text on the clipboard, with up to 20 attempts 30 ms apart; true at the first that holds.
// A clipboard that refuses all of them is left as it was, without an error. TrySet stands in for
// the clipboard (tests); by default QClipboard is set and read back.
[[nodiscard]] bool SetClipboardText(const QString& Text,
                                    const std::function<bool(const QString&)>& TrySet = nullptr);
