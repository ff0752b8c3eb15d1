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
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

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

// A test's own answer to the calls of the file layer, with TFileFaultHook's
// contract: 0 lets a call run, an error number fails it, a lowered Count cuts
// it short.
using TSeamAnswer = std::function<int(TFileCall Call, std::uint64_t Offset, std::size_t &Count)>;

namespace SeamFaultsDetail {

struct TState {
  std::mutex Lock;
  bool Armed = false;
  bool Fired = false;
  TSeamFault Fault;
  std::array<int, 16> Calls{};
  std::shared_ptr<const TSeamAnswer> Answer;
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

// True on a thread while it runs a test's answer (AnswerSeamCalls).
inline thread_local bool InAnswer = false;

inline int AnswerHook(TFileCall Call, std::uint64_t Offset, std::size_t &Count)
{
  if (InAnswer)
    return 0;
  std::shared_ptr<const TSeamAnswer> Answer;
  {
    TState &S = State();
    const std::lock_guard Guard(S.Lock);
    Answer = S.Answer;
  }
  if (!Answer)
    return 0;
  InAnswer = true;
  const int Error = (*Answer)(Call, Offset, Count);
  InAnswer = false;
  return Error;
}

} // namespace SeamFaultsDetail

// Answers every call of the file layer with Answer until ResetSeamFaults, in
// place of an armed fault. Answer may be asked from several threads at once
// and must not throw; the calls that it makes itself through the file layer,
// on its own thread, go through without it.
inline void AnswerSeamCalls(TSeamAnswer Answer)
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  {
    const std::lock_guard Guard(S.Lock);
    S.Armed = false;
    S.Fired = false;
    S.Calls.fill(0);
    S.Answer = std::make_shared<const TSeamAnswer>(std::move(Answer));
  }
  FileFaultHook.store(&SeamFaultsDetail::AnswerHook);
}

// Just before the Count-th call (counting from 1) of Call, runs Action and
// then lets the call run: for what another program does to the file at that
// moment. One-shot.
inline void RunAtSeamCall(TFileCall Call, int Count, std::function<void()> Action)
{
  const auto Seen = std::make_shared<std::atomic<int>>(0);
  const auto Shared = std::make_shared<std::function<void()>>(std::move(Action));
  AnswerSeamCalls([=](TFileCall Made, std::uint64_t, std::size_t &) {
    if (Made == Call && ++*Seen == Count)
      (*Shared)();
    return 0;
  });
}

inline void ArmSeamFault(const TSeamFault &Fault)
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  {
    const std::lock_guard Guard(S.Lock);
    S.Armed = true;
    S.Fired = false;
    S.Fault = Fault;
    S.Calls.fill(0);
    S.Answer.reset();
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
  S.Answer.reset();
}
