// The journal against other programs and other users: one run per file at a
// time, the file written through the open file that was measured (never by
// its name again), every name of a file sees its journal, a journal that is
// not the file's own is refused, long names, and the flushes of --sync.
#include "Conversion.h"
#include "Errors.h"
#include "FaultCases.h"
#include "Reliability.h"
#include "RunProgram.h"
#include "SeamFaults.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using TJournalIdentity = TReliability;

bool HasMark(const std::string &FileName)
{
  char Value[4096];
  return ::getxattr(FileName.c_str(), "user.ketra.journal", Value, sizeof Value) >= 0;
}

// A system call at which a run is killed: the Count-th call of Call.
struct TKillPoint {
  const char *Call;
  int Count;
};

// Converts FileName with all options in a child process that is killed at
// Point (with no nameless files, when told so); returns how the child ended.
std::string ConvertKilledAt(const TKillPoint &Point, const std::string &FileName, bool NoNamelessFiles = false)
{
  const std::string End = InChild([&] {
    if (NoNamelessFiles)
      FailNamelessFiles();
    SignalAtCall(Point.Call, Point.Count, SIGKILL);
    ConvertFile(FileName, AllOptions);
    return std::string("finished");
  });
  ResetFaults();
  return End;
}

// The first call of a run at which its journal exists: the first write of
// the file (the journal's record is written before it).
constexpr int FirstFileWrite = 2;

// While a run is converting a file, at a point before its journal and at one
// after, a second run (ketra-cli, another process) and a restore stop at it
// and say so; the first run ends with the new bytes and no journal. A second
// conversion in this process, through the same name or another (a hard link
// in another folder), is no other run: it waits for the first and then finds
// the file converted.
TEST_F(TJournalIdentity, SecondRunAndRestoreStopAtALiveRun)
{
  struct TPoint {
    const char *Name;
    const char *Call;
    int Count;
  };
  const std::string Input = SampleText(std::size_t{5} << 20);
  const std::string Expected = ConvertText(Input, AllOptions);
  for (const TPoint &Point :
       {TPoint{"before the journal", "copy_file_range", 1}, TPoint{"journal made", "pwrite", FirstFileWrite}}) {
    SCOPED_TRACE(Point.Name);
    const std::string FileName = MakeFile("f.txt", Input);
    std::filesystem::create_directories(Path("other"));
    const std::string Link = Path("other/link.txt");
    std::filesystem::remove(Link);
    ASSERT_TRUE(MakeHardLink(FileName, Link));
    std::string Restore;
    TProgramRun Cli, CliRestore;
    // The second conversions, each on a thread of its own, are seen to wait
    // (the seam's WaitInRun) before the first goes on.
    std::mutex Mutex;
    std::condition_variable Changed;
    int Waiting = 0;
    int Ended = 0;
    AnswerSeamCalls([&](TFileCall Call, int, std::uint64_t, std::size_t &) {
      if (Call == TFileCall::WaitInRun) {
        const std::lock_guard Lock(Mutex);
        ++Waiting;
        Changed.notify_all();
      }
      return 0;
    });
    std::vector<std::thread> Seconds;
    std::string Outcomes[2];
    RunAtCall(Point.Call, Point.Count, [&] {
      for (const std::string *Name : {&FileName, &Link}) {
        std::string &Outcome = Outcomes[Seconds.size()];
        Seconds.emplace_back([&, Name] {
          Outcome = ErrorOf([&] {
            if (ConvertFile(*Name, AllOptions) != TFileOutcome::Unchanged)
              throw Exception("not found converted");
          });
          const std::lock_guard Lock(Mutex);
          ++Ended;
          Changed.notify_all();
        });
      }
      {
        std::unique_lock Lock(Mutex);
        Changed.wait(Lock, [&] { return Waiting + Ended >= 2; });
      }
      Restore = ErrorOf([&] { RestoreFile(FileName); });
      Cli = RunProgram(KETRA_CLI, {"--unweb", FileName});
      CliRestore = RunProgram(KETRA_CLI, {"--restore", FileName});
    });
    EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, AllOptions); }), "no error");
    for (std::thread &Thread : Seconds)
      Thread.join();
    ResetFaults();
    ResetSeamFaults();
    // Each waited at least once (once more when the other took the file
    // first after the wait).
    EXPECT_GE(Waiting, 2);
    EXPECT_EQ(Outcomes[0], "no error");
    EXPECT_EQ(Outcomes[1], "no error");
    const std::string Busy =
        "Another run is converting \"" + FileName + "\" now; the file is left to it. Try again once that run has ended";
    EXPECT_EQ(Restore, Busy);
    EXPECT_EQ(Cli.Status, 1);
    EXPECT_EQ(Cli.Err, "ketra-cli: " + FileName + ": " + Busy + ".\n");
    EXPECT_EQ(CliRestore.Status, 1);
    EXPECT_EQ(CliRestore.Err, "ketra-cli: " + FileName + ": " + Busy + ".\n");
    EXPECT_TRUE(Contents(FileName) == Expected);
    EXPECT_FALSE(Exists(JournalNameOf(FileName)));
    EXPECT_FALSE(HasMark(FileName));
  }
}

// Another program renames a new file over the name, or deletes the file,
// while a run converts it, early or once the journal exists: what that
// program left under the name stays, no file is made anew, no journal stays,
// and the run says that the name is no longer the file's.
TEST_F(TJournalIdentity, RenameOverOrDeleteDuringARunIsLeftAsTheOtherProgramLeftIt)
{
  struct TPoint {
    const char *Name;
    const char *Call;
    int Count;
  };
  const std::string Input = "one\n\ntwo\tx\n";
  for (const bool Delete : {false, true}) {
    for (const TPoint &Point : {TPoint{"early", "pwrite", 1}, TPoint{"journal made", "pwrite", FirstFileWrite}}) {
      SCOPED_TRACE(std::string(Delete ? "deleted" : "renamed over") + ", " + Point.Name);
      const std::string FileName = MakeFile("f.txt", Input);
      RunAtCall(Point.Call, Point.Count, [&] {
        if (Delete) {
          ::unlink(FileName.c_str());
        } else {
          MakeFile("saved", "the editor's text\n");
          ::rename(Path("saved").c_str(), FileName.c_str());
        }
      });
      TFileOutcome Outcome = TFileOutcome::Unchanged;
      EXPECT_EQ(ErrorOf([&] { Outcome = ConvertFile(FileName, AllOptions); }), "no error");
      ResetFaults();
      EXPECT_EQ(Outcome, TFileOutcome::ConvertedNameGone);
      if (Delete)
        EXPECT_FALSE(Exists(FileName));
      else
        EXPECT_EQ(Contents(FileName), "the editor's text\n");
      EXPECT_FALSE(Exists(JournalNameOf(FileName)));
    }
  }
}

// Another program moves the file away, or renames another file over its
// name, right after the run opened it and before the folder that holds it is
// held: the folder's entry no longer leads to the opened file, so the run
// refuses it and touches nothing (neither the file where it went, nor what
// now stands under its name), and leaves no journal anywhere.
TEST_F(TJournalIdentity, FileMovedBeforeItsFolderIsHeldIsRefused)
{
  const std::string Input = "\tone\n\ntwo x=41\n";
  const std::string Theirs = "the editor's text\n";
  struct TCase {
    const char *Name;
    bool RenamedOver; // another file renamed over the name, else the file moved to another folder
  };
  for (const TCase &Case :
       {TCase{"another file renamed over the name", true}, TCase{"moved to another folder", false}}) {
    SCOPED_TRACE(Case.Name);
    for (const char *Folder : {"d", "kept"}) {
      std::filesystem::remove_all(Path(Folder));
      std::filesystem::create_directory(Path(Folder));
    }
    const std::string FileName = MakeFile("d/f.txt", Input);
    // Where the opened file can still be seen afterwards.
    const std::string Kept = Path("kept/f.txt");
    if (Case.RenamedOver) {
      ASSERT_EQ(::link(FileName.c_str(), Kept.c_str()), 0);
    }
    const std::string Saved = Path("d/saved");
    bool Moved = false;
    RunAtSeamCall(TFileCall::OpenFolder, 1, [&] {
      Moved = true;
      if (Case.RenamedOver) {
        MakeFile("d/saved", Theirs);
        ::rename(Saved.c_str(), FileName.c_str());
      } else {
        ::rename(FileName.c_str(), Kept.c_str());
      }
    });
    const std::string Error = ErrorOf([&] { ConvertFile(FileName, AllOptions); });
    ResetSeamFaults();
    ASSERT_TRUE(Moved) << "the point was never reached";
    EXPECT_EQ(Error, "\"" + FileName +
                         "\" was renamed or moved while it was opened; it is left as it is. Try again once that has "
                         "ended");
    EXPECT_EQ(Contents(Kept), Input);
    EXPECT_FALSE(HasMark(Kept));
    if (Case.RenamedOver) {
      EXPECT_EQ(Contents(FileName), Theirs);
    } else {
      EXPECT_FALSE(Exists(FileName));
    }
    EXPECT_TRUE(NoJournalIn(Path("d")));
    EXPECT_TRUE(NoJournalIn(Path("kept")));
  }
}

// The old bytes are put back, by a restore or by a run's roll-back after a
// failed write, but the journal cannot be removed: the file keeps its mark
// with the journal, so that a run through another name of the file, in
// another folder, still finds the journal instead of converting the file
// under it (a later restore would roll that conversion back), and a restore
// through that name then ends the journal and the mark.
TEST_F(TJournalIdentity, JournalThatCannotBeRemovedKeepsTheMark)
{
  struct TSize {
    const char *Name;
    std::string Input;
  };
  const TSize Sizes[] = {{"small", "\tone\n\ntwo x=41\n"}, {"large", SampleText(std::size_t{3} << 20)}};
  std::filesystem::create_directory(Path("d1"));
  std::filesystem::create_directory(Path("d2"));
  for (const bool ByRestore : {true, false}) {
    for (const TSize &Size : Sizes) {
      SCOPED_TRACE(std::string(ByRestore ? "a restore, " : "a failed run's roll-back, ") + Size.Name);
      const std::string First = Path("d1/f");
      const std::string Second = Path("d2/g");
      const std::string JournalName = JournalNameOf(First);
      for (const std::string &Name : {First, Second, JournalName})
        std::filesystem::remove(Name);
      MakeFile("d1/f", Size.Input);
      ASSERT_EQ(::link(First.c_str(), Second.c_str()), 0);
      const auto Refused = std::make_shared<std::atomic<bool>>(false);
      const auto Written = std::make_shared<std::atomic<bool>>(false);
      std::string Error;
      if (ByRestore) {
        EXPECT_EQ(ConvertKilledAt({"pwrite", FirstFileWrite}, First),
                  "child killed by signal " + std::to_string(SIGKILL));
        ASSERT_TRUE(Exists(JournalName));
        if (!HasMark(First)) {
          GTEST_SKIP() << "no user extended attributes here";
        }
        ArmSeamFault({.Call = TFileCall::RemoveOpen, .Error = EACCES});
        Error = ErrorOf([&] { RestoreFile(First); });
        *Refused = SeamFaultFired();
      } else {
        // The first write of the file fails once its bytes went through;
        // the removal of the journal after the roll-back is refused.
        const TSeamFile Of(First);
        AnswerSeamCalls([=](TFileCall Call, int Handle, std::uint64_t, std::size_t &) {
          if (Call == TFileCall::WriteAt && Of.Is(Handle) && !Written->exchange(true))
            return EIO;
          if (Call == TFileCall::RemoveOpen) {
            *Refused = true;
            return EACCES;
          }
          return 0;
        });
        Error = ErrorOf([&] { ConvertFile(First, AllOptions); });
      }
      ResetSeamFaults();
      ASSERT_TRUE(Refused->load()) << "the journal was never removed";
      if (ByRestore) {
        EXPECT_TRUE(Error.starts_with("Cannot remove the journal \"" + JournalName + "\": ")) << Error;
      } else {
        EXPECT_EQ(Error, "Stream write error");
      }
      EXPECT_TRUE(Contents(First) == Size.Input);
      EXPECT_TRUE(Exists(JournalName));
      EXPECT_TRUE(HasMark(First)) << "the journal stays without its mark";
      EXPECT_NE(ErrorOf([&] { ConvertFile(Second, AllOptions); }).find("\"" + JournalName + "\" of an interrupted run"),
                std::string::npos);
      EXPECT_TRUE(Contents(Second) == Size.Input);
      EXPECT_EQ(ErrorOf([&] { RestoreFile(Second); }), "no error");
      EXPECT_TRUE(Contents(First) == Size.Input);
      EXPECT_FALSE(Exists(JournalName));
      EXPECT_FALSE(HasMark(First));
    }
  }
}

// What others can put under the journal's name, or what a journal can say
// about its file: a restore refuses each and says what it found, a run
// refuses it without calling it an interrupted run, and the file stays as it
// is.
TEST_F(TJournalIdentity, PlantedJournalsAreRefused)
{
  struct TCase {
    const char *Name;
    std::function<void(const std::string &FileName, const std::string &JournalName)> Plant;
    const char *Found;
    bool NeedsRoot;
  };
  const TCase Cases[] = {
      {"a hard link to another file",
       [&](const std::string &, const std::string &JournalName) {
         const std::string Secret = MakeFile("secret", "their bytes\n");
         ::link(Secret.c_str(), JournalName.c_str());
       },
       "a file with 2 names (a hard link), not a journal", false},
      {"a symbolic link",
       [&](const std::string &, const std::string &JournalName) {
         const std::string Other = MakeFile("other", "their bytes\n");
         ::symlink(Other.c_str(), JournalName.c_str());
       },
       "a symbolic link, not a journal", false},
      {"a FIFO", [&](const std::string &, const std::string &JournalName) { ::mkfifo(JournalName.c_str(), 0600); },
       "a FIFO, not a journal", false},
      {"no record",
       [&](const std::string &, const std::string &JournalName) {
         MakeFile(std::filesystem::path(JournalName).filename().string(), "old\n");
       },
       "no complete journal", false},
      {"a record of another inode",
       [&](const std::string &FileName, const std::string &JournalName) {
         // A real journal of another file, moved to this file's journal name.
         const std::string Other = MakeFile("other.txt", "their bytes\n");
         const std::string OtherJournal = LeaveJournal(Other, "x");
         ::rename(OtherJournal.c_str(), JournalName.c_str());
         (void)FileName;
       },
       "the journal of another file", false},
      {"another user's journal",
       [&](const std::string &FileName, const std::string &JournalName) {
         LeaveJournal(FileName, "mine\r\n");
         ::chown(JournalName.c_str(), 65534, 65534);
       },
       "owned by ", true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (Case.NeedsRoot && ::geteuid() != 0) {
      std::cerr << "skipped: " << Case.Name << " needs root to make another user's file\n";
      continue;
    }
    const std::string FileName = MakeFile("secret.txt", "mine\r\n");
    const std::string JournalName = JournalNameOf(FileName);
    Case.Plant(FileName, JournalName);
    ASSERT_TRUE(Exists(JournalName));
    const std::string Restore = ErrorOf([&] { RestoreFile(FileName); });
    EXPECT_TRUE(Restore.starts_with("Found \"" + JournalName + "\" under the name of the file's journal, but it is "))
        << Restore;
    EXPECT_NE(Restore.find(Case.Found), std::string::npos) << Restore;
    const std::string Run = ErrorOf([&] { ConvertFile(FileName, AllOptions); });
    EXPECT_EQ(Run, Restore);
    EXPECT_EQ(Run.find("interrupted"), std::string::npos);
    EXPECT_EQ(Contents(FileName), "mine\r\n");
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directory(FFolder);
  }
}

// What another program puts under the journal's name after the run looked
// at it (a journal of this user's) and before it opened it: what was opened
// is checked again, so another user's copy of the journal is refused and the
// file keeps its bytes, and a FIFO is never opened (an open of it for
// reading would release a writer waiting in its open; the kernel reports
// every open of it, and none of a mere hold of the entry, to a watch).
TEST_F(TJournalIdentity, JournalSwappedBetweenTheLookAndTheOpenIsRefused)
{
  struct TCase {
    const char *Name;
    bool Fifo; // else another user's copy of the journal
    bool NeedsRoot;
  };
  for (const TCase &Case : {TCase{"another user's copy of the journal", false, true}, TCase{"a FIFO", true, false}}) {
    SCOPED_TRACE(Case.Name);
    if (Case.NeedsRoot && ::geteuid() != 0) {
      std::cerr << "skipped: " << Case.Name << " needs root to make another user's file\n";
      continue;
    }
    const std::string FileName = MakeFile("f.txt", "mine\r\n");
    const std::string JournalName = LeaveJournal(FileName, "torn\n");
    ASSERT_TRUE(Exists(JournalName));
    const std::string Left = Contents(FileName);
    const std::string Swapped = Path("swapped");
    int Watch = -1;
    if (Case.Fifo) {
      ASSERT_EQ(::mkfifo(Swapped.c_str(), 0600), 0);
      Watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(Watch, 0);
      ASSERT_GE(::inotify_add_watch(Watch, Swapped.c_str(), IN_OPEN), 0);
    } else {
      std::filesystem::copy_file(JournalName, Swapped);
      ASSERT_EQ(::chown(Swapped.c_str(), 65534, 65534), 0);
    }
    bool Reached = false;
    RunAtSeamCall(TFileCall::OpenIn, 1, [&] {
      Reached = true;
      ::rename(Swapped.c_str(), JournalName.c_str());
    });
    const std::string Restore = ErrorOf([&] { RestoreFile(FileName); });
    ResetSeamFaults();
    ASSERT_TRUE(Reached) << "the point was never reached";
    if (Case.Fifo) {
      alignas(inotify_event) char Events[4096];
      const ssize_t Read = ::read(Watch, Events, sizeof Events);
      ::close(Watch);
      EXPECT_EQ(Read, -1) << "the FIFO was opened";
    }
    EXPECT_NE(Restore.find("no journal of yours"), std::string::npos) << Restore;
    EXPECT_EQ(Contents(FileName), Left);
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directory(FFolder);
  }
}

// A journal of this user's named directly, whose record names its file by a
// path through another folder (below, or beside through ".."), where a file
// of that name has an interrupted run's journal of its own: the restore
// refuses the named journal and neither file is touched.
TEST_F(TJournalIdentity, RecordNamingAPathIsRefused)
{
  struct TCase {
    const char *Name;
    const char *Folder;   // of the other file
    const char *Recorded; // the name the record gives, seen from the folder "d"
  };
  for (const TCase &Case :
       {TCase{"a folder below", "d/sub", "sub/g.txt"}, TCase{"a folder beside", "up", "../up/g.txt"}}) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::create_directories(Path(Case.Folder));
    std::filesystem::create_directories(Path("d"));
    const std::string Other = MakeFile(std::string(Case.Folder) + "/g.txt", "\tother\n");
    const std::string OtherJournal = LeaveJournal(Other, "torn\n");
    ASSERT_TRUE(Exists(OtherJournal));
    const std::string Left = Contents(Other);
    // Its journal, with the record's name changed and put beside "d/x.txt".
    std::string Bytes;
    {
      std::ifstream Stream(OtherJournal, std::ios::binary);
      Bytes.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
    }
    TJournalRecord Record;
    ASSERT_GE(DecodeJournalRecordTail(std::string_view(Bytes).substr(Bytes.size() - JournalRecordFixedSize),
                                      Bytes.size(), Record),
              0);
    Record.FileName = Case.Recorded;
    const std::string Planted = JournalNameOf(Path("d/x.txt"));
    {
      std::ofstream Stream(Planted, std::ios::binary);
      Stream << Bytes.substr(0, Record.Size) << EncodeJournalRecord(Record);
    }
    ::chmod(Planted.c_str(), 0600);
    const std::string Restore = ErrorOf([&] { RestoreFile(Planted); });
    EXPECT_TRUE(Restore.starts_with("Found \"" + Planted +
                                    "\" under the name of the file's journal, but it is no "
                                    "complete journal"))
        << Restore;
    EXPECT_EQ(Contents(Other), Left);
    EXPECT_TRUE(Exists(OtherJournal));
    EXPECT_TRUE(Exists(Planted));
    std::filesystem::remove_all(FFolder);
    std::filesystem::create_directory(FFolder);
  }
}

// One file under two names in two folders: a run through one is killed at
// any point; a run through the other then finds the journal (the file names
// it), and a restore through the other gives the old bytes back.
TEST_F(TJournalIdentity, HardLinkInAnotherFolderSeesTheJournal)
{
  const std::string Input = "\tone\n\n\ttwo x=41\n"; // grows: the new length is reserved
  const std::string Expected = ConvertText(Input, AllOptions);
  std::filesystem::create_directory(Path("d1"));
  std::filesystem::create_directory(Path("d2"));
  for (const TKillPoint &Point : {TKillPoint{"linkat", 1}, TKillPoint{"fallocate", 1}, TKillPoint{"pwrite", 2},
                                  TKillPoint{"ftruncate", 1}, TKillPoint{"unlink", 1}}) {
    SCOPED_TRACE(std::string("killed before ") + Point.Call + " #" + std::to_string(Point.Count));
    const std::string First = MakeFile("d1/f", Input);
    const std::string Second = Path("d2/g");
    std::filesystem::remove(Second);
    ASSERT_EQ(::link(First.c_str(), Second.c_str()), 0);
    const std::string End = ConvertKilledAt(Point, First);
    EXPECT_EQ(End, "child killed by signal " + std::to_string(SIGKILL));
    const std::string JournalName = JournalNameOf(First);
    if (Exists(JournalName) && !HasMark(First)) {
      // Killed between the mark's removal and the journal's: the file is
      // whole and new, and only a run through its own folder sees the
      // journal.
      EXPECT_EQ(Contents(Second), Expected);
      EXPECT_EQ(ErrorOf([&] { ConvertFile(Second, AllOptions); }), "no error");
      EXPECT_NE(ErrorOf([&] { ConvertFile(First, AllOptions); }).find("of an interrupted run"), std::string::npos);
      std::filesystem::remove(JournalName);
    } else if (Exists(JournalName)) {
      const std::string Left = Contents(Second);
      EXPECT_NE(ErrorOf([&] { ConvertFile(Second, AllOptions); }).find("\"" + JournalName + "\" of an interrupted run"),
                std::string::npos);
      EXPECT_TRUE(Contents(Second) == Left);
      RestoreFile(Second);
      EXPECT_EQ(Contents(First), Input);
      EXPECT_FALSE(Exists(JournalName));
      EXPECT_FALSE(HasMark(First));
    } else {
      const std::string Left = Contents(Second);
      EXPECT_TRUE(Left == Input || Left == Expected);
      // No mark is ever left without its journal.
      EXPECT_FALSE(HasMark(First));
      EXPECT_EQ(ErrorOf([&] { ConvertFile(Second, AllOptions); }), "no error");
      EXPECT_EQ(Contents(First), Expected);
      EXPECT_FALSE(HasMark(First));
    }
  }
}

// Names of 250 to 255 bytes: the journal gets a shortened name that still
// shows the file's, and a run killed at any point ends old, new or
// restorable.
TEST_F(TJournalIdentity, LongNamesThroughTheKillTable)
{
  const std::string Input = "one\n\ntwo\tx=41\n";
  const std::string Expected = ConvertText(Input, AllOptions);
  for (const std::size_t Length : {std::size_t{240}, std::size_t{241}, std::size_t{250}, std::size_t{255}}) {
    const std::string Name = std::string(Length - 4, 'n') + ".txt";
    const std::string JournalLast = std::filesystem::path(JournalNameOf(Path(Name))).filename().string();
    EXPECT_LE(JournalLast.size(), 255u);
    EXPECT_TRUE(JournalLast.starts_with("." + Name.substr(0, 200)));
    EXPECT_TRUE(IsJournalName(Path(JournalLast)));
    for (const TKillPoint &Point :
         {TKillPoint{"linkat", 1}, TKillPoint{"pwrite", 2}, TKillPoint{"ftruncate", 1}, TKillPoint{"unlink", 1}}) {
      SCOPED_TRACE(std::to_string(Length) + " bytes, killed before " + Point.Call);
      const std::string FileName = MakeFile(Name, Input);
      const std::string End = ConvertKilledAt(Point, FileName);
      EXPECT_EQ(End, "child killed by signal " + std::to_string(SIGKILL));
      const std::string JournalName = JournalNameOf(FileName);
      if (Exists(JournalName)) {
        EXPECT_EQ(JournalBytes(JournalName), Input);
        EXPECT_NE(ErrorOf([&] { ConvertFile(FileName, AllOptions); }).find(JournalName), std::string::npos);
        RestoreFile(FileName);
        EXPECT_EQ(Contents(FileName), Input);
      } else {
        const std::string Left = Contents(FileName);
        EXPECT_TRUE(Left == Input || Left == Expected);
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder), {}), 1);
      std::filesystem::remove(FileName);
    }
  }
}

// A file whose journal's full name passes the system's limit (while the
// file's own does not) still gets its journal: it is made, looked for and
// removed in the folder held open, never by its full name.
TEST_F(TJournalIdentity, JournalBeyondTheNameLimitIsMadeInTheHeldFolder)
{
  std::string Folder = FFolder.string();
  while (Folder.size() < 4096 - 300) {
    Folder += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0) << Folder.size();
  }
  const std::string FileName = Folder + "/" + std::string(4090 - Folder.size() - 1, 'f');
  ASSERT_EQ(FileName.size(), 4090u);
  std::ofstream(FileName, std::ios::binary) << "one\n\ntwo\n";
  EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, AllOptions); }), "no error");
  EXPECT_EQ(Contents(FileName), "one\r\ntwo\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Folder), {}), 1);
}

// Where the file system has no nameless files, the journal is made under its
// own name and gets its record last: a run killed before that leaves a
// journal that the next run reports (never one under a name nothing
// reports), with the file untouched; killed after it, old, new or
// restorable as ever.
TEST_F(TJournalIdentity, WithoutNamelessFilesAKilledRunLeavesNothingUnreported)
{
  const std::string Input = "\tone\n\n\ttwo x=41\n";
  const std::string Expected = ConvertText(Input, AllOptions);
  for (const TKillPoint &Point : {TKillPoint{"pwrite", 1}, TKillPoint{"fallocate", 1},
                                  TKillPoint{"pwrite", FirstFileWrite}, TKillPoint{"unlink", 1}}) {
    SCOPED_TRACE(std::string("killed before ") + Point.Call + " #" + std::to_string(Point.Count));
    const std::string FileName = MakeFile("f.txt", Input);
    const std::string JournalName = JournalNameOf(FileName);
    const std::string End = ConvertKilledAt(Point, FileName, true);
    EXPECT_EQ(End, "child killed by signal " + std::to_string(SIGKILL));
    if (Exists(JournalName) && JournalBytes(JournalName) == "no record") {
      EXPECT_EQ(Contents(FileName), Input);
      EXPECT_NE(ErrorOf([&] { ConvertFile(FileName, AllOptions); }).find("no complete journal"), std::string::npos);
      EXPECT_NE(ErrorOf([&] { RestoreFile(FileName); }).find("no complete journal"), std::string::npos);
      EXPECT_EQ(Contents(FileName), Input);
      std::filesystem::remove(JournalName);
    } else if (Exists(JournalName)) {
      RestoreFile(FileName);
      EXPECT_EQ(Contents(FileName), Input);
    } else {
      const std::string Left = Contents(FileName);
      EXPECT_TRUE(Left == Input || Left == Expected);
    }
    // Nothing else in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FFolder), {}), 1);
  }
}

// With Sync, the journal and its folder are flushed before the file's first
// change, and the file before the journal goes; without it nothing is.
TEST_F(TJournalIdentity, SyncFlushesInOrder)
{
  const std::string Input = "one\n\ntwo\tx=41\n";
  for (const bool Sync : {false, true}) {
    SCOPED_TRACE(Sync ? "sync" : "no sync");
    const std::string FileName = MakeFile("f.txt", Input);
    const std::string File = std::to_string(Inode(FileName));
    const std::string Folder = std::to_string(Inode(FFolder.string()));
    StartCallLog();
    ConvertFile(FileName, AllOptions, TFilePolicy{.Sync = Sync});
    const std::vector<std::string> Log = CallLog();
    ResetFaults();
    EXPECT_EQ(Contents(FileName), ConvertText(Input, AllOptions));
    const auto Position = [&](const std::function<bool(const std::string &)> &Match) {
      return std::find_if(Log.begin(), Log.end(), Match) - Log.begin();
    };
    const auto Count = static_cast<std::ptrdiff_t>(Log.size());
    const std::ptrdiff_t FirstChange = Position([&](const std::string &Entry) {
      return Entry == "pwrite " + File || Entry == "fallocate " + File || Entry == "ftruncate " + File;
    });
    ASSERT_LT(FirstChange, Count);
    const std::ptrdiff_t JournalFlush = Position([&](const std::string &Entry) {
      return Entry.starts_with("fsync ") && Entry != "fsync " + File && Entry != "fsync " + Folder;
    });
    const std::ptrdiff_t FolderFlush = Position([&](const std::string &Entry) { return Entry == "fsync " + Folder; });
    const std::ptrdiff_t FileFlush = Position([&](const std::string &Entry) { return Entry == "fsync " + File; });
    const std::ptrdiff_t Removal =
        Position([&](const std::string &Entry) { return Entry == "unlink " + JournalNameOf(FileName); });
    ASSERT_LT(Removal, Count);
    if (!Sync) {
      EXPECT_EQ(std::count_if(Log.begin(), Log.end(), [](const std::string &E) { return E.starts_with("fsync"); }), 0);
      continue;
    }
    EXPECT_LT(JournalFlush, FirstChange);
    EXPECT_LT(FolderFlush, FirstChange);
    EXPECT_LT(FirstChange, FileFlush);
    EXPECT_LT(FileFlush, Removal);
  }
}

// While the file changes it names its journal, unless it is a small file
// with one name: then nothing else leads to it (the mark would only cost two
// changes of its inode). A large file, or one with another name, is marked.
TEST_F(TJournalIdentity, TheMarkIsSetWhereAnotherNameCouldNeedIt)
{
  std::filesystem::create_directory(Path("other"));
  struct TCase {
    const char *Name;
    std::size_t Size;
    bool Linked;
    bool Marked;
  };
  const TCase Cases[] = {{"small, one name", 4 << 10, false, false},
                         {"small, a hard link in another folder", 4 << 10, true, true},
                         {"large, one name", std::size_t{3} << 20, false, true}};
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove(Path("f.txt"));
    std::filesystem::remove(Path("other/g.txt"));
    const std::string FileName = MakeFile("f.txt", SampleText(Case.Size));
    if (Case.Linked) {
      ASSERT_EQ(::link(FileName.c_str(), Path("other/g.txt").c_str()), 0);
    }
    if (::setxattr(FileName.c_str(), "user.ketra.probe", "x", 1, 0) != 0) {
      GTEST_SKIP() << "no user extended attributes here";
    }
    ::removexattr(FileName.c_str(), "user.ketra.probe");
    bool MarkedWhileWritten = false;
    RunAtSeamCall(
        TFileCall::WriteAt, 1, [&] { MarkedWhileWritten = HasMark(FileName); }, FileName);
    EXPECT_EQ(ErrorOf([&] { ConvertFile(FileName, AllOptions); }), "no error");
    ResetSeamFaults();
    EXPECT_EQ(MarkedWhileWritten, Case.Marked);
    EXPECT_FALSE(HasMark(FileName));
    EXPECT_FALSE(Exists(JournalNameOf(FileName)));
  }
}

} // namespace
