#pragma once
// An integer spin edit that reports a change a second time, through OnChanged, once the value
// has rested for Delay milliseconds (1200 by default), and at that moment pulls the value to a
// nonzero MaxValue or MinValue it has passed. OnChange still fires at every change.
//
// The delay timer runs from the control's creation, so OnChanged fires once about Delay ms after
// it unless the value changes first (which restarts the wait) or StopTimer is called.

#include "cvSpinEdit.h"

#include <QTimer>

class TVexaSpinEditD : public TSpinEditBase {
  Q_OBJECT

public:
  static constexpr int DefaultDelay = 1200;

  explicit TVexaSpinEditD(QWidget* Parent = nullptr);

  // Milliseconds; a negative delay raises ERangeError and changes nothing. With 0 no delayed
  // event follows a change.
  int Delay() const { return FDelay; }
  void SetDelay(int Value);
  // Whether a delayed event is due, and in how many milliseconds (-1: none).
  bool TimerActive() const { return FTimer.isActive(); }
  int RemainingTime() const { return FTimer.remainingTime(); }
  // No delayed event follows the last change.
  void StopTimer();

  std::function<void(QObject* Sender)> OnChanged;

protected:
  void Change() override;

private:
  // The timer's enabled flag is kept apart from its running: a timer with an interval of 0 is
  // enabled but never fires, and fires again once it has an interval.
  void SetTimerEnabled(bool Value);
  void UpdateTimer();
  void TimerFired();

  QTimer FTimer;
  bool FTimerEnabled = true;
  int FDelay = DefaultDelay;
};
