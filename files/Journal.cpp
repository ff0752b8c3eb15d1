// The rollback journal: its name (JournalNameOf), the inspection of what
// lies under it and of the file's mark, the check that stops a run at one
// (CheckNoJournal), and the journal a run makes and removes (TJournal).
#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "FileLayer.h"
#include "JournalRecord.h"
#include "PathNames.h"
#include "SideBySide.h"
#include "SystemFile.h"

#include <cstdint>
#include <string>
#include <string_view>

using Sys::TErrorKind;
using namespace FileLayer;

namespace {

// Reads the record at the end of the journal open as Handle, of JournalSize
// bytes. False when it has none.
bool ReadRecord(int Handle, std::uint64_t JournalSize, TJournalRecord &Record)
{
  if (JournalSize < JournalRecordFixedSize)
    return false;
  char Tail[JournalRecordFixedSize];
  try {
    ReadAt(Handle, Tail, sizeof Tail, JournalSize - sizeof Tail);
    const std::int64_t NameLength = DecodeJournalRecordTail(std::string_view(Tail, sizeof Tail), JournalSize, Record);
    if (NameLength < 0)
      return false;
    Record.FileName.resize(static_cast<std::size_t>(NameLength));
    ReadAt(Handle, Record.FileName.data(), Record.FileName.size(), Record.Size);
  } catch (const Exception &) {
    return false;
  }
  return Record.FileName.find_first_of(PathSeparators) == std::string::npos && Record.FileName != "." &&
         Record.FileName != "..";
}

// Looks at what lies under Last in Folder (JournalName in messages), for the
// file with FileStatus (or for whatever file its record names, without
// FileStatus), leaving it open as Journal when it is a journal of this
// user's. With CheckBytes the journal's bytes are compared with its record
// too. Throws Exception when it cannot be told.
TInspection InspectJournalIn(Sys::TFolderHandle Folder, const std::string &Last, const std::string &JournalName,
                             const Sys::TStatus *FileStatus, bool CheckBytes, TFileHandle &Journal)
{
  TInspection Inspection;
  Sys::TStatus Status;
  int Error = Sys::StatusIn(Folder, Last, Status);
  if (Error != 0) {
    if (Is(Error, TErrorKind::FileNotFound))
      return Inspection;
    throw Exception("Cannot look for the journal \"" + JournalName + "\": " + SystemErrorText(Error));
  }
  Inspection.State = TJournalState::Foreign;
  if (Status.Kind == Sys::TFileKind::Link) {
    Inspection.Reason = "a symbolic link, not a journal";
    return Inspection;
  }
  if (Status.Kind != Sys::TFileKind::Regular) {
    Inspection.Reason =
        Status.Kind == Sys::TFileKind::Fifo ? "a FIFO, not a journal" : "no regular file, not a journal";
    return Inspection;
  }
  if (!Status.Mine) {
    Inspection.Reason = "owned by " + Status.Owner + ", not left by a run of yours";
    return Inspection;
  }
  Error = Sys::OpenIn(Folder, Last, Journal.Set());
  if (Error == 0)
    Error = Sys::StatusOf(Journal.Get(), Status);
  if (Error != 0)
    throw Exception("Cannot open the journal \"" + JournalName + "\": " + SystemErrorText(Error));
  // Checked again on what was opened, which is what binds.
  if (Status.Kind != Sys::TFileKind::Regular || !Status.Mine) {
    Inspection.Reason = "no journal of yours";
    return Inspection;
  }
  if (Status.Links != 1) {
    Inspection.Reason = "a file with " + std::to_string(Status.Links) + " names (a hard link), not a journal";
    return Inspection;
  }
  if (!ReadRecord(Journal.Get(), Status.Size, Inspection.Record)) {
    Inspection.Reason = "no complete journal (it has no record of its file: not made by Ketra, or by a run that "
                        "stopped before it changed the file)";
    return Inspection;
  }
  if (FileStatus != nullptr &&
      (Inspection.Record.Device != FileStatus->Device || Inspection.Record.Inode != FileStatus->Inode)) {
    Inspection.State = TJournalState::OtherFile;
    Inspection.Reason = "the journal of another file (its record names inode " +
                        std::to_string(Inspection.Record.Inode) + ", not this file)";
    return Inspection;
  }
  if (CheckBytes) {
    std::uint64_t Hash = 0;
    if (HashOf(Journal.Get(), Inspection.Record.Size, Hash) != 0 || Hash != Inspection.Record.Hash) {
      Inspection.Reason = "damaged (its bytes do not match its record)";
      return Inspection;
    }
  }
  Inspection.State = TJournalState::Ours;
  return Inspection;
}

// Looks at the journal beside a file, in Folder under Last (JournalName in
// full): InspectJournalIn, and where nothing is there but the system can
// leave a whole journal under its temporary name (a run killed while it gave
// the journal its name), at that name, whose full name then is JournalName.
TInspection InspectBesideJournal(Sys::TFolderHandle Folder, const std::string &Last, std::string &JournalName,
                                 const Sys::TStatus &FileStatus, TFileHandle &Journal)
{
  TInspection Inspection = InspectJournalIn(Folder, Last, JournalName, &FileStatus, true, Journal);
  if (Inspection.State != TJournalState::None || !Sys::LeavesTemporaryJournals)
    return Inspection;
  const std::string Temporary = std::string(JournalName) + std::string(TemporaryJournalSuffix);
  Inspection =
      InspectJournalIn(Folder, Last + std::string(TemporaryJournalSuffix), Temporary, &FileStatus, true, Journal);
  if (Inspection.State != TJournalState::None)
    JournalName = Temporary;
  return Inspection;
}

// The journal that the mark of the file with FileStatus names, when it
// proves itself: whole, of this user's, and its record names this file.
// Throws EBadMark otherwise, and when it is gone.
void CheckMarkedJournal(const std::string &FileName, const std::string &Marked, const Sys::TStatus &FileStatus,
                        bool CheckBytes, TFileHandle &Journal, TInspection &Inspection)
{
  Inspection = InspectJournal(Marked, &FileStatus, CheckBytes, Journal);
  if (Inspection.State == TJournalState::None)
    throw EBadMark(FileName, std::string(Sys::MarkName), Marked, std::string());
  if (Inspection.State != TJournalState::Ours)
    throw EBadMark(FileName, std::string(Sys::MarkName), Marked, Inspection.Reason);
}

} // namespace

namespace FileLayer {

TInspection InspectJournal(const std::string &JournalName, const Sys::TStatus *FileStatus, bool CheckBytes,
                           TFileHandle &Journal)
{
  TOpenFolder Folder;
  if (const int Error = Sys::OpenFolder(FolderNameOf(JournalName), Folder.Set())) {
    if (Is(Error, TErrorKind::FileNotFound))
      return TInspection();
    throw Exception("Cannot look for the journal \"" + JournalName + "\": " + SystemErrorText(Error));
  }
  return InspectJournalIn(Folder.Get(), std::string(LastNameOf(JournalName)), JournalName, FileStatus, CheckBytes,
                          Journal);
}

std::string ReadMarkOf(int Handle)
{
  std::string Mark;
  const int Error = Sys::ReadMark(Handle, Mark);
  if (Error != 0 && !Is(Error, TErrorKind::NotSupported))
    throw Exception("Cannot read the attribute " + std::string(Sys::MarkName) +
                    " of the file: " + SystemErrorText(Error));
  return Mark;
}

TInspection FindJournal(int FileHandle, const std::string &FileName, const Sys::TStatus &FileStatus,
                        Sys::TFolderHandle Folder, const std::string &JournalLast, std::string &JournalName,
                        TFileHandle &Journal)
{
  TInspection Inspection = InspectBesideJournal(Folder, JournalLast, JournalName, FileStatus, Journal);
  if (Inspection.State != TJournalState::None)
    return Inspection;
  // Made through another name of the file, in another folder. Ours is only
  // ever found beside the file: a mark that names it while it is not there
  // names a journal that is gone.
  const std::string Marked = ReadMarkOf(FileHandle);
  if (Marked.empty())
    return Inspection;
  if (Marked == JournalName)
    throw EBadMark(FileName, std::string(Sys::MarkName), Marked, std::string());
  CheckMarkedJournal(FileName, Marked, FileStatus, true, Journal, Inspection);
  JournalName = Marked;
  return Inspection;
}

} // namespace FileLayer

std::string JournalNameOf(const std::string &FileName)
{
  const std::string Path = ExpandFileName(FileItselfPath(FileName));
  return std::string(WithoutLastName(Path)) + JournalLastName(LastNameOf(Path));
}

bool IsJournalName(const std::string &FileName)
{
  return IsJournalLastName(LastNameOf(FileItselfPath(FileName)));
}

void CheckNoJournal(const TConvertibleFile &File, const std::string &FileName)
{
  Sys::TStatus FileStatus;
  FileStatus.Device = File.Device();
  FileStatus.Inode = File.Inode();
  std::string JournalName = File.JournalName();
  TFileHandle Journal;
  const TInspection Inspection =
      FindJournal(File.Handle(), FileName, FileStatus, File.Folder(), File.JournalLastName(), JournalName, Journal);
  if (Inspection.State == TJournalState::Ours)
    throw EJournalFound(FileName, JournalName);
  if (Inspection.State != TJournalState::None)
    throw EForeignJournal(JournalName, Inspection.Reason);
}

TJournal::~TJournal()
{
  Release();
}

void TJournal::Release() noexcept
{
  if (!FTemporaryName.empty() && FHandle >= 0)
    Sys::Unpublish(FHandle, FFolder, FTemporaryName);
  FTemporaryName.clear();
  FHeld = {};
  if (FHandle >= 0)
    Sys::Close(FHandle);
  FHandle = Sys::NoHandle;
}

bool TJournal::Prepare(const TConvertibleFile &File, std::uint64_t Size, std::string_view Held, const TWatch &Watch)
{
  const TWatch *const Watching = Watch ? &Watch : nullptr;
  FName = File.JournalName();
  FLastName = File.JournalLastName();
  FFolder = File.Folder();
  FSize = Size;
  const int Source = File.Handle();
  // Nameless until it is complete. A file system without nameless files
  // gets it under a name at once: until its record is written last, it is
  // no journal that a restore would take, and a later run reports it
  // (invariant 3).
  int Error = Sys::CreateNameless(FFolder, FLastName, Source, FHandle, FTemporaryName);
  if (Error != 0) {
    FHandle = Sys::NoHandle;
    FTemporaryName.clear();
    if (Is(Error, TErrorKind::Exists))
      throw Exception("Found \"" + FName + "\", which appeared while the file was read; the file is left as it is");
    throw ENoJournal(Error);
  }
  if (!Held.empty()) {
    // Written at Publish, with the record.
    std::size_t Count = Held.size();
    Error = FileFault(TFileCall::JournalCopy, FHandle, 0, Count);
    if (Error == 0 && Count != Held.size())
      Error = SourceEnded;
    if (Error == 0) {
      TByteHash Bytes;
      Bytes.Add(Held);
      FHash = Bytes.Value();
      FHeld = Held;
    }
  }
  // A clone that fails (or that the seam fails) leaves the copy to do. A
  // clone is whole at once: the watch follows the hash's read instead, which
  // takes the time then.
  else if (FileFault(TFileCall::JournalCopy, FHandle) == 0 && Sys::Clone(Source, FHandle) == 0 &&
           TruncateTo(FHandle, Size) == 0) {
    Error = HashOf(FHandle, Size, FHash, Watching);
  } else if (Size < 2 * FollowedStep) {
    Error = CopyBytes(Source, FHandle, Size, nullptr, Watching);
    if (Error == 0)
      Error = HashOf(FHandle, Size, FHash);
  } else {
    // The hash follows the copy on another processor, a step behind; the
    // watch is called here, on the caller's thread.
    TCopyProgress Progress;
    int HashError = 0;
    RunSideBySide([&]() noexcept { Error = CopyBytes(Source, FHandle, Size, &Progress, Watching); },
                  [&]() noexcept { HashError = HashFollowing(FHandle, Size, Progress, FHash); });
    if (Error == 0)
      Error = HashError;
  }
  if (Error == 0)
    return true;
  // A journal that cannot be made (or whose copy was stopped) gives its
  // blocks back at once, for the old bytes to go to memory on a full disk;
  // never named, it leaves nothing behind.
  Release();
  if (Error == SourceEnded)
    throw EInOutError(ioReadBeyondEnd);
  if (Error == CopyStopped)
    return false;
  throw ENoJournal(Error);
}

void TJournal::Publish(const TConvertibleFile &File, const std::string &FileName, bool Sync)
{
  TJournalRecord Record;
  Record.Device = File.Device();
  Record.Inode = File.Inode();
  Record.Size = FSize;
  Record.Hash = FHash;
  Record.FileName = File.LastName();
  const bool Small = !FHeld.empty();
  // Bytes held in memory go in with the record, in one write.
  int Error = FHeld.empty() ? WriteAllAt(FHandle, EncodeJournalRecord(Record), FSize)
                            : WriteAllAt(FHandle, std::string(FHeld) + EncodeJournalRecord(Record), 0);
  FHeld = {};
  if (Error == 0 && Sync)
    Error = Sys::Flush(FHandle);
  if (Error == 0)
    Error = Sys::Publish(FHandle, FFolder, FLastName, FTemporaryName);
  if (Error != 0) {
    Release();
    if (Is(Error, TErrorKind::Exists))
      throw EJournalFound(FileName, FName);
    throw ENoJournal(Error);
  }
  FTemporaryName.clear();
  FFileName = FileName;
  FPublished = true;
  FSync = Sync;
  // Invariant 6. (Where a folder cannot be flushed, Windows, its entries
  // are on the disk once the system has answered.)
  if (Sync) {
    if (const int FolderError = Sys::FlushFolder(FFolder);
        FolderError != 0 && !Is(FolderError, TErrorKind::NotSupported)) {
      Discard(File);
      Release();
      throw ENoJournal(FolderError);
    }
  }
  // Invariant 5. Marked once the journal has its name, before the file's
  // first change: a run killed in between leaves a journal beside an
  // untouched file, never a mark without its journal. A small file (its
  // bytes held) with one name goes unmarked: nothing else leads to it, and
  // its rewrite takes microseconds, so only a hard link made after a kill in
  // exactly those would miss the journal; the mark's two changes of the
  // file's inode cost about a third of the time of converting a tree of
  // small files.
  Sys::TStatus Status;
  FMarked = !Small || Sys::StatusOf(File.Handle(), Status) != 0 || Status.Links != 1;
  if (FMarked)
    Sys::SetMark(File.Handle(), FName);
}

void TJournal::Remove(const TConvertibleFile &File)
{
  // The new bytes are on the disk before the old ones go (invariant 6).
  if (FSync && Sys::Flush(File.Handle()) != 0)
    throw ERestoreFailed(FFileName, FName);
  int Error = 0;
  // The mark goes first: a run killed in between leaves a whole journal of
  // a whole file beside it, never a mark without its journal (invariant 5).
  if (FMarked) {
    Error = Sys::RemoveMark(File.Handle());
    if (Is(Error, TErrorKind::NotSupported))
      Error = 0;
  }
  if (Error == 0)
    Error = Sys::RemoveOpen(FHandle, FFolder, FLastName);
  if (Error != 0)
    throw Exception("Cannot remove the journal \"" + FName + "\": " + SystemErrorText(Error));
  FPublished = false;
  // The last close of the removed journal frees its pages (30 ms for
  // 512 MiB). Closed on a thread of its own it still costs a run of one file
  // as much, since the process waits for the close before it ends; only a
  // run of several large files gains (a tenth, measured).
  Release();
}

bool TJournal::Discard(const TConvertibleFile &File) noexcept
{
  // A journal that stays keeps its mark (invariant 5).
  if (FMarked)
    Sys::RemoveMark(File.Handle());
  const int Error = Sys::RemoveOpen(FHandle, FFolder, FLastName);
  if (Error != 0 && FMarked)
    Sys::SetMark(File.Handle(), FName);
  FPublished = false;
  return Error == 0;
}
