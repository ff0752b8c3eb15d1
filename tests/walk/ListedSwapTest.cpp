// What a walk found is what gets converted: ketra-cli -r is stopped just
// before it opens a file the walk listed (the preloaded stop library), the
// test puts something else in its place, and the run goes on. Whatever was
// put there, nothing outside the walked tree changes, and the file's
// outcome says what happened.
#include "FileIO.h"
#include "RunProgram.h"
#include "Sandbox.h"
#include "Walk.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

class TListedSwap : public TSandbox {
protected:
  // Runs ketra-cli with Arguments, stopped just before its first open of a
  // file whose last name is LastName; there Swap acts, and the program goes
  // on to its end. Stopped says whether it was stopped there at all.
  TProgramRun RunSwapped(const std::vector<std::string> &Arguments, const std::string &LastName,
                         const std::function<void()> &Swap, bool &Stopped)
  {
    const std::string OutFile = Path("out");
    const std::string ErrFile = Path("err");
    const std::string Home = Path("home");
    std::filesystem::create_directories(Home);
    const char *Inherited = std::getenv("ASAN_OPTIONS");
    const std::string AsanOptions = std::string(Inherited != nullptr ? Inherited : "") + ":verify_asan_link_order=0";
    std::vector<char *> Argv = ArgumentVector(KETRA_CLI, Arguments);
    const pid_t Child = ::fork();
    if (Child == 0) {
      const int Out = ::open(OutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int Err = ::open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (Out < 0 || Err < 0 || ::dup2(Out, 1) < 0 || ::dup2(Err, 2) < 0)
        ::_exit(126);
      ::setenv("HOME", Home.c_str(), 1);
      ::unsetenv("XDG_CONFIG_HOME");
      ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
      ::setenv("LD_PRELOAD", KETRA_STOP_AFTER_CALL, 1);
      ::setenv("KETRA_STOP_BEFORE_OPEN", LastName.c_str(), 1);
      ::setenv("ASAN_OPTIONS", AsanOptions.c_str(), 1);
      ::execv(KETRA_CLI, Argv.data());
      ::_exit(127);
    }
    TProgramRun Run;
    int Status = 0;
    Stopped = false;
    EXPECT_EQ(::waitpid(Child, &Status, WUNTRACED), Child);
    if (WIFSTOPPED(Status)) {
      Stopped = true;
      Swap();
      ::kill(Child, SIGCONT);
      // A program that hangs on what was put there is a failure, not a
      // test that never ends.
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        const pid_t Ended = ::waitpid(Child, &Status, WNOHANG);
        if (Ended == Child)
          break;
        if (std::chrono::steady_clock::now() > Deadline) {
          ::kill(Child, SIGKILL);
          ::waitpid(Child, &Status, 0);
          ADD_FAILURE() << "ketra-cli did not end after the swap";
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    Run.Out = Contents(OutFile);
    Run.Err = Contents(ErrFile);
    return Run;
  }
};

// Bytes that every conversion changes, and what they become.
const std::string Old = "one\ntwo\n";
const std::string New = "one\r\ntwo\r\n";

struct TSwapCase {
  const char *Name;
  // What is put in place of the file t/a/victim.txt (or of its folder t/a):
  // Outside is a folder outside the tree, holding victim.txt itself. False
  // when this system refuses it (a device without the right to make one).
  std::function<bool(const std::string &Tree, const std::string &Outside)> Swap;
  // The run's exit status and what its errors say; the victim's bytes at
  // the end (under its name or, for the moved folder, where it went), empty
  // for none to look at.
  int Status;
  const char *Says;
  const char *VictimNow;
  std::string VictimBytes;
};

TEST_F(TListedSwap, WhatIsPutInPlaceOfAListedFileIsNeverConverted)
{
  const std::vector<TSwapCase> Cases = {
      {"the file swapped for a link out of the tree",
       [](const std::string &Tree, const std::string &Outside) {
         return ::unlink((Tree + "/a/victim.txt").c_str()) == 0 &&
                ::symlink((Outside + "/victim.txt").c_str(), (Tree + "/a/victim.txt").c_str()) == 0;
       },
       1,
       "is no longer the file that was found in its folder (a symbolic link now)",
       nullptr,
       {}},
      {"a folder above it swapped for a link out of the tree",
       [](const std::string &Tree, const std::string &Outside) {
         return ::rename((Tree + "/a").c_str(), (Tree + "/a.moved").c_str()) == 0 &&
                ::symlink(Outside.c_str(), (Tree + "/a").c_str()) == 0;
       },
       // The file listed is converted where it now is: its folder was held.
       0, nullptr, "a.moved/victim.txt", New},
      {"the file replaced by another one",
       [](const std::string &Tree, const std::string &) {
         const std::string Other = Tree + "/a/other.new";
         const int Handle = ::open(Other.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         const bool Written = Handle >= 0 && ::write(Handle, "other\n", 6) == 6;
         return ::close(Handle) == 0 && Written && ::rename(Other.c_str(), (Tree + "/a/victim.txt").c_str()) == 0;
       },
       1, "is no longer the file that was found in its folder (another file now)", "a/victim.txt", "other\n"},
      {"the file replaced by a FIFO",
       [](const std::string &Tree, const std::string &) {
         return ::unlink((Tree + "/a/victim.txt").c_str()) == 0 &&
                ::mkfifo((Tree + "/a/victim.txt").c_str(), 0666) == 0;
       },
       1,
       "is no longer the file that was found in its folder (a FIFO now)",
       nullptr,
       {}},
      {"the file replaced by a device",
       [](const std::string &Tree, const std::string &) {
         return ::unlink((Tree + "/a/victim.txt").c_str()) == 0 &&
                ::mknod((Tree + "/a/victim.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       1,
       "is no longer the file that was found in its folder (a device or a socket now)",
       nullptr,
       {}},
      {"the file gone",
       [](const std::string &Tree, const std::string &) { return ::unlink((Tree + "/a/victim.txt").c_str()) == 0; },
       1,
       "is no longer the file that was found in its folder (gone)",
       nullptr,
       {}},
  };
  // A walk at one and at eight jobs, and a list of names, each taken as a
  // walk takes what it finds.
  const std::vector<std::vector<std::string>> Runs = {
      {"-r", "-k", "-j", "1", Path("t")}, {"-r", "-k", "-j", "8", Path("t")}, {"-k", "--files-from", Path("list")}};
  for (const std::vector<std::string> &Arguments : Runs) {
    for (const TSwapCase &Case : Cases) {
      SCOPED_TRACE(std::string(Case.Name) + ", " + testing::PrintToString(Arguments));
      std::filesystem::remove_all(Path("t"));
      std::filesystem::remove_all(Path("outside"));
      const std::string Tree = Path("t");
      const std::string Outside = Path("outside");
      for (const char *Folder : {"t/a", "t/z", "outside"})
        std::filesystem::create_directories(Path(Folder));
      MakeFile("t/a/victim.txt", Old);
      MakeFile("t/a/before.txt", Old);
      MakeFile("t/z/after.txt", Old);
      // What the run must never touch: a file of the run's own user (root
      // in CI) outside the tree, and its folder.
      MakeFile("outside/victim.txt", Old);
      MakeFile("list", Path("t/a/before.txt") + "\n" + Path("t/a/victim.txt") + "\n" + Path("t/z/after.txt") + "\n");
      bool Refused = false;
      bool Stopped = false;
      const TProgramRun Run = RunSwapped(
          Arguments, "victim.txt", [&] { Refused = !Case.Swap(Tree, Outside); }, Stopped);
      ASSERT_TRUE(Stopped) << "never opened victim.txt: " << Run.Err;
      if (Refused) {
        // Only a device may be refused, to a user who may not make one.
        EXPECT_STREQ(Case.Name, "the file replaced by a device");
        std::cout << "[ SKIPPED  ] " << Case.Name << ": this system refuses it\n";
        continue;
      }
      EXPECT_EQ(Contents(Path("outside/victim.txt")), Old);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Outside), std::filesystem::directory_iterator()), 1)
          << "something was made outside the tree";
      EXPECT_EQ(Run.Status, Case.Status) << Run.Err;
      if (Case.Says != nullptr) {
        EXPECT_NE(Run.Err.find(Case.Says), std::string::npos) << Run.Err;
      }
      if (Case.VictimNow != nullptr) {
        EXPECT_EQ(Contents(Path("t/") + Case.VictimNow), Case.VictimBytes);
      }
      // The rest of the tree is converted, with -k, whatever happened to
      // the one file.
      const std::string Before = std::filesystem::exists(Path("t/a.moved")) ? "t/a.moved/before.txt" : "t/a/before.txt";
      EXPECT_EQ(Contents(Path(Before)), New);
      EXPECT_EQ(Contents(Path("t/z/after.txt")), New);
      for (const auto &Entry : std::filesystem::recursive_directory_iterator(Tree))
        EXPECT_EQ(Entry.path().string().find(".ketra-journal"), std::string::npos) << Entry.path();
    }
  }
}

// A file mounted over an entry of the tree (a bind mount) is not what the
// folder's listing names, but it is what lies there for anyone who opens the
// entry: it is converted, and the file under the mount is left alone. The
// mount is made in a mount namespace of the test's own, so that it ends with
// the test; where the system refuses one (no root), the test is skipped.
TEST_F(TListedSwap, AFileMountedOverAnEntryIsConvertedAsThatFile)
{
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "this system refuses a mount namespace";
  for (const char *Jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + Jobs);
    std::filesystem::remove_all(Path("t"));
    std::filesystem::create_directories(Path("t/a"));
    MakeFile("t/a/before.txt", Old);
    MakeFile("t/a/mounted.txt", "under\n");
    MakeFile("source.txt", Old);
    ASSERT_EQ(::mount(Path("source.txt").c_str(), Path("t/a/mounted.txt").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const TProgramRun Check = RunProgram(KETRA_CLI, {"--check", "-r", "-j", Jobs, Path("t")});
    EXPECT_EQ(Check.Status, 1) << Check.Err;
    EXPECT_NE(Check.Out.find("mounted.txt"), std::string::npos) << Check.Out;
    const TProgramRun Run = RunProgram(KETRA_CLI, {"-r", "-j", Jobs, Path("t")});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Contents(Path("t/a/mounted.txt")), New);
    EXPECT_EQ(Contents(Path("t/a/before.txt")), New);
    ASSERT_EQ(::umount2(Path("t/a/mounted.txt").c_str(), MNT_DETACH), 0) << std::strerror(errno);
    EXPECT_EQ(Contents(Path("source.txt")), New);
    EXPECT_EQ(Contents(Path("t/a/mounted.txt")), "under\n");
    for (const auto &Entry : std::filesystem::recursive_directory_iterator(Path("t")))
      EXPECT_EQ(Entry.path().string().find(".ketra-journal"), std::string::npos) << Entry.path();
  }
}

// A tree deeper than the longest name the system takes (PATH_MAX): the
// walk finds its files and every one is converted, all of it done relative
// to the folders held on the way down.
TEST_F(TListedSwap, ATreeDeeperThanTheLongestNameConverts)
{
  const std::string Level(30, 'd');
  const int Depth = 300;
  // In memory where the system has it (its file systems there take the long
  // attributes of the mark below), else in the sandbox.
  std::string Memory = "/dev/shm/ketra-deep-XXXXXX";
  const bool InMemory = ::mkdtemp(Memory.data()) != nullptr;
  const std::string Deep = InMemory ? Memory : Path("deep");
  std::filesystem::create_directories(Deep);
  int Folder = ::open(Deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(Folder, 0);
  std::vector<int> Folders{Folder};
  const auto MakeIn = [](int In, const char *Name, const std::string &Bytes) {
    const int Handle = ::openat(In, Name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool Written =
        Handle >= 0 && ::write(Handle, Bytes.data(), Bytes.size()) == static_cast<ssize_t>(Bytes.size());
    return ::close(Handle) == 0 && Written;
  };
  const auto ReadIn = [](int In, const char *Name) {
    std::string Bytes;
    const int Handle = ::openat(In, Name, O_RDONLY | O_CLOEXEC);
    char Buffer[256];
    for (ssize_t Count; Handle >= 0 && (Count = ::read(Handle, Buffer, sizeof Buffer)) > 0;)
      Bytes.append(Buffer, static_cast<std::size_t>(Count));
    ::close(Handle);
    return Bytes;
  };
  for (int Index = 0; Index < Depth; ++Index) {
    ASSERT_EQ(::mkdirat(Folders.back(), Level.c_str(), 0755), 0);
    const int Next = ::openat(Folders.back(), Level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(Next, 0);
    Folders.push_back(Next);
    if (Index % 100 == 99) {
      ASSERT_TRUE(MakeIn(Next, "middle.txt", Old));
    }
  }
  ASSERT_TRUE(MakeIn(Folders.back(), "bottom.txt", Old));
  ASSERT_GT(Deep.size() + Depth * (Level.size() + 1), std::size_t{PATH_MAX});
  for (const char *Jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + Jobs);
    const TProgramRun Run = RunProgram(KETRA_CLI, {"-r", "-j", Jobs, Deep});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(ReadIn(Folders.back(), "bottom.txt"), New);
    for (int Index = 100; Index <= Depth; Index += 100)
      EXPECT_EQ(ReadIn(Folders[static_cast<std::size_t>(Index)], "middle.txt"), New) << Index;
  }
  // A killed run's mark there names a journal by a name longer than a
  // page: read whole, it is found gone (never a failure to read it).
  std::string Journal = Deep;
  for (int Index = 0; Index < Depth; ++Index)
    Journal += "/" + Level;
  Journal += "/.bottom.txt.ketra-journal";
  const int Bottom = ::openat(Folders.back(), "bottom.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Bottom, 0);
  const bool Marked = ::fsetxattr(Bottom, "user.ketra.journal", Journal.data(), Journal.size(), 0) == 0;
  ::close(Bottom);
  if (Marked) {
    const TProgramRun Run = RunProgram(KETRA_CLI, {"-r", Deep});
    EXPECT_EQ(Run.Status, 1) << Run.Err;
    EXPECT_NE(Run.Err.find("The journal this file names is gone"), std::string::npos) << Run.Err;
    ASSERT_TRUE(MakeIn(Folders.back(), "bottom.txt", New));
  } else {
    std::cout << "[ SKIPPED  ] a long mark: this file system takes no attribute that long\n";
  }
  for (const int Handle : Folders)
    ::close(Handle);
  // The tree is removed as it was made: by handles, from the bottom up.
  for (std::size_t Index = Folders.size() - 1; Index > 0; --Index) {
    const int Parent = ::open(Deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int In = Parent;
    for (std::size_t Step = 1; Step < Index; ++Step) {
      const int Next = ::openat(In, Level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(In);
      In = Next;
    }
    const int Below = ::openat(In, Level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::unlinkat(Below, "bottom.txt", 0);
    ::unlinkat(Below, "middle.txt", 0);
    ::close(Below);
    EXPECT_EQ(::unlinkat(In, Level.c_str(), AT_REMOVEDIR), 0) << Index;
    ::close(In);
  }
  if (InMemory) {
    EXPECT_EQ(::rmdir(Deep.c_str()), 0);
  }
}

} // namespace

namespace {

// A child made by fork (no exec) opens a listed file through descriptors of
// its own: the parent has something else open under the number that the
// child's handle of the entry gets, and the child still reads the file
// listed.
TEST_F(TListedSwap, AForkedChildOpensTheListedFileItself)
{
  std::filesystem::create_directories(Path("t"));
  MakeFile("t/listed.txt", "listed\n");
  MakeFile("other.txt", "other\n");
  TFound Found;
  {
    TFolderWalk Walk(Path("t"), TWalkRules{});
    ASSERT_TRUE(Walk.Next(Found));
    ASSERT_EQ(Found.Kind, TFound::TKind::File);
  }
  // Opened once here first, so that whatever the open holds is held by the
  // parent before the fork.
  EXPECT_EQ(std::string(ReadFileBytes(TConvertibleFile(Found.Listed, Found.Name, true))), "listed\n");
  int Go[2];
  ASSERT_EQ(::pipe(Go), 0);
  const pid_t Child = ::fork();
  if (Child == 0) {
    char Byte = 0;
    if (::read(Go[0], &Byte, 1) != 1)
      ::_exit(3);
    try {
      ::_exit(std::string(ReadFileBytes(TConvertibleFile(Found.Listed, Found.Name, true))) == "listed\n" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  ASSERT_GT(Child, 0);
  // The lowest number free in both, as the child's next open gets it.
  const int Other = ::open(Path("other.txt").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(Other, 0);
  EXPECT_EQ(::write(Go[1], "g", 1), 1);
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the child's status: " << Status;
  ::close(Other);
  ::close(Go[0]);
  ::close(Go[1]);
}

} // namespace
