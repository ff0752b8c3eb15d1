// The walk on Windows: its order (names sorted by their UTF-8 bytes, not by
// UTF-16 code units), what it leaves out, symbolic links and junctions never
// followed (a junction to a folder above is no loop), trees deeper than 260
// characters; and ketra-cli -r and --check -r over trees made in the test;
// git's files that are no plain files never read. The rules themselves are
// the same as on Linux: same-sets-test compares the two.
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "RunProgram.h"
#include "Sandbox.h"
#include "Walk.h"

#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

TProgramRun RunCli(const std::vector<std::string> &Arguments)
{
  return RunProgram(KETRA_CLI, Arguments);
}

// Name (a path with "/") with the system's separator.
std::string Native(std::string Name)
{
  for (char &Byte : Name)
    Byte = Byte == '/' ? '\\' : Byte;
  return Name;
}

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

std::string ErrorText(const char *Call)
{
  return std::string(Call) + " fails: " + SystemErrorText(static_cast<int>(::GetLastError()));
}

enum class TLinkKind { ToFile, ToFolder, Junction };

// True when Name is a reparse point.
bool IsReparsePoint(const std::string &Name)
{
  const DWORD Attributes = ::GetFileAttributesW(WideOf(Name).c_str());
  return Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Under wine: the host's name of the Windows name Name, "" elsewhere.
std::string HostName(const std::string &Name)
{
  using TUnixName = char *(CDECL *)(const wchar_t *);
  const auto UnixName = reinterpret_cast<TUnixName>(
      reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (UnixName == nullptr)
    return "";
  char *const Host = UnixName(WideOf(Name).c_str());
  if (Host == nullptr)
    return "";
  const std::string Result = Host;
  ::HeapFree(::GetProcessHeap(), 0, Host);
  return Result;
}

// The host's links made under wine, by their Windows names.
std::vector<std::string> HostLinks;

// Waits until Done() holds, at most half a minute: wine starts a host's
// program but does not wait for its end. True when it holds.
bool WaitFor(const std::function<bool()> &Done)
{
  for (int Tries = 0; Tries < 3000; ++Tries) {
    if (Done())
      return true;
    ::Sleep(10);
  }
  return Done();
}

// Removes the host's links made under wine (wine removes none); the host's
// rm never follows one.
void RemoveHostLinks()
{
  for (const std::string &Link : HostLinks) {
    RunProgram("/bin/rm", {"-f", HostName(Link)});
    WaitFor([&] { return ::GetFileAttributesW(WideOf(Link).c_str()) == INVALID_FILE_ATTRIBUTES; });
  }
  HostLinks.clear();
}

// Wine (8) makes neither symbolic links nor junctions (CreateSymbolicLinkW
// does nothing and says it did), but shows a host's symbolic link to a
// folder as a reparse point, which stands in for both. Makes LinkName such a
// link to the folder Target; "" when made, otherwise why not.
std::string MakeHostFolderLink(const std::string &LinkName, const std::string &Target, const std::string &Why)
{
  const std::size_t Last = LinkName.find_last_of('\\');
  const std::string Folder = HostName(LinkName.substr(0, Last));
  const std::string To = HostName(Target);
  if (Folder.empty() || To.empty())
    return Why;
  RunProgram("/bin/ln", {"-s", To, Folder + "/" + LinkName.substr(Last + 1)});
  if (!WaitFor([&] { return ::GetFileAttributesW(WideOf(LinkName).c_str()) != INVALID_FILE_ATTRIBUTES; }))
    return Why + "; the host's ln made no link";
  HostLinks.push_back(LinkName);
  if (!IsReparsePoint(LinkName))
    return Why + "; a host's symbolic link is no reparse point here";
  std::printf("[   NOTE   ] %s: made as a host's symbolic link (%s)\n", LinkName.c_str(), Why.c_str());
  return "";
}

// Makes LinkName a link of Kind to the full name Target. Returns "" when
// made, otherwise why this system could not make it.
std::string MakeLink(TLinkKind Kind, const std::string &LinkName, const std::string &Target)
{
  if (Kind != TLinkKind::Junction) {
    const DWORD Flags =
        (Kind == TLinkKind::ToFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    const bool Made = ::CreateSymbolicLinkW(WideOf(LinkName).c_str(), WideOf(Target).c_str(), Flags) != 0;
    if (Made && IsReparsePoint(LinkName))
      return "";
    const std::string Why = Made ? "CreateSymbolicLinkW makes no link" : ErrorText("CreateSymbolicLinkW");
    if (Kind == TLinkKind::ToFile)
      return Why + (HostName(LinkName).empty() ? "" : "; wine shows a host's link to a file as the file itself");
    return MakeHostFolderLink(LinkName, Target, Why);
  }
  // A junction: an empty folder with a mount point's reparse data, in the
  // layout the file system takes (a tag, the data's length, a reserved
  // word; then the offsets and lengths of the target's name for the system
  // and for the user, and both names, each ending in a NUL).
  if (!::CreateDirectoryW(WideOf(LinkName).c_str(), nullptr))
    return ErrorText("CreateDirectoryW");
  const std::wstring PrintName = WideOf(Target);
  const std::wstring SubstituteName = L"\\??\\" + PrintName;
  const auto Bytes = [](const std::wstring &Text) { return static_cast<WORD>(Text.size() * sizeof(wchar_t)); };
  const WORD Names[4] = {0, Bytes(SubstituteName), static_cast<WORD>(Bytes(SubstituteName) + sizeof(wchar_t)),
                         Bytes(PrintName)};
  std::vector<unsigned char> Data(8 + sizeof Names);
  std::memcpy(Data.data() + 8, Names, sizeof Names);
  for (const std::wstring *Text : {&SubstituteName, &PrintName}) {
    const auto *Start = reinterpret_cast<const unsigned char *>(Text->c_str());
    Data.insert(Data.end(), Start, Start + Bytes(*Text) + sizeof(wchar_t));
  }
  const DWORD Tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD Length = static_cast<WORD>(Data.size() - 8);
  std::memcpy(Data.data(), &Tag, sizeof Tag);
  std::memcpy(Data.data() + 4, &Length, sizeof Length);
  const HANDLE Folder = ::CreateFileW(WideOf(LinkName).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (Folder == INVALID_HANDLE_VALUE)
    return ErrorText("CreateFileW");
  DWORD Returned = 0;
  const bool Made = ::DeviceIoControl(Folder, FSCTL_SET_REPARSE_POINT, Data.data(), static_cast<DWORD>(Data.size()),
                                      nullptr, 0, &Returned, nullptr) != 0;
  const std::string Why = Made ? "" : ErrorText("FSCTL_SET_REPARSE_POINT");
  ::CloseHandle(Folder);
  if (Made)
    return "";
  ::RemoveDirectoryW(WideOf(LinkName).c_str());
  return MakeHostFolderLink(LinkName, Target, Why);
}

// Tells that the case Name was not run, and why.
void NotRun(const std::string &Name, const std::string &Why)
{
  std::printf("[ NOT RUN  ] %s: %s\n", Name.c_str(), Why.c_str());
}

class TWin32Walk : public TSandbox {
public:
  using TSandbox::MakeFile;
  using TSandbox::Path;

  // The full name of Name ("/" between folders) inside the tree "t".
  std::string In(const std::string &Name) const { return Path(Native("t/" + Name)); }

  // Makes the folder Name inside the tree with the folders on its way.
  void MakeFolder(const std::string &Name)
  {
    for (std::size_t End = Name.find('/');; End = Name.find('/', End + 1)) {
      const std::string Folder = In(Name.substr(0, End));
      if (!::CreateDirectoryW(WideOf(Folder).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        ADD_FAILURE() << "cannot make " << Folder;
      if (End == std::string::npos)
        return;
    }
  }

  // Makes the file Name inside the tree with its folders, and notes its
  // bytes.
  std::string Make(const std::string &Name, std::string_view Bytes = "x\n")
  {
    if (const std::size_t Last = Name.rfind('/'); Last != std::string::npos)
      MakeFolder(Name.substr(0, Last));
    FMade[Name] = std::string(Bytes);
    return MakeFile(Native("t/" + Name), Bytes);
  }

  std::string Tree() const { return Path("t"); }

  void TearDown() override
  {
    RemoveHostLinks();
    TSandbox::TearDown();
  }

  // Makes a new empty tree.
  void NewTree()
  {
    RemoveHostLinks();
    RemoveTree(WideOf(Tree()));
    FMade.clear();
    ASSERT_TRUE(::CreateDirectoryW(WideOf(Tree()).c_str(), nullptr));
  }

  // The journal a run killed halfway leaves beside Name: the old bytes, the
  // file torn.
  void LeaveJournal(const std::string &Name)
  {
    const std::string FileName = In(Name);
    {
      const TConvertibleFile File(FileName);
      TJournal Journal;
      ASSERT_TRUE(Journal.Prepare(File, File.Size()));
      ASSERT_NO_THROW(Journal.Publish(File, FileName, false));
    }
    MakeFile(Native("t/" + Name), "torn");
    FMade[Name] = "torn";
  }

  std::map<std::string, std::string> FMade;
};

// A tree 200 folders deep: about 400 characters below the tree.
std::string DeepName()
{
  std::string Deep = "d";
  for (int Level = 1; Level < 200; ++Level)
    Deep += "/d";
  return Deep;
}

// What the walk finds, as a list of kinds and paths inside the tree ("/"
// between folders): files as they are, "link " and "failed " before others.
std::vector<std::string> Walked(const std::string &Folder, const TWalkRules &Rules = {})
{
  std::vector<std::string> Found;
  TFolderWalk Walk(Folder, Rules);
  TFound Next;
  while (Walk.Next(Next)) {
    std::string Name = Next.Name.substr(Folder.size() + 1);
    for (char &Byte : Name)
      Byte = Byte == '\\' ? '/' : Byte;
    switch (Next.Kind) {
    case TFound::TKind::File:
      Found.push_back(Name);
      break;
    case TFound::TKind::Link:
      Found.push_back("link " + Name);
      break;
    case TFound::TKind::Special:
      Found.push_back("special " + Name);
      break;
    case TFound::TKind::Failed:
      Found.push_back("failed " + Name);
      break;
    }
  }
  return Found;
}

TEST_F(TWin32Walk, WalksWhatItShould)
{
  struct TCase {
    const char *Name;
    // Builds the tree; returns "" or why this system cannot.
    std::function<std::string(TWin32Walk &)> Build;
    std::vector<std::string> Found;
    TWalkRules Rules = {};
  };
  const TCase Cases[] = {
      {"nested folders, depth first",
       [](TWin32Walk &T) {
         T.Make("z.txt");
         T.Make("s/t/c.txt");
         T.Make("s/b.txt");
         T.Make("a.txt");
         T.MakeFolder("empty");
         return "";
       },
       {"a.txt", "s/b.txt", "s/t/c.txt", "z.txt"}},
      // UTF-16 would put U+1F600 (a surrogate pair, D83D) before U+FF5A;
      // their UTF-8 bytes (F0, EF) put it after.
      {"sorted by the UTF-8 bytes of names outside the code page",
       [](TWin32Walk &T) {
         for (const char *Name :
              {"\xF0\x9F\x98\x80", "\xEF\xBD\x9A", "\xE6\x97\xA5/\xCE\xB5", "\xC3\xA9", "Z", "a", "_", "a b"})
           T.Make(Name);
         return "";
       },
       {"Z", "_", "a", "a b", "\xC3\xA9", "\xE6\x97\xA5/\xCE\xB5", "\xEF\xBD\x9A", "\xF0\x9F\x98\x80"}},
      {"version control's folders, a .git file and journals are left out",
       [](TWin32Walk &T) {
         for (const char *Name : {".git/HEAD", ".hg/store", ".svn/entries", ".bzr/x", "_darcs/x", "CVS/Entries",
                                  "n/.git", "n/a.txt", ".a.txt.ketra-journal", ".a.txt.ketra-journal.tmp", "a.txt"})
           T.Make(Name);
         return "";
       },
       {"a.txt", "n/a.txt"}},
      {"the other stores, in any case, and git stores known by what they hold",
       [](TWin32Walk &T) {
         for (const char *Name : {".GIT/config", ".Hg/store", ".jj/repo/x", ".pijul/config", ".fslckout", "f/_FOSSIL_",
                                  "f/_fossil_-journal", "mirror.git/objects/info/packs", "mirror.git/refs/heads/main",
                                  "notes/objects/a.txt", "notes/refs/b.txt", "z.txt"})
           T.Make(Name);
         T.Make("mirror.git/HEAD", "ref: refs/heads/main\n");
         T.Make("notes/HEAD", "the head of the notes\n");
         return "";
       },
       {"notes/HEAD", "notes/objects/a.txt", "notes/refs/b.txt", "z.txt"}},
      {"a junction to a folder above is no loop",
       [](TWin32Walk &T) {
         T.Make("s/a.txt");
         return MakeLink(TLinkKind::Junction, T.In("s/up"), T.Tree());
       },
       {"s/a.txt", "link s/up"}},
      {"a symbolic link to a folder above",
       [](TWin32Walk &T) {
         T.Make("s/a.txt");
         return MakeLink(TLinkKind::ToFolder, T.In("s/up"), T.Tree());
       },
       {"s/a.txt", "link s/up"}},
      {"symbolic links to a file outside, dangling",
       [](TWin32Walk &T) {
         T.MakeFile("outside.txt", "x\n");
         T.Make("a.txt");
         std::string Why = MakeLink(TLinkKind::ToFile, T.In("out"), T.Path("outside.txt"));
         if (Why.empty())
           Why = MakeLink(TLinkKind::ToFile, T.In("dangling"), T.Path("nowhere"));
         return Why;
       },
       {"a.txt", "link dangling", "link out"}},
      {"a tree 200 folders deep, past 260 characters",
       [](TWin32Walk &T) {
         T.Make(DeepName() + "/bottom");
         T.Make("z");
         return "";
       },
       {DeepName() + "/bottom", "z"}},
      {"globs match paths with \"/\"",
       [](TWin32Walk &T) {
         T.Make("docs/a.txt");
         T.Make("docs/b.md");
         T.Make("src/docs/c.txt");
         return "";
       },
       {"docs/a.txt", "docs/b.md"},
       {.Include = {"docs/*"}, .Exclude = {}}},
      {"\"*\" stays within a name, \"**/\" takes none or more folders, \"/\" anchors",
       [](TWin32Walk &T) {
         for (const char *Name : {"a.c", "b.txt", "src/c.c", "src/x/d.c", "gen/e.c", "docs/f.txt"})
           T.Make(Name);
         return "";
       },
       {"a.c", "src/c.c", "src/x/d.c"},
       {.Include = {"**/*.c", "/*.txt"}, .Exclude = {"gen**", "b*"}}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NewTree();
    if (const std::string Why = Case.Build(*this); !Why.empty()) {
      NotRun(Case.Name, Why);
      continue;
    }
    EXPECT_EQ(Walked(Tree(), Case.Rules), Case.Found);
  }
}

// A folder of more entries than one request of the listing returns (64 KiB)
// is read whole, and read again through the same handle gives the same.
TEST_F(TWin32Walk, LargeFoldersAreReadWhole)
{
  NewTree();
  std::vector<std::string> Names;
  for (int Index = 0; Index < 1500; ++Index) {
    char Name[64];
    std::snprintf(Name, sizeof Name, "a file with a rather long name to fill the buffer %04d", Index);
    Names.push_back(Name);
    Make(Name);
  }
  EXPECT_EQ(Walked(Tree()), Names);
  const TFolderList List(Tree());
  EXPECT_EQ(List.Entries().size(), Names.size());
  EXPECT_EQ(List.Entries().size(), Names.size());
}

// A subfolder is opened only when it is a folder and no link: what a listing
// said may have changed before the walk goes down.
TEST_F(TWin32Walk, SubfoldersAreOpenedOnlyAsFolders)
{
  NewTree();
  Make("file");
  MakeFolder("folder");
  ASSERT_TRUE(::CreateDirectoryW(WideOf(Path("outside")).c_str(), nullptr));
  MakeFile("outside\\x", "x\n");
  struct TCase {
    const char *Name;
    std::function<std::string()> Make;
    int Error; // 0: opened
  };
  const TCase Cases[] = {
      {"folder", [] { return ""; }, 0},
      {"file", [] { return ""; }, ioAccessDenied},
      {"missing", [] { return ""; }, ioFileNotFound},
      {"junction", [&] { return MakeLink(TLinkKind::Junction, In("junction"), Path("outside")); }, ioAccessDenied},
      {"link", [&] { return MakeLink(TLinkKind::ToFolder, In("link"), Path("outside")); }, ioAccessDenied},
  };
  const TFolderList Parent(Tree());
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (const std::string Why = Case.Make(); !Why.empty()) {
      NotRun(Case.Name, Why);
      continue;
    }
    if (std::find(HostLinks.begin(), HostLinks.end(), In(Case.Name)) != HostLinks.end()) {
      NotRun(Case.Name, "wine opens what a host's link leads to, and shows no reparse point on its handle "
                        "(the listing shows it, which the walk's cases test)");
      continue;
    }
    try {
      const TFolderList List(Parent, Case.Name);
      EXPECT_EQ(Case.Error, 0);
    } catch (const EInOutError &Error) {
      EXPECT_EQ(Error.ErrorCode(), Case.Error);
    }
  }
  // A folder named by the user is opened through its links; a file is none.
  for (const char *Name : {"junction", "link"}) {
    if (::GetFileAttributesW(WideOf(In(Name)).c_str()) != INVALID_FILE_ATTRIBUTES) {
      EXPECT_EQ(Walked(In(Name)), std::vector<std::string>{"x"}) << Name;
    }
  }
  EXPECT_THROW(TFolderWalk(In("file"), {}), EInOutError);
  EXPECT_THROW(TFolderWalk(Path("missing"), {}), EInOutError);
}

TEST_F(TWin32Walk, TreesEndAsTheirOwnerExpects)
{
  struct TCase {
    const char *Name;
    std::function<std::string(TWin32Walk &)> Build;
    std::vector<std::string> Options;
    int Status;
    std::vector<std::string> Converted; // its bytes converted
    std::vector<std::string> Untouched; // skipped, failed or not reached: as made
    std::string ErrHas;                 // "/" between folders
  };
  const std::string Binary("\x89PNG\r\n\x1A\n\0\n", 10);
  const std::string Utf32("\xFF\xFE\0\0a\0\0\0\n\0\0\0", 12);
  const TCase Cases[] = {
      {"nested folders",
       [](TWin32Walk &T) {
         T.Make("a.txt");
         T.Make("s/b.txt");
         T.Make("s/t/c.txt");
         return "";
       },
       {"-r"},
       0,
       {"a.txt", "s/b.txt", "s/t/c.txt"},
       {},
       ""},
      {"a folder without -r is refused by name",
       [](TWin32Walk &T) {
         T.Make("a.txt");
         return "";
       },
       {},
       1,
       {},
       {"a.txt"},
       "t: This is a folder; -r (--recursive) converts the files in it.\n"},
      {"version control's folders",
       [](TWin32Walk &T) {
         T.Make(".git/HEAD");
         T.Make(".svn/entries");
         T.Make("CVS/Entries");
         T.Make("n/.git/config");
         T.Make("n/a.txt");
         return "";
       },
       {"-r"},
       0,
       {"n/a.txt"},
       {".git/HEAD", ".svn/entries", "CVS/Entries", "n/.git/config"},
       ""},
      {"a junction to a folder above",
       [](TWin32Walk &T) {
         T.Make("s/a.txt");
         return MakeLink(TLinkKind::Junction, T.In("s/up"), T.Tree());
       },
       {"-r", "-v"},
       0,
       {"s/a.txt"},
       {},
       "t/s/up: symbolic link, skipped\nketra-cli: 1 converted, 0 unchanged, 0 not text, 1 skipped links, 0 failed\n"},
      {"a symbolic link to a folder above",
       [](TWin32Walk &T) {
         T.Make("s/a.txt");
         return MakeLink(TLinkKind::ToFolder, T.In("s/up"), T.Tree());
       },
       {"-r", "-v"},
       0,
       {"s/a.txt"},
       {},
       "t/s/up: symbolic link, skipped\n"},
      {"a symbolic link to a file outside",
       [](TWin32Walk &T) {
         T.MakeFile("outside.txt", "x\n");
         T.Make("a.txt");
         return MakeLink(TLinkKind::ToFile, T.In("out"), T.Path("outside.txt"));
       },
       {"-r", "-v"},
       0,
       {"a.txt"},
       {},
       "t/out: symbolic link, skipped\n"},
      {"binary and UTF-32 files are skipped",
       [&](TWin32Walk &T) {
         T.Make("a.png", Binary);
         T.Make("b.txt", Utf32);
         T.Make("c.txt");
         return "";
       },
       {"-r", "--verbose"},
       0,
       {"c.txt"},
       {"a.png", "b.txt"},
       "1 converted, 0 unchanged, 2 not text, 0 skipped links, 0 failed\n"},
      {"--force converts them",
       [&](TWin32Walk &T) {
         T.Make("a.png", Binary);
         return "";
       },
       {"-r", "--force"},
       0,
       {"a.png"},
       {},
       ""},
      {"a journal left by a killed run stops the walk",
       [](TWin32Walk &T) {
         T.Make("a.txt");
         T.Make("notes.txt");
         T.LeaveJournal("notes.txt");
         T.Make("z.txt");
         return "";
       },
       {"-r", "-j1"},
       1,
       {"a.txt"},
       {"notes.txt", "z.txt"},
       "ketra-cli --restore \""},
      {"with --keep-going the walk goes on",
       [](TWin32Walk &T) {
         T.Make("a.txt");
         T.Make("notes.txt");
         T.LeaveJournal("notes.txt");
         T.Make("z.txt");
         return "";
       },
       {"-r", "-k"},
       1,
       {"a.txt", "z.txt"},
       {"notes.txt"},
       "t/notes.txt: Found the journal"},
      {"names outside the code page",
       [](TWin32Walk &T) {
         T.Make("\xCE\xB5\xCE\xBB \xE6\x97\xA5\xE6\x9C\xAC.txt");
         T.Make("\xF0\x9F\x98\x80/\xD0\xB6.txt");
         return "";
       },
       {"-r"},
       0,
       {"\xCE\xB5\xCE\xBB \xE6\x97\xA5\xE6\x9C\xAC.txt", "\xF0\x9F\x98\x80/\xD0\xB6.txt"},
       {},
       ""},
      {"a tree 200 folders deep",
       [](TWin32Walk &T) {
         T.Make(DeepName() + "/bottom.txt");
         return "";
       },
       {"-r"},
       0,
       {DeepName() + "/bottom.txt"},
       {},
       ""},
      {"--include and --exclude",
       [](TWin32Walk &T) {
         T.Make("a.txt");
         T.Make("b.md");
         T.Make("skip/c.txt");
         T.Make("docs/d.txt");
         return "";
       },
       {"-r", "--include", "*.txt", "--exclude=skip", "--exclude=docs/*"},
       0,
       {"a.txt"},
       {"b.md", "skip/c.txt", "docs/d.txt"},
       ""},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NewTree();
    if (const std::string Why = Case.Build(*this); !Why.empty()) {
      NotRun(Case.Name, Why);
      continue;
    }
    std::vector<std::string> Arguments = Case.Options;
    Arguments.push_back(Tree());
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, Case.Status) << Run.Err;
    EXPECT_NE(Run.Err.find(Native(Case.ErrHas)), std::string::npos) << Run.Err;
    if (Case.ErrHas.empty()) {
      EXPECT_EQ(Run.Err, "");
    }
    for (const std::string &Name : Case.Converted)
      EXPECT_EQ(Contents(In(Name)), Converted(FMade[Name])) << Name;
    for (const std::string &Name : Case.Untouched)
      EXPECT_EQ(Contents(In(Name)), FMade[Name]) << Name;
  }
  EXPECT_EQ(Contents(Path("outside.txt")), "x\n");
}

// A store named, as a folder or a file inside one, is refused with what it
// is, untouched.
TEST_F(TWin32Walk, StoresNamedAreRefused)
{
  NewTree();
  Make("backup.git/HEAD", "ref: refs/heads/main\n");
  Make("backup.git/config");
  Make("backup.git/objects/info/packs");
  Make("backup.git/refs/heads/main");
  Make("work/.git/config");
  Make(".jj/repo/x");
  const std::string Never = "; version-control stores are never converted.\n";
  const std::pair<std::vector<std::string>, std::string> Cases[] = {
      {{"-r", In("backup.git")}, "This is a git repository's own store (a bare repository)"},
      {{"-r", In("backup.git/refs")}, "This lies inside a git repository's own store (a bare repository)"},
      {{In("backup.git/config")}, "This lies inside a git repository's own store (a bare repository)"},
      {{"-r", In("work/.GIT")}, "This is git's store (.git)"},
      {{In("work/.git/config")}, "This lies inside git's store (.git)"},
      {{"-r", In(".jj/repo")}, "This lies inside Jujutsu's store (.jj)"},
  };
  for (const auto &[Arguments, Message] : Cases) {
    SCOPED_TRACE(Arguments.back());
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "ketra-cli: " + Arguments.back() + ": " + Message + Never);
  }
  for (const auto &[Name, Bytes] : FMade)
    EXPECT_EQ(Contents(In(Name)), Bytes) << Name;
}

// --files-from on Windows: lines that end in CR LF, names with "\" or "/",
// a file that is not text and a name gone are skipped, a store refused; -0
// on standard input, and --check's list ends each name with a NUL.
TEST_F(TWin32Walk, FilesFromTakesNamesAsAWalkTakesThem)
{
  NewTree();
  Make("a.txt", "a\n");
  Make("s/b.txt", "b\n");
  Make("s/c.png", std::string("\0\n", 2));
  Make("\xE6\x97\xA5.txt", "c\n");
  Make("w/.git/config");
  MakeFile("list", In("a.txt") + "\r\n" + Tree() + "/s/b.txt\r\n" + In("s/c.png") + "\r\n" + In("gone.txt") + "\r\n");
  TProgramRun Run = RunCli({"--check", "--files-from", Path("list")});
  EXPECT_EQ(Run.Status, 1) << Run.Err;
  EXPECT_EQ(Run.Out, In("a.txt") + "\n" + Tree() + "/s/b.txt\n");
  EXPECT_EQ(Run.Err, "");

  Run = RunProgram(KETRA_CLI, {"--check", "--files-from=-", "-0", "-v"},
                   In("\xE6\x97\xA5.txt") + std::string(1, '\0') + In("w/.git/config") + std::string(1, '\0'));
  EXPECT_EQ(Run.Status, 3) << Run.Err;
  EXPECT_EQ(Run.Out, In("\xE6\x97\xA5.txt") + std::string(1, '\0'));
  EXPECT_NE(Run.Err.find("config: This lies inside git's store (.git)"), std::string::npos) << Run.Err;

  Run = RunCli({"--files-from", Path("list")});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Contents(In("s/b.txt")), "b\r\n");
  EXPECT_EQ(Contents(In("s/c.png")), std::string("\0\n", 2));
}

// --check -r writes nothing: 0 on a converted tree, 1 naming each file that
// would change, in walk order.
TEST_F(TWin32Walk, CheckTellsWhetherTheTreeIsConverted)
{
  NewTree();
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
  EXPECT_EQ(Run.Out, In("s/d.txt") + "\n" + In("z.txt") + "\n");
  EXPECT_EQ(Run.Err, "");
  EXPECT_EQ(Contents(In("z.txt")), "z\n");

  Run = RunCli({"-crv", Tree()});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_NE(Run.Err.find("ketra-cli: 2 would change, 2 unchanged, 1 not text, 0 skipped links, 0 failed\n"),
            std::string::npos)
      << Run.Err;
}

// What a walk found is what gets converted: a file swapped, between the
// walk and its conversion, for a link (wine shows a host's link to a file as
// the file it leads to: that is another file), a folder above it swapped for
// a link, a file replaced by another, or gone, is never converted, and
// nothing outside the tree changes. The folder held by the walk is the one
// converted in, wherever it went.
TEST_F(TWin32Walk, WhatIsPutInPlaceOfAListedFileIsNeverConverted)
{
  const std::string Old = "one\ntwo\n";
  const std::string Outside = Path("outside");
  struct TCase {
    const char *Name;
    // Makes the swap; returns "" or why this system cannot.
    std::function<std::string(TWin32Walk &)> Swap;
    // What the failure says, or nullptr when the listed file is converted
    // where it is now (VictimNow).
    const char *Says;
    const char *VictimNow;
  };
  const std::vector<TCase> Cases = {
      {"the file swapped for a link out of the tree",
       [&](TWin32Walk &Test) -> std::string {
         if (!::DeleteFileW(WideOf(Test.In("a/victim.txt")).c_str()))
           return ErrorText("DeleteFileW");
         const DWORD Flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
         const std::wstring Link = WideOf(Test.In("a/victim.txt"));
         if (::CreateSymbolicLinkW(Link.c_str(), WideOf(Outside + "\\victim.txt").c_str(), Flags) &&
             IsReparsePoint(Test.In("a/victim.txt")))
           return "";
         ::DeleteFileW(Link.c_str());
         // The host's link, which wine shows as the file it leads to.
         const std::string Folder = HostName(Test.In("a"));
         const std::string To = HostName(Outside + "\\victim.txt");
         if (Folder.empty() || To.empty())
           return ErrorText("CreateSymbolicLinkW");
         RunProgram("/bin/ln", {"-s", To, Folder + "/victim.txt"});
         HostLinks.push_back(Test.In("a/victim.txt"));
         return WaitFor([&] { return ::GetFileAttributesW(Link.c_str()) != INVALID_FILE_ATTRIBUTES; })
                    ? ""
                    : "the host's ln made no link";
       },
       "is no longer the file that was found in its folder (", nullptr},
      {"a folder above it swapped for a link out of the tree",
       [&](TWin32Walk &Test) -> std::string {
         if (!::MoveFileExW(WideOf(Test.In("a")).c_str(), WideOf(Test.In("a.moved")).c_str(), 0))
           return ErrorText("MoveFileExW");
         return MakeLink(TLinkKind::ToFolder, Test.In("a"), Outside);
       },
       nullptr, "a.moved/victim.txt"},
      {"the file replaced by another one",
       [&](TWin32Walk &Test) -> std::string {
         Test.MakeFile(Native("t/a/other.new"), "one\ntwo\n");
         return ::MoveFileExW(WideOf(Test.In("a/other.new")).c_str(), WideOf(Test.In("a/victim.txt")).c_str(),
                              MOVEFILE_REPLACE_EXISTING)
                    ? ""
                    : ErrorText("MoveFileExW");
       },
       "is no longer the file that was found in its folder (another file now)", nullptr},
      {"the file gone",
       [&](TWin32Walk &Test) -> std::string {
         return ::DeleteFileW(WideOf(Test.In("a/victim.txt")).c_str()) ? "" : ErrorText("DeleteFileW");
       },
       "is no longer the file that was found in its folder (gone)", nullptr},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NewTree();
    RemoveTree(WideOf(Outside));
    ASSERT_TRUE(::CreateDirectoryW(WideOf(Outside).c_str(), nullptr));
    MakeFile("outside\\victim.txt", Old);
    Make("a/before.txt", Old);
    Make("a/victim.txt", Old);
    std::vector<TFound> Files;
    {
      TFolderWalk Walk(Tree(), {});
      TFound Found;
      while (Walk.Next(Found)) {
        if (Found.Kind == TFound::TKind::File)
          Files.push_back(Found);
      }
    }
    ASSERT_EQ(Files.size(), 2u);
    if (const std::string Why = Case.Swap(*this); !Why.empty()) {
      NotRun(Case.Name, Why);
      continue;
    }
    std::string Failure;
    bool Lost = false;
    for (const TFound &Found : Files) {
      try {
        ConvertFile(Found.Listed, Found.Name, {});
      } catch (const EListedFileChanged &Error) {
        Failure = Error.what();
      } catch (const Exception &Error) {
        // Wine may lose a folder's handle once the folder is renamed
        // (ERROR_INVALID_HANDLE at the next open in it): that file then
        // fails, and nothing is touched either.
        if (Case.VictimNow != nullptr && !HostName(Found.Name).empty()) {
          std::printf("[   NOTE   ] %s: %s (wine)\n", Found.Name.c_str(), Error.what());
          Lost = true;
        } else {
          ADD_FAILURE() << Found.Name << ": " << Error.what();
        }
      }
    }
    EXPECT_EQ(Contents(Outside + "\\victim.txt"), Old);
    if (Case.Says != nullptr) {
      EXPECT_NE(Failure.find(Case.Says), std::string::npos) << Failure;
    } else {
      EXPECT_EQ(Failure, "");
      const std::string Now = Contents(In(Case.VictimNow));
      if (Lost)
        EXPECT_TRUE(Now == Old || Now == Converted(Old)) << Now;
      else
        EXPECT_EQ(Now, Converted(Old));
    }
    RemoveHostLinks();
  }
}

// A list keeps every folder it found a file in open until the files are
// converted (the window core keeps its whole list so): far more folders
// than the C run-time library has descriptors for (about 2,048).
TEST_F(TWin32Walk, AListHoldsAnyNumberOfFolders)
{
  constexpr int FolderCount = 3000;
  NewTree();
  for (int Index = 0; Index < FolderCount; ++Index)
    Make(std::string("f").append(std::to_string(Index)).append("/a.txt"), "one\ntwo");
  std::vector<TFound> Files;
  std::vector<std::string> Failed;
  {
    TFolderWalk Walk(Tree(), {});
    TFound Found;
    while (Walk.Next(Found)) {
      if (Found.Kind == TFound::TKind::File) {
        Files.push_back(Found);
      } else if (Found.Kind == TFound::TKind::Failed) {
        try {
          std::rethrow_exception(Found.Error);
        } catch (const std::exception &Error) {
          Failed.push_back(Found.Name + ": " + Error.what());
        }
      }
    }
  }
  EXPECT_EQ(Files.size(), std::size_t{FolderCount});
  int Converted = 0;
  for (const TFound &Found : Files) {
    try {
      if (ConvertFile(Found.Listed, Found.Name, {}) == TFileOutcome::Converted)
        ++Converted;
    } catch (const std::exception &Error) {
      Failed.push_back(Found.Name + ": " + Error.what());
    }
  }
  EXPECT_EQ(Converted, FolderCount);
  EXPECT_EQ(Failed.size(), 0u) << (Failed.empty() ? "" : Failed.front()) << " (and " << Failed.size() << " in all)";
  EXPECT_EQ(Contents(In("f2999/a.txt")), "one\r\ntwo\r\n");
}

// Whether the folder's listing shows Name (wine tells nothing else of a
// host's FIFO).
bool ListedInFolder(const std::string &Name)
{
  WIN32_FIND_DATAW Found{};
  const HANDLE Search = ::FindFirstFileW(WideOf(Name).c_str(), &Found);
  if (Search == INVALID_HANDLE_VALUE)
    return false;
  ::FindClose(Search);
  return true;
}

// Under wine: makes Name (a Windows name) a FIFO of the host's; "" when made,
// otherwise why not.
std::string MakeHostFifo(const std::string &Name)
{
  const std::string Host = HostName(Name);
  if (Host.empty())
    return "not under wine";
  RunProgram("/usr/bin/mkfifo", {Host});
  if (!WaitFor([&] { return ListedInFolder(Name); }))
    return "the host's mkfifo made no FIFO";
  return "";
}

// Removes the host's FIFO Name (wine cannot).
void RemoveHostFifo(const std::string &Name)
{
  RunProgram("/bin/rm", {"-f", HostName(Name)});
  WaitFor([&] { return !ListedInFolder(Name); });
}

// The files git's ignore rules and attributes come from are read only when
// they are plain files: a pipe or a link in their place stops the walk
// before anything is converted (a FIFO would hold it for good).
TEST_F(TWin32Walk, GitFilesThatAreNoPlainFilesAreNotRead)
{
  struct TCase {
    const char *Name;
    bool Fifo; // else a link to a folder
    const char *Rules;
  };
  const TCase Cases[] = {
      {".gitignore", true, "git's ignore rules"},        {"s/.gitignore", true, "git's ignore rules"},
      {".git/info/exclude", true, "git's ignore rules"}, {".gitattributes", true, "git's attributes"},
      {"s/.gitattributes", true, "git's attributes"},    {".git/info/attributes", true, "git's attributes"},
      {".gitignore", false, "git's ignore rules"},       {"s/.gitattributes", false, "git's attributes"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NewTree();
    // A work tree of git's as libgit2 opens it.
    Make(".git/HEAD", "ref: refs/heads/main\n");
    Make(".git/config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
    MakeFolder(".git/objects");
    MakeFolder(".git/refs/heads");
    MakeFolder(".git/info");
    Make("a.txt", "a\n");
    Make("s/b.txt", "b\n");
    Make("target/x", "x\n");
    const std::string Why =
        Case.Fifo ? MakeHostFifo(In(Case.Name)) : MakeLink(TLinkKind::ToFolder, In(Case.Name), In("target"));
    if (!Why.empty()) {
      NotRun(Case.Name, Why);
      continue;
    }
    const TProgramRun Run = RunCli({"--check", "-r", Tree()});
    EXPECT_EQ(Run.Status, 3) << Run.Err;
    EXPECT_NE(Run.Err.find(std::string("Not walked: ") + Case.Rules + " would be read from "), std::string::npos)
        << Run.Err;
    EXPECT_NE(Run.Err.find(In(Case.Name) + ", which is a "), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find(", not a plain file"), std::string::npos) << Run.Err;
    if (Case.Fifo)
      RemoveHostFifo(In(Case.Name));
  }
}

} // namespace
