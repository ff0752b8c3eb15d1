// The folder listing on Windows: each folder is a handle, a subfolder is
// opened relative to its parent's handle (NtCreateFile with the parent as the
// root, the reparse point itself opened, never what it leads to), and a
// folder is read through its handle (GetFileInformationByHandleEx). A folder
// renamed or replaced by a junction after it was listed is never walked.
#include "FolderList.h"

#include "Errors.h"
#include "WideNames.h"

#include <windows.h>

#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// What a folder is opened for: its listing and its attributes, shared with
// every other program (one that deletes or renames in the tree meanwhile is
// not stopped).
constexpr ACCESS_MASK FolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE HandleOf(void *Handle)
{
  return static_cast<HANDLE>(Handle);
}

EInOutError FolderError(DWORD Error)
{
  switch (Error) {
  case ERROR_FILE_NOT_FOUND:
    return EInOutError(ioFileNotFound);
  case ERROR_PATH_NOT_FOUND:
  case ERROR_DIRECTORY:
    return EInOutError(ioPathNotFound);
  case ERROR_TOO_MANY_OPEN_FILES:
    return EInOutError(ioTooManyOpenFiles);
  case ERROR_ACCESS_DENIED:
    return EInOutError(ioAccessDenied);
  default:
    return EInOutError::Described(static_cast<int>(Error), SystemErrorText(static_cast<int>(Error)));
  }
}

// A reparse point of the tag Tag stands for another name (a symbolic link,
// a junction, and the like) when the tag says so, and also when the tag is
// not known (0): such an entry is never looked through. Others
// (deduplicated or cloud files and folders) are the entry itself.
bool IsLinkTag(DWORD Tag)
{
  return Tag == 0 || IsReparseTagNameSurrogate(Tag);
}

// What an entry with the attributes Attributes and, for a reparse point, the
// tag Tag is.
TEntryKind KindOf(DWORD Attributes, DWORD Tag)
{
  if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsLinkTag(Tag))
    return TEntryKind::Link;
  if ((Attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    return TEntryKind::Other;
  if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return TEntryKind::Folder;
  return TEntryKind::File;
}

// What the open Handle is. Throws as TFolderList does.
TEntryKind KindOfHandle(HANDLE Handle)
{
  FILE_ATTRIBUTE_TAG_INFO Information{};
  if (!::GetFileInformationByHandleEx(Handle, FileAttributeTagInfo, &Information, sizeof Information))
    throw FolderError(::GetLastError());
  return KindOf(Information.FileAttributes, Information.ReparseTag);
}

// The entry Name of the folder open as Parent, opened as itself: a reparse
// point is opened, never followed. Access and Options (FILE_DIRECTORY_FILE,
// FILE_NON_DIRECTORY_FILE or neither) are NtCreateFile's. Returns the
// handle, or INVALID_HANDLE_VALUE with the Win32 error in Error.
HANDLE OpenEntry(HANDLE Parent, const std::wstring &Name, DWORD &Error, ACCESS_MASK Access = FolderAccess,
                 ULONG Options = FILE_DIRECTORY_FILE)
{
  if (Name.empty() || Name.size() * sizeof(wchar_t) > 0xFFFE || Name.find_first_of(L"\\/") != std::wstring::npos) {
    Error = ERROR_INVALID_NAME;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING Text{};
  Text.Buffer = const_cast<wchar_t *>(Name.data());
  Text.Length = static_cast<USHORT>(Name.size() * sizeof(wchar_t));
  Text.MaximumLength = Text.Length;
  OBJECT_ATTRIBUTES Object{};
  Object.Length = sizeof Object;
  Object.RootDirectory = Parent;
  Object.ObjectName = &Text;
  Object.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK Result{};
  HANDLE Opened = nullptr;
  const NTSTATUS Status = ::NtCreateFile(&Opened, Access, &Object, &Result, nullptr, 0, ShareAll, FILE_OPEN,
                                         Options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (Status < 0) {
    Error = ::RtlNtStatusToDosError(Status);
    return INVALID_HANDLE_VALUE;
  }
  return Opened;
}

} // namespace

TFolderList::TFolderList(const std::string &FolderName)
{
  const HANDLE Handle = ::CreateFileW(SystemPath(FolderName).c_str(), FolderAccess, ShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (Handle == INVALID_HANDLE_VALUE)
    throw FolderError(::GetLastError());
  FHandle = Handle;
  BY_HANDLE_FILE_INFORMATION Information{};
  if (!::GetFileInformationByHandle(Handle, &Information)) {
    const DWORD Error = ::GetLastError();
    ::CloseHandle(Handle);
    throw FolderError(Error);
  }
  if ((Information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(Handle);
    throw EInOutError(ioPathNotFound);
  }
}

TFolderList::TFolderList(const TFolderList &Parent, const std::string &Name)
{
  DWORD Error = 0;
  const HANDLE Handle = OpenEntry(HandleOf(Parent.FHandle), WideText(Name), Error);
  if (Handle == INVALID_HANDLE_VALUE)
    throw Error == ERROR_DIRECTORY ? EInOutError(ioAccessDenied) : FolderError(Error);
  FHandle = Handle;
  TEntryKind Kind = TEntryKind::Other;
  try {
    Kind = KindOfHandle(Handle);
  } catch (...) {
    ::CloseHandle(Handle);
    throw;
  }
  if (Kind != TEntryKind::Folder) {
    ::CloseHandle(Handle);
    throw EInOutError(ioAccessDenied);
  }
}

TFolderList::~TFolderList()
{
  ::CloseHandle(HandleOf(FHandle));
}

std::vector<TFolderEntry> TFolderList::Entries() const
{
  std::vector<TFolderEntry> Entries;
  // Whole records, aligned as the system writes them.
  std::vector<LONGLONG> Buffer(64 * 1024 / sizeof(LONGLONG));
  const DWORD Size = static_cast<DWORD>(Buffer.size() * sizeof(LONGLONG));
  // The first request starts the listing over, so that a folder can be read
  // again through the same handle.
  for (FILE_INFO_BY_HANDLE_CLASS Class = FileIdBothDirectoryRestartInfo;; Class = FileIdBothDirectoryInfo) {
    if (!::GetFileInformationByHandleEx(HandleOf(FHandle), Class, Buffer.data(), Size)) {
      const DWORD Error = ::GetLastError();
      if (Error == ERROR_NO_MORE_FILES || (Error == ERROR_FILE_NOT_FOUND && Class == FileIdBothDirectoryRestartInfo))
        return Entries;
      throw FolderError(Error);
    }
    const auto *Bytes = reinterpret_cast<const unsigned char *>(Buffer.data());
    for (std::size_t Offset = 0;;) {
      FILE_ID_BOTH_DIR_INFO Entry;
      std::memcpy(&Entry, Bytes + Offset, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
      const std::wstring_view Name(
          reinterpret_cast<const wchar_t *>(Bytes + Offset + offsetof(FILE_ID_BOTH_DIR_INFO, FileName)),
          Entry.FileNameLength / sizeof(wchar_t));
      if (Name != L"." && Name != L"..") {
        // For a reparse point, the field of the extended attributes' size
        // holds its tag.
        Entries.push_back({Utf8Text(Name), KindOf(Entry.FileAttributes, Entry.EaSize),
                           static_cast<std::uint64_t>(Entry.FileId.QuadPart)});
      }
      if (Entry.NextEntryOffset == 0)
        break;
      Offset += Entry.NextEntryOffset;
    }
  }
}

std::optional<TEntryKind> TFolderList::KindOfEntry(const std::string &Name) const
{
  DWORD Error = 0;
  const HANDLE Handle = OpenEntry(HandleOf(FHandle), WideText(Name), Error, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0);
  if (Handle == INVALID_HANDLE_VALUE)
    return std::nullopt;
  std::optional<TEntryKind> Kind;
  try {
    Kind = KindOfHandle(Handle);
  } catch (const EInOutError &) {
  }
  ::CloseHandle(Handle);
  return Kind;
}

std::optional<std::string> TFolderList::ReadStart(const std::string &Name, std::size_t Most) const
{
  DWORD Error = 0;
  const HANDLE Handle = OpenEntry(HandleOf(FHandle), WideText(Name), Error,
                                  FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_NON_DIRECTORY_FILE);
  if (Handle == INVALID_HANDLE_VALUE)
    return std::nullopt;
  std::optional<std::string> Bytes;
  try {
    if (KindOfHandle(Handle) == TEntryKind::File) {
      std::string Read(Most, '\0');
      std::size_t Length = 0;
      bool Failed = false;
      while (Length < Most) {
        DWORD Count = 0;
        if (!::ReadFile(Handle, Read.data() + Length, static_cast<DWORD>(Most - Length), &Count, nullptr)) {
          Failed = true;
          break;
        }
        if (Count == 0)
          break;
        Length += Count;
      }
      if (!Failed) {
        Read.resize(Length);
        Bytes = std::move(Read);
      }
    }
  } catch (const EInOutError &) {
  }
  ::CloseHandle(Handle);
  return Bytes;
}

std::optional<TEntryIdentity> TFolderList::IdentityOf(const TFolderEntry &Entry) const
{
  if (!FVolumeKnown) {
    BY_HANDLE_FILE_INFORMATION Information{};
    if (!::GetFileInformationByHandle(HandleOf(FHandle), &Information))
      return std::nullopt;
    FVolume = Information.dwVolumeSerialNumber;
    FVolumeKnown = true;
  }
  return TEntryIdentity{Entry.Kind, FVolume, Entry.Id};
}

std::optional<TEntryIdentity> TFolderList::IdentityOfEntry(const std::string &Name) const
{
  DWORD Error = 0;
  const HANDLE Handle = OpenEntry(HandleOf(FHandle), WideText(Name), Error, FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0);
  if (Handle == INVALID_HANDLE_VALUE)
    return std::nullopt;
  std::optional<TEntryIdentity> Identity;
  try {
    BY_HANDLE_FILE_INFORMATION Information{};
    if (::GetFileInformationByHandle(Handle, &Information))
      Identity =
          TEntryIdentity{KindOfHandle(Handle), Information.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(Information.nFileIndexHigh) << 32) | Information.nFileIndexLow};
  } catch (const EInOutError &) {
  }
  ::CloseHandle(Handle);
  return Identity;
}

std::shared_ptr<const THeldFolder> TFolderList::Held(const std::string &Name) const
{
  HANDLE Copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), HandleOf(FHandle), ::GetCurrentProcess(), &Copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    throw FolderError(::GetLastError());
  return std::make_shared<const THeldFolder>(Sys::TFolderHandle{reinterpret_cast<std::intptr_t>(Copy)}, Name);
}

bool IsFolderName(const std::string &FolderName)
{
  const DWORD Attributes = ::GetFileAttributesW(SystemPath(FolderName).c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
