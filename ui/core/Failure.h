#pragma once

// How a failure reaches the user's eyes, for every view: a run's failure is
// marked with the file it belongs to (ThrowInFile), and the one place that
// shows failures (each view's application layer) takes the message and the
// file's name from the exception being handled (CurrentFailure).

#include <string>

// Throws the exception being handled again, marked as belonging to the file
// FileName (as the system names it). Call it only from a catch block.
[[noreturn]] void ThrowInFile(const std::string &FileName);

struct TFailure {
  std::string Message;  // the failure's own message, without a full stop added
  std::string FileName; // the file it belongs to; empty when none
};

// The exception being handled, as words: std::bad_alloc as "Out of memory",
// another std::exception by its what(), anything else as "Unknown error"; a
// failure ThrowInFile marked by its own message and the file's name. Call it
// only from a catch block. Never throws (an empty message when not even that
// could be had).
TFailure CurrentFailure() noexcept;

// Shows the exception being handled through the application's error display
// (CurrentFailure gives its message and file): the error box, with its full
// stop appended as MessageWithPeriod does. Each view's application layer
// defines it. Call it only from a catch block. Never throws.
void HandleCurrentException() noexcept;

// Runs Handler(); an exception that leaves it is shown by
// HandleCurrentException and goes no further. Every handler of a view is
// entered through it, so that no exception unwinds through the toolkit's
// own frames.
template <class THandler> void RunGuarded(THandler &&Handler) noexcept
{
  try {
    Handler();
  } catch (...) {
    HandleCurrentException();
  }
}
