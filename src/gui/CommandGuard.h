#pragma once
// Commands of a window (a click, a key, a late initialization) run through RunCommand. An error
// that escapes a command ends it, and its message is shown in an error box captioned with the
// application title, as the platform's default handling of an error in an event handler does;
// the program goes on. Qt must never see an exception leave an event handler.

#include <exception>
#include <functional>

// Runs Command; an error it raises is shown with ShowException and goes no further.
void RunCommand(const std::function<void()>& Command);

// The error box of RunCommand: the error's message (for errors of the system, without the class
// name; "Out of memory" for a failed allocation; for a failed assertion its text alone, the
// source file and line going to the log), the application title as caption, the error icon.
void ShowException(const std::exception& E);
