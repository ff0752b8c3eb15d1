// The file layer on Windows: the promises of FileIO.h kept with Win32 calls.
// Names are UTF-8 here and UTF-16 in the "\\?\" form at every call, so any
// name and any length works; a Handle is a C run-time descriptor over a Win32
// HANDLE. System error numbers are GetLastError's; the open's numbers 2 to 5
// and 32 are the very numbers the messages are looked up by.
#include "FileIO.h"

#include "Errors.h"
#include "FaultSeam.h"
#include "JournalRecord.h"
#include "SideBySide.h"
#include "WideNames.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <utility>

namespace {

// One request moves at most 1 GiB: ReadFile and WriteFile count in DWORDs.
constexpr std::size_t MaxRequest = std::size_t{1} << 30;

HANDLE SystemHandle(int Handle) noexcept
{
  return reinterpret_cast<HANDLE>(::_get_osfhandle(Handle));
}

// A Win32 HANDLE as a run-time descriptor (which then owns it), or -1 with
// the HANDLE closed.
int Descriptor(HANDLE Handle) noexcept
{
  const int Result = ::_open_osfhandle(reinterpret_cast<intptr_t>(Handle), _O_BINARY);
  if (Result < 0)
    ::CloseHandle(Handle);
  return Result;
}

// Closes the descriptor when an exception leaves the scope.
class TFileHandle {
public:
  explicit TFileHandle(int Handle = -1) : FHandle(Handle) {}
  TFileHandle(const TFileHandle &) = delete;
  TFileHandle &operator=(const TFileHandle &) = delete;
  ~TFileHandle()
  {
    if (FHandle >= 0)
      ::_close(FHandle);
  }

  int Get() const noexcept { return FHandle; }
  HANDLE System() const noexcept { return SystemHandle(FHandle); }
  int Release() noexcept { return std::exchange(FHandle, -1); }
  void Reset(int Handle) noexcept
  {
    if (FHandle >= 0)
      ::_close(FHandle);
    FHandle = Handle;
  }

  // Closes the descriptor and its HANDLE (CloseHandle reports no delayed
  // write error on Windows: there is nothing to look at).
  void Close() noexcept { ::_close(std::exchange(FHandle, -1)); }

private:
  int FHandle;
};

DWORD LastError() noexcept
{
  return ::GetLastError();
}

// The size of the open file, or throws EInOutError.
std::uint64_t SizeOf(HANDLE Handle)
{
  LARGE_INTEGER Size{};
  if (!::GetFileSizeEx(Handle, &Size))
    throw EInOutError(static_cast<int>(LastError()));
  return static_cast<std::uint64_t>(Size.QuadPart);
}

OVERLAPPED At(std::uint64_t Offset) noexcept
{
  OVERLAPPED Position{};
  Position.Offset = static_cast<DWORD>(Offset);
  Position.OffsetHigh = static_cast<DWORD>(Offset >> 32);
  return Position;
}

// One read of at most Count bytes at Offset; the bytes read, 0 at the end,
// or -1 with the error in Error.
long long ReadOnce(HANDLE Handle, char *Buffer, std::size_t Count, std::uint64_t Offset, DWORD &Error) noexcept
{
  Count = std::min(Count, MaxRequest);
  if (const int Fault = FileFault(TFileCall::Read, Offset, Count)) {
    Error = static_cast<DWORD>(Fault);
    return -1;
  }
  if (Count == 0)
    return 0;
  OVERLAPPED Position = At(Offset);
  DWORD Read = 0;
  if (!::ReadFile(Handle, Buffer, static_cast<DWORD>(Count), &Read, &Position)) {
    Error = LastError();
    if (Error == ERROR_HANDLE_EOF)
      return 0;
    return -1;
  }
  return Read;
}

// Reads the Count bytes at Offset into Buffer. A file that ends first raises
// "Read beyond end of file".
void ReadAt(HANDLE Handle, char *Buffer, std::size_t Count, std::uint64_t Offset)
{
  while (Count != 0) {
    DWORD Error = 0;
    const long long Read = ReadOnce(Handle, Buffer, Count, Offset, Error);
    if (Read < 0)
      throw EInOutError(static_cast<int>(Error));
    if (Read == 0)
      throw EInOutError(ioReadBeyondEnd);
    Buffer += Read;
    Count -= static_cast<std::size_t>(Read);
    Offset += static_cast<std::uint64_t>(Read);
  }
}

// Files from this size on are read in two halves side by side.
constexpr std::size_t ParallelReadSize = std::size_t{4} << 20;

// Writes all of Bytes at Offset. Returns 0 or the system error number
// (ERROR_DISK_FULL for a request that wrote nothing). Seam: whether the
// writes are the file's own (TFileCall::Write) or part of a copy that asks
// the seam itself.
DWORD WriteAllAt(HANDLE Handle, std::string_view Bytes, std::uint64_t Offset, bool Seam = true) noexcept
{
  while (!Bytes.empty()) {
    std::size_t Count = std::min(Bytes.size(), MaxRequest);
    const int Fault = Seam ? FileFault(TFileCall::Write, Offset, Count) : 0;
    DWORD Written = 0;
    if (Count != 0) {
      OVERLAPPED Position = At(Offset);
      if (!::WriteFile(Handle, Bytes.data(), static_cast<DWORD>(Count), &Written, &Position))
        return LastError();
    }
    if (Fault != 0)
      return static_cast<DWORD>(Fault);
    if (Written == 0)
      return ERROR_DISK_FULL;
    Bytes.remove_prefix(Written);
    Offset += Written;
  }
  return 0;
}

// Moves the end of the file to Length. Returns 0 or the system error number.
DWORD SetLength(HANDLE Handle, std::uint64_t Length, TFileCall Call) noexcept
{
  if (const int Fault = FileFault(Call, Length))
    return static_cast<DWORD>(Fault);
  FILE_END_OF_FILE_INFO End{};
  End.EndOfFile.QuadPart = static_cast<LONGLONG>(Length);
  if (::SetFileInformationByHandle(Handle, FileEndOfFileInfo, &End, sizeof End))
    return 0;
  // Older systems: through the file pointer.
  LARGE_INTEGER Position{};
  Position.QuadPart = static_cast<LONGLONG>(Length);
  if (::SetFilePointerEx(Handle, Position, nullptr, FILE_BEGIN) && ::SetEndOfFile(Handle))
    return 0;
  return LastError();
}

bool IsDiskFull(DWORD Error) noexcept
{
  return Error == ERROR_DISK_FULL || Error == ERROR_HANDLE_DISK_FULL || Error == ERROR_FILE_TOO_LARGE;
}

// The failure of a write that could not go on, with the old bytes back.
[[noreturn]] void ThrowWriteError(DWORD Error)
{
  if (IsDiskFull(Error))
    throw EInOutError(ioDiskFull);
  throw EWriteError();
}

// Reserves the space of a file that grows to NewLength: the end moves there
// at once, so a full disk is met before a byte has changed (the end goes
// back to OldLength then). Returns 0 or the system error number.
DWORD ReserveLength(HANDLE Handle, std::uint64_t OldLength, std::uint64_t NewLength) noexcept
{
  const DWORD Error = SetLength(Handle, NewLength, TFileCall::Reserve);
  if (Error != 0)
    SetLength(Handle, OldLength, TFileCall::Truncate);
  return Error;
}

// What a conversion may open: no folder, no device, no read-only attribute.
// Attributes as GetFileAttributesW or the open handle give them.
bool IsConvertible(DWORD Attributes) noexcept
{
  return (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY)) == 0;
}

// A name that stands for a device ("\\.\COM1", "NUL"): never opened.
bool IsDeviceName(const std::wstring &Path) noexcept
{
  return Path.starts_with(L"\\\\.\\");
}

// Checks the open file: a file on a disk with the attributes of a convertible
// one. Returns 0 or the error to refuse it with.
DWORD CheckOpenFile(HANDLE Handle) noexcept
{
  if (::GetFileType(Handle) != FILE_TYPE_DISK)
    return ERROR_ACCESS_DENIED;
  BY_HANDLE_FILE_INFORMATION Information{};
  if (!::GetFileInformationByHandle(Handle, &Information))
    return LastError();
  return IsConvertible(Information.dwFileAttributes) ? 0 : ERROR_ACCESS_DENIED;
}

// The lock that makes a run the only one on its file: one byte far beyond
// any end a file can have, so that it never stands in the way of a read or a
// write of the file's bytes, locked exclusively through the run's handle.
// The system frees it when the handle closes, also in a killed process.
constexpr std::uint64_t LockOffset = std::uint64_t{0x7FFFFFFF} << 32;

bool LockRun(HANDLE Handle) noexcept
{
  OVERLAPPED Position = At(LockOffset);
  return ::LockFileEx(Handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &Position);
}

// The files whose lock this process holds, by identity (volume and file
// index), with how many TConvertibleFile hold each: a run that opens its
// file once more (to read it into memory when no journal can be made) shares
// its own lock instead of meeting it. Windows' locks belong to a handle, so
// without this the run would stop at itself.
struct TFileIdentity {
  DWORD Volume = 0;
  std::uint64_t Index = 0;
  bool operator<(const TFileIdentity &Other) const noexcept
  {
    return Volume != Other.Volume ? Volume < Other.Volume : Index < Other.Index;
  }
};

SRWLOCK LockedFilesLock = SRWLOCK_INIT;
std::map<TFileIdentity, int> *LockedFiles = nullptr; // never freed: outlives every file

bool IdentityOf(HANDLE Handle, TFileIdentity &Identity) noexcept
{
  BY_HANDLE_FILE_INFORMATION Information{};
  if (!::GetFileInformationByHandle(Handle, &Information))
    return false;
  Identity = {Information.dwVolumeSerialNumber,
              (std::uint64_t{Information.nFileIndexHigh} << 32) | Information.nFileIndexLow};
  return true;
}

// Takes the run's lock on the open file, or shares it with a TConvertibleFile
// of this process that holds it. False when another process (or another
// handle outside a TConvertibleFile) holds it.
bool AcquireRunLock(HANDLE Handle)
{
  TFileIdentity Identity;
  if (!IdentityOf(Handle, Identity))
    return LockRun(Handle);
  ::AcquireSRWLockExclusive(&LockedFilesLock);
  if (LockedFiles == nullptr)
    LockedFiles = new std::map<TFileIdentity, int>;
  int &Holders = (*LockedFiles)[Identity];
  const bool Locked = Holders > 0 || LockRun(Handle);
  if (Locked)
    ++Holders;
  else
    LockedFiles->erase(Identity);
  ::ReleaseSRWLockExclusive(&LockedFilesLock);
  return Locked;
}

// Gives back what AcquireRunLock took; the lock itself goes with the handle
// that took it.
void ReleaseRunLock(HANDLE Handle) noexcept
{
  TFileIdentity Identity;
  if (!IdentityOf(Handle, Identity))
    return;
  ::AcquireSRWLockExclusive(&LockedFilesLock);
  if (LockedFiles != nullptr) {
    const auto Found = LockedFiles->find(Identity);
    if (Found != LockedFiles->end() && --Found->second == 0)
      LockedFiles->erase(Found);
  }
  ::ReleaseSRWLockExclusive(&LockedFilesLock);
}

// Opens the existing file FileName for conversion: read and write access,
// shared for reading and writing with others as the old program did (so one
// that holds it unshared gives error 32, a sharing violation). Throws
// EInOutError with the system's number.
HANDLE OpenForConversion(const std::string &FileName)
{
  const std::wstring Path = SystemPath(FileName);
  if (IsDeviceName(Path))
    throw EInOutError(ioAccessDenied);
  // Refused before the open, so that a byte is never read of it; the check
  // after the open is the one that binds.
  const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && !IsConvertible(Attributes))
    throw EInOutError(ioAccessDenied);
  if (const int Fault = FileFault(TFileCall::Open))
    throw EInOutError(Fault);
  const HANDLE Handle = ::CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    throw EInOutError(static_cast<int>(LastError()));
  if (const DWORD Error = CheckOpenFile(Handle)) {
    ::CloseHandle(Handle);
    throw EInOutError(static_cast<int>(Error));
  }
  return Handle;
}

} // namespace

TFileBytes ReadFileBytes(const std::string &FileName)
{
  const TConvertibleFile File(FileName);
  return ReadFileBytes(File);
}

TFileBytes ReadFileBytes(const TConvertibleFile &File)
{
  const HANDLE Handle = SystemHandle(File.Handle());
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
      ReadAt(Handle, Buffer, Count, Bytes.FSize);
    } else {
      const std::size_t Half = Count / 2;
      RunBothSideBySide([&] { ReadAt(Handle, Buffer, Half, Bytes.FSize); },
                        [&] { ReadAt(Handle, Buffer + Half, Count - Half, Bytes.FSize + Half); });
    }
    Bytes.FSize = static_cast<std::size_t>(Size);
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
  const HANDLE Stream = SystemHandle(Handle);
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
    const auto Count = static_cast<DWORD>(std::min(Bytes.FBlock.capacity() - Bytes.FSize, MaxRequest));
    DWORD Read = 0;
    if (!::ReadFile(Stream, Bytes.FBlock.data() + Bytes.FSize, Count, &Read, nullptr)) {
      // The writer closed its end of the pipe: the end of the input.
      if (LastError() == ERROR_BROKEN_PIPE || LastError() == ERROR_HANDLE_EOF)
        return Bytes;
      throw EInOutError(static_cast<int>(LastError()));
    }
    if (Read == 0)
      return Bytes;
    Bytes.FSize += Read;
  }
}

void WriteStream(int Handle, std::string_view Bytes)
{
  const HANDLE Stream = SystemHandle(Handle);
  while (!Bytes.empty()) {
    DWORD Written = 0;
    if (!::WriteFile(Stream, Bytes.data(), static_cast<DWORD>(std::min(Bytes.size(), MaxRequest)), &Written, nullptr) ||
        Written == 0)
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
  ReadAt(SystemHandle(FHandle), Buffer, Count, Offset);
  return std::string_view(Buffer, Count);
}

TConvertibleFile::TConvertibleFile(const std::string &FileName)
{
  TFileHandle File(Descriptor(OpenForConversion(FileName)));
  if (File.Get() < 0)
    throw EInOutError(ioTooManyOpenFiles);
  if (!AcquireRunLock(File.System()))
    throw EFileBusy(FileName);
  try {
    FSize = SizeOf(File.System());
  } catch (...) {
    ReleaseRunLock(File.System());
    throw;
  }
  FHandle = File.Release();
}

TConvertibleFile::~TConvertibleFile()
{
  ReleaseRunLock(SystemHandle(FHandle));
  ::_close(FHandle);
}

bool TConvertibleFile::HasName(const std::string &FileName) const noexcept
{
  const HANDLE Named =
      ::CreateFileW(SystemPath(FileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Named == INVALID_HANDLE_VALUE)
    return false;
  TFileIdentity ByName;
  TFileIdentity Open;
  const bool Same = IdentityOf(Named, ByName) && IdentityOf(SystemHandle(FHandle), Open) &&
                    ByName.Volume == Open.Volume && ByName.Index == Open.Index;
  ::CloseHandle(Named);
  return Same;
}

std::uint64_t TConvertibleFile::CurrentSize() const
{
  return SizeOf(SystemHandle(FHandle));
}

namespace {

// The last name of Path.
std::string_view LastName(std::string_view Path)
{
  const std::size_t Separator = Path.find_last_of("\\/");
  return Separator == std::string_view::npos ? Path : Path.substr(Separator + 1);
}

// The full path of the file FileName really is (symbolic links and junctions
// on the way followed), or its full path as it stands when it cannot be
// opened; UTF-8, without the "\\?\" prefix.
std::string FinalPath(const std::string &FileName)
{
  const HANDLE Handle =
      ::CreateFileW(SystemPath(FileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle != INVALID_HANDLE_VALUE) {
    std::wstring Path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD Length = ::GetFinalPathNameByHandleW(Handle, Path.data(), static_cast<DWORD>(Path.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (Length == 0)
        break;
      if (Length < Path.size()) {
        Path.resize(Length);
        ::CloseHandle(Handle);
        return FullPathName(Utf8Text(Path));
      }
      Path.resize(Length);
    }
    ::CloseHandle(Handle);
  }
  return FullPathName(FileName);
}

// CopyBytes' answer for a source that ended before Size bytes.
constexpr DWORD SourceEnded = 0xFFFFFFFF;

// Copies the first Size bytes of From over the start of To, through a
// buffer. Returns 0, the system error number, or SourceEnded.
DWORD CopyBytes(HANDLE From, HANDLE To, std::uint64_t Size) noexcept
{
  constexpr std::size_t BufferSize = std::size_t{1} << 20;
  char *const Buffer = new (std::nothrow) char[BufferSize];
  if (Buffer == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  DWORD Result = 0;
  for (std::uint64_t Offset = 0; Offset < Size && Result == 0;) {
    std::size_t Step = static_cast<std::size_t>(std::min<std::uint64_t>(Size - Offset, BufferSize));
    if (const int Fault = FileFault(TFileCall::JournalCopy, Offset, Step)) {
      Result = static_cast<DWORD>(Fault);
      break;
    }
    DWORD Error = 0;
    const long long Read = ReadOnce(From, Buffer, Step, Offset, Error);
    if (Read < 0) {
      Result = Error;
    } else if (Read == 0) {
      Result = SourceEnded;
    } else {
      Result = WriteAllAt(To, std::string_view(Buffer, static_cast<std::size_t>(Read)), Offset, false);
      Offset += static_cast<std::uint64_t>(Read);
    }
  }
  delete[] Buffer;
  return Result;
}

// Marks the open file for deletion when its last handle closes (Delete), or
// takes the mark away. Needs DELETE access.
bool MarkForDeletion(HANDLE Handle, bool Delete) noexcept
{
  FILE_DISPOSITION_INFO Disposition{};
  Disposition.DeleteFile = Delete ? TRUE : FALSE;
  return ::SetFileInformationByHandle(Handle, FileDispositionInfo, &Disposition, sizeof Disposition);
}

// Gives the open file the name NewName (a full path in the "\\?\" form),
// never over an existing file. Returns 0 or the system error number.
DWORD RenameOpenFile(HANDLE Handle, const std::wstring &NewName) noexcept
{
  const std::size_t Bytes = NewName.size() * sizeof(wchar_t);
  const std::size_t Size = offsetof(FILE_RENAME_INFO, FileName) + Bytes + sizeof(wchar_t);
  auto *const Buffer = new (std::nothrow) unsigned char[Size]();
  if (Buffer == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  auto *const Rename = reinterpret_cast<FILE_RENAME_INFO *>(Buffer);
  Rename->ReplaceIfExists = FALSE;
  Rename->RootDirectory = nullptr;
  Rename->FileNameLength = static_cast<DWORD>(Bytes);
  std::memcpy(Rename->FileName, NewName.c_str(), Bytes);
  const DWORD Result =
      ::SetFileInformationByHandle(Handle, FileRenameInfo, Rename, static_cast<DWORD>(Size)) ? 0 : LastError();
  delete[] Buffer;
  return Result;
}

bool IsNotFound(DWORD Error) noexcept
{
  return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
}

} // namespace

namespace {

// The hash of the first Size bytes of the open file. Returns 0, the system
// error number, or SourceEnded.
DWORD HashOf(HANDLE Handle, std::uint64_t Size, std::uint64_t &Hash) noexcept
{
  constexpr std::size_t BufferSize = std::size_t{1} << 20;
  char *const Buffer = new (std::nothrow) char[BufferSize];
  if (Buffer == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  TByteHash Bytes;
  DWORD Result = 0;
  for (std::uint64_t Offset = 0; Offset < Size;) {
    DWORD Error = 0;
    const long long Read = ReadOnce(
        Handle, Buffer, static_cast<std::size_t>(std::min<std::uint64_t>(Size - Offset, BufferSize)), Offset, Error);
    if (Read <= 0) {
      Result = Read < 0 ? Error : SourceEnded;
      break;
    }
    Bytes.Add(std::string_view(Buffer, static_cast<std::size_t>(Read)));
    Offset += static_cast<std::uint64_t>(Read);
  }
  delete[] Buffer;
  Hash = Bytes.Value();
  return Result;
}

// Reads the record at the end of the journal open as Handle, of JournalSize
// bytes. False when it has none.
bool ReadRecord(HANDLE Handle, std::uint64_t JournalSize, TJournalRecord &Record)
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
  return Record.FileName.find_first_of("/\\") == std::string::npos && Record.FileName != "." && Record.FileName != "..";
}

enum class TJournalState { None, Ours, OtherFile, Foreign };

struct TInspection {
  TJournalState State = TJournalState::None;
  std::string Reason;
  TJournalRecord Record;
};

// Looks at what lies under JournalName, for the file File (or whatever file
// its record names, without File), leaving it open as Journal (with DELETE
// access, for the restore) when it is a journal. With CheckBytes the
// journal's bytes are compared with its record too. Throws Exception when it
// cannot be told. Windows has no owner to compare in the POSIX sense (the
// folder's security decides who may put a file there); links, reparse
// points and the record are checked.
TInspection InspectJournal(const std::string &JournalName, const TFileIdentity *File, bool CheckBytes,
                           TFileHandle &Journal)
{
  TInspection Inspection;
  const std::wstring Path = SystemPath(JournalName);
  const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    if (IsNotFound(LastError()))
      return Inspection;
    throw Exception("Cannot look for the journal \"" + JournalName +
                    "\": " + SystemErrorText(static_cast<int>(LastError())));
  }
  Inspection.State = TJournalState::Foreign;
  if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    Inspection.Reason = "a symbolic link or junction, not a journal";
    return Inspection;
  }
  if ((Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    Inspection.Reason = "no regular file, not a journal";
    return Inspection;
  }
  const HANDLE Handle = ::CreateFileW(Path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    throw Exception("Cannot open the journal \"" + JournalName +
                    "\": " + SystemErrorText(static_cast<int>(LastError())));
  Journal.Reset(Descriptor(Handle));
  BY_HANDLE_FILE_INFORMATION Information{};
  if (Journal.Get() < 0 || !::GetFileInformationByHandle(Handle, &Information))
    throw Exception("Cannot open the journal \"" + JournalName + "\"");
  if (::GetFileType(Handle) != FILE_TYPE_DISK ||
      (Information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    Inspection.Reason = "no regular file, not a journal";
    return Inspection;
  }
  if (Information.nNumberOfLinks != 1) {
    Inspection.Reason =
        "a file with " + std::to_string(Information.nNumberOfLinks) + " names (a hard link), not a journal";
    return Inspection;
  }
  const std::uint64_t Size = (std::uint64_t{Information.nFileSizeHigh} << 32) | Information.nFileSizeLow;
  if (!ReadRecord(Handle, Size, Inspection.Record)) {
    Inspection.Reason = "no complete journal (it has no record of its file: not made by Ketra, or by a run that "
                        "stopped before it changed the file)";
    return Inspection;
  }
  if (File != nullptr && (Inspection.Record.Device != File->Volume || Inspection.Record.Inode != File->Index)) {
    Inspection.State = TJournalState::OtherFile;
    Inspection.Reason = "the journal of another file (its record names file index " +
                        std::to_string(Inspection.Record.Inode) + ", not this file)";
    return Inspection;
  }
  if (CheckBytes) {
    std::uint64_t Hash = 0;
    if (HashOf(Handle, Inspection.Record.Size, Hash) != 0 || Hash != Inspection.Record.Hash) {
      Inspection.Reason = "damaged (its bytes do not match its record)";
      return Inspection;
    }
  }
  Inspection.State = TJournalState::Ours;
  return Inspection;
}

// The identity of the open file. Throws EInOutError.
TFileIdentity IdentityOfFile(HANDLE Handle)
{
  TFileIdentity Identity;
  if (!IdentityOf(Handle, Identity))
    throw EInOutError(static_cast<int>(LastError()));
  return Identity;
}

// The folder part of a full name, with its separator.
std::string FolderPartOf(const std::string &Path)
{
  return Path.substr(0, Path.size() - LastName(Path).size());
}

} // namespace

std::string JournalNameOf(const std::string &FileName)
{
  const std::string Path = FinalPath(FileName);
  const std::string_view Name = LastName(Path);
  const std::string_view Folder = std::string_view(Path).substr(0, Path.size() - Name.size());
  return std::string(Folder.empty() ? ".\\" : Folder) + JournalLastName(Name);
}

bool IsJournalName(const std::string &FileName)
{
  return IsJournalLastName(LastName(FinalPath(FileName)));
}

// Windows keeps no mark on the file: wine has no reliable alternate data
// streams or extended attributes, so a run through a hard link in another
// folder does not see the journal (the lock still stops it while the run
// lives).
void CheckNoJournal(const TConvertibleFile &File, const std::string &FileName, const std::string &JournalName)
{
  const TFileIdentity Identity = IdentityOfFile(SystemHandle(File.Handle()));
  TFileHandle Journal;
  const TInspection Inspection = InspectJournal(JournalName, &Identity, false, Journal);
  if (Inspection.State == TJournalState::None)
    return;
  if (Inspection.State == TJournalState::Ours)
    throw EJournalFound(FileName, JournalName);
  throw EForeignJournal(JournalName, Inspection.Reason);
}

TJournal::~TJournal()
{
  Release();
}

void TJournal::Release() noexcept
{
  // A journal never published is marked for deletion since its creation:
  // closing its handle removes it.
  if (FHandle >= 0)
    ::_close(FHandle);
  FHandle = -1;
}

int TJournal::Prepare(const std::string &JournalName, int Source, std::uint64_t Size, std::string_view)
{
  // Bytes already held are copied again inside the system all the same.
  FName = JournalName;
  FSize = Size;
  // Created hidden under a temporary name beside the journal's, and marked
  // for deletion at once: until Publish takes the mark away, a killed run
  // leaves nothing behind, as with a nameless file.
  const std::wstring Temporary = SystemPath(JournalName + "." + std::to_string(::GetCurrentProcessId()) + ".tmp");
  const HANDLE Handle = ::CreateFileW(Temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    return static_cast<int>(LastError());
  if (!MarkForDeletion(Handle, true)) {
    const DWORD Error = LastError();
    ::CloseHandle(Handle);
    ::DeleteFileW(Temporary.c_str());
    return static_cast<int>(Error);
  }
  FHandle = Descriptor(Handle);
  if (FHandle < 0)
    return ERROR_TOO_MANY_OPEN_FILES;
  // The whole length first, so that a full disk is found before the copy.
  DWORD Error = SetLength(Handle, Size, TFileCall::JournalCopy);
  if (Error == 0)
    Error = CopyBytes(SystemHandle(Source), Handle, Size);
  if (Error == 0)
    Error = HashOf(Handle, Size, FHash);
  if (Error == 0)
    return 0;
  // A journal that cannot be made gives its space back at once.
  Release();
  if (Error == SourceEnded)
    throw EInOutError(ioReadBeyondEnd);
  return static_cast<int>(Error);
}

int TJournal::Publish(const TConvertibleFile &File, const std::string &FileName, bool Sync)
{
  const HANDLE Handle = SystemHandle(FHandle);
  TFileIdentity Identity;
  if (!IdentityOf(SystemHandle(File.Handle()), Identity)) {
    const DWORD Error = LastError();
    Release();
    return static_cast<int>(Error);
  }
  TJournalRecord Record;
  Record.Device = Identity.Volume;
  Record.Inode = Identity.Index;
  Record.Size = FSize;
  Record.Hash = FHash;
  Record.FileName = std::string(LastName(FinalPath(FileName)));
  DWORD Error = WriteAllAt(Handle, EncodeJournalRecord(Record), FSize, false);
  if (Error == 0 && Sync && !::FlushFileBuffers(Handle))
    Error = LastError();
  if (Error == 0)
    Error = static_cast<DWORD>(FileFault(TFileCall::Publish));
  if (Error != 0) {
    Release();
    return static_cast<int>(Error);
  }
  // The mark goes first: a journal that has its name must outlive a killed
  // run. A kill between the two leaves the hidden temporary file, complete.
  if (!MarkForDeletion(Handle, false)) {
    Error = LastError();
    Release();
    return static_cast<int>(Error);
  }
  Error = RenameOpenFile(Handle, SystemPath(FName));
  if (Error != 0) {
    MarkForDeletion(Handle, true);
    Release();
    if (Error == ERROR_ALREADY_EXISTS || Error == ERROR_FILE_EXISTS)
      throw EJournalFound(FileName, FName);
    return static_cast<int>(Error);
  }
  // A rename is in the folder once the system says so; flushing a folder is
  // not a Win32 operation.
  FFileName = FileName;
  FPublished = true;
  FSync = Sync;
  return 0;
}

void TJournal::Remove(const TConvertibleFile &File)
{
  // The new bytes are on the disk before the old ones go.
  if (FSync && !::FlushFileBuffers(SystemHandle(File.Handle())))
    throw ERestoreFailed(FFileName, FName);
  // Through the handle: the file removed is the journal this run made, even
  // if something else took its name meanwhile.
  const int Fault = FileFault(TFileCall::Remove);
  if (Fault != 0 || !MarkForDeletion(SystemHandle(FHandle), true))
    throw Exception("Cannot remove the journal \"" + FName +
                    "\": " + SystemErrorText(Fault != 0 ? Fault : static_cast<int>(LastError())));
  Release();
  FPublished = false;
}

void TJournal::Discard(const TConvertibleFile &File) noexcept
{
  (void)File;
  if (FHandle >= 0)
    MarkForDeletion(SystemHandle(FHandle), true);
  Release();
  FPublished = false;
}

// The hold: a console control event (Ctrl+C, Ctrl+Break, the console's close,
// the session's end) that arrives while a hold lives waits on its own thread
// until the last hold ends, and then ends the process from there.
namespace {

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

} // namespace

TTerminationHold::TTerminationHold() noexcept
{
  static const bool Installed = ::SetConsoleCtrlHandler(ControlHandler, TRUE);
  (void)Installed;
  ::AcquireSRWLockExclusive(&HoldLock);
  ++Holds;
  ::ReleaseSRWLockExclusive(&HoldLock);
}

TTerminationHold::~TTerminationHold()
{
  ::AcquireSRWLockExclusive(&HoldLock);
  if (--Holds == 0 && PendingExit != 0)
    ::ExitProcess(PendingExit);
  ::ReleaseSRWLockExclusive(&HoldLock);
}

void RestoreFile(const std::string &FileName)
{
  std::string Target = FileName;
  std::string JournalName;
  if (IsJournalName(FileName)) {
    // The journal itself: its file is the one its record names, beside it.
    JournalName = FullPathName(FileName);
    TFileHandle Journal;
    const TInspection Inspection = InspectJournal(JournalName, nullptr, false, Journal);
    if (Inspection.State == TJournalState::None)
      throw Exception("No journal \"" + JournalName + "\" to restore from");
    if (Inspection.State != TJournalState::Ours)
      throw EForeignJournal(JournalName, Inspection.Reason);
    Target = FolderPartOf(JournalName) + Inspection.Record.FileName;
  }

  const TTerminationHold Hold;
  // OPEN_EXISTING: the bytes go back into the file that was converted,
  // never into a new one.
  const std::wstring Path = SystemPath(Target);
  if (IsDeviceName(Path))
    throw EFCreateError(Target, ERROR_ACCESS_DENIED);
  const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
  // Read-only stays read-only, as for a conversion.
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_READONLY) != 0)
    throw EInOutError(ioAccessDenied);
  const HANDLE FileHandle =
      ::CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (FileHandle == INVALID_HANDLE_VALUE)
    throw EFCreateError(Target, static_cast<int>(LastError()));
  TFileHandle File(Descriptor(FileHandle));
  if (File.Get() < 0)
    throw EInOutError(ioTooManyOpenFiles);
  if (const DWORD Error = CheckOpenFile(FileHandle))
    throw EFCreateError(Target, static_cast<int>(Error));
  // A run that is alive holds the lock: its journal is not to be touched.
  if (!LockRun(FileHandle))
    throw EFileBusy(Target);

  if (JournalName.empty())
    JournalName = JournalNameOf(Target);
  const TFileIdentity Identity = IdentityOfFile(FileHandle);
  TFileHandle Journal;
  const TInspection Inspection = InspectJournal(JournalName, &Identity, true, Journal);
  if (Inspection.State == TJournalState::None)
    throw Exception("No journal \"" + JournalName + "\" to restore from");
  if (Inspection.State != TJournalState::Ours)
    throw EForeignJournal(JournalName, Inspection.Reason);
  const std::uint64_t Size = Inspection.Record.Size;
  if (CopyBytes(Journal.System(), FileHandle, Size) != 0 || SetLength(FileHandle, Size, TFileCall::Truncate) != 0)
    throw EWriteError();
  if (!::FlushFileBuffers(FileHandle))
    throw EWriteError();
  File.Close();
  // Through the journal's own handle: the file removed is the journal read.
  if (!MarkForDeletion(Journal.System(), true))
    throw Exception("Cannot remove the journal \"" + JournalName +
                    "\": " + SystemErrorText(static_cast<int>(LastError())));
}

TFileRewriter::TFileRewriter(const std::string &FileName, std::string_view OldBytes, std::uint64_t NewLength)
    : FFileName(FileName), FOldBytes(OldBytes)
{
  const std::wstring Path = SystemPath(FileName);
  if (IsDeviceName(Path))
    throw EFCreateError(FileName, ERROR_ACCESS_DENIED);
  const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && !IsConvertible(Attributes))
    throw EFCreateError(FileName, ERROR_ACCESS_DENIED);
  if (const int Fault = FileFault(TFileCall::Open))
    throw EFCreateError(FileName, Fault);
  // OPEN_ALWAYS, never CREATE_ALWAYS: the file keeps its bytes until the new
  // ones are written over them, and its identity, attributes, security and
  // hard links throughout.
  const HANDLE Handle = ::CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    throw EFCreateError(FileName, static_cast<int>(LastError()));
  TFileHandle File(Descriptor(Handle));
  if (File.Get() < 0)
    throw EFCreateError(FileName, ERROR_TOO_MANY_OPEN_FILES);
  if (const DWORD Error = CheckOpenFile(Handle))
    throw EFCreateError(FileName, static_cast<int>(Error));

  FCurrentLength = SizeOf(Handle);
  if (NewLength > FCurrentLength) {
    if (const DWORD Error = ReserveLength(Handle, FCurrentLength, NewLength))
      ThrowWriteError(Error);
    FTouched = true;
  }
  FHandle = File.Release();
}

TFileRewriter::TFileRewriter(const TConvertibleFile &File, const std::string &FileName, const TByteSource &OldBytes,
                             std::uint64_t NewLength, std::string JournalName)
    : FFileName(FileName), FOwnsHandle(false), FOldBytes(OldBytes), FJournalName(std::move(JournalName))
{
  const HANDLE Handle = SystemHandle(File.Handle());
  FCurrentLength = SizeOf(Handle);
  FReserved = FCurrentLength;
  // Put back with the old bytes: the last write time in 100 ns units.
  if (FILETIME Modified{}; ::GetFileTime(Handle, nullptr, nullptr, &Modified)) {
    FModifiedSeconds =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(Modified.dwHighDateTime) << 32) | Modified.dwLowDateTime);
    FModifiedNanoseconds = 0;
  }
  if (NewLength > FCurrentLength) {
    if (const DWORD Error = ReserveLength(Handle, FCurrentLength, NewLength))
      ThrowWriteError(Error);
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
    ::_close(Handle);
}

void TFileRewriter::Write(std::string_view Piece)
{
  if (Piece.empty())
    return;
  FTouched = true;
  if (const DWORD Error = WriteAllAt(SystemHandle(FHandle), Piece, FWritten))
    Fail(static_cast<int>(Error));
  FWritten += Piece.size();
}

void TFileRewriter::WriteAt(std::string_view Piece, std::uint64_t Offset)
{
  if (Piece.empty())
    return;
  FTouched = true;
  if (const DWORD Error = WriteAllAt(SystemHandle(FHandle), Piece, Offset))
    ThrowWriteError(Error);
}

void TFileRewriter::ReserveUpTo(std::uint64_t Length)
{
  if (Length <= FReserved)
    return;
  // Ahead by an eighth (at most 64 MiB): few reservations for a file that
  // grows, little to cut away at the end.
  const std::uint64_t Target = Length + (std::min)(Length / 8, std::uint64_t{64} << 20);
  if (const DWORD Error = ReserveLength(SystemHandle(FHandle), FReserved, Target))
    ThrowWriteError(Error);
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
    if (const DWORD Error = SetLength(SystemHandle(FHandle), FWritten, TFileCall::Truncate))
      Fail(static_cast<int>(Error));
  }
  // CloseHandle reports no delayed write error on Windows: nothing to look
  // at. A handle of the run's TConvertibleFile stays open (and locked).
  Close();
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
  ThrowWriteError(static_cast<DWORD>(Error));
}

bool TFileRewriter::Restore() noexcept
{
  // The old bytes fitted before, so they fit again.
  const HANDLE Handle = SystemHandle(FHandle);
  const bool Restored = FOldBytes.InMemory()
                            ? WriteAllAt(Handle, FOldBytes.Bytes(), 0) == 0
                            : CopyBytes(SystemHandle(FOldBytes.Handle()), Handle, FOldBytes.Size()) == 0;
  const bool Whole = SetLength(Handle, FOldBytes.Size(), TFileCall::Truncate) == 0 && Restored;
  // The same bytes with the same time: to other programs the file was never
  // touched.
  if (Whole && FModifiedNanoseconds >= 0) {
    const auto Ticks = static_cast<std::uint64_t>(FModifiedSeconds);
    const FILETIME Modified{static_cast<DWORD>(Ticks), static_cast<DWORD>(Ticks >> 32)};
    ::SetFileTime(Handle, nullptr, nullptr, &Modified);
  }
  return Whole;
}
