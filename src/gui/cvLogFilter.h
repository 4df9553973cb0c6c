#pragma once
// The verbosity filter of the log viewer: a small panel with a caption ("Log verbosity: Info")
// and a slider from Verbose (or Debug, with ShowDebugMsg) to Errors. Moving the slider sets the
// linked grid's verbosity, names the level in the caption and refreshes the grid; a slider moved
// with no grid linked shows the error box "No log assigned!". The panel keeps its size whatever
// the caption: a caption longer than its room is elided.

#include "cbLogUtils.h"

#include <QFrame>
#include <QPointer>

class QLabel;
class QSlider;
class TLogGrid;

class TLogVerbFilter : public QFrame {
  Q_OBJECT

public:
  static constexpr int DefaultWidth = 260;
  static constexpr int DefaultHeight = 27;
  static constexpr int TrackBarWidth = 120;

  explicit TLogVerbFilter(QWidget* Parent = nullptr);

  // The slider's lowest position is Debug (0) when true, Verbose (1) when false; a slider below
  // the new minimum moves up to it.
  bool ShowDebugMsg() const { return FShowDebugMsg; }
  void SetShowDebugMsg(bool Value);
  QSlider* TrackBar() const { return FTrackBar; }
  QLabel* VerboLabel() const { return FVerboLabel; }
  // The slider's position as a level; setting it moves the slider (which acts as a user's move).
  TLogVerbLvl Verbosity() const;
  void SetVerbosity(TLogVerbLvl Value);
  // Links the grid: the slider takes its verbosity and the grid reports later changes of its own
  // verbosity to the slider. Null unlinks.
  TLogGrid* Log() const { return FLog.data(); }
  void SetLog(TLogGrid* Value);

  QSize sizeHint() const override { return QSize(DefaultWidth, DefaultHeight); }

private:
  void TrackBarChange();

  QPointer<TLogGrid> FLog;
  QLabel* FVerboLabel = nullptr;
  QSlider* FTrackBar = nullptr;
  bool FShowDebugMsg = false;
};
