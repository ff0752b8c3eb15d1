#include "IniFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "FileIO.h"

namespace {

bool IsFolder(const std::string &Path)
{
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

// Creates every missing folder on the way to FileName's own folder, private
// to the user as fresh configuration folders are. Returns false when one
// cannot be made.
bool MakeFoldersFor(const std::string &FileName)
{
  const std::size_t LastSlash = FileName.rfind('/');
  if (LastSlash == std::string::npos || LastSlash == 0)
    return true; // the current folder or the root
  const std::string Folder = FileName.substr(0, LastSlash);
  if (IsFolder(Folder))
    return true;
  for (std::size_t Slash = Folder.find('/', 1);; Slash = Folder.find('/', Slash + 1)) {
    const std::string Part = Folder.substr(0, Slash);
    if (!Part.empty() && Part.back() != '/' && ::mkdir(Part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
    if (Slash == std::string::npos)
      break;
  }
  return IsFolder(Folder);
}

// Removes FileName when it is an empty regular file: what a failed first save
// leaves behind once the writer has put the old (no) bytes back.
void RemoveIfEmpty(const std::string &FileName)
{
  struct stat St {};
  if (::lstat(FileName.c_str(), &St) == 0 && S_ISREG(St.st_mode) && St.st_size == 0)
    ::unlink(FileName.c_str());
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
