// The file layer's policy, once for every platform: reading a file for its
// conversion, the rollback journal (when it is made, how it is checked, how
// a file is rolled back from it), the restore and the rewrite. Every call of
// the system goes through SystemFile.h, after the fault seam (FaultSeam.h)
// has had its say.
#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "JournalRecord.h"
#include "PathNames.h"
#include "SideBySide.h"
#include "SystemFile.h"

#include <algorithm>
#include <atomic>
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

namespace {

// Requests of at most 1 GiB: Linux moves at most about 2 GiB per call,
// Windows counts in 32 bits.
constexpr std::size_t MaxRequest = std::size_t{1} << 30;

bool Is(int Error, TErrorKind Kind) noexcept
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

bool IsFolder(const std::string &Name)
{
  Sys::TStatus Status;
  return Sys::StatusOfName(Name, Status) == 0 && Status.Kind == Sys::TFileKind::Folder;
}

// The error of an open for reading with the system error number Error.
EInOutError OpenError(const std::string &FileName, int Error)
{
  switch (Sys::KindOf(Error)) {
  case TErrorKind::FileNotFound:
    return EInOutError(IsFolder(FolderNameOf(FileName)) ? ioFileNotFound : ioPathNotFound);
  case TErrorKind::PathNotFound:
    return EInOutError(ioPathNotFound);
  case TErrorKind::TooManyOpenFiles:
    return EInOutError(ioTooManyOpenFiles);
  case TErrorKind::LinkLoop:
    return EInOutError::Described(Error, "Symbolic link loop");
  case TErrorKind::ReadOnlyFileSystem:
    return EInOutError::Described(ioAccessDenied, "File access denied (read-only file system)");
  case TErrorKind::AccessDenied:
    return EInOutError(ioAccessDenied);
  default:
    // By its number, as every I/O error of the read: a file that another
    // program holds without sharing it is "I/O error 32" on Windows.
    return EInOutError::OfSystemError(Error);
  }
}

// A file that may be converted: a regular file with at least one write
// permission bit. A file without any stands for a read-only one, also for
// root, who could write it anyway.
bool IsConvertible(const Sys::TStatus &Status)
{
  return Status.Kind == Sys::TFileKind::Regular && Status.Writable;
}

// Reads the Count bytes at Offset into Buffer. A file that ends first raises
// "Read beyond end of file".
void ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset)
{
  while (Count != 0) {
    std::size_t Request = std::min(Count, MaxRequest);
    if (const int Fault = FileFault(TFileCall::Read, Offset, Request))
      throw EInOutError::OfSystemError(Fault);
    std::size_t Read = 0;
    if (Request != 0) {
      const int Error = Sys::ReadAt(Handle, Buffer, Request, Offset, Read);
      if (Is(Error, TErrorKind::Interrupted))
        continue;
      if (Error != 0)
        throw EInOutError::OfSystemError(Error);
    }
    if (Read == 0)
      throw EInOutError(ioReadBeyondEnd);
    Buffer += Read;
    Count -= Read;
    Offset += Read;
  }
}

// How many times a file that grows while it is read is read on to its new
// end.
constexpr int ReadRounds = 8;

// Files from this size on are read in two halves side by side.
constexpr std::size_t ParallelReadSize = std::size_t{4} << 20;

// Writes all of Bytes at Offset. Returns 0, or the system error number of the
// request that failed (a full disk for a request that wrote nothing). Seam:
// whether the writes are the file's own (TFileCall::Write) or part of a copy
// that asks the seam itself.
int WriteAllAt(int Handle, std::string_view Bytes, std::uint64_t Offset, bool Seam = true)
{
  while (!Bytes.empty()) {
    std::size_t Count = std::min(Bytes.size(), MaxRequest);
    const int Fault = Seam ? FileFault(TFileCall::Write, Offset, Count) : 0;
    std::size_t Written = 0;
    if (Count != 0) {
      const int Error = Sys::WriteAt(Handle, Bytes.data(), Count, Offset, Written);
      if (Is(Error, TErrorKind::Interrupted))
        continue;
      if (Error != 0)
        return Error;
    }
    if (Fault != 0)
      return Fault;
    if (Written == 0)
      return Sys::ErrorOf(TErrorKind::DiskFull);
    Bytes.remove_prefix(Written);
    Offset += Written;
  }
  return 0;
}

// Moves the end of the file to Length. Returns 0 or the system error number.
// Call: what the seam sees it as (None: the caller asked it already).
int TruncateTo(int Handle, std::uint64_t Length, TFileCall Call = TFileCall::Truncate)
{
  if (const int Fault = Call == TFileCall::None ? 0 : FileFault(Call, Length))
    return Fault;
  for (;;) {
    const int Error = Sys::SetLength(Handle, Length);
    if (!Is(Error, TErrorKind::Interrupted))
      return Error;
  }
}

// Reserves the space of a file that grows to NewLength, so that a full disk
// or a file-size limit is met before a byte has changed. Returns 0 or the
// system error number; a file system that cannot reserve counts as a
// success (Reserved false then), and the write will find out.
int ReserveLength(int Handle, std::uint64_t OldLength, std::uint64_t NewLength, bool *Reserved = nullptr)
{
  for (;;) {
    int Error = FileFault(TFileCall::Reserve, NewLength);
    if (Error == 0)
      Error = Sys::Allocate(Handle, NewLength);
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

// Opens Name for a write (the seam asked first) as File, and looks at it.
// Returns 0 or the system error number of the step that failed.
int OpenWithStatus(const std::string &Name, Sys::TOpenMode Mode, TFileHandle &File, Sys::TStatus &Status)
{
  if (const int Fault = FileFault(TFileCall::Open))
    return Fault;
  if (const int Error = Sys::Open(Name, Mode, File.Set()))
    return Error;
  return Sys::StatusOf(File.Get(), Status);
}

// Takes the lock of a run on the file open as Handle (Sys::Lock). A file
// system without such locks leaves the file unlocked.
void LockForThisRun(int Handle, const std::string &FileName)
{
  for (;;) {
    const int Error = Sys::Lock(Handle);
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (Is(Error, TErrorKind::Busy))
      throw EFileBusy(FileName);
    return;
  }
}

void HoldFolderOf(const std::string &FileName, const Sys::TStatus &Status, TOpenFolder &Folder, std::string &Path,
                  std::string &Last);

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

// Throws the error for a write that failed with the system error number
// Error: a full disk says so.
[[noreturn]] void ThrowWriteFailure(int Error)
{
  if (Is(Error, TErrorKind::DiskFull))
    throw EInOutError(ioDiskFull);
  throw EWriteError();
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

void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::string_view NewBytes)
{
  TFileRewriter Rewriter(FileName, OldBytes, NewBytes.size());
  Rewriter.Write(NewBytes);
  Rewriter.Finish();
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
// Sets Writable (ForCheck).
template <class TOpen>
void OpenInRun(const TOpen &Open, const std::string &FileName, bool ForCheck, TFileHandle &File, Sys::TStatus &Status,
               bool &Writable)
{
  for (;;) {
    if (const int Fault = FileFault(TFileCall::Open))
      throw OpenError(FileName, Fault);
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
      return;
    }
    if (Taken == TFilesInWork::TTaken::ByThisThread)
      throw EFileBusy(FileName);
    File.Reset();
    FileFault(TFileCall::WaitInRun);
    FilesInWork().WaitFor(Status.Device, Status.Inode);
  }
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
    if (FTaken)
      LockForThisRun(File.Get(), FileName);
  } catch (...) {
    FilesInWork().Give(Status.Device, Status.Inode);
    throw;
  }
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
        // the one listed is never read, locked or journaled.
        if (File.Get() < 0 || Status.Device != Listed.Device || Status.Inode != Listed.Inode) {
          File.Reset();
          throw EListedFileChanged(FileName, InsteadOfListed(Status));
        }
      },
      FileName, ForCheck, File, Status, FWritable);
  FTaken = !ForCheck;
  try {
    if (FTaken)
      LockForThisRun(File.Get(), FileName);
  } catch (...) {
    FilesInWork().Give(Status.Device, Status.Inode);
    throw;
  }
  FLastName = Listed.LastName;
  FJournalLastName = ::JournalLastName(FLastName);
  // For messages and the mark: the folder's full name, for the user.
  FPath = FileName;
  FJournalName = ExpandFileName(Folder.Name() + FJournalLastName);
  FHeldFolder = Listed.Folder;
  FFolder = FHeldFolder->Handle();
  FSize = Status.Size;
  FDevice = Status.Device;
  FInode = Status.Inode;
  FHandle = File.Release();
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

namespace {

// CopyBytes' answer for a source that ended before Size bytes.
constexpr int SourceEnded = -1;

// CopyBytes' answer for a copy that its watch stopped.
constexpr int CopyStopped = TJournal::Stopped;
static_assert(CopyStopped != SourceEnded);

// Reads up to Count bytes at Offset into Buffer, at least one. Returns 0
// with Read set, the system error number, or SourceEnded at the file's end.
int ReadSomeAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read)
{
  for (;;) {
    const int Error = Sys::ReadAt(Handle, Buffer, std::min(Count, MaxRequest), Offset, Read);
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (Error != 0)
      return Error;
    return Read == 0 ? SourceEnded : 0;
  }
}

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
              const TJournal::TWatch *Watch = nullptr)
{
  struct TEndReport {
    TCopyProgress *Progress;
    ~TEndReport()
    {
      if (Progress != nullptr)
        Progress->End();
    }
  } EndReport{Progress};
  const std::size_t Step = Watch != nullptr ? TJournal::WatchedStep : Progress != nullptr ? FollowedStep : MaxRequest;
  // False: the watch stops the copy here. The follower reads in steps of
  // FollowedStep: it is woken only when a step of its own may be whole.
  std::uint64_t Told = 0;
  const auto Reached = [&](std::uint64_t Offset) {
    if (Progress != nullptr && (Offset - Told >= FollowedStep || Offset == Size)) {
      Progress->Reach(Offset);
      Told = Offset;
    }
    return Watch == nullptr || (*Watch)(Offset, Size);
  };
  std::uint64_t Offset = 0;
  if (!Reached(Offset))
    return CopyStopped;
  while (Offset < Size) {
    std::size_t Count = static_cast<std::size_t>(std::min<std::uint64_t>(Size - Offset, Step));
    if (const int Fault = FileFault(TFileCall::JournalCopy, Offset, Count))
      return Fault;
    if (Count == 0)
      return SourceEnded;
    std::size_t Copied = 0;
    const int Error = Sys::CopyInside(From, Offset, To, Offset, Count, Copied);
    if (Error == 0 && Copied > 0) {
      Offset += Copied;
      if (!Reached(Offset))
        return CopyStopped;
      continue;
    }
    if (Error == 0)
      return SourceEnded;
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (!Is(Error, TErrorKind::NotSupported))
      return Error;
    // The rest through memory.
    constexpr std::size_t BufferSize = std::size_t{1} << 20;
    TMemoryBlock Buffer(BufferSize);
    while (Offset < Size) {
      std::size_t Part = static_cast<std::size_t>(std::min<std::uint64_t>(Size - Offset, BufferSize));
      if (const int Fault = FileFault(TFileCall::JournalCopy, Offset, Part))
        return Fault;
      if (Part == 0)
        return SourceEnded;
      std::size_t Read = 0;
      if (const int ReadError = ReadSomeAt(From, Buffer.data(), Part, Offset, Read))
        return ReadError;
      if (const int WriteError = WriteAllAt(To, std::string_view(Buffer.data(), Read), Offset, false))
        return WriteError;
      Offset += Read;
      if (!Reached(Offset))
        return CopyStopped;
    }
  }
  return 0;
}

// Adds the Count bytes at Offset of the file open as Handle to Hash, read
// through Buffer (grown as needed). Returns 0, the system error number, or
// SourceEnded. (Not through a mapping: on the virtual machines we measured
// on, touching freshly mapped pages cost several times the copy.)
int HashBytes(int Handle, std::uint64_t Offset, std::size_t Count, TMemoryBlock &Buffer, TByteHash &Hash)
{
  constexpr std::size_t BufferSize = std::size_t{256} << 10;
  if (Buffer.capacity() < std::min(Count, BufferSize))
    Buffer = TMemoryBlock(std::min(Count, BufferSize));
  while (Count != 0) {
    std::size_t Read = 0;
    if (const int Error = ReadSomeAt(Handle, Buffer.data(), std::min(Count, Buffer.capacity()), Offset, Read))
      return Error;
    Hash.Add(std::string_view(Buffer.data(), Read));
    Offset += Read;
    Count -= Read;
  }
  return 0;
}

// The hash of the first Size bytes of the file open as Handle, read in steps
// as far as Progress says they are there (copied in by another thread).
// Returns 0, the system error number, or SourceEnded (also when the copy
// stopped short: the copy's own failure is the one to report). With Watch
// (a copy already whole), tells it the start and each step (of
// WatchedStep), and returns CopyStopped where it says so.
int HashFollowing(int Handle, std::uint64_t Size, const TCopyProgress &Progress, std::uint64_t &Hash,
                  const TJournal::TWatch *Watch = nullptr)
{
  TByteHash Bytes;
  TMemoryBlock Buffer;
  const std::size_t Step = Watch != nullptr ? TJournal::WatchedStep : FollowedStep;
  if (Watch != nullptr && !(*Watch)(0, Size))
    return CopyStopped;
  for (std::uint64_t Offset = 0; Offset < Size;) {
    const std::uint64_t Want = std::min<std::uint64_t>(Size, Offset + Step);
    if (Progress.WaitFor(Want) < Want)
      return SourceEnded;
    if (const int Error = HashBytes(Handle, Offset, static_cast<std::size_t>(Want - Offset), Buffer, Bytes))
      return Error;
    Offset = Want;
    if (Watch != nullptr && !(*Watch)(Offset, Size))
      return CopyStopped;
  }
  Hash = Bytes.Value();
  return 0;
}

// The hash of the first Size bytes of the file open as Handle. Returns 0, the
// system error number, SourceEnded, or CopyStopped (Watch, as in
// HashFollowing).
int HashOf(int Handle, std::uint64_t Size, std::uint64_t &Hash, const TJournal::TWatch *Watch = nullptr)
{
  TCopyProgress Whole;
  Whole.Reach(Size);
  Whole.End();
  return HashFollowing(Handle, Size, Whole, Hash, Watch);
}

// A name of the file that FileName leads to, in the folder that holds it:
// FileName itself when nothing on the way needs resolving, as nearly every
// name has (one call, where following every link costs several for each
// folder on the way); the final path otherwise.
std::string FileItselfPath(const std::string &FileName)
{
  return Sys::IsPlainPath(FileName) ? FileName : Sys::FinalPath(FileName);
}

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

// InspectJournalIn for a journal named in full.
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

// The mark of the file open as Handle: the full name of its journal, or ""
// (none, or a file system without marks). Throws Exception when it cannot be
// read.
std::string ReadMarkOf(int Handle)
{
  std::string Mark;
  const int Error = Sys::ReadMark(Handle, Mark);
  if (Error != 0 && !Is(Error, TErrorKind::NotSupported))
    throw Exception("Cannot read the attribute " + std::string(Sys::MarkName) +
                    " of the file: " + SystemErrorText(Error));
  return Mark;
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

// The journal of the file open as FileHandle (FileName, with FileStatus):
// the one beside it, in Folder under JournalLast (JournalName in full), or
// else the one its mark names, which must prove itself (EBadMark). Sets
// JournalName to the journal found, and leaves it open as Journal when it is
// one of this user's.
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

// Opens the folder that holds the file open as File (opened as FileName,
// with Status), once its entry there was seen to lead to that very file.
// Sets Folder, the file's full name and its last name there. Throws
// Exception when the entry keeps leading elsewhere (the file is being
// renamed or moved meanwhile).
void HoldFolderOf(const std::string &FileName, const Sys::TStatus &Status, TOpenFolder &Folder, std::string &Path,
                  std::string &Last)
{
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Path = ExpandFileName(FileItselfPath(FileName));
    Last = std::string(LastNameOf(Path));
    Folder.Reset();
    int Error = FileFault(TFileCall::HoldFolder);
    if (Error == 0)
      Error = Sys::OpenFolder(FolderNameOf(Path), Folder.Set());
    if (Error != 0)
      throw Exception("Cannot open the folder of \"" + Path + "\": " + SystemErrorText(Error));
    Sys::TStatus Entry;
    if (Sys::StatusIn(Folder.Get(), Last, Entry) == 0 && Entry.Device == Status.Device && Entry.Inode == Status.Inode)
      return;
  }
  throw Exception("\"" + ExpandFileName(FileName) +
                  "\" was renamed or moved while it was opened; it is left as it is. Try again once that has ended");
}

} // namespace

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

int TJournal::Prepare(const TConvertibleFile &File, std::uint64_t Size, std::string_view Held, const TWatch &Watch)
{
  const TWatch *const Watching = Watch ? &Watch : nullptr;
  FName = File.JournalName();
  FLastName = File.JournalLastName();
  FFolder = File.Folder();
  FSize = Size;
  const int Source = File.Handle();
  // Nameless until it is complete. A file system without nameless files
  // gets it under a name at once: until its record is written last, it is
  // no journal that a restore would take, and a later run reports it.
  int Error = Sys::CreateNameless(FFolder, FLastName, Source, FHandle, FTemporaryName);
  if (Error != 0) {
    FHandle = Sys::NoHandle;
    FTemporaryName.clear();
    if (Is(Error, TErrorKind::Exists))
      throw Exception("Found \"" + FName + "\", which appeared while the file was read; the file is left as it is");
    return Error;
  }
  if (!Held.empty()) {
    // Written at Publish, with the record.
    std::size_t Count = Held.size();
    Error = FileFault(TFileCall::JournalCopy, 0, Count);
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
  else if (FileFault(TFileCall::JournalCopy) == 0 && Sys::Clone(Source, FHandle) == 0 &&
           TruncateTo(FHandle, Size, TFileCall::JournalCopy) == 0) {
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
    return 0;
  // A journal that cannot be made (or whose copy was stopped) gives its
  // blocks back at once, for the old bytes to go to memory on a full disk;
  // never named, it leaves nothing behind.
  Release();
  if (Error == SourceEnded)
    throw EInOutError(ioReadBeyondEnd);
  return Error;
}

int TJournal::Publish(const TConvertibleFile &File, const std::string &FileName, bool Sync)
{
  TJournalRecord Record;
  Record.Device = File.Device();
  Record.Inode = File.Inode();
  Record.Size = FSize;
  Record.Hash = FHash;
  Record.FileName = File.LastName();
  const bool Small = !FHeld.empty();
  // Bytes held in memory go in with the record, in one write.
  int Error = FHeld.empty() ? WriteAllAt(FHandle, EncodeJournalRecord(Record), FSize, false)
                            : WriteAllAt(FHandle, std::string(FHeld) + EncodeJournalRecord(Record), 0, false);
  FHeld = {};
  if (Error == 0 && Sync)
    Error = Sys::Flush(FHandle);
  if (Error == 0)
    Error = FileFault(TFileCall::Publish);
  if (Error == 0)
    Error = Sys::Publish(FHandle, FFolder, FLastName, FTemporaryName);
  if (Error != 0) {
    Release();
    if (Is(Error, TErrorKind::Exists))
      throw EJournalFound(FileName, FName);
    return Error;
  }
  FTemporaryName.clear();
  FFileName = FileName;
  FPublished = true;
  FSync = Sync;
  // (Where a folder cannot be flushed, Windows, its entries are on the disk
  // once the system has answered.)
  if (Sync) {
    if (const int FolderError = Sys::FlushFolder(FFolder);
        FolderError != 0 && !Is(FolderError, TErrorKind::NotSupported)) {
      Discard(File);
      Release();
      return FolderError;
    }
  }
  // Marked once the journal has its name, before the file's first change: a
  // run killed in between leaves a journal beside an untouched file, never a
  // mark without its journal. A small file (its bytes held) with one name
  // goes unmarked: nothing else leads to it, and its rewrite takes
  // microseconds, so only a hard link made after a kill in exactly those
  // would miss the journal; the mark's two changes of the file's inode cost
  // about a third of the time of converting a tree of small files.
  Sys::TStatus Status;
  FMarked = !Small || Sys::StatusOf(File.Handle(), Status) != 0 || Status.Links != 1;
  if (FMarked)
    Sys::SetMark(File.Handle(), FName);
  return 0;
}

void TJournal::Remove(const TConvertibleFile &File)
{
  // The new bytes are on the disk before the old ones go.
  if (FSync && Sys::Flush(File.Handle()) != 0)
    throw ERestoreFailed(FFileName, FName);
  int Error = FileFault(TFileCall::Remove);
  // The mark goes first: a run killed in between leaves a whole journal of
  // a whole file beside it, never a mark without its journal.
  if (Error == 0 && FMarked) {
    Error = Sys::RemoveMark(File.Handle());
    if (Is(Error, TErrorKind::NotSupported))
      Error = 0;
  }
  if (Error == 0)
    Error = Sys::RemoveOpen(FHandle, FFolder, FLastName);
  if (Error != 0)
    throw Exception("Cannot remove the journal \"" + FName + "\": " + SystemErrorText(Error));
  FPublished = false;
  Release();
}

void TJournal::Discard(const TConvertibleFile &File) noexcept
{
  // A journal that stays keeps its mark.
  if (FMarked)
    Sys::RemoveMark(File.Handle());
  int Error = FileFault(TFileCall::Remove);
  if (Error == 0)
    Error = Sys::RemoveOpen(FHandle, FFolder, FLastName);
  if (Error != 0 && FMarked)
    Sys::SetMark(File.Handle(), FName);
  FPublished = false;
}

TTerminationHold::TTerminationHold() noexcept
{
  Sys::BeginHold(FSaved);
}

TTerminationHold::~TTerminationHold()
{
  Sys::EndHold(FSaved);
}

void EndBySignal(int Signal) noexcept
{
  Sys::EndBySignal(Signal);
}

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
  // A run that is alive holds the lock: its journal is not to be touched.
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
  // A journal that stays keeps its mark.
  const std::string Mark = ReadMarkOf(File.Get());
  Sys::RemoveMark(File.Get());
  int Error = FileFault(TFileCall::Remove);
  if (Error == 0)
    Error = Sys::RemoveOpen(Journal.Get(), Folder.Get(), std::string(LastNameOf(JournalName)));
  if (Error != 0) {
    if (!Mark.empty())
      Sys::SetMark(File.Get(), Mark);
    throw Exception("Cannot remove the journal \"" + JournalName + "\": " + SystemErrorText(Error));
  }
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
  // (Before the first write the length was just measured.)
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
  // journal holds the old bytes.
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
      // Nothing the cut takes away may be another program's: the length is
      // looked at last thing before the cut (an append between the look and
      // the cut, microseconds, is not seen).
      if (const int Fault = FileFault(TFileCall::Truncate, FWritten))
        Fail(Fault);
      CheckLength(std::max(FReserved, FWritten));
      if (const int Error = TruncateTo(FHandle, FWritten, TFileCall::Cut))
        Fail(Error);
    }
  }
  // A close can report a delayed write error (network file systems): the
  // new bytes may be lost. With a journal it keeps the old bytes and the
  // message says where; without one they are put back from memory.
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
  // the cut itself then extended again.
  FTouched = true;
  if (const int Fault = FileFault(TFileCall::LastLook, FWritten))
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
  // file was never touched.
  if (Restored) {
    Sys::TStatus Before;
    Before.Modified[0] = FModifiedSeconds;
    Before.Modified[1] = FModifiedNanoseconds;
    Sys::SetModified(FHandle, Before);
  }
  return Restored;
}
