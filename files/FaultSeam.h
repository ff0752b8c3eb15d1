#pragma once

// The seam through which tests inject faults into the file layer, on every
// platform alike. Every call of SystemFile.h that can fail asks FileFault at
// its entry (SystemFile.cpp), once, before the platform's implementation
// runs: when a hook answers with an error, the call fails as the system call
// would have. A call added to SystemFile.h is faultable the day it is added.
// A few moments that are no single system call are asked by the layer above,
// where a test needs that exact point (the second group below). Without a
// hook each ask costs one atomic load. A hook may also end the process on the
// spot, which stands for a run killed at that call.

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class TFileCall {
  // The calls of SystemFile.h, each asked at its entry under its own name.
  // Handle: the file's handle the call works on (the source's for
  // CopyInside and Clone, the file a journal is made for for CreateNameless;
  // -1 for a call on a name or a folder only).
  // Offset and Count: those of the call where it has them (ReadAt, WriteAt,
  // CopyInside: the offset in the file read or written; SetLength,
  // Allocate: the length in Offset).
  Open,
  OpenListed,
  StatusOf,
  StatusOfName,
  Close,
  CloseCopyOf,
  ReadAt,
  WriteAt,
  ReadStreamSome,
  WriteStreamSome,
  SetLength,
  Allocate,
  CopyInside,
  Clone,
  Flush,
  SetModified,
  FirstHole,
  Lock,
  MakeFolder,
  OpenFolder,
  StatusIn,
  OpenIn,
  FlushFolder,
  CloseFolder,
  CreateNameless,
  Publish,
  Unpublish,
  RemoveOpen,
  ReadMark,
  SetMark,
  RemoveMark,

  // Moments of the layer above, asked where they are (their calls are asked
  // at their entries as well).
  JournalCopy, // a step of a copy between a file and its journal (Offset, Count): one CopyInside, one read and
               // write through memory, the clone that makes a journal at once, or the bytes held in memory that a
               // small file's journal takes in (Count: their size)
  BeforeCut,   // the rewriter on an open file, its new bytes written: before the look at the file's length that
               // comes last before the cut (Offset: the length)
  LastLook,    // the rewriter on an open file, its new bytes whole: the look at the file's length and holes that
               // ends it, before the old bytes go (Offset: the length)
  WaitInRun,   // the open waits for another thread of this process that has the file in work (its answer is
               // not looked at)
  ReadEnd,     // ReadFileBytes, its requests all answered: the look at the file's size that ends the round
               // (Offset: the size read)
  None,        // no call the seam sees (never passed to a hook)
};

// Answers a call: 0 lets it run; a system error number makes it fail with
// that number (errno on POSIX, GetLastError's on Windows). For the calls with
// a Count, the hook may lower Count: that many bytes still go through before
// the failure (a short read or write); with 0 returned the call is cut short
// without an error. Handle: the file's handle the call works on, or -1.
using TFileFaultHook = int (*)(TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &Count);

// The hook in force; null outside fault tests.
inline std::atomic<TFileFaultHook> FileFaultHook{nullptr};

inline int FileFault(TFileCall Call, int Handle, std::uint64_t Offset, std::size_t &Count) noexcept
{
  const TFileFaultHook Hook = FileFaultHook.load(std::memory_order_acquire);
  return Hook == nullptr ? 0 : Hook(Call, Handle, Offset, Count);
}

inline int FileFault(TFileCall Call, int Handle = -1, std::uint64_t Offset = 0) noexcept
{
  std::size_t Count = 0;
  return FileFault(Call, Handle, Offset, Count);
}
