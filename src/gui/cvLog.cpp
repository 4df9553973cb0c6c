#include "cvLog.h"

#include "Errors.h"
#include "FileUtils.h"
#include "cvIniFile.h"
#include "cvLogFilter.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QThread>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

// A message longer than this is drawn cut: no column is that wide, and laying out a huge text
// for every paint would make the grid sluggish.
constexpr int MaxDrawnChars = 2000;

QColor ToQColor(TColor Color) {
  return QColor(GetRValue(Color), GetGValue(Color), GetBValue(Color));
}

// A line's level colour; a level outside the known ones (possible for lines read from a file)
// has none.
bool LevelColor(TLogVerbLvl Level, TColor& Color) {
  if (static_cast<uint8_t>(Level) > lvErrors)
    return false;
  Color = Verbosity2Color(Level);
  return true;
}

// The grid stores its verbosity as the level's ordinal; a stored number that is no level is a
// range error.
const bool LogGridKind = TIniFileVCL::RegisterKind<TLogGrid>(
    [](TIniFileApp& Ini, TLogGrid& Comp, const QString& Section, const QString& Ident) {
      Ini.WriteInteger(Section, Ident, static_cast<qint32>(Comp.Verbosity()));
    },
    [](TIniFileApp& Ini, TLogGrid& Comp, const QString& Section, const QString& Ident) {
      const qint32 level = Ini.ReadInteger(Section, Ident, 0);
      RangeCheck(level, qint32(lvDebug), qint32(lvErrors));
      Comp.SetVerbosity(static_cast<TLogVerbLvl>(level));
    });

} // namespace

// The rows and columns of the grid as a Qt model; everything it answers comes from the grid.
class TLogGridModel : public QAbstractTableModel {
public:
  explicit TLogGridModel(TLogGrid& Grid) : QAbstractTableModel(&Grid), FGrid(Grid) {}

  int rowCount(const QModelIndex& Parent = QModelIndex()) const override {
    return Parent.isValid() ? 0 : FGrid.FilteredRowCount();
  }
  int columnCount(const QModelIndex& Parent = QModelIndex()) const override {
    return Parent.isValid() ? 0 : FGrid.ColCount();
  }
  QVariant data(const QModelIndex& Index, int Role) const override {
    if (!Index.isValid())
      return {};
    if (Role == Qt::DisplayRole)
      return FGrid.Cells(Index.column(), Index.row() + 1);
    if (Role == Qt::ForegroundRole) {
      const TColor color = FGrid.RowColor(Index.row() + 1);
      return color == -1 ? QVariant() : QVariant(ToQColor(color));
    }
    return {};
  }
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override {
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 &&
        Section < FGrid.ColCount())
      return FGrid.Cells(Section, 0);
    return QAbstractTableModel::headerData(Section, Orientation, Role);
  }

  void BeginReset() { beginResetModel(); }
  void EndReset() { endResetModel(); }
  void BeginInsert(int First, int Last) { beginInsertRows(QModelIndex(), First, Last); }
  void EndInsert() { endInsertRows(); }

private:
  TLogGrid& FGrid;
};

namespace {

// Draws a line row: the text 5 pixels in and 2 down, clipped to the cell, in the line's colour;
// one copy of the line per cell.
class TLogGridDelegate : public QStyledItemDelegate {
public:
  explicit TLogGridDelegate(TLogGrid& Grid) : QStyledItemDelegate(&Grid), FGrid(Grid) {}

  void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
             const QModelIndex& Index) const override {
    const QRect r = Option.rect;
    const QPalette& palette = Option.palette;
    if (Option.state & QStyle::State_Selected) {
      // A light highlight, so that the level colours stay readable on selected rows.
      QColor highlight = palette.color(QPalette::Highlight);
      highlight.setAlpha(70);
      Painter->fillRect(r, palette.color(QPalette::Base));
      Painter->fillRect(r, highlight);
    }
    const QString text = FGrid.Cells(Index.column(), Index.row() + 1);
    if (text.isEmpty())
      return;
    const TColor color = FGrid.RowColor(Index.row() + 1);
    Painter->save();
    Painter->setClipRect(r);
    Painter->setPen(color == -1 ? palette.color(QPalette::Text) : ToQColor(color));
    const QRect textRect(r.left() + TLogGrid::TextLeft, r.top() + TLogGrid::TextTop,
                         std::max(0, r.width() - TLogGrid::TextLeft),
                         std::max(0, r.height() - TLogGrid::TextTop));
    Painter->drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                      text.left(MaxDrawnChars));
    Painter->restore();
  }

private:
  TLogGrid& FGrid;
};

} // namespace

// ---- creation ---------------------------------------------------------------------------------

TLogGrid::TLogGrid(QWidget* Parent) : QTableView(Parent) {
  (void)LogGridKind;
  FModel = new TLogGridModel(*this);
  setModel(FModel);
  setItemDelegate(new TLogGridDelegate(*this));
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  verticalHeader()->hide();
  // Every row has the same height: a million rows then cost the view no per-row work.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setDefaultSectionSize(DefaultRowHeight);
  horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  horizontalHeader()->setStretchLastSection(false);
  horizontalHeader()->setHighlightSections(false);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  // Rows are picked whole: Tab goes to the next control, as it leaves the platform's grids.
  setTabKeyNavigation(false);

  FRamLog = new TRamLog(true, this, false);
  FOwnRamLog = true;
  setUpRows();
}

TLogGrid::~TLogGrid() {
  ForgetLog();
}

void TLogGrid::ForgetLog() {
  if (FRamLog == nullptr)
    return;
  if (FOwnRamLog) {
    delete FRamLog;
  } else if (FRamLog->LogObserver() == this) {
    FRamLog->UnregisterLogObserver();
  }
  FRamLog = nullptr;
  FOwnRamLog = false;
}

void TLogGrid::AssignExternalRamLog(TRamLog* ExternalLog) {
  Assert(ExternalLog != nullptr, QStringLiteral("RamLog not assigned!!"));
  if (ExternalLog == FRamLog) {
    ExternalLog->RegisterLogObserver(this);
    return;
  }
  ForgetLog();
  // What the grid read came from the old log.
  FModel->BeginReset();
  FLevels.clear();
  FRows.clear();
  FSynced = false;
  FModel->EndReset();
  FRamLog = ExternalLog;
  FRamLog->RegisterLogObserver(this);
}

// ---- properties -------------------------------------------------------------------------------

void TLogGrid::SetShowTime(bool Value) {
  if (Value == FShowTime)
    return;
  FModel->BeginReset();
  FShowTime = Value;
  FModel->EndReset();
  setUpRows();
}

void TLogGrid::SetShowDate(bool Value) {
  if (Value == FShowDate)
    return;
  FModel->BeginReset();
  FShowDate = Value;
  FModel->EndReset();
  setUpRows();
}

void TLogGrid::SetVerbosity(TLogVerbLvl Value) {
  if (FSettingVerbosity) {
    // The registered filter answering the move of its slider: the level is already set.
    FVerbosity = Value;
    return;
  }
  FSettingVerbosity = true;
  try {
    FVerbosity = Value;
    Refilter();
    if (TLogVerbFilter* filter = FVerbTrackBar.data(); filter != nullptr) {
      if (filter->Verbosity() != Value)
        filter->SetVerbosity(Value);
    }
  } catch (...) {
    FSettingVerbosity = false;
    throw;
  }
  FSettingVerbosity = false;
  if (OnVerbChanged)
    OnVerbChanged(this);
}

void TLogGrid::RegisterVerbFilter(TLogVerbFilter* TrackBar) {
  FVerbTrackBar = TrackBar;
}

TLogVerbFilter* TLogGrid::VerbFilter() const {
  return FVerbTrackBar.data();
}

int TLogGrid::Count() const {
  Assert(FRamLog != nullptr, QStringLiteral("RamLog not assigned!!"));
  return FRamLog->Count(FVerbosity > lvDebug, FVerbosity);
}

// ---- rows -------------------------------------------------------------------------------------

void TLogGrid::SyncWithLog() {
  const size_t known = FLevels.size();
  std::vector<uint8_t> added;
  const auto collect = [&added](const RLogLine& Line) {
    added.push_back(static_cast<uint8_t>(Line.Level));
  };
  uint64_t epoch = FRamLog->Lines().ForEachLineFrom(FSynced ? static_cast<int>(known) : 0, collect);
  bool rebuilt = !FSynced || epoch != FEpoch;
  if (FSynced && epoch != FEpoch) {
    // Lines left the log or moved since the last read: what was read is stale.
    added.clear();
    epoch = FRamLog->Lines().ForEachLineFrom(0, collect);
  }
  FEpoch = epoch;
  FSynced = true;

  if (rebuilt) {
    FModel->BeginReset();
    FLevels = std::move(added);
    FilterRows();
    FModel->EndReset();
    return;
  }
  if (added.empty())
    return;
  std::vector<int> passing;
  for (size_t k = 0; k < added.size(); ++k)
    if (added[k] >= FVerbosity)
      passing.push_back(static_cast<int>(known + k));
  FLevels.insert(FLevels.end(), added.begin(), added.end());
  if (passing.empty())
    return;
  const int first = FilteredRowCount();
  FModel->BeginInsert(first, first + static_cast<int>(passing.size()) - 1);
  FRows.insert(FRows.end(), passing.begin(), passing.end());
  FModel->EndInsert();
}

void TLogGrid::Refilter() {
  FModel->BeginReset();
  FilterRows();
  FModel->EndReset();
}

void TLogGrid::FilterRows() {
  const uint8_t level = FVerbosity;
  const uint8_t* levels = FLevels.data();
  const size_t n = FLevels.size();
  FRows.clear();
  if (level == lvDebug) {
    FRows.resize(n);
    for (size_t k = 0; k < n; ++k)
      FRows[k] = static_cast<int>(k);
    return;
  }
  FRows.reserve(n);
  for (size_t k = 0; k < n; ++k)
    if (levels[k] >= level)
      FRows.push_back(static_cast<int>(k));
}

void TLogGrid::setUpRows() {
  Assert(FRamLog != nullptr, QStringLiteral("RamLog not assigned!!"));
  SyncWithLog();
  LayoutColumns();
  if (updatesEnabled())
    viewport()->update();
}

void TLogGrid::LayoutColumns() {
  const int scrollBar = verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff
                            ? 0
                            : style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  const int client = maximumViewportSize().width();
  if (ColCount() == 1) {
    setColumnWidth(0, std::max(0, client - scrollBar));
    return;
  }
  const QString sample = TimeText(Now());
  const int timeWidth = fontMetrics().horizontalAdvance(sample) + 2 * TextLeft + 4;
  setColumnWidth(0, timeWidth);
  setColumnWidth(1, std::max(0, client - timeWidth - scrollBar));
}

void TLogGrid::resizeEvent(QResizeEvent* Event) {
  QTableView::resizeEvent(Event);
  LayoutColumns();
}

// ---- observer ---------------------------------------------------------------------------------

void TLogGrid::PostToInterfaceThread(std::atomic<bool>& Pending, void (TLogGrid::*Call)()) {
  // One call waits at a time; lines added before it runs are read when it runs, and a line
  // added after it cleared the flag posts the next one. Never waits for the interface thread.
  if (Pending.exchange(true))
    return;
  QMetaObject::invokeMethod(
      this,
      [this, &Pending, Call] {
        Pending.store(false);
        (this->*Call)();
      },
      Qt::QueuedConnection);
}

void TLogGrid::Populate() {
  if (QThread::currentThread() != thread()) {
    PostToInterfaceThread(FPopulatePending, &TLogGrid::Populate);
    return;
  }
  setUpRows();
  if (FAutoScroll && FilteredRowCount() > VisibleRowCount())
    scrollToBottom();
}

void TLogGrid::PopUpWindow() {
  if (QThread::currentThread() != thread()) {
    PostToInterfaceThread(FPopUpPending, &TLogGrid::PopUpWindow);
    return;
  }
  if (parentWidget() == nullptr)
    return;
  QWidget* host = window();
  if (host->isHidden())
    host->show();
  else if (host->isMinimized())
    host->showNormal();
  host->raise();
  host->activateWindow();
}

void TLogGrid::Clear() {
  Assert(FRamLog != nullptr, QStringLiteral("RamLog not assigned!"));
  FModel->BeginReset();
  FRows.clear();
  FModel->EndReset();
  FRamLog->Clear();
}

// ---- the string-grid view ---------------------------------------------------------------------

int TLogGrid::LineIndexOfRow(int Row) const {
  if (Row < 1 || Row > FilteredRowCount())
    return -1;
  return FRows[static_cast<size_t>(Row - 1)];
}

bool TLogGrid::LineOfRow(int Row, RLogLine& Line) const {
  const int index = LineIndexOfRow(Row);
  if (index < 0 || FRamLog == nullptr)
    return false;
  try {
    // Another thread may have emptied the log since the grid read it; the notification that
    // follows rebuilds the rows.
    Line = FRamLog->Lines().CopyItem(index);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

QString TLogGrid::TimeText(TDateTime Time) const {
  QString text;
  // A time-stamp from a damaged file may be no date at all.
  if (!std::isfinite(Time) || std::fabs(Time) > 2.9e6)
    return text;
  const QDateTime moment = QDateTimeFromDateTime(Time);
  if (FShowDate)
    text += QLocale().toString(moment.date(), QLocale::ShortFormat);
  if (FShowTime)
    text += QLatin1Char(' ') + moment.time().toString(QStringLiteral("hh:mm"));
  return text;
}

QString TLogGrid::Cells(int Col, int Row) const {
  if (Col < 0 || Col >= ColCount())
    throw Exception(QStringLiteral("Invalid ColCount!"));
  if (Row == 0) {
    if (ColCount() == 1)
      return QStringLiteral("Message");
    return Col == 0 ? QStringLiteral("Time") : QStringLiteral("Message");
  }
  RLogLine line;
  if (!LineOfRow(Row, line))
    return QString();
  if (ColCount() == 2 && Col == 0)
    return TimeText(line.Time);
  return line.Msg;
}

TColor TLogGrid::RowColor(int Row) const {
  RLogLine line;
  if (!LineOfRow(Row, line))
    return -1;
  if (line.Color != -1)
    return line.Color;
  TColor color = -1;
  return LevelColor(line.Level, color) ? color : -1;
}

int TLogGrid::TopRow() const {
  const int row = rowAt(0);
  return row < 0 ? 1 : row + 1;
}

int TLogGrid::VisibleRowCount() const {
  return std::max(0, viewport()->height() / DefaultRowHeight);
}

// ---- keys -------------------------------------------------------------------------------------

void TLogGrid::keyPressEvent(QKeyEvent* Event) {
  if (Event == QKeySequence::Copy) {
    // The line, not just the cell under the cursor; nothing to copy is no error here.
    try {
      CopyCurLine();
    } catch (const Exception&) {
    }
    Event->accept();
    return;
  }
  QTableView::keyPressEvent(Event);
}

// ---- clipboard --------------------------------------------------------------------------------

bool SetClipboardText(const QString& Text, const std::function<bool(const QString&)>& TrySet) {
  constexpr int Attempts = 20;
  constexpr auto Pause = std::chrono::milliseconds(30);
  const auto trySystem = [](const QString& Value) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
      return false;
    clipboard->setText(Value);
    return clipboard->text() == Value;
  };
  for (int attempt = 1; attempt <= Attempts; ++attempt) {
    if (TrySet ? TrySet(Text) : trySystem(Text))
      return true;
    std::this_thread::sleep_for(Pause);
  }
  return false;
}

void TLogGrid::CopyAll() {
  Assert(FRamLog != nullptr, QStringLiteral("RamLog not assigned!"));
  // A clipboard that stays locked keeps what it held; the copy command says nothing about it.
  (void)SetClipboardText(FRamLog->GetAsText());
}

void TLogGrid::CopyCurLine() {
  Assert(FRamLog != nullptr, QStringLiteral("RamLog not assigned!"));
  const QModelIndex current = currentIndex();
  const int index = LineIndexOfRow(current.isValid() ? current.row() + 1 : 0);
  (void)SetClipboardText(FRamLog->Lines().CopyItem(index).Msg); // as CopyAll
}

// ---- RTF --------------------------------------------------------------------------------------

namespace {

// Text as RTF: the characters that RTF gives a meaning escaped, everything outside printable
// ASCII as \uN? (N the UTF-16 code unit as a signed 16-bit number, '?' what a reader that does
// not know \u shows).
void AppendRtfText(QByteArray& Out, const QString& Text) {
  for (const QChar c : Text) {
    const char16_t u = c.unicode();
    switch (u) {
    case u'\\':
      Out += "\\\\";
      continue;
    case u'{':
      Out += "\\{";
      continue;
    case u'}':
      Out += "\\}";
      continue;
    case u'\t':
      Out += "\\tab ";
      continue;
    case u'\r':
    case u'\n':
      Out += "\\line ";
      continue;
    default:
      break;
    }
    if (u >= 0x20 && u < 0x7F) {
      Out += static_cast<char>(u);
    } else {
      Out += "\\u";
      Out += QByteArray::number(static_cast<int16_t>(u));
      Out += '?';
    }
  }
}

} // namespace

QByteArray TLogGrid::RtfDocument() const {
  Assert(FRamLog != nullptr, QStringLiteral("RamLog not assigned!"));
  QByteArray out;
  out += "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n";
  out += "{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}\n";
  // Entry 0 is the reader's automatic colour; entry 1 + level is the level's colour.
  out += "{\\colortbl;";
  for (int level = lvDebug; level <= lvErrors; ++level) {
    const TColor color = Verbosity2Color(static_cast<TLogVerbLvl>(level));
    out += "\\red" + QByteArray::number(GetRValue(color)) + "\\green" +
           QByteArray::number(GetGValue(color)) + "\\blue" + QByteArray::number(GetBValue(color)) +
           ';';
  }
  out += "}\n\\viewkind4\\pard\\plain\\f0\\fs20\n";
  FRamLog->Lines().ForEachLine([&out](const RLogLine& Line) {
    // A level that no colour belongs to (a damaged file) keeps the automatic colour.
    const int entry = static_cast<uint8_t>(Line.Level) <= lvErrors ? Line.Level + 1 : 0;
    out += "\\cf" + QByteArray::number(entry) + (Line.Bold ? "\\b " : "\\b0 ");
    AppendRtfText(out, Line.Msg);
    out += "\\par\n";
  });
  out += "}\n";
  return out;
}

void TLogGrid::SaveAsRtf(const QString& FullPath) const {
  WriteFileAtomically(FullPath, RtfDocument());
}
