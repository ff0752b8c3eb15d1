// The file layer's system calls on Linux: SystemFile.h with POSIX and Linux
// calls, errno for every error.
#include "SystemFile.h"
#include "SystemFilePlatform.h"

#include "PathNames.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <new>
#include <pthread.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Sys {

namespace {

// A failed lookup, a user without an entry and an entry too big for Buffer all fall back to the
// number alone, as in "uid 1001", so a message about the owner can always be made.
std::string OwnerName(uid_t Owner)
{
  passwd Entry{};
  passwd *Found = nullptr;
  char Buffer[4096];
  if (::getpwuid_r(Owner, &Entry, Buffer, sizeof Buffer, &Found) == 0 && Found != nullptr)
    return "user " + std::string(Found->pw_name) + " (uid " + std::to_string(Owner) + ")";
  return "uid " + std::to_string(Owner);
}

void Fill(const struct stat &From, TStatus &Status)
{
  Status.Kind = S_ISREG(From.st_mode)    ? TFileKind::Regular
                : S_ISDIR(From.st_mode)  ? TFileKind::Folder
                : S_ISLNK(From.st_mode)  ? TFileKind::Link
                : S_ISFIFO(From.st_mode) ? TFileKind::Fifo
                                         : TFileKind::Other;
  // Any one of the owner, group or other write bits counts: 0464 & 0222 leaves 0020, so true,
  // while 0444 leaves 0. It does not tell whether this process may write.
  Status.Writable = (From.st_mode & 0222) != 0;
  Status.Size = static_cast<std::uint64_t>(From.st_size);
  Status.Device = static_cast<std::uint64_t>(From.st_dev);
  Status.Inode = static_cast<std::uint64_t>(From.st_ino);
  Status.Links = static_cast<std::uint64_t>(From.st_nlink);
  // The effective user never changes in a run: asked once.
  static const uid_t Me = ::geteuid();
  Status.Mine = From.st_uid == Me;
  Status.Owner = Status.Mine ? std::string() : OwnerName(From.st_uid);
  Status.Modified[0] = From.st_mtim.tv_sec;
  // The nanoseconds are never negative, which keeps a filled Status apart from a default one,
  // whose -1 makes SetModified do nothing.
  Status.Modified[1] = From.st_mtim.tv_nsec;
}

// The descriptor of a folder's handle.
int At(TFolderHandle Folder) noexcept
{
  return static_cast<int>(Folder);
}

// The system error number of a call that returned Result (a negative one
// failed), with EINTR for a call to repeat.
int ErrorOfCall(long Result) noexcept
{
  return Result < 0 ? errno : 0;
}

} // namespace

// Several numbers share one kind, so the way back through ErrorOf gives one representative: ENFILE
// becomes TooManyOpenFiles and then EMFILE. The other way round is exact: KindOf(ErrorOf(Kind)) is
// Kind again, and EIO reaches Other through the default.
TErrorKind KindOf(int Error) noexcept
{
  switch (Error) {
  case 0:
    return TErrorKind::None;
  case EINTR:
    return TErrorKind::Interrupted;
  case ENOENT:
    return TErrorKind::FileNotFound;
  case ENOTDIR:
  case ENAMETOOLONG:
    return TErrorKind::PathNotFound;
  case EMFILE:
  case ENFILE:
    return TErrorKind::TooManyOpenFiles;
  case EACCES:
  case EPERM:
  case ETXTBSY:
  // Not a regular file: a folder, a socket, a device without a driver.
  case EISDIR:
  case ENXIO:
  case ENODEV:
    return TErrorKind::AccessDenied;
  case ELOOP:
    return TErrorKind::LinkLoop;
  case EROFS:
    return TErrorKind::ReadOnlyFileSystem;
  case ENOSPC:
  case EDQUOT:
    return TErrorKind::DiskFull;
  case EEXIST:
    return TErrorKind::Exists;
  // Cloning and copying inside the system are refused in several ways, such as EXDEV between two
  // file systems or ENOTTY for an unknown ioctl. One kind for them lets a caller choose another
  // way without knowing which it was.
  case EOPNOTSUPP:
  case ENOSYS:
  case EXDEV:
  case EINVAL:
  case EBADF:
  case ENOTTY:
    return TErrorKind::NotSupported;
  case EAGAIN:
    return TErrorKind::Busy;
  default:
    return TErrorKind::Other;
  }
}

int ErrorOf(TErrorKind Kind) noexcept
{
  switch (Kind) {
  case TErrorKind::None:
    return 0;
  case TErrorKind::Interrupted:
    return EINTR;
  case TErrorKind::FileNotFound:
    return ENOENT;
  case TErrorKind::PathNotFound:
    return ENOTDIR;
  case TErrorKind::TooManyOpenFiles:
    return EMFILE;
  case TErrorKind::AccessDenied:
    return EACCES;
  case TErrorKind::LinkLoop:
    return ELOOP;
  case TErrorKind::ReadOnlyFileSystem:
    return EROFS;
  case TErrorKind::DiskFull:
    return ENOSPC;
  case TErrorKind::Exists:
    return EEXIST;
  case TErrorKind::NotSupported:
    return EOPNOTSUPP;
  case TErrorKind::Busy:
    return EAGAIN;
  case TErrorKind::Other:
    break;
  }
  return EIO;
}

namespace Platform {

int Open(const std::string &Name, TOpenMode Mode, int &Handle) noexcept
{
  // Refused before the open, so that a device is never opened at all; the
  // check after the open is the one that binds (the layer above).
  struct stat Status {};
  if (::stat(Name.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode))
    return S_ISDIR(Status.st_mode) ? EISDIR : EACCES;
  // No O_TRUNC ever: a file keeps its bytes until new ones are written over
  // them, and its inode, owner, mode and links throughout.
  const int Flags = Mode == TOpenMode::Convert ? O_RDWR : Mode == TOpenMode::Check ? O_RDONLY : O_WRONLY | O_CREAT;
  Handle = ::open(Name.c_str(), Flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  return Handle < 0 ? errno : 0;
}

int OpenListed(TFolderHandle Folder, const std::string &LastName, TOpenMode Mode, int &Handle, TStatus &Status) noexcept
{
  Handle = NoHandle;
  if (LastName.empty() || LastName.find('/') != std::string::npos)
    return EINVAL;
  // The entry itself, held without opening what it is (an O_PATH handle
  // never reaches a device's driver or a FIFO), looked at, and only then,
  // when it is a regular file, opened for reading through that very handle:
  // nothing put under the name meanwhile can take its place.
  const int Entry = ::openat(At(Folder), LastName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (Entry < 0)
    return errno;
  // Asked with statx, which also tells whether the entry is a mount's root:
  // a file mounted over it is not what the folder's listing names.
  struct statx Extended {};
  if (::statx(Entry, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &Extended) != 0) {
    const int Error = errno;
    ::close(Entry);
    return Error;
  }
  struct stat From {};
  From.st_mode = Extended.stx_mode;
  From.st_size = static_cast<off_t>(Extended.stx_size);
  From.st_dev = makedev(Extended.stx_dev_major, Extended.stx_dev_minor);
  From.st_ino = static_cast<ino_t>(Extended.stx_ino);
  From.st_nlink = static_cast<nlink_t>(Extended.stx_nlink);
  From.st_uid = Extended.stx_uid;
  From.st_mtim.tv_sec = Extended.stx_mtime.tv_sec;
  From.st_mtim.tv_nsec = Extended.stx_mtime.tv_nsec;
  Fill(From, Status);
  Status.MountRoot = (Extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                     (Extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (Status.Kind != TFileKind::Regular) {
    ::close(Entry);
    return 0;
  }
  const int Flags = (Mode == TOpenMode::Check ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The handle's entry in this process's folder of descriptors in /proc,
  // which is held (opened once, on first use): one name looked up per
  // file instead of four and a link. A child that fork makes holds its
  // parent's folder, whose entries are the parent's descriptors: it drops
  // it at once and opens its own.
  static std::atomic<int> Descriptors{-2}; // -2: not opened yet, -1: no /proc
  static const bool ForkDrops = [] {
    return ::pthread_atfork(nullptr, nullptr, [] {
             if (const int Held = Descriptors.exchange(-2); Held >= 0)
               ::close(Held);
           }) == 0;
  }();
  int Own = Descriptors.load(std::memory_order_acquire);
  if (Own == -2) {
    const int Opened = ForkDrops ? ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (Descriptors.compare_exchange_strong(Own, Opened < 0 ? -1 : Opened, std::memory_order_acq_rel))
      Own = Opened < 0 ? -1 : Opened;
    else if (Opened >= 0)
      ::close(Opened);
  }
  int Error = ENOENT;
  if (Own >= 0) {
    Handle = ::openat(Own, std::to_string(Entry).c_str(), Flags);
    Error = Handle < 0 ? errno : 0;
  }
  if (Handle < 0 && Error == ENOENT) {
    // Without /proc: opened by its last name again, never through a link,
    // and what was opened is what Status tells of (the layer above compares
    // it with what it expects).
    Handle = ::openat(At(Folder), LastName.c_str(), Flags | O_NOFOLLOW);
    Error = Handle < 0 ? errno : 0;
    Status.MountRoot = false;
    if (Handle >= 0 && ::fstat(Handle, &From) == 0)
      Fill(From, Status);
  }
  ::close(Entry);
  return Error;
}

int StatusOf(int Handle, TStatus &Status) noexcept
{
  struct stat From {};
  if (::fstat(Handle, &From) != 0)
    return errno;
  Fill(From, Status);
  return 0;
}

bool MayWrite(int Handle) noexcept
{
  struct statvfs Mount {};
  if (::fstatvfs(Handle, &Mount) == 0 && (Mount.f_flag & ST_RDONLY) != 0)
    return false;
  // The open file itself, through its entry in /proc, asked with this
  // process's effective ids (never a name that may lead elsewhere now).
  const std::string Entry = "/proc/self/fd/" + std::to_string(Handle);
  if (::faccessat(AT_FDCWD, Entry.c_str(), W_OK, AT_EACCESS) == 0)
    return true;
  return errno != EACCES && errno != EPERM && errno != EROFS && errno != ETXTBSY;
}

int StatusOfName(const std::string &Name, TStatus &Status) noexcept
{
  struct stat From {};
  if (::stat(Name.c_str(), &From) != 0)
    return errno;
  Fill(From, Status);
  return 0;
}

int Close(int Handle) noexcept
{
  // Linux has released the descriptor even when close reports EINTR. Repeating the call could
  // close another file that has been given the same number since.
  return ::close(Handle) == 0 || errno == EINTR ? 0 : errno;
}

int CloseCopyOf(int Handle) noexcept
{
  // The duplicate shares the open file, so closing it leaves the lock taken by Lock in place; a
  // classic process-owned lock would be lost here. When no duplicate can be had, the check is
  // skipped and 0 returned.
  const int Copy = ::fcntl(Handle, F_DUPFD_CLOEXEC, 0);
  if (Copy < 0)
    return 0;
  return Close(Copy);
}

int ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read) noexcept
{
  Read = 0;
  // The handle's own position is neither used nor moved. With a file of 10 bytes, 8 asked for at
  // offset 6 give Read 4, and at offset 10 Read 0, both without an error.
  const ssize_t Got = ::pread(Handle, Buffer, Count, static_cast<off_t>(Offset));
  if (Got < 0)
    return errno;
  Read = static_cast<std::size_t>(Got);
  return 0;
}

int WriteAt(int Handle, const char *Bytes, std::size_t Count, std::uint64_t Offset, std::size_t &Written) noexcept
{
  // A short write is a success: the caller goes on at Offset + Written. EINTR is handed up and not
  // retried here.
  const ssize_t Put = ::pwrite(Handle, Bytes, Count, static_cast<off_t>(Offset));
  Written = Put > 0 ? static_cast<std::size_t>(Put) : 0;
  return ErrorOfCall(Put);
}

int ReadStreamSome(int Handle, char *Buffer, std::size_t Count, std::size_t &Read) noexcept
{
  const ssize_t Got = ::read(Handle, Buffer, Count);
  Read = Got > 0 ? static_cast<std::size_t>(Got) : 0;
  return ErrorOfCall(Got);
}

int WriteStreamSome(int Handle, const char *Bytes, std::size_t Count, std::size_t &Written) noexcept
{
  const ssize_t Put = ::write(Handle, Bytes, Count);
  Written = Put > 0 ? static_cast<std::size_t>(Put) : 0;
  return ErrorOfCall(Put);
}

int SetLength(int Handle, std::uint64_t Length) noexcept
{
  // Growing a file this way normally leaves a hole without disk space, so a full disk would show
  // only at a later write; Allocate is the call that reserves the space.
  return ::ftruncate(Handle, static_cast<off_t>(Length)) == 0 ? 0 : errno;
}

int Allocate(int Handle, std::uint64_t Length) noexcept
{
  // The plain system call is used because posix_fallocate may imitate the reservation by writing
  // to the file. Mode 0 keeps existing bytes and moves the end only outwards. A Length of 0 gives
  // EINVAL, which KindOf reads as NotSupported.
  return ::fallocate(Handle, 0, 0, static_cast<off_t>(Length)) == 0 ? 0 : errno;
}

int CopyInside(int From, std::uint64_t In, int To, std::uint64_t Out, std::size_t Count, std::size_t &Copied) noexcept
{
  Copied = 0;
  loff_t InOffset = static_cast<loff_t>(In);
  loff_t OutOffset = static_cast<loff_t>(Out);
  // With offsets of its own the call moves neither file's position. It may copy less than Count,
  // so the caller advances both In and Out by Copied.
  const ssize_t Done = ::copy_file_range(From, &InOffset, To, &OutOffset, Count, 0);
  if (Done < 0)
    return errno;
  Copied = static_cast<std::size_t>(Done);
  return 0;
}

int Clone(int From, int To) noexcept
{
  // The ioctl is made on the file that receives the blocks, with the source as its argument.
  return ::ioctl(To, FICLONE, From) == 0 ? 0 : errno;
}

int Flush(int Handle) noexcept
{
  return ::fsync(Handle) == 0 ? 0 : errno;
}

int SetModified(int Handle, const TStatus &Status) noexcept
{
  if (Status.Modified[1] < 0)
    return 0;
  // The first entry is the access time, which UTIME_OMIT leaves alone.
  const timespec Times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(Status.Modified[0]), static_cast<long>(Status.Modified[1])}};
  return ::futimens(Handle, Times) == 0 ? 0 : errno;
}

int FirstHole(int Handle, std::uint64_t Offset, std::uint64_t Length, std::uint64_t &Hole) noexcept
{
  Hole = Length;
  if (Offset >= Length)
    return 0;
  // The end of a file counts as a hole, so a file without others answers with its size. With
  // Length 8192, a hole at 4096 sets Hole to 4096, while one at 10000 leaves it at 8192. The call
  // moves the handle's position, which ReadAt and WriteAt do not use.
  const off_t Found = ::lseek(Handle, static_cast<off_t>(Offset), SEEK_HOLE);
  // ENXIO means that Offset is at or past the file's end, EINVAL or EOPNOTSUPP that holes cannot
  // be asked for. In each case Hole stays Length and the caller treats the range as data.
  if (Found < 0)
    return errno == ENXIO ? 0 : errno == EINVAL || errno == EOPNOTSUPP ? 0 : errno;
  if (static_cast<std::uint64_t>(Found) < Length)
    Hole = static_cast<std::uint64_t>(Found);
  return 0;
}

int Lock(int Handle) noexcept
{
  // An open-file lock: held by this open file, not by the process, so that
  // two runs in one process meet too; it ends with the last descriptor of
  // this open.
  struct flock Lock {};
  // The start and length left at 0 cover the whole file, however far it grows, and l_pid must be 0
  // for this kind of lock. A write lock needs a handle open for writing.
  Lock.l_type = F_WRLCK;
  Lock.l_whence = SEEK_SET;
  if (::fcntl(Handle, F_OFD_SETLK, &Lock) == 0)
    return 0;
  // Both numbers may mean a conflict; as EACCES it would pass for AccessDenied and not for Busy.
  return errno == EACCES ? EAGAIN : errno;
}

// Nothing is released here: the lock stays until the last descriptor of the open file is closed.
void Unlock(int) noexcept {}

std::string FinalPath(const std::string &Name)
{
  char *Real = ::realpath(Name.c_str(), nullptr);
  if (Real == nullptr)
    return Name;
  std::string Path = Real;
  std::free(Real);
  return Path;
}

bool IsPlainPath(const std::string &Name) noexcept
{
  if (LastNameOf(Name).empty())
    return false;
  for (std::size_t Start = 0; Start < Name.size();) {
    const std::size_t End = std::min(Name.find('/', Start), Name.size());
    const std::string_view Part = std::string_view(Name).substr(Start, End - Start);
    if (Part == "." || Part == "..")
      return false;
    Start = End + 1;
  }
  struct stat Status {};
  return ::lstat(Name.c_str(), &Status) == 0 && !S_ISLNK(Status.st_mode);
}

int MakeFolder(const std::string &Name) noexcept
{
  return ::mkdir(Name.c_str(), 0700) == 0 ? 0 : errno;
}

int OpenFolder(const std::string &Name, TFolderHandle &Folder) noexcept
{
  // Readable where it can be, so that it can be flushed; a folder that may
  // only be passed through is still held.
  int Opened = ::open(Name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Opened < 0 && errno == EACCES)
    Opened = ::open(Name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  Folder = Opened < 0 ? NoFolder : TFolderHandle{Opened};
  return Opened < 0 ? errno : 0;
}

int StatusIn(TFolderHandle Folder, const std::string &LastName, TStatus &Status) noexcept
{
  struct stat From {};
  if (::fstatat(At(Folder), LastName.c_str(), &From, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  Fill(From, Status);
  return 0;
}

int OpenIn(TFolderHandle Folder, const std::string &LastName, int &Handle) noexcept
{
  // As OpenListed: the entry held without opening what it is, and opened
  // for reading through that handle only when it is a regular file. What is
  // not stays held as it is, so that its status tells what it is.
  Handle = ::openat(At(Folder), LastName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (Handle < 0)
    return errno;
  struct stat From {};
  if (::fstat(Handle, &From) != 0) {
    const int Error = errno;
    ::close(Handle);
    Handle = NoHandle;
    return Error;
  }
  if (!S_ISREG(From.st_mode))
    return 0;
  const int Entry = Handle;
  const std::string Self = "/proc/self/fd/" + std::to_string(Entry);
  Handle = ::open(Self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int Error = Handle < 0 ? errno : 0;
  if (Handle < 0 && Error == ENOENT) {
    // Without /proc: opened by its last name again, never through a link;
    // the caller looks at what was opened.
    Handle = ::openat(At(Folder), LastName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    Error = Handle < 0 ? errno : 0;
  }
  ::close(Entry);
  return Error;
}

int FlushFolder(TFolderHandle Folder) noexcept
{
  return ::fsync(At(Folder)) == 0 ? 0 : errno;
}

int CloseFolder(TFolderHandle Folder) noexcept
{
  return Close(At(Folder));
}

} // namespace Platform

const bool LeavesTemporaryJournals = false;

namespace Platform {

int CreateNameless(TFolderHandle Folder, const std::string &LastName, int Like, int &Handle,
                   std::string &VisibleName) noexcept
{
  (void)Like; // only this user may read it: the file's other readers never may
  VisibleName.clear();
  Handle = ::openat(At(Folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // A file system without nameless files gets it under its own name at once.
  if (Handle < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    Handle = ::openat(At(Folder), LastName.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (Handle >= 0)
      VisibleName = LastName;
  }
  if (Handle < 0)
    return errno;
  // Whatever the umask and the folder's default permissions gave.
  if (::fchmod(Handle, 0600) != 0) {
    const int Error = errno;
    if (!VisibleName.empty())
      ::unlinkat(At(Folder), VisibleName.c_str(), 0);
    ::close(Handle);
    Handle = NoHandle;
    return Error;
  }
  return 0;
}

int Publish(int Handle, TFolderHandle Folder, const std::string &LastName, const std::string &VisibleName) noexcept
{
  if (!VisibleName.empty())
    return 0;
  const std::string Self = "/proc/self/fd/" + std::to_string(Handle);
  return ::linkat(AT_FDCWD, Self.c_str(), At(Folder), LastName.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int Unpublish(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  return Platform::RemoveOpen(Handle, Folder, LastName);
}

int RemoveOpen(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  struct stat Named {};
  struct stat Open {};
  if (::fstatat(At(Folder), LastName.c_str(), &Named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (::fstat(Handle, &Open) != 0)
    return errno;
  if (Named.st_dev != Open.st_dev || Named.st_ino != Open.st_ino)
    return 0; // no longer ours: whatever is there stays
  return ::unlinkat(At(Folder), LastName.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

} // namespace Platform

const std::string_view MarkName = "user.ketra.journal";

namespace Platform {

int ReadMark(int Handle, std::string &Mark) noexcept
{
  Mark.clear();
  char Value[4096];
  ssize_t Length = ::fgetxattr(Handle, MarkName.data(), Value, sizeof Value);
  if (Length >= 0) {
    Mark.assign(Value, static_cast<std::size_t>(Length));
    return 0;
  }
  if (errno != ERANGE)
    return errno == ENODATA ? 0 : errno;
  // The name of a journal deep in a tree: asked for its size, then read.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    Length = ::fgetxattr(Handle, MarkName.data(), nullptr, 0);
    if (Length < 0)
      return errno == ENODATA ? 0 : errno;
    try {
      Mark.resize(static_cast<std::size_t>(Length));
    } catch (const std::bad_alloc &) {
      return ENOMEM;
    }
    Length = ::fgetxattr(Handle, MarkName.data(), Mark.data(), Mark.size());
    if (Length >= 0) {
      Mark.resize(static_cast<std::size_t>(Length));
      return 0;
    }
    if (errno != ERANGE)
      break;
  }
  const int Error = errno;
  Mark.clear();
  return Error == ENODATA ? 0 : Error;
}

int SetMark(int Handle, const std::string &Mark) noexcept
{
  return ::fsetxattr(Handle, MarkName.data(), Mark.data(), Mark.size(), 0) == 0 ? 0 : errno;
}

int RemoveMark(int Handle) noexcept
{
  return ::fremovexattr(Handle, MarkName.data()) == 0 || errno == ENODATA ? 0 : errno;
}

void BeginHold(void *Saved) noexcept
{
  static_assert(sizeof(sigset_t) <= HoldSize);
  sigset_t Signals;
  sigemptyset(&Signals);
  for (const int Signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
    sigaddset(&Signals, Signal);
  // Only the calling thread's mask changes, and a blocked signal stays pending. Saved must have
  // room and alignment for a sigset_t. Holds may nest if each has its own storage and they end in
  // reverse order on the same thread.
  pthread_sigmask(SIG_BLOCK, &Signals, new (Saved) sigset_t);
}

void EndHold(void *Saved) noexcept
{
  // The old mask is restored whole, so an inner hold's end leaves the signals blocked for the
  // outer one. After the last, a pending signal is delivered.
  pthread_sigmask(SIG_SETMASK, std::launder(static_cast<sigset_t *>(Saved)), nullptr);
}

void EndBySignal(int Signal) noexcept
{
  // The default action is set before the signal is unblocked, or one already pending would still
  // run the old handler.
  std::signal(Signal, SIG_DFL);
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
  std::raise(Signal);
}

} // namespace Platform

} // namespace Sys
