#include "Globals.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Errors.h"

namespace Globals {

namespace {

TProgramPaths Paths;

std::string_view EnvValue(const char *Name)
{
  const char *Value = std::getenv(Name);
  return Value ? std::string_view(Value) : std::string_view();
}

std::string JoinPath(std::string_view Folder, std::string_view Name)
{
  std::string Result(Folder);
  if (Result.empty() || Result.back() != '/')
    Result += '/';
  Result += Name;
  return Result;
}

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
    Config = JoinPath(Facts.Home, ".config");
  else
    return P.IniName;
  const std::string Stem = ExeStem(P.ExeName);
  return JoinPath(JoinPath(Config, Stem), Stem + ".INI");
}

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
