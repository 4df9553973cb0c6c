#pragma once
// The log window: the application's log in a grid with a verbosity filter above it. The program
// creates it hidden with the main window; it comes up when the log asks for it (an error or a
// warning arrives while the log's ShowOnError is on) and with Ctrl+L in any window of the
// program. Its geometry and the grid's verbosity are saved when it goes and restored when it is
// made.

#include "Forms.h"

class TLogGrid;
class TLogVerbFilter;

class TfrmLog : public TForm {
  Q_OBJECT
public:
  explicit TfrmLog(QWidget* Owner = nullptr);
  // Saves the window's full state.
  ~TfrmLog() override;

  TLogVerbFilter* VerbFilter;
  TLogGrid* LogGrid;

protected:
  // Observes the application's log and restores the grid's verbosity.
  void LateInit() override;
};

// The program's log window, set when the program creates it.
extern TfrmLog* frmLog;
