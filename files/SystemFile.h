#pragma once

// The operating system under the file layer: the calls that its policy makes
// (the files listed in FileLayer.h), each answering with the system's own
// error number (errno on POSIX, GetLastError's on Windows; 0 for success).
// Nothing here decides anything: when to journal, what to check, how to roll
// back and what to tell the user all live in that policy. SystemFile.cpp is
// the entry of each call, once for both platforms, and asks the fault seam
// (FaultSeam.h) first, so that the same fault tables run on both platforms
// and a call added here is faultable at once; SystemFilePosix.cpp and
// SystemFileWin32.cpp implement them (SystemFilePlatform.h) and know nothing
// of the seam.
//
// A file's handle is a descriptor: a POSIX file descriptor, or on Windows one
// of the C run-time library's, each standing for a Win32 HANDLE. A folder's
// handle is a TFolderHandle. Names are UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Sys {

constexpr int NoHandle = -1;

// A folder held open, to work in it by handle: a POSIX file descriptor, or on
// Windows the Win32 HANDLE itself. The C run-time library has only about
// 2,048 descriptors, and a walk's list may hold a folder for each of any
// number of files; a HANDLE has no such limit. Opaque to the layer above.
enum class TFolderHandle : std::intptr_t {};
constexpr TFolderHandle NoFolder{-1};

// What an error number means to the layer above.
enum class TErrorKind {
  None,
  Interrupted,  // try the call again
  FileNotFound, // the last name is not there
  PathNotFound, // a folder on the way is not there, or the name is malformed
  TooManyOpenFiles,
  AccessDenied, // no right to do it, or no such kind of file for it
  LinkLoop,     // too many symbolic links on the way
  ReadOnlyFileSystem,
  DiskFull,     // no space, or over a quota or a file-size limit
  Exists,       // the name is taken
  NotSupported, // the file system cannot do it
  Busy,         // a lock that another holds
  Other,
};

TErrorKind KindOf(int Error) noexcept;

// The error number a call reports for each kind the layer itself raises.
int ErrorOf(TErrorKind Kind) noexcept;

// What a file is, as the system says.
enum class TFileKind { Regular, Folder, Link, Fifo, Other };

struct TStatus {
  TFileKind Kind = TFileKind::Other;
  // At least one write permission bit (POSIX), no read-only attribute
  // (Windows): a file that may be converted.
  bool Writable = false;
  std::uint64_t Size = 0;
  // The identity of the file: device and inode (POSIX), volume serial number
  // and file index (Windows).
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Links = 0;
  // The owner is this process's user (Windows: always true; there the
  // folder's security decides who may put a file in it).
  bool Mine = true;
  // The owner in words, for a message ("user bob (uid 1001)").
  std::string Owner;
  // What was opened is the root of a mount (a file mounted over its entry,
  // POSIX): the system says so (OpenListed only; false where it cannot tell).
  bool MountRoot = false;
  // The modification time, opaque: seconds and nanoseconds on POSIX, the
  // FILETIME in the first and 0 in the second on Windows.
  std::int64_t Modified[2] = {0, -1};
};

// Files.

enum class TOpenMode {
  Convert,     // read and write an existing file, never created, never a device
  WriteCreate, // write, created when missing (with the usual permissions)
  Check,       // read an existing file only, never created, never a device
};

// Opens Name. Name that stands for a device is refused (AccessDenied) before
// anything opens it.
int Open(const std::string &Name, TOpenMode Mode, int &Handle) noexcept;
// Opens the entry LastName of the folder open as Folder for Mode (Convert or
// Check), never through a link (a junction or any reparse point that stands
// for another name, on Windows) and never anything but a regular file:
// Status says what the entry is, and only a regular file is opened (Handle;
// NoHandle and 0 returned for anything else, which is looked at without
// being opened, so that no device's driver and no FIFO ever sees an open).
int OpenListed(TFolderHandle Folder, const std::string &LastName, TOpenMode Mode, int &Handle,
               TStatus &Status) noexcept;
// The status of an open file.
int StatusOf(int Handle, TStatus &Status) noexcept;
// False when the file open as Handle may not be opened for writing by this
// process (no right to write it, a read-only mount); true when it may or
// that cannot be told. The read-only attribute is TStatus::Writable's.
bool MayWrite(int Handle) noexcept;
// The status of what Name leads to (links followed).
int StatusOfName(const std::string &Name, TStatus &Status) noexcept;
// Closes the handle; a delayed write error shows here (network file systems).
int Close(int Handle) noexcept;
// Closes a duplicate of the handle, so that a file system that writes at a
// close reports a failed write, while the handle (and its lock) stay.
int CloseCopyOf(int Handle) noexcept;

// Up to Count bytes at Offset; Read 0 at the file's end.
int ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read) noexcept;
// Up to Count bytes at Offset; Written 0 only when nothing could be written.
int WriteAt(int Handle, const char *Bytes, std::size_t Count, std::uint64_t Offset, std::size_t &Written) noexcept;
// Reads and writes at the position of a stream (a pipe, a terminal): Read 0
// at its end.
int ReadStreamSome(int Handle, char *Buffer, std::size_t Count, std::size_t &Read) noexcept;
int WriteStreamSome(int Handle, const char *Bytes, std::size_t Count, std::size_t &Written) noexcept;

// Moves the end of the file to Length.
int SetLength(int Handle, std::uint64_t Length) noexcept;
// Gives the file the space of its first Length bytes, its end moved there
// when it was shorter; NotSupported where the file system cannot.
int Allocate(int Handle, std::uint64_t Length) noexcept;
// Copies up to Count bytes from From at In to To at Out inside the system,
// Copied 0 at From's end; NotSupported where it cannot.
int CopyInside(int From, std::uint64_t In, int To, std::uint64_t Out, std::size_t Count, std::size_t &Copied) noexcept;
// Makes To share From's blocks (a clone); NotSupported where it cannot.
int Clone(int From, int To) noexcept;
// The file's bytes on the disk.
int Flush(int Handle) noexcept;
// Puts back the modification time of Status.
int SetModified(int Handle, const TStatus &Status) noexcept;
// The end of the data that lies before Length: the first hole at or after
// Offset, Length when there is none or the file system cannot tell.
int FirstHole(int Handle, std::uint64_t Offset, std::uint64_t Length, std::uint64_t &Hole) noexcept;

// Takes the lock that makes a run the only one on the file open as Handle,
// seen through every name and every open of the file and freed with the
// handle, also in a killed process. Busy when another holds it;
// NotSupported on a file system without such locks. Unlock gives it back
// before the handle closes.
int Lock(int Handle) noexcept;
void Unlock(int Handle) noexcept;

// Folders and names.

// Name made absolute, with "." and ".." resolved as the system resolves them
// and links followed where it can (the name as it stands otherwise).
std::string FinalPath(const std::string &Name);
// True when Name's last part is no link and nothing on the way needs
// resolving, so that Name already is the file's own path in its folder.
bool IsPlainPath(const std::string &Name) noexcept;

// Makes the folder Name, that only this user may enter (POSIX; on Windows it
// takes the security of the folder it is made in). Exists when the name is
// taken, by a folder or anything else.
int MakeFolder(const std::string &Name) noexcept;
// Opens the folder Name for working in it by handle.
int OpenFolder(const std::string &Name, TFolderHandle &Folder) noexcept;
// The status of LastName in Folder, a link not followed.
int StatusIn(TFolderHandle Folder, const std::string &LastName, TStatus &Status) noexcept;
// Opens LastName in Folder for reading, a link not followed, with the right
// to remove it through the handle (RemoveOpen). What is no regular file is
// never opened for reading: Handle then only holds it (its status works).
// (Windows: FIFOs and devices have no place in a folder.)
int OpenIn(TFolderHandle Folder, const std::string &LastName, int &Handle) noexcept;
// The folder on the disk, with its entries.
int FlushFolder(TFolderHandle Folder) noexcept;
// Closes the folder's handle (NoFolder: nothing to close).
int CloseFolder(TFolderHandle Folder) noexcept;

// A new file in Folder for a journal, that only this user may read (Like is
// the file whose access rights it takes, so that nobody may read the journal
// who may not read the file): without a name where the system can, else
// under a name of its own, VisibleName, which is set then (LastName itself
// on a POSIX file system without nameless files; LastName + ".tmp", hidden
// and removed at the handle's close until published, on Windows). Exists
// when VisibleName is taken.
int CreateNameless(TFolderHandle Folder, const std::string &LastName, int Like, int &Handle,
                   std::string &VisibleName) noexcept;
// True where a killed run can leave a complete journal under LastName +
// ".tmp" (a kill between its last two steps of Publish).
extern const bool LeavesTemporaryJournals;
// Gives the file made by CreateNameless the name LastName in Folder, never
// over an existing entry (Exists). From now on it outlives the process.
int Publish(int Handle, TFolderHandle Folder, const std::string &LastName, const std::string &VisibleName) noexcept;
// Makes a file published, or still under its temporary name, vanish again
// (the handle stays open until Close).
int Unpublish(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept;
// Removes LastName in Folder when it still is the file open as Handle;
// another file that took the name meanwhile stays.
int RemoveOpen(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept;

// The mark: a file's extended attribute that names its journal while it has
// one. NotSupported where the file system keeps none; Read answers "" with
// no error when the file has no mark.
extern const std::string_view MarkName;
int ReadMark(int Handle, std::string &Mark) noexcept;
int SetMark(int Handle, const std::string &Mark) noexcept;
int RemoveMark(int Handle) noexcept;

// Holds back the requests to end the program while a hold lives (see
// TTerminationHold); the platform's side of it.
void BeginHold(void *Saved) noexcept;
void EndHold(void *Saved) noexcept;
constexpr std::size_t HoldSize = 128;
// Ends the process by Signal with the signal's own default action (POSIX);
// on Windows, as an interrupt from the console ends it.
void EndBySignal(int Signal) noexcept;

} // namespace Sys
