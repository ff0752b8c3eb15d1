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

std::string ChooseIniName(const std::string &BesideExe, bool BesideExeExists, bool ExeFolderWritable,
                          std::string_view Stem, std::string_view XdgConfigHome, std::string_view Home)
{
  if (BesideExeExists || ExeFolderWritable)
    return BesideExe;
  std::string Config;
  if (!XdgConfigHome.empty() && XdgConfigHome.front() == '/')
    Config = XdgConfigHome;
  else if (!Home.empty() && Home.front() == '/')
    Config = JoinPath(Home, ".config");
  else
    return BesideExe;
  return JoinPath(JoinPath(Config, Stem), std::string(Stem) + ".INI");
}

std::string LocateIniName(const TProgramPaths &P)
{
  struct stat St {};
  const bool Exists = ::stat(P.IniName.c_str(), &St) == 0;
  const std::string Folder = P.ExePath.empty() ? "." : P.ExePath;
  const bool Writable = ::access(Folder.c_str(), W_OK) == 0;
  return ChooseIniName(P.IniName, Exists, Writable, ExeStem(P.ExeName), EnvValue("XDG_CONFIG_HOME"), EnvValue("HOME"));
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
