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

// The facts about the system that decide where the settings file lies.
struct TLocationFacts {
  unsigned UserId = 0;            // the effective user running the program
  unsigned ExeFolderOwner = 0;    // the owner of the executable's folder
  bool ExeFolderWritable = false; // this user may create a file in it
  bool BesideExeExists = false;   // something exists at the path rule's IniName
  bool BesideExeWritable = false; // ... and this user may write it
  std::string_view XdgConfigHome; // the environment's XDG_CONFIG_HOME
  std::string_view Home;          // the environment's HOME
};

// True when Folder lies under /usr (so also /usr/local) or /opt, where
// installed programs live.
bool IsSystemFolder(std::string_view Folder);

// Where the settings file lies. A copy of the program in a system folder, or
// in a folder of another user, is an installed one: its settings are
// <config>/<stem>/<stem>.INI for every user, root included, so that nobody
// ever writes beside it. A copy in a folder of the user's own (a build
// folder) keeps them beside itself (Paths.IniName), unless a file there may
// not be written by this user, or there is none and the folder may not be
// written, since a settings file that cannot be written would keep the window
// from closing. <config> is XdgConfigHome, or Home followed by "/.config" when
// XdgConfigHome is empty; relative values count as empty, as the base
// directory convention says. When neither gives a folder, Paths.IniName is
// used. Pure; never fails.
std::string ChooseIniName(const TProgramPaths &Paths, const TLocationFacts &Facts);

// The facts about a Windows system that decide where the settings file lies.
struct TWindowsLocationFacts {
  bool ExeFolderWritable = false; // a file could be created in the executable's folder (tried)
  bool BesideExeExists = false;   // something exists at the path rule's IniName
  bool BesideExeWritable = false; // ... and it could be opened for writing (tried)
  std::string_view AppData;       // the environment's APPDATA, as the system gives it
};

// The folder under APPDATA that holds a Windows copy's settings file.
inline constexpr std::string_view AppDataFolder = "Ketra";

// Where a Windows copy keeps its settings file. In a folder that may be
// written (a copy unzipped into a folder of the user's, or one under Program
// Files run by an administrator) it lies beside the executable
// (Paths.IniName), and so does a settings file there that may be written in
// a folder that may not. A read-only settings file in a folder that may be
// written is used too: it is read, and the close that cannot write it says
// so and keeps the window open. Otherwise (a copy installed under Program
// Files, run by a user who may not write there) the file is
// <AppData>/Ketra/<stem of ExeName>.INI, with "/" between all its parts as
// Paths has them, so that a folder that cannot be written never keeps the
// window from closing. An AppData that is empty or no full
// path (neither "X:\..." nor "\\server\...") gives Paths.IniName. Pure and
// free of the system's calls, so it is built, and tested, on every platform;
// never fails.
std::string ChooseWindowsIniName(const TProgramPaths &Paths, const TWindowsLocationFacts &Facts);

// The settings file's place with the facts taken from the system. On Linux:
// ChooseIniName with the folder's owner and the effective user, and write
// access as the file writer judges it (a file without any write permission
// bit counts as read-only also for root; a read-only file system for
// everyone). On Windows: ChooseWindowsIniName with write access tried for
// real (a file created in the folder and deleted as it closes; the settings
// file opened for writing) and APPDATA from the process's environment.
// Never fails.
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
