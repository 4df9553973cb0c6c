/*
 * A verbosity panel: a caption and a slider in a horizontal layout, linked to a log grid. Each
 * slider change goes through TrackBarChange, which sets the grid's verbosity, renames the caption
 * and refreshes the grid. SetLog links both ways, so the grid's own SetVerbosity moves the slider
 * back. When that happens, the grid's re-entry guard makes the echoed call only store the level.
 */
#include "cvLogFilter.h"

#include "cbDialogs.h"
#include "cvLog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QSlider>
#include <QStyle>

namespace {

QString CaptionOf(TLogVerbLvl Level) {
  return QStringLiteral("Log verbosity: ") + Verbosity2String(Level);
}

// The caption takes the room the panel leaves it and is elided there: a caption that asked for
// its whole width would widen the panel and move the slider while it is dragged.
class TCaptionLabel : public QLabel {
public:
  using QLabel::QLabel;
  // A zero minimum width lets the layout shrink the caption; paintEvent then elides the text to
  // whatever room is left.
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
  void paintEvent(QPaintEvent* Event) override {
    (void)Event;
    QPainter painter(this);
    const QRect room = contentsRect();
    style()->drawItemText(&painter, room, int(alignment()), palette(), isEnabled(),
                          fontMetrics().elidedText(text(), Qt::ElideRight, room.width()),
                          foregroundRole());
  }
};

} // namespace

TLogVerbFilter::TLogVerbFilter(QWidget* Parent) : QFrame(Parent) {
  setFrameShape(QFrame::NoFrame);
  resize(DefaultWidth, DefaultHeight);

  FVerboLabel = new TCaptionLabel(this);
  FVerboLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  FVerboLabel->setObjectName(QStringLiteral("VerboLabel"));
  FVerboLabel->setAlignment(Qt::AlignCenter);
  FVerboLabel->setToolTip(QStringLiteral("Log verbosity\r\nHide all messages below this level."));
  // Caption and slider both start at Info until SetLog copies a grid's level.
  FVerboLabel->setText(CaptionOf(lvInfos));

  FTrackBar = new QSlider(Qt::Horizontal, this);
  FTrackBar->setObjectName(QStringLiteral("VerbosityTrackbar"));
  FTrackBar->setRange(lvVerbose, lvErrors);
  FTrackBar->setValue(lvInfos);
  FTrackBar->setPageStep(1);
  FTrackBar->setTickPosition(QSlider::TicksBelow);
  FTrackBar->setTickInterval(1);
  FTrackBar->setToolTip(QStringLiteral("Hide all messages below this level"));
  FTrackBar->setFixedWidth(TrackBarWidth);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(3, 0, 3, 0);
  layout->setSpacing(3);
  layout->addWidget(FVerboLabel, 1);
  layout->addWidget(FTrackBar, 0);

  // QSlider emits valueChanged only on a real change, so setting the current value again runs
  // nothing.
  connect(FTrackBar, &QSlider::valueChanged, this, [this] { TrackBarChange(); });
}

void TLogVerbFilter::TrackBarChange() {
  TLogGrid* grid = FLog.data();
  if (grid == nullptr) {
    ShowError(QStringLiteral("No log assigned!"));
    return;
  }
  const auto level = static_cast<TLogVerbLvl>(FTrackBar->value());
  // When the grid itself moved the slider, this call only stores the level; the grid's guard skips
  // a second refilter.
  grid->SetVerbosity(level);
  FVerboLabel->setText(CaptionOf(level));
  grid->Populate();
}

void TLogVerbFilter::SetShowDebugMsg(bool Value) {
  FShowDebugMsg = Value;
  // A new minimum above the current value moves the slider up, which runs TrackBarChange like a
  // user's move.
  FTrackBar->setMinimum(Value ? lvDebug : lvVerbose);
}

TLogVerbLvl TLogVerbFilter::Verbosity() const {
  return static_cast<TLogVerbLvl>(FTrackBar->value());
}

void TLogVerbFilter::SetVerbosity(TLogVerbLvl Value) {
  FTrackBar->setValue(Value);
}

void TLogVerbFilter::SetLog(TLogGrid* Value) {
  // Unregister only if the old grid still names this panel, so a link another panel took over is
  // left alone.
  if (TLogGrid* old = FLog.data(); old != nullptr && old != Value && old->VerbFilter() == this)
    old->RegisterVerbFilter(nullptr);
  FLog = Value;
  if (Value == nullptr)
    return;
  // FLog is already set, so the slider's move finds the grid and updates the caption.
  SetVerbosity(Value->Verbosity());
  Value->RegisterVerbFilter(this);
}
