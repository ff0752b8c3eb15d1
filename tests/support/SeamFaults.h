#pragma once

// Faults injected through the file layer's own seam (files/FaultSeam.h),
// which works the same on every platform: no symbol interposition. Arm one
// fault before the call under test; the fixture's TearDown calls
// ResetSeamFaults. Faults hold for this process only.

#include "FaultSeam.h"
#include "Sandbox.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

// The system's error numbers as the file layer reports them, for the faults
// a test plants: Windows has one of each kind, POSIX says EIO for most.
#ifdef _WIN32
inline constexpr int WriteFault = ERROR_WRITE_FAULT;
inline constexpr int ReadFault = ERROR_READ_FAULT;
inline constexpr int IoFault = ERROR_GEN_FAILURE;
inline constexpr int DiskFull = ERROR_DISK_FULL;
inline constexpr int NotFound = ERROR_FILE_NOT_FOUND;
inline constexpr int AccessDenied = ERROR_ACCESS_DENIED;
inline constexpr int SharingViolation = ERROR_SHARING_VIOLATION;
#else
inline constexpr int WriteFault = EIO;
inline constexpr int ReadFault = EIO;
inline constexpr int IoFault = EIO;
inline constexpr int DiskFull = ENOSPC;
inline constexpr int NotFound = ENOENT;
inline constexpr int AccessDenied = EACCES;
// No sharing rules here: any other error of an open stands for one.
inline constexpr int SharingViolation = EIO;
#endif

// One file, known by its identity (device and inode, volume and file index),
// to tell the calls on its handles from those on others (a journal's): a
// file rewritten in place keeps it throughout.
class TSeamFile {
public:
  TSeamFile() = default;
  explicit TSeamFile(const std::string &FileName)
  {
#ifdef _WIN32
    const HANDLE Handle = ::CreateFileW(WideOf(FileName).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Handle != INVALID_HANDLE_VALUE) {
      FKnown = IdentityOf(Handle, FDevice, FInode);
      ::CloseHandle(Handle);
    }
#else
    struct stat Status {};
    FKnown = ::stat(FileName.c_str(), &Status) == 0;
    FDevice = Status.st_dev;
    FInode = Status.st_ino;
#endif
  }

  // True when the handle (a file layer's descriptor) is one of this file's.
  bool Is(int Handle) const
  {
    if (!FKnown || Handle < 0)
      return false;
    std::uint64_t Device = 0, Inode = 0;
#ifdef _WIN32
    const auto System = reinterpret_cast<HANDLE>(::_get_osfhandle(Handle));
    if (System == INVALID_HANDLE_VALUE || !IdentityOf(System, Device, Inode))
      return false;
#else
    struct stat Status {};
    if (::fstat(Handle, &Status) != 0)
      return false;
    Device = Status.st_dev;
    Inode = Status.st_ino;
#endif
    return Device == FDevice && Inode == FInode;
  }

private:
#ifdef _WIN32
  static bool IdentityOf(HANDLE Handle, std::uint64_t &Device, std::uint64_t &Inode)
  {
    BY_HANDLE_FILE_INFORMATION Information{};
    if (!::GetFileInformationByHandle(Handle, &Information))
      return false;
    Device = Information.dwVolumeSerialNumber;
    Inode = (std::uint64_t{Information.nFileIndexHigh} << 32) | Information.nFileIndexLow;
    return true;
  }
#endif
  bool FKnown = false;
  std::uint64_t FDevice = 0;
  std::uint64_t FInode = 0;
};

struct TSeamFault {
  TFileCall Call = TFileCall::WriteAt;
  // The call that fails, counting from 1; with Sticky every later one too.
  int Count = 1;
  bool Sticky = false;
  // The system error number it fails with (0: cut short without an error).
  int Error = 0;
  // For the calls with a Count: the call that covers this offset fails at it,
  // after the bytes before it went through (Count is not looked at then).
  std::uint64_t AtOffset = std::numeric_limits<std::uint64_t>::max();
  // Ends the process on the spot instead (TerminateProcess, SIGKILL): a run
  // killed at that call.
  bool Kill = false;
  // Only the calls on a handle of this file count (null: every call), e.g.
  // the file's own writes and not its journal's. Looked at when the fault is
  // armed.
  const char *File = nullptr;
};

// The name of Call, as FaultSeam.h spells it.
inline const char *SeamCallName(TFileCall Call)
{
  switch (Call) {
  case TFileCall::Open:
    return "Open";
  case TFileCall::OpenListed:
    return "OpenListed";
  case TFileCall::StatusOf:
    return "StatusOf";
  case TFileCall::StatusOfName:
    return "StatusOfName";
  case TFileCall::Close:
    return "Close";
  case TFileCall::CloseCopyOf:
    return "CloseCopyOf";
  case TFileCall::ReadAt:
    return "ReadAt";
  case TFileCall::WriteAt:
    return "WriteAt";
  case TFileCall::ReadStreamSome:
    return "ReadStreamSome";
  case TFileCall::WriteStreamSome:
    return "WriteStreamSome";
  case TFileCall::SetLength:
    return "SetLength";
  case TFileCall::Allocate:
    return "Allocate";
  case TFileCall::CopyInside:
    return "CopyInside";
  case TFileCall::Clone:
    return "Clone";
  case TFileCall::Flush:
    return "Flush";
  case TFileCall::SetModified:
    return "SetModified";
  case TFileCall::FirstHole:
    return "FirstHole";
  case TFileCall::Lock:
    return "Lock";
  case TFileCall::MakeFolder:
    return "MakeFolder";
  case TFileCall::OpenFolder:
    return "OpenFolder";
  case TFileCall::StatusIn:
    return "StatusIn";
  case TFileCall::OpenIn:
    return "OpenIn";
  case TFileCall::FlushFolder:
    return "FlushFolder";
  case TFileCall::CloseFolder:
    return "CloseFolder";
  case TFileCall::CreateNameless:
    return "CreateNameless";
  case TFileCall::Publish:
    return "Publish";
  case TFileCall::Unpublish:
    return "Unpublish";
  case TFileCall::RemoveOpen:
    return "RemoveOpen";
  case TFileCall::ReadMark:
    return "ReadMark";
  case TFileCall::SetMark:
    return "SetMark";
  case TFileCall::RemoveMark:
    return "RemoveMark";
  case TFileCall::JournalCopy:
    return "JournalCopy";
  case TFileCall::BeforeCut:
    return "BeforeCut";
  case TFileCall::LastLook:
    return "LastLook";
  case TFileCall::WaitInRun:
    return "WaitInRun";
  case TFileCall::ReadEnd:
    return "ReadEnd";
  case TFileCall::None:
    break;
  }
  return "None";
}

// The call named Name (SeamCallName), or None.
inline TFileCall SeamCallNamed(std::string_view Name)
{
  for (int Value = 0; Value < static_cast<int>(TFileCall::None); ++Value) {
    if (Name == SeamCallName(static_cast<TFileCall>(Value)))
      return static_cast<TFileCall>(Value);
  }
  return TFileCall::None;
}

// A test's own answer to the calls of the file layer, with TFileFaultHook's
// contract: 0 lets a call run, an error number fails it, a lowered Count cuts
// it short. Handle: the file's handle the call works on, or -1 (TSeamFile
// tells whose it is).
using TSeamAnswer = std::function<int(TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &Count)>;

namespace SeamFaultsDetail {

struct TState {
  std::mutex Lock;
  bool Armed = false;
  bool Fired = false;
  TSeamFault Fault;
  TSeamFile File;
  int Seen = 0;
  std::array<int, static_cast<std::size_t>(TFileCall::None)> Calls{};
  std::array<int, static_cast<std::size_t>(TFileCall::None)> FileCalls{};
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

inline int Hook(TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &Count)
{
  TState &S = State();
  const std::lock_guard Guard(S.Lock);
  ++S.Calls[static_cast<std::size_t>(Call)];
  const bool OnFile = S.Fault.File != nullptr && S.File.Is(Handle);
  if (OnFile)
    ++S.FileCalls[static_cast<std::size_t>(Call)];
  if (!S.Armed || S.Fault.Call != Call)
    return 0;
  const TSeamFault &F = S.Fault;
  if (F.File != nullptr && !OnFile)
    return 0;
  const int Seen = ++S.Seen;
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

inline int AnswerHook(TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &Count)
{
  if (InAnswer)
    return 0;
  std::shared_ptr<const TSeamAnswer> Answer;
  {
    TState &S = State();
    const std::lock_guard Guard(S.Lock);
    Answer = S.Answer;
  }
  {
    TState &S = State();
    const std::lock_guard Guard(S.Lock);
    ++S.Calls[static_cast<std::size_t>(Call)];
  }
  if (!Answer)
    return 0;
  InAnswer = true;
  const int Error = (*Answer)(Call, Handle, Offset, Count);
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
    S.FileCalls.fill(0);
    S.Answer = std::make_shared<const TSeamAnswer>(std::move(Answer));
  }
  FileFaultHook.store(&SeamFaultsDetail::AnswerHook);
}

// Just before the Count-th call (counting from 1) of Call, runs Action and
// then lets the call run: for what another program does to the file at that
// moment. One-shot. With File, only the calls on a handle of it count.
inline void RunAtSeamCall(TFileCall Call, int Count, std::function<void()> Action, const std::string &File = "")
{
  const auto Seen = std::make_shared<std::atomic<int>>(0);
  const auto Shared = std::make_shared<std::function<void()>>(std::move(Action));
  const auto Of = std::make_shared<const TSeamFile>(File.empty() ? TSeamFile() : TSeamFile(File));
  AnswerSeamCalls([=, Any = File.empty()](TFileCall Made, int Handle, std::uint64_t, std::size_t &) {
    if (Made == Call && (Any || Of->Is(Handle)) && ++*Seen == Count)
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
    S.File = Fault.File == nullptr ? TSeamFile() : TSeamFile(Fault.File);
    S.Fault.File = Fault.File == nullptr ? nullptr : "";
    S.Seen = 0;
    S.Calls.fill(0);
    S.FileCalls.fill(0);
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

// How often Call was made since the fault was armed, or the answer given.
inline int SeamCalls(TFileCall Call)
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  const std::lock_guard Guard(S.Lock);
  return S.Calls[static_cast<std::size_t>(Call)];
}

// How often Call was made on a handle of the armed fault's File.
inline int SeamFileCalls(TFileCall Call)
{
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  const std::lock_guard Guard(S.Lock);
  return S.FileCalls[static_cast<std::size_t>(Call)];
}

inline void ResetSeamFaults()
{
  FileFaultHook.store(nullptr);
  SeamFaultsDetail::TState &S = SeamFaultsDetail::State();
  const std::lock_guard Guard(S.Lock);
  S.Armed = false;
  S.Fired = false;
  S.Calls.fill(0);
  S.FileCalls.fill(0);
  S.Answer.reset();
}
