// The rewrite of a file in place (TFileRewriter, RewriteFile), and the
// states of a file's rewrite with the invariants that hold them.
//
// THE STATES OF A FILE'S REWRITE
//
//   UNTOUCHED --> SECURING --> SECURED --> WRITING --> WHOLE --> FINISHED
//       ^  ^         |            |           |
//       |  +---------+            |           +------> ROLLED BACK
//       +-------------------------+           +------> CHANGED MEANWHILE
//                                             +------> JOURNAL LEFT
//
//   UNTOUCHED -> SECURING           TJournal::Prepare
//   SECURING  -> UNTOUCHED          TJournal::Prepare (no journal can be made,
//                                   or its watch stopped the copy)
//   SECURING  -> SECURED            TJournal::Publish
//   UNTOUCHED -> SECURED            the conversion's writer reads the old
//                                   bytes into memory (no journal, no Sync)
//   SECURED   -> UNTOUCHED          TJournal::Remove (the size changed
//                                   before the first byte did),
//                                   TJournal::Discard (a stop, a failure)
//   SECURED   -> WRITING            the constructors (a reservation),
//                                   ReserveUpTo, Write, WriteAt: the first
//                                   that changes the file
//   WRITING   -> WHOLE              Finish
//   WHOLE     -> FINISHED           TJournal::Remove (without a journal WHOLE
//                                   is FINISHED)
//   WRITING   -> ROLLED BACK        RollBack, Fail, ~TFileRewriter (Restore);
//                                   then TJournal::Discard
//   WRITING   -> CHANGED MEANWHILE  ChangedMeanwhile (CheckLength, the look
//                                   for holes in Finish)
//   WRITING   -> JOURNAL LEFT       RollBack or Finish: ERestoreFailed; and a
//                                   run killed anywhere after SECURED
//   JOURNAL LEFT -> ROLLED BACK     RestoreFile (a later run)
//
//   UNTOUCHED:   the file is open through one handle (TConvertibleFile),
//                locked, in this run's files in work; no journal of it is
//                beside it or named by its mark (CheckNoJournal).
//   SECURING:    a nameless journal is filled with the old bytes and their
//                hash; the file is untouched.
//   SECURED:     the old bytes are in a named, complete journal and the file
//                names it, or they are in memory; the file is untouched.
//   WRITING:     the file may hold old and new bytes mixed; only the journal
//                or the memory holds the old ones.
//   WHOLE:       the file holds the new bytes, all of them, and nothing else.
//   FINISHED:    the journal and the mark are gone; the rewrite counts.
//   ROLLED BACK: the file holds its old bytes again; no journal, no mark (a
//                journal that cannot be removed stays, with its mark, and a
//                later run reports it).
//   CHANGED MEANWHILE: another program changed the file (EChangedMeanwhile):
//                with a journal the file is as it left it and the journal,
//                left, keeps the old bytes; without one they are put back.
//   JOURNAL LEFT: the old bytes are in the journal only (ERestoreFailed, a
//                killed run); a later run meets it (EJournalFound).
//
// INVARIANTS (referred to by number where the code keeps them)
//
// (1) A file is changed only through the handle it was opened and checked
//     through, while this run holds its lock; a restore touches only a file
//     that no live run holds.
// (2) No byte of the file changes before its old bytes are secured: in a
//     journal that is complete and named, or in memory (never with Sync).
// (3) A journal visible under its name with a record is always complete: it
//     is filled without a name (or under its temporary one) and its record
//     is written last, before it is named.
// (4) While the journal exists, its bytes are the truth: it goes only once
//     the file is whole, old or new; a rollback that fails leaves it.
// (5) The file names its journal while it exists (its mark): marked after
//     the journal is named and before the file's first change; the mark
//     goes before the journal, and a journal that stays keeps its mark. A
//     small file with one name goes unmarked (TJournal::Publish).
// (6) With Sync the journal and its folder are on the disk before the
//     file's first change, and the new bytes before the journal goes.
// (7) With a journal, the old bytes are put back only while no other
//     program changed the file. The rewriter on an open file watches: its
//     length is looked at before each reservation, last thing before the
//     cut and once the new bytes are whole, and a hole in them is another's
//     trace; what is found leaves the file as the other program left it.
//     Without a journal the old bytes, in memory only, go back first. A
//     write that keeps the length is not seen.
// (8) A file that grows has its new length reserved first where the file
//     system can, so that a full disk is met before a byte changes; a
//     reservation cut short puts the old length back.
// (9) A rollback gives the file back as it was: its old bytes and its old
//     length, and on an open file its old modification time.
// (10) A request to end the program waits while the file may be partly
//     written (TTerminationHold: from before SECURING to the end, and
//     RestoreFile).
#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "FileLayer.h"
#include "SystemFile.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

using Sys::TErrorKind;
using namespace FileLayer;

namespace {

// Reserves the space of a file that grows to NewLength, so that a full disk
// or a file-size limit is met before a byte has changed (invariant 8).
// Returns 0 or the system error number; a file system that cannot reserve
// counts as a success (Reserved false then), and the write will find out.
int ReserveLength(int Handle, std::uint64_t OldLength, std::uint64_t NewLength, bool *Reserved = nullptr)
{
  for (;;) {
    const int Error = Sys::Allocate(Handle, NewLength);
    if (Reserved != nullptr)
      *Reserved = Error == 0;
    if (Error == 0 || Is(Error, TErrorKind::NotSupported))
      return 0;
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    // A reservation cut short may have moved the end of the file; the old
    // length puts it back without touching a byte of the contents.
    TruncateTo(Handle, OldLength);
    return Error;
  }
}

// Throws the error for a write that failed with the system error number
// Error: a full disk says so.
[[noreturn]] void ThrowWriteFailure(int Error)
{
  if (Is(Error, TErrorKind::DiskFull))
    throw EInOutError(ioDiskFull);
  throw EWriteError();
}

} // namespace

void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::string_view NewBytes)
{
  TFileRewriter Rewriter(FileName, OldBytes, NewBytes.size());
  Rewriter.Write(NewBytes);
  Rewriter.Finish();
}

TFileRewriter::TFileRewriter(const std::string &FileName, std::string_view OldBytes, std::uint64_t NewLength)
    : FFileName(FileName), FOldBytes(OldBytes)
{
  TFileHandle File;
  Sys::TStatus Status;
  if (const int Error = OpenWithStatus(FileName, Sys::TOpenMode::WriteCreate, File, Status))
    throw EFCreateError(FileName, Error);
  if (!IsConvertible(Status))
    throw EFCreateError(FileName, Sys::ErrorOf(TErrorKind::AccessDenied));

  FCurrentLength = Status.Size;
  if (NewLength > FCurrentLength) {
    if (const int Error = ReserveLength(File.Get(), FCurrentLength, NewLength))
      ThrowWriteFailure(Error);
    FTouched = true;
  }
  FHandle = File.Release();
}

TFileRewriter::TFileRewriter(const TConvertibleFile &File, const std::string &FileName, const TByteSource &OldBytes,
                             std::uint64_t NewLength, std::string JournalName)
    : FFileName(FileName), FOwnsHandle(false), FOldBytes(OldBytes), FJournalName(std::move(JournalName))
{
  Sys::TStatus Status;
  if (const int Error = Sys::StatusOf(File.Handle(), Status))
    throw EFCreateError(FileName, Error);
  FCurrentLength = Status.Size;
  FReserved = FCurrentLength;
  FModifiedSeconds = Status.Modified[0];
  FModifiedNanoseconds = Status.Modified[1];
  std::uint64_t Hole = 0;
  FWatchHoles = Sys::FirstHole(File.Handle(), 0, FCurrentLength, Hole) == 0 && Hole == FCurrentLength;
  if (NewLength > FCurrentLength) {
    if (const int Error = ReserveLength(File.Handle(), FCurrentLength, NewLength))
      ThrowWriteFailure(Error);
    FTouched = true;
  }
  FHandle = File.Handle();
}

TFileRewriter::~TFileRewriter()
{
  if (FHandle < 0)
    return;
  if (FTouched)
    Restore();
  Close();
}

void TFileRewriter::Close() noexcept
{
  const int Handle = std::exchange(FHandle, Sys::NoHandle);
  if (FOwnsHandle && Handle >= 0)
    Sys::Close(Handle);
}

void TFileRewriter::Write(std::string_view Piece)
{
  if (Piece.empty())
    return;
  FTouched = true;
  if (const int Error = WriteAllAt(FHandle, Piece, FWritten))
    Fail(Error);
  FWritten += Piece.size();
}

void TFileRewriter::WriteAt(std::string_view Piece, std::uint64_t Offset)
{
  if (Piece.empty())
    return;
  FTouched = true;
  if (const int Error = WriteAllAt(FHandle, Piece, Offset))
    ThrowWriteFailure(Error);
}

void TFileRewriter::ReserveUpTo(std::uint64_t Length)
{
  if (Length <= FReserved)
    return;
  // Invariant 7. (Before the first write the length was just measured.)
  if (!FOwnsHandle && FTouched)
    CheckLength(FReserved);
  // Ahead by an eighth (at most 64 MiB): few reservations for a file that
  // grows, little to cut away at the end. Where only that extra does not
  // fit, the exact length may.
  std::uint64_t Target = Length + std::min<std::uint64_t>(Length / 8, std::uint64_t{64} << 20);
  bool Reserved = false;
  int Error = ReserveLength(FHandle, FReserved, Target, &Reserved);
  if (Is(Error, TErrorKind::DiskFull) && Target != Length) {
    Target = Length;
    Error = ReserveLength(FHandle, FReserved, Target, &Reserved);
  }
  if (Error != 0)
    ThrowWriteFailure(Error);
  FTouched = true;
  // A file system that cannot reserve leaves the end where it was until the
  // writes move it.
  Sys::TStatus Status;
  if (Reserved || Sys::StatusOf(FHandle, Status) != 0)
    FReserved = Target;
  else
    FReserved = std::max(Status.Size, FReserved);
}

void TFileRewriter::CheckLength(std::uint64_t Expected)
{
  Sys::TStatus Status;
  if (const int Error = Sys::StatusOf(FHandle, Status))
    Fail(Error);
  if (Status.Size != Expected)
    ChangedMeanwhile();
}

void TFileRewriter::ChangedMeanwhile()
{
  // With a journal, whatever the other program wrote stays where it is; the
  // journal holds the old bytes (invariants 4 and 7).
  if (!FJournalName.empty()) {
    FTouched = false;
    Close();
  } else {
    RollBack();
  }
  throw EChangedMeanwhile(FFileName, FJournalName);
}

void TFileRewriter::Finish(std::uint64_t Length)
{
  FWritten = Length;
  Finish();
}

void TFileRewriter::Finish()
{
  // The reservation may have moved the end of the file past what was written.
  if (FWritten != FCurrentLength || FTouched) {
    if (FOwnsHandle) {
      if (const int Error = TruncateTo(FHandle, FWritten))
        Fail(Error);
    } else {
      // Nothing the cut takes away may be another program's (invariant 7):
      // the length is looked at last thing before the cut (an append
      // between the look and the cut, microseconds, is not seen).
      if (const int Fault = FileFault(TFileCall::BeforeCut, FHandle, FWritten))
        Fail(Fault);
      CheckLength(std::max(FReserved, FWritten));
      if (const int Error = TruncateTo(FHandle, FWritten))
        Fail(Error);
    }
  }
  // A close can report a delayed write error (network file systems): the
  // new bytes may be lost. With a journal it keeps the old bytes and the
  // message says where (invariant 4); without one they are put back from
  // memory.
  if (FOwnsHandle) {
    TFileHandle File(std::exchange(FHandle, Sys::NoHandle));
    if (File.Close() != 0)
      throw EWriteError();
    return;
  }
  if (const int Error = Sys::CloseCopyOf(FHandle)) {
    if (!FJournalName.empty()) {
      FHandle = Sys::NoHandle;
      throw ERestoreFailed(FFileName, FJournalName);
    }
    Fail(Error);
  }
  // Whole, and still all this rewrite's before the old bytes go: its length,
  // and no hole, the trace of another program's cut that a write of ours or
  // the cut itself then extended again (invariant 7).
  FTouched = true;
  if (const int Fault = FileFault(TFileCall::LastLook, FHandle, FWritten))
    Fail(Fault);
  CheckLength(FWritten);
  std::uint64_t Hole = FWritten;
  if (FWatchHoles && Sys::FirstHole(FHandle, 0, FWritten, Hole) == 0 && Hole < FWritten)
    ChangedMeanwhile();
  FTouched = false;
  FHandle = Sys::NoHandle;
}

void TFileRewriter::RollBack()
{
  if (FHandle < 0)
    return;
  const bool Restored = !FTouched || Restore();
  FTouched = false;
  Close();
  if (!Restored && !FJournalName.empty())
    throw ERestoreFailed(FFileName, FJournalName);
}

void TFileRewriter::Fail(int Error)
{
  RollBack();
  ThrowWriteFailure(Error);
}

bool TFileRewriter::Restore() noexcept
{
  // The old bytes fitted before, so they fit again.
  bool Restored;
  if (FOldBytes.InMemory()) {
    Restored = WriteAllAt(FHandle, FOldBytes.Bytes(), 0) == 0;
  } else {
    try {
      Restored = CopyBytes(FOldBytes.Handle(), FHandle, FOldBytes.Size()) == 0;
    } catch (...) {
      Restored = false;
    }
  }
  Restored = TruncateTo(FHandle, FOldBytes.Size()) == 0 && Restored;
  // The same bytes with the same time: to other programs (make, backups) the
  // file was never touched (invariant 9).
  if (Restored) {
    Sys::TStatus Before;
    Before.Modified[0] = FModifiedSeconds;
    Before.Modified[1] = FModifiedNanoseconds;
    Sys::SetModified(FHandle, Before);
  }
  return Restored;
}
