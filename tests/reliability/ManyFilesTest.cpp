// One ketra-cli run over 10,000 files with one failure in the middle: every
// file before it converted, it and every file after it untouched (not even
// read, where the mount keeps access times), the failure named, exit status 1.
#include "Conversion.h"
#include "Reliability.h"
#include "RunProgram.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <vector>

namespace {

using TManyFiles = TReliability;

constexpr int FileCount = 10000;
constexpr int Failing = 5000;

std::string Text(int Index)
{
  return "file " + std::to_string(Index) + "\t \n\n=41\tend\r";
}

TEST_F(TManyFiles, RunStopsAtTheFailureInTheMiddle)
{
  const TConversionOptions Options{.UnWeb = true, .UnTab = true, .UnBlank = true};
  // A day and more in the past: a read since then moves the access time even
  // under relatime.
  const timespec Past[2] = {{1000000000, 0}, {1000000000, 0}};
  struct TCase {
    const char *Name;
    std::function<void(const std::string &)> Break;
    const char *Message;
    bool Deleted;
  };
  const TCase Cases[] = {
      {"read-only", [](const std::string &F) { ASSERT_EQ(::chmod(F.c_str(), 0444), 0); }, "File access denied.", false},
      {"deleted", [](const std::string &F) { ASSERT_EQ(::unlink(F.c_str()), 0); }, "File not found.", true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Names;
    for (int Index = 0; Index < FileCount; ++Index) {
      char Name[16];
      std::snprintf(Name, sizeof Name, "f%05d", Index);
      Names.push_back(MakeFile(Name, Text(Index)));
      ASSERT_EQ(::utimensat(AT_FDCWD, Names.back().c_str(), Past, 0), 0);
    }
    Case.Break(Names[Failing]);

    const TProgramRun Run = RunProgram(KETRA_CLI, [&] {
      std::vector<std::string> Arguments{"--unweb", "--untab", "--unblank"};
      Arguments.insert(Arguments.end(), Names.begin(), Names.end());
      return Arguments;
    }());
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "ketra-cli: " + Names[Failing] + ": " + Case.Message + "\n");

    int Wrong = 0;
    for (int Index = 0; Index < FileCount && Wrong < 5; ++Index) {
      struct stat Status {};
      if (::stat(Names[Index].c_str(), &Status) != 0) {
        if (Index != Failing || !Case.Deleted)
          ADD_FAILURE() << "file " << Index << " is gone", ++Wrong;
        continue;
      }
      const std::string Bytes = Contents(Names[Index]);
      if (Index < Failing) {
        if (Bytes != ConvertText(Text(Index), Options))
          ADD_FAILURE() << "file " << Index << " not converted", ++Wrong;
      } else if (Bytes != Text(Index) || Status.st_mtim.tv_sec != Past[1].tv_sec ||
                 Status.st_atim.tv_sec != Past[0].tv_sec) {
        ADD_FAILURE() << "file " << Index << " touched", ++Wrong;
      }
    }
    for (const std::string &Name : Names)
      ::unlink(Name.c_str());
  }
}

} // namespace
