#include "LogForm.h"

#include "AlignLayout.h"
#include "CommandGuard.h"
#include "cbAppData.h"
#include "cbLogRam.h"
#include "cvIniFile.h"
#include "cvLog.h"
#include "cvLogFilter.h"

#include <QShortcut>

#include <cstdio>

TfrmLog* frmLog = nullptr;

namespace {
constexpr int DesignedWidth = 640;
constexpr int DesignedHeight = 360;
} // namespace

TfrmLog::TfrmLog(QWidget* Owner) : TForm(Owner) {
  SetName(QStringLiteral("frmLog"));
  SetCaption(QStringLiteral("Log"));
  SetPosition(poDesigned);
  resize(DesignedWidth, DesignedHeight);

  // The filter at its own size in a bar above the grid.
  auto* layout = new TAlignLayout(this, QSize(DesignedWidth, DesignedHeight));
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("pnlFilter"));
  constexpr int m = TAlignLayout::Margin;
  layout->AddAligned(bar, alTop, QSize(0, TLogVerbFilter::DefaultHeight + 2 * m));
  VerbFilter = new TLogVerbFilter(bar);
  VerbFilter->setObjectName(QStringLiteral("VerbFilter"));
  VerbFilter->setGeometry(m, m, TLogVerbFilter::DefaultWidth, TLogVerbFilter::DefaultHeight);
  LogGrid = new TLogGrid(this);
  LogGrid->setObjectName(QStringLiteral("LogGrid"));
  LogGrid->SetShowTime(true);
  layout->AddAligned(LogGrid, alClient);
  VerbFilter->SetLog(LogGrid);

  // The application's log from the start, so that nothing logged before the event loop runs is
  // missed; without an application data object the grid keeps a log of its own.
  if (AppData && AppData->RamLog)
    LogGrid->AssignExternalRamLog(AppData->RamLog.get());
  LogGrid->Populate();

  // Escape closes (hides) the window, as it does a dialog.
  auto* close = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(close, &QShortcut::activated, this, &QWidget::close);
}

TfrmLog::~TfrmLog() {
  try {
    SaveFormState(this, flFull);
  } catch (const std::exception& e) {
    const QString text =
        QStringLiteral("Cannot save the log window's state: ") + QString::fromLocal8Bit(e.what());
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  }
}

void TfrmLog::LateInit() {
  RunCommand([this] { LoadFormState(this, flFull); });
  TForm::LateInit();
}
