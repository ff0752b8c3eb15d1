#pragma once

// The seam through which tests inject faults into the file layer, on every
// platform alike: each named call of the layer asks FileFault first and, when
// a hook answers with an error, fails as the system call would have. Without
// a hook it costs one atomic load per call. A hook may also end the process
// on the spot, which stands for a run killed at that call.

#include <atomic>
#include <cstddef>
#include <cstdint>

// The calls of the file layer that a hook sees.
enum class TFileCall {
  Open,        // the open of the file to convert (and of the file a rewrite writes)
  Read,        // a read of the file (Offset, Count)
  Write,       // a write of the file (Offset, Count)
  Reserve,     // the reservation of the new length (Offset: the new length)
  Truncate,    // the cut to the final length (Offset: the length); for the rewriter on an open file, asked before
               // the last look at the file's length
  Cut,         // the rewriter on an open file: the cut itself, right after that last look (Offset: the length)
  LastLook,    // the rewriter on an open file, its new bytes whole: the look at the file's length and holes that
               // ends it, before the old bytes go (Offset: the length)
  JournalCopy, // a step of the copy into the journal (Offset, Count)
  Publish,     // the journal gets its name
  Remove,      // the journal is removed (by a run, and by a restore once the bytes are back)
  HoldFolder,  // the folder of the file just opened is opened and its entry looked at (once per try)
  WaitInRun,   // the open waits for another thread of this process that has the file in work (its answer is
               // not looked at)
  ReadEnd,     // ReadFileBytes, its requests all answered: the look at the file's size that ends the round
               // (Offset: the size read)
  OpenJournal, // a journal's entry looked at and found a file of this user's, before it is opened to be checked
  None,        // no call the seam sees (never passed to a hook)
};

// Answers a call: 0 lets it run; a system error number makes it fail with
// that number (errno on POSIX, GetLastError's on Windows). For the calls with
// a Count, the hook may lower Count: that many bytes still go through before
// the failure (a short read or write); with 0 returned the call is cut short
// without an error.
using TFileFaultHook = int (*)(TFileCall Call, std::uint64_t Offset, std::size_t &Count);

// The hook in force; null outside fault tests.
inline std::atomic<TFileFaultHook> FileFaultHook{nullptr};

inline int FileFault(TFileCall Call, std::uint64_t Offset, std::size_t &Count) noexcept
{
  const TFileFaultHook Hook = FileFaultHook.load(std::memory_order_acquire);
  return Hook == nullptr ? 0 : Hook(Call, Offset, Count);
}

inline int FileFault(TFileCall Call, std::uint64_t Offset = 0) noexcept
{
  std::size_t Count = 0;
  return FileFault(Call, Offset, Count);
}
