// ketra-cli -r over trees made in the test, run as a subprocess: what ends
// converted, untouched (skipped or failed) and the exit status; --check -r;
// a run killed or stopped in the middle of a walk.
#include "FileIO.h"
#include "RunProgram.h"
#include "Sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Public, for the table's builders.
class TTreeCli : public TSandbox {
public:
  // A world of its own for git, libgit2 and ketra-cli: a HOME in the
  // sandbox (where a test may write git's global configuration), no
  // system configuration.
  void SetUp() override
  {
    TSandbox::SetUp();
    std::filesystem::create_directory(Path("home"));
    const std::pair<const char *, std::optional<std::string>> World[] = {{"HOME", Path("home")},
                                                                         {"XDG_CONFIG_HOME", Path("home/.config")},
                                                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                                                         {"GIT_CONFIG_GLOBAL", std::nullopt}};
    for (const auto &[Name, Value] : World) {
      const char *Old = std::getenv(Name);
      FSaved.emplace_back(Name, Old != nullptr ? std::optional<std::string>(Old) : std::nullopt);
      if (Value)
        ::setenv(Name, Value->c_str(), 1);
      else
        ::unsetenv(Name);
    }
  }

  void TearDown() override
  {
    for (const auto &[Name, Old] : FSaved) {
      if (Old)
        ::setenv(Name.c_str(), Old->c_str(), 1);
      else
        ::unsetenv(Name.c_str());
    }
    TSandbox::TearDown();
  }

  using TSandbox::Contents;
  using TSandbox::FFolder;
  using TSandbox::MakeFile;
  using TSandbox::Path;

  // Makes the file Name inside the tree "t" with its folders, and notes its
  // bytes.
  std::string Make(const std::string &Name, std::string_view Bytes = "x\n")
  {
    const std::string Full = Path("t/" + Name);
    std::filesystem::create_directories(std::filesystem::path(Full).parent_path());
    FMade[Name] = std::string(Bytes);
    return MakeFile("t/" + Name, Bytes);
  }

  std::string Tree() const { return Path("t"); }

  static TProgramRun Git(const std::string &Folder, std::vector<std::string> Arguments)
  {
    Arguments.insert(Arguments.begin(), {"-C", Folder});
    return RunProgram("/usr/bin/git", Arguments);
  }

  // The journal a run killed halfway leaves beside Name: the old bytes, the
  // file torn.
  void LeaveJournal(const std::string &Name)
  {
    const std::string FileName = Path("t/" + Name);
    {
      const TConvertibleFile File(FileName);
      TJournal Journal;
      ASSERT_TRUE(Journal.Prepare(File, File.Size()));
      ASSERT_NO_THROW(Journal.Publish(File, FileName, false));
    }
    MakeFile("t/" + Name, "torn");
    FMade[Name] = "torn";
  }

  std::map<std::string, std::string> FMade;
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// Bytes converted with no option: every CR and LF ends a line, empty lines
// go, each line ends in CR LF.
std::string Converted(const std::string &Bytes)
{
  std::string Result;
  std::string Line;
  for (const char Byte : Bytes) {
    if (Byte != '\r' && Byte != '\n') {
      Line += Byte;
    } else if (!Line.empty()) {
      Result += Line + "\r\n";
      Line.clear();
    }
  }
  return Line.empty() ? Result : Result + Line + "\r\n";
}

TProgramRun RunCli(const std::vector<std::string> &Arguments)
{
  return RunProgram(KETRA_CLI, Arguments);
}

// Makes every folder of Folder's tree and every file in it open to anyone,
// so that another user can convert them.
void OpenToAll(const std::filesystem::path &Folder)
{
  ::chmod(Folder.c_str(), 0777);
  for (const auto &Entry : std::filesystem::recursive_directory_iterator(Folder))
    if (!Entry.is_symlink())
      ::chmod(Entry.path().c_str(), Entry.is_directory() ? 0777 : 0666);
}

TEST_F(TTreeCli, TreesEndAsTheirOwnerExpects)
{
  struct TCase {
    const char *Name;
    std::function<void(TTreeCli &)> Build;
    std::vector<std::string> Options;
    int Status;
    std::vector<std::string> Converted; // its bytes converted
    std::vector<std::string> Untouched; // skipped, failed or not reached: as made
    std::string ErrHas;
    // Run as another user (nobody) when run as root, for whom permission
    // bits do not hold.
    bool AsAnotherUser = false;
  };
  std::string Deep = "d";
  for (int Level = 1; Level < 200; ++Level)
    Deep += "/d";
  const std::string Binary("\x89PNG\r\n\x1A\n\0\n", 10);
  const std::string Utf32("\xFF\xFE\0\0a\0\0\0\n\0\0\0", 12);
  const TCase Cases[] = {
      {"nested folders",
       [](TTreeCli &T) {
         T.Make("a.txt");
         T.Make("s/b.txt");
         T.Make("s/t/c.txt");
       },
       {"-r"},
       0,
       {"a.txt", "s/b.txt", "s/t/c.txt"},
       {},
       ""},
      {"a folder without -r is refused by name",
       [](TTreeCli &T) { T.Make("a.txt"); },
       {},
       1,
       {},
       {"a.txt"},
       "t: This is a folder; -r (--recursive) converts the files in it.\n"},
      {"version control's stores and a nested repository",
       [](TTreeCli &T) {
         T.Make(".git/HEAD");
         T.Make(".hg/store");
         T.Make(".svn/entries");
         T.Make(".bzr/branch-format");
         T.Make("_darcs/x");
         T.Make("CVS/Entries");
         T.Make(".jj/repo/store/type");
         T.Make(".pijul/config");
         T.Make(".fslckout");
         T.Make("f/_FOSSIL_");
         T.Make("f/.fslckout-journal");
         T.Make("n/.git/config");
         T.Make("n/a.txt");
         // Stores under any name, known by what they hold.
         T.Make("mirror.git/HEAD", "ref: refs/heads/main\n");
         T.Make("mirror.git/config");
         T.Make("mirror.git/objects/info/packs");
         T.Make("mirror.git/refs/heads/main", std::string(40, 'a') + "\n");
         T.Make("detached/HEAD", std::string(40, 'b') + "\n");
         T.Make("detached/objects/x");
         T.Make("detached/refs/tags/t");
         T.Make("worktree-store/HEAD", "ref:\trefs/heads/x\n");
         T.Make("worktree-store/commondir", "../..\n");
         // Look-alikes that git takes for no store: converted.
         T.Make("notes/HEAD", "the head of the notes\n");
         T.Make("notes/objects/a.txt");
         T.Make("notes/refs/b.txt");
         T.Make("half/HEAD", "ref: refs/heads/main\n");
         T.Make("half/objects/c.txt");
         T.Make("z.txt");
       },
       {"-r"},
       0,
       {"n/a.txt", "notes/HEAD", "notes/objects/a.txt", "notes/refs/b.txt", "half/HEAD", "half/objects/c.txt", "z.txt"},
       {".git/HEAD",
        ".hg/store",
        ".svn/entries",
        ".bzr/branch-format",
        "_darcs/x",
        "CVS/Entries",
        ".jj/repo/store/type",
        ".pijul/config",
        ".fslckout",
        "f/_FOSSIL_",
        "f/.fslckout-journal",
        "n/.git/config",
        "mirror.git/HEAD",
        "mirror.git/config",
        "mirror.git/objects/info/packs",
        "mirror.git/refs/heads/main",
        "detached/HEAD",
        "detached/objects/x",
        "detached/refs/tags/t",
        "worktree-store/HEAD",
        "worktree-store/commondir"},
       ""},
      {"what git ignores",
       [](TTreeCli &T) {
         ASSERT_EQ(Git(T.Tree(), {"init", "-q"}).Status, 0);
         T.Make(".gitignore", "*.log\r\nout/\r\n");
         T.Make("a.txt");
         T.Make("b.log");
         T.Make("out/c.txt");
       },
       {"-r"},
       0,
       {"a.txt"},
       {"b.log", "out/c.txt"},
       ""},
      {"--no-ignore",
       [](TTreeCli &T) {
         ASSERT_EQ(Git(T.Tree(), {"init", "-q"}).Status, 0);
         T.Make(".gitignore", "*.log\r\n");
         T.Make("b.log");
       },
       {"-r", "--no-ignore"},
       0,
       {"b.log"},
       {},
       ""},
      {"links to a file outside, to a folder above, dangling",
       [](TTreeCli &T) {
         T.MakeFile("outside.txt", "x\n");
         T.Make("s/a.txt");
         ASSERT_EQ(::symlink(T.Path("outside.txt").c_str(), T.Path("t/out").c_str()), 0);
         ASSERT_EQ(::symlink("../..", T.Path("t/s/up").c_str()), 0);
         ASSERT_EQ(::symlink("nowhere", T.Path("t/dangling").c_str()), 0);
       },
       {"-r", "-v"},
       0,
       {"s/a.txt"},
       {},
       "t/s/up: symbolic link, skipped\nketra-cli: 1 converted, 0 unchanged, 0 not text, 3 skipped links, 0 failed\n"},
      {"a FIFO",
       [](TTreeCli &T) {
         T.Make("a.txt");
         ASSERT_EQ(::mkfifo(T.Path("t/fifo").c_str(), 0600), 0);
       },
       {"-r", "-v"},
       0,
       {"a.txt"},
       {},
       "t/fifo: special file, skipped\n"},
      {"binary and UTF-32 files are skipped",
       [&](TTreeCli &T) {
         T.Make("a.png", Binary);
         T.Make("b.txt", Utf32);
         T.Make("c.txt");
       },
       {"-r", "--verbose"},
       0,
       {"c.txt"},
       {"a.png", "b.txt"},
       "1 converted, 0 unchanged, 2 not text, 0 skipped links, 0 failed\n"},
      {"--force converts them", [&](TTreeCli &T) { T.Make("a.png", Binary); }, {"-r", "--force"}, 0, {"a.png"}, {}, ""},
      {"a journal left by a killed run stops the walk",
       [](TTreeCli &T) {
         T.Make("a.txt");
         T.Make("notes.txt");
         T.LeaveJournal("notes.txt");
         T.Make("z.txt");
       },
       {"-r", "-j1"},
       1,
       {"a.txt"},
       {"notes.txt", "z.txt"},
       "ketra-cli --restore '"},
      {"with --keep-going the walk goes on",
       [](TTreeCli &T) {
         T.Make("a.txt");
         T.Make("notes.txt");
         T.LeaveJournal("notes.txt");
         T.Make("z.txt");
       },
       {"-r", "-k"},
       1,
       {"a.txt", "z.txt"},
       {"notes.txt"},
       "/t/notes.txt: Found the journal"},
      {"names with spaces, newlines and bytes that are not UTF-8",
       [](TTreeCli &T) {
         T.Make("with space.txt");
         T.Make("new\nline.txt");
         T.Make("bad\xFF\xFE.txt");
         T.Make("dir \xC3\x28/x");
       },
       {"-r"},
       0,
       {"with space.txt", "new\nline.txt", "bad\xFF\xFE.txt", "dir \xC3\x28/x"},
       {},
       ""},
      {"a tree 200 folders deep",
       [&](TTreeCli &T) { T.Make(Deep + "/bottom.txt"); },
       {"-r"},
       0,
       {Deep + "/bottom.txt"},
       {},
       ""},
      {"--include and --exclude",
       [](TTreeCli &T) {
         T.Make("a.txt");
         T.Make("b.md");
         T.Make("skip/c.txt");
       },
       {"-r", "--include", "*.txt", "--exclude=skip"},
       0,
       {"a.txt"},
       {"b.md", "skip/c.txt"},
       ""},
      {"an unreadable folder fails, the rest goes on with -k",
       [](TTreeCli &T) {
         T.Make("a.txt");
         T.Make("locked/x.txt");
         T.Make("z.txt");
         OpenToAll(T.FFolder);
         ASSERT_EQ(::chmod(T.Path("t/locked").c_str(), 0), 0);
       },
       {"-r", "-k"},
       1,
       {"a.txt", "z.txt"},
       {"locked/x.txt"},
       "/t/locked: File access denied.\n",
       true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(Path("t"));
    FMade.clear();
    std::filesystem::create_directory(Path("t"));
    Case.Build(*this);
    std::vector<std::string> Arguments = Case.Options;
    Arguments.push_back(Tree());
    TProgramRun Run;
    if (Case.AsAnotherUser && ::geteuid() == 0) {
      Arguments.insert(Arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", KETRA_CLI});
      Run = RunProgram("/usr/bin/setpriv", Arguments);
    } else {
      Run = RunCli(Arguments);
    }
    EXPECT_EQ(Run.Status, Case.Status) << Run.Err;
    EXPECT_NE(Run.Err.find(Case.ErrHas), std::string::npos) << Run.Err;
    if (Case.ErrHas.empty()) {
      EXPECT_EQ(Run.Err, "");
    }
    for (const std::string &Name : Case.Converted)
      EXPECT_EQ(Contents(Path("t/" + Name)), Converted(FMade[Name])) << Name;
    for (const std::string &Name : Case.Untouched)
      EXPECT_EQ(Contents(Path("t/" + Name)), FMade[Name]) << Name;
    ::chmod(Path("t/locked").c_str(), 0700);
  }
  EXPECT_EQ(Contents(Path("outside.txt")), "x\n");
}

// A real bare repository (a clone, pushed to), a work tree and a Jujutsu
// store beside text files: the text is converted, the repositories stay
// whole (git fsck --full, the same log), with and without git's ignore
// rules, one job and many.
TEST_F(TTreeCli, RepositoriesInATreeStayWhole)
{
  const auto GitOk = [](const std::string &Folder, std::vector<std::string> Arguments) {
    Arguments.insert(Arguments.begin(), {"-c", "user.name=T", "-c", "user.email=t@example.org"});
    const TProgramRun Run = Git(Folder, Arguments);
    EXPECT_EQ(Run.Status, 0) << testing::PrintToString(Arguments) << Run.Err;
    return Run.Out;
  };
  for (const std::vector<std::string> &Options :
       {std::vector<std::string>{"-r"}, {"-r", "-j1", "--no-ignore"}, {"-r", "-j8", "--check"}}) {
    SCOPED_TRACE(testing::PrintToString(Options));
    std::filesystem::remove_all(Path("t"));
    std::filesystem::remove_all(Path("src"));
    FMade.clear();
    ASSERT_EQ(Git(FFolder, {"init", "-q", "src"}).Status, 0);
    // Text without a NUL in a loose object's compressed bytes is likely
    // among many small objects: what a conversion would ruin.
    for (int Index = 0; Index < 40; ++Index)
      MakeFile("src/f" + std::to_string(Index) + ".txt", "line " + std::to_string(Index) + "\nnext\n");
    GitOk(Path("src"), {"add", "."});
    GitOk(Path("src"), {"commit", "-q", "-m", "first"});
    std::filesystem::create_directory(Path("t"));
    GitOk(FFolder, {"clone", "-q", "--bare", Path("src"), Path("t/backup.git")});
    GitOk(FFolder, {"clone", "-q", Path("t/backup.git"), Path("t/work")});
    MakeFile("t/work/new.txt", "new\n");
    GitOk(Path("t/work"), {"add", "new.txt"});
    GitOk(Path("t/work"), {"commit", "-q", "-m", "second"});
    GitOk(Path("t/work"), {"push", "-q", "origin", "HEAD"});
    // A loose object and packed refs in the bare repository, as a push and
    // a pack leave them.
    GitOk(Path("t/backup.git"), {"pack-refs", "--all"});
    Make(".jj/repo/op_store/heads/x", "jj\n");
    Make("notes.txt", "a\nb\n");
    Make("docs/readme.txt", "c\n");
    const std::string BareLog = GitOk(Path("t/backup.git"), {"log", "--format=%H %s"});
    const std::string WorkLog = GitOk(Path("t/work"), {"log", "--format=%H %s"});
    ASSERT_NE(BareLog.find("second"), std::string::npos);

    std::vector<std::string> Arguments = Options;
    Arguments.push_back(Tree());
    const TProgramRun Run = RunCli(Arguments);
    const bool Check = Options.back() == "--check";
    EXPECT_EQ(Run.Status, Check ? 1 : 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    for (const std::string Name : {"notes.txt", "docs/readme.txt"})
      EXPECT_EQ(Contents(Path("t/" + Name)), Check ? FMade[Name] : Converted(FMade[Name])) << Name;
    EXPECT_EQ(Contents(Path("t/.jj/repo/op_store/heads/x")), "jj\n");
    if (Check) {
      EXPECT_EQ(Run.Out.find("backup.git"), std::string::npos) << Run.Out;
      EXPECT_EQ(Run.Out.find("/.git/"), std::string::npos) << Run.Out;
    } else {
      EXPECT_EQ(Contents(Path("t/work/f1.txt")), "line 1\r\nnext\r\n");
    }
    GitOk(Path("t/backup.git"), {"fsck", "--full", "--strict"});
    GitOk(Path("t/work"), {"fsck", "--full", "--strict"});
    EXPECT_EQ(GitOk(Path("t/backup.git"), {"log", "--format=%H %s"}), BareLog);
    EXPECT_EQ(GitOk(Path("t/work"), {"log", "--format=%H %s"}), WorkLog);
  }
}

// A store named on the command line, or a name inside one, is refused with
// what it is, untouched; --check counts that as a file that could not be
// checked.
TEST_F(TTreeCli, StoresNamedAreRefused)
{
  ASSERT_EQ(Git(FFolder, {"init", "-q", "--bare", Path("t/backup.git")}).Status, 0);
  ASSERT_EQ(Git(FFolder, {"init", "-q", Path("t/work")}).Status, 0);
  Make("work/.git/info/notes", "x\n");
  Make("backup.git/description", "d\n");
  Make("backup.git/hooks/h/x", "x\n");
  Make(".jj/repo/x", "x\n");
  Make(".hg/hgrc", "x\n");
  Make("ck/.fslckout", "x\n");
  std::filesystem::create_directory(Path("elsewhere"));
  ASSERT_EQ(::symlink(Path("t/backup.git").c_str(), Path("elsewhere/link").c_str()), 0);
  const std::string Bare = "This is a git repository's own store (a bare repository); version-control stores are "
                           "never converted.\n";
  const std::string InBare = "This lies inside a git repository's own store (a bare repository); version-control "
                             "stores are never converted.\n";
  const std::string InGit = "This lies inside git's store (.git); version-control stores are never converted.\n";
  struct TCase {
    std::string Name;
    bool Recursive;
    std::string Message;
  };
  const TCase Cases[] = {
      {Path("t/backup.git"), true, Bare},
      {Path("t/backup.git/"), true, Bare},
      {Path("elsewhere/link"), true, Bare},
      {Path("t/backup.git/hooks/h"), true, InBare},
      {Path("t/backup.git/description"), false, InBare},
      {Path("t/backup.git/hooks/h/x"), false, InBare},
      {Path("t/work/.git"), true, "This is git's store (.git); version-control stores are never converted.\n"},
      {Path("t/work/.git/info"), true, InGit},
      {Path("t/work/.git/info/notes"), false, InGit},
      {Path("t/work/.git/info/missing"), false, InGit},
      {Path("t/.jj"), true, "This is Jujutsu's store (.jj); version-control stores are never converted.\n"},
      {Path("t/.jj/repo/x"), false,
       "This lies inside Jujutsu's store (.jj); version-control stores are never converted.\n"},
      {Path("t/.hg/hgrc"), false,
       "This lies inside Mercurial's store (.hg); version-control stores are never converted.\n"},
      {Path("t/ck/.fslckout"), false,
       "This is Fossil's checkout database; version-control stores are never converted.\n"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const bool CheckOnly : {false, true}) {
      std::vector<std::string> Arguments;
      if (Case.Recursive)
        Arguments.push_back("-r");
      if (CheckOnly)
        Arguments.push_back("--check");
      Arguments.push_back(Case.Name);
      const TProgramRun Run = RunCli(Arguments);
      EXPECT_EQ(Run.Status, CheckOnly ? 3 : 1);
      EXPECT_EQ(Run.Err, "ketra-cli: " + Case.Name + ": " + Case.Message);
    }
  }
  for (const auto &[Name, Bytes] : FMade)
    EXPECT_EQ(Contents(Path("t/" + Name)), Bytes) << Name;
  EXPECT_EQ(Contents(Path("t/backup.git/HEAD")), "ref: refs/heads/master\n");
}

// --check -r writes nothing and serves as a check before a commit: 0 on a
// converted tree, 1 naming each file that would change, in walk order.
TEST_F(TTreeCli, CheckTellsWhetherTheTreeIsConverted)
{
  Make("a.txt", "a\r\n");
  Make("s/b.txt", "b\r\n");
  Make("s/c.png", std::string("\0\n", 2));
  TProgramRun Run = RunCli({"--check", "-r", Tree()});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Run.Err, "");

  Make("s/d.txt", "d\n");
  Make("z.txt", "z\n");
  Run = RunCli({"-cr", Tree()});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Out, Path("t/s/d.txt") + "\n" + Path("t/z.txt") + "\n");
  EXPECT_EQ(Run.Err, "");
  EXPECT_EQ(Contents(Path("t/z.txt")), "z\n");

  Run = RunCli({"-crv", Tree()});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_NE(Run.Err.find("ketra-cli: 2 would change, 2 unchanged, 1 not text, 0 skipped links, 0 failed\n"),
            std::string::npos)
      << Run.Err;
}

// .gitattributes in a work tree: binary, -text and unset text are skipped
// as not text, eol=lf kept (its own outcome, counted, never listed by
// --check), the rest converted; --check -r after the conversion exits 0 and
// a script kept as LF still runs. --no-attributes converts all text,
// --no-ignore reads neither rules; --files-from reads the attributes too.
TEST_F(TTreeCli, AttributesSayWhatIsText)
{
  struct TCase {
    const char *Name;
    std::vector<std::string> Options;
    bool FromList;
    std::vector<std::string> Converted;
    std::vector<std::string> Untouched;
    std::vector<std::string> ErrHas;
  };
  const TCase Cases[] = {
      {"a walk",
       {"-r", "-v"},
       false,
       {"a.bat", "a.txt", "c.c", "x.md"},
       {"a.bin", "a.dat", "run.sh", "x.py", "sub/y.md", "nul.txt", "out.log"},
       {"/a.bin: not text, skipped (.gitattributes)\n", "/a.dat: not text, skipped (.gitattributes)\n",
        "/run.sh: kept as LF by .gitattributes\n", "/sub/y.md: kept as LF by .gitattributes\n",
        "/nul.txt: not text, skipped\n",
        "ketra-cli: 4 converted, 3 unchanged, 3 kept as LF by .gitattributes, 3 not text, 0 skipped links, "
        "0 failed\n"}},
      {"a walk with one job, where the walk asks the attributes",
       {"-r", "-j1"},
       false,
       {"a.bat", "a.txt", "c.c", "x.md"},
       {"a.bin", "a.dat", "run.sh", "x.py", "sub/y.md", "nul.txt", "out.log"},
       {}},
      {"--no-attributes",
       {"-r", "--no-attributes"},
       false,
       {"a.bin", "a.dat", "run.sh", "x.py", "sub/y.md", "a.txt"},
       {"nul.txt", "out.log"},
       {}},
      {"--no-ignore", {"-r", "--no-ignore"}, false, {"run.sh", "out.log"}, {"nul.txt"}, {}},
      {"--files-from",
       {"-v", "-j1"},
       true,
       {"a.bat", "c.c"},
       {"a.bin", "run.sh", "sub/y.md", "nul.txt"},
       {"/a.bin: not text, skipped (.gitattributes)\n", "/run.sh: kept as LF by .gitattributes\n",
        "/sub/y.md: kept as LF by .gitattributes\n"}},
      {"--files-from with --no-attributes",
       {"--no-attributes"},
       true,
       {"a.bin", "run.sh", "sub/y.md"},
       {"nul.txt"},
       {}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(Path("t"));
    FMade.clear();
    std::filesystem::create_directory(Path("t"));
    ASSERT_EQ(Git(Tree(), {"init", "-q"}).Status, 0);
    Make(".gitattributes", "*.bin binary\r\n*.dat -text\r\n*.sh eol=lf\r\n*.bat eol=crlf\r\n*.txt text=auto\r\n"
                           "[attr]lfonly text eol=lf\r\n*.py lfonly\r\n");
    Make(".gitignore", "*.log\r\n");
    Make("sub/.gitattributes", "*.md eol=lf\r\n");
    for (const char *Name : {"a.bin", "a.dat", "a.bat", "a.txt", "x.py", "x.md", "sub/y.md", "c.c", "out.log"})
      Make(Name, "l1\nl2\n");
    Make("nul.txt", "a\0b\n"s);
    Make("run.sh", "#!/bin/sh\necho ran\n");
    ::chmod(Path("t/run.sh").c_str(), 0755);
    std::vector<std::string> Arguments = Case.Options;
    TProgramRun Run;
    if (Case.FromList) {
      std::string List;
      for (const char *Name : {"a.bin", "a.bat", "run.sh", "sub/y.md", "c.c", "nul.txt"})
        List += Path("t/") + Name + '\0';
      Arguments.insert(Arguments.end(), {"--files-from=-", "-0"});
      Run = RunProgram(KETRA_CLI, Arguments, List);
    } else {
      Arguments.push_back(Tree());
      Run = RunCli(Arguments);
    }
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    for (const std::string &Has : Case.ErrHas)
      EXPECT_NE(Run.Err.find(Has), std::string::npos) << Has << "\n" << Run.Err;
    for (const std::string &Name : Case.Converted)
      EXPECT_EQ(Contents(Path("t/" + Name)), Converted(FMade[Name])) << Name;
    for (const std::string &Name : Case.Untouched)
      EXPECT_EQ(Contents(Path("t/" + Name)), FMade[Name]) << Name;
    if (Case.Options == std::vector<std::string>{"-r", "-v"}) {
      // Converted, the tree passes the check, and the script runs.
      const TProgramRun Check = RunCli({"--check", "-r", Tree()});
      EXPECT_EQ(Check.Status, 0) << Check.Out << Check.Err;
      EXPECT_EQ(Check.Out, "");
      EXPECT_EQ(RunProgram(Path("t/run.sh"), {}).Out, "ran\n");
    }
  }
  // A file named is converted as named, and with -v says what git's
  // attributes would have it be.
  Make("sub/y.md", "l1\nl2\n");
  const TProgramRun Named = RunCli({"-v", Path("t/sub/y.md"), Path("t/c.c")});
  EXPECT_EQ(Named.Status, 0) << Named.Err;
  EXPECT_EQ(Named.Err, "ketra-cli: " + Path("t/sub/y.md") + ": converted (named; .gitattributes says eol=lf)\n" +
                           "ketra-cli: " + Path("t/c.c") + ": unchanged\n");
  EXPECT_EQ(Contents(Path("t/sub/y.md")), "l1\r\nl2\r\n");
  // --no-attributes needs a walk or a list.
  EXPECT_EQ(RunCli({"--no-attributes", Path("t/c.c")}).Status, 2);
}

// --files-from takes its names as a walk takes what it finds: text
// converted; not text, links, folders (without -r) and names no longer there
// skipped; stores refused. -0 ends the names read and printed with a NUL.
TEST_F(TTreeCli, FilesFromTakesNamesAsAWalkTakesThem)
{
  struct TCase {
    const char *Name;
    std::vector<std::string> Options;
    std::string List; // "@" stands for the tree's path
    bool OnStandardInput;
    int Status;
    std::vector<std::string> Converted;
    std::vector<std::string> Untouched;
    std::string Out; // "@" stands for the tree's path
    std::vector<std::string> ErrHas;
  };
  const std::string Binary("\x89PNG\r\n\x1A\n\0\n", 10);
  const std::string Never = "; version-control stores are never converted.\n";
  const TCase Cases[] = {
      {"one name a line, from a file",
       {"-v"},
       "@/a.txt\n@/img.png\n@/gone.txt\n@/link\n@/s\n\n@/s/b.txt\n",
       false,
       0,
       {"a.txt", "s/b.txt"},
       {"img.png", "new\nline.txt", "s/c.txt"},
       "",
       {"/t/img.png: not text, skipped\n", "/t/gone.txt: not found, skipped\n", "/t/link: symbolic link, skipped\n",
        "/t/s: folder, skipped\n",
        "ketra-cli: 2 converted, 0 unchanged, 1 not text, 1 skipped links, 1 skipped folders, 1 not found, 0 "
        "failed\n"}},
      {"NUL-separated on standard input, a name with a newline, --check's list NUL-separated",
       {"--check", "-0"},
       "@/new\nline.txt\0@/img.png\0@/a.txt\0"s,
       true,
       1,
       {},
       {"new\nline.txt", "a.txt", "img.png"},
       "@/new\nline.txt\0@/a.txt\0"s,
       {}},
      {"with -r a folder listed is walked",
       {"-r", "--null"},
       "@/s\0"s,
       true,
       0,
       {"s/b.txt", "s/c.txt"},
       {"a.txt"},
       "",
       {}},
      {"a name inside a store is refused, and --check tells it apart",
       {"--check", "-k"},
       "@/a.txt\n@/mirror/config\n@/.hg/hgrc\n",
       false,
       3,
       {},
       {"a.txt", "mirror/config", ".hg/hgrc"},
       "@/a.txt\n",
       {"/t/mirror/config: This lies inside a git repository's own store (a bare repository)" + Never,
        "/t/.hg/hgrc: This lies inside Mercurial's store (.hg)" + Never}},
      {"FILEs first, then the list", {"@/s/c.txt"}, "@/a.txt\n", true, 0, {"s/c.txt", "a.txt"}, {"s/b.txt"}, "", {}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(Path("t"));
    FMade.clear();
    Make("a.txt", "a\n");
    Make("img.png", Binary);
    Make("new\nline.txt", "n\n");
    Make("s/b.txt", "b\n");
    Make("s/c.txt", "c\n");
    Make("mirror/HEAD", "ref: refs/heads/main\n");
    Make("mirror/config", "c\n");
    Make("mirror/objects/x", "x\n");
    Make("mirror/refs/y", "y\n");
    Make(".hg/hgrc", "h\n");
    ASSERT_EQ(::symlink("a.txt", Path("t/link").c_str()), 0);
    const auto Filled = [&](const std::string &Text) {
      std::string Result;
      for (const char Byte : Text)
        Result += Byte == '@' ? Tree() : std::string(1, Byte);
      return Result;
    };
    std::vector<std::string> Arguments;
    for (const std::string &Option : Case.Options)
      Arguments.push_back(Filled(Option));
    const std::string List = Filled(Case.List);
    if (Case.OnStandardInput) {
      Arguments.insert(Arguments.begin(), "--files-from=-");
    } else {
      MakeFile("list", List);
      Arguments.insert(Arguments.begin(), {"--files-from", Path("list")});
    }
    const TProgramRun Run = RunProgram(KETRA_CLI, Arguments, Case.OnStandardInput ? List : std::string());
    EXPECT_EQ(Run.Status, Case.Status) << Run.Err;
    EXPECT_EQ(Run.Out, Filled(Case.Out));
    for (const std::string &Has : Case.ErrHas)
      EXPECT_NE(Run.Err.find(Has), std::string::npos) << Has << "\n" << Run.Err;
    if (Case.ErrHas.empty()) {
      EXPECT_EQ(Run.Err, "");
    }
    for (const std::string &Name : Case.Converted)
      EXPECT_EQ(Contents(Path("t/" + Name)), Converted(FMade[Name])) << Name;
    for (const std::string &Name : Case.Untouched)
      EXPECT_EQ(Contents(Path("t/" + Name)), FMade[Name]) << Name;
  }
  // A list that cannot be read is a failure, named.
  const TProgramRun Run = RunCli({"--check", "--files-from", Path("missing")});
  EXPECT_EQ(Run.Status, 3);
  EXPECT_EQ(Run.Err, "ketra-cli: " + Path("missing") + ": File not found.\n");
  // An empty list: nothing to do.
  EXPECT_EQ(RunProgram(KETRA_CLI, {"--check", "--files-from", "-", "-0"}, "").Status, 0);
}

// --include and --exclude judge the names of --files-from as a walk from the
// current folder judges what it finds: a list of every file of a tree, given
// as the walk names them or with "./" steps, takes exactly the files that
// -r takes over that folder with the same globs.
TEST_F(TTreeCli, GlobsJudgeListedNamesAsAWalkDoes)
{
  const std::vector<std::string> Files = {"a.txt",           "b.md",      "docs/c.txt",  "docs/d.md", "build/e.txt",
                                          "src/build/f.txt", "gen/g.txt", "general.txt", "src/x/y.c", "z.c"};
  for (const std::string &Name : Files)
    Make(Name);
  const std::vector<std::vector<std::string>> Globs = {
      {"--include=*.txt"},
      {"--include", "docs/*"},
      {"--include=/*.c"},
      {"--include=**/*.c"},
      {"--exclude=build"},
      {"--exclude", "/build"},
      {"--exclude=gen**"},
      {"--exclude=src/**"},
      {"--include=*.txt", "--exclude=docs"},
      {"--include=*.c", "--include=*.md", "--exclude=x"},
  };
  // The names that --check prints, without a leading "./", sorted.
  const auto Named = [](const std::string &Out) {
    std::vector<std::string> Names;
    for (std::size_t At = 0; At < Out.size();) {
      const std::size_t End = Out.find('\n', At);
      const std::string Name = Out.substr(At, End - At);
      Names.push_back(Name.starts_with("./") ? Name.substr(2) : Name);
      At = End + 1;
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  };
  // In a world of its own: no configuration of the user's or the system's.
  std::filesystem::create_directory(Path("home"));
  const std::string World = "export HOME='" + Path("home") + "' XDG_CONFIG_HOME='" + Path("home") +
                            "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null && cd '" + Tree() + "' && ";
  const auto Shell = [&](const std::string &Command, const std::string &Input = {}) {
    return RunProgram("/bin/sh", {"-c", World + Command}, Input);
  };
  for (const std::vector<std::string> &Options : Globs) {
    SCOPED_TRACE(testing::PrintToString(Options));
    std::string Quoted;
    for (const std::string &Option : Options)
      Quoted += " '" + Option + "'";
    const std::string Cli = "'" + std::string(KETRA_CLI) + "' --check";
    const TProgramRun Walked = Shell(Cli + " -r" + Quoted + " .");
    EXPECT_EQ(Walked.Status, 1) << Walked.Err;
    const std::vector<std::string> Taken = Named(Walked.Out);
    ASSERT_LT(Taken.size(), Files.size()) << "the globs leave nothing out";
    for (const char *Step : {"", "./"}) {
      std::string List;
      for (const std::string &Name : Files)
        List += Step + Name + "\n";
      const TProgramRun Listed = Shell(Cli + " --files-from -" + Quoted, List);
      EXPECT_EQ(Listed.Status, 1) << Listed.Err;
      EXPECT_EQ(Named(Listed.Out), Taken) << "names listed with \"" << Step << "\"";
    }
  }
  // So that the comparison is known to have teeth: what the README says of
  // "gen**" (folders and files whose name starts with "gen", all under them).
  const TProgramRun Listed = Shell("'" + std::string(KETRA_CLI) + "' --check --files-from - --exclude 'gen**'",
                                   "a.txt\ngen/g.txt\ngeneral.txt\n");
  EXPECT_EQ(Listed.Status, 1) << Listed.Err;
  EXPECT_EQ(Listed.Out, "a.txt\n");
  for (const std::string &Name : Files)
    EXPECT_EQ(Contents(Path("t/" + Name)), "x\n") << Name;
}

// The hook of the README, in a repository with an image, a symbolic link
// and a deletion staged: 1 naming what would change, 0 once converted, 3
// only for a real failure.
TEST_F(TTreeCli, TheHookBeforeACommit)
{
  const auto Shell = [&](const std::string &Command) {
    return RunProgram("/bin/sh", {"-c", "cd '" + Tree() + "' && " + Command});
  };
  const std::string Hook =
      "git diff --cached --name-only -z | '" + std::string(KETRA_CLI) + "' --check --files-from - -0";
  std::filesystem::create_directory(Path("t"));
  ASSERT_EQ(Git(Tree(), {"init", "-q"}).Status, 0);
  Make("old.txt", "old\r\n");
  ASSERT_EQ(Git(Tree(), {"add", "."}).Status, 0);
  ASSERT_EQ(Git(Tree(), {"-c", "user.name=T", "-c", "user.email=t@example.org", "commit", "-q", "-m", "x"}).Status, 0);
  ASSERT_EQ(Git(Tree(), {"rm", "-q", "old.txt"}).Status, 0);
  Make("a.txt", "a\r\n");
  Make("docs/b.txt", "b\n");
  Make("logo.png", "\x89PNG\r\n\x1A\n\0\0"s);
  Make("s p a c e.txt", "s\n");
  ASSERT_EQ(::symlink("a.txt", Path("t/link").c_str()), 0);
  ASSERT_EQ(Git(Tree(), {"add", "."}).Status, 0);

  TProgramRun Run = Shell(Hook);
  EXPECT_EQ(Run.Status, 1) << Run.Err;
  EXPECT_EQ(Run.Out, "docs/b.txt\0s p a c e.txt\0"s);
  EXPECT_EQ(Run.Err, "");
  Run = Shell("git diff --cached --name-only -z | '" + std::string(KETRA_CLI) + "' --files-from - -0");
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Contents(Path("t/docs/b.txt")), "b\r\n");
  EXPECT_EQ(Contents(Path("t/logo.png")), FMade["logo.png"]);
  Run = Shell(Hook);
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Out, "");
  // A real failure: a journal that a killed run left beside a staged file.
  LeaveJournal("a.txt");
  Run = Shell(Hook);
  EXPECT_EQ(Run.Status, 3);
  EXPECT_NE(Run.Err.find("a.txt: Found the journal"), std::string::npos) << Run.Err;
}

TEST_F(TTreeCli, WalkOptionsNeedRecursive)
{
  Make("a.txt");
  for (const std::vector<std::string> &Arguments : {std::vector<std::string>{"--include=*.txt", Tree()},
                                                    {"--exclude", "x", Tree()},
                                                    {"--no-ignore", Tree()},
                                                    {"-r", "--include=", Tree()},
                                                    {"-j", "0", "-r", Tree()},
                                                    {"--jobs=257", "-r", Tree()},
                                                    {"--restore", "-r", Tree()},
                                                    {"--restore", "--files-from=-", "--exclude=x"},
                                                    {"--files-from"},
                                                    {"--files-from="},
                                                    {"--files-from=-", "-"},
                                                    {"-0"}}) {
    SCOPED_TRACE(testing::PrintToString(Arguments));
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 2);
    EXPECT_EQ(Contents(Path("t/a.txt")), "x\n");
  }
}

// Waits for the process Child to end and returns its status; one that has
// not ended after a minute (a hang) is killed and reported.
int Ended(pid_t Child)
{
  int Status = 0;
  for (int Tenths = 0; Tenths < 600; ++Tenths) {
    if (::waitpid(Child, &Status, WNOHANG) == Child)
      return Status;
    ::usleep(100 * 1000);
  }
  ::kill(Child, SIGKILL);
  ::waitpid(Child, &Status, 0);
  ADD_FAILURE() << "ketra-cli did not end by itself";
  return Status;
}

// Runs ketra-cli with Arguments, stopped at an exact point of its work: just
// after its Count-th call of Call ("linkat": a journal named, its file in
// work; "unlinkat": a journal removed, its file whole; "open": a name ending
// in OpenedName opened). There WhileStopped acts and Signal is sent, and the
// program goes on to meet it; returns its status once it has ended. So a
// program of any speed, on any machine, is met in the middle of its run.
int SignalledAfter(const char *Call, int Count, const std::vector<std::string> &Arguments, int Signal,
                   const std::function<void()> &WhileStopped = {}, const std::string &OpenedName = {},
                   const std::string &ErrFile = {})
{
  const char *Inherited = std::getenv("ASAN_OPTIONS");
  const std::string AsanOptions = Inherited != nullptr ? Inherited : "";
  const std::string StopAfter = std::string(Call) + ":" + std::to_string(Count);
  std::vector<char *> Argv = ArgumentVector(KETRA_CLI, Arguments);
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::signal(Signal, SIG_DFL);
    ::setenv("LD_PRELOAD", KETRA_STOP_AFTER_CALL, 1);
    ::setenv("KETRA_STOP_AFTER", StopAfter.c_str(), 1);
    if (!OpenedName.empty())
      ::setenv("KETRA_STOP_NAME", OpenedName.c_str(), 1);
    if (!ErrFile.empty()) {
      const int Handle = ::open(ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (Handle < 0 || ::dup2(Handle, 2) < 0)
        ::_exit(126);
    }
    // A sanitized program wants its runtime first among the libraries.
    ::setenv("ASAN_OPTIONS", (AsanOptions + ":verify_asan_link_order=0").c_str(), 1);
    ::execv(KETRA_CLI, Argv.data());
    ::_exit(127);
  }
  int Status = 0;
  EXPECT_EQ(::waitpid(Child, &Status, WUNTRACED), Child);
  if (!WIFSTOPPED(Status)) {
    ::kill(Child, SIGKILL);
    ::waitpid(Child, nullptr, 0);
    ADD_FAILURE() << "ketra-cli did not stop after " << StopAfter;
    return Status;
  }
  if (WhileStopped)
    WhileStopped();
  ::kill(Child, Signal);
  ::kill(Child, SIGCONT);
  return Ended(Child);
}

// A run killed in the middle of a walk leaves every file old, new or
// restorable, and the next run reports the journal; one stopped by a
// termination request ends the files in work whole and leaves no journal.
TEST_F(TTreeCli, KilledOrStoppedInTheMiddleOfAWalk)
{
  std::string Old;
  while (Old.size() < (std::size_t{2} << 20))
    Old += "line of text\twith a tab\n";
  const std::string New = Converted(Old);
  for (const int Signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(Signal));
    std::filesystem::remove_all(Path("t"));
    std::vector<std::string> Names;
    for (int Index = 0; Index < 40; ++Index) {
      Names.push_back("f" + std::to_string(Index / 10) + "/" + std::to_string(Index));
      Make(Names.back(), Old);
    }
    // The walk under way: one file done, others in work.
    const int Status = SignalledAfter("unlinkat", 1, {"-r", Tree()}, Signal);
    // Ended by the signal, never with a status that says all went well.
    ASSERT_TRUE(WIFSIGNALED(Status)) << (WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
    EXPECT_EQ(WTERMSIG(Status), Signal);
    int Journals = 0;
    int Converted = 0;
    for (const std::string &Name : Names) {
      const std::string FileName = Path("t/" + Name);
      const bool Journal = std::filesystem::exists(JournalNameOf(FileName));
      const std::string Now = Contents(FileName);
      if (Journal) {
        ++Journals;
      } else {
        EXPECT_TRUE(Now == Old || Now == New) << Name << ": neither old nor new";
        Converted += Now == New ? 1 : 0;
      }
    }
    EXPECT_GE(Converted, 1);
    if (Signal == SIGTERM) {
      EXPECT_EQ(Journals, 0);
    }
    const TProgramRun Next = RunCli({"-r", "-k", Tree()});
    if (Journals != 0) {
      EXPECT_EQ(Next.Status, 1);
      EXPECT_NE(Next.Err.find("ketra-cli --restore '"), std::string::npos) << Next.Err;
      for (const std::string &Name : Names) {
        const std::string FileName = Path("t/" + Name);
        if (std::filesystem::exists(JournalNameOf(FileName))) {
          EXPECT_EQ(RunCli({"--restore", FileName}).Status, 0);
          EXPECT_TRUE(Contents(FileName) == Old) << Name;
        }
      }
    } else {
      EXPECT_EQ(Next.Status, 0) << Next.Err;
    }
  }
}

// A termination request during a plain run of one job: the file in work is
// made whole, no journal is left, and the program ends by the signal, never
// with a status that says all went well.
TEST_F(TTreeCli, TerminationRequestEndsAPlainRunByItsSignal)
{
  std::string Old;
  while (Old.size() < (std::size_t{8} << 20))
    Old += "line of text\twith a tab\n";
  const std::string New = Converted(Old);
  const std::string First = Make("first.txt", Old);
  const std::string Second = Make("second.txt", Old);
  // The first file in work: its journal just named.
  const int Status = SignalledAfter("linkat", 1, {First, Second}, SIGTERM);
  ASSERT_TRUE(WIFSIGNALED(Status)) << (WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
  EXPECT_EQ(WTERMSIG(Status), SIGTERM);
  for (const std::string &FileName : {First, Second}) {
    SCOPED_TRACE(FileName);
    EXPECT_FALSE(std::filesystem::exists(JournalNameOf(FileName)));
    const std::string Now = Contents(FileName);
    EXPECT_TRUE(Now == Old || Now == New);
  }
}

// A tree of another user: git's files there may be FIFOs, devices or links,
// and its repository may be one that git does not trust.
class THostileGit : public TTreeCli {
protected:
  // ketra-cli with Arguments, killed and reported when it hangs.
  static TProgramRun RunBounded(const std::vector<std::string> &Arguments)
  {
    std::vector<std::string> Bounded = {"-s", "KILL", "60", KETRA_CLI};
    Bounded.insert(Bounded.end(), Arguments.begin(), Arguments.end());
    return RunProgram("/usr/bin/timeout", Bounded);
  }

  // A git work tree "t" with a.txt, sub/b.txt and sub/.gitignore.
  void MakeRepository()
  {
    std::filesystem::remove_all(Path("t"));
    FMade.clear();
    std::filesystem::create_directory(Path("t"));
    ASSERT_EQ(Git(Tree(), {"init", "-q"}).Status, 0);
    Make("a.txt");
    Make("sub/b.txt");
    Make("sub/.gitignore", "*.log\n");
  }
};

// Each file git's rules and attributes come from, made a FIFO (a device, a
// link): the run ends by itself, names what it found, and leaves the folder
// it would have judged by that file untouched; the rest of the tree is
// converted. A list of names (--files-from) is judged by the attributes too.
TEST_F(THostileGit, RulesFilesThatAreNoPlainFilesAreNeverRead)
{
  struct TCase {
    const char *Name;
    std::function<void(THostileGit &)> Plant;
    std::string ErrHas;
    bool TopConverted; // a.txt converted: only sub/ was refused
    bool Attributes = false;
  };
  const auto Fifo = [](const std::string &Name) {
    std::filesystem::remove(Name);
    ASSERT_EQ(::mkfifo(Name.c_str(), 0666), 0) << Name;
  };
  const TCase Cases[] = {
      {"a FIFO as .gitignore", [&](THostileGit &T) { Fifo(T.Path("t/.gitignore")); }, "/t/.gitignore, which is a FIFO",
       false},
      {"a FIFO as sub/.gitignore", [&](THostileGit &T) { Fifo(T.Path("t/sub/.gitignore")); },
       "/t/sub/.gitignore, which is a FIFO", true},
      {"a FIFO as .git/info/exclude", [&](THostileGit &T) { Fifo(T.Path("t/.git/info/exclude")); },
       "/t/.git/info/exclude, which is a FIFO", false},
      {"a FIFO as the core.excludesFile of the repository",
       [&](THostileGit &T) {
         Fifo(T.Path("excludes"));
         ASSERT_EQ(Git(T.Tree(), {"config", "core.excludesFile", T.Path("excludes")}).Status, 0);
       },
       "/excludes, which is a FIFO", false},
      {"a link to a FIFO as the user's own excludes file",
       [&](THostileGit &T) {
         Fifo(T.Path("excludes"));
         std::filesystem::create_directories(T.Path("home/.config/git"));
         ASSERT_EQ(::symlink(T.Path("excludes").c_str(), T.Path("home/.config/git/ignore").c_str()), 0);
       },
       "/home/.config/git/ignore, which is a FIFO", false},
      {"a link as sub/.gitignore, to a file outside",
       [&](THostileGit &T) {
         T.MakeFile("outside", "*.txt\n");
         std::filesystem::remove(T.Path("t/sub/.gitignore"));
         ASSERT_EQ(::symlink(T.Path("outside").c_str(), T.Path("t/sub/.gitignore").c_str()), 0);
       },
       "/t/sub/.gitignore, which is a symbolic link", true},
      {"a FIFO as .gitattributes", [&](THostileGit &T) { Fifo(T.Path("t/.gitattributes")); },
       "/t/.gitattributes, which is a FIFO", false, true},
      {"a FIFO as sub/.gitattributes", [&](THostileGit &T) { Fifo(T.Path("t/sub/.gitattributes")); },
       "/t/sub/.gitattributes, which is a FIFO", true, true},
      {"a FIFO as .git/info/attributes", [&](THostileGit &T) { Fifo(T.Path("t/.git/info/attributes")); },
       "/t/.git/info/attributes, which is a FIFO", false, true},
      {"a link to a FIFO as the user's own attributes file",
       [&](THostileGit &T) {
         Fifo(T.Path("attributes"));
         std::filesystem::create_directories(T.Path("home/.config/git"));
         ASSERT_EQ(::symlink(T.Path("attributes").c_str(), T.Path("home/.config/git/attributes").c_str()), 0);
       },
       "/home/.config/git/attributes, which is a FIFO", false, true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(Path("excludes"));
    std::filesystem::remove_all(Path("attributes"));
    std::filesystem::remove_all(Path("home/.config"));
    MakeRepository();
    Case.Plant(*this);
    for (const char *Jobs : {"-j1", "-j4"}) {
      SCOPED_TRACE(Jobs);
      const TProgramRun Run = RunBounded({"-r", "-k", "--check", Jobs, Tree()});
      EXPECT_EQ(Run.Status, 3) << Run.Err;
      EXPECT_NE(Run.Err.find(Case.ErrHas + ", not a plain file"), std::string::npos) << Run.Err;
      EXPECT_EQ(Run.Out, Case.TopConverted ? Path("t/a.txt") + "\n" : "");
    }
    const TProgramRun Run = RunBounded({"-r", "-k", Tree()});
    EXPECT_EQ(Run.Status, 1) << Run.Err;
    EXPECT_EQ(Contents(Path("t/a.txt")), Case.TopConverted ? Converted("x\n") : "x\n");
    EXPECT_EQ(Contents(Path("t/sub/b.txt")), "x\n");
    // --no-ignore reads none of git's files.
    EXPECT_EQ(RunBounded({"-r", "--no-ignore", "--check", Tree()}).Status, 1);
    if (Case.Attributes) {
      MakeFile("list", Path("t/a.txt") + "\n" + Path("t/sub/b.txt") + "\n");
      const TProgramRun Listed = RunBounded({"--check", "-k", "--files-from", Path("list")});
      EXPECT_EQ(Listed.Status, 3) << Listed.Err;
      EXPECT_NE(Listed.Err.find(Case.ErrHas + ", not a plain file"), std::string::npos) << Listed.Err;
      EXPECT_EQ(RunBounded({"-r", "--no-attributes", "--check", Tree()}).Status, 1);
    }
  }
}

// A termination request while the walk is held in a system call (as in an
// open of a FIFO that another user swapped in after it was checked: held
// there by the preloaded library) ends the run by its signal; it does not
// wait for the walk.
TEST_F(THostileGit, StopRequestEndsAWalkWhereverItIs)
{
  ::setenv("KETRA_STOP_HOLD", "1", 1);
  for (const char *Jobs : {"-j1", "-j4"}) {
    SCOPED_TRACE(Jobs);
    MakeRepository();
    // Held in the open of sub/.gitignore that checks it.
    const int Status = SignalledAfter("open", 1, {"-r", Jobs, Tree()}, SIGTERM, {}, "/t/sub/.gitignore");
    ASSERT_TRUE(WIFSIGNALED(Status)) << (WIFEXITED(Status) ? WEXITSTATUS(Status) : -1);
    EXPECT_EQ(WTERMSIG(Status), SIGTERM);
    EXPECT_EQ(Contents(Path("t/sub/b.txt")), "x\n");
  }
  ::unsetenv("KETRA_STOP_HOLD");
}

// A repository that another user owns is not trusted, as git does not trust
// it: the walk refuses it and names the way out; once the user trusts it
// (safe.directory) it is walked with its rules.
TEST_F(THostileGit, AnotherUsersRepositoryIsRefusedUntilTrusted)
{
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a repository to another user needs root";
  const auto GiveAway = [](const std::string &Folder) {
    for (const auto &Entry : std::filesystem::recursive_directory_iterator(Folder))
      ASSERT_EQ(::lchown(Entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(Folder.c_str(), 65534, 65534), 0);
  };
  MakeRepository();
  // Its configuration names a file outside, which must not be read.
  const std::string Fifo = Path("excludes");
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0666), 0);
  ASSERT_EQ(Git(Tree(), {"config", "core.excludesFile", Fifo}).Status, 0);
  std::filesystem::remove(Fifo);
  MakeFile("excludes", "a.txt\n");
  GiveAway(Tree());
  TProgramRun Run = RunBounded({"-r", "-k", Tree()});
  EXPECT_EQ(Run.Status, 1) << Run.Err;
  EXPECT_NE(Run.Err.find("belongs to another user, and git does not trust it; to trust it: git config --global "
                         "--add safe.directory '" +
                         Tree() + "'"),
            std::string::npos)
      << Run.Err;
  EXPECT_EQ(Contents(Path("t/a.txt")), "x\n");

  ASSERT_EQ(RunProgram("/usr/bin/git", {"config", "--global", "--add", "safe.directory", Tree()}).Status, 0);
  Run = RunBounded({"-r", "-v", Tree()});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  // Trusted, its configuration holds: a.txt is ignored, as git ignores it.
  EXPECT_EQ(Contents(Path("t/a.txt")), "x\n");
  EXPECT_EQ(Contents(Path("t/sub/b.txt")), Converted("x\n"));

  // Nested in a tree of one's own: that folder alone is refused.
  std::filesystem::remove(Path("home/.gitconfig"));
  MakeFile("t/sub/c.txt", "c\n");
  ASSERT_EQ(::lchown(Path("t/sub/c.txt").c_str(), 65534, 65534), 0);
  std::filesystem::remove_all(Path("mine"));
  std::filesystem::create_directory(Path("mine"));
  MakeFile("mine/m.txt", "m\n");
  std::filesystem::rename(Tree(), Path("mine/theirs"));
  Run = RunBounded({"-r", "-k", Path("mine")});
  EXPECT_EQ(Run.Status, 1) << Run.Err;
  EXPECT_NE(Run.Err.find("mine/theirs: Not walked: the git repository"), std::string::npos) << Run.Err;
  EXPECT_EQ(Contents(Path("mine/m.txt")), Converted("m\n"));
  EXPECT_EQ(Contents(Path("mine/theirs/sub/c.txt")), "c\n");
}

// Runs ketra-cli with Arguments in a mount namespace of its own in which
// Folder is mounted again read-only over itself. Status 77 when such a mount
// cannot be made here (no right to).
TProgramRun RunOnReadOnlyMount(const std::string &Folder, const std::vector<std::string> &Arguments,
                               const std::string &Scratch)
{
  const std::string Out = Scratch + "/out";
  const std::string Err = Scratch + "/err";
  std::vector<char *> Argv = ArgumentVector(KETRA_CLI, Arguments);
  const pid_t Child = ::fork();
  if (Child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(Folder.c_str(), Folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, Folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      ::_exit(77);
    const int OutFile = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int ErrFile = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (OutFile < 0 || ErrFile < 0 || ::dup2(OutFile, 1) < 0 || ::dup2(ErrFile, 2) < 0)
      ::_exit(126);
    ::execv(KETRA_CLI, Argv.data());
    ::_exit(127);
  }
  TProgramRun Run;
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  Run.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  Run.Out = TTreeCli::Contents(Out);
  Run.Err = TTreeCli::Contents(Err);
  return Run;
}

// --check opens the files for reading only: on a read-only mount, and as a
// user who may read the files but not write them, it names the same files
// with the same status as on a writable tree, and says of each that would
// change that a conversion would refuse it.
TEST_F(TTreeCli, CheckReadsOnly)
{
  Make("a.txt", "a\n");
  Make("done.txt", "d\r\n");
  Make("s/b.txt", "b\r\n\r\n");
  Make("s/ro.txt", "r\n");
  ASSERT_EQ(::chmod(Path("t/s/ro.txt").c_str(), 0444), 0);
  const std::string Listed = Path("t/a.txt") + "\n" + Path("t/s/b.txt") + "\n" + Path("t/s/ro.txt") + "\n";
  const auto Refused = [&](const std::string &Name) {
    return "ketra-cli: " + Path("t/" + Name) + ": would change; would be refused: read-only\n";
  };
  const TProgramRun Writable = RunCli({"--check", "-r", Tree()});
  EXPECT_EQ(Writable.Status, 1) << Writable.Err;
  EXPECT_EQ(Writable.Out, Listed);
  EXPECT_EQ(Writable.Err, Refused("s/ro.txt"));
  // A file named alone, too.
  const TProgramRun Alone = RunCli({"--check", Path("t/s/ro.txt")});
  EXPECT_EQ(Alone.Status, 1) << Alone.Err;
  EXPECT_EQ(Alone.Err, Refused("s/ro.txt"));
  EXPECT_EQ(RunCli({"--check", Path("t/done.txt")}).Status, 0);

  struct TWay {
    const char *Name;
    std::function<TProgramRun()> Run;
  };
  const TWay Ways[] = {
      {"as a user who may only read",
       [&] {
         return RunProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", KETRA_CLI,
                                                "--check", "-r", "-v", Tree()});
       }},
      {"on a read-only mount",
       [&] {
         return RunOnReadOnlyMount(Tree(), {"--check", "-r", "-v", Tree()}, Path(""));
       }},
  };
  for (const TWay &Way : Ways) {
    SCOPED_TRACE(Way.Name);
    if (::geteuid() != 0) {
      std::cout << "skipped " << Way.Name << ": needs root\n";
      continue;
    }
    // Readable by anyone, the sandbox included.
    ::chmod(FolderName().c_str(), 0755);
    const TProgramRun Run = Way.Run();
    if (Run.Status == 77) {
      std::cout << "skipped " << Way.Name << ": not permitted here\n";
      continue;
    }
    EXPECT_EQ(Run.Status, 1) << Run.Err;
    EXPECT_EQ(Run.Out, Listed);
    for (const char *Name : {"a.txt", "s/b.txt", "s/ro.txt"})
      EXPECT_NE(Run.Err.find(Refused(Name)), std::string::npos) << Name << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Path("t/done.txt") + ": unchanged\n"), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find("ketra-cli: 3 would change, 3 would be refused: read-only, 1 unchanged, 0 not text, 0 "
                           "skipped links, 0 failed\n"),
              std::string::npos)
        << Run.Err;
  }
  for (const auto &[Name, Bytes] : FMade)
    EXPECT_EQ(Contents(Path("t/" + Name)), Bytes) << Name;
}

// Many names of one file in one tree (a built git tree has 146 of one
// program): each name in its turn, whatever the jobs, finds the file either
// to convert or already converted by this run; none meets it as another
// run's.
TEST_F(TTreeCli, HardLinksOfOneFileInOneRun)
{
  const std::string Old = "line\nanother line\n";
  const std::string First = Make("a/one.txt", Old);
  std::filesystem::create_directories(Path("t/b"));
  for (int Index = 0; Index < 150; ++Index)
    ASSERT_TRUE(MakeHardLink(First, Path("t/b/" + std::to_string(Index))));
  for (const std::vector<std::string> &Jobs : {std::vector<std::string>{}, {"-j", "8"}}) {
    SCOPED_TRACE(testing::PrintToString(Jobs));
    MakeFile("t/a/one.txt", Old);
    std::vector<std::string> Arguments = {"-r", "-v"};
    Arguments.insert(Arguments.end(), Jobs.begin(), Jobs.end());
    Arguments.push_back(Tree());
    std::vector<std::string> Check = {"--check", "-r"};
    Check.insert(Check.end(), Jobs.begin(), Jobs.end());
    Check.push_back(Tree());
    EXPECT_EQ(RunCli(Check).Status, 1);
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_NE(Run.Err.find("ketra-cli: 1 converted, 150 unchanged, 0 not text, 0 skipped links, 0 failed\n"),
              std::string::npos)
        << Run.Err;
    EXPECT_EQ(Contents(First), Converted(Old));
    EXPECT_EQ(Inode(Path("t/b/149")), Inode(First));
    EXPECT_EQ(RunCli(Check).Status, 0);
  }
}

// Runs ketra-cli with Arguments with both outputs on a pseudo-terminal;
// returns what the terminal was given (its line ends as the terminal makes
// them, CR LF).
std::string RunOnTerminal(const std::vector<std::string> &Arguments)
{
  const int Master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0)
    return "no terminal";
  const std::string Slave = ::ptsname(Master);
  std::vector<char *> Argv = ArgumentVector(KETRA_CLI, Arguments);
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::setsid();
    const int Terminal = ::open(Slave.c_str(), O_RDWR);
    if (Terminal < 0 || ::dup2(Terminal, 1) < 0 || ::dup2(Terminal, 2) < 0)
      ::_exit(126);
    ::close(Master);
    ::execv(KETRA_CLI, Argv.data());
    ::_exit(127);
  }
  std::string Shown;
  char Buffer[4096];
  for (;;) {
    const ssize_t Length = ::read(Master, Buffer, sizeof Buffer);
    if (Length <= 0)
      break; // EIO once the child is gone
    Shown.append(Buffer, static_cast<std::size_t>(Length));
  }
  ::close(Master);
  ::waitpid(Child, nullptr, 0);
  return Shown;
}

// On a terminal a name is quoted as ls quotes it and a message's control
// bytes are escaped, so that no name can act on the terminal (clear it, set
// its title); through a pipe the bytes are as they are.
TEST_F(TTreeCli, NamesOnATerminalAreQuoted)
{
  const std::string Title = "a\x1B]0;owned\x07"
                            "b";
  const std::string Invalid = "\xFF.txt";
  Make(Title, "x\n");
  Make(Invalid, "x\n");
  Make("it's", "x\n");
  Make("plain.txt", "x\n");
  const std::string Shown = RunOnTerminal({"--check", "-r", "-v", Tree()});
  const std::string Top = Path("t/");
  for (const std::string &Quoted :
       {"'" + Top + "a'$'\\033'']0;owned'$'\\a''b'", "'" + Top + "'$'\\377''.txt'", "'" + Top + "it'\\''s'"}) {
    EXPECT_NE(Shown.find(Quoted + "\r\n"), std::string::npos) << Quoted << "\n" << Shown;
    EXPECT_NE(Shown.find("ketra-cli: " + Quoted + ": would change\r\n"), std::string::npos) << Shown;
  }
  EXPECT_NE(Shown.find(Top + "plain.txt\r\n"), std::string::npos) << Shown;
  for (const char Raw : {'\x1B', '\x07', '\xFF'})
    EXPECT_EQ(Shown.find(Raw), std::string::npos) << static_cast<int>(Raw);

  const TProgramRun Piped = RunCli({"--check", "-r", "-v", Tree()});
  EXPECT_EQ(Piped.Status, 1);
  EXPECT_NE(Piped.Out.find(Top + Title + "\n"), std::string::npos);
  EXPECT_NE(Piped.Err.find("ketra-cli: " + Top + Invalid + ": would change\n"), std::string::npos);
}

// A run stopped by a termination request says so in its summary, with the
// files it found and did not reach (one job finds none ahead, but may have
// begun the next) and that the walk had more to find.
TEST_F(TTreeCli, AStoppedRunSaysItStopped)
{
  std::string Old;
  while (Old.size() < (std::size_t{2} << 20))
    Old += "line of text\twith a tab\n";
  for (int Index = 0; Index < 10; ++Index)
    Make("f/" + std::to_string(Index), Old);
  const std::string Err = Path("err");
  const int Status = SignalledAfter("unlinkat", 1, {"-r", "-v", "-j1", Tree()}, SIGTERM, {}, {}, Err);
  ASSERT_TRUE(WIFSIGNALED(Status));
  const std::string Said = Contents(Err);
  // The request is taken by a thread of its own, so the file after the
  // first may have been begun (and then ended whole, or left untouched:
  // not reached) before the run heard of it. What the summary must say is
  // that the run stopped, and what it did, as the tree shows it.
  int ConvertedInTree = 0;
  for (int Index = 0; Index < 10; ++Index) {
    const std::string Now = Contents(Path("t/f/" + std::to_string(Index)));
    if (Now != Old) {
      EXPECT_EQ(Now, Converted(Old)) << Index;
      ++ConvertedInTree;
    }
  }
  EXPECT_GE(ConvertedInTree, 1);
  EXPECT_LE(ConvertedInTree, 2);
  bool Found = false;
  for (int NotReached = 0; NotReached <= 1 && !Found; ++NotReached)
    Found = Said.find("ketra-cli: stopped, " + std::to_string(ConvertedInTree) +
                      " converted, 0 unchanged, 0 not text, 0 skipped links, 0 failed, " + std::to_string(NotReached) +
                      " not reached (and the files the walk had not found yet)\n") != std::string::npos;
  EXPECT_TRUE(Found) << Said;
}

} // namespace
