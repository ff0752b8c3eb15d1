#pragma once

#include <exception>
#include <optional>
#include <thread>

// Runs First here and Second on a thread of its own, and returns when both
// have. Neither may throw. Without a thread to be had, runs them one after
// the other.
template <class TFirst, class TSecond> void RunSideBySide(TFirst &&First, TSecond &&Second) noexcept
{
  std::optional<std::thread> Thread;
  try {
    Thread.emplace(Second);
  } catch (...) {
    First();
    Second();
    return;
  }
  First();
  Thread->join();
}

// RunSideBySide for actions that may throw: when either throws, the failure
// of First (or else of Second) is thrown once both have returned.
template <class TFirst, class TSecond> void RunBothSideBySide(TFirst &&First, TSecond &&Second)
{
  std::exception_ptr Errors[2];
  const auto Guarded = [](std::exception_ptr &Error, auto &Action) noexcept {
    try {
      Action();
    } catch (...) {
      Error = std::current_exception();
    }
  };
  RunSideBySide([&] { Guarded(Errors[0], First); }, [&] { Guarded(Errors[1], Second); });
  for (const std::exception_ptr &Error : Errors) {
    if (Error)
      std::rethrow_exception(Error);
  }
}
