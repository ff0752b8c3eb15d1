#include "Globals.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include "WideNames.h"

#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <vector>

#include "Errors.h"
#include "PathNames.h"

namespace Globals {

namespace {

TProgramPaths Paths;

} // namespace

TProgramPaths SplitExePath(std::string_view FullPath)
{
  TProgramPaths P;
  const std::size_t Slash = FullPath.rfind('/');
  if (Slash == std::string_view::npos) {
    P.ExeName = std::string(FullPath);
  } else {
    P.ExePath = std::string(FullPath.substr(0, Slash + 1));
    P.ExeName = std::string(FullPath.substr(Slash + 1));
  }
  P.IniName = P.ExePath + ExeStem(P.ExeName) + ".INI";
  return P;
}

std::string ExeStem(std::string_view ExeName)
{
  return std::string(ExeName.substr(0, ExeName.find('.')));
}

bool IsSystemFolder(std::string_view Folder)
{
  for (const std::string_view Prefix : {std::string_view("/usr"), std::string_view("/opt")})
    if (Folder.substr(0, Prefix.size()) == Prefix && (Folder.size() == Prefix.size() || Folder[Prefix.size()] == '/'))
      return true;
  return false;
}

std::string ChooseIniName(const TProgramPaths &P, const TLocationFacts &Facts)
{
  const bool Installed = IsSystemFolder(P.ExePath) || Facts.ExeFolderOwner != Facts.UserId;
  if (!Installed && (Facts.BesideExeExists ? Facts.BesideExeWritable : Facts.ExeFolderWritable))
    return P.IniName;
  std::string Config;
  if (!Facts.XdgConfigHome.empty() && Facts.XdgConfigHome.front() == '/')
    Config = Facts.XdgConfigHome;
  else if (!Facts.Home.empty() && Facts.Home.front() == '/')
    Config = JoinedWithSlash(Facts.Home, ".config");
  else
    return P.IniName;
  const std::string Stem = ExeStem(P.ExeName);
  return JoinedWithSlash(JoinedWithSlash(Config, Stem), Stem + ".INI");
}

namespace {

bool IsWindowsSeparator(char Character)
{
  return Character == '\\' || Character == '/';
}

// True for "X:\..." and "\\server\..." (either separator): a path that names
// the same folder whatever the current drive and folder.
bool IsFullWindowsPath(std::string_view Path)
{
  const bool Drive = Path.size() >= 3 && ((Path[0] >= 'A' && Path[0] <= 'Z') || (Path[0] >= 'a' && Path[0] <= 'z')) &&
                     Path[1] == ':' && IsWindowsSeparator(Path[2]);
  const bool Server =
      Path.size() >= 3 && IsWindowsSeparator(Path[0]) && IsWindowsSeparator(Path[1]) && !IsWindowsSeparator(Path[2]);
  return Drive || Server;
}

} // namespace

std::string ChooseWindowsIniName(const TProgramPaths &P, const TWindowsLocationFacts &Facts)
{
  if (Facts.ExeFolderWritable || (Facts.BesideExeExists && Facts.BesideExeWritable))
    return P.IniName;
  if (!IsFullWindowsPath(Facts.AppData))
    return P.IniName;
  std::string Folder(Facts.AppData);
  for (char &Character : Folder) {
    if (Character == '\\')
      Character = '/';
  }
  while (Folder.size() > 3 && Folder.back() == '/')
    Folder.pop_back();
  return JoinedWithSlash(JoinedWithSlash(Folder, AppDataFolder), ExeStem(P.ExeName) + ".INI");
}

#ifdef _WIN32
namespace {

// True when this user may create a file in Folder: tried, since the folder's
// security decides and attributes do not tell. The probe has a name of its
// own and vanishes when closed, also when the process is killed.
bool CanCreateIn(const std::string &Folder)
{
  const std::string Prefix = JoinedWithSlash(Folder, ".ketra-probe-" + std::to_string(::GetCurrentProcessId()) + "-");
  for (unsigned Attempt = 0; Attempt < 8; ++Attempt) {
    const std::wstring Probe = SystemPath(Prefix + std::to_string(::GetTickCount64()) + "-" + std::to_string(Attempt));
    const HANDLE File = ::CreateFileW(Probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (File != INVALID_HANDLE_VALUE) {
      ::CloseHandle(File);
      return true;
    }
    // Only a name taken is worth another try.
    const DWORD Error = ::GetLastError();
    if (Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS)
      return false;
  }
  return false;
}

// True when FileName may be opened for writing (the open changes nothing).
bool CanWrite(const std::string &FileName)
{
  const HANDLE File = ::CreateFileW(SystemPath(FileName).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE)
    return false;
  ::CloseHandle(File);
  return true;
}

// The value of the environment variable Name in UTF-8 ("" when it is not
// set), read through the wide call, so that a profile folder outside the code
// page keeps its name.
std::string EnvironmentText(const wchar_t *Name)
{
  std::wstring Value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length = ::GetEnvironmentVariableW(Name, Value.data(), static_cast<DWORD>(Value.size()));
    if (Length == 0)
      return std::string();
    if (Length < Value.size()) {
      Value.resize(Length);
      return Utf8Text(Value);
    }
    Value.resize(Length); // the size needed, its terminating zero included
  }
}

} // namespace

std::string LocateIniName(const TProgramPaths &P)
{
  TWindowsLocationFacts Facts;
  Facts.ExeFolderWritable = CanCreateIn(P.ExePath.empty() ? "." : P.ExePath);
  const DWORD Attributes = ::GetFileAttributesW(SystemPath(P.IniName).c_str());
  Facts.BesideExeExists = Attributes != INVALID_FILE_ATTRIBUTES;
  Facts.BesideExeWritable = Facts.BesideExeExists && (Attributes & FILE_ATTRIBUTE_READONLY) == 0 && CanWrite(P.IniName);
  const std::string AppData = EnvironmentText(L"APPDATA");
  Facts.AppData = AppData;
  return ChooseWindowsIniName(P, Facts);
}

// The executable's path from the system, with "/" between its parts as the
// path rule splits it (every Win32 call takes "/" as well).
void Initialize()
{
  std::wstring Buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD Length = ::GetModuleFileNameW(nullptr, Buffer.data(), static_cast<DWORD>(Buffer.size()));
    if (Length == 0)
      throw Exception("Cannot find the program's own path: " + SystemErrorText(static_cast<int>(::GetLastError())));
    if (Length < Buffer.size()) {
      Buffer.resize(Length);
      break;
    }
    Buffer.resize(Buffer.size() * 2); // the path was cut
  }
  std::string Path = FullPathName(Utf8Text(Buffer));
  for (char &Character : Path) {
    if (Character == '\\')
      Character = '/';
  }
  Initialize(std::string_view(Path));
}
#else
namespace {

std::string_view EnvValue(const char *Name)
{
  const char *Value = std::getenv(Name);
  return Value ? std::string_view(Value) : std::string_view();
}

} // namespace

std::string LocateIniName(const TProgramPaths &P)
{
  TLocationFacts Facts;
  Facts.UserId = ::geteuid();
  const std::string Folder = P.ExePath.empty() ? "." : P.ExePath;
  struct stat St {};
  // A folder that cannot be looked at belongs to nobody we know.
  Facts.ExeFolderOwner = ::stat(Folder.c_str(), &St) == 0 ? St.st_uid : ~Facts.UserId;
  Facts.ExeFolderWritable = ::access(Folder.c_str(), W_OK) == 0;
  Facts.BesideExeExists = ::stat(P.IniName.c_str(), &St) == 0;
  Facts.BesideExeWritable = Facts.BesideExeExists && (St.st_mode & 0222) != 0 && ::access(P.IniName.c_str(), W_OK) == 0;
  Facts.XdgConfigHome = EnvValue("XDG_CONFIG_HOME");
  Facts.Home = EnvValue("HOME");
  return ChooseIniName(P, Facts);
}

void Initialize()
{
  std::vector<char> Buffer(4096);
  for (;;) {
    const ssize_t N = ::readlink("/proc/self/exe", Buffer.data(), Buffer.size());
    if (N < 0)
      throw Exception(std::string("Cannot find the program's own path: ") + std::strerror(errno));
    if (static_cast<std::size_t>(N) < Buffer.size()) {
      Initialize(std::string_view(Buffer.data(), static_cast<std::size_t>(N)));
      return;
    }
    Buffer.resize(Buffer.size() * 2); // the path may have been cut
  }
}
#endif

void Initialize(std::string_view FullExePath)
{
  TProgramPaths P = SplitExePath(FullExePath);
  P.IniName = LocateIniName(P);
  Paths = std::move(P);
}

const std::string &ExeName()
{
  return Paths.ExeName;
}
const std::string &ExePath()
{
  return Paths.ExePath;
}
const std::string &IniName()
{
  return Paths.IniName;
}
std::string GetIniName()
{
  return Paths.IniName;
}

} // namespace Globals
