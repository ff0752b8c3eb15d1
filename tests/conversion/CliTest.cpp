// ketra-cli run as a subprocess: exit statuses, messages, and a run that
// stops at the first file that fails.
#include "RunProgram.h"
#include "Sandbox.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using TCli = TSandbox;

TProgramRun RunCli(const std::vector<std::string> &Arguments)
{
  return RunProgram(KETRA_CLI, Arguments);
}

const std::string Usage = "Usage: ketra-cli [OPTION]... [--] FILE...\n";

TEST_F(TCli, ConvertsWithTheOptionsGiven)
{
  struct TCase {
    const char *Name;
    std::vector<std::string> Options;
    std::string Expected;
    bool FileFirst = false;
  };
  const std::string Input = "=41\tb \n\n=20\n";
  const TCase Cases[] = {
      {"no option", {}, "=41\tb \r\n=20\r\n"},
      {"unweb", {"--unweb"}, "A\tb \r\n \r\n"},
      {"untab", {"--untab"}, "=41     b \r\n=20\r\n"},
      {"tab size", {"--untab", "--tab-size", "4"}, "=41 b \r\n=20\r\n"},
      {"tab size joined", {"--untab", "--tab-size=2"}, "=41 b \r\n=20\r\n"},
      {"all three", {"--unweb", "--untab", "--unblank"}, "A       b\r\n\r\n"},
      {"options after the file", {"--unblank"}, "=41\tb\r\n=20\r\n", true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f.txt", Input);
    std::vector<std::string> Arguments = Case.Options;
    if (Case.FileFirst)
      Arguments.insert(Arguments.begin(), FileName);
    else
      Arguments.push_back(FileName);
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Contents(FileName), Case.Expected);
  }
}

TEST_F(TCli, BadUsageTouchesNothing)
{
  const std::string FileName = MakeFile("f.txt", "a\n");
  const std::vector<std::vector<std::string>> Cases = {
      {},
      {"--unweb"},
      {"--bogus", FileName},
      {"-x", FileName},
      {"--tab-size", "0", FileName},
      {"--tab-size", "33", FileName},
      {"--tab-size", "+8", FileName},
      {"--tab-size=", FileName},
      {FileName, "--tab-size"},
  };
  for (const std::vector<std::string> &Arguments : Cases) {
    SCOPED_TRACE(testing::PrintToString(Arguments));
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 2);
    EXPECT_EQ(Run.Out, "");
    EXPECT_NE(Run.Err.find(Usage), std::string::npos) << Run.Err;
    EXPECT_EQ(Contents(FileName), "a\n");
  }
}

TEST_F(TCli, HelpAndVersion)
{
  const TProgramRun Help = RunCli({"--help"});
  EXPECT_EQ(Help.Status, 0);
  EXPECT_EQ(Help.Out.rfind(Usage, 0), 0u);
  EXPECT_EQ(Help.Err, "");
  const TProgramRun Version = RunCli({"--version"});
  EXPECT_EQ(Version.Status, 0);
  EXPECT_EQ(Version.Out, "ketra-cli 1.1.1.0\n");
}

TEST_F(TCli, DoubleDashEndsTheOptions)
{
  const std::string FileName = MakeFile("--unweb", "=41\n");
  const std::filesystem::path Before = std::filesystem::current_path();
  std::filesystem::current_path(FFolder);
  const TProgramRun Run = RunCli({"--", "--unweb"});
  std::filesystem::current_path(Before);
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Contents(FileName), "=41\r\n");
}

// The run stops at the first file that fails: the earlier ones stay
// converted, the later ones untouched, and the failure is named.
TEST_F(TCli, StopsAtTheFirstFailure)
{
  const std::string First = MakeFile("first", "1\n");
  const std::string Last = MakeFile("last", "3\n");
  const std::string ReadOnly = MakeFile("readonly", "2\n");
  ASSERT_EQ(::chmod(ReadOnly.c_str(), 0444), 0);
  struct TCase {
    std::string Failing;
    std::string Message;
  };
  const TCase Cases[] = {
      {Path("missing"), "File not found."},
      {Path("nofolder/missing"), "Invalid filename."},
      {ReadOnly, "File access denied."},
      {FFolder.string(), "File access denied."},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Failing);
    MakeFile("first", "1\n");
    const TProgramRun Run = RunCli({First, Case.Failing, Last});
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "ketra-cli: " + Case.Failing + ": " + Case.Message + "\n");
    EXPECT_EQ(Contents(First), "1\r\n");
    EXPECT_EQ(Contents(Last), "3\n");
  }
  EXPECT_EQ(Contents(ReadOnly), "2\n");
}

} // namespace
