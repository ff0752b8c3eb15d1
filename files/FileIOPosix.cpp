#include "FileIO.h"

#include "Errors.h"
#include "SideBySide.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Linux moves at most about 2 GiB per read or write call; a request of 1 GiB
// keeps the calls few without ever being cut short for that reason.
constexpr std::size_t MaxRequest = std::size_t{1} << 30;

// Closes the descriptor when an exception leaves the scope; the normal path
// closes it itself to look at the result.
class TFileHandle {
public:
  explicit TFileHandle(int Handle) : FHandle(Handle) {}
  TFileHandle(const TFileHandle &) = delete;
  TFileHandle &operator=(const TFileHandle &) = delete;
  ~TFileHandle()
  {
    if (FHandle >= 0)
      ::close(FHandle);
  }

  int Get() const noexcept { return FHandle; }
  int Release() noexcept { return std::exchange(FHandle, -1); }
  void Reset(int Handle) noexcept
  {
    if (FHandle >= 0)
      ::close(FHandle);
    FHandle = Handle;
  }

  // Closes the descriptor and returns 0, or the system error number.
  int Close() noexcept
  {
    const int Handle = FHandle;
    FHandle = -1;
    return ::close(Handle) == 0 || errno == EINTR ? 0 : errno;
  }

private:
  int FHandle;
};

bool IsFolder(const std::string &Path)
{
  struct stat Status {};
  return ::stat(Path.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}

// The folder part of a name: everything before its last slash ("/" for a
// name in the root, "." for a name without one).
std::string FolderOf(const std::string &FileName)
{
  const std::size_t Slash = FileName.find_last_of('/');
  if (Slash == std::string::npos)
    return ".";
  if (Slash == 0)
    return "/";
  return FileName.substr(0, Slash);
}

// Maps the errno of an open for reading onto the numbers of EInOutError.
EInOutError OpenError(const std::string &FileName, int SystemError)
{
  switch (SystemError) {
  case ENOENT:
    return EInOutError(IsFolder(FolderOf(FileName)) ? ioFileNotFound : ioPathNotFound);
  case ENOTDIR:
  case ENAMETOOLONG:
    return EInOutError(ioPathNotFound);
  case EMFILE:
  case ENFILE:
    return EInOutError(ioTooManyOpenFiles);
  case EACCES:
  case EPERM:
  case EROFS:
  case ETXTBSY:
  // Not a regular file: a folder, a socket, a device without a driver.
  case EISDIR:
  case ENXIO:
  case ENODEV:
    return EInOutError(ioAccessDenied);
  default:
    return EInOutError::Unnamed(SystemError);
  }
}

// A file that may be converted: a regular file with at least one write
// permission bit. A file without any stands for a read-only one, also for
// root, who could write it anyway.
bool IsConvertible(const struct stat &Status)
{
  return S_ISREG(Status.st_mode) && (Status.st_mode & 0222) != 0;
}

// Reads the Count bytes at Offset into Buffer. A file that ends first raises
// "Read beyond end of file".
void ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset)
{
  while (Count != 0) {
    const ssize_t Read = ::pread(Handle, Buffer, std::min(Count, MaxRequest), static_cast<off_t>(Offset));
    if (Read < 0) {
      if (errno == EINTR)
        continue;
      throw EInOutError::Unnamed(errno);
    }
    if (Read == 0)
      throw EInOutError(ioReadBeyondEnd);
    Buffer += Read;
    Count -= static_cast<std::size_t>(Read);
    Offset += static_cast<std::uint64_t>(Read);
  }
}

// Files from this size on are read in two halves side by side.
constexpr std::size_t ParallelReadSize = std::size_t{4} << 20;

// Writes all of Bytes at Offset. Returns 0, or the system error number of the
// request that failed (ENOSPC for a request that wrote nothing).
int WriteAllAt(int Handle, std::string_view Bytes, std::uint64_t Offset)
{
  while (!Bytes.empty()) {
    const ssize_t Written =
        ::pwrite(Handle, Bytes.data(), std::min(Bytes.size(), MaxRequest), static_cast<off_t>(Offset));
    if (Written < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (Written == 0)
      return ENOSPC;
    Bytes.remove_prefix(static_cast<std::size_t>(Written));
    Offset += static_cast<std::uint64_t>(Written);
  }
  return 0;
}

int TruncateTo(int Handle, std::uint64_t Length)
{
  while (::ftruncate(Handle, static_cast<off_t>(Length)) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// Reserves the blocks for a file that grows to NewLength, so that a full disk
// or a file-size limit is met before a byte has changed. Returns false when
// the file cannot grow that far; a file system that cannot reserve counts as
// a success, and the write will find out.
bool ReserveLength(int Handle, std::uint64_t OldLength, std::uint64_t NewLength)
{
  for (;;) {
    if (::fallocate(Handle, 0, 0, static_cast<off_t>(NewLength)) == 0)
      return true;
    if (errno == EINTR)
      continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS)
      return true;
    // A reservation cut short may have moved the end of the file; the old
    // length puts it back without touching a byte of the contents.
    TruncateTo(Handle, OldLength);
    return false;
  }
}

} // namespace

TFileBytes ReadFileBytes(const std::string &FileName)
{
  const TConvertibleFile File(FileName);
  TFileBytes Bytes;
  std::uint64_t Size = File.Size();
  for (;;) {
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
    const ssize_t Read =
        ::read(Handle, Bytes.FBlock.data() + Bytes.FSize, std::min(Bytes.FBlock.capacity() - Bytes.FSize, MaxRequest));
    if (Read < 0 && errno == EINTR)
      continue;
    if (Read < 0)
      throw EInOutError::Unnamed(errno);
    if (Read == 0)
      return Bytes;
    Bytes.FSize += static_cast<std::size_t>(Read);
  }
}

void WriteStream(int Handle, std::string_view Bytes)
{
  while (!Bytes.empty()) {
    const ssize_t Written = ::write(Handle, Bytes.data(), std::min(Bytes.size(), MaxRequest));
    if (Written < 0 && errno == EINTR)
      continue;
    if (Written <= 0)
      throw EWriteError();
    Bytes.remove_prefix(static_cast<std::size_t>(Written));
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

TConvertibleFile::TConvertibleFile(const std::string &FileName)
{
  // Refused before the open, so that a device is never opened at all; the
  // check after the open is the one that binds.
  struct stat Status {};
  if (::stat(FileName.c_str(), &Status) == 0 && !IsConvertible(Status))
    throw EInOutError(ioAccessDenied);
  TFileHandle File(::open(FileName.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (File.Get() < 0)
    throw OpenError(FileName, errno);
  if (::fstat(File.Get(), &Status) != 0)
    throw EInOutError::Unnamed(errno);
  if (!IsConvertible(Status))
    throw EInOutError(ioAccessDenied);
  FSize = static_cast<std::uint64_t>(Status.st_size);
  FHandle = File.Release();
}

TConvertibleFile::~TConvertibleFile()
{
  ::close(FHandle);
}

std::uint64_t TConvertibleFile::CurrentSize() const
{
  struct stat Status {};
  if (::fstat(FHandle, &Status) != 0)
    throw EInOutError::Unnamed(errno);
  return static_cast<std::uint64_t>(Status.st_size);
}

namespace {

constexpr std::string_view JournalSuffix = ".ketra-journal";

// CopyBytes' answer for a source that ended before Size bytes.
constexpr int SourceEnded = -1;

// Copies the first Size bytes of the file open as From over the start of the
// file open as To, inside the kernel where it can, through a buffer where it
// cannot (another file system, one without the call). Returns 0, the system
// error number, or SourceEnded.
int CopyBytes(int From, int To, std::uint64_t Size)
{
  loff_t In = 0;
  loff_t Out = 0;
  while (static_cast<std::uint64_t>(In) < Size) {
    const std::size_t Count = static_cast<std::size_t>(std::min<std::uint64_t>(Size - In, MaxRequest));
    const ssize_t Copied = ::copy_file_range(From, &In, To, &Out, Count, 0);
    if (Copied > 0)
      continue;
    if (Copied == 0)
      return SourceEnded;
    if (errno == EINTR)
      continue;
    if (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS && errno != EBADF)
      return errno;
    // The rest through memory.
    constexpr std::size_t BufferSize = std::size_t{1} << 20;
    TMemoryBlock Buffer(BufferSize);
    while (static_cast<std::uint64_t>(In) < Size) {
      const std::size_t Step = static_cast<std::size_t>(std::min<std::uint64_t>(Size - In, BufferSize));
      const ssize_t Read = ::pread(From, Buffer.data(), Step, In);
      if (Read < 0 && errno == EINTR)
        continue;
      if (Read < 0)
        return errno;
      if (Read == 0)
        return SourceEnded;
      if (const int Error = WriteAllAt(To, std::string_view(Buffer.data(), static_cast<std::size_t>(Read)),
                                       static_cast<std::uint64_t>(Out)))
        return Error;
      In += Read;
      Out += Read;
    }
  }
  return 0;
}

// FileName with every symbolic link on the way followed, or as it stands
// when that cannot be had.
std::string RealPath(const std::string &FileName)
{
  char *Real = ::realpath(FileName.c_str(), nullptr);
  if (Real == nullptr)
    return FileName;
  std::string Path = Real;
  std::free(Real);
  return Path;
}

// The last name of Path.
std::string_view LastName(std::string_view Path)
{
  const std::size_t Slash = Path.find_last_of('/');
  return Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
}

} // namespace

std::string JournalNameOf(const std::string &FileName)
{
  const std::string Path = RealPath(FileName);
  const std::string_view Name = LastName(Path);
  const std::string_view Folder = std::string_view(Path).substr(0, Path.size() - Name.size());
  return std::string(Folder.empty() ? "./" : Folder) + "." + std::string(Name) + std::string(JournalSuffix);
}

bool IsJournalName(const std::string &FileName)
{
  const std::string Path = RealPath(FileName);
  const std::string_view Name = LastName(Path);
  return Name.size() > JournalSuffix.size() + 1 && Name.starts_with('.') && Name.ends_with(JournalSuffix);
}

void CheckNoJournal(const std::string &FileName, const std::string &JournalName)
{
  struct stat Status {};
  if (::lstat(JournalName.c_str(), &Status) == 0)
    throw EJournalFound(FileName, JournalName);
}

TJournal::~TJournal()
{
  if (!FTemporaryName.empty())
    ::unlink(FTemporaryName.c_str());
  if (FHandle >= 0)
    ::close(FHandle);
}

int TJournal::Prepare(const std::string &JournalName, int Source, std::uint64_t Size)
{
  FName = JournalName;
  // Nameless until it is complete; a file system without nameless files
  // gets a temporary name that is never the journal's.
  TFileHandle Journal(::open(FolderOf(JournalName).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  std::string TemporaryName;
  if (Journal.Get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    TemporaryName = JournalName + ".XXXXXX";
    Journal.Reset(::mkostemp(TemporaryName.data(), O_CLOEXEC));
  }
  if (Journal.Get() < 0)
    return errno;
  FHandle = Journal.Release();
  FTemporaryName = std::move(TemporaryName);
  // Whatever the umask and the folder's default permissions gave: only this
  // user may read the original bytes.
  if (::fchmod(FHandle, 0600) != 0)
    return errno;
  if (::ioctl(FHandle, FICLONE, Source) == 0 && TruncateTo(FHandle, Size) == 0)
    return 0;
  const int Error = CopyBytes(Source, FHandle, Size);
  if (Error == SourceEnded)
    throw EInOutError(ioReadBeyondEnd);
  return Error;
}

int TJournal::Publish(const std::string &FileName)
{
  int Linked;
  if (FTemporaryName.empty()) {
    const std::string Self = "/proc/self/fd/" + std::to_string(FHandle);
    Linked = ::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, FName.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    Linked = ::link(FTemporaryName.c_str(), FName.c_str());
  }
  if (Linked != 0 && errno == EEXIST)
    throw EJournalFound(FileName, FName);
  if (Linked != 0)
    return errno;
  FPublished = true;
  return 0;
}

void TJournal::Remove()
{
  if (::unlink(FName.c_str()) != 0 && errno != ENOENT)
    throw Exception("Cannot remove the journal \"" + FName + "\": " + std::strerror(errno));
  FPublished = false;
}

void TJournal::Discard() noexcept
{
  ::unlink(FName.c_str());
  FPublished = false;
}

TTerminationHold::TTerminationHold() noexcept
{
  static_assert(sizeof(sigset_t) <= sizeof FSaved && alignof(sigset_t) <= alignof(std::max_align_t));
  sigset_t Signals;
  sigemptyset(&Signals);
  for (const int Signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    sigaddset(&Signals, Signal);
  pthread_sigmask(SIG_BLOCK, &Signals, new (FSaved) sigset_t);
}

TTerminationHold::~TTerminationHold()
{
  pthread_sigmask(SIG_SETMASK, std::launder(reinterpret_cast<sigset_t *>(FSaved)), nullptr);
}

void RestoreFile(const std::string &FileName)
{
  const std::string JournalName = JournalNameOf(FileName);
  TFileHandle Journal(::open(JournalName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (Journal.Get() < 0) {
    if (errno == ENOENT)
      throw Exception("No journal \"" + JournalName + "\" to restore from");
    throw Exception("Cannot open the journal \"" + JournalName + "\": " + std::strerror(errno));
  }
  struct stat Status {};
  if (::fstat(Journal.Get(), &Status) != 0)
    throw EInOutError::Unnamed(errno);
  // Only a journal this user made may put its bytes into a file.
  if (!S_ISREG(Status.st_mode) || Status.st_uid != ::geteuid())
    throw Exception("The journal \"" + JournalName + "\" is not a file of this user's; it is left as it is");
  const auto Size = static_cast<std::uint64_t>(Status.st_size);

  const TTerminationHold Hold;
  // No O_CREAT: the bytes go back into the file that was converted, never
  // into a new one.
  TFileHandle File(::open(FileName.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (File.Get() < 0)
    throw EFCreateError(FileName, errno);
  if (::fstat(File.Get(), &Status) != 0 || !S_ISREG(Status.st_mode))
    throw EFCreateError(FileName, S_ISDIR(Status.st_mode) ? EISDIR : EACCES);
  if (CopyBytes(Journal.Get(), File.Get(), Size) != 0 || TruncateTo(File.Get(), Size) != 0 || File.Close() != 0)
    throw EWriteError();
  if (::unlink(JournalName.c_str()) != 0)
    throw Exception("Cannot remove the journal \"" + JournalName + "\": " + std::strerror(errno));
}

TFileRewriter::TFileRewriter(const std::string &FileName, std::string_view OldBytes, std::uint64_t NewLength)
    : TFileRewriter(FileName, TByteSource(OldBytes), NewLength, std::string())
{
}

TFileRewriter::TFileRewriter(const std::string &FileName, const TByteSource &OldBytes, std::uint64_t NewLength,
                             std::string JournalName)
    : FFileName(FileName), FOldBytes(OldBytes), FJournalName(std::move(JournalName))
{
  struct stat Status {};
  if (::stat(FileName.c_str(), &Status) == 0 && !IsConvertible(Status))
    throw EFCreateError(FileName, S_ISDIR(Status.st_mode) ? EISDIR : EACCES);

  // No O_TRUNC: the file keeps its bytes until the new ones are written over
  // them, and its inode, owner, mode and links throughout.
  TFileHandle File(::open(FileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (File.Get() < 0)
    throw EFCreateError(FileName, errno);
  if (::fstat(File.Get(), &Status) != 0)
    throw EFCreateError(FileName, errno);
  if (!IsConvertible(Status))
    throw EFCreateError(FileName, S_ISDIR(Status.st_mode) ? EISDIR : EACCES);

  FCurrentLength = static_cast<std::uint64_t>(Status.st_size);
  if (NewLength > FCurrentLength) {
    if (!ReserveLength(File.Get(), FCurrentLength, NewLength))
      throw EWriteError();
    FTouched = true;
  }
  FHandle = File.Release();
}

TFileRewriter::~TFileRewriter()
{
  if (FHandle < 0)
    return;
  if (FTouched)
    Restore();
  ::close(FHandle);
}

void TFileRewriter::Write(std::string_view Piece)
{
  if (Piece.empty())
    return;
  FTouched = true;
  if (WriteAllAt(FHandle, Piece, FWritten) != 0)
    Fail();
  FWritten += Piece.size();
}

void TFileRewriter::WriteAt(std::string_view Piece, std::uint64_t Offset)
{
  if (Piece.empty())
    return;
  FTouched = true;
  if (WriteAllAt(FHandle, Piece, Offset) != 0)
    throw EWriteError();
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
    if (TruncateTo(FHandle, FWritten) != 0)
      Fail();
  }
  TFileHandle File(std::exchange(FHandle, -1));
  // A close can report a delayed write error (network file systems); the
  // file is then no longer ours to mend, but the failure is not hidden.
  if (File.Close() != 0)
    throw EWriteError();
}

void TFileRewriter::RollBack()
{
  if (FHandle < 0)
    return;
  const bool Restored = !FTouched || Restore();
  FTouched = false;
  ::close(std::exchange(FHandle, -1));
  if (!Restored && !FJournalName.empty())
    throw ERestoreFailed(FFileName, FJournalName);
}

void TFileRewriter::Fail()
{
  RollBack();
  throw EWriteError();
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
  return TruncateTo(FHandle, FOldBytes.Size()) == 0 && Restored;
}
