// The file layer's helpers shared by its parts (FileLayer.h): the error of
// an open, reads and writes at an offset, the end of a file, the lock of a
// run, the copy of a file's bytes and their hash.
#include "FileLayer.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "JournalRecord.h"
#include "MemoryBlock.h"
#include "PathNames.h"
#include "SystemFile.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

using Sys::TErrorKind;

namespace FileLayer {

namespace {

bool IsFolder(const std::string &Name)
{
  Sys::TStatus Status;
  return Sys::StatusOfName(Name, Status) == 0 && Status.Kind == Sys::TFileKind::Folder;
}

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

} // namespace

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

bool IsConvertible(const Sys::TStatus &Status)
{
  return Status.Kind == Sys::TFileKind::Regular && Status.Writable;
}

void ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset)
{
  while (Count != 0) {
    std::size_t Read = 0;
    const int Error = Sys::ReadAt(Handle, Buffer, std::min(Count, MaxRequest), Offset, Read);
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (Error != 0)
      throw EInOutError::OfSystemError(Error);
    if (Read == 0)
      throw EInOutError(ioReadBeyondEnd);
    Buffer += Read;
    Count -= Read;
    Offset += Read;
  }
}

int WriteAllAt(int Handle, std::string_view Bytes, std::uint64_t Offset)
{
  while (!Bytes.empty()) {
    std::size_t Written = 0;
    const int Error = Sys::WriteAt(Handle, Bytes.data(), std::min(Bytes.size(), MaxRequest), Offset, Written);
    if (Is(Error, TErrorKind::Interrupted))
      continue;
    if (Error != 0)
      return Error;
    if (Written == 0)
      return Sys::ErrorOf(TErrorKind::DiskFull);
    Bytes.remove_prefix(Written);
    Offset += Written;
  }
  return 0;
}

int TruncateTo(int Handle, std::uint64_t Length)
{
  for (;;) {
    const int Error = Sys::SetLength(Handle, Length);
    if (!Is(Error, TErrorKind::Interrupted))
      return Error;
  }
}

int OpenWithStatus(const std::string &Name, Sys::TOpenMode Mode, TFileHandle &File, Sys::TStatus &Status)
{
  if (const int Error = Sys::Open(Name, Mode, File.Set()))
    return Error;
  return Sys::StatusOf(File.Get(), Status);
}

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

// One thread, in steps of WatchedStep under a watch. Measured for 512 MiB
// in the page cache on ext4, where copy_file_range copies inside the kernel
// at the speed of cat (0.12 s; its time goes to the page copies and the
// allocation of the journal's pages and blocks): steps of 8 or 64 MiB take
// the same time, and the copy split in ranges over 2 or 4 threads takes
// 0.15-0.19 s, the writes of one file waiting for each other.
int CopyBytes(int From, int To, std::uint64_t Size, TCopyProgress *Progress, const TJournal::TWatch *Watch)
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
    if (const int Fault = FileFault(TFileCall::JournalCopy, To, Offset, Count))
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
      if (const int Fault = FileFault(TFileCall::JournalCopy, To, Offset, Part))
        return Fault;
      if (Part == 0)
        return SourceEnded;
      std::size_t Read = 0;
      if (const int ReadError = ReadSomeAt(From, Buffer.data(), Part, Offset, Read))
        return ReadError;
      if (const int WriteError = WriteAllAt(To, std::string_view(Buffer.data(), Read), Offset))
        return WriteError;
      Offset += Read;
      if (!Reached(Offset))
        return CopyStopped;
    }
  }
  return 0;
}

int HashFollowing(int Handle, std::uint64_t Size, const TCopyProgress &Progress, std::uint64_t &Hash,
                  const TJournal::TWatch *Watch)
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

int HashOf(int Handle, std::uint64_t Size, std::uint64_t &Hash, const TJournal::TWatch *Watch)
{
  TCopyProgress Whole;
  Whole.Reach(Size);
  Whole.End();
  return HashFollowing(Handle, Size, Whole, Hash, Watch);
}

std::string FileItselfPath(const std::string &FileName)
{
  return Sys::IsPlainPath(FileName) ? FileName : Sys::FinalPath(FileName);
}

} // namespace FileLayer
