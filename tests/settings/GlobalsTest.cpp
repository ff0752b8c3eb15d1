/*
 * Checks how the name of the settings file is found, from pure rules up to the running program.
 * The table tests split an executable's path with SplitExePath and pass the result, with a struct
 * of made-up facts, to ChooseIniName or ChooseWindowsIniName, so they need neither disk nor
 * environment. The tests on disk call LocateIniName instead, which gathers such facts from a
 * sandbox folder and from an environment variable that TEnvVar sets for one scope. The last test
 * runs Initialize and looks at what the accessors then return for the test program itself.
 */
#include "Globals.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Sandbox.h"
#include "Settings.h"

namespace {

// In each row ExePath followed by ExeName gives FullPath again, since ExePath keeps its closing
// slash. IniName is ExePath, the name's stem and ".INI".
struct TPathCase {
  const char *Name;
  const char *FullPath;
  const char *ExePath;
  const char *ExeName;
  const char *IniName;
};

// The first dot is looked for only after the last slash, so "/opt/My.Tools/ketra" keeps its folder
// whole. "ketra.new.exe" gives the stem "ketra", and ".ketra" gives an empty stem, hence the bare
// ".INI".
TEST(PathRule, SplitsAtLastSlashAndCutsNameAtFirstDot)
{
  const TPathCase Cases[] = {
      {"plain", "/opt/tools/Ketra.exe", "/opt/tools/", "Ketra.exe", "/opt/tools/Ketra.INI"},
      {"two dots: first dot ends the stem", "/opt/tools/ketra.new.exe", "/opt/tools/", "ketra.new.exe",
       "/opt/tools/ketra.INI"},
      {"no dot", "/usr/local/bin/ketra", "/usr/local/bin/", "ketra", "/usr/local/bin/ketra.INI"},
      {"dot in the folder only", "/opt/My.Tools/ketra", "/opt/My.Tools/", "ketra", "/opt/My.Tools/ketra.INI"},
      {"dot in folder and name", "/opt/My.Tools/ketra.exe", "/opt/My.Tools/", "ketra.exe", "/opt/My.Tools/ketra.INI"},
      {"name begins with a dot", "/opt/tools/.ketra", "/opt/tools/", ".ketra", "/opt/tools/.INI"},
      {"name keeps its case", "/x/KeTrA.EXE", "/x/", "KeTrA.EXE", "/x/KeTrA.INI"},
      {"in the root", "/ketra", "/", "ketra", "/ketra.INI"},
      {"no folder at all", "ketra.bin", "", "ketra.bin", "ketra.INI"},
  };
  for (const TPathCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Globals::TProgramPaths P = Globals::SplitExePath(C.FullPath);
    EXPECT_EQ(P.ExePath, C.ExePath);
    EXPECT_EQ(P.ExeName, C.ExeName);
    EXPECT_EQ(P.IniName, C.IniName);
  }
}

// The rows fix an order of decisions. A system prefix sends the file to the config folder first,
// then a folder owner other than the user does. Only in the user's own folder do the write
// permissions count: an existing file decides by its own permission, and without one the folder's
// permission decides.
TEST(SettingsLocation, InstalledCopiesUseTheConfigFolderBuildFoldersKeepTheFileBeside)
{
  // Only equality of User and FolderOwner matters for the ownership rule. With root in /usr/bin
  // the two are equal and the folder is writable, so the prefix alone must lead to the config
  // folder.
  constexpr unsigned Root = 0, Alice = 1000, Bob = 1001;
  struct TCase {
    const char *Name;
    const char *Exe;
    unsigned User;
    unsigned FolderOwner;
    // Counts only while no file lies beside the executable. With an existing file FileWritable
    // decides, in both directions: a writable file in a closed folder stays in use, and a
    // read-only file in a writable folder is passed over.
    bool FolderWritable;
    bool FileExists;
    bool FileWritable;
    const char *Expected;
  };
  // Must agree with the XdgConfigHome set in the loop below. That value differs from
  // "/home/u/.config", so a choice that wrongly fell back to Home would show.
  const char *const Config = "/home/u/.cfg/ketra/ketra.INI";
  const TCase Cases[] = {
      // Installed under a system prefix: never beside, whoever runs it.
      {"/usr/bin, root", "/usr/bin/ketra", Root, Root, true, false, false, Config},
      {"/usr/bin, root, root's old file beside", "/usr/bin/ketra", Root, Root, true, true, true, Config},
      {"/usr/bin, a user, root's old file beside", "/usr/bin/ketra", Alice, Root, false, true, false, Config},
      {"/usr/local/bin, a user", "/usr/local/bin/ketra", Alice, Root, false, false, false, Config},
      {"/opt, the user owns the folder", "/opt/ketra/bin/ketra", Alice, Alice, true, false, false, Config},
      {"/usr itself", "/usr/ketra", Root, Root, true, false, false, Config},
      // A folder of another user is an installed copy too.
      {"root in a user's build folder", "/home/alice/build/ketra", Root, Alice, true, false, false, Config},
      {"a user in another user's folder", "/home/alice/build/ketra", Bob, Alice, false, true, false, Config},
      // The user's own folder: beside the executable, as long as it can be written.
      {"a user's build folder", "/home/alice/build/ketra", Alice, Alice, true, false, false,
       "/home/alice/build/ketra.INI"},
      {"root's build folder", "/root/build/ketra.bin", Root, Root, true, true, true, "/root/build/ketra.INI"},
      {"/usrx is no system prefix", "/usrx/ketra", Alice, Alice, true, false, false, "/usrx/ketra.INI"},
      {"own folder, the file beside may not be written", "/home/alice/build/ketra", Alice, Alice, true, true, false,
       Config},
      {"own folder, file writable, folder not", "/home/alice/build/ketra", Alice, Alice, false, true, true,
       "/home/alice/build/ketra.INI"},
      {"own folder, neither file nor writable folder", "/home/alice/build/ketra", Alice, Alice, false, false, false,
       Config},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Globals::TLocationFacts Facts;
    Facts.UserId = C.User;
    Facts.ExeFolderOwner = C.FolderOwner;
    Facts.ExeFolderWritable = C.FolderWritable;
    Facts.BesideExeExists = C.FileExists;
    Facts.BesideExeWritable = C.FileWritable;
    Facts.XdgConfigHome = "/home/u/.cfg";
    Facts.Home = "/home/u";
    EXPECT_EQ(Globals::ChooseIniName(Globals::SplitExePath(C.Exe), Facts), C.Expected);
  }
}

// XDG_CONFIG_HOME counts only as an absolute path; when it is empty or relative, ".config" under
// HOME takes its place. If neither gives a folder, the name beside the executable is the last
// resort, even under a system prefix.
TEST(SettingsLocation, TheConfigFolderFollowsTheBaseDirectoryConvention)
{
  const struct {
    const char *Name;
    const char *Xdg;
    const char *Home;
    const char *Expected;
  } Cases[] = {
      {"XDG_CONFIG_HOME", "/cfg", "/home/u", "/cfg/ketra/ketra.INI"},
      {"XDG_CONFIG_HOME with a trailing slash", "/cfg/", "/home/u", "/cfg/ketra/ketra.INI"},
      {"XDG_CONFIG_HOME empty", "", "/home/u", "/home/u/.config/ketra/ketra.INI"},
      {"XDG_CONFIG_HOME relative", "cfg", "/home/u", "/home/u/.config/ketra/ketra.INI"},
      {"the stem of the executable's name", "/cfg", "", "/cfg/ketra/ketra.INI"},
      {"neither gives a folder", "", "", "/usr/bin/ketra.INI"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The owner and the write permissions stay at their defaults, because "/usr/bin" is a system
    // prefix and settles the choice before them.
    Globals::TLocationFacts Facts;
    Facts.XdgConfigHome = C.Xdg;
    Facts.Home = C.Home;
    EXPECT_EQ(Globals::ChooseIniName(Globals::SplitExePath("/usr/bin/ketra"), Facts), C.Expected);
  }
  // Home is left unset here, as an absolute XDG_CONFIG_HOME is enough. "ketra.new.bin" shows that
  // the stem ends at the first dot in the config folder too.
  Globals::TLocationFacts Facts;
  Facts.XdgConfigHome = "/cfg";
  EXPECT_EQ(Globals::ChooseIniName(Globals::SplitExePath("/usr/bin/ketra.new.bin"), Facts), "/cfg/ketra/ketra.INI");
}

// A Windows copy: beside the executable where it may write (a read-only
// settings file there included: it is read, and its close is refused), else
// under %APPDATA%, and beside it again when APPDATA gives no folder.
TEST(SettingsLocation, WindowsCopiesKeepTheFileBesideWhereTheyMayWriteElseUnderAppData)
{
  // Unlike the Linux table this one has no owner and no system prefix. A writable folder is enough
  // to stay beside the executable, even under Program Files, and so is a writable file already
  // there. Only when both fail does AppData come into play.
  struct TCase {
    const char *Name;
    const char *Exe;
    bool FolderWritable;
    bool FileExists;
    bool FileWritable;
    // Has to be a full path, either a drive with a separator after the colon or a server path.
    // "C:AppData" lacks that separator, so it depends on the drive's current folder and is refused
    // like "AppData\\Roaming".
    const char *AppData;
    const char *Expected;
  };
  // Given with backslashes on purpose, while the expected names have "/" throughout, so the rows
  // also check the conversion.
  const char *const Roaming = "C:\\Users\\u\\AppData\\Roaming";
  // The folder is spelled "Ketra" even when the executable is "ketra.exe"; only the file's name
  // follows the executable's stem.
  const char *const InRoaming = "C:/Users/u/AppData/Roaming/Ketra/ketra.INI";
  const char *const Beside = "C:/Tools/ketra.INI";
  const TCase Cases[] = {
      {"unzipped into a folder of the user's", "C:/Tools/ketra.exe", true, false, false, Roaming, Beside},
      {"... with its settings file beside", "C:/Tools/ketra.exe", true, true, true, Roaming, Beside},
      {"installed under Program Files", "C:/Program Files/Ketra/ketra.exe", false, false, false, Roaming, InRoaming},
      {"a settings file beside that may be written wins", "C:/Program Files/Ketra/ketra.exe", false, true, true,
       Roaming, "C:/Program Files/Ketra/ketra.INI"},
      {"a read-only settings file beside, in a folder that may be written", "C:/Tools/ketra.exe", true, true, false,
       Roaming, Beside},
      {"run by an administrator under Program Files", "C:/Program Files/Ketra/ketra.exe", true, false, false, Roaming,
       "C:/Program Files/Ketra/ketra.INI"},
      {"neither the file nor the folder may be written", "C:/Tools/ketra.exe", false, true, false, Roaming, InRoaming},
      {"the stem of the executable's name", "C:/Program Files/Ketra/Ketra.new.EXE", false, false, false, Roaming,
       "C:/Users/u/AppData/Roaming/Ketra/Ketra.INI"},
      {"APPDATA unset or empty", "C:/Tools/ketra.exe", false, false, false, "", Beside},
      {"APPDATA relative", "C:/Tools/ketra.exe", false, false, false, "AppData\\Roaming", Beside},
      {"APPDATA relative to a drive's folder", "C:/Tools/ketra.exe", false, false, false, "C:AppData", Beside},
      {"APPDATA with a separator at its end", "C:/Tools/ketra.exe", false, false, false, "D:\\Profiles\\u\\",
       "D:/Profiles/u/Ketra/ketra.INI"},
      {"APPDATA with slashes", "C:/Tools/ketra.exe", false, false, false, "d:/Profiles/u",
       "d:/Profiles/u/Ketra/ketra.INI"},
      {"APPDATA a drive's root", "C:/Tools/ketra.exe", false, false, false, "E:\\", "E:/Ketra/ketra.INI"},
      {"APPDATA redirected to a server", "C:/Tools/ketra.exe", false, false, false,
       "\\\\srv\\home\\u\\AppData\\Roaming", "//srv/home/u/AppData/Roaming/Ketra/ketra.INI"},
      {"APPDATA in UTF-8", "C:/Tools/ketra.exe", false, false, false, "C:\\Users\\J\xC3\xBCrgen",
       "C:/Users/J\xC3\xBCrgen/Ketra/ketra.INI"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Globals::TWindowsLocationFacts Facts;
    Facts.ExeFolderWritable = C.FolderWritable;
    Facts.BesideExeExists = C.FileExists;
    Facts.BesideExeWritable = C.FileWritable;
    Facts.AppData = C.AppData;
    EXPECT_EQ(Globals::ChooseWindowsIniName(Globals::SplitExePath(C.Exe), Facts), C.Expected);
  }
}

// Sets an environment variable for one scope and puts the old value back.
class TEnvVar {
public:
  // Name is kept as a pointer, not copied, so it must outlive the object. The string literals
  // passed in these tests do.
  TEnvVar(const char *Name, const std::string &Value) : FName(Name)
  {
    // The old value is copied before Set runs, because the text getenv points to may change or
    // vanish once the variable is set again.
    if (const char *Old = std::getenv(Name))
      FOld = Old;
    Set(Name, Value.c_str());
  }
  // A variable that did not exist before is removed again rather than left behind with an empty
  // value.
  ~TEnvVar() { Set(FName, FOld ? FOld->c_str() : nullptr); }

private:
  // Sets Name to Value, or removes it (nullptr).
  static void Set(const char *Name, const char *Value)
  {
#ifdef _WIN32
    // The run-time library's copy (getenv) and the process's (the wide
    // calls) alike.
    ::_putenv_s(Name, Value ? Value : "");
    ::SetEnvironmentVariableW(PathOf(Name).wstring().c_str(), Value ? PathOf(Value).wstring().c_str() : nullptr);
#else
    // The last argument 1 makes setenv replace an existing value. With 0 a variable already set in
    // the tester's environment would stay and decide the result.
    if (Value)
      ::setenv(Name, Value, 1);
    else
      ::unsetenv(Name);
#endif
  }

  const char *FName;
  // Empty when the variable was not set, which is a different state from holding an empty string.
  std::optional<std::string> FOld;
};

// Runs LocateIniName against real folders, so owners and permissions come from the file system.
// The expected results need a sandbox that belongs to the user running the tests and lies outside
// the system prefixes.
class SettingsLocationOnDisk : public TSandbox {
protected:
  void SetUp() override
  {
#ifdef _WIN32
    // GTEST_SKIP returns from SetUp at once, and GoogleTest then leaves out the test's body.
    GTEST_SKIP() << "Linux's rule (owners, XDG_CONFIG_HOME); Windows' own cases are SettingsLocationOnWindows";
#endif
    TSandbox::SetUp();
  }
};

TEST_F(SettingsLocationOnDisk, WritableExeFolderKeepsTheFileBesideTheExecutable)
{
  // Points into the sandbox, so that the config folder is a real alternative with a known name and
  // the tester's own configuration has no influence.
  TEnvVar Xdg("XDG_CONFIG_HOME", Path("cfg"));
  const Globals::TProgramPaths P = Globals::SplitExePath(Path("ketra.exe"));
  EXPECT_EQ(Globals::LocateIniName(P), Path("ketra.INI"));
}

TEST_F(SettingsLocationOnDisk, UnusableExeFolderGoesToTheConfigFolder)
{
  // A folder that does not exist cannot be written, even by root.
  TEnvVar Xdg("XDG_CONFIG_HOME", Path("cfg"));
  const Globals::TProgramPaths P = Globals::SplitExePath(Path("gone/bin/ketra.exe"));
  EXPECT_EQ(Globals::LocateIniName(P), Path("cfg/ketra/ketra.INI"));
}

TEST_F(SettingsLocationOnDisk, ASettingsFileBesideThatMayNotBeWrittenIsLeftAlone)
{
  // With the variable set, the two possible answers are "cfg/ketra/ketra.INI" and "ketra.INI",
  // both in the sandbox and easy to tell apart.
  TEnvVar Xdg("XDG_CONFIG_HOME", Path("cfg"));
  MakeFile("ketra.INI", "[Settings]\nFstTm=0\n");
  // No write permission bit at all: the file writer refuses it also for root.
  ASSERT_TRUE(MakeReadOnly(Path("ketra.INI")));
  EXPECT_EQ(Globals::LocateIniName(Globals::SplitExePath(Path("ketra"))), Path("cfg/ketra/ketra.INI"));
  // The owner's write bit is the only thing that changes between the two calls, so it alone must
  // turn the answer from the config folder back to the file beside.
  std::filesystem::permissions(Path("ketra.INI"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(Globals::LocateIniName(Globals::SplitExePath(Path("ketra"))), Path("ketra.INI"));
}

TEST_F(SettingsLocationOnDisk, AFolderOfAnotherUserCountsAsAnInstall)
{
#ifndef _WIN32
  // Giving a folder away with chown needs root's rights, so for other users the case cannot be set
  // up.
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a folder to another user";
  TEnvVar Xdg("XDG_CONFIG_HOME", Path("cfg"));
  std::filesystem::create_directory(Path("theirs"));
  // The id only has to differ from root's 0. Root can still write in this folder, so it is the
  // owner and not a missing permission that must lead to the config folder.
  ASSERT_EQ(::chown(Path("theirs").c_str(), 65534, 65534), 0);
  EXPECT_EQ(Globals::LocateIniName(Globals::SplitExePath(Path("theirs/ketra"))), Path("cfg/ketra/ketra.INI"));
#endif
}

#ifdef _WIN32
// Windows' own cases on disk, with the probes of LocateIniName. Under wine
// as root no folder can be made one that may not be written; a folder that
// is not there stands for one (a copy under Program Files is a row of the
// table above).
class SettingsLocationOnWindows : public TSandbox {
protected:
  // Name inside the sandbox as Initialize gives names: "/" between the parts.
  std::string SlashPath(std::string_view Name) const
  {
    // Both the executable's path and the expected name pass through here, since the names compared
    // have "/" between their parts.
    std::string Result = Path(Name);
    for (char &Character : Result) {
      if (Character == '\\')
        Character = '/';
    }
    return Result;
  }
};

TEST_F(SettingsLocationOnWindows, TheProbesDecideBetweenBesideAndAppData)
{
  struct TCase {
    const char *Name;
    const char *Exe;
    const char *ReadOnlyFile; // a settings file beside the executable, read-only ("" for none)
    bool AppDataSet;
    const char *Expected;
  };
  const TCase Cases[] = {
      {"a folder that may be written", "ketra.exe", "", true, "ketra.INI"},
      {"a folder that is not there", "gone/bin/ketra.exe", "", true, "appdata/Ketra/ketra.INI"},
      {"a read-only settings file beside", "ro/ketra.exe", "ro/ketra.INI", true, "ro/ketra.INI"},
      {"no APPDATA: beside, as the path rule says", "gone/bin/ketra.exe", "", false, "gone/bin/ketra.INI"},
  };
  // Made before the loop, and counted after it. "gone" is left out on purpose, as its absence
  // stands for a folder that may not be written.
  std::filesystem::create_directory(PathOf(Path("appdata")));
  std::filesystem::create_directory(PathOf(Path("ro")));
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (*C.ReadOnlyFile != '\0') {
      MakeFile(C.ReadOnlyFile, "[Settings]\r\nFstTm=0\r\n");
      ASSERT_TRUE(MakeReadOnly(Path(C.ReadOnlyFile)));
    }
    // Lasts for one round of the loop, then the old value returns. An empty string gives no
    // folder, just as an unset variable would, so the last row falls back to the name beside the
    // executable.
    TEnvVar AppData("APPDATA", C.AppDataSet ? Path("appdata") : std::string());
    EXPECT_EQ(Globals::LocateIniName(Globals::SplitExePath(SlashPath(C.Exe))), SlashPath(C.Expected));
  }
  // The probes leave nothing behind, and nothing is made before a save.
  EXPECT_TRUE(std::filesystem::is_empty(FFolder / "appdata"));
  // The two entries are "appdata" and "ro". A third would mean that a probe file stayed or that
  // "gone" was created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder), {}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder / "ro"), {}), 1);
}

// The first save under %APPDATA% makes its Ketra folder.
TEST_F(SettingsLocationOnWindows, TheFirstSaveMakesTheFolderUnderAppData)
{
  // Only "appdata" itself is made; the "Ketra" folder below it is left for the save to create.
  std::filesystem::create_directory(PathOf(Path("appdata")));
  TEnvVar AppData("APPDATA", Path("appdata"));
  const std::string IniName = Globals::LocateIniName(Globals::SplitExePath(SlashPath("gone/ketra.exe")));
  ASSERT_EQ(IniName, SlashPath("appdata/Ketra/ketra.INI"));
  WriteSettings(IniName, TSettings{});
  // Searching backwards from position 0 can match only at the very start, so the result is 0
  // exactly when the file begins with "[Settings]".
  EXPECT_EQ(Contents(Path("appdata/Ketra/ketra.INI")).rfind("[Settings]", 0), 0u);
  EXPECT_FALSE(ReadSettings(IniName, TSettings{}).FirstTime);
}
#endif

// Depends on the test program being named "settings_tests" and on a build folder that the user
// owns outside the system prefixes; elsewhere the settings file would not be expected beside it.
TEST(GlobalsInitialize, TakesThePathsFromTheRunningExecutable)
{
  // Has to come first, as the accessors below are checked for what it stores.
  Globals::Initialize();
#ifdef _WIN32
  // "C:/..." with "/" between the parts, as the rule splits it.
  EXPECT_EQ(Globals::ExeName(), "settings_tests.exe");
  // "C:/" alone has three characters, so a longer path means that there is a folder below the
  // drive. Being an ASSERT, it also stops the test before substr could meet a path that is too
  // short.
  ASSERT_GT(Globals::ExePath().size(), 3u);
  EXPECT_EQ(Globals::ExePath().substr(1, 2), ":/");
  EXPECT_EQ(Globals::ExePath().find('\\'), std::string::npos);
#else
  EXPECT_EQ(Globals::ExeName(), "settings_tests");
  // Stops the test on an empty path, for which front and back would be undefined.
  ASSERT_FALSE(Globals::ExePath().empty());
  EXPECT_EQ(Globals::ExePath().front(), '/');
#endif
  EXPECT_EQ(Globals::ExePath().back(), '/');
  // The build folder is writable, so the file lies beside the executable.
  EXPECT_EQ(Globals::GetIniName(), Globals::ExePath() + "settings_tests.INI");
  EXPECT_EQ(Globals::GetIniName(), Globals::IniName());
}

} // namespace
