// The operating system under the file layer, on Windows: Win32 calls, and
// ntdll's where a file is opened, created or renamed relative to a folder
// held open. Names are UTF-8 here and UTF-16 at every call, in the "\\?\"
// form where a whole path is given; a file's handle is a C run-time
// descriptor over a Win32 HANDLE, a folder's the HANDLE itself. Every error
// is GetLastError's number (an NTSTATUS turned into one by
// RtlNtStatusToDosError).
#include "SystemFile.h"
#include "SystemFilePlatform.h"

#include "JournalRecord.h"
#include "PathNames.h"
#include "WideNames.h"

#include <windows.h>

#include <aclapi.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Sys {

namespace {

// One request moves at most 1 GiB: ReadFile and WriteFile count in DWORDs.
constexpr std::size_t MaxRequest = std::size_t{1} << 30;

HANDLE SystemHandle(int Handle) noexcept
{
  return reinterpret_cast<HANDLE>(::_get_osfhandle(Handle));
}

HANDLE SystemHandle(TFolderHandle Folder) noexcept
{
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(Folder));
}

// Handle as a run-time descriptor, which owns it from then on. Returns 0
// with Result set, or ERROR_TOO_MANY_OPEN_FILES with Handle closed.
int Adopt(HANDLE Handle, int &Result) noexcept
{
  Result = ::_open_osfhandle(reinterpret_cast<intptr_t>(Handle), _O_BINARY);
  if (Result >= 0)
    return 0;
  ::CloseHandle(Handle);
  Result = NoHandle;
  return ERROR_TOO_MANY_OPEN_FILES;
}

int LastError() noexcept
{
  return static_cast<int>(::GetLastError());
}

OVERLAPPED At(std::uint64_t Offset) noexcept
{
  OVERLAPPED Position{};
  Position.Offset = static_cast<DWORD>(Offset);
  Position.OffsetHigh = static_cast<DWORD>(Offset >> 32);
  return Position;
}

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr int ErrorDiskQuotaExceeded = 1295;

std::uint64_t Join(DWORD High, DWORD Low) noexcept
{
  return (std::uint64_t{High} << 32) | Low;
}

// The names that Win32 takes for a device wherever they stand: CON, PRN,
// AUX, NUL, COM1 to COM9 and LPT1 to LPT9 (also with the superscript digits
// 1 to 3), in any case, with or without an extension, trailing blanks or a
// colon; CONIN$ and CONOUT$.
bool IsDeviceLastName(std::string_view Name) noexcept
{
  Name = Name.substr(0, std::min(Name.find_first_of(".:"), Name.size()));
  while (!Name.empty() && Name.back() == ' ')
    Name.remove_suffix(1);
  const auto StartsAs = [&](std::string_view Word) {
    return Name.size() >= Word.size() && std::equal(Word.begin(), Word.end(), Name.begin(), [](char Upper, char Given) {
             return Given == Upper || (Given >= 'a' && Given <= 'z' && Given - 'a' + 'A' == Upper);
           });
  };
  for (const std::string_view Word : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (Name.size() == Word.size() && StartsAs(Word))
      return true;
  }
  if (!StartsAs("COM") && !StartsAs("LPT"))
    return false;
  const std::string_view Digit = Name.substr(3);
  return (Digit.size() == 1 && Digit[0] >= '1' && Digit[0] <= '9') || Digit == "\xC2\xB9" || Digit == "\xC2\xB2" ||
         Digit == "\xC2\xB3";
}

// True when Name stands for a device: the "\\.\" form, or a device's name
// as its last part. Decided from the name alone, so that nothing (no
// network name either) is looked up for it.
bool IsDeviceName(std::string_view Name) noexcept
{
  if (Name.size() >= 4 && IsPathSeparator(Name[0]) && IsPathSeparator(Name[1]) && Name[2] == '.' &&
      IsPathSeparator(Name[3]))
    return true;
  std::string_view Last = LastNameOf(Name);
  if (Last.size() == Name.size() && Last.size() >= 2 && Last[1] == ':')
    Last.remove_prefix(2); // "C:NUL"
  return IsDeviceLastName(Last);
}

// Fills Status from the open file Handle. Returns 0 or the error.
int StatusOfHandle(HANDLE Handle, TStatus &Status) noexcept
{
  Status = TStatus{};
  Status.Mine = true;
  ::SetLastError(NO_ERROR);
  if (const DWORD Type = ::GetFileType(Handle); Type != FILE_TYPE_DISK) {
    // A pipe, a console, a device; or no handle at all.
    Status.Kind = TFileKind::Other;
    return Type == FILE_TYPE_UNKNOWN ? LastError() : 0;
  }
  BY_HANDLE_FILE_INFORMATION Information{};
  if (!::GetFileInformationByHandle(Handle, &Information))
    return LastError();
  const DWORD Attributes = Information.dwFileAttributes;
  if ((Attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    Status.Kind = TFileKind::Other;
  else if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    Status.Kind = TFileKind::Folder;
  else
    Status.Kind = TFileKind::Regular;
  // Only a reparse point that stands for another name (a symbolic link, a
  // junction) is a link; others (deduplicated, cloud or compressed files)
  // are the file itself.
  if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO Tag{};
    if (!::GetFileInformationByHandleEx(Handle, FileAttributeTagInfo, &Tag, sizeof Tag) ||
        IsReparseTagNameSurrogate(Tag.ReparseTag))
      Status.Kind = TFileKind::Link;
  }
  Status.Writable = (Attributes & FILE_ATTRIBUTE_READONLY) == 0;
  Status.Size = Join(Information.nFileSizeHigh, Information.nFileSizeLow);
  Status.Device = Information.dwVolumeSerialNumber;
  Status.Inode = Join(Information.nFileIndexHigh, Information.nFileIndexLow);
  Status.Links = Information.nNumberOfLinks;
  Status.Modified[0] = static_cast<std::int64_t>(
      Join(Information.ftLastWriteTime.dwHighDateTime, Information.ftLastWriteTime.dwLowDateTime));
  Status.Modified[1] = 0;
  return 0;
}

// Marks the open file for deletion at the close of its last handle, or takes
// the mark away. Needs DELETE access. Returns 0 or the error.
int MarkForDeletion(HANDLE Handle, bool Delete) noexcept
{
  FILE_DISPOSITION_INFO Disposition{};
  Disposition.DeleteFile = Delete ? TRUE : FALSE;
  return ::SetFileInformationByHandle(Handle, FileDispositionInfo, &Disposition, sizeof Disposition) ? 0 : LastError();
}

// The calls of ntdll that work relative to a folder's handle, found at the
// first use (ntdll is in every process).
struct TNtCalls {
  decltype(&::NtCreateFile) CreateFile = nullptr;
  decltype(&::NtSetInformationFile) SetInformationFile = nullptr;
  decltype(&::RtlNtStatusToDosError) StatusToError = nullptr;
};

const TNtCalls &NtCalls() noexcept
{
  static const TNtCalls Calls = [] {
    TNtCalls Found;
    if (const HMODULE Ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
      Found.CreateFile = reinterpret_cast<decltype(&::NtCreateFile)>(
          reinterpret_cast<void *>(::GetProcAddress(Ntdll, "NtCreateFile")));
      Found.SetInformationFile = reinterpret_cast<decltype(&::NtSetInformationFile)>(
          reinterpret_cast<void *>(::GetProcAddress(Ntdll, "NtSetInformationFile")));
      Found.StatusToError = reinterpret_cast<decltype(&::RtlNtStatusToDosError)>(
          reinterpret_cast<void *>(::GetProcAddress(Ntdll, "RtlNtStatusToDosError")));
    }
    return Found;
  }();
  return Calls;
}

int ErrorOfStatus(NTSTATUS Status) noexcept
{
  if (Status >= 0)
    return 0;
  const TNtCalls &Nt = NtCalls();
  const ULONG Error = Nt.StatusToError != nullptr ? Nt.StatusToError(Status) : ERROR_GEN_FAILURE;
  return Error != 0 ? static_cast<int>(Error) : ERROR_GEN_FAILURE;
}

// LastName as the name of an entry of a folder, in UTF-16. Returns 0, or
// ERROR_INVALID_NAME for a name that is empty or has a separator in it (it
// would name another folder's entry, or the folder itself).
int EntryName(const std::string &LastName, std::wstring &Name) noexcept
{
  if (LastName.empty() || LastName.find_first_of(PathSeparators) != std::string::npos)
    return ERROR_INVALID_NAME;
  Name = WideText(LastName);
  if (Name.size() * sizeof(wchar_t) > 0xFFFE)
    return ERROR_FILENAME_EXCED_RANGE;
  return 0;
}

// Opens or creates LastName in the folder open as Folder (NtCreateFile with
// the folder's handle as the root, case-insensitive as Win32 names are).
// Synchronous I/O always: the handle serves ReadFile and WriteFile with an
// offset. Returns 0 with Handle set, or the error.
int OpenEntry(TFolderHandle Folder, const std::string &LastName, ACCESS_MASK Access, ULONG Share, ULONG Disposition,
              ULONG Options, ULONG Attributes, PSECURITY_DESCRIPTOR Security, HANDLE &Handle) noexcept
{
  Handle = INVALID_HANDLE_VALUE;
  std::wstring Wide;
  if (const int Error = EntryName(LastName, Wide))
    return Error;
  const TNtCalls &Nt = NtCalls();
  if (Nt.CreateFile == nullptr)
    return ERROR_NOT_SUPPORTED;
  UNICODE_STRING Name{};
  Name.Buffer = Wide.data();
  Name.Length = static_cast<USHORT>(Wide.size() * sizeof(wchar_t));
  Name.MaximumLength = Name.Length;
  OBJECT_ATTRIBUTES Object{};
  Object.Length = sizeof Object;
  Object.RootDirectory = SystemHandle(Folder);
  Object.ObjectName = &Name;
  Object.Attributes = OBJ_CASE_INSENSITIVE;
  Object.SecurityDescriptor = Security;
  IO_STATUS_BLOCK Result{};
  HANDLE Opened = nullptr;
  const NTSTATUS Status = Nt.CreateFile(&Opened, Access | SYNCHRONIZE, &Object, &Result, nullptr, Attributes, Share,
                                        Disposition, Options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (Status < 0)
    return ErrorOfStatus(Status);
  Handle = Opened;
  return 0;
}

// A security descriptor with the access rights of the open file Like: its
// DACL, each entry made the descriptor's own and protected from what the
// folder would add, so that the new file is readable by exactly those who
// may read Like. The owner stays the creator's (another user's cannot be
// given without the restore privilege).
class TSecurityLike {
public:
  TSecurityLike() = default;
  TSecurityLike(const TSecurityLike &) = delete;
  TSecurityLike &operator=(const TSecurityLike &) = delete;
  ~TSecurityLike()
  {
    if (FFound != nullptr)
      ::LocalFree(FFound);
    delete[] FDacl;
  }

  // Returns 0, or the error. A file system that keeps no security gives no
  // descriptor (Descriptor() null): the folder's default then.
  int Take(HANDLE Like) noexcept
  {
    PACL Dacl = nullptr;
    const DWORD Error =
        ::GetSecurityInfo(Like, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &Dacl, nullptr, &FFound);
    if (Error == ERROR_NOT_SUPPORTED || Error == ERROR_INVALID_FUNCTION)
      return 0;
    if (Error != ERROR_SUCCESS)
      return static_cast<int>(Error);
    if (!::InitializeSecurityDescriptor(&FDescriptor, SECURITY_DESCRIPTOR_REVISION))
      return LastError();
    if (Dacl != nullptr) {
      FDacl = new (std::nothrow) unsigned char[Dacl->AclSize];
      if (FDacl == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
      std::memcpy(FDacl, Dacl, Dacl->AclSize);
      const auto Copy = reinterpret_cast<PACL>(FDacl);
      for (DWORD Index = 0; Index < Copy->AceCount; ++Index) {
        void *Entry = nullptr;
        if (::GetAce(Copy, Index, &Entry))
          static_cast<ACE_HEADER *>(Entry)->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
      }
    }
    // A null DACL (everyone may do anything) stays one.
    if (!::SetSecurityDescriptorDacl(&FDescriptor, TRUE, reinterpret_cast<PACL>(FDacl), FALSE) ||
        !::SetSecurityDescriptorControl(&FDescriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return LastError();
    FReady = true;
    return 0;
  }

  PSECURITY_DESCRIPTOR Descriptor() noexcept { return FReady ? &FDescriptor : nullptr; }

private:
  PSECURITY_DESCRIPTOR FFound = nullptr;
  unsigned char *FDacl = nullptr;
  SECURITY_DESCRIPTOR FDescriptor{};
  bool FReady = false;
};

// The lock of a run: one byte far beyond any end a file can have, so that it
// never stands in the way of a read or a write of the file's bytes, locked
// exclusively through the run's handle. The system frees it when the handle
// closes, also in a killed process.
constexpr std::uint64_t LockOffset = std::uint64_t{0x7FFFFFFF} << 32;

// Returns 0, ERROR_LOCK_VIOLATION when another handle holds the lock, or
// LockFileEx's own error.
int LockRun(HANDLE Handle) noexcept
{
  OVERLAPPED Position = At(LockOffset);
  if (::LockFileEx(Handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &Position))
    return 0;
  const DWORD Error = ::GetLastError();
  // LockFileEx reports a conflict as ERROR_IO_PENDING on some systems.
  return Error == ERROR_LOCK_VIOLATION || Error == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : static_cast<int>(Error);
}

// The hold: a console control event (Ctrl+C, Ctrl+Break, the console's
// close, the session's end) that arrives while a hold lives waits on its own
// thread until the last hold ends, and then ends the process from there;
// one that arrives outside a hold ends the process at once. Either way the
// exit code is STATUS_CONTROL_C_EXIT, never 0.
SRWLOCK HoldLock = SRWLOCK_INIT;
int Holds = 0;         // holds alive, in all threads
DWORD PendingExit = 0; // the exit code of an event that waits, 0 when none

BOOL WINAPI ControlHandler(DWORD Event) noexcept
{
  (void)Event;
  ::AcquireSRWLockExclusive(&HoldLock);
  if (Holds == 0)
    ::ExitProcess(STATUS_CONTROL_C_EXIT); // with the lock held: no hold can start now
  PendingExit = STATUS_CONTROL_C_EXIT;
  ::ReleaseSRWLockExclusive(&HoldLock);
  // The last hold ends the process; this thread only waits for it (the
  // system kills the process anyway some seconds after a console's close).
  for (;;)
    ::Sleep(INFINITE);
}

// Installs the handler when the program starts, so that an event before the
// first hold meets it too.
const struct TControlHandlerInstaller {
  TControlHandlerInstaller() noexcept { ::SetConsoleCtrlHandler(ControlHandler, TRUE); }
} ControlHandlerInstaller;

} // namespace

TErrorKind KindOf(int Error) noexcept
{
  switch (Error) {
  case 0:
    return TErrorKind::None;
  case ERROR_FILE_NOT_FOUND:
    return TErrorKind::FileNotFound;
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_DIRECTORY:
  case ERROR_INVALID_DRIVE:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_FILENAME_EXCED_RANGE:
    return TErrorKind::PathNotFound;
  case ERROR_TOO_MANY_OPEN_FILES:
    return TErrorKind::TooManyOpenFiles;
  case ERROR_ACCESS_DENIED:
    return TErrorKind::AccessDenied;
  case ERROR_CANT_RESOLVE_FILENAME:
    return TErrorKind::LinkLoop;
  case ERROR_WRITE_PROTECT:
    return TErrorKind::ReadOnlyFileSystem;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
  case ERROR_FILE_TOO_LARGE:
  case ErrorDiskQuotaExceeded:
    return TErrorKind::DiskFull;
  case ERROR_ALREADY_EXISTS:
  case ERROR_FILE_EXISTS:
    return TErrorKind::Exists;
  case ERROR_NOT_SUPPORTED:
  case ERROR_INVALID_FUNCTION:
  case ERROR_CALL_NOT_IMPLEMENTED:
    return TErrorKind::NotSupported;
  case ERROR_LOCK_VIOLATION:
    return TErrorKind::Busy;
  // A sharing violation (another program holds the file open without
  // sharing it) is Other: it is told by its number.
  default:
    return TErrorKind::Other;
  }
}

int ErrorOf(TErrorKind Kind) noexcept
{
  switch (Kind) {
  case TErrorKind::None:
    return 0;
  // No call of Windows is interrupted to be made again.
  case TErrorKind::Interrupted:
    return ERROR_OPERATION_ABORTED;
  case TErrorKind::FileNotFound:
    return ERROR_FILE_NOT_FOUND;
  case TErrorKind::PathNotFound:
    return ERROR_PATH_NOT_FOUND;
  case TErrorKind::TooManyOpenFiles:
    return ERROR_TOO_MANY_OPEN_FILES;
  case TErrorKind::AccessDenied:
    return ERROR_ACCESS_DENIED;
  case TErrorKind::LinkLoop:
    return ERROR_CANT_RESOLVE_FILENAME;
  case TErrorKind::ReadOnlyFileSystem:
    return ERROR_WRITE_PROTECT;
  case TErrorKind::DiskFull:
    return ERROR_DISK_FULL;
  case TErrorKind::Exists:
    return ERROR_FILE_EXISTS;
  case TErrorKind::NotSupported:
    return ERROR_NOT_SUPPORTED;
  case TErrorKind::Busy:
    return ERROR_LOCK_VIOLATION;
  case TErrorKind::Other:
    break;
  }
  return ERROR_IO_DEVICE;
}

namespace Platform {

int Open(const std::string &Name, TOpenMode Mode, int &Handle) noexcept
{
  Handle = NoHandle;
  if (IsDeviceName(Name))
    return ERROR_ACCESS_DENIED;
  const std::wstring Path = SystemPath(Name);
  // A folder or a read-only file is refused before the open as well; the
  // check of the open handle is the one that binds.
  const bool Check = Mode == TOpenMode::Check;
  const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES &&
      (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | (Check ? 0 : FILE_ATTRIBUTE_READONLY))) != 0)
    return ERROR_ACCESS_DENIED;
  // Shared for reading and writing with other programs; one that holds the
  // file without sharing gives ERROR_SHARING_VIOLATION. OPEN_ALWAYS, never
  // CREATE_ALWAYS: a file that exists keeps its bytes until they are written
  // over, and its identity, attributes, security and hard links throughout.
  const HANDLE Opened = ::CreateFileW(
      Path.c_str(), Check ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      Mode == TOpenMode::WriteCreate ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Opened == INVALID_HANDLE_VALUE)
    return LastError();
  TStatus Status;
  int Error = StatusOfHandle(Opened, Status);
  if (Error == 0 && (Status.Kind != TFileKind::Regular || (!Status.Writable && !Check)))
    Error = ERROR_ACCESS_DENIED;
  if (Error != 0) {
    ::CloseHandle(Opened);
    return Error;
  }
  return Adopt(Opened, Handle);
}

int OpenListed(TFolderHandle Folder, const std::string &LastName, TOpenMode Mode, int &Handle, TStatus &Status) noexcept
{
  Handle = NoHandle;
  Status = TStatus{};
  if (IsDeviceLastName(LastName))
    return ERROR_ACCESS_DENIED;
  // The entry itself (a reparse point is opened, never followed), shared as
  // Open shares a file, and never a folder.
  const bool Check = Mode == TOpenMode::Check;
  HANDLE Entry = INVALID_HANDLE_VALUE;
  int Error = OpenEntry(Folder, LastName, Check ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, 0, nullptr, Entry);
  if (Error != 0 && Error != ERROR_FILE_NOT_FOUND && Error != ERROR_PATH_NOT_FOUND) {
    // Refused: looked at without its bytes, to tell a folder or a link (a
    // folder's link is refused as a folder) from a file that may not be
    // opened.
    TStatus Looked;
    if (OpenEntry(Folder, LastName, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  FILE_OPEN, FILE_OPEN_REPARSE_POINT, 0, nullptr, Entry) == 0) {
      const int LookError = StatusOfHandle(Entry, Looked);
      ::CloseHandle(Entry);
      if (LookError == 0 && Looked.Kind != TFileKind::Regular) {
        Status = Looked;
        return 0;
      }
    }
    return Error;
  }
  if (Error != 0)
    return Error;
  Error = StatusOfHandle(Entry, Status);
  if (Error != 0 || Status.Kind != TFileKind::Regular) {
    ::CloseHandle(Entry);
    return Error;
  }
  return Adopt(Entry, Handle);
}

bool MayWrite(int) noexcept
{
  // What a file's security allows is told by the open for writing alone.
  return true;
}

int StatusOf(int Handle, TStatus &Status) noexcept
{
  return StatusOfHandle(SystemHandle(Handle), Status);
}

int StatusOfName(const std::string &Name, TStatus &Status) noexcept
{
  if (IsDeviceName(Name)) {
    Status = TStatus{};
    Status.Kind = TFileKind::Other;
    return 0;
  }
  const HANDLE Named =
      ::CreateFileW(SystemPath(Name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Named == INVALID_HANDLE_VALUE)
    return LastError();
  const int Error = StatusOfHandle(Named, Status);
  ::CloseHandle(Named);
  return Error;
}

int Close(int Handle) noexcept
{
  if (Handle < 0)
    return 0;
  return ::_close(Handle) == 0 ? 0 : ERROR_INVALID_HANDLE;
}

// CloseHandle reports no delayed write error on Windows; a flush does
// (network file systems that write behind).
int CloseCopyOf(int Handle) noexcept
{
  // A write that fails late fails on a network share (the redirector writes
  // behind); only a flush shows it, and a local disk is not made to wait.
  FILE_REMOTE_PROTOCOL_INFO Remote{};
  if (!::GetFileInformationByHandleEx(SystemHandle(Handle), FileRemoteProtocolInfo, &Remote, sizeof Remote))
    return 0;
  return ::FlushFileBuffers(SystemHandle(Handle)) ? 0 : LastError();
}

int ReadAt(int Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, std::size_t &Read) noexcept
{
  Read = 0;
  Count = std::min(Count, MaxRequest);
  OVERLAPPED Position = At(Offset);
  DWORD Got = 0;
  if (!::ReadFile(SystemHandle(Handle), Buffer, static_cast<DWORD>(Count), &Got, &Position)) {
    const DWORD Error = ::GetLastError();
    return Error == ERROR_HANDLE_EOF ? 0 : static_cast<int>(Error);
  }
  Read = Got;
  return 0;
}

int WriteAt(int Handle, const char *Bytes, std::size_t Count, std::uint64_t Offset, std::size_t &Written) noexcept
{
  Written = 0;
  OVERLAPPED Position = At(Offset);
  DWORD Put = 0;
  if (!::WriteFile(SystemHandle(Handle), Bytes, static_cast<DWORD>(std::min(Count, MaxRequest)), &Put, &Position))
    return LastError();
  Written = Put;
  return 0;
}

int ReadStreamSome(int Handle, char *Buffer, std::size_t Count, std::size_t &Read) noexcept
{
  Read = 0;
  DWORD Got = 0;
  if (!::ReadFile(SystemHandle(Handle), Buffer, static_cast<DWORD>(std::min(Count, MaxRequest)), &Got, nullptr)) {
    // The writer closed its end of the pipe: the end of the input.
    const DWORD Error = ::GetLastError();
    return Error == ERROR_BROKEN_PIPE || Error == ERROR_HANDLE_EOF ? 0 : static_cast<int>(Error);
  }
  Read = Got;
  return 0;
}

int WriteStreamSome(int Handle, const char *Bytes, std::size_t Count, std::size_t &Written) noexcept
{
  Written = 0;
  DWORD Put = 0;
  if (!::WriteFile(SystemHandle(Handle), Bytes, static_cast<DWORD>(std::min(Count, MaxRequest)), &Put, nullptr))
    return LastError();
  Written = Put;
  return 0;
}

namespace {

int MoveEnd(HANDLE Handle, std::uint64_t Length) noexcept
{
  FILE_END_OF_FILE_INFO End{};
  End.EndOfFile.QuadPart = static_cast<LONGLONG>(Length);
  return ::SetFileInformationByHandle(Handle, FileEndOfFileInfo, &End, sizeof End) ? 0 : LastError();
}

} // namespace

int SetLength(int Handle, std::uint64_t Length) noexcept
{
  return MoveEnd(SystemHandle(Handle), Length);
}

// Moving the end of a file allocates the space up to it (files are not
// sparse unless asked to be), so a full disk shows here.
int Allocate(int Handle, std::uint64_t Length) noexcept
{
  const HANDLE File = SystemHandle(Handle);
  LARGE_INTEGER Size{};
  if (!::GetFileSizeEx(File, &Size))
    return LastError();
  if (static_cast<std::uint64_t>(Size.QuadPart) >= Length)
    return 0;
  return MoveEnd(File, Length);
}

// Windows has no copy between two open files inside the system (CopyFile
// works on names): the layer copies through memory.
int CopyInside(int From, std::uint64_t In, int To, std::uint64_t Out, std::size_t Count, std::size_t &Copied) noexcept
{
  (void)From;
  (void)In;
  (void)To;
  (void)Out;
  (void)Count;
  Copied = 0;
  return ERROR_NOT_SUPPORTED;
}

// Block cloning (ReFS only) is left out: NotSupported.
int Clone(int From, int To) noexcept
{
  (void)From;
  (void)To;
  return ERROR_NOT_SUPPORTED;
}

int Flush(int Handle) noexcept
{
  return ::FlushFileBuffers(SystemHandle(Handle)) ? 0 : LastError();
}

// A Status whose time is not known (Modified[1] below 0) sets nothing.
int SetModified(int Handle, const TStatus &Status) noexcept
{
  if (Status.Modified[1] < 0)
    return 0;
  const auto Ticks = static_cast<std::uint64_t>(Status.Modified[0]);
  const FILETIME Modified{static_cast<DWORD>(Ticks), static_cast<DWORD>(Ticks >> 32)};
  return ::SetFileTime(SystemHandle(Handle), nullptr, nullptr, &Modified) ? 0 : LastError();
}

// Holes are not looked for: the data is taken to reach Length.
int FirstHole(int Handle, std::uint64_t Offset, std::uint64_t Length, std::uint64_t &Hole) noexcept
{
  (void)Handle;
  (void)Offset;
  Hole = Length;
  return 0;
}

// Windows' byte-range locks belong to a handle: a second open of the file,
// in this process too, meets the lock as a run in another process does.
int Lock(int Handle) noexcept
{
  return LockRun(SystemHandle(Handle));
}

void Unlock(int Handle) noexcept
{
  OVERLAPPED Position = At(LockOffset);
  ::UnlockFileEx(SystemHandle(Handle), 0, 1, 0, &Position);
}

// The path GetFinalPathNameByHandleW gives for the file Name leads to, or
// the full path of Name as it stands when it cannot be opened (or names a
// device, which is never opened).
std::string FinalPath(const std::string &Name)
{
  if (IsDeviceName(Name))
    return FullPathName(Name);
  const HANDLE Handle =
      ::CreateFileW(SystemPath(Name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return FullPathName(Name);
  std::wstring Path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length = ::GetFinalPathNameByHandleW(Handle, Path.data(), static_cast<DWORD>(Path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Length == 0)
      break;
    if (Length < Path.size()) {
      Path.resize(Length);
      ::CloseHandle(Handle);
      // Without the "\\?\" or "\\?\UNC\" the call puts before it.
      return FullPathName(Utf8Text(Path));
    }
    Path.resize(Length);
  }
  ::CloseHandle(Handle);
  return FullPathName(Name);
}

// Whether a name leads through a link is not told without opening it.
bool IsPlainPath(const std::string &Name) noexcept
{
  (void)Name;
  return false;
}

int MakeFolder(const std::string &Name) noexcept
{
  if (IsDeviceName(Name))
    return ERROR_ACCESS_DENIED;
  return ::CreateDirectoryW(SystemPath(Name).c_str(), nullptr) ? 0 : LastError();
}

// Without FILE_SHARE_DELETE: while it is held, nobody renames or removes
// the folder, so that its entries stay the ones worked on.
int OpenFolder(const std::string &Name, TFolderHandle &Folder) noexcept
{
  Folder = NoFolder;
  if (IsDeviceName(Name))
    return ERROR_DIRECTORY;
  const HANDLE Handle =
      ::CreateFileW(SystemPath(Name).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return LastError();
  BY_HANDLE_FILE_INFORMATION Information{};
  if (!::GetFileInformationByHandle(Handle, &Information) ||
      (Information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(Handle);
    return ERROR_DIRECTORY;
  }
  Folder = TFolderHandle{reinterpret_cast<intptr_t>(Handle)};
  return 0;
}

int StatusIn(TFolderHandle Folder, const std::string &LastName, TStatus &Status) noexcept
{
  HANDLE Entry = INVALID_HANDLE_VALUE;
  if (const int Error =
          OpenEntry(Folder, LastName, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    FILE_OPEN, FILE_OPEN_REPARSE_POINT, 0, nullptr, Entry))
    return Error;
  const int Error = StatusOfHandle(Entry, Status);
  ::CloseHandle(Entry);
  return Error;
}

// Shared for reading only: while it is open, nobody else writes, renames or
// removes what was found.
int OpenIn(TFolderHandle Folder, const std::string &LastName, int &Handle) noexcept
{
  Handle = NoHandle;
  HANDLE Entry = INVALID_HANDLE_VALUE;
  if (const int Error = OpenEntry(Folder, LastName, GENERIC_READ | DELETE, FILE_SHARE_READ, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, 0, nullptr, Entry))
    return Error;
  return Adopt(Entry, Handle);
}

// A folder's entries cannot be flushed through a handle that may only read
// it, and Win32 has no other way.
int FlushFolder(TFolderHandle Folder) noexcept
{
  (void)Folder;
  return ERROR_NOT_SUPPORTED;
}

int CloseFolder(TFolderHandle Folder) noexcept
{
  if (Folder == NoFolder)
    return 0;
  return ::CloseHandle(SystemHandle(Folder)) ? 0 : LastError();
}

// Hidden, shared for reading only, and marked for deletion at once: until
// Publish takes the mark away, the file vanishes with its last handle, also
// in a killed process.
int CreateNameless(TFolderHandle Folder, const std::string &LastName, int Like, int &Handle,
                   std::string &VisibleName) noexcept
{
  Handle = NoHandle;
  VisibleName = LastName + std::string(TemporaryJournalSuffix);
  TSecurityLike Security;
  if (const int Error = Security.Take(SystemHandle(Like)))
    return Error;
  HANDLE Created = INVALID_HANDLE_VALUE;
  if (const int Error =
          OpenEntry(Folder, VisibleName, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_HIDDEN, Security.Descriptor(), Created))
    return Error;
  if (const int Error = MarkForDeletion(Created, true)) {
    // Without the mark it would outlive the process: removed now.
    ::CloseHandle(Created);
    HANDLE Again = INVALID_HANDLE_VALUE;
    if (OpenEntry(Folder, VisibleName, DELETE, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, 0, nullptr,
                  Again) == 0)
      ::CloseHandle(Again);
    return Error;
  }
  return Adopt(Created, Handle);
}

} // namespace Platform

const bool LeavesTemporaryJournals = true;

namespace Platform {

// The mark goes first: a journal that has its name must outlive a killed
// run. A kill between the two leaves the hidden temporary file, complete.
int Publish(int Handle, TFolderHandle Folder, const std::string &LastName, const std::string &VisibleName) noexcept
{
  (void)VisibleName;
  std::wstring Wide;
  if (const int Error = EntryName(LastName, Wide))
    return Error;
  const TNtCalls &Nt = NtCalls();
  if (Nt.SetInformationFile == nullptr)
    return ERROR_NOT_SUPPORTED;
  // FILE_RENAME_INFO has the layout of ntdll's FILE_RENAME_INFORMATION.
  const std::size_t Bytes = Wide.size() * sizeof(wchar_t);
  const std::size_t Size = offsetof(FILE_RENAME_INFO, FileName) + Bytes + sizeof(wchar_t);
  auto *const Buffer = new (std::nothrow) unsigned char[Size]();
  if (Buffer == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  auto *const Rename = reinterpret_cast<FILE_RENAME_INFO *>(Buffer);
  Rename->ReplaceIfExists = FALSE;
  Rename->RootDirectory = SystemHandle(Folder);
  Rename->FileNameLength = static_cast<DWORD>(Bytes);
  std::memcpy(Rename->FileName, Wide.c_str(), Bytes);
  const HANDLE File = SystemHandle(Handle);
  int Error = MarkForDeletion(File, false);
  if (Error == 0) {
    IO_STATUS_BLOCK Result{};
    Error = ErrorOfStatus(Nt.SetInformationFile(File, &Result, Rename, static_cast<ULONG>(Size),
                                                static_cast<FILE_INFORMATION_CLASS>(FileRenameInformation)));
    if (Error != 0)
      MarkForDeletion(File, true);
  }
  delete[] Buffer;
  return Error;
}

int Unpublish(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  (void)Folder;
  (void)LastName;
  return MarkForDeletion(SystemHandle(Handle), true);
}

// Through the handle: the file removed is the one open, whatever took its
// name meanwhile. It vanishes when its last handle closes.
int RemoveOpen(int Handle, TFolderHandle Folder, const std::string &LastName) noexcept
{
  (void)Folder;
  (void)LastName;
  return MarkForDeletion(SystemHandle(Handle), true);
}

// Windows keeps no mark: wine has no reliable alternate data streams or
// extended attributes.
} // namespace Platform

const std::string_view MarkName = "user.ketra.journal";

namespace Platform {

int ReadMark(int Handle, std::string &Mark) noexcept
{
  (void)Handle;
  Mark.clear();
  return ERROR_NOT_SUPPORTED;
}

int SetMark(int Handle, const std::string &Mark) noexcept
{
  (void)Handle;
  (void)Mark;
  return ERROR_NOT_SUPPORTED;
}

int RemoveMark(int Handle) noexcept
{
  (void)Handle;
  return ERROR_NOT_SUPPORTED;
}

void BeginHold(void *Saved) noexcept
{
  (void)Saved;
  ::AcquireSRWLockExclusive(&HoldLock);
  ++Holds;
  ::ReleaseSRWLockExclusive(&HoldLock);
}

void EndHold(void *Saved) noexcept
{
  (void)Saved;
  ::AcquireSRWLockExclusive(&HoldLock);
  if (--Holds == 0 && PendingExit != 0)
    ::ExitProcess(PendingExit);
  ::ReleaseSRWLockExclusive(&HoldLock);
}

void EndBySignal(int) noexcept
{
  ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

} // namespace Platform

} // namespace Sys
