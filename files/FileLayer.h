#pragma once

// The file layer's own helpers, shared by its parts and by nothing outside
// files/ (the public header is FileIO.h):
//   FileLayer.cpp        the handles' guards, the error of an open, reads and
//                        writes at an offset, the end of a file, the lock of a
//                        run, the copy of a file's bytes and their hash;
//   ConvertibleFile.cpp  the open (TConvertibleFile), the held folder, the
//                        files in work of this run, the reads;
//   Journal.cpp          the journal (TJournal), its inspection, the marks;
//   Restore.cpp          the restore (RestoreFile);
//   FileRewriter.cpp     the rewrite (TFileRewriter), its one owner
//                        (TFileRewrite), and the states of a file's
//                        rewrite with the invariants that hold them;
//   TerminationHold.cpp  the termination hold.
// Every call of the system goes through SystemFile.h, whose entry asks the
// fault seam (FaultSeam.h) first. Failures of the file layer's public
// functions are exceptions (Errors.h); these helpers return the system
// error number where their callers decide what it means.

#include "Errors.h"
#include "FaultSeam.h"
#include "FileIO.h"
#include "JournalRecord.h"
#include "SystemFile.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace FileLayer {

// Requests of at most 1 GiB: Linux moves at most about 2 GiB per call,
// Windows counts in 32 bits.
constexpr std::size_t MaxRequest = std::size_t{1} << 30;

inline bool Is(int Error, Sys::TErrorKind Kind) noexcept
{
  return Error != 0 && Sys::KindOf(Error) == Kind;
}

// Closes the handle when an exception leaves the scope; the normal path
// closes it itself to look at the result.
class TFileHandle {
public:
  explicit TFileHandle(int Handle = Sys::NoHandle) : FHandle(Handle) {}
  TFileHandle(const TFileHandle &) = delete;
  TFileHandle &operator=(const TFileHandle &) = delete;
  ~TFileHandle()
  {
    if (FHandle >= 0)
      Sys::Close(FHandle);
  }

  int Get() const noexcept { return FHandle; }
  int &Set() noexcept { return FHandle; }
  int Release() noexcept { return std::exchange(FHandle, Sys::NoHandle); }
  void Reset(int Handle = Sys::NoHandle) noexcept
  {
    if (FHandle >= 0)
      Sys::Close(FHandle);
    FHandle = Handle;
  }

  // Closes the handle and returns 0, or the system error number.
  int Close() noexcept { return Sys::Close(std::exchange(FHandle, Sys::NoHandle)); }

private:
  int FHandle;
};

// A folder's handle, as TFileHandle is a file's.
class TOpenFolder {
public:
  TOpenFolder() = default;
  TOpenFolder(const TOpenFolder &) = delete;
  TOpenFolder &operator=(const TOpenFolder &) = delete;
  ~TOpenFolder() { Reset(); }

  Sys::TFolderHandle Get() const noexcept { return FHandle; }
  Sys::TFolderHandle &Set() noexcept { return FHandle; }
  Sys::TFolderHandle Release() noexcept { return std::exchange(FHandle, Sys::NoFolder); }
  void Reset() noexcept
  {
    if (FHandle != Sys::NoFolder)
      Sys::CloseFolder(std::exchange(FHandle, Sys::NoFolder));
  }

private:
  Sys::TFolderHandle FHandle = Sys::NoFolder;
};

// The error of an open for reading with the system error number Error.
EInOutError OpenError(const std::string &FileName, int Error);

// A file that may be converted: a regular file with at least one write
// permission bit. A file without any stands for a read-only one, also for
// root, who could write it anyway.
bool IsConvertible(const Sys::TStatus &Status);

// Reads the Count bytes at Offset into Buffer. A file that ends first raises
// "Read beyond end of file".
void ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset);

// Writes all of Bytes at Offset. Returns 0, or the system error number of the
// request that failed (a full disk for a request that wrote nothing).
int WriteAllAt(int Handle, std::string_view Bytes, std::uint64_t Offset);

// Moves the end of the file to Length. Returns 0 or the system error number.
int TruncateTo(int Handle, std::uint64_t Length);

// Opens Name for a write as File, and looks at it.
// Returns 0 or the system error number of the step that failed.
int OpenWithStatus(const std::string &Name, Sys::TOpenMode Mode, TFileHandle &File, Sys::TStatus &Status);

// Takes the lock of a run on the file open as Handle (Sys::Lock). A file
// system without such locks leaves the file unlocked.
void LockForThisRun(int Handle, const std::string &FileName);

// The held folder (ConvertibleFile.cpp).

// Opens the folder that holds the file open as File (opened as FileName,
// with Status), once its entry there was seen to lead to that very file.
// Sets Folder, the file's full name and its last name there. Throws
// Exception when the entry keeps leading elsewhere (the file is being
// renamed or moved meanwhile).
void HoldFolderOf(const std::string &FileName, const Sys::TStatus &Status, TOpenFolder &Folder, std::string &Path,
                  std::string &Last);

// The copy of a file's bytes and their hash.

// CopyBytes' answer for a source that ended before Size bytes.
constexpr int SourceEnded = -1;

// CopyBytes' answer for a copy that its watch stopped.
constexpr int CopyStopped = -2;
static_assert(CopyStopped != SourceEnded);

// How far a copy has got, for a reader that follows it on another thread.
// One atomic word holds the offset and, in its top bit, that the copy has
// ended, so that a waiter never misses the end.
class TCopyProgress {
public:
  void Reach(std::uint64_t Offset) noexcept
  {
    FState.store(Offset, std::memory_order_release);
    FState.notify_all();
  }

  // The copy stopped, whole or not: no offset follows.
  void End() noexcept
  {
    FState.fetch_or(EndedBit, std::memory_order_release);
    FState.notify_all();
  }

  // Waits until the copy has reached Offset or ended; returns how far it got.
  std::uint64_t WaitFor(std::uint64_t Offset) const noexcept
  {
    for (;;) {
      const std::uint64_t State = FState.load(std::memory_order_acquire);
      if ((State & ~EndedBit) >= Offset || (State & EndedBit) != 0)
        return State & ~EndedBit;
      FState.wait(State, std::memory_order_acquire);
    }
  }

private:
  static constexpr std::uint64_t EndedBit = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> FState = 0;
};

// The steps in which a copy that a reader follows reports its progress.
constexpr std::size_t FollowedStep = std::size_t{8} << 20;

// Copies the first Size bytes of the file open as From over the start of the
// file open as To, inside the system where it can, through a buffer where it
// cannot (another file system, one without the call). Returns 0, the system
// error number, SourceEnded, or CopyStopped. With Progress, reports how far
// it has got each time another FollowedStep is copied, and the end whatever
// the outcome. With Watch, tells it the start and each step (of
// WatchedStep), and stops where it says so.
int CopyBytes(int From, int To, std::uint64_t Size, TCopyProgress *Progress = nullptr,
              const TJournal::TWatch *Watch = nullptr);

// The hash of the first Size bytes of the file open as Handle, read in steps
// as far as Progress says they are there (copied in by another thread).
// Returns 0, the system error number, or SourceEnded (also when the copy
// stopped short: the copy's own failure is the one to report). With Watch
// (a copy already whole), tells it the start and each step (of
// WatchedStep), and returns CopyStopped where it says so.
int HashFollowing(int Handle, std::uint64_t Size, const TCopyProgress &Progress, std::uint64_t &Hash,
                  const TJournal::TWatch *Watch = nullptr);

// The hash of the first Size bytes of the file open as Handle. Returns 0, the
// system error number, SourceEnded, or CopyStopped (Watch, as in
// HashFollowing).
int HashOf(int Handle, std::uint64_t Size, std::uint64_t &Hash, const TJournal::TWatch *Watch = nullptr);

// A name of the file that FileName leads to, in the folder that holds it:
// FileName itself when nothing on the way needs resolving, as nearly every
// name has (one call, where following every link costs several for each
// folder on the way); the final path otherwise.
std::string FileItselfPath(const std::string &FileName);

// The inspection of journals and marks (Journal.cpp).

// What lies under a journal's name.
enum class TJournalState {
  None,      // nothing
  Ours,      // a journal of this user's, of the file asked about
  OtherFile, // a journal of this user's whose record names another file
  Foreign,   // anything else: see the reason
};

struct TInspection {
  TJournalState State = TJournalState::None;
  std::string Reason;
  TJournalRecord Record;
};

// Looks at the journal named in full JournalName, for the file with FileStatus
// (or for whatever file its record names, without FileStatus), leaving it
// open as Journal when it is a journal of this user's. With CheckBytes the
// journal's bytes are compared with its record too. Throws Exception when it
// cannot be told.
TInspection InspectJournal(const std::string &JournalName, const Sys::TStatus *FileStatus, bool CheckBytes,
                           TFileHandle &Journal);

// The mark of the file open as Handle: the full name of its journal, or ""
// (none, or a file system without marks). Throws Exception when it cannot be
// read.
std::string ReadMarkOf(int Handle);

// The journal of the file open as FileHandle (FileName, with FileStatus):
// the one beside it, in Folder under JournalLast (JournalName in full), or
// else the one its mark names, which must prove itself (EBadMark). Sets
// JournalName to the journal found, and leaves it open as Journal when it is
// one of this user's.
TInspection FindJournal(int FileHandle, const std::string &FileName, const Sys::TStatus &FileStatus,
                        Sys::TFolderHandle Folder, const std::string &JournalLast, std::string &JournalName,
                        TFileHandle &Journal);

} // namespace FileLayer
