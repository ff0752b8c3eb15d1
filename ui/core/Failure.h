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
