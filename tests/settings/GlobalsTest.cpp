#include "Globals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Sandbox.h"

namespace {

struct TPathCase {
  const char *Name;
  const char *FullPath;
  const char *ExePath;
  const char *ExeName;
  const char *IniName;
};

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

TEST(SettingsLocation, FallsBackToConfigFolderOnlyWithoutAFileAndAWritableFolder)
{
  const std::string Beside = "/usr/local/bin/ketra.INI";
  struct TCase {
    const char *Name;
    bool Exists;
    bool Writable;
    const char *Xdg;
    const char *Home;
    std::string Expected;
  };
  const TCase Cases[] = {
      {"file beside, folder read-only", true, false, "/x", "/home/u", Beside},
      {"no file, folder writable", false, true, "/x", "/home/u", Beside},
      {"file beside, folder writable", true, true, "/x", "/home/u", Beside},
      {"installed: XDG_CONFIG_HOME", false, false, "/cfg", "/home/u", "/cfg/ketra/ketra.INI"},
      {"XDG_CONFIG_HOME with a trailing slash", false, false, "/cfg/", "/home/u", "/cfg/ketra/ketra.INI"},
      {"XDG_CONFIG_HOME empty", false, false, "", "/home/u", "/home/u/.config/ketra/ketra.INI"},
      {"XDG_CONFIG_HOME relative", false, false, "cfg", "/home/u", "/home/u/.config/ketra/ketra.INI"},
      {"neither gives a folder", false, false, "", "", Beside},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Globals::ChooseIniName(Beside, C.Exists, C.Writable, "ketra", C.Xdg, C.Home), C.Expected);
  }
}

// Sets an environment variable for one scope and puts the old value back.
class TEnvVar {
public:
  TEnvVar(const char *Name, const std::string &Value) : FName(Name)
  {
    if (const char *Old = std::getenv(Name))
      FOld = Old;
    ::setenv(Name, Value.c_str(), 1);
  }
  ~TEnvVar()
  {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }

private:
  const char *FName;
  std::optional<std::string> FOld;
};

using SettingsLocationOnDisk = TSandbox;

TEST_F(SettingsLocationOnDisk, WritableExeFolderKeepsTheFileBesideTheExecutable)
{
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

TEST(GlobalsInitialize, TakesThePathsFromTheRunningExecutable)
{
  Globals::Initialize();
  EXPECT_EQ(Globals::ExeName(), "settings_tests");
  ASSERT_FALSE(Globals::ExePath().empty());
  EXPECT_EQ(Globals::ExePath().front(), '/');
  EXPECT_EQ(Globals::ExePath().back(), '/');
  // The build folder is writable, so the file lies beside the executable.
  EXPECT_EQ(Globals::GetIniName(), Globals::ExePath() + "settings_tests.INI");
  EXPECT_EQ(Globals::GetIniName(), Globals::IniName());
}

} // namespace
