#include "cvSpinEditDelayed.h"

#include "Errors.h"

#include <limits>

TVexaSpinEditD::TVexaSpinEditD(QWidget* Parent) : TSpinEditBase(Parent) {
  FTimer.setSingleShot(true);
  // A coarse timer may fire some percent late; the delay is the user's to choose.
  FTimer.setTimerType(Qt::PreciseTimer);
  FTimer.setInterval(FDelay);
  connect(&FTimer, &QTimer::timeout, this, [this] { TimerFired(); });
  UpdateTimer();
}

void TVexaSpinEditD::SetDelay(int Value) {
  RangeCheck(Value, 0, std::numeric_limits<int>::max());
  if (Value == FDelay)
    return;
  FDelay = Value;
  FTimer.setInterval(Value);
  UpdateTimer();
}

void TVexaSpinEditD::StopTimer() {
  SetTimerEnabled(false);
}

void TVexaSpinEditD::SetTimerEnabled(bool Value) {
  FTimerEnabled = Value;
  UpdateTimer();
}

void TVexaSpinEditD::UpdateTimer() {
  // Starting an active timer starts its wait over.
  if (FTimerEnabled && FDelay > 0)
    FTimer.start();
  else
    FTimer.stop();
}

void TVexaSpinEditD::Change() {
  if (FDelay > 0) {
    // The wait starts over with the latest change.
    SetTimerEnabled(false);
    SetTimerEnabled(true);
  }
  TSpinEditBase::Change();
}

void TVexaSpinEditD::TimerFired() {
  SetTimerEnabled(false);
  // Each of these is a change of its own, which starts the wait again.
  if (MaxValue() != 0 && Value() > MaxValue())
    SetValue(MaxValue());
  if (MinValue() != 0 && Value() < MinValue())
    SetValue(MinValue());
  if (OnChanged)
    OnChanged(this);
}
