#include "cvLogFilter.h"

#include "cbDialogs.h"
#include "cvLog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>

namespace {

QString CaptionOf(TLogVerbLvl Level) {
  return QStringLiteral("Log verbosity: ") + Verbosity2String(Level);
}

} // namespace

TLogVerbFilter::TLogVerbFilter(QWidget* Parent) : QFrame(Parent) {
  setFrameShape(QFrame::NoFrame);
  resize(DefaultWidth, DefaultHeight);

  FVerboLabel = new QLabel(this);
  FVerboLabel->setObjectName(QStringLiteral("VerboLabel"));
  FVerboLabel->setAlignment(Qt::AlignCenter);
  FVerboLabel->setToolTip(QStringLiteral("Log verbosity\r\nHide all messages below this level."));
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

  connect(FTrackBar, &QSlider::valueChanged, this, [this] { TrackBarChange(); });
}

void TLogVerbFilter::TrackBarChange() {
  TLogGrid* grid = FLog.data();
  if (grid == nullptr) {
    ShowError(QStringLiteral("No log assigned!"));
    return;
  }
  const auto level = static_cast<TLogVerbLvl>(FTrackBar->value());
  grid->SetVerbosity(level);
  FVerboLabel->setText(CaptionOf(level));
  grid->Populate();
}

void TLogVerbFilter::SetShowDebugMsg(bool Value) {
  FShowDebugMsg = Value;
  FTrackBar->setMinimum(Value ? lvDebug : lvVerbose);
}

TLogVerbLvl TLogVerbFilter::Verbosity() const {
  return static_cast<TLogVerbLvl>(FTrackBar->value());
}

void TLogVerbFilter::SetVerbosity(TLogVerbLvl Value) {
  FTrackBar->setValue(Value);
}

void TLogVerbFilter::SetLog(TLogGrid* Value) {
  if (TLogGrid* old = FLog.data(); old != nullptr && old != Value && old->VerbFilter() == this)
    old->RegisterVerbFilter(nullptr);
  FLog = Value;
  if (Value == nullptr)
    return;
  SetVerbosity(Value->Verbosity());
  Value->RegisterVerbFilter(this);
}
