#include "FileIO.h"

#include "Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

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

void ResizeBuffer(std::string &Buffer, std::uint64_t Size)
{
  if (Size > Buffer.max_size())
    throw EOutOfMemory();
  try {
    Buffer.resize(static_cast<std::size_t>(Size));
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  } catch (const std::length_error &) {
    throw EOutOfMemory();
  }
}

// Writes all of Bytes at Offset. Returns 0, or the system error number of the
// request that failed (ENOSPC for a request that wrote nothing).
int WriteAt(int Handle, std::string_view Bytes, std::uint64_t Offset)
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

std::string ReadFileForConversion(const std::string &FileName)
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

  std::string Bytes;
  std::uint64_t Size = static_cast<std::uint64_t>(Status.st_size);
  std::uint64_t Position = 0;
  ResizeBuffer(Bytes, Size);
  for (;;) {
    while (Position < Size) {
      const std::size_t Wanted = static_cast<std::size_t>(std::min<std::uint64_t>(Size - Position, MaxRequest));
      const ssize_t Read = ::read(File.Get(), Bytes.data() + Position, Wanted);
      if (Read < 0) {
        if (errno == EINTR)
          continue;
        throw EInOutError::Unnamed(errno);
      }
      if (Read == 0)
        throw EInOutError(ioReadBeyondEnd);
      Position += static_cast<std::uint64_t>(Read);
    }
    // A file that another program extends meanwhile is read to its new end.
    if (::fstat(File.Get(), &Status) != 0)
      throw EInOutError::Unnamed(errno);
    if (static_cast<std::uint64_t>(Status.st_size) <= Size)
      break;
    Size = static_cast<std::uint64_t>(Status.st_size);
    ResizeBuffer(Bytes, Size);
  }
  if (const int Error = File.Close())
    throw EInOutError::Unnamed(Error);
  return Bytes;
}

void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::string_view NewBytes)
{
  RewriteFile(FileName, OldBytes, std::span<const std::string_view>(&NewBytes, 1));
}

void RewriteFile(const std::string &FileName, std::string_view OldBytes, std::span<const std::string_view> NewPieces)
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

  const std::uint64_t CurrentLength = static_cast<std::uint64_t>(Status.st_size);
  std::uint64_t NewLength = 0;
  for (const std::string_view Piece : NewPieces)
    NewLength += Piece.size();

  if (NewLength > CurrentLength && !ReserveLength(File.Get(), CurrentLength, NewLength))
    throw EWriteError();

  int Error = 0;
  std::uint64_t Offset = 0;
  for (const std::string_view Piece : NewPieces) {
    Error = WriteAt(File.Get(), Piece, Offset);
    if (Error != 0)
      break;
    Offset += Piece.size();
  }
  if (Error == 0 && NewLength < CurrentLength)
    Error = TruncateTo(File.Get(), NewLength);
  if (Error != 0) {
    // Best effort: the old bytes fitted before, so they fit again.
    WriteAt(File.Get(), OldBytes, 0);
    TruncateTo(File.Get(), OldBytes.size());
    throw EWriteError();
  }
  // A close can report a delayed write error (network file systems); the
  // file is then no longer ours to mend, but the failure is not hidden.
  if (File.Close() != 0)
    throw EWriteError();
}
