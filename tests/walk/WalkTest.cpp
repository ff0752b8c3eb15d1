// The walk in process: its order, what it leaves out, git's rules compared
// with git itself on the same tree, and the globs.
#include "Walk.h"
#include "Errors.h"
#include "Glob.h"
#include "ReadAheadSeam.h"
#include "RunProgram.h"
#include "Sandbox.h"
#include "Stores.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

class TWalkTest : public TSandbox {
protected:
  // A world of its own for git and for libgit2 in this process: a HOME that
  // does not exist, no global or system configuration.
  void SetUp() override
  {
    TSandbox::SetUp();
    const std::string Home = Path(".no-home");
    const std::pair<const char *, std::string> World[] = {{"HOME", Home},
                                                          {"XDG_CONFIG_HOME", Home + "/.config"},
                                                          {"GIT_CONFIG_NOSYSTEM", "1"},
                                                          {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    for (const auto &[Name, Value] : World) {
      const char *Old = std::getenv(Name);
      FSaved.emplace_back(Name, Old != nullptr ? std::optional<std::string>(Old) : std::nullopt);
      ::setenv(Name, Value.c_str(), 1);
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

  // Makes the file Name (a path inside the sandbox) with its folders.
  std::string MakeTreeFile(const std::string &Name, std::string_view Bytes = "x\n")
  {
    std::filesystem::create_directories(std::filesystem::path(Path(Name)).parent_path());
    return MakeFile(Name, Bytes);
  }

  // Runs git in the folder Folder; fails the test when git fails.
  static TProgramRun Git(const std::string &Folder, std::vector<std::string> Arguments)
  {
    Arguments.insert(Arguments.begin(), {"-C", Folder});
    return RunProgram("/usr/bin/git", Arguments);
  }

  // The files ListFiles finds under Folder, relative to it.
  static std::vector<std::string> Walked(const std::string &Folder, const TWalkRules &Rules = {})
  {
    std::vector<std::string> Files;
    for (const std::string &Name : ListFiles(Folder, Rules))
      Files.push_back(Name.substr(Folder.size() + 1));
    return Files;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

TWalkRules Globs(std::vector<std::string> Include, std::vector<std::string> Exclude)
{
  TWalkRules Rules;
  Rules.Include = std::move(Include);
  Rules.Exclude = std::move(Exclude);
  return Rules;
}

TEST(TGlob, MatchesAsTheShellDoes)
{
  struct TCase {
    const char *Pattern;
    const char *Text;
    bool Matches;
  };
  const TCase Cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"?.c", "x.c", true},
      {"?.c", ".c", false},
      {"[ab].c", "b.c", true},
      {"[!ab].c", "b.c", false},
      {"[^ab].c", "c.c", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[]]", "]", true},
      {"[", "[", true},
      {"a[", "a[", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*.\xC3\xA9", "x.\xC3\xA9", true},
      {"?", "\xC3\xA9", false}, // two bytes
      // Within one name only.
      {"docs/*", "docs/a.md", true},
      {"docs/*", "docs/a/b.md", false},
      {"docs/*.md", "src/a.md", false},
      {"*", "a/b", false},
      {"a?b", "a/b", false},
      {"a[/]b", "a/b", false},
      {"a[!x]b", "a/b", false},
      {"*/*.c", "a/b.c", true},
      {"*/*.c", "a/b/c.c", false},
      // "**" as a whole name: any run of names.
      {"**/*.c", "a.c", true},
      {"**/*.c", "x/y/a.c", true},
      {"**/*.c", "x/y/a.h", false},
      {"docs/**", "docs/a/b.md", true},
      {"docs/**", "docs", false},
      {"docs/**", "docsx/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/yb", false},
      {"**", "a/b/c", true},
      {"**/gen/**", "gen/x", true},
      {"**/gen/**", "a/gen/x/y", true},
      {"**/gen/**", "a/gena/x", false},
      // Any other "**" is one "*".
      {"gen**", "gen", true},
      {"gen**", "general", true},
      {"gen**", "gen/g.txt", false},
      {"**gen", "a/gen", false},
      {"a**b", "axb", true},
      {"a**/b", "ax/b", true},
      {"a**/b", "ax/y/b", false},
      {"\\**", "*x", true},
      // A run of stars counts as two.
      {"gen***", "gen", true},
      {"gen***", "gen/g.txt", false},
      {"***/*.c", "a.c", true},
      {"***/*.c", "x/y/a.c", true},
      {"a/***/b", "a/x/y/b", true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Pattern) + " ~ " + Case.Text);
    EXPECT_EQ(GlobMatches(Case.Pattern, Case.Text), Case.Matches);
  }
  EXPECT_TRUE(IsPathGlob("docs/*.md"));
  EXPECT_TRUE(IsPathGlob("/*.md"));
  EXPECT_FALSE(IsPathGlob("*.md"));
  EXPECT_EQ(PathGlob("/*.md"), "*.md");
  EXPECT_EQ(PathGlob("a/*.md"), "a/*.md");
}

// Names sorted bytewise within each folder, depth first; version control's
// folders, journals, links and special files are never files of the walk.
TEST_F(TWalkTest, OrderAndWhatIsLeftOut)
{
  for (const char *Name :
       {"b", "B", "a b", "a/z", "a/\xFF", "a/A", "ab", "\xC3\xA9", ".hidden", ".git/config", ".hg/x", ".svn/x",
        ".bzr/x", "_darcs/x", "CVS/x", "sub/.svn/x", ".a.ketra-journal", ".a.ketra-journal.tmp"})
    MakeTreeFile(Name);
  ASSERT_EQ(::symlink("b", Path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(Walked(FolderName()),
            (std::vector<std::string>{".hidden", "B", "a/A", "a/z", "a/\xFF", "a b", "ab", "b", "\xC3\xA9"}));

  std::vector<std::pair<TFound::TKind, std::string>> Found;
  TFolderWalk Walk(FolderName() + "/", {});
  TFound Next;
  while (Walk.Next(Next))
    if (Next.Kind != TFound::TKind::File)
      Found.emplace_back(Next.Kind, Next.Name);
  EXPECT_EQ(Found, (std::vector<std::pair<TFound::TKind, std::string>>{{TFound::TKind::Special, Path("fifo")},
                                                                       {TFound::TKind::Link, Path("link")}}));
}

// A git store is what git itself takes for one: each folder of the table is
// asked of git (discovery stopped at the folder, which then is its own git
// folder or none) and of IsGitStore, through the listing and without it.
TEST_F(TWalkTest, GitStoresAreWhatGitTakesForThem)
{
  struct TCase {
    const char *Name;
    const char *Head; // nullptr: none
    bool Objects;
    bool Refs;
    bool Store;
  };
  const std::string Sha1(40, 'e');
  const std::string Sha256(64, '0');
  const TCase Cases[] = {
      {"symbolic", "ref: refs/heads/main\n", true, true, true},
      {"no blank", "ref:refs/heads/main", true, true, true},
      {"tab", "ref:\t refs/heads/x\n", true, true, true},
      {"outside refs", "ref: heads/main\n", true, true, false},
      {"detached", nullptr, true, true, true},
      {"detached SHA-256", nullptr, true, true, true},
      {"short name", nullptr, true, true, false},
      {"text", "hello\n", true, true, false},
      {"empty", "", true, true, false},
      {"no HEAD", nullptr, true, true, false},
      {"no objects", "ref: refs/heads/main\n", false, true, false},
      {"no refs", "ref: refs/heads/main\n", true, false, false},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Folder = std::string("f/") + Case.Name;
    std::filesystem::create_directories(Path(Folder));
    const std::string Name = Case.Name;
    if (Case.Head != nullptr)
      MakeTreeFile(Folder + "/HEAD", Case.Head);
    else if (Name == "detached")
      MakeTreeFile(Folder + "/HEAD", Sha1 + "\n");
    else if (Name == "detached SHA-256")
      MakeTreeFile(Folder + "/HEAD", Sha256 + "\n");
    else if (Name == "short name")
      MakeTreeFile(Folder + "/HEAD", Sha1.substr(1) + "\n");
    if (Case.Objects)
      std::filesystem::create_directory(Path(Folder + "/objects"));
    if (Case.Refs)
      std::filesystem::create_directory(Path(Folder + "/refs"));
    else
      MakeTreeFile(Folder + "/refs", "a file\n");
    const TProgramRun Asked = RunProgram("/usr/bin/env", {"GIT_CEILING_DIRECTORIES=" + Path("f"), "/usr/bin/git", "-C",
                                                          Path(Folder), "rev-parse", "--git-dir"});
    EXPECT_EQ(Asked.Status == 0 && Asked.Out == ".\n", Case.Store) << Asked.Out << Asked.Err;
    const TFolderList List(Path(Folder));
    const std::vector<TFolderEntry> Entries = List.Entries();
    EXPECT_EQ(IsGitStore(List), Case.Store);
    EXPECT_EQ(IsGitStore(List, &Entries), Case.Store);
  }
  // A HEAD that is a link into refs, as git once made it.
  std::filesystem::create_directories(Path("l/objects"));
  std::filesystem::create_directories(Path("l/refs/heads"));
  ASSERT_EQ(::symlink("refs/heads/main", Path("l/HEAD").c_str()), 0);
  EXPECT_TRUE(IsGitStore(TFolderList(Path("l"))));
  // A FIFO as HEAD is never opened: the look ends at once.
  std::filesystem::create_directories(Path("p/objects"));
  std::filesystem::create_directories(Path("p/refs"));
  ASSERT_EQ(::mkfifo(Path("p/HEAD").c_str(), 0600), 0);
  EXPECT_FALSE(IsGitStore(TFolderList(Path("p"))));
}

// A tree 200 folders deep.
TEST_F(TWalkTest, DeepTrees)
{
  std::string Deep = "d";
  for (int Level = 1; Level < 200; ++Level)
    Deep += "/d";
  MakeTreeFile(Deep + "/bottom");
  MakeTreeFile("z");
  EXPECT_EQ(Walked(FolderName()), (std::vector<std::string>{Deep + "/bottom", "z"}));
}

// A folder that cannot be opened is reported, and the walk goes on after it.
TEST_F(TWalkTest, UnreadableFoldersAreReportedAndPassed)
{
  MakeTreeFile("a");
  MakeTreeFile("z");
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads a folder without permission bits (ketra-cli's tree test covers this as another user)";
  MakeTreeFile("locked/x");
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0), 0);
  TFolderWalk Walk(FolderName(), {});
  TFound Found;
  std::vector<std::string> Names;
  while (Walk.Next(Found)) {
    Names.push_back(Found.Name);
    if (Found.Name == Path("locked")) {
      EXPECT_EQ(Found.Kind, TFound::TKind::Failed);
      EXPECT_THROW(std::rethrow_exception(Found.Error), EInOutError);
    }
  }
  ::chmod(Path("locked").c_str(), 0700);
  EXPECT_EQ(Names, (std::vector<std::string>{Path("a"), Path("locked"), Path("z")}));
}

// An include takes what git's glob pathspec takes: the walk with one
// --include equals git ls-files ':(glob)PATTERN' over the same tree, a
// pattern without "/" standing for "**/PATTERN", one with a leading "/" for
// the pattern after it.
TEST_F(TWalkTest, IncludesTakeWhatGitsGlobPathspecTakes)
{
  const std::string Top = FolderName();
  ASSERT_EQ(Git(Top, {"init", "-q"}).Status, 0);
  const std::vector<std::string> Files = {
      "a.c",
      "b.h",
      "q.c",
      "qq.c",
      ".hidden.c",
      "a[1].txt",
      "src/a.c",
      "src/b.h",
      "src/x/y/b.c",
      "src/x/yb.c",
      "Documentation/a.adoc",
      "Documentation/sub/b.adoc",
      "a/gen",
      "gen.txt",
      "gen/g.txt",
      "gener/x.txt",
      "x/gen/y.txt",
      "lib/gen/z.c",
      "lib/z.c",
      "docs/readme",
      "docsx/a",
      "a/x/b",
      "a/b",
      "deep/a/b/c/d.c",
  };
  for (const std::string &Name : Files)
    MakeTreeFile(Name);
  ASSERT_EQ(Git(Top, {"add", "-A"}).Status, 0);
  const char *const Patterns[] = {
      "*.c",    "**/*.c",    "src/*.c", "src/**",     "src/**/*.c", "/*.c",         "Documentation/*.adoc",
      "*.adoc", "**/gen/**", "gen**",   "gen*",       "/gen*",      "?.c",          "[ab].c",
      "[!a].c", "*/*.c",     "**/x/**", "src/**/b.c", "lib/**/z.c", "a\\[1\\].txt", "**",
      "*",      "a/**/b",    "docs/**", "*/*",        "src/x/*",    "**/b*",        "deep/**/d.c",
      "gen***", "***/*.c",   "a/***/b", "src/***",
  };
  for (const char *Pattern : Patterns) {
    SCOPED_TRACE(Pattern);
    const std::string Glob = Pattern;
    const std::string AsGit = IsPathGlob(Glob) ? std::string(PathGlob(Glob)) : "**/" + Glob;
    const TProgramRun Listed = Git(Top, {"ls-files", "-z", "--", ":(glob)" + AsGit});
    ASSERT_EQ(Listed.Status, 0) << Listed.Err;
    std::vector<std::string> Expected;
    for (std::size_t At = 0; At < Listed.Out.size();) {
      const std::size_t End = Listed.Out.find('\0', At);
      Expected.push_back(Listed.Out.substr(At, End - At));
      At = End + 1;
    }
    std::vector<std::string> Found = Walked(Top, Globs({Glob}, {}));
    std::sort(Expected.begin(), Expected.end());
    std::sort(Found.begin(), Found.end());
    EXPECT_EQ(Found, Expected);
  }
  // So that the comparison is known to have teeth.
  EXPECT_EQ(Walked(Top, Globs({"Documentation/*.adoc"}, {})), (std::vector<std::string>{"Documentation/a.adoc"}));
  EXPECT_EQ(Walked(Top, Globs({"/*.c"}, {})), (std::vector<std::string>{".hidden.c", "a.c", "q.c", "qq.c"}));
}

// Character classes in a set ("[[:digit:]]", "[![:alpha:]_]") take what
// git's glob pathspec takes: over names of one byte after an "x" (every kind
// of byte: letters, digits, blanks, controls, punctuation, a byte above
// ASCII), the walk with one --include equals git ls-files ':(glob)**/PATTERN'.
// A class that does not exist makes the pattern match nothing.
TEST_F(TWalkTest, CharacterClassesAreGitsOwn)
{
  const std::string Top = FolderName();
  ASSERT_EQ(Git(Top, {"init", "-q"}).Status, 0);
  const std::string Bytes = "059afgzAFGZ \t\v\f\r\n\x01\x1f\x7f!-.:@[\\]^_`{}~*?\xe9";
  std::vector<std::string> Files;
  for (const char Byte : Bytes)
    Files.push_back(MakeTreeFile(std::string("x") + Byte).substr(Top.size() + 1));
  ASSERT_EQ(Git(Top, {"add", "-A"}).Status, 0);
  std::vector<std::string> Patterns;
  for (const char *Class :
       {"alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct", "space", "upper", "xdigit"}) {
    Patterns.push_back(std::string("x[[:") + Class + ":]]");
    Patterns.push_back(std::string("x[![:") + Class + ":]]");
  }
  for (const char *Pattern : {"x[[:digit:][:upper:]]", "x[a[:digit:]]", "x[[:digit:]-z]", "x[^[:alpha:]_]",
                              "x[:digit:]", "x[[:]]", "x[[:foo:]]", "x[![:foo:]]", "*[[:space:]]", "x[[:DIGIT:]]"})
    Patterns.push_back(Pattern);
  for (const std::string &Glob : Patterns) {
    SCOPED_TRACE(Glob);
    const TProgramRun Listed = Git(Top, {"ls-files", "-z", "--", ":(glob)**/" + Glob});
    ASSERT_EQ(Listed.Status, 0) << Listed.Err;
    std::vector<std::string> Expected;
    for (std::size_t At = 0; At < Listed.Out.size();) {
      const std::size_t End = Listed.Out.find('\0', At);
      Expected.push_back(Listed.Out.substr(At, End - At));
      At = End + 1;
    }
    std::vector<std::string> Found = Walked(Top, Globs({Glob}, {}));
    std::sort(Expected.begin(), Expected.end());
    std::sort(Found.begin(), Found.end());
    EXPECT_EQ(Found, Expected);
  }
  // So that the comparison is known to have teeth.
  EXPECT_EQ(Walked(Top, Globs({"x[[:digit:]]"}, {})), (std::vector<std::string>{"x0", "x5", "x9"}));
  EXPECT_EQ(Walked(Top, Globs({"x[[:space:]]"}, {})), (std::vector<std::string>{"x\t", "x\n", "x\r", "x "}));
  EXPECT_EQ(Walked(Top, Globs({"x[[:foo:]]"}, {})), std::vector<std::string>{});
}

// What git's attributes say of each file's text, exactly as git says it:
// the walk's answer for every file equals git check-attr's for "text" and
// "eol" (unset text: not text; eol=lf: kept as LF), over patterns at the
// top and in a subfolder, a macro, binary, info/attributes and a nested
// repository; and none is read without GitAttributes.
TEST_F(TWalkTest, AttributesAreGitsOwn)
{
  const std::string Top = FolderName();
  ASSERT_EQ(Git(Top, {"init", "-q"}).Status, 0);
  MakeTreeFile(".gitattributes", "*.bin binary\n*.dat -text\n*.sh eol=lf\n*.bat eol=crlf\n*.txt text=auto\n"
                                 "[attr]lfonly text eol=lf\n*.py lfonly\n*.keep text -text\n!*.unset\n");
  MakeTreeFile("sub/.gitattributes", "*.md eol=lf\n*.sh -eol\n");
  MakeTreeFile(".git/info/attributes", "secret.* -text\n");
  const std::vector<std::string> Files = {
      "a.bin",      "a.dat", "run.sh", "a.bat",   "a.txt",    "x.py",          "x.md",        "sub/y.md",
      "sub/run.sh", "c.c",   "a.keep", "a.unset", "secret.c", "sub/deep/z.py", "nested/n.sh", "nested/n.md",
  };
  for (const std::string &Name : Files)
    MakeTreeFile(Name);
  ASSERT_EQ(Git(Path("nested"), {"init", "-q"}).Status, 0);
  MakeTreeFile("nested/.gitattributes", "*.md -text\n");

  std::map<std::string, TGitTextRule> Found;
  {
    TFolderWalk Walk(Top, {});
    TFound Next;
    while (Walk.Next(Next))
      if (Next.Kind == TFound::TKind::File)
        Found[Next.Name.substr(Top.size() + 1)] = Next.GitText;
  }
  for (const std::string &Name : Files) {
    SCOPED_TRACE(Name);
    const bool Nested = Name.starts_with("nested/");
    const TProgramRun Check =
        Git(Nested ? Path("nested") : Top, {"check-attr", "-z", "text", "eol", "--", Nested ? Name.substr(7) : Name});
    ASSERT_EQ(Check.Status, 0) << Check.Err;
    // path NUL attribute NUL value NUL, for each attribute.
    std::map<std::string, std::string> Values;
    std::vector<std::string> Fields;
    for (std::size_t At = 0; At < Check.Out.size();) {
      const std::size_t End = Check.Out.find('\0', At);
      Fields.push_back(Check.Out.substr(At, End - At));
      At = End + 1;
    }
    ASSERT_EQ(Fields.size(), 6u);
    for (std::size_t Field = 0; Field + 2 < Fields.size(); Field += 3)
      Values[Fields[Field + 1]] = Fields[Field + 2];
    const TGitTextRule Expected = Values["text"] == "unset" ? TGitTextRule::NotText
                                  : Values["eol"] == "lf"   ? TGitTextRule::KeptLf
                                                            : TGitTextRule::None;
    ASSERT_EQ(Found.count(Name), 1u);
    EXPECT_EQ(Found[Name], Expected) << Values["text"] << " " << Values["eol"];
  }
  // So that the comparison is known to have teeth.
  EXPECT_EQ(Found["a.bin"], TGitTextRule::NotText);
  EXPECT_EQ(Found["x.py"], TGitTextRule::KeptLf);
  EXPECT_EQ(Found["sub/y.md"], TGitTextRule::KeptLf);
  EXPECT_EQ(Found["sub/run.sh"], TGitTextRule::None);
  EXPECT_EQ(Found["nested/n.md"], TGitTextRule::NotText);

  TWalkRules NoAttributes;
  NoAttributes.GitAttributes = false;
  TFolderWalk Walk(Top, NoAttributes);
  TFound Next;
  while (Walk.Next(Next))
    EXPECT_EQ(Next.GitText, TGitTextRule::None) << Next.Name;

  // A walk asks nothing where no attributes file can apply, and still finds
  // what one says: the repository's own info/attributes alone, one in a
  // folder further down, one above the folder walked.
  const auto RuleOf = [](const std::string &Folder, const std::string &File) {
    TFolderWalk Walk(Folder, {});
    TFound Next;
    while (Walk.Next(Next))
      if (Next.Name == Folder + "/" + File)
        return Next.GitText;
    ADD_FAILURE() << File << " not found";
    return TGitTextRule::None;
  };
  std::filesystem::create_directories(Path("plain"));
  std::filesystem::create_directories(Path("down"));
  ASSERT_EQ(Git(Path("plain"), {"init", "-q"}).Status, 0);
  MakeTreeFile("plain/.git/info/attributes", "*.sh eol=lf\n");
  MakeTreeFile("plain/a/x.sh");
  EXPECT_EQ(RuleOf(Path("plain"), "a/x.sh"), TGitTextRule::KeptLf);
  ASSERT_EQ(Git(Path("down"), {"init", "-q"}).Status, 0);
  MakeTreeFile("down/a/b/.gitattributes", "*.sh eol=lf\n");
  MakeTreeFile("down/a/b/c/x.sh");
  MakeTreeFile("down/a/y.sh");
  EXPECT_EQ(RuleOf(Path("down"), "a/b/c/x.sh"), TGitTextRule::KeptLf);
  EXPECT_EQ(RuleOf(Path("down"), "a/y.sh"), TGitTextRule::None);
  EXPECT_EQ(RuleOf(Path("down/a/b/c"), "x.sh"), TGitTextRule::KeptLf);
  std::filesystem::create_directories(Path("top"));
  ASSERT_EQ(Git(Path("top"), {"init", "-q"}).Status, 0);
  MakeTreeFile("top/.gitattributes", "*.py eol=lf\n");
  MakeTreeFile("top/a/b/z.py");
  EXPECT_EQ(RuleOf(Path("top/a"), "b/z.py"), TGitTextRule::KeptLf);
  EXPECT_EQ(RuleOf(Path("top/a/b"), "z.py"), TGitTextRule::KeptLf);
}

TEST_F(TWalkTest, GlobsNarrowTheWalk)
{
  for (const char *Name : {"a.txt", "b.md", "docs/c.txt", "docs/d.md", "build/e.txt", "src/build/f.txt"})
    MakeTreeFile(Name);
  struct TCase {
    const char *Name;
    TWalkRules Rules;
    std::vector<std::string> Files;
  };
  const TCase Cases[] = {
      {"include by last name", Globs({"*.txt"}, {}), {"a.txt", "build/e.txt", "docs/c.txt", "src/build/f.txt"}},
      {"include by path", Globs({"docs/*"}, {}), {"docs/c.txt", "docs/d.md"}},
      {"include anchored at the top", Globs({"/*.txt"}, {}), {"a.txt"}},
      {"exclude anchored at the top",
       Globs({}, {"/build"}),
       {"a.txt", "b.md", "docs/c.txt", "docs/d.md", "src/build/f.txt"}},
      {"exclude everything below", Globs({}, {"src/**"}), {"a.txt", "b.md", "build/e.txt", "docs/c.txt", "docs/d.md"}},
      {"exclude by a trailing \"**\"", Globs({}, {"bu**"}), {"a.txt", "b.md", "docs/c.txt", "docs/d.md"}},
      {"exclude by a trailing \"**\" at the end of a folder's name",
       Globs({}, {"build**"}),
       {"a.txt", "b.md", "docs/c.txt", "docs/d.md"}},
      {"exclude folders at any depth by path", Globs({}, {"**/build"}), {"a.txt", "b.md", "docs/c.txt", "docs/d.md"}},
      {"two includes", Globs({"*.md", "a.*"}, {}), {"a.txt", "b.md", "docs/d.md"}},
      {"exclude a folder at any depth", Globs({}, {"build"}), {"a.txt", "b.md", "docs/c.txt", "docs/d.md"}},
      {"exclude an anchored path",
       Globs({}, {"build/*"}),
       {"a.txt", "b.md", "docs/c.txt", "docs/d.md", "src/build/f.txt"}},
      {"include and exclude", Globs({"*.txt"}, {"docs"}), {"a.txt", "build/e.txt", "src/build/f.txt"}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Walked(FolderName(), Case.Rules), Case.Files);
  }
}

// git's rules, exactly: the walk takes every file that git does not ignore
// (asked of git check-ignore in the repository that holds the file) and
// nothing inside .git.
TEST_F(TWalkTest, GitRulesAreGitsOwn)
{
  const std::string Top = FolderName();
  ASSERT_EQ(Git(Top, {"init", "-q"}).Status, 0);
  const std::vector<std::pair<std::string, std::string>> Ignores = {
      {".gitignore", "*.log\n!keep.log\n/only-top.txt\nbuild/\ndoc/**/gen.md\nspace\\ name\n"},
      {"sub/.gitignore", "*.tmp\n!important.tmp\n/anchored\nkeep.log\n"},
      {"sub/deeper/.gitignore", "!*.log\n"},
      {".git/info/exclude", "secret.txt\n"},
      {"nested/.gitignore", "*.md\n"},
  };
  const std::vector<std::string> Files = {
      "a.txt",          "a.log",         "keep.log",         "only-top.txt",      "sub/only-top.txt",
      "build/x.o",      "sub/build/y.o", "build.txt",        "doc/gen.md",        "doc/a/b/gen.md",
      "doc/other.md",   "space name",    "sub/a.tmp",        "sub/important.tmp", "sub/anchored",
      "sub/x/anchored", "sub/keep.log",  "sub/deeper/z.log", "secret.txt",        "sub/secret.txt",
      "nested/n.md",    "nested/n.log",  "nested/n.txt",     "tracked/t.log",     "build/kept.o",
  };
  for (const auto &[Name, Patterns] : Ignores) {
    if (!Name.starts_with("nested/"))
      MakeTreeFile(Name, Patterns);
  }
  for (const std::string &Name : Files)
    MakeTreeFile(Name);
  ASSERT_EQ(Git(Path("nested"), {"init", "-q"}).Status, 0);
  MakeTreeFile("nested/.gitignore", "*.md\n");
  // A file that git tracks is never ignored, whatever the patterns say.
  ASSERT_EQ(Git(Top, {"add", "-f", "tracked/t.log"}).Status, 0);
  // Nor one inside a folder that git ignores.
  ASSERT_EQ(Git(Top, {"add", "-f", "build/kept.o"}).Status, 0);

  std::vector<std::string> Expected;
  for (const std::string &Name : Files) {
    const bool Nested = Name.starts_with("nested/");
    const TProgramRun Check =
        Git(Nested ? Path("nested") : Top, {"check-ignore", "-q", Nested ? Name.substr(7) : Name});
    ASSERT_TRUE(Check.Status == 0 || Check.Status == 1) << Name << ": " << Check.Err;
    if (Check.Status == 1)
      Expected.push_back(Name);
  }
  for (const char *Name : {".gitignore", "sub/.gitignore", "sub/deeper/.gitignore", "nested/.gitignore"})
    Expected.push_back(Name);
  std::sort(Expected.begin(), Expected.end());
  // A few of git's answers, so that the comparison is known to have teeth.
  for (const char *Ignored : {"a.log", "build/x.o", "sub/build/y.o", "sub/a.tmp", "secret.txt", "nested/n.md"})
    EXPECT_EQ(std::count(Expected.begin(), Expected.end(), Ignored), 0) << Ignored;
  for (const char *Taken :
       {"keep.log", "sub/important.tmp", "sub/x/anchored", "nested/n.log", "tracked/t.log", "build/kept.o"})
    EXPECT_EQ(std::count(Expected.begin(), Expected.end(), Taken), 1) << Taken;

  std::vector<std::string> Found = Walked(Top);
  std::sort(Found.begin(), Found.end());
  EXPECT_EQ(Found, Expected);

  // Walked from a folder inside the tree, the same rules hold there.
  std::vector<std::string> FromSub;
  for (const std::string &Name : Expected)
    if (Name.starts_with("sub/"))
      FromSub.push_back(Name.substr(4));
  std::vector<std::string> FoundInSub = Walked(Path("sub"));
  std::sort(FoundInSub.begin(), FoundInSub.end());
  EXPECT_EQ(FoundInSub, FromSub);

  // A folder that git ignores, named on purpose, is walked whole.
  EXPECT_EQ(Walked(Path("sub/build")), (std::vector<std::string>{"y.o"}));
  // One that holds a tracked file is not ignored as a whole: git's rules
  // hold inside it.
  EXPECT_EQ(Walked(Path("build")), (std::vector<std::string>{"kept.o"}));

  // Without git's rules, only .git stays out.
  TWalkRules NoIgnore;
  NoIgnore.GitIgnore = false;
  EXPECT_EQ(Walked(Top, NoIgnore).size(), Files.size() + 4);
}

} // namespace

// The read-ahead's meetings with the walk, each order taken in turn by the
// seam's hook (ReadAheadSeam.h): the walk gives the same things, with the
// same failures at the same places, in the same order, as a walk that lists
// each folder when it reaches it.
class TReadAheadTest : public TWalkTest {
protected:
  void TearDown() override
  {
    ReadAheadHook = nullptr;
    ReadAheadThreads = -1;
    TWalkTest::TearDown();
  }

  // A git work tree with folders at several depths, what git ignores in
  // them, a nested repository, a store under another name and a folder
  // whose .gitignore is a FIFO (refused, and reported where it stands).
  void MakeTree()
  {
    const std::string Top = FolderName();
    ASSERT_EQ(Git(Top, {"init", "-q"}).Status, 0);
    for (const char *Name : {"0.txt", "a/1.txt", "a/b/2.txt", "a/b/c/3.txt", "a/b/c/x.log", "a/d/4.txt", "e/5.txt",
                             "e/f/6.txt", "e/f/g/h/7.txt", "i/8.txt", "n/9.txt", "n/x.md", "z.txt"})
      MakeTreeFile(Name);
    for (int Folder = 0; Folder < 40; ++Folder)
      MakeTreeFile("many/" + std::to_string(Folder) + "/f.txt");
    MakeTreeFile(".gitignore", "*.log\nbuild/\n");
    MakeTreeFile("build/o.txt");
    ASSERT_EQ(Git(Path("n"), {"init", "-q"}).Status, 0);
    MakeTreeFile("n/.gitignore", "*.md\n");
    ASSERT_EQ(::mkfifo(Path("e/f/.gitignore").c_str(), 0600), 0);
    MakeTreeFile("store/HEAD", "ref: refs/heads/main\n");
    std::filesystem::create_directories(Path("store/objects"));
    std::filesystem::create_directories(Path("store/refs"));
  }

  // What the walk over the tree gives, one line a thing: its kind, its name
  // and, for a failure, its message. BeforeFirst runs once the walk has
  // begun, Each after each thing found, AfterLast before the walk ends.
  std::vector<std::string> Found(const std::function<void()> &BeforeFirst = {},
                                 const std::function<void(const TFound &)> &Each = {},
                                 const std::function<void()> &AfterLast = {})
  {
    std::vector<std::string> Lines;
    TFolderWalk Walk(FolderName(), {});
    if (BeforeFirst)
      BeforeFirst();
    TFound Next;
    while (Walk.Next(Next)) {
      std::string Line = std::to_string(static_cast<int>(Next.Kind)) + " " + Next.Name.substr(FolderName().size());
      if (Next.Error) {
        try {
          std::rethrow_exception(Next.Error);
        } catch (const std::exception &Error) {
          Line += std::string(": ") + Error.what();
        }
      }
      Lines.push_back(Line);
      if (Each)
        Each(Next);
    }
    if (AfterLast)
      AfterLast();
    return Lines;
  }

  // What the hook saw, and a gate that holds a read-ahead thread.
  struct TSeen {
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::pair<TReadAheadPoint, std::string>> Points;
    bool Open = false;
    std::string Held; // the folder whose listing waits for the walk (Taken)
    bool Taken = false;
  };
  static TSeen &Seen()
  {
    static TSeen State;
    return State;
  }
  static void ResetSeen()
  {
    TSeen &State = Seen();
    const std::lock_guard Lock(State.Mutex);
    State.Points.clear();
    State.Open = false;
    State.Held.clear();
    State.Taken = false;
  }
  static bool SawPoint(TReadAheadPoint Point, const std::string &Relative)
  {
    TSeen &State = Seen();
    const std::lock_guard Lock(State.Mutex);
    return std::find(State.Points.begin(), State.Points.end(), std::make_pair(Point, Relative)) != State.Points.end();
  }
  static std::size_t CountOf(TReadAheadPoint Point)
  {
    TSeen &State = Seen();
    const std::lock_guard Lock(State.Mutex);
    return static_cast<std::size_t>(
        std::count_if(State.Points.begin(), State.Points.end(), [&](const auto &Seen) { return Seen.first == Point; }));
  }
  static void OpenGate()
  {
    TSeen &State = Seen();
    {
      const std::lock_guard Lock(State.Mutex);
      State.Open = true;
    }
    State.Changed.notify_all();
  }
};

TEST_F(TReadAheadTest, EveryOrderOfMeetingsGivesTheWalksOwnOrder)
{
  MakeTree();
  ReadAheadThreads = 0;
  const std::vector<std::string> Expected = Found();
  ASSERT_GT(Expected.size(), 50u);
  ASSERT_NE(std::find_if(Expected.begin(), Expected.end(),
                         [](const std::string &Line) { return Line.find("e/f: Not walked:") != std::string::npos; }),
            Expected.end());

  // Left to themselves, with as many threads as the test may ask for.
  for (const int Threads : {1, 4, 16}) {
    SCOPED_TRACE(Threads);
    ReadAheadThreads = Threads;
    EXPECT_EQ(Found(), Expected);
  }

  // Every read-ahead thread held before it takes a folder: the walk lists
  // each folder itself.
  ResetSeen();
  ReadAheadThreads = 2;
  ReadAheadHook = [](TReadAheadPoint Point, const std::string &Relative) {
    TSeen &State = Seen();
    std::unique_lock Lock(State.Mutex);
    State.Points.emplace_back(Point, Relative);
    if (Point == TReadAheadPoint::Picking)
      State.Changed.wait(Lock, [&] { return State.Open; });
  };
  EXPECT_EQ(Found({}, {}, OpenGate), Expected);
  EXPECT_EQ(CountOf(TReadAheadPoint::Taken), 0u);
  EXPECT_EQ(CountOf(TReadAheadPoint::Waiting), 0u);
  EXPECT_TRUE(SawPoint(TReadAheadPoint::Itself, "a/b/c"));
  EXPECT_TRUE(SawPoint(TReadAheadPoint::Itself, "e/f"));

  // A read-ahead thread takes a folder and is held there until the walk
  // reaches it and waits: the walk takes what that thread listed. First the
  // first folder; then the one whose rules are refused (its failure, found
  // ahead, is reported where it stands), the walk held just before it until
  // the thread took it.
  ReadAheadThreads = 1;
  ReadAheadHook = [](TReadAheadPoint Point, const std::string &Relative) {
    TSeen &State = Seen();
    std::unique_lock Lock(State.Mutex);
    State.Points.emplace_back(Point, Relative);
    if (Relative != State.Held)
      return;
    if (Point == TReadAheadPoint::Taken) {
      State.Taken = true;
      State.Changed.notify_all();
      State.Changed.wait(Lock, [&] { return State.Open; });
    } else if (Point == TReadAheadPoint::Waiting) {
      State.Open = true;
      State.Changed.notify_all();
    }
  };
  const auto UntilTaken = [] {
    TSeen &State = Seen();
    std::unique_lock Lock(State.Mutex);
    State.Changed.wait(Lock, [&] { return State.Taken; });
  };
  for (const char *Held : {"a", "e/f"}) {
    SCOPED_TRACE(Held);
    ResetSeen();
    Seen().Held = Held;
    if (std::string(Held) == "a") {
      EXPECT_EQ(Found(UntilTaken, {}, OpenGate), Expected);
    } else {
      // e/5.txt is the last thing before e/f.
      const std::string Before = Path("e/5.txt");
      EXPECT_EQ(Found(
                    {},
                    [&](const TFound &Next) {
                      if (Next.Name == Before)
                        UntilTaken();
                    },
                    OpenGate),
                Expected);
    }
    EXPECT_TRUE(SawPoint(TReadAheadPoint::Taken, Held));
    EXPECT_TRUE(SawPoint(TReadAheadPoint::Waiting, Held));
    EXPECT_FALSE(SawPoint(TReadAheadPoint::Itself, Held));
  }
}
