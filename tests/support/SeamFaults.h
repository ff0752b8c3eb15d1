#pragma once

// Faults injected through the file layer's own seam (files/FaultSeam.h),
// which works the same on every platform: no symbol interposition. Arm one
// fault before the call under test; the fixture's TearDown calls
// ResetSeamFaults. Faults hold for this process only.

#include "FaultSeam.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

#include <array>
#include <cstdint>
#include <limits>
#include <mutex>

struct TSeamFault {
  TFileCall Call = TFileCall::Write;
  // The call that fails, counting from 1; with Sticky every later one too.
  int Count = 1;
  bool Sticky = false;
  // The system error number it fails with (0: cut short without an error).
  int Error = 0;
  // For Write and JournalCopy: the call that covers this offset fails at it,
  // after the bytes before it went through (Count is not looked at then).
  std::uint64_t AtOffset = std::numeric_limits<std::uint64_t>::max();
  // Ends the process on the spot instead (TerminateProcess, SIGKILL): a run
  // killed at that call.
  bool Kill = false;
};

namespace SeamFaultsDetail {

struct TState {
  std::mutex Lock;
  bool Armed = false;
  bool Fired = false;
  TSeamFault Fault;
  std::array<int, 16> Calls{};
};

inline TState &State()
{
  static TState Instance;
  return Instance;
}

[[noreturn]] inline void KillThisProcess()
{
#ifdef _WIN32
  ::TerminateProcess(::GetCurrentProcess(), 99);
#else
  ::kill(::getpid(), SIGKILL);
#endif
  for (;;) {
  }
}

inline int Hook(TFileCall Call, std::uint64_t Offset, std::size_t &Count)
{
  TState &S = State();
  const std::lock_guard Guard(S.Lock);
  const int Seen = ++S.Calls[static_cast<std::size_t>(Call)];
  if (!S.Armed || S.Fault.Call != Call)
    return 0;
  const TSeamFault &F = S.Fault;
  if (F.AtOffset != std::numeric_limits<std::uint64_t>::max()) {
    if (F.AtOffset < Offset || F.AtOffset - Offset >= Count)
      return 0;
    Count = static_cast<std::size_t>(F.AtOffset - Offset);
  } else if (Seen < F.Count || (Seen > F.Count && !F.Sticky)) {
    return 0;
  }
  if (F.Kill)
    KillThisProcess();
  S.Fired = true;
  if (!F.Sticky)
    S.Armed = false;
  if (F.AtOffset == std::numeric_limits<std::uint64_t>::max() && F.Error != 0)
    Count = 0;
  return F.Error;
}

} // namespace SeamFaultsDetail

inline void ArmSeamFault(const TSeamFault &Fault)
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  {
    const std::lock_guard Guard(S.Lock);
    S.Armed = true;
    S.Fired = false;
    S.Fault = Fault;
    S.Calls.fill(0);
  }
  FileFaultHook.store(&SeamFaultsDetail::Hook);
}

// True once the armed fault has fired.
inline bool SeamFaultFired()
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  const std::lock_guard Guard(S.Lock);
  return S.Fired;
}

// How often Call was made since the fault was armed.
inline int SeamCalls(TFileCall Call)
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  const std::lock_guard Guard(S.Lock);
  return S.Calls[static_cast<std::size_t>(Call)];
}

inline void ResetSeamFaults()
{
  FileFaultHook.store(nullptr);
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  const std::lock_guard Guard(S.Lock);
  S.Armed = false;
  S.Fired = false;
  S.Calls.fill(0);
}
