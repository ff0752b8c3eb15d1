// The restore: a file's old bytes put back from its journal (RestoreFile).
#include "FileIO.h"

#include "Errors.h"
#include "FileLayer.h"
#include "JournalRecord.h"
#include "PathNames.h"
#include "SystemFile.h"

#include <cstdint>
#include <string>

using Sys::TErrorKind;
using namespace FileLayer;

void RestoreFile(const std::string &FileName)
{
  std::string Target = FileName;
  if (IsJournalName(FileName)) {
    // The journal itself: its file is the one its record names, beside it.
    TFileHandle Journal;
    const TInspection Inspection = InspectJournal(FileName, nullptr, false, Journal);
    if (Inspection.State == TJournalState::None)
      throw Exception("No journal \"" + FileName + "\" to restore from");
    if (Inspection.State != TJournalState::Ours)
      throw EForeignJournal(FileName, Inspection.Reason);
    Target = std::string(WithoutLastName(FileName)) + Inspection.Record.FileName;
  }

  const TTerminationHold Hold;
  // Never created: the bytes go back into the file that was converted, never
  // into a new one.
  TFileHandle File;
  Sys::TStatus FileStatus;
  if (const int Error = OpenWithStatus(Target, Sys::TOpenMode::Convert, File, FileStatus))
    throw EFCreateError(Target, Error);
  if (FileStatus.Kind != Sys::TFileKind::Regular)
    throw EFCreateError(Target, Sys::ErrorOf(TErrorKind::AccessDenied));
  // Read-only stays read-only, also for root, as for a conversion.
  if (!IsConvertible(FileStatus))
    throw EInOutError(ioAccessDenied);
  // A run that is alive holds the lock: its journal is not to be touched
  // (invariant 1).
  LockForThisRun(File.Get(), Target);
  struct TUnlock {
    int Handle;
    ~TUnlock() { Sys::Unlock(Handle); }
  } Unlock{File.Get()};

  TOpenFolder Folder;
  std::string Path;
  std::string Last;
  HoldFolderOf(Target, FileStatus, Folder, Path, Last);
  const std::string Beside = std::string(WithoutLastName(Path)) + JournalLastName(Last);
  std::string JournalName = Beside;
  TFileHandle Journal;
  const TInspection Inspection =
      FindJournal(File.Get(), Target, FileStatus, Folder.Get(), JournalLastName(Last), JournalName, Journal);
  if (Inspection.State == TJournalState::None)
    throw Exception("No journal \"" + JournalName + "\" to restore from");
  if (Inspection.State != TJournalState::Ours)
    throw EForeignJournal(JournalName, Inspection.Reason);
  // A journal the mark led to may lie in another folder.
  if (FolderNameOf(JournalName) != FolderNameOf(Beside)) {
    Folder.Reset();
    if (const int Error = Sys::OpenFolder(FolderNameOf(JournalName), Folder.Set()))
      throw Exception("Cannot open the folder of \"" + JournalName + "\": " + SystemErrorText(Error));
  }
  const std::uint64_t Size = Inspection.Record.Size;
  if (CopyBytes(Journal.Get(), File.Get(), Size) != 0 || TruncateTo(File.Get(), Size) != 0 ||
      Sys::CloseCopyOf(File.Get()) != 0)
    throw EWriteError();
  // The mark first: a kill in between leaves the journal of a whole file.
  // A journal that stays keeps its mark (invariant 5).
  const std::string Mark = ReadMarkOf(File.Get());
  Sys::RemoveMark(File.Get());
  const int Error = Sys::RemoveOpen(Journal.Get(), Folder.Get(), std::string(LastNameOf(JournalName)));
  if (Error != 0) {
    if (!Mark.empty())
      Sys::SetMark(File.Get(), Mark);
    throw Exception("Cannot remove the journal \"" + JournalName + "\": " + SystemErrorText(Error));
  }
}
