// The rewrite of a file in place (TFileRewriter, RewriteFile), its one
// owner from untouched to finished or rolled back (TFileRewrite), and the
// states of a file's rewrite with the invariants that hold them.
//
// THE STATES OF A FILE'S REWRITE (TRewriteState)
//
//   UNTOUCHED --> SECURING --> SECURED --> WRITING --> WHOLE --> FINISHED
//       ^  ^         |            |   |       |
//       |  +---------+            |   |       +------> ROLLED BACK
//       +-------------------------+   |       +------> CHANGED MEANWHILE
//                                     +-------+------> JOURNAL LEFT
//
// Only TFileRewrite moves between them, each move in one of its functions
// (the steps in brackets are those of TJournal and TFileRewriter it takes);
// any other order is refused as a programming error (std::logic_error).
//
//   UNTOUCHED -> SECURING           Secure (TJournal::Prepare)
//   SECURING  -> UNTOUCHED          Secure: the journal's watch stopped the
//                                   copy, or it failed with no journal made
//   SECURING  -> SECURED            Secure (TJournal::Publish; where no
//                                   journal can be made, and never with
//                                   Sync, the old bytes read into memory)
//   SECURED   -> UNTOUCHED          Secure (the size changed before the
//                                   first byte did: TJournal::Remove),
//                                   RollBack, ~TFileRewrite (TJournal::Discard)
//   SECURED   -> WRITING            Write, Finish (TFileRewriter::ReserveUpTo,
//                                   WriteAt: the first that changes the file)
//   WRITING   -> WHOLE              Finish (TFileRewriter::Finish)
//   WHOLE     -> FINISHED           Finish (TJournal::Remove; without a
//                                   journal WHOLE is FINISHED)
//   WRITING   -> ROLLED BACK        RollBack, Write or Finish failing,
//                                   ~TFileRewrite (TFileRewriter::RollBack,
//                                   then TJournal::Discard)
//   WRITING   -> CHANGED MEANWHILE  Write, Finish (the rewriter's look at
//                                   the length and for holes)
//   SECURED, WRITING -> JOURNAL LEFT  LeaveJournal; RollBack, Finish or
//                                   ~TFileRewrite when the old bytes cannot
//                                   be put back or the journal not removed
//                                   (ERestoreFailed); a run killed anywhere
//                                   after SECURED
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
//     written (TTerminationHold: held by TFileRewrite from before SECURING
//     to its end, and by RestoreFile).
#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "FileLayer.h"
#include "SystemFile.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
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

void TFileRewriter::Leave() noexcept
{
  FTouched = false;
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

ESizeChanged::ESizeChanged() : Exception("The file changed its size while it was read") {}

const char *RewriteStateName(TRewriteState State) noexcept
{
  switch (State) {
  case TRewriteState::Untouched:
    return "untouched";
  case TRewriteState::Securing:
    return "securing";
  case TRewriteState::Secured:
    return "secured";
  case TRewriteState::Writing:
    return "writing";
  case TRewriteState::Whole:
    return "whole";
  case TRewriteState::Finished:
    return "finished";
  case TRewriteState::RolledBack:
    return "rolled back";
  case TRewriteState::ChangedMeanwhile:
    return "changed meanwhile";
  case TRewriteState::JournalLeft:
    return "journal left";
  }
  return "unknown";
}

namespace {

// The most a single write of the file carries: small enough that the time
// between two counts of the bytes written stays short.
constexpr std::size_t WriteStep = std::size_t{1} << 20;

} // namespace

TFileRewrite::TFileRewrite(const TConvertibleFile &File, const std::string &FileName, std::string_view Held, bool Sync)
    : FFile(File), FFileName(FileName), FSize(File.Size()), FHeld(Held), FSync(Sync)
{
}

TFileRewrite::~TFileRewrite()
{
  if (FState != TRewriteState::Secured && FState != TRewriteState::Writing)
    return;
  try {
    RollBack();
  } catch (...) {
    // ERestoreFailed: the journal stays, with its mark (JournalLeft).
  }
}

bool TFileRewrite::Ended() const noexcept
{
  return FState == TRewriteState::Finished || FState == TRewriteState::RolledBack ||
         FState == TRewriteState::ChangedMeanwhile || FState == TRewriteState::JournalLeft;
}

void TFileRewrite::Require(std::initializer_list<TRewriteState> Allowed, const char *Transition) const
{
  if (std::find(Allowed.begin(), Allowed.end(), FState) == Allowed.end())
    throw std::logic_error(std::string("TFileRewrite::") + Transition + " called in the state \"" +
                           RewriteStateName(FState) + "\"");
}

TFileRewrite::TSecured TFileRewrite::Secure(const TWatch &Watch)
{
  Require({TRewriteState::Untouched}, "Secure");
  // Bytes held in memory go into the journal as they are: the look at the
  // file's size once the journal is whole is enough for them.
  if (FHeld.empty())
    FFile.CheckSizeUnchanged();
  FState = TRewriteState::Securing;
  int JournalError = 0;
  try {
    if (!FJournal.Prepare(FFile, FSize, FHeld, Watch)) {
      FState = TRewriteState::Untouched; // the journal never had its name: nothing is left
      return TSecured::Stopped;
    }
    FJournal.Publish(FFile, FFileName, FSync);
  } catch (const ENoJournal &NoJournal) {
    JournalError = NoJournal.SystemError();
  } catch (...) {
    FState = TRewriteState::Untouched; // a journal that fails to be made leaves nothing
    throw;
  }
  if (JournalError == 0) {
    // No reservation: the output's length is known only at the end; a full
    // disk fails a write, and the journal, whole, puts the old bytes back.
    try {
      FRewriter.emplace(FFile, FFileName, TByteSource(FJournal.Handle(), FSize), 0, FJournal.Name());
    } catch (...) {
      FState = FJournal.Discard(FFile) ? TRewriteState::Untouched : TRewriteState::JournalLeft;
      throw;
    }
    if (FRewriter->OldLength() != FSize) {
      FRewriter.reset();
      RemoveJournal(TRewriteState::Untouched);
      FFile.CheckSizeUnchanged();
      throw ESizeChanged(); // changed, and back again meanwhile
    }
  } else {
    FState = TRewriteState::Untouched;
    // A run that must survive a power cut takes no file without its
    // journal.
    if (FSync)
      throw ENoJournalForSync(FFileName, SystemErrorText(JournalError));
    // No journal can be made beside the file: its old bytes are held in
    // memory instead, as long as they fit.
    try {
      FOldBytes = ReadFileBytes(FFile);
    } catch (const EOutOfMemory &) {
      throw Exception("Out of memory: no journal can be made beside the file (" + SystemErrorText(JournalError) +
                      ") and it does not fit in memory");
    }
    if (FOldBytes.size() != FSize)
      throw ESizeChanged();
    FRewriter.emplace(FFile, FFileName, TByteSource(std::string_view(FOldBytes)), FSize, std::string());
  }
  FState = TRewriteState::Secured;
  return TSecured::Secured;
}

TByteSource TFileRewrite::OldBytes() const
{
  Require({TRewriteState::Secured, TRewriteState::Writing}, "OldBytes");
  if (!FJournal.Published())
    return TByteSource(std::string_view(FOldBytes));
  // The journal was made from the held bytes.
  if (!FHeld.empty())
    return TByteSource(FHeld);
  return TByteSource(FJournal.Handle(), FSize);
}

template <class TAction> void TFileRewrite::Step(TAction &&Action)
{
  try {
    Action();
  } catch (const EChangedMeanwhile &) {
    // The rewriter left the file as the other program left it, and the
    // journal with the old bytes; without one it put them back (invariant 7).
    FRewriter.reset();
    FState = TRewriteState::ChangedMeanwhile;
    throw;
  } catch (const ERestoreFailed &) {
    // The journal holds the only copy of the old bytes (invariant 4).
    FRewriter.reset();
    FState = TRewriteState::JournalLeft;
    throw;
  } catch (...) {
    RollBack();
    throw;
  }
}

void TFileRewrite::Write(std::string_view Piece, std::uint64_t Offset)
{
  Require({TRewriteState::Secured, TRewriteState::Writing}, "Write");
  FState = TRewriteState::Writing;
  Step([&] {
    FRewriter->ReserveUpTo(Offset + Piece.size());
    // In steps of WriteStep, each counted as it is written.
    while (!Piece.empty()) {
      const std::string_view Part = Piece.substr(0, WriteStep);
      FRewriter->WriteAt(Part, Offset);
      Offset += Part.size();
      Piece.remove_prefix(Part.size());
    }
  });
}

void TFileRewrite::Finish(std::uint64_t Length)
{
  Require({TRewriteState::Secured, TRewriteState::Writing}, "Finish");
  FState = TRewriteState::Writing;
  Step([&] { FRewriter->Finish(Length); });
  FRewriter.reset();
  FState = TRewriteState::Whole;
  if (FJournal.Published())
    RemoveJournal(TRewriteState::Finished);
  else
    FState = TRewriteState::Finished;
}

void TFileRewrite::RemoveJournal(TRewriteState After)
{
  try {
    FJournal.Remove(FFile);
  } catch (const ERestoreFailed &) {
    // The new bytes could not be flushed (Sync): the journal stays.
    FState = TRewriteState::JournalLeft;
    throw;
  } catch (...) {
    FState = FJournal.Discard(FFile) ? After : TRewriteState::JournalLeft;
    throw;
  }
  FState = After;
}

void TFileRewrite::RollBack()
{
  Require({TRewriteState::Untouched, TRewriteState::Secured, TRewriteState::Writing}, "RollBack");
  if (FState == TRewriteState::Untouched)
    return;
  const bool Began = FState == TRewriteState::Writing;
  if (FRewriter) {
    try {
      FRewriter->RollBack();
    } catch (const ERestoreFailed &) {
      FRewriter.reset();
      FState = TRewriteState::JournalLeft;
      throw;
    }
    FRewriter.reset();
  }
  // A journal that cannot be removed stays, which a later run reports.
  if (FJournal.Published() && !FJournal.Discard(FFile))
    FState = TRewriteState::JournalLeft;
  else
    FState = Began ? TRewriteState::RolledBack : TRewriteState::Untouched;
}

void TFileRewrite::LeaveJournal()
{
  Require({TRewriteState::Secured, TRewriteState::Writing}, "LeaveJournal");
  if (!FJournal.Published())
    throw std::logic_error("TFileRewrite::LeaveJournal called without a journal");
  FRewriter->Leave();
  FRewriter.reset();
  FState = TRewriteState::JournalLeft;
}
