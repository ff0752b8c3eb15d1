#include "FolderList.h"

#include "Errors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

EInOutError FolderError(int Error)
{
  switch (Error) {
  case ENOENT:
    return EInOutError(ioFileNotFound);
  case ENOTDIR:
    return EInOutError(ioPathNotFound);
  case EMFILE:
  case ENFILE:
    return EInOutError(ioTooManyOpenFiles);
  case EACCES:
  case EPERM:
    return EInOutError(ioAccessDenied);
  case ELOOP:
    return EInOutError::Described(Error, "Symbolic link loop");
  default:
    return EInOutError::Unnamed(Error);
  }
}

// Mode must come from a call that does not follow links, or a link would show as its target.
TEntryKind KindOfMode(mode_t Mode)
{
  if (S_ISREG(Mode))
    return TEntryKind::File;
  if (S_ISDIR(Mode))
    return TEntryKind::Folder;
  if (S_ISLNK(Mode))
    return TEntryKind::Link;
  return TEntryKind::Other;
}

} // namespace

TFolderList::TFolderList(const std::string &FolderName)
{
  // What a walk finds holds the folder it was found in, until the file is
  // converted (a window's list: until the list is replaced): as many open
  // folders as the system lets this process have, not the default's few.
  static const bool Raised = [] {
    rlimit Limit{};
    if (::getrlimit(RLIMIT_NOFILE, &Limit) != 0 || Limit.rlim_cur >= Limit.rlim_max)
      return false;
    Limit.rlim_cur = Limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &Limit) == 0;
  }();
  (void)Raised;
  FHandle = ::open(FolderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FHandle < 0)
    throw FolderError(errno);
  TakeDevice();
}

TFolderList::TFolderList(const TFolderList &Parent, const std::string &Name)
{
  FHandle = ::openat(Parent.FHandle, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (FHandle < 0)
    throw FolderError(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
  TakeDevice();
}

void TFolderList::TakeDevice()
{
  // Its entries' device, but for a file mounted over one.
  struct stat Status {};
  if (::fstat(FHandle, &Status) != 0) {
    const int Error = errno;
    ::close(FHandle);
    FHandle = -1;
    throw FolderError(Error);
  }
  FDevice = static_cast<std::uint64_t>(Status.st_dev);
}

TFolderList::~TFolderList()
{
  if (FHandle >= 0)
    ::close(FHandle);
}

std::vector<TFolderEntry> TFolderList::Entries() const
{
  // A stream of its own, on a handle of its own, so that the folder can be
  // read again and the handle stays ours to open subfolders through.
  const int Handle = ::openat(FHandle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Handle < 0)
    throw FolderError(errno);
  DIR *const Stream = ::fdopendir(Handle);
  if (Stream == nullptr) {
    const int Error = errno;
    ::close(Handle);
    throw FolderError(Error);
  }
  std::vector<TFolderEntry> Entries;
  for (;;) {
    errno = 0;
    const dirent *const Entry = ::readdir(Stream);
    if (Entry == nullptr) {
      const int Error = errno;
      ::closedir(Stream);
      if (Error != 0)
        throw FolderError(Error);
      return Entries;
    }
    const std::string Name = Entry->d_name;
    if (Name == "." || Name == "..")
      continue;
    TEntryKind Kind = TEntryKind::Other;
    auto Inode = static_cast<std::uint64_t>(Entry->d_ino);
    switch (Entry->d_type) {
    case DT_REG:
      Kind = TEntryKind::File;
      break;
    case DT_DIR:
      Kind = TEntryKind::Folder;
      break;
    case DT_LNK:
      Kind = TEntryKind::Link;
      break;
    case DT_UNKNOWN: {
      // Some file systems do not say: asked one by one.
      struct stat Status {};
      if (::fstatat(FHandle, Entry->d_name, &Status, AT_SYMLINK_NOFOLLOW) != 0)
        continue; // gone meanwhile
      Kind = KindOfMode(Status.st_mode);
      Inode = static_cast<std::uint64_t>(Status.st_ino);
      break;
    }
    default:
      break;
    }
    Entries.push_back({Name, Kind, Inode});
  }
}

std::optional<TEntryKind> TFolderList::KindOfEntry(const std::string &Name) const
{
  struct stat Status {};
  if (::fstatat(FHandle, Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return KindOfMode(Status.st_mode);
}

std::optional<std::string> TFolderList::ReadStart(const std::string &Name, std::size_t Most) const
{
  // Looked at before it is opened, so that a device is never opened; the
  // open neither follows a link nor waits for a FIFO put there meanwhile,
  // and what it opened must still be that regular file.
  struct stat Before {};
  if (::fstatat(FHandle, Name.c_str(), &Before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(Before.st_mode))
    return std::nullopt;
  const int Handle = ::openat(FHandle, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Handle < 0)
    return std::nullopt;
  struct stat Opened {};
  std::optional<std::string> Bytes;
  if (::fstat(Handle, &Opened) == 0 && S_ISREG(Opened.st_mode) && Opened.st_dev == Before.st_dev &&
      Opened.st_ino == Before.st_ino) {
    std::string Read(Most, '\0');
    std::size_t Length = 0;
    for (;;) {
      if (Length == Most) {
        Read.resize(Length);
        Bytes = std::move(Read);
        break;
      }
      const ssize_t Count = ::read(Handle, Read.data() + Length, Most - Length);
      if (Count < 0 && errno == EINTR)
        continue;
      if (Count < 0)
        break;
      if (Count == 0) {
        Read.resize(Length);
        Bytes = std::move(Read);
        break;
      }
      Length += static_cast<std::size_t>(Count);
    }
  }
  ::close(Handle);
  return Bytes;
}

std::optional<TEntryIdentity> TFolderList::IdentityOf(const TFolderEntry &Entry) const
{
  return TEntryIdentity{Entry.Kind, FDevice, Entry.Id};
}

std::optional<TEntryIdentity> TFolderList::IdentityOfEntry(const std::string &Name) const
{
  struct stat Status {};
  if (::fstatat(FHandle, Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return TEntryIdentity{KindOfMode(Status.st_mode), static_cast<std::uint64_t>(Status.st_dev),
                        static_cast<std::uint64_t>(Status.st_ino)};
}

std::shared_ptr<const THeldFolder> TFolderList::Held(const std::string &Name) const
{
  const int Copy = ::fcntl(FHandle, F_DUPFD_CLOEXEC, 0);
  if (Copy < 0)
    throw FolderError(errno);
  return std::make_shared<const THeldFolder>(Sys::TFolderHandle{Copy}, Name);
}

bool IsFolderName(const std::string &FolderName)
{
  // stat follows links, so a link to a folder counts, while a dangling link or any other failure
  // gives false.
  struct stat Status {};
  return ::stat(FolderName.c_str(), &Status) == 0 && S_ISDIR(Status.st_mode);
}
