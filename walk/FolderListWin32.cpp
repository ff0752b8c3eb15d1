#include "FolderList.h"

#include "Errors.h"
#include "WideNames.h"

#include <windows.h>

namespace {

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
    return EInOutError::Unnamed(static_cast<int>(Error));
  }
}

TEntryKind KindOfAttributes(DWORD Attributes)
{
  if ((Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return TEntryKind::Link;
  if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return TEntryKind::Folder;
  if ((Attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    return TEntryKind::Other;
  return TEntryKind::File;
}

} // namespace

TFolderList::TFolderList(const std::string &FolderName) : FPath(SystemPath(FolderName))
{
  const DWORD Attributes = ::GetFileAttributesW(FPath.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES)
    throw FolderError(::GetLastError());
  if ((Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw EInOutError(ioPathNotFound);
}

TFolderList::TFolderList(const TFolderList &Parent, const std::string &Name)
    : FPath(Parent.FPath + L"\\" + WideText(Name))
{
  const DWORD Attributes = ::GetFileAttributesW(FPath.c_str());
  if (Attributes == INVALID_FILE_ATTRIBUTES)
    throw FolderError(::GetLastError());
  if (KindOfAttributes(Attributes) != TEntryKind::Folder)
    throw EInOutError(ioAccessDenied);
}

TFolderList::~TFolderList() = default;

std::vector<TFolderEntry> TFolderList::Entries() const
{
  std::vector<TFolderEntry> Entries;
  WIN32_FIND_DATAW Entry{};
  const HANDLE Search = ::FindFirstFileExW((FPath + L"\\*").c_str(), FindExInfoBasic, &Entry, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (Search == INVALID_HANDLE_VALUE) {
    const DWORD Error = ::GetLastError();
    if (Error == ERROR_FILE_NOT_FOUND)
      return Entries;
    throw FolderError(Error);
  }
  do {
    const std::wstring_view Name = Entry.cFileName;
    if (Name == L"." || Name == L"..")
      continue;
    Entries.push_back({Utf8Text(Name), KindOfAttributes(Entry.dwFileAttributes)});
  } while (::FindNextFileW(Search, &Entry));
  const DWORD Error = ::GetLastError();
  ::FindClose(Search);
  if (Error != ERROR_NO_MORE_FILES)
    throw FolderError(Error);
  return Entries;
}

bool IsFolderName(const std::string &FolderName)
{
  const DWORD Attributes = ::GetFileAttributesW(SystemPath(FolderName).c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
