// The open of a file for its conversion (TConvertibleFile), by its name or
// as a walk found it in a held folder (THeldFolder), the files in work of
// this run, and the reads: of a whole file, of a stream, of the bytes a
// conversion reads (TByteSource).
#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "FileLayer.h"
#include "PathNames.h"
#include "SideBySide.h"
#include "SystemFile.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

using Sys::TErrorKind;
using namespace FileLayer;

namespace {

// How many times a file that grows while it is read is read on to its new
// end.
constexpr int ReadRounds = 8;

// Files from this size on are read in two halves side by side.
constexpr std::size_t ParallelReadSize = std::size_t{4} << 20;

// The files this process has open for conversion, by identity, with the
// thread that opened each. Another name of one of them (a hard link), opened
// by another thread of the same run, waits until the file is done instead of
// meeting its lock as another run's; only another process is another run.
// The thread that has the file open (a conversion within its own) meets the
// lock, as it would never see the file done.
class TFilesInWork {
public:
  enum class TTaken { Taken, ByAnotherThread, ByThisThread };

  TTaken Take(std::uint64_t Device, std::uint64_t Inode)
  {
    const std::lock_guard Lock(FMutex);
    const auto [Entry, Taken] = FFiles.emplace(std::pair(Device, Inode), std::this_thread::get_id());
    if (Taken)
      return TTaken::Taken;
    return Entry->second == std::this_thread::get_id() ? TTaken::ByThisThread : TTaken::ByAnotherThread;
  }

  void Give(std::uint64_t Device, std::uint64_t Inode) noexcept
  {
    {
      const std::lock_guard Lock(FMutex);
      FFiles.erase({Device, Inode});
    }
    FGiven.notify_all();
  }

  // Returns once no thread has the file.
  void WaitFor(std::uint64_t Device, std::uint64_t Inode)
  {
    std::unique_lock Lock(FMutex);
    FGiven.wait(Lock, [&] { return FFiles.count({Device, Inode}) == 0; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FGiven;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::thread::id> FFiles;
};

TFilesInWork &FilesInWork()
{
  static TFilesInWork Files;
  return Files;
}

} // namespace

TFileBytes ReadFileBytes(const std::string &FileName)
{
  const TConvertibleFile File(FileName);
  return ReadFileBytes(File);
}

TFileBytes ReadFileBytes(const TConvertibleFile &File)
{
  TFileBytes Bytes;
  std::uint64_t Size = File.Size();
  for (int Round = 0;; ++Round) {
    // A file that grows at every look is being written: no end to wait for.
    if (Round == ReadRounds)
      throw EKeptChanging(File.Path());
    if (Size > Bytes.FBlock.capacity()) {
      if (Size > std::numeric_limits<std::size_t>::max())
        throw EOutOfMemory();
      TMemoryBlock Grown(static_cast<std::size_t>(Size));
      if (Bytes.FSize != 0)
        std::memcpy(Grown.data(), Bytes.FBlock.data(), Bytes.FSize);
      Bytes.FBlock = std::move(Grown);
    }
    char *const Buffer = Bytes.FBlock.data() + Bytes.FSize;
    const auto Count = static_cast<std::size_t>(Size - Bytes.FSize);
    if (Count < ParallelReadSize) {
      ReadAt(File.Handle(), Buffer, Count, Bytes.FSize);
    } else {
      // Fresh memory costs most at its first touch, and two processors touch
      // it in about half the time.
      const std::size_t Half = Count / 2;
      RunBothSideBySide([&] { ReadAt(File.Handle(), Buffer, Half, Bytes.FSize); },
                        [&] { ReadAt(File.Handle(), Buffer + Half, Count - Half, Bytes.FSize + Half); });
    }
    Bytes.FSize = static_cast<std::size_t>(Size);
    // A file that another program extends meanwhile is read to its new end;
    // one cut short after the last request ends before its size as well.
    if (const int Fault = FileFault(TFileCall::ReadEnd, File.Handle(), Size))
      throw EInOutError::OfSystemError(Fault);
    const std::uint64_t Now = File.CurrentSize();
    if (Now < Size)
      throw EInOutError(ioReadBeyondEnd);
    if (Now == Size)
      break;
    Size = Now;
  }
  return Bytes;
}

TFileBytes ReadStream(int Handle)
{
  TFileBytes Bytes;
  for (;;) {
    if (Bytes.FSize == Bytes.FBlock.capacity()) {
      if (Bytes.FSize > std::numeric_limits<std::size_t>::max() / 4)
        throw EOutOfMemory();
      TMemoryBlock Grown(std::max<std::size_t>(Bytes.FSize * 2, std::size_t{64} << 10));
      if (Bytes.FSize != 0)
        std::memcpy(Grown.data(), Bytes.FBlock.data(), Bytes.FSize);
      Bytes.FBlock = std::move(Grown);
    }
    std::size_t Read = 0;
    const int Error = Sys::ReadStreamSome(Handle, Bytes.FBlock.data() + Bytes.FSize,
                                          std::min(Bytes.FBlock.capacity() - Bytes.FSize, MaxRequest), Read);
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (Error != 0)
      throw EInOutError::OfSystemError(Error);
    if (Read == 0)
      return Bytes;
    Bytes.FSize += Read;
  }
}

void WriteStream(int Handle, std::string_view Bytes)
{
  while (!Bytes.empty()) {
    std::size_t Written = 0;
    const int Error = Sys::WriteStreamSome(Handle, Bytes.data(), std::min(Bytes.size(), MaxRequest), Written);
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (Error != 0 || Written == 0)
      throw EWriteError();
    Bytes.remove_prefix(Written);
  }
}

std::string ReadFileForConversion(const std::string &FileName)
{
  const TFileBytes Bytes = ReadFileBytes(FileName);
  try {
    return std::string(Bytes);
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
}

std::string_view TByteSource::Read(std::uint64_t Offset, std::size_t Count, char *Buffer) const
{
  if (InMemory()) {
    if (Offset > FBytes.size() || Count > FBytes.size() - Offset)
      throw EInOutError(ioReadBeyondEnd);
    return FBytes.substr(static_cast<std::size_t>(Offset), Count);
  }
  ReadAt(FHandle, Buffer, Count, Offset);
  return std::string_view(Buffer, Count);
}

namespace {

// Opens a file for conversion through Open (which opens it as File, with
// its Status, or throws) and makes the checks of TConvertibleFile, until
// this process's files in work let it have the file: another name of a file
// in work here is opened again, from the start, once that one is done.
// Takes this run's lock of the file (not ForCheck); sets Writable (ForCheck).
template <class TOpen>
void OpenInRun(const TOpen &Open, const std::string &FileName, bool ForCheck, TFileHandle &File, Sys::TStatus &Status,
               bool &Writable)
{
  for (;;) {
    Open();
    if (ForCheck) {
      if (Status.Kind != Sys::TFileKind::Regular)
        throw EInOutError(ioAccessDenied);
      // The right to write is asked of the system only when it matters
      // (Writable).
      Writable = IsConvertible(Status);
      return;
    }
    if (!IsConvertible(Status))
      throw EInOutError(ioAccessDenied);
    const TFilesInWork::TTaken Taken = FilesInWork().Take(Status.Device, Status.Inode);
    if (Taken == TFilesInWork::TTaken::Taken) {
      // Looked at again now that it is this thread's: another thread of the
      // run may have rewritten it since the look that found it.
      if (const int Error = Sys::StatusOf(File.Get(), Status)) {
        FilesInWork().Give(Status.Device, Status.Inode);
        throw EInOutError::OfSystemError(Error);
      }
      try {
        LockForThisRun(File.Get(), FileName);
      } catch (...) {
        FilesInWork().Give(Status.Device, Status.Inode);
        throw;
      }
      return;
    }
    if (Taken == TFilesInWork::TTaken::ByThisThread)
      throw EFileBusy(FileName);
    File.Reset();
    FileFault(TFileCall::WaitInRun);
    FilesInWork().WaitFor(Status.Device, Status.Inode);
  }
}

// True when Status, of what was opened under a listed file's name, is that
// file. The listing knows the inode its folder names (and the device is the
// folder's); what it cannot see is a file mounted over the entry (a bind
// mount), which only the one who may mount can put there: the system says
// that what was opened is a mount's root, and then what is mounted is the
// file. Another inode that is no mount's root is another file: renamed over
// the name, or made there anew. (On Windows the listing gives the file's own
// index, and a mount point is a reparse point, never opened through.)
bool IsListedFile(const Sys::TStatus &Status, const TListedFile &Listed)
{
  return (Status.Device == Listed.Device && Status.Inode == Listed.Inode) || Status.MountRoot;
}

// What lies under a listed file's name instead of it, in words.
std::string InsteadOfListed(const Sys::TStatus &Status)
{
  switch (Status.Kind) {
  case Sys::TFileKind::Link:
    return "a symbolic link now";
  case Sys::TFileKind::Folder:
    return "a folder now";
  case Sys::TFileKind::Fifo:
    return "a FIFO now";
  case Sys::TFileKind::Other:
    return "a device or a socket now";
  case Sys::TFileKind::Regular:
    break;
  }
  return "another file now";
}

} // namespace

TConvertibleFile::TConvertibleFile(const std::string &FileName, bool ForCheck)
{
  TFileHandle File;
  Sys::TStatus Status;
  OpenInRun(
      [&] {
        if (const int Error =
                Sys::Open(FileName, ForCheck ? Sys::TOpenMode::Check : Sys::TOpenMode::Convert, File.Set()))
          throw OpenError(FileName, Error);
        if (const int Error = Sys::StatusOf(File.Get(), Status))
          throw EInOutError::OfSystemError(Error);
      },
      FileName, ForCheck, File, Status, FWritable);
  FTaken = !ForCheck;
  try {
    TOpenFolder Folder;
    std::string Path;
    HoldFolderOf(FileName, Status, Folder, Path, FLastName);
    FJournalLastName = ::JournalLastName(FLastName);
    FJournalName = Path.substr(0, Path.size() - FLastName.size()) + FJournalLastName;
    FPath = std::move(Path);
    FFolder = Folder.Release();
  } catch (...) {
    Sys::Unlock(File.Get());
    if (FTaken)
      FilesInWork().Give(Status.Device, Status.Inode);
    throw;
  }
  FSize = Status.Size;
  FDevice = Status.Device;
  FInode = Status.Inode;
  FHandle = File.Release();
}

TConvertibleFile::TConvertibleFile(const TListedFile &Listed, const std::string &FileName, bool ForCheck)
{
  const THeldFolder &Folder = *Listed.Folder;
  TFileHandle File;
  Sys::TStatus Status;
  OpenInRun(
      [&] {
        const int Error =
            Sys::OpenListed(Folder.Handle(), Listed.LastName,
                            ForCheck ? Sys::TOpenMode::Check : Sys::TOpenMode::Convert, File.Set(), Status);
        if (Is(Error, TErrorKind::FileNotFound))
          throw EListedFileChanged(FileName, "gone");
        if (Error != 0)
          throw Is(Error, TErrorKind::PathNotFound) ? EInOutError(ioPathNotFound) : OpenError(FileName, Error);
        // Compared before anything else is asked of it: a file that is not
        // the one listed is never read, locked or journaled (invariant 1 of
        // FileRewriter.cpp).
        if (File.Get() < 0 || !IsListedFile(Status, Listed)) {
          File.Reset();
          throw EListedFileChanged(FileName, InsteadOfListed(Status));
        }
      },
      FileName, ForCheck, File, Status, FWritable);
  FTaken = !ForCheck;
  FLastName = Listed.LastName;
  FJournalLastName = ::JournalLastName(FLastName);
  // For messages and the mark: the folder's full name, for the user.
  FPath = FileName;
  FJournalName = Folder.FullName() + FJournalLastName;
  FHeldFolder = Listed.Folder;
  FFolder = FHeldFolder->Handle();
  FSize = Status.Size;
  FDevice = Status.Device;
  FInode = Status.Inode;
  FHandle = File.Release();
}

THeldFolder::THeldFolder(Sys::TFolderHandle Handle, std::string Name) : FHandle(Handle)
{
  try {
    FName = std::move(Name);
    FFullName = WithEndSeparator(ExpandFileName(FName));
  } catch (...) {
    Sys::CloseFolder(FHandle);
    throw;
  }
}

THeldFolder::~THeldFolder()
{
  Sys::CloseFolder(FHandle);
}

TConvertibleFile::~TConvertibleFile()
{
  if (!FHeldFolder)
    Sys::CloseFolder(FFolder);
  // Also ends the lock.
  Sys::Unlock(FHandle);
  Sys::Close(FHandle);
  if (FTaken)
    FilesInWork().Give(FDevice, FInode);
}

bool TConvertibleFile::Writable() const noexcept
{
  if (FWritable && !FWriteAsked) {
    FWritable = Sys::MayWrite(FHandle);
    FWriteAsked = true;
  }
  return FWritable;
}

bool TConvertibleFile::HasName(const std::string &FileName) const noexcept
{
  Sys::TStatus Named;
  return Sys::StatusOfName(FileName, Named) == 0 && Named.Device == FDevice && Named.Inode == FInode;
}

bool TConvertibleFile::HasEntry() const noexcept
{
  Sys::TStatus Entry;
  return Sys::StatusIn(FFolder, FLastName, Entry) == 0 && Entry.Device == FDevice && Entry.Inode == FInode;
}

std::uint64_t TConvertibleFile::CurrentSize() const
{
  Sys::TStatus Status;
  if (const int Error = Sys::StatusOf(FHandle, Status))
    throw EInOutError::OfSystemError(Error);
  return Status.Size;
}

void TConvertibleFile::CheckSizeUnchanged() const
{
  const std::uint64_t Now = CurrentSize();
  if (Now < FSize)
    throw EInOutError(ioReadBeyondEnd);
  if (Now > FSize)
    throw ESizeChanged();
}

namespace FileLayer {

void HoldFolderOf(const std::string &FileName, const Sys::TStatus &Status, TOpenFolder &Folder, std::string &Path,
                  std::string &Last)
{
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Path = ExpandFileName(FileItselfPath(FileName));
    Last = std::string(LastNameOf(Path));
    Folder.Reset();
    if (const int Error = Sys::OpenFolder(FolderNameOf(Path), Folder.Set()))
      throw Exception("Cannot open the folder of \"" + Path + "\": " + SystemErrorText(Error));
    Sys::TStatus Entry;
    if (Sys::StatusIn(Folder.Get(), Last, Entry) == 0 && Entry.Device == Status.Device && Entry.Inode == Status.Inode)
      return;
  }
  throw Exception("\"" + ExpandFileName(FileName) +
                  "\" was renamed or moved while it was opened; it is left as it is. Try again once that has ended");
}

} // namespace FileLayer
