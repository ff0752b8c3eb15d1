#include "IniFile.h"

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "FileIO.h"
#include "PathNames.h"
#include "SystemFile.h"

namespace {

bool IsFolder(const std::string &Path)
{
  Sys::TStatus Status;
  return Sys::StatusOfName(Path, Status) == 0 && Status.Kind == Sys::TFileKind::Folder;
}

// Creates the folder Path; true when made or already there.
bool MakeFolder(const std::string &Path)
{
  const int Error = Sys::MakeFolder(Path);
  return Error == 0 || Sys::KindOf(Error) == Sys::TErrorKind::Exists;
}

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
// leaves behind once the writer has put the old (no) bytes back. Its entry is
// opened in its folder without following a link, and removed only while it
// still is the file that was looked at.
void RemoveIfEmpty(const std::string &FileName)
{
  Sys::TFolderHandle Folder = Sys::NoFolder;
  if (Sys::OpenFolder(FolderNameOf(FileName), Folder) != 0)
    return;
  const std::string Last(LastNameOf(FileName));
  int Handle = Sys::NoHandle;
  if (Sys::OpenIn(Folder, Last, Handle) == 0) {
    Sys::TStatus Status;
    if (Sys::StatusOf(Handle, Status) == 0 && Status.Kind == Sys::TFileKind::Regular && Status.Size == 0)
      Sys::RemoveOpen(Handle, Folder, Last);
    Sys::Close(Handle);
  }
  Sys::CloseFolder(Folder);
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
