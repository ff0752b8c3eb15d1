#pragma once

#include "FileIO.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The folder listing under a walk: a folder opened once and read whole, and
// its subfolders opened relative to it, never through a symbolic link (or,
// on Windows, a junction or any other reparse point that stands for another
// name). Platform-neutral:
// FolderListPosix.cpp implements it on Linux, FolderListWin32.cpp on
// Windows. Names are bytes on POSIX and UTF-8 on Windows.

// What an entry of a folder is, as the listing sees it (a link is never
// looked through).
enum class TEntryKind {
  File,   // a regular file
  Folder, // a folder
  Link,   // a symbolic link (Windows: a junction too, any reparse point that
          // stands for another name), whatever it leads to
  Other,  // a FIFO, a socket, a device
};

struct TFolderEntry {
  std::string Name;
  TEntryKind Kind;
  // Which file the listing names: its inode (POSIX, the folder's listing
  // gives it; for an entry a file is mounted over, the inode under the
  // mount) or its file index (Windows).
  std::uint64_t Id = 0;
};

// What an entry is and which file it is: device and inode (POSIX), volume
// serial number and file index (Windows).
struct TEntryIdentity {
  TEntryKind Kind;
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
};

// An open folder. Throws EInOutError when it cannot be opened or read
// ("File not found", "Path not found", "File access denied", "Too many open
// files", the system's number for anything else).
class TFolderList {
public:
  // Opens the folder FolderName, following the symbolic links on its way
  // (it was named by the user). Throws also when it is no folder.
  explicit TFolderList(const std::string &FolderName);
  // Opens the subfolder Name of Parent. A link, or anything that is no
  // folder (an entry replaced meanwhile), is refused: EInOutError
  // ioAccessDenied.
  TFolderList(const TFolderList &Parent, const std::string &Name);
  TFolderList(const TFolderList &) = delete;
  TFolderList &operator=(const TFolderList &) = delete;
  ~TFolderList();

  // Every entry of the folder but "." and "..", in the order the system
  // gives them.
  std::vector<TFolderEntry> Entries() const;

  // What the entry Name of the folder is, as the listing would see it (a
  // link is not looked through); nullopt when there is none or it cannot be
  // looked at.
  std::optional<TEntryKind> KindOfEntry(const std::string &Name) const;

  // The first bytes, at most Most, of the entry Name when it is a regular
  // file: opened relative to the folder, never through a link and never
  // when it is a FIFO or a device; nullopt when it is no regular file or
  // cannot be read.
  std::optional<std::string> ReadStart(const std::string &Name, std::size_t Most) const;

  // The identity of Entry, one of Entries(), as the listing gave it, with no
  // call of the system for the entry: its Id, and the folder's device
  // (POSIX) or volume (Windows). nullopt when it cannot be known.
  std::optional<TEntryIdentity> IdentityOf(const TFolderEntry &Entry) const;

  // The identity of the entry Name, looked at now (a link is not looked
  // through); nullopt when there is none or it cannot be looked at.
  std::optional<TEntryIdentity> IdentityOfEntry(const std::string &Name) const;

  // The folder held open for what is found in it, under the name Name (for
  // the user, ending in a separator): a handle of the file layer's of its
  // own, which outlives this listing. Throws as the constructors do.
  std::shared_ptr<const THeldFolder> Held(const std::string &Name) const;

private:
#ifdef _WIN32
  void *FHandle = nullptr; // the folder's HANDLE
  mutable std::uint64_t FVolume = 0;
  mutable bool FVolumeKnown = false;
#else
  // Takes the folder's device, once it is open; closes it and throws when
  // it cannot be asked.
  void TakeDevice();
  int FHandle = -1;
  std::uint64_t FDevice = 0; // the folder's
#endif
};

// True when FolderName leads to a folder (through symbolic links).
bool IsFolderName(const std::string &FolderName);
