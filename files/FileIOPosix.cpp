#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "JournalRecord.h"
#include "SideBySide.h"

#include <algorithm>
#include <atomic>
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
#include <pwd.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
  case ELOOP:
    return EInOutError::Described(ELOOP, "Symbolic link loop");
  case EROFS:
    return EInOutError::Described(ioAccessDenied, "File access denied (read-only file system)");
  case EACCES:
  case EPERM:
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
    std::size_t Request = std::min(Count, MaxRequest);
    if (const int Fault = FileFault(TFileCall::Read, Offset, Request))
      throw EInOutError::Unnamed(Fault);
    const ssize_t Read = Request == 0 ? 0 : ::pread(Handle, Buffer, Request, static_cast<off_t>(Offset));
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
// request that failed (ENOSPC for a request that wrote nothing). Seam:
// whether the writes are the file's own (TFileCall::Write) or part of a copy
// that asks the seam itself.
int WriteAllAt(int Handle, std::string_view Bytes, std::uint64_t Offset, bool Seam = true)
{
  while (!Bytes.empty()) {
    std::size_t Count = std::min(Bytes.size(), MaxRequest);
    const int Fault = Seam ? FileFault(TFileCall::Write, Offset, Count) : 0;
    ssize_t Written = 0;
    if (Count != 0) {
      Written = ::pwrite(Handle, Bytes.data(), Count, static_cast<off_t>(Offset));
      if (Written < 0) {
        if (errno == EINTR)
          continue;
        return errno;
      }
    }
    if (Fault != 0)
      return Fault;
    if (Written == 0)
      return ENOSPC;
    Bytes.remove_prefix(static_cast<std::size_t>(Written));
    Offset += static_cast<std::uint64_t>(Written);
  }
  return 0;
}

// Moves the end of the file to Length. Returns 0 or the system error number.
// Call: what the seam sees it as.
int TruncateTo(int Handle, std::uint64_t Length, TFileCall Call = TFileCall::Truncate)
{
  if (const int Fault = FileFault(Call, Length))
    return Fault;
  while (::ftruncate(Handle, static_cast<off_t>(Length)) != 0) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// Reserves the blocks for a file that grows to NewLength, so that a full disk
// or a file-size limit is met before a byte has changed. Returns false when
// the file cannot grow that far (the system error number); a file system
// that cannot reserve counts as a success (0), and the write will find out.
int ReserveLength(int Handle, std::uint64_t OldLength, std::uint64_t NewLength)
{
  for (;;) {
    int Error = FileFault(TFileCall::Reserve, NewLength);
    if (Error == 0 && ::fallocate(Handle, 0, 0, static_cast<off_t>(NewLength)) == 0)
      return 0;
    if (Error == 0)
      Error = errno;
    if (Error == EINTR)
      continue;
    if (Error == EOPNOTSUPP || Error == ENOSYS)
      return 0;
    // A reservation cut short may have moved the end of the file; the old
    // length puts it back without touching a byte of the contents.
    TruncateTo(Handle, OldLength);
    return Error;
  }
}

// Takes the lock of a run on the file open as Handle: an open-file lock
// (held by this open file, not by the process, so that two runs in one
// process meet too) on the whole file, which every other name of the file
// and every other open of it sees, and which ends with the last descriptor
// of this open. A file system without such locks leaves the file unlocked.
void LockForThisRun(int Handle, const std::string &FileName)
{
  struct flock Lock {};
  Lock.l_type = F_WRLCK;
  Lock.l_whence = SEEK_SET;
  while (::fcntl(Handle, F_OFD_SETLK, &Lock) != 0) {
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EACCES)
      throw EFileBusy(FileName);
    return;
  }
}

// Throws the error for a write that failed with the system error number
// Error: a full disk says so.
[[noreturn]] void ThrowWriteFailure(int Error)
{
  if (Error == ENOSPC || Error == EDQUOT)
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
  if (const int Fault = FileFault(TFileCall::Open))
    throw OpenError(FileName, Fault);
  TFileHandle File(::open(FileName.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (File.Get() < 0)
    throw OpenError(FileName, errno);
  if (::fstat(File.Get(), &Status) != 0)
    throw EInOutError::Unnamed(errno);
  if (!IsConvertible(Status))
    throw EInOutError(ioAccessDenied);
  LockForThisRun(File.Get(), FileName);
  FSize = static_cast<std::uint64_t>(Status.st_size);
  FDevice = static_cast<std::uint64_t>(Status.st_dev);
  FInode = static_cast<std::uint64_t>(Status.st_ino);
  FHandle = File.Release();
}

TConvertibleFile::~TConvertibleFile()
{
  // Also ends the lock.
  ::close(FHandle);
}

bool TConvertibleFile::HasName(const std::string &FileName) const noexcept
{
  struct stat Named {};
  return ::stat(FileName.c_str(), &Named) == 0 && static_cast<std::uint64_t>(Named.st_dev) == FDevice &&
         static_cast<std::uint64_t>(Named.st_ino) == FInode;
}

std::uint64_t TConvertibleFile::CurrentSize() const
{
  struct stat Status {};
  if (::fstat(FHandle, &Status) != 0)
    throw EInOutError::Unnamed(errno);
  return static_cast<std::uint64_t>(Status.st_size);
}

namespace {

// CopyBytes' answer for a source that ended before Size bytes.
constexpr int SourceEnded = -1;

// Reads up to Count bytes at Offset into Buffer, at least one. Returns 0
// with Read set, the system error number, or SourceEnded at the file's end.
int ReadSomeAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read)
{
  for (;;) {
    const ssize_t Got = ::pread(Handle, Buffer, Count, static_cast<off_t>(Offset));
    if (Got < 0 && errno == EINTR)
      continue;
    if (Got < 0)
      return errno;
    if (Got == 0)
      return SourceEnded;
    Read = static_cast<std::size_t>(Got);
    return 0;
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
// file open as To, inside the kernel where it can, through a buffer where it
// cannot (another file system, one without the call). Returns 0, the system
// error number, or SourceEnded. With Progress, reports each step copied (in
// steps of FollowedStep), and the end whatever the outcome.
int CopyBytes(int From, int To, std::uint64_t Size, TCopyProgress *Progress = nullptr)
{
  struct TEndReport {
    TCopyProgress *Progress;
    ~TEndReport()
    {
      if (Progress != nullptr)
        Progress->End();
    }
  } EndReport{Progress};
  const std::size_t Step = Progress != nullptr ? FollowedStep : MaxRequest;
  loff_t In = 0;
  loff_t Out = 0;
  while (static_cast<std::uint64_t>(In) < Size) {
    std::size_t Count = static_cast<std::size_t>(std::min<std::uint64_t>(Size - In, Step));
    if (const int Fault = FileFault(TFileCall::JournalCopy, static_cast<std::uint64_t>(In), Count))
      return Fault;
    if (Count == 0)
      return SourceEnded;
    const ssize_t Copied = ::copy_file_range(From, &In, To, &Out, Count, 0);
    if (Copied > 0) {
      if (Progress != nullptr)
        Progress->Reach(static_cast<std::uint64_t>(Out));
      continue;
    }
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
      std::size_t Step = static_cast<std::size_t>(std::min<std::uint64_t>(Size - In, BufferSize));
      if (const int Fault = FileFault(TFileCall::JournalCopy, static_cast<std::uint64_t>(In), Step))
        return Fault;
      if (Step == 0)
        return SourceEnded;
      std::size_t Read = 0;
      if (const int Error = ReadSomeAt(From, Buffer.data(), Step, static_cast<std::uint64_t>(In), Read))
        return Error;
      if (const int Error =
              WriteAllAt(To, std::string_view(Buffer.data(), Read), static_cast<std::uint64_t>(Out), false))
        return Error;
      In += static_cast<loff_t>(Read);
      Out += static_cast<loff_t>(Read);
      if (Progress != nullptr)
        Progress->Reach(static_cast<std::uint64_t>(Out));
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
// stopped short: the copy's own failure is the one to report).
int HashFollowing(int Handle, std::uint64_t Size, const TCopyProgress &Progress, std::uint64_t &Hash)
{
  TByteHash Bytes;
  TMemoryBlock Buffer;
  for (std::uint64_t Offset = 0; Offset < Size;) {
    const std::uint64_t Want = std::min<std::uint64_t>(Size, Offset + FollowedStep);
    if (Progress.WaitFor(Want) < Want)
      return SourceEnded;
    if (const int Error = HashBytes(Handle, Offset, static_cast<std::size_t>(Want - Offset), Buffer, Bytes))
      return Error;
    Offset = Want;
  }
  Hash = Bytes.Value();
  return 0;
}

// The last name of Path.
std::string_view LastName(std::string_view Path)
{
  const std::size_t Slash = Path.find_last_of('/');
  return Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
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

// A name of the file that FileName leads to, in the folder that holds it:
// FileName itself when its last name is no symbolic link and it has no "."
// or ".." on the way, as nearly every name has (one call, where following
// every link costs several for each folder on the way); RealPath otherwise.
std::string FileItselfPath(const std::string &FileName)
{
  const std::string_view Name = LastName(FileName);
  bool Plain = !Name.empty();
  for (std::size_t Start = 0; Plain && Start < FileName.size();) {
    const std::size_t End = std::min(FileName.find('/', Start), FileName.size());
    const std::string_view Part = std::string_view(FileName).substr(Start, End - Start);
    Plain = Part != "." && Part != "..";
    Start = End + 1;
  }
  struct stat Status {};
  if (Plain && ::lstat(FileName.c_str(), &Status) == 0 && !S_ISLNK(Status.st_mode))
    return FileName;
  return RealPath(FileName);
}

// The extended attribute by which a file names its journal while it has
// one, so that a run through another name of the file (a hard link in
// another folder) finds it.
constexpr const char *MarkAttribute = "user.ketra.journal";

// The journal the file open as Handle names, or "" (none, or a file system
// without extended attributes).
std::string ReadMark(int Handle)
{
  char Value[4096];
  const ssize_t Length = ::fgetxattr(Handle, MarkAttribute, Value, sizeof Value);
  return Length > 0 ? std::string(Value, static_cast<std::size_t>(Length)) : std::string();
}

// Marks the file with its journal. Where the file system keeps no extended
// attributes, the journal is found beside the file only.
void SetMark(int Handle, const std::string &JournalName) noexcept
{
  ::fsetxattr(Handle, MarkAttribute, JournalName.data(), JournalName.size(), 0);
}

// Takes the mark away when it still names JournalName.
void ClearMark(int Handle, const std::string &JournalName) noexcept
{
  if (ReadMark(Handle) == JournalName)
    ::fremovexattr(Handle, MarkAttribute);
}

std::string OwnerName(uid_t Owner)
{
  passwd Entry{};
  passwd *Found = nullptr;
  char Buffer[4096];
  if (::getpwuid_r(Owner, &Entry, Buffer, sizeof Buffer, &Found) == 0 && Found != nullptr)
    return "user " + std::string(Found->pw_name) + " (uid " + std::to_string(Owner) + ")";
  return "uid " + std::to_string(Owner);
}

// The hash of the first Size bytes of the file open as Handle. Returns 0, the
// system error number, or SourceEnded.
int HashOf(int Handle, std::uint64_t Size, std::uint64_t &Hash)
{
  TCopyProgress Whole;
  Whole.Reach(Size);
  Whole.End();
  return HashFollowing(Handle, Size, Whole, Hash);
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
  } catch (const Exception &) {
    return false;
  }
  const std::int64_t NameLength = DecodeJournalRecordTail(std::string_view(Tail, sizeof Tail), JournalSize, Record);
  if (NameLength < 0)
    return false;
  Record.FileName.resize(static_cast<std::size_t>(NameLength));
  try {
    ReadAt(Handle, Record.FileName.data(), Record.FileName.size(), Record.Size);
  } catch (const Exception &) {
    return false;
  }
  return Record.FileName.find('/') == std::string::npos && Record.FileName != "." && Record.FileName != "..";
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

// Looks at what lies under JournalName, for the file with FileStatus (or for
// whatever file its record names, without FileStatus), leaving it open as
// Journal when it is a journal of this user's. With CheckBytes the journal's
// bytes are compared with its record too. Throws Exception when it cannot
// be told.
TInspection InspectJournal(const std::string &JournalName, const struct stat *FileStatus, bool CheckBytes,
                           TFileHandle &Journal)
{
  TInspection Inspection;
  struct stat Status {};
  if (::lstat(JournalName.c_str(), &Status) != 0) {
    if (errno == ENOENT)
      return Inspection;
    throw Exception("Cannot look for the journal \"" + JournalName + "\": " + std::strerror(errno));
  }
  Inspection.State = TJournalState::Foreign;
  if (S_ISLNK(Status.st_mode)) {
    Inspection.Reason = "a symbolic link, not a journal";
    return Inspection;
  }
  if (!S_ISREG(Status.st_mode)) {
    Inspection.Reason = S_ISFIFO(Status.st_mode) ? "a FIFO, not a journal" : "no regular file, not a journal";
    return Inspection;
  }
  if (Status.st_uid != ::geteuid()) {
    Inspection.Reason = "owned by " + OwnerName(Status.st_uid) + ", not left by a run of yours";
    return Inspection;
  }
  Journal.Reset(::open(JournalName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (Journal.Get() < 0 || ::fstat(Journal.Get(), &Status) != 0)
    throw Exception("Cannot open the journal \"" + JournalName + "\": " + std::strerror(errno));
  // Checked again on what was opened, which is what binds.
  if (!S_ISREG(Status.st_mode) || Status.st_uid != ::geteuid()) {
    Inspection.Reason = "no journal of yours";
    return Inspection;
  }
  if (Status.st_nlink != 1) {
    Inspection.Reason = "a file with " + std::to_string(Status.st_nlink) + " names (a hard link), not a journal";
    return Inspection;
  }
  if (!ReadRecord(Journal.Get(), static_cast<std::uint64_t>(Status.st_size), Inspection.Record)) {
    Inspection.Reason = "no complete journal (it has no record of its file: not made by Ketra, or by a run that "
                        "stopped before it changed the file)";
    return Inspection;
  }
  if (FileStatus != nullptr && (Inspection.Record.Device != static_cast<std::uint64_t>(FileStatus->st_dev) ||
                                Inspection.Record.Inode != static_cast<std::uint64_t>(FileStatus->st_ino))) {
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

// Throws when JournalName holds anything: EJournalFound for a journal of an
// interrupted run on the file with FileStatus, EForeignJournal otherwise.
// Returns false when there is nothing; true for the journal of another file
// when OtherFileIsNothing.
bool StopAtJournal(const std::string &FileName, const std::string &JournalName, const struct stat &FileStatus,
                   bool OtherFileIsNothing)
{
  TFileHandle Journal(-1);
  const TInspection Inspection = InspectJournal(JournalName, &FileStatus, false, Journal);
  switch (Inspection.State) {
  case TJournalState::None:
    return false;
  case TJournalState::Ours:
    throw EJournalFound(FileName, JournalName);
  case TJournalState::OtherFile:
    if (OtherFileIsNothing)
      return true;
    [[fallthrough]];
  case TJournalState::Foreign:
    break;
  }
  throw EForeignJournal(JournalName, Inspection.Reason);
}

// Removes JournalName when it is still the journal open as Journal. Returns
// 0 or the system error number.
int RemoveJournal(const std::string &JournalName, int Journal) noexcept
{
  struct stat Named {};
  struct stat Open {};
  if (::lstat(JournalName.c_str(), &Named) != 0)
    return errno == ENOENT ? 0 : errno;
  if (::fstat(Journal, &Open) != 0)
    return errno;
  if (Named.st_dev != Open.st_dev || Named.st_ino != Open.st_ino)
    return 0; // no longer ours: whatever is there stays
  return ::unlink(JournalName.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

int FlushFolderOf(const std::string &FileName) noexcept
{
  TFileHandle Folder(::open(FolderOf(FileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Folder.Get() < 0)
    return errno;
  return ::fsync(Folder.Get()) == 0 ? 0 : errno;
}

// Closes a duplicate of Handle: a file system that writes at the close (a
// network one) reports there a write that failed, while Handle, and the lock
// of its open file, stay. Returns 0 or the system error number.
int CloseCopyOf(int Handle) noexcept
{
  const int Copy = ::fcntl(Handle, F_DUPFD_CLOEXEC, 0);
  if (Copy < 0)
    return 0;
  return ::close(Copy) == 0 || errno == EINTR ? 0 : errno;
}

} // namespace

std::string JournalNameOf(const std::string &FileName)
{
  const std::string Path = ExpandFileName(FileItselfPath(FileName));
  const std::string_view Name = LastName(Path);
  const std::string_view Folder = std::string_view(Path).substr(0, Path.size() - Name.size());
  return std::string(Folder.empty() ? "./" : Folder) + JournalLastName(Name);
}

bool IsJournalName(const std::string &FileName)
{
  return IsJournalLastName(LastName(FileItselfPath(FileName)));
}

void CheckNoJournal(const TConvertibleFile &File, const std::string &FileName, const std::string &JournalName)
{
  struct stat FileStatus {};
  FileStatus.st_dev = static_cast<dev_t>(File.Device());
  FileStatus.st_ino = static_cast<ino_t>(File.Inode());
  StopAtJournal(FileName, JournalName, FileStatus, false);
  // The journal that the file names, made through another of its names.
  const std::string Marked = ReadMark(File.Handle());
  if (Marked.empty())
    return;
  if (Marked != ExpandFileName(JournalName))
    StopAtJournal(FileName, Marked, FileStatus, true);
  // The journal it names is gone, or is another file's (the mark came with a
  // copy of the file): the mark is stale.
  ClearMark(File.Handle(), Marked);
}

TJournal::~TJournal()
{
  Release();
}

void TJournal::Release() noexcept
{
  if (!FTemporaryName.empty())
    ::unlink(FTemporaryName.c_str());
  FTemporaryName.clear();
  FHeld = {};
  if (FHandle >= 0)
    ::close(FHandle);
  FHandle = -1;
}

int TJournal::Prepare(const std::string &JournalName, int Source, std::uint64_t Size, std::string_view Held)
{
  FName = JournalName;
  FSize = Size;
  // Nameless until it is complete. A file system without nameless files
  // gets it under its own name at once: until its record is written last, it
  // is no journal that a restore would take, and a later run reports it.
  TFileHandle Journal(::open(FolderOf(JournalName).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  std::string TemporaryName;
  if (Journal.Get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    TemporaryName = JournalName;
    Journal.Reset(
        ::open(JournalName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (Journal.Get() < 0 && errno == EEXIST)
      throw Exception("Found \"" + JournalName +
                      "\", which appeared while the file was read; the file is left as it is");
  }
  if (Journal.Get() < 0)
    return errno;
  FHandle = Journal.Release();
  FTemporaryName = std::move(TemporaryName);
  // Whatever the umask and the folder's default permissions gave: only this
  // user may read the original bytes.
  int Error = ::fchmod(FHandle, 0600) != 0 ? errno : 0;
  if (Error == 0 && !Held.empty()) {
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
  // A clone that fails (or that the seam fails) leaves the copy to do.
  else if (Error == 0 && FileFault(TFileCall::JournalCopy) == 0 && ::ioctl(FHandle, FICLONE, Source) == 0 &&
           TruncateTo(FHandle, Size, TFileCall::JournalCopy) == 0) {
    Error = HashOf(FHandle, Size, FHash);
  } else if (Error == 0 && Size < 2 * FollowedStep) {
    Error = CopyBytes(Source, FHandle, Size);
    if (Error == 0)
      Error = HashOf(FHandle, Size, FHash);
  } else if (Error == 0) {
    // The hash follows the copy on another processor, a step behind.
    TCopyProgress Progress;
    int HashError = 0;
    RunSideBySide([&]() noexcept { Error = CopyBytes(Source, FHandle, Size, &Progress); },
                  [&]() noexcept { HashError = HashFollowing(FHandle, Size, Progress, FHash); });
    if (Error == 0)
      Error = HashError;
  }
  if (Error == 0)
    return 0;
  // A journal that cannot be made gives its blocks back at once, for the
  // old bytes to go to memory on a full disk.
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
  Record.FileName = std::string(LastName(FileItselfPath(FileName)));
  // Bytes held in memory go in with the record, in one write.
  int Error = FHeld.empty() ? WriteAllAt(FHandle, EncodeJournalRecord(Record), FSize, false)
                            : WriteAllAt(FHandle, std::string(FHeld) + EncodeJournalRecord(Record), 0, false);
  FHeld = {};
  if (Error == 0 && Sync && ::fsync(FHandle) != 0)
    Error = errno;
  if (Error == 0)
    Error = FileFault(TFileCall::Publish);
  if (Error != 0) {
    Release();
    return Error;
  }
  // Marked before the journal has its name: a run killed in between leaves a
  // mark without a journal, which the next run takes away.
  const std::string Mark = ExpandFileName(FName);
  SetMark(File.Handle(), Mark);
  if (FTemporaryName.empty()) {
    const std::string Self = "/proc/self/fd/" + std::to_string(FHandle);
    if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, FName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      Error = errno;
      ClearMark(File.Handle(), Mark);
      Release();
      if (Error == EEXIST)
        throw EJournalFound(FileName, FName);
      return Error;
    }
  }
  FTemporaryName.clear();
  FFileName = FileName;
  FPublished = true;
  FSync = Sync;
  if (Sync) {
    if (const int FolderError = FlushFolderOf(FName)) {
      Discard(File);
      Release();
      return FolderError;
    }
  }
  return 0;
}

void TJournal::Remove(const TConvertibleFile &File)
{
  // The new bytes are on the disk before the old ones go.
  if (FSync && ::fsync(File.Handle()) != 0)
    throw ERestoreFailed(FFileName, FName);
  int Error = FileFault(TFileCall::Remove);
  if (Error == 0)
    Error = RemoveJournal(FName, FHandle);
  if (Error != 0)
    throw Exception("Cannot remove the journal \"" + FName + "\": " + std::strerror(Error));
  // This run set the mark, and its lock keeps every other run away.
  ::fremovexattr(File.Handle(), MarkAttribute);
  FPublished = false;
}

void TJournal::Discard(const TConvertibleFile &File) noexcept
{
  if (RemoveJournal(FName, FHandle) == 0)
    ::fremovexattr(File.Handle(), MarkAttribute);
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
  std::string Target = FileName;
  std::string JournalName;
  if (IsJournalName(FileName)) {
    // The journal itself: its file is the one its record names, beside it.
    JournalName = FileName;
    TFileHandle Journal(-1);
    const TInspection Inspection = InspectJournal(JournalName, nullptr, false, Journal);
    if (Inspection.State == TJournalState::None)
      throw Exception("No journal \"" + JournalName + "\" to restore from");
    if (Inspection.State != TJournalState::Ours)
      throw EForeignJournal(JournalName, Inspection.Reason);
    Target = FolderOf(JournalName);
    if (Target != "/")
      Target += '/';
    Target += Inspection.Record.FileName;
  }

  const TTerminationHold Hold;
  // No O_CREAT: the bytes go back into the file that was converted, never
  // into a new one.
  TFileHandle File(::open(Target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (File.Get() < 0)
    throw EFCreateError(Target, errno);
  struct stat FileStatus {};
  if (::fstat(File.Get(), &FileStatus) != 0 || !S_ISREG(FileStatus.st_mode))
    throw EFCreateError(Target, S_ISDIR(FileStatus.st_mode) ? EISDIR : EACCES);
  // Read-only stays read-only, also for root, as for a conversion.
  if (!IsConvertible(FileStatus))
    throw EInOutError(ioAccessDenied);
  // A run that is alive holds the lock: its journal is not to be touched.
  LockForThisRun(File.Get(), Target);

  if (JournalName.empty()) {
    JournalName = JournalNameOf(Target);
    struct stat Status {};
    if (::lstat(JournalName.c_str(), &Status) != 0 && errno == ENOENT) {
      // Made through another name of the file, in another folder.
      if (const std::string Marked = ReadMark(File.Get()); !Marked.empty())
        JournalName = Marked;
    }
  }
  TFileHandle Journal(-1);
  const TInspection Inspection = InspectJournal(JournalName, &FileStatus, true, Journal);
  if (Inspection.State == TJournalState::None)
    throw Exception("No journal \"" + JournalName + "\" to restore from");
  if (Inspection.State != TJournalState::Ours)
    throw EForeignJournal(JournalName, Inspection.Reason);
  const std::uint64_t Size = Inspection.Record.Size;
  if (CopyBytes(Journal.Get(), File.Get(), Size) != 0 || TruncateTo(File.Get(), Size) != 0 ||
      CloseCopyOf(File.Get()) != 0)
    throw EWriteError();
  if (const int Error = RemoveJournal(JournalName, Journal.Get()))
    throw Exception("Cannot remove the journal \"" + JournalName + "\": " + std::strerror(Error));
  ClearMark(File.Get(), ExpandFileName(JournalName));
}

TFileRewriter::TFileRewriter(const std::string &FileName, std::string_view OldBytes, std::uint64_t NewLength)
    : FFileName(FileName), FOldBytes(OldBytes)
{
  struct stat Status {};
  if (::stat(FileName.c_str(), &Status) == 0 && !IsConvertible(Status))
    throw EFCreateError(FileName, S_ISDIR(Status.st_mode) ? EISDIR : EACCES);

  // No O_TRUNC: the file keeps its bytes until the new ones are written over
  // them, and its inode, owner, mode and links throughout.
  if (const int Fault = FileFault(TFileCall::Open))
    throw EFCreateError(FileName, Fault);
  TFileHandle File(::open(FileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (File.Get() < 0)
    throw EFCreateError(FileName, errno);
  if (::fstat(File.Get(), &Status) != 0)
    throw EFCreateError(FileName, errno);
  if (!IsConvertible(Status))
    throw EFCreateError(FileName, S_ISDIR(Status.st_mode) ? EISDIR : EACCES);

  FCurrentLength = static_cast<std::uint64_t>(Status.st_size);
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
  struct stat Status {};
  if (::fstat(File.Handle(), &Status) != 0)
    throw EFCreateError(FileName, errno);
  FCurrentLength = static_cast<std::uint64_t>(Status.st_size);
  FReserved = FCurrentLength;
  FModifiedSeconds = Status.st_mtim.tv_sec;
  FModifiedNanoseconds = Status.st_mtim.tv_nsec;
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
  const int Handle = std::exchange(FHandle, -1);
  if (FOwnsHandle && Handle >= 0)
    ::close(Handle);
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
  // Ahead by an eighth (at most 64 MiB): few reservations for a file that
  // grows, little to cut away at the end.
  const std::uint64_t Target = Length + std::min<std::uint64_t>(Length / 8, std::uint64_t{64} << 20);
  if (const int Error = ReserveLength(FHandle, FReserved, Target))
    ThrowWriteFailure(Error);
  FTouched = true;
  FReserved = Target;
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
    if (const int Error = TruncateTo(FHandle, FWritten))
      Fail(Error);
  }
  // A close can report a delayed write error (network file systems): the
  // new bytes may be lost. With a journal it keeps the old bytes and the
  // message says where; without one they are put back from memory.
  if (FOwnsHandle) {
    TFileHandle File(std::exchange(FHandle, -1));
    if (File.Close() != 0)
      throw EWriteError();
    return;
  }
  if (const int Error = CloseCopyOf(FHandle)) {
    if (!FJournalName.empty()) {
      FHandle = -1;
      throw ERestoreFailed(FFileName, FJournalName);
    }
    Fail(Error);
  }
  FHandle = -1;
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
  if (Restored && FModifiedNanoseconds >= 0) {
    const timespec Times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(FModifiedSeconds), static_cast<long>(FModifiedNanoseconds)}};
    ::futimens(FHandle, Times);
  }
  return Restored;
}
