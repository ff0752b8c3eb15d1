#include "IniFile.h"

#ifdef _WIN32
#include "WideNames.h"

#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "FileIO.h"
#include "PathNames.h"

namespace {

#ifdef _WIN32
bool IsFolder(const std::string &Path)
{
  const DWORD Attributes = ::GetFileAttributesW(SystemPath(Path).c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates the folder Path; true when made or already there.
bool MakeFolder(const std::string &Path)
{
  return ::CreateDirectoryW(SystemPath(Path).c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}
#else
bool IsFolder(const std::string &Path)
{
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

bool MakeFolder(const std::string &Path)
{
  return ::mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST;
}
#endif

// Creates every missing folder on the way to FileName's own folder, private
// to the user as fresh configuration folders are. Only the missing end of the
// path is made, from the deepest folder that exists on: above it may lie
// what no one can create (a drive, a server and its share, as a redirected
// %APPDATA% has them). Returns false when one cannot be made.
bool MakeFoldersFor(const std::string &FileName)
{
  const std::size_t LastSlash = FileName.find_last_of(PathSeparators);
  if (LastSlash == std::string::npos || LastSlash == 0)
    return true; // the current folder or the root
  // The folders to make, the deepest first.
  std::vector<std::string> Missing;
  for (std::string Folder = FileName.substr(0, LastSlash); !IsFolder(Folder);) {
    Missing.push_back(Folder);
    const std::size_t Slash = Folder.find_last_of(PathSeparators);
    if (Slash == std::string::npos || Slash == 0)
      break; // a relative name's first folder, or one in the root
    Folder.resize(Slash);
    while (!Folder.empty() && IsPathSeparator(Folder.back()))
      Folder.pop_back();
    // A drive ("C:") is no folder to make, nor what stands before a server's
    // name ("\\server").
    if (Folder.empty() || Folder.back() == ':')
      break;
  }
  for (auto Folder = Missing.rbegin(); Folder != Missing.rend(); ++Folder) {
    if (!MakeFolder(*Folder))
      return false;
  }
  return Missing.empty() || IsFolder(Missing.front());
}

// Removes FileName when it is an empty regular file: what a failed first save
// leaves behind once the writer has put the old (no) bytes back.
void RemoveIfEmpty(const std::string &FileName)
{
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA Data{};
  const std::wstring Path = SystemPath(FileName);
  if (::GetFileAttributesExW(Path.c_str(), GetFileExInfoStandard, &Data) &&
      (Data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
      Data.nFileSizeHigh == 0 && Data.nFileSizeLow == 0)
    ::DeleteFileW(Path.c_str());
#else
  struct stat St {};
  if (::lstat(FileName.c_str(), &St) == 0 && S_ISREG(St.st_mode) && St.st_size == 0)
    ::unlink(FileName.c_str());
#endif
}

} // namespace

void TIniFile::UpdateFile()
{
  // A file whose bytes are unknown cannot be rewritten without losing them.
  if (FUnreadable || !MakeFoldersFor(FFileName))
    throw EIniFileException(FFileName);
  std::string NewBytes = FText.Bytes();
  try {
    RewriteFile(FFileName, FOldBytes, NewBytes);
  } catch (const std::exception &) {
    // The writer has put the old bytes back; the user is told about the
    // settings file, not about the stream beneath it.
    if (FMissing)
      RemoveIfEmpty(FFileName);
    throw EIniFileException(FFileName);
  }
  FOldBytes = std::move(NewBytes);
  FMissing = false;
}
