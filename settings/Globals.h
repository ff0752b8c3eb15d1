#pragma once

#include <string>
#include <string_view>

// The program's paths: the executable's name and folder and the settings
// file's full path, worked out once by Initialize before any window exists
// and unchanged afterwards.
namespace Globals {

// What the path rule makes of the executable's full path.
struct TProgramPaths {
  std::string ExeName; // file name without its folder
  std::string ExePath; // folder, up to and including the last "/" ("" when none)
  std::string IniName; // ExePath + stem of ExeName + ".INI"
};

// The path rule: splits FullPath after its last "/" into ExePath and ExeName,
// and names the settings file after the stem of ExeName (ExeName up to its
// first ".", the whole name when it has none) with ".INI" in capitals. Only
// the file name is searched for the dot. Pure; never fails.
TProgramPaths SplitExePath(std::string_view FullPath);

// ExeName up to its first "." (the whole name when it has none).
std::string ExeStem(std::string_view ExeName);

// Where the settings file lies. BesideExe (the path rule's IniName) is used
// when it exists or when the executable's folder can be written. Otherwise,
// as for a program installed in a system folder, it is
// <config>/<Stem>/<Stem>.INI, where <config> is XdgConfigHome, or Home
// followed by "/.config" when XdgConfigHome is empty; relative values count as
// empty, as the base directory convention says. When neither gives a folder,
// BesideExe is used. Pure; never fails.
std::string ChooseIniName(const std::string &BesideExe, bool BesideExeExists, bool ExeFolderWritable,
                          std::string_view Stem, std::string_view XdgConfigHome, std::string_view Home);

// ChooseIniName with the facts taken from the system: whether anything exists
// at Paths.IniName, whether Paths.ExePath may be written (access W_OK, so a
// read-only file system counts as not writable also for root), and the
// environment's XDG_CONFIG_HOME and HOME. Never fails.
std::string LocateIniName(const TProgramPaths &Paths);

// Works the paths out from the running executable (/proc/self/exe). Call once
// from main before any window exists. Throws Exception when the system does
// not give the executable's path.
void Initialize();

// Works the paths out from FullExePath as if it were the running executable.
void Initialize(std::string_view FullExePath);

// The values Initialize worked out; empty before it has run.
const std::string &ExeName();
const std::string &ExePath();
const std::string &IniName();

// Returns IniName: the full path of the settings file, the same on every call.
std::string GetIniName();

} // namespace Globals
