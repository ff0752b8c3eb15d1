// ketra-cli as a Windows program: wildcards in the FILEs expanded by the
// program itself, names written to a pipe as UTF-8 and to a console as
// UTF-16, "/?" for the help; and
// the resources of both Windows programs (version record, icon, manifest).
#ifdef KETRA_WINDOW
#include "InformationOptions.h"
#endif
#include "RunProgram.h"
#include "Sandbox.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// ketra-cli as this platform names it.
std::string CliName()
{
  return HostProgramName(KETRA_CLI);
}

TProgramRun RunCli(const std::vector<std::string> &Arguments)
{
  return RunProgram(CliName(), Arguments);
}

// The sandbox as the current folder for as long as it lives, so that the
// patterns can be relative as a user types them.
class TInFolder {
public:
  explicit TInFolder(const std::filesystem::path &Folder) : FBefore(std::filesystem::current_path())
  {
    std::filesystem::current_path(Folder);
  }
  ~TInFolder() { std::filesystem::current_path(FBefore); }
  TInFolder(const TInFolder &) = delete;
  TInFolder &operator=(const TInFolder &) = delete;

private:
  std::filesystem::path FBefore;
};

const std::string Japanese = "ch-\xE6\x97\xA5\xE6\x9C\xAC.txt"; // ch-日本.txt
// UTF-16 puts the first before the second (a surrogate below U+FF21), UTF-8
// the second before the first.
const std::string Emoji = "\xF0\x9F\x98\x80.txt";         // U+1F600
const std::string FullWidthA = "\xEF\xBC\xA1.txt";        // U+FF21
const std::string Greek = "\xCE\xB1\xCE\xB2\xCE\xB3.txt"; // αβγ.txt

class TWin32Cli : public TSandbox {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    std::filesystem::create_directory(PathOf(Path("sub")));
    std::filesystem::create_directory(PathOf(Path("wide")));
    for (const std::string &Name : {std::string("a.txt"), std::string("b.txt"), std::string("ab.txt"),
                                    std::string("c.log"), std::string("[a].txt"), Japanese, std::string("sub\\x.txt"),
                                    std::string("sub\\y.log"), "wide\\" + Emoji, "wide\\" + FullWidthA})
      MakeFile(Name, "x\n");
    // A hidden file (a journal is one) is no match.
    const std::string Hidden = MakeFile("h.txt", "x\n");
    ASSERT_TRUE(::SetFileAttributesW(WideOf(Hidden).c_str(), FILE_ATTRIBUTE_HIDDEN));
  }
};

// --check names every FILE that would change on standard output, in the
// order the run takes them: what a pattern became, and in which order.
TEST_F(TWin32Cli, WildcardsAreExpandedInTheLastPartOnly)
{
  struct TCase {
    const char *Name;
    std::vector<std::string> Arguments;
    std::string Out;
    int Status;
    std::string Err;
  };
  const std::string Sub = Path("sub");
  const TCase Cases[] = {
      {"star, sorted by UTF-8 bytes, hidden left out",
       {"*.txt"},
       "[a].txt\na.txt\nab.txt\nb.txt\n" + Japanese + "\n",
       1,
       ""},
      {"sorted by UTF-8 bytes, not UTF-16", {"wide\\*"}, "wide\\" + FullWidthA + "\nwide\\" + Emoji + "\n", 1, ""},
      {"question mark", {"?.txt"}, "a.txt\nb.txt\n", 1, ""},
      {"brackets are no wildcard", {"[a].txt"}, "[a].txt\n", 1, ""},
      {"a pattern in a folder", {"sub\\*.txt"}, "sub\\x.txt\n", 1, ""},
      {"a folder with a slash", {"sub/*"}, "sub/x.txt\nsub/y.log\n", 1, ""},
      {"a full name", {Sub + "\\*.log"}, Sub + "\\y.log\n", 1, ""},
      {"the command line's order kept", {"b.txt", "*.log", "a.txt"}, "b.txt\nc.log\na.txt\n", 1, ""},
      {"no match", {"*.md"}, "", 3, "ketra-cli: *.md: No file matches this pattern.\n"},
      {"no match in a folder missing",
       {"none\\*.txt"},
       "",
       3,
       "ketra-cli: none\\*.txt: No file matches this pattern.\n"},
      {"no match among matches, kept going",
       {"--keep-going", "a.txt", "*.md", "?.log"},
       "a.txt\nc.log\n",
       3,
       "ketra-cli: *.md: No file matches this pattern.\n"},
  };
  const TInFolder InFolder(FFolder);
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Arguments = {"--check"};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Out, Case.Out);
    EXPECT_EQ(Run.Status, Case.Status);
    EXPECT_EQ(Run.Err, Case.Err);
  }
}

// Not expanded: a FILE after "--", and one with a wildcard in a folder part;
// each is then a name like any other, which the system refuses.
TEST_F(TWin32Cli, NamesThatAreNoPatternsAreTakenAsTheyAre)
{
  struct TCase {
    const char *Name;
    std::vector<std::string> Arguments;
    std::string Failing;
  };
  const TCase Cases[] = {
      {"after --", {"--", "*.txt"}, "*.txt"},
      {"after -- among files", {"a.txt", "--", "b.txt", "?.txt"}, "?.txt"},
      {"a wildcard in a folder part", {"s*\\x.txt"}, "s*\\x.txt"},
  };
  const TInFolder InFolder(FFolder);
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TProgramRun Run = RunCli(Case.Arguments);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err.rfind("ketra-cli: " + Case.Failing + ": ", 0), 0u) << Run.Err;
    EXPECT_EQ(Run.Err.find("No file matches"), std::string::npos) << Run.Err;
  }
  EXPECT_EQ(Contents(Path("a.txt")), "x\r\n");
  EXPECT_EQ(Contents(Path("b.txt")), "x\r\n");
  EXPECT_EQ(Contents(Path("ab.txt")), "x\n");
}

// A pattern that matches nothing fails in its turn as a file that cannot be
// opened does: the files before it converted, the run stopped there.
TEST_F(TWin32Cli, APatternThatMatchesNothingStopsTheRun)
{
  const TInFolder InFolder(FFolder);
  const TProgramRun Run = RunCli({"?.txt", "*.md", "*.log"});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Run.Err, "ketra-cli: *.md: No file matches this pattern.\n");
  EXPECT_EQ(Contents(Path("a.txt")), "x\r\n");
  EXPECT_EQ(Contents(Path("b.txt")), "x\r\n");
  EXPECT_EQ(Contents(Path("c.log")), "x\n");
  EXPECT_EQ(Contents(Path("h.txt")), "x\n");
}

// Through a pipe a name outside every code page comes out as its UTF-8
// bytes, on standard output and in the messages alike.
TEST_F(TWin32Cli, NamesReachAPipeAsUtf8)
{
  MakeFile(Greek, "x\n");
  const TInFolder InFolder(FFolder);
  const TProgramRun Check = RunCli({"--check", Japanese, Greek});
  EXPECT_EQ(Check.Status, 1);
  EXPECT_EQ(Check.Out, Japanese + "\n" + Greek + "\n");
  const TProgramRun Verbose = RunCli({"--verbose", "ch-*", Greek});
  EXPECT_EQ(Verbose.Status, 0);
  EXPECT_EQ(Verbose.Err, "ketra-cli: " + Japanese + ": converted\nketra-cli: " + Greek + ": converted\n");
  const TProgramRun Missing = RunCli({"\xCE\xB1*.md"});
  EXPECT_EQ(Missing.Err, "ketra-cli: \xCE\xB1*.md: No file matches this pattern.\n");
}

// What Windows PowerShell 5 writes with ">" or "Out-File": UTF-16 LE with its
// byte-order mark and CR LF, here with blank lines, trailing blanks and TABs,
// a character outside the first plane and one outside Latin-1 (no NUL byte).
TEST_F(TWin32Cli, AUtf16FileOfPowerShellIsConvertedInItsUnits)
{
  const auto Utf16Le = [](std::u16string_view Units) {
    std::string Bytes = "\xFF\xFE";
    for (const char16_t Unit : Units) {
      Bytes += static_cast<char>(Unit & 0xFF);
      Bytes += static_cast<char>(Unit >> 8);
    }
    return Bytes;
  };
  const std::string FileName =
      MakeFile("out.txt", Utf16Le(u"\r\nName\tValue  \r\n----\t-----\r\n\r\n\xD83D\xDE00\tK\x00F6ln \x65E5\r\n\r\n"));
  const TProgramRun Run = RunCli({"--untab", "--unblank", "--verbose", FileName});
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Run.Err, "ketra-cli: " + FileName + ": converted (UTF-16 LE)\n");
  EXPECT_EQ(Contents(FileName), Utf16Le(u"Name    Value\r\n----    -----\r\n\xD83D\xDE00       K\x00F6ln \x65E5\r\n"));
  EXPECT_EQ(RunCli({"--check", "--untab", "--unblank", FileName}).Status, 0);
}

// To a console the names go as UTF-16 (WriteConsoleW), whatever its code
// page: what the console holds afterwards is the names' own characters.
TEST_F(TWin32Cli, NamesReachAConsoleAsUtf16)
{
  MakeFile(Greek, "x\n");
  const TInFolder InFolder(FFolder);
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  SECURITY_ATTRIBUTES Inherited{sizeof Inherited, nullptr, TRUE};
  const HANDLE Console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &Inherited, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(Console, INVALID_HANDLE_VALUE);
  STARTUPINFOW Start{};
  Start.cb = sizeof Start;
  Start.dwFlags = STARTF_USESTDHANDLES;
  Start.hStdOutput = Console;
  Start.hStdError = Console;
  std::wstring CommandLine = L"\"" + WideOf(CliName()) + L"\" --check " + WideOf(Japanese) + L" " + WideOf(Greek);
  PROCESS_INFORMATION Process{};
  ASSERT_TRUE(StartProcess(nullptr, CommandLine.data(), TRUE, 0, Start, Process));
  ::WaitForSingleObject(Process.hProcess, 60000);
  DWORD Status = 0;
  ::GetExitCodeProcess(Process.hProcess, &Status);
  ::CloseHandle(Process.hThread);
  ::CloseHandle(Process.hProcess);
  EXPECT_EQ(Status, 1u);

  CONSOLE_SCREEN_BUFFER_INFO Buffer{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(Console, &Buffer));
  std::vector<std::wstring> Rows;
  for (SHORT Row = 0; Row < 2; ++Row) {
    std::wstring Text(static_cast<std::size_t>(Buffer.dwSize.X), L' ');
    DWORD Read = 0;
    ASSERT_TRUE(::ReadConsoleOutputCharacterW(Console, Text.data(), static_cast<DWORD>(Text.size()), COORD{0, Row},
                                              &Read));
    Text.resize(Read);
    Text.erase(Text.find_last_not_of(L' ') + 1);
    Rows.push_back(Text);
  }
  ::CloseHandle(Console);
  ::FreeConsole();
  EXPECT_EQ(Rows, (std::vector<std::wstring>{L"ch-\u65E5\u672C.txt", L"\u03B1\u03B2\u03B3.txt"}));
}

TEST_F(TWin32Cli, SlashQuestionMarkShowsTheHelp)
{
  const TProgramRun Help = RunCli({"--help"});
  ASSERT_EQ(Help.Status, 0);
  struct TCase {
    const char *Name;
    std::vector<std::string> Arguments;
  };
  const TCase Cases[] = {
      {"alone", {"/?"}},
      {"among options and files", {"-c", Path("a.txt"), "/?"}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TProgramRun Run = RunCli(Case.Arguments);
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Out, Help.Out);
    EXPECT_EQ(Run.Err, "");
  }
  // After "--" it is a FILE (one no folder can hold).
  const TProgramRun File = RunCli({"--", "/?"});
  EXPECT_EQ(File.Status, 1);
  EXPECT_EQ(File.Out, "");
  EXPECT_EQ(File.Err.rfind("ketra-cli: /?: ", 0), 0u) << File.Err;
  EXPECT_EQ(Contents(Path("a.txt")), "x\n");
}

#ifdef KETRA_WINDOW
// The window program as this platform names it.
std::string WindowName()
{
  return HostProgramName(KETRA_WINDOW);
}

// Starts the window program with Arguments and no standard handles but
// Output (an inheritable handle, or null for none), as Explorer or a console
// starts a program of the window subsystem. (Its standard error is never a
// pipe of the test's: the desktop process that wine starts for the first
// window of a session takes that handle and keeps it open.)
PROCESS_INFORMATION StartWindowProgram(const std::string &Arguments, HANDLE Output = nullptr)
{
  STARTUPINFOW Start{};
  Start.cb = sizeof Start;
  Start.dwFlags = STARTF_USESTDHANDLES;
  Start.hStdOutput = Output;
  std::wstring CommandLine = L"\"" + WideOf(WindowName()) + L"\" " + WideOf(Arguments);
  PROCESS_INFORMATION Process{};
  if (!StartProcess(nullptr, CommandLine.data(), Output != nullptr, 0, Start, Process))
    ADD_FAILURE() << "cannot start " << WindowName() << ": " << ::GetLastError();
  return Process;
}

// Waits for the process to end (a minute at most) and returns its exit
// status (STILL_ACTIVE when it has not ended); closes its handles.
DWORD EndOf(PROCESS_INFORMATION &Process)
{
  ::WaitForSingleObject(Process.hProcess, 60000);
  DWORD Status = 0;
  ::GetExitCodeProcess(Process.hProcess, &Status);
  if (Status == STILL_ACTIVE)
    ::TerminateProcess(Process.hProcess, 99);
  ::CloseHandle(Process.hThread);
  ::CloseHandle(Process.hProcess);
  return Status;
}

// The window subsystem's program answers --help and --version as ketra on
// Linux does, with the same texts, and opens no window for them: to a pipe
// (as a script reads it) they come as its standard output.
TEST(Win32WindowProgram, HelpAndVersionReachAPipe)
{
  const std::string Version = std::string("ketra ") + KETRA_VERSION + "\n";
  const std::pair<const char *, std::string> Cases[] = {
      {"--version", Version},
      {"-V", Version},
      {"--help", std::string(WindowHelpText)},
      {"-h --version", std::string(WindowHelpText)},
      {"a.txt --version", Version},
  };
  for (const auto &[Arguments, Expected] : Cases) {
    SCOPED_TRACE(Arguments);
    SECURITY_ATTRIBUTES Inherited{sizeof Inherited, nullptr, TRUE};
    HANDLE Read = nullptr, Write = nullptr;
    ASSERT_TRUE(::CreatePipe(&Read, &Write, &Inherited, 0));
    ::SetHandleInformation(Read, HANDLE_FLAG_INHERIT, 0);
    PROCESS_INFORMATION Process = StartWindowProgram(Arguments, Write);
    ::CloseHandle(Write);
    std::string Out;
    char Buffer[4096];
    DWORD Length = 0;
    while (::ReadFile(Read, Buffer, sizeof Buffer, &Length, nullptr) && Length > 0)
      Out.append(Buffer, Length);
    ::CloseHandle(Read);
    EXPECT_EQ(EndOf(Process), 0u);
    EXPECT_EQ(Out, Expected);
  }
}

// Which arguments ask for an answer: the first of them, and none after "--"
// (there "--version" is a FILE).
TEST(Win32WindowProgram, TheAnswerTheArgumentsAskFor)
{
  const std::string Version = "ketra 9.8\n";
  const std::pair<std::vector<std::string_view>, std::string> Cases[] = {
      {{}, ""},
      {{"a.txt"}, ""},
      {{"--", "--version"}, ""},
      {{"a.txt", "--", "-h"}, ""},
      {{"-V", "-h"}, Version},
      {{"a.txt", "--help", "--"}, std::string(WindowHelpText)},
      {{"--versions"}, ""},
  };
  for (const auto &[Arguments, Expected] : Cases) {
    SCOPED_TRACE(testing::PrintToString(Arguments));
    EXPECT_EQ(InformationAnswer(Arguments, "9.8"), Expected);
  }
}

// Started from a console (a program of the window subsystem gets none of
// its own), the answer goes to that console.
TEST(Win32WindowProgram, VersionReachesTheConsoleItWasStartedFrom)
{
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  const HANDLE Console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(Console, INVALID_HANDLE_VALUE);
  PROCESS_INFORMATION Process = StartWindowProgram("--version");
  EXPECT_EQ(EndOf(Process), 0u);
  std::wstring Row(80, L' ');
  DWORD Read = 0;
  EXPECT_TRUE(::ReadConsoleOutputCharacterW(Console, Row.data(), static_cast<DWORD>(Row.size()), COORD{0, 0}, &Read));
  Row.resize(Read);
  Row.erase(Row.find_last_not_of(L' ') + 1);
  ::CloseHandle(Console);
  ::FreeConsole();
  EXPECT_EQ(Row, L"ketra " + WideOf(KETRA_VERSION));
}

// The first top-level window of Thread whose class is Class, or null.
HWND WindowOfThread(DWORD Thread, const wchar_t *Class)
{
  struct TSearch {
    const wchar_t *Class;
    HWND Found;
  } Search{Class, nullptr};
  ::EnumThreadWindows(
      Thread,
      [](HWND Window, LPARAM Data) -> BOOL {
        auto *Search = reinterpret_cast<TSearch *>(Data);
        wchar_t Name[64] = {};
        ::GetClassNameW(Window, Name, 64);
        if (std::wstring_view(Name) != Search->Class)
          return TRUE;
        Search->Found = Window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&Search));
  return Search.Found;
}

// Started from Explorer, with no console to write to: a message box with
// the answer, captioned with the program's title; its OK ends the program.
TEST(Win32WindowProgram, WithoutAConsoleTheAnswerIsAMessageBox)
{
  ::FreeConsole();
  const std::pair<const char *, std::string> Cases[] = {
      {"--version", std::string("ketra ") + KETRA_VERSION},
      {"--help", std::string(WindowHelpText.substr(0, WindowHelpText.size() - 1))},
  };
  for (const auto &[Argument, Text] : Cases) {
    SCOPED_TRACE(Argument);
    PROCESS_INFORMATION Process = StartWindowProgram(Argument);
    HWND Box = nullptr;
    // Until the box is shown, so whole (the program's start under wine
    // takes a while).
    for (int Poll = 0; Poll < 3000 && (Box == nullptr || !::IsWindowVisible(Box)); ++Poll) {
      if (::WaitForSingleObject(Process.hProcess, 20) == WAIT_OBJECT_0)
        break;
      Box = WindowOfThread(Process.dwThreadId, L"#32770");
    }
    ASSERT_NE(Box, nullptr) << "no message box";
    wchar_t Caption[64] = {};
    ::GetWindowTextW(Box, Caption, 64);
    EXPECT_EQ(std::wstring(Caption), L"Ketra");
    std::wstring Shown(4096, L'\0');
    Shown.resize(static_cast<std::size_t>(::GetDlgItemTextW(Box, 0xFFFF, Shown.data(), 4096)));
    std::erase(Shown, L'\r');
    EXPECT_EQ(Shown, WideOf(Text));
    ::PostMessageW(Box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(EndOf(Process), 0u);
  }
}
#endif

// The Windows programs of the build: ketra-cli.exe, and the window program
// ketra.exe where the build has it.
struct TExecutable {
  const char *Name;
  std::string File;
  const wchar_t *InternalName;
  bool HasManifest;
};

std::vector<TExecutable> Executables()
{
  std::vector<TExecutable> Result = {{"ketra-cli.exe", CliName(), L"ketra-cli", false}};
#ifdef KETRA_WINDOW
  Result.push_back({"ketra.exe", HostProgramName(KETRA_WINDOW), L"ketra", true});
#endif
  return Result;
}

// The version record as Explorer reads it: the numbers and the texts.
TEST(Win32Resources, EachExecutableCarriesItsVersionRecord)
{
  for (const TExecutable &Program : Executables()) {
    SCOPED_TRACE(Program.Name);
    const std::wstring Executable = WideOf(Program.File);
    DWORD Ignored = 0;
    const DWORD Size = ::GetFileVersionInfoSizeW(Executable.c_str(), &Ignored);
    ASSERT_NE(Size, 0u) << ::GetLastError();
    std::vector<char> Record(Size);
    ASSERT_TRUE(::GetFileVersionInfoW(Executable.c_str(), 0, Size, Record.data()));

    VS_FIXEDFILEINFO *Fixed = nullptr;
    UINT Length = 0;
    ASSERT_TRUE(::VerQueryValueW(Record.data(), L"\\", reinterpret_cast<void **>(&Fixed), &Length));
    ASSERT_GE(Length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(Fixed->dwSignature, 0xFEEF04BDu);
    unsigned Major = 0, Minor = 0, Patch = 0, Tweak = 0;
    ASSERT_EQ(std::sscanf(KETRA_VERSION, "%u.%u.%u.%u", &Major, &Minor, &Patch, &Tweak), 4);
    for (const auto &[Name, MostSignificant, LeastSignificant] :
         {std::tuple{"file version", Fixed->dwFileVersionMS, Fixed->dwFileVersionLS},
          std::tuple{"product version", Fixed->dwProductVersionMS, Fixed->dwProductVersionLS}}) {
      SCOPED_TRACE(Name);
      EXPECT_EQ(HIWORD(MostSignificant), Major);
      EXPECT_EQ(LOWORD(MostSignificant), Minor);
      EXPECT_EQ(HIWORD(LeastSignificant), Patch);
      EXPECT_EQ(LOWORD(LeastSignificant), Tweak);
    }
    EXPECT_EQ(Fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct TText {
      const wchar_t *Name;
      std::wstring Expected;
    };
    const std::wstring Version = WideOf(KETRA_VERSION);
    const TText Texts[] = {
        {L"FileDescription", L"Ketra"},
        {L"ProductName", L"Ketra"},
        {L"FileVersion", Version},
        {L"ProductVersion", Version},
        {L"InternalName", Program.InternalName},
        {L"OriginalFilename", std::wstring(Program.InternalName) + L".exe"},
    };
    for (const TText &Text : Texts) {
      SCOPED_TRACE(testing::PrintToString(std::wstring(Text.Name)));
      const std::wstring Key = std::wstring(L"\\StringFileInfo\\040904B0\\") + Text.Name;
      wchar_t *Value = nullptr;
      UINT Characters = 0;
      ASSERT_TRUE(::VerQueryValueW(Record.data(), Key.c_str(), reinterpret_cast<void **>(&Value), &Characters));
      EXPECT_EQ(std::wstring(Value), Text.Expected);
    }
  }
}

// An executable's resources, read as Explorer and the loader read them.
class TResources {
public:
  explicit TResources(const std::wstring &File)
      : FModule(::LoadLibraryExW(File.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
  {
  }
  ~TResources()
  {
    if (FModule)
      ::FreeLibrary(FModule);
  }
  TResources(const TResources &) = delete;
  TResources &operator=(const TResources &) = delete;

  bool Loaded() const { return FModule != nullptr; }

  // The IDs of the resources of Type, in the order the system lists them
  // (numbers after names; a name counts as 0).
  std::vector<unsigned> Ids(const wchar_t *Type) const
  {
    std::vector<unsigned> Result;
    ::EnumResourceNamesW(
        FModule, Type,
        [](HMODULE, LPCWSTR, LPWSTR Name, LONG_PTR Ids) -> BOOL {
          reinterpret_cast<std::vector<unsigned> *>(Ids)->push_back(
              IS_INTRESOURCE(Name) ? static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(Name)) : 0);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&Result));
    return Result;
  }

  // How many languages the resource Type/Id comes in.
  unsigned Languages(const wchar_t *Type, unsigned Id) const
  {
    unsigned Count = 0;
    ::EnumResourceLanguagesW(
        FModule, Type, MAKEINTRESOURCEW(Id),
        [](HMODULE, LPCWSTR, LPCWSTR, WORD, LONG_PTR Count) -> BOOL {
          ++*reinterpret_cast<unsigned *>(Count);
          return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&Count));
    return Count;
  }

  // The bytes of the resource Type/Id ("" when there is none).
  std::string Bytes(const wchar_t *Type, unsigned Id) const
  {
    const HRSRC Found = ::FindResourceW(FModule, MAKEINTRESOURCEW(Id), Type);
    const HGLOBAL Loaded = Found ? ::LoadResource(FModule, Found) : nullptr;
    const void *Data = Loaded ? ::LockResource(Loaded) : nullptr;
    return Data ? std::string(static_cast<const char *>(Data), ::SizeofResource(FModule, Found)) : std::string();
  }

private:
  HMODULE FModule;
};

// The icon Explorer shows is the first icon group: ours, ID 1, with every
// size the icon file has (256 is written as 0) and each image present. The
// window program also carries its manifest, one, that the loader accepts.
TEST(Win32Resources, EachExecutableCarriesTheIconAndTheWindowItsManifest)
{
  for (const TExecutable &Program : Executables()) {
    SCOPED_TRACE(Program.Name);
    const std::wstring File = WideOf(Program.File);
    const TResources Resources(File);
    ASSERT_TRUE(Resources.Loaded()) << ::GetLastError();

    const std::vector<unsigned> Groups = Resources.Ids(MAKEINTRESOURCEW(14)); // RT_GROUP_ICON
    ASSERT_FALSE(Groups.empty());
    EXPECT_EQ(Groups.front(), 1u);
    // GRPICONDIR: three words, then an entry of 14 bytes per image (width,
    // height, ..., the image's ID in its last word).
    const std::string Group = Resources.Bytes(MAKEINTRESOURCEW(14), 1);
    ASSERT_GE(Group.size(), 6u);
    const auto Word = [&Group](std::size_t At) {
      return static_cast<unsigned>(static_cast<unsigned char>(Group[At])) |
             static_cast<unsigned>(static_cast<unsigned char>(Group[At + 1])) << 8;
    };
    const unsigned Count = Word(4);
    ASSERT_EQ(Group.size(), 6 + 14 * std::size_t{Count});
    std::vector<unsigned> Widths;
    for (unsigned Entry = 0; Entry < Count; ++Entry) {
      const std::size_t At = 6 + 14 * std::size_t{Entry};
      Widths.push_back(static_cast<unsigned char>(Group[At]));
      EXPECT_FALSE(Resources.Bytes(MAKEINTRESOURCEW(3), Word(At + 12)).empty()); // RT_ICON
    }
    EXPECT_EQ(Widths, (std::vector<unsigned>{16, 24, 32, 48, 0}));

    if (!Program.HasManifest)
      continue;
    ASSERT_EQ(Resources.Ids(MAKEINTRESOURCEW(24)), std::vector<unsigned>{1}); // RT_MANIFEST
    EXPECT_EQ(Resources.Languages(MAKEINTRESOURCEW(24), 1), 1u);
    const std::string Manifest = Resources.Bytes(MAKEINTRESOURCEW(24), 1);
    for (const char *Text :
         {"name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", ">PerMonitorV2,PerMonitor</dpiAwareness>",
          ">true/pm</dpiAware>", "level=\"asInvoker\"", "version=\"" KETRA_VERSION "\""}) {
      EXPECT_NE(Manifest.find(Text), std::string::npos) << Text;
    }
    EXPECT_EQ(Manifest.find("<activeCodePage"), std::string::npos); // no UTF-8 code page
    // The loader's own reading of it.
    ACTCTXW Context{};
    Context.cbSize = sizeof Context;
    Context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    Context.lpSource = File.c_str();
    Context.lpResourceName = MAKEINTRESOURCEW(1);
    const HANDLE Activation = ::CreateActCtxW(&Context);
    EXPECT_NE(Activation, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (Activation != INVALID_HANDLE_VALUE)
      ::ReleaseActCtx(Activation);
  }
}

} // namespace
