// The rollback journal: a conversion killed at any point leaves its file with
// the old bytes, the new bytes, or the journal from which RestoreFile gives
// the old bytes back in place; termination requests wait for the file in
// work; a journal left behind stops later runs; a failed restore keeps the
// journal and names it; where no journal can be made the old bytes are held
// in memory; and memory does not grow with the file.
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "ReferenceConversion.h"
#include "Reliability.h"
#include "RunProgram.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using TJournalTest = TReliability;

// A conversion killed just before a chosen system call: whatever the point,
// the file holds its old bytes or its new bytes (then with no journal), or
// its journal holds exactly the old bytes and RestoreFile puts them back into
// the same inode.
TEST_F(TJournalTest, KilledAtAnyPointLeavesOldNewOrARestorableJournal)
{
  struct TFileCase {
    const char *Name;
    std::string Input;
    TConversionOptions Options;
  };
  const TFileCase Files[] = {
      {"small, no option", "one\ntwo\n\nthree", TConversionOptions{}},
      // Large enough for two parts written side by side, and growing, so
      // that the new length is reserved first.
      {"5 MiB, all options", SampleText(std::size_t{5} << 20),
       TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 8}},
      // UTF-16, converted in its units after its byte-order mark.
      {"small UTF-16 BE", "\xFE\xFF" + Reference::BytesOf(u"one\ntwo\n\nthree", true), TConversionOptions{}},
      {"5 MiB of UTF-16 LE, all options",
       "\xFF\xFE" + Reference::BytesOf(Reference::Widen(SampleText(std::size_t{5} << 20) + "\n\xE9"), false),
       TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 8}},
  };
  struct TKillPoint {
    const char *Call;
    int Count;
  };
  const TKillPoint Points[] = {
      {"copy_file_range", 1}, {"linkat", 1}, {"fallocate", 1}, {"pwrite", 1},
      {"pwrite", 2},          {"pwrite", 5}, {"ftruncate", 1}, {"unlink", 1},
  };
  for (const TFileCase &File : Files) {
    const std::string Expected = File.Input.starts_with("\xFF\xFE") || File.Input.starts_with("\xFE\xFF")
                                     ? Reference::ConvertUtf16File(File.Input, File.Options.UnWeb, File.Options.UnTab,
                                                                   File.Options.UnBlank, File.Options.TabSize)
                                     : ConvertText(File.Input, File.Options);
    for (const TKillPoint &Point : Points) {
      SCOPED_TRACE(std::string(File.Name) + ", killed before " + Point.Call + " #" + std::to_string(Point.Count));
      const std::string FileName = MakeFile("f.txt", File.Input);
      const std::string JournalName = JournalNameOf(FileName);
      const ino_t Before = Inode(FileName);
      const std::string End = InChild([&] {
        SignalAtCall(Point.Call, Point.Count, SIGKILL);
        ConvertFile(FileName, File.Options);
        return std::string("finished");
      });
      ResetFaults();
      if (File.Input.size() > (std::size_t{1} << 20)) {
        EXPECT_EQ(End, "child killed by signal " + std::to_string(SIGKILL)) << "the point was not reached";
      }
      EXPECT_EQ(Inode(FileName), Before);
      if (Exists(JournalName)) {
        EXPECT_EQ(End, "child killed by signal " + std::to_string(SIGKILL));
        EXPECT_TRUE(JournalBytes(JournalName) == File.Input) << "the journal is not the old bytes";
        struct stat Status {};
        ASSERT_EQ(::stat(JournalName.c_str(), &Status), 0);
        EXPECT_EQ(Status.st_mode & 07777, 0600u);
        EXPECT_EQ(Status.st_uid, ::geteuid());
        // A run that meets the journal touches neither file.
        const std::string Left = Contents(FileName);
        EXPECT_NE(ErrorOf([&] { ConvertFile(FileName, File.Options); }).find(JournalName), std::string::npos);
        EXPECT_TRUE(Contents(FileName) == Left);
        RestoreFile(FileName);
        EXPECT_FALSE(Exists(JournalName));
        EXPECT_TRUE(Contents(FileName) == File.Input);
        EXPECT_EQ(Inode(FileName), Before);
      } else {
        const std::string Left = Contents(FileName);
        EXPECT_TRUE(Left == File.Input || Left == Expected) << "neither the old nor the new bytes";
      }
      // Nothing else is left in the folder: no temporary journal.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder), {}), 1);
    }
  }
}

// Ctrl+C or a kill in the middle of a rewrite takes effect once the file is
// whole: the file in work gets its new bytes, the next one is never reached.
TEST_F(TJournalTest, TerminationRequestsWaitForTheFileInWork)
{
  const std::string Input = SampleText(std::size_t{5} << 20);
  const std::string Expected = ConvertText(Input, AllOptions);
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(Signal));
    const std::string First = MakeFile("first", Input);
    const std::string Second = MakeFile("second", Input);
    const std::string End = InChild([&] {
      const rlimit NoCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &NoCore);
      // A background job of a shell may have inherited SIGINT and SIGQUIT
      // ignored; the program as a user starts it has them at their default.
      ::signal(Signal, SIG_DFL);
      SignalAtCall("pwrite", 3, Signal);
      ConvertFile(First, AllOptions);
      ConvertFile(Second, AllOptions);
      return std::string("finished");
    });
    ResetFaults();
    EXPECT_EQ(End, "child killed by signal " + std::to_string(Signal));
    EXPECT_TRUE(Contents(First) == Expected);
    EXPECT_TRUE(Contents(Second) == Input);
    EXPECT_FALSE(Exists(JournalNameOf(First)));
  }
}

// The journal of an interrupted run beside a file stops the run before
// either is touched; the message names the journal and the way back.
TEST_F(TJournalTest, ExistingJournalStopsTheRunUntouched)
{
  const std::string FileName = MakeFile("notes.txt", "old\n");
  const std::string JournalName = Path(".notes.txt.ketra-journal");
  EXPECT_EQ(JournalNameOf(FileName), JournalName);
  ASSERT_EQ(LeaveJournal(FileName, "new\r\n"), JournalName);
  ASSERT_TRUE(MakeOld(FileName));
  for (const TFilePolicy &Policy : {TFilePolicy{}, TFilePolicy{.CheckOnly = true}, TFilePolicy{.Force = true}}) {
    EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, AllOptions, Policy); }),
              "Found the journal \"" + JournalName +
                  "\" of an interrupted run; the file is left as it is. To put its original bytes back: "
                  "ketra-cli --restore '" +
                  FileName + "'");
  }
  EXPECT_EQ(Contents(FileName), "new\r\n");
  EXPECT_EQ(ModificationTime(FileName), PastTime);
  // Nor is the journal itself ever converted (as by "ketra-cli .*").
  const std::string Journal = Contents(JournalName);
  EXPECT_NE(ErrorOf([&] { ConvertFile(JournalName, AllOptions); }).find("This is the journal"), std::string::npos);
  EXPECT_EQ(Contents(JournalName), Journal);

  // Through a symbolic link, the journal is the one beside the file itself.
  std::filesystem::create_directory(Path("elsewhere"));
  ASSERT_EQ(::symlink(FileName.c_str(), Path("elsewhere/link").c_str()), 0);
  EXPECT_EQ(JournalNameOf(Path("elsewhere/link")), JournalName);
  RestoreFile(Path("elsewhere/link"));
  EXPECT_EQ(Contents(FileName), "old\n");
  EXPECT_FALSE(Exists(JournalName));

  // The journal's own name restores its file, from the command line too.
  ASSERT_EQ(LeaveJournal(FileName, "torn"), JournalName);
  const TProgramRun Run = RunProgram(KETRA_CLI, {"--restore", JournalName});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Contents(FileName), "old\n");
  EXPECT_FALSE(Exists(JournalName));
}

// A write fails, and putting the old bytes back from the journal fails too:
// the journal stays with the old bytes, and the message says where they are.
TEST_F(TJournalTest, FailedRestoreKeepsTheJournalAndNamesIt)
{
  const std::string Input = "one\ntwo\n";
  const std::string FileName = MakeFile("f.txt", Input);
  const std::string JournalName = JournalNameOf(FileName);
  FailWriteAt(3, EIO);
  FailCopyFrom(1, EIO); // a small file's journal is written from memory: the first copy is the restore
  const std::string Message = ErrorOf([&] { ConvertFile(FileName, TConversionOptions{}); });
  ResetFaults();
  EXPECT_EQ(Message, "Stream write error. The original bytes are kept in \"" + JournalName +
                         "\"; to put them back: ketra-cli --restore '" + FileName + "'");
  EXPECT_EQ(JournalBytes(JournalName), Input);
  RestoreFile(FileName);
  EXPECT_EQ(Contents(FileName), Input);
  EXPECT_FALSE(Exists(JournalName));

  // A restore that itself cannot write keeps the journal for another try.
  ASSERT_EQ(LeaveJournal(FileName, "torn"), JournalName);
  FailCopyFrom(1, EIO);
  EXPECT_EQ(ErrorOf([&] { RestoreFile(FileName); }), "Stream write error");
  ResetFaults();
  EXPECT_EQ(JournalBytes(JournalName), Input);
}

// The file reports a failed write only at its close (as a network file
// system may): the new bytes may be lost, so the journal stays, with the old
// bytes, and the message says where they are.
TEST_F(TJournalTest, FailedCloseKeepsTheJournal)
{
  const std::string Input = "one\ntwo\n";
  const std::string FileName = MakeFile("f.txt", Input);
  const std::string JournalName = JournalNameOf(FileName);
  FailCloseOf(FileName, EIO);
  EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, TConversionOptions{}); }),
            "Stream write error. The original bytes are kept in \"" + JournalName +
                "\"; to put them back: ketra-cli --restore '" + FileName + "'");
  ResetFaults();
  EXPECT_EQ(JournalBytes(JournalName), Input);
  RestoreFile(FileName);
  EXPECT_EQ(Contents(FileName), Input);
  EXPECT_FALSE(Exists(JournalName));
}

TEST_F(TJournalTest, RestoreWithoutAJournalOrOfAReadOnlyFile)
{
  const std::string FileName = MakeFile("f.txt", "x\r\n");
  EXPECT_EQ(ErrorOf([&] { RestoreFile(FileName); }), "No journal \"" + JournalNameOf(FileName) + "\" to restore from");
  // A file without a write permission bit stays as it is, also for root.
  ASSERT_EQ(LeaveJournal(FileName, "torn"), JournalNameOf(FileName));
  ASSERT_EQ(::chmod(FileName.c_str(), 0444), 0);
  EXPECT_EQ(ErrorOf([&] { RestoreFile(FileName); }), "File access denied");
  EXPECT_EQ(Contents(FileName), "torn");
  ASSERT_EQ(::chmod(FileName.c_str(), 0644), 0);
  RestoreFile(FileName);
  EXPECT_EQ(Contents(FileName), "x\r\n");
}

// Where no journal can be made (here: the copy is refused as by a full disk),
// the file converts all the same, its old bytes held in memory, and a failed
// write still puts them back.
TEST_F(TJournalTest, WithoutAJournalTheOldBytesAreHeldInMemory)
{
  const std::string Input = SampleText(std::size_t{5} << 20);
  const std::string FileName = MakeFile("f.txt", Input);
  FailCopyFrom(1, ENOSPC);
  ConvertFile(FileName, AllOptions);
  EXPECT_TRUE(Contents(FileName) == ConvertText(Input, AllOptions));

  MakeFile("f.txt", Input);
  FailWriteAt(1 << 20, EIO);
  EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, AllOptions); }), "Stream write error");
  ResetFaults();
  EXPECT_TRUE(Contents(FileName) == Input);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder), {}), 1);
}

// The address space of the child is limited far below the file's size: the
// file converts all the same. Sanitizers reserve address space of their own,
// so this runs in optimised builds without them.
TEST_F(TJournalTest, FileLargerThanTheMemoryAllowedConverts)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  GTEST_SKIP() << "runs in the release build only";
#else
  const std::string Input = SampleText(std::size_t{384} << 20);
  const std::string FileName = MakeFile("big.txt", Input);
  const std::string Result = InChild([&] {
    // The address space counts what is reserved, not what is used: every
    // worker's stack whole, and for each thread that meets another in
    // malloc an arena of its own (64 MiB), as many as chance makes. With
    // one arena, and room for a stack per processor, the limit is certain:
    // what the process already maps, the stacks, and 128 MiB more, far
    // less than the file.
    ::mallopt(M_ARENA_MAX, 1);
    pthread_attr_t Defaults;
    std::size_t StackSize = 0;
    if (::pthread_getattr_default_np(&Defaults) != 0 || ::pthread_attr_getstacksize(&Defaults, &StackSize) != 0)
      return std::string("no stack size");
    ::pthread_attr_destroy(&Defaults);
    const rlim_t PageSize = static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlim_t Stacks = std::max(1u, std::thread::hardware_concurrency()) * (StackSize + PageSize);
    std::ifstream Statm("/proc/self/statm");
    std::size_t Pages = 0;
    Statm >> Pages;
    const rlim_t Limit = Pages * PageSize + Stacks + (rlim_t{128} << 20);
    if (Limit - Pages * PageSize >= Input.size())
      return std::string("a limit no smaller than the file");
    const rlimit Address{Limit, Limit};
    if (::setrlimit(RLIMIT_AS, &Address) != 0)
      return std::string("no limit");
    ConvertFile(FileName, AllOptions);
    return std::string("converted");
  });
  EXPECT_EQ(Result, "converted");
  EXPECT_TRUE(Contents(FileName) == ConvertText(Input, AllOptions));
#endif
}

} // namespace
