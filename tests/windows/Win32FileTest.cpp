// The file layer on Windows: the cases only Windows has (the read-only
// attribute, a file another process holds without sharing, long paths, names
// outside the code page, the lock of a run) and runs killed at chosen calls
// of the file layer's seam. The seam's faults that every platform shares
// are in tests/conversion/FaultTest.cpp.
//
// The program is also its own helper process: "--hold FILE" holds FILE open
// without sharing until its standard input ends; "--convert-and-die CALL
// COUNT FILE [--sync]" converts FILE and is terminated at the COUNT-th call
// CALL of the file layer; "--control-event EVENT PLACE STEPS" meets a console
// control event in a console of its own (see ControlEvent).
#include "Conversion.h"
#include "Errors.h"
#include "FaultCases.h"
#include "FileIO.h"
#include "JournalRecord.h"
#include "PlantJournal.h"
#include "RunProgram.h"
#include "Sandbox.h"
#include "SeamFaults.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string Original = "line one\nline two\n\nline three\n";
const std::string Converted = "line one\r\nline two\r\nline three\r\n";

// This test program's own full name.
std::string SelfName()
{
  std::wstring Name(32768, L'\0');
  Name.resize(::GetModuleFileNameW(nullptr, Name.data(), static_cast<DWORD>(Name.size())));
  return NameOf(std::filesystem::path(Name));
}

// ketra-cli as this platform names it.
std::string CliName()
{
  return HostProgramName(KETRA_CLI);
}

DWORD AttributesOf(const std::string &FileName)
{
  return ::GetFileAttributesW(WideOf(FileName).c_str());
}

class TWin32File : public TSandbox {
protected:
  void TearDown() override
  {
    ResetSeamFaults();
    TSandbox::TearDown();
  }

  // True when no journal, and no temporary one, is left in the folder.
  bool NoJournalLeft() const { return NoJournalIn(FFolder); }
};

// Another process that holds a file open without sharing it, until it is
// let go.
class THolder {
public:
  explicit THolder(const std::string &FileName)
  {
    SECURITY_ATTRIBUTES Inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE Read = nullptr;
    HANDLE OutRead = nullptr;
    HANDLE OutWrite = nullptr;
    if (!::CreatePipe(&Read, &FWrite, &Inherited, 0) || !::CreatePipe(&OutRead, &OutWrite, &Inherited, 0))
      return;
    ::SetHandleInformation(FWrite, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(OutRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdInput = Read;
    Startup.hStdOutput = OutWrite;
    Startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring CommandLine = L"\"" + WideOf(SelfName()) + L"\" --hold \"" + WideOf(FileName) + L"\"";
    FStarted = StartProcess(nullptr, CommandLine.data(), TRUE, 0, Startup, FProcess);
    ::CloseHandle(Read);
    ::CloseHandle(OutWrite);
    // The holder says when it holds the file.
    char Answer[8] = {};
    DWORD Length = 0;
    FHolding =
        FStarted && ::ReadFile(OutRead, Answer, 4, &Length, nullptr) && std::string_view(Answer, Length) == "held";
    ::CloseHandle(OutRead);
  }
  THolder(const THolder &) = delete;
  THolder &operator=(const THolder &) = delete;
  ~THolder()
  {
    ::CloseHandle(FWrite);
    if (FStarted) {
      ::WaitForSingleObject(FProcess.hProcess, 10000);
      ::CloseHandle(FProcess.hProcess);
      ::CloseHandle(FProcess.hThread);
    }
  }

  bool Holding() const noexcept { return FHolding; }

private:
  HANDLE FWrite = nullptr;
  PROCESS_INFORMATION FProcess{};
  bool FStarted = false;
  bool FHolding = false;
};

// What a conversion meets on Windows, through the library and through
// ketra-cli: the file's bytes afterwards, the message.
TEST_F(TWin32File, WindowsCases)
{
  struct TCase {
    const char *Name;
    std::string Message; // "" for a conversion that succeeds
    // The name converted instead of the file, inside the folder.
    const char *Instead = nullptr;
  };
  const std::string LongFolder = std::string(130, 'd') + "\\" + std::string(130, 'e');
  for (const std::string &Folder : {Path(std::string(130, 'd')), Path(LongFolder)})
    ASSERT_TRUE(::CreateDirectoryW(WideOf(Folder).c_str(), nullptr));
  // A file held without sharing is told by the system's number for a
  // sharing violation.
  const TCase Cases[] = {
      {"read-only attribute", "File access denied"},
      {"held without sharing", "I/O error 32"},
      {"invalid name, <", "Invalid filename", "a<b.txt"},
      {"long path", ""},
      {"long path, \\\\?\\ form", ""},
      {"outside the code page", ""},
      {"hidden", ""},
  };
  for (const TCase &Case : Cases) {
    for (const bool ThroughCli : {false, true}) {
      SCOPED_TRACE(std::string(Case.Name) + (ThroughCli ? ", ketra-cli" : ", library"));
      const std::string Name = Case.Name;
      std::string FileName = MakeFile("plain.txt", Original);
      if (Name.starts_with("long path"))
        FileName = MakeFile(LongFolder + "\\f.txt", Original);
      if (Name == "outside the code page")
        FileName = MakeFile("\xCE\xB5\xCE\xBB-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.txt", Original);
      ASSERT_EQ(Contents(FileName), Original);
      if (Name == "read-only attribute") {
        ASSERT_TRUE(MakeReadOnly(FileName));
      }
      if (Name == "hidden") {
        ASSERT_TRUE(::SetFileAttributesW(WideOf(FileName).c_str(), FILE_ATTRIBUTE_HIDDEN));
      }
      const DWORD Attributes = AttributesOf(FileName);
      std::optional<THolder> Holder;
      if (Name == "held without sharing") {
        Holder.emplace(FileName);
        ASSERT_TRUE(Holder->Holding());
      }
      std::string Given = Name == "long path, \\\\?\\ form" ? "\\\\?\\" + FileName : FileName;
      if (Case.Instead != nullptr)
        Given = Path(Case.Instead);
      if (Name.starts_with("long path")) {
        ASSERT_GT(Given.size(), 260u);
      }
      std::string Message;
      if (ThroughCli) {
        const TProgramRun Run = RunProgram(CliName(), {Given});
        EXPECT_EQ(Run.Status, Case.Message.empty() ? 0 : 1) << Run.Err;
        if (!Case.Message.empty()) {
          EXPECT_EQ(Run.Err, "ketra-cli: " + Given + ": " + Case.Message + ".\n");
        }
      } else {
        EXPECT_EQ(MessageOf([&] { ConvertFile(Given, TConversionOptions{}); }), Case.Message);
      }
      Holder.reset();
      EXPECT_EQ(Contents(FileName), Case.Message.empty() ? Converted : Original);
      EXPECT_EQ(AttributesOf(FileName), Attributes);
      EXPECT_TRUE(NoJournalLeft());
      ::SetFileAttributesW(WideOf(FileName).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
}

// A name outside the code page comes through the command line and back out
// in its messages unchanged.
TEST_F(TWin32File, NamesOutsideTheCodePageInMessages)
{
  const std::string Missing = Path("\xD0\xB6-\xE2\x82\xAC-\xF0\x9F\x98\x80-missing.txt");
  const TProgramRun Run = RunProgram(CliName(), {Missing});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Err, "ketra-cli: " + Missing + ": File not found.\n");
}

// Refusals of the read: nothing is read or changed. A device's name is
// refused wherever it stands, with any extension and in any case, before
// anything is opened or looked up ("dir" does not exist).
TEST_F(TWin32File, ReadRefusals)
{
  MakeFile("plain", "x");
  ASSERT_TRUE(std::filesystem::create_directory(PathOf(Path("folder"))));
  struct TCase {
    std::string Name;
    int Number;
  };
  const TCase Cases[] = {
      {Path("missing"), ioFileNotFound}, {Path("nofolder\\missing"), ioPathNotFound}, {Path("folder"), ioAccessDenied},
      {"\\\\.\\NUL", ioAccessDenied},    {Path("plain\\below"), ioPathNotFound},      {"NUL", ioAccessDenied},
      {"con", ioAccessDenied},           {Path("dir\\nul.txt"), ioAccessDenied},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      ReadFileForConversion(Case.Name);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError &Error) {
      EXPECT_EQ(Error.ErrorCode(), Case.Number);
    }
  }
}

// One run per file: while a run holds the file (here this test process),
// another run and a restore, by the file's name or by its journal's, in
// other processes, stop at it and change nothing; so does a restore in the
// same process.
TEST_F(TWin32File, ASecondRunStopsAtTheLock)
{
  const std::string FileName = MakeFile("f.txt", Original);
  const std::string JournalName = Path(".f.txt.ketra-journal");
  PlantJournal(FileName, JournalName, "journal\n");
  const std::string Busy = EFileBusy(FileName).what();
  {
    const TConvertibleFile Running(FileName);
    for (const std::vector<std::string> &Arguments :
         {std::vector<std::string>{FileName}, std::vector<std::string>{"--restore", FileName},
          std::vector<std::string>{"--restore", JournalName}}) {
      SCOPED_TRACE(Arguments.front() + " " + Arguments.back());
      const TProgramRun Run = RunProgram(CliName(), Arguments);
      EXPECT_EQ(Run.Status, 1);
      EXPECT_EQ(Run.Err, "ketra-cli: " + Arguments.back() + ": " + Busy + ".\n");
    }
    for (const std::string &Name : {FileName, JournalName}) {
      SCOPED_TRACE("in this process: " + Name);
      EXPECT_EQ(MessageOf([&] { RestoreFile(Name); }), Busy);
    }
  }
  EXPECT_EQ(Contents(FileName), Original);
  RestoreFile(FileName);
  EXPECT_EQ(Contents(FileName), "journal\n");
  EXPECT_TRUE(NoJournalLeft());
}

// What lies under a journal's name but is no journal of this file is
// refused by a run and by a restore, and neither is touched; a journal given
// by its own name restores its file.
TEST_F(TWin32File, ForeignJournalsAreRefused)
{
  const std::string FileName = MakeFile("f.txt", Original);
  const std::string JournalName = Path(".f.txt.ketra-journal");
  const std::string Other = MakeFile("other.txt", "other\n");
  struct TCase {
    const char *Name;
    std::function<void()> Plant;
  };
  const TCase Cases[] = {
      {"no record", [&] { MakeFile(".f.txt.ketra-journal", "old bytes\n"); }},
      {"the record of another file", [&] { PlantJournal(Other, JournalName, "x\n"); }},
      {"a hard link", [&] { ASSERT_TRUE(MakeHardLink(Other, JournalName)); }},
      {"a folder", [&] { ASSERT_TRUE(std::filesystem::create_directory(PathOf(JournalName))); }},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Case.Plant();
    const std::string Planted = Contents(JournalName);
    EXPECT_TRUE(MessageOf([&] { ConvertFile(FileName, TConversionOptions{}); }).starts_with("Found \""));
    EXPECT_TRUE(MessageOf([&] { RestoreFile(FileName); }).starts_with("Found \""));
    EXPECT_EQ(Contents(FileName), Original);
    EXPECT_EQ(Contents(JournalName), Planted);
    std::filesystem::remove(PathOf(JournalName));
  }
  PlantJournal(FileName, JournalName, "old\n");
  RestoreFile(JournalName);
  EXPECT_EQ(Contents(FileName), "old\n");
  EXPECT_TRUE(NoJournalLeft());
}

// The options of the killed runs: the file grows, so its new length is
// reserved and cut at the end.
const TConversionOptions KillOptions{.UnTab = true};

// A run killed at a chosen call of its rewrite (TerminateProcess from the
// seam, in a helper process) leaves the file old, new, or with a journal
// from which a restore gives back the old bytes; with --sync as well.
TEST_F(TWin32File, KilledRunsEndOldNewOrRestorable)
{
  const std::string Input = LargeText();
  const std::string Output = ConvertText(Input, KillOptions);
  struct TCase {
    const char *Call;
    int Count;
    bool Sync = false;
  };
  const TCase Cases[] = {
      {"JournalCopy", 1}, {"JournalCopy", 3}, {"Publish", 1},    {"Allocate", 1},      {"WriteAt", 1},
      {"WriteAt", 4},     {"BeforeCut", 1},   {"RemoveOpen", 1}, {"WriteAt", 1, true},
  };
  int Restored = 0;
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Call) + " #" + std::to_string(Case.Count) + (Case.Sync ? ", --sync" : ""));
    const std::string FileName = MakeFile("f.txt", Input);
    std::vector<std::string> Arguments{"--convert-and-die", Case.Call, std::to_string(Case.Count), FileName};
    if (Case.Sync)
      Arguments.push_back("--sync");
    const TProgramRun Run = RunProgram(SelfName(), Arguments);
    EXPECT_EQ(Run.Status, 99) << "the run was not killed at the call: " << Run.Err;
    const std::string After = Contents(FileName);
    const bool HasJournal = std::filesystem::exists(PathOf(Path(".f.txt.ketra-journal")));
    if (HasJournal) {
      EXPECT_TRUE(MessageOf([&] { ConvertFile(FileName, KillOptions); }).starts_with("Found the journal"));
      RestoreFile(FileName);
      EXPECT_TRUE(Contents(FileName) == Input) << "the restore does not give the old bytes";
      ++Restored;
    } else {
      EXPECT_TRUE(After == Input || After == Output) << "torn file without a journal";
    }
    EXPECT_TRUE(NoJournalLeft());
  }
  // Every kill from the reservation of the file on meets a journal.
  EXPECT_EQ(Restored, 6);
}

// What a killed run leaves between the last two steps of a journal's
// publishing (its delete mark taken away, the rename not yet done): the
// complete journal, hidden, under its temporary name. The next run names it
// and converts nothing, the file and the journal staying as they are; a
// restore takes its bytes back.
TEST_F(TWin32File, ALeftTemporaryJournalIsReportedAndTheFileLeftAlone)
{
  const std::string FileName = MakeFile("f.txt", Original);
  const std::string Temporary = Path(".f.txt.ketra-journal.tmp");
  PlantJournal(FileName, Temporary, "journal\n");
  ASSERT_TRUE(::SetFileAttributesW(WideOf(Temporary).c_str(), FILE_ATTRIBUTE_HIDDEN));
  const std::string Planted = Contents(Temporary);
  const std::string Message = MessageOf([&] { ConvertFile(FileName, TConversionOptions{}); });
  EXPECT_NE(Message.find(Temporary), std::string::npos) << Message;
  const TProgramRun Run = RunProgram(CliName(), {FileName});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_NE(Run.Err.find(Temporary), std::string::npos) << Run.Err;
  EXPECT_EQ(Contents(FileName), Original);
  EXPECT_EQ(Contents(Temporary), Planted);
  RestoreFile(FileName);
  EXPECT_EQ(Contents(FileName), "journal\n");
  EXPECT_TRUE(NoJournalLeft());
}

// The user this process runs as, as a SID string ("S-1-5-21-...").
std::string UserSid()
{
  HANDLE Token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &Token))
    return "";
  alignas(TOKEN_USER) unsigned char Buffer[256];
  DWORD Length = 0;
  std::string Sid;
  char *Text = nullptr;
  if (::GetTokenInformation(Token, TokenUser, Buffer, sizeof Buffer, &Length) &&
      ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER *>(Buffer)->User.Sid, &Text)) {
    Sid = Text;
    ::LocalFree(Text);
  }
  ::CloseHandle(Token);
  return Sid;
}

// The DACL of FileName in the system's text form, "" when it cannot be read.
std::string DaclOf(const std::string &FileName)
{
  const HANDLE File =
      ::CreateFileW(WideOf(FileName).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (File == INVALID_HANDLE_VALUE)
    return "";
  PSECURITY_DESCRIPTOR Descriptor = nullptr;
  std::string Dacl;
  char *Text = nullptr;
  if (::GetSecurityInfo(File, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                        &Descriptor) == ERROR_SUCCESS &&
      ::ConvertSecurityDescriptorToStringSecurityDescriptorA(Descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &Text, nullptr)) {
    Dacl = Text;
    ::LocalFree(Text);
  }
  if (Descriptor != nullptr)
    ::LocalFree(Descriptor);
  ::CloseHandle(File);
  return Dacl;
}

// A journal holds the file's bytes, so exactly those may read it who may
// read the file: a file that only its owner may open gets a journal with
// the same DACL, not the one the folder gives a new file.
TEST_F(TWin32File, AJournalHasTheSecurityOfItsFile)
{
  const std::string Sid = UserSid();
  ASSERT_FALSE(Sid.empty());
  PSECURITY_DESCRIPTOR OwnerOnly = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(("D:P(A;;FA;;;" + Sid + ")").c_str(),
                                                                     SDDL_REVISION_1, &OwnerOnly, nullptr));
  const std::string FileName = Path("f.txt");
  SECURITY_ATTRIBUTES Security{sizeof Security, OwnerOnly, FALSE};
  const HANDLE File = ::CreateFileW(WideOf(FileName).c_str(), GENERIC_WRITE, 0, &Security, CREATE_NEW, 0, nullptr);
  ::LocalFree(OwnerOnly);
  ASSERT_NE(File, INVALID_HANDLE_VALUE);
  DWORD Written = 0;
  ASSERT_TRUE(::WriteFile(File, Original.data(), static_cast<DWORD>(Original.size()), &Written, nullptr));
  ::CloseHandle(File);
  const std::string FileDacl = DaclOf(FileName);
  ASSERT_NE(FileDacl, "");
  ASSERT_NE(FileDacl, DaclOf(MakeFile("plain.txt", ""))) << "the folder gives every new file this DACL";
  // Killed at its first write of the file: the journal stays to be looked at.
  const TProgramRun Run = RunProgram(SelfName(), {"--convert-and-die", "WriteAt", "1", FileName});
  ASSERT_EQ(Run.Status, 99) << Run.Err;
  EXPECT_EQ(DaclOf(Path(".f.txt.ketra-journal")), FileDacl);
}

// Runs this program with Arguments in a console of its own (which needs no
// window) and returns its exit code, -1 when it cannot be started or has not
// ended within a minute.
long long RunInOwnConsole(const std::vector<std::string> &Arguments)
{
  std::wstring CommandLine = L"\"" + WideOf(SelfName()) + L"\"";
  for (const std::string &Argument : Arguments)
    CommandLine += L" \"" + WideOf(Argument) + L"\"";
  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  PROCESS_INFORMATION Process{};
  if (!StartProcess(nullptr, CommandLine.data(), FALSE, CREATE_NEW_CONSOLE, Startup, Process))
    return -1;
  DWORD Exit = 0;
  const bool Ended =
      ::WaitForSingleObject(Process.hProcess, 60000) == WAIT_OBJECT_0 && ::GetExitCodeProcess(Process.hProcess, &Exit);
  if (!Ended)
    ::TerminateProcess(Process.hProcess, 1);
  ::CloseHandle(Process.hProcess);
  ::CloseHandle(Process.hThread);
  return Ended ? static_cast<long long>(Exit) : -1;
}

// Ctrl+C and Ctrl+Break never end a run with success, nor halfway through a
// file: before the first file (no hold yet) and while ketra-cli --check reads
// they end the process at once, during a hold they wait for its end. Each
// case runs in a helper with a console of its own, which records its steps
// (for --check: ketra-cli's exit code).
TEST_F(TWin32File, ControlEventsNeverEndARunHalfwayOrWithSuccess)
{
  struct TCase {
    const char *Name;
    const char *Event;
    const char *Place;
    std::string Steps;
    long long Exit; // the helper's
  };
  const long long ControlExit = STATUS_CONTROL_C_EXIT;
  const TCase Cases[] = {
      {"Ctrl+C before the first file", "c", "no hold", "", ControlExit},
      {"Ctrl+Break before the first file", "break", "no hold", "", ControlExit},
      {"Ctrl+C during a hold", "c", "hold", "held\nhold ends\n", ControlExit},
      {"Ctrl+Break during a hold", "break", "hold", "held\nhold ends\n", ControlExit},
      {"Ctrl+C during ketra-cli --check", "c", "check", "ketra-cli exit c000013a\n", 0},
      {"Ctrl+Break during ketra-cli --check", "break", "check", "ketra-cli exit c000013a\n", 0},
  };
  std::vector<std::string> NotSent;
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Steps = Path(std::string("steps ") + Case.Event + " " + Case.Place);
    const long long Exit = RunInOwnConsole({"--control-event", Case.Event, Case.Place, Steps});
    const std::string Recorded = Contents(Steps);
    if (Recorded.starts_with("no console")) {
      NotSent.push_back(std::string(Case.Name) + " (" + Recorded + ")");
      continue;
    }
    EXPECT_EQ(Recorded, Case.Steps);
    EXPECT_EQ(Exit, Case.Exit);
  }
  if (NotSent.size() == std::size(Cases))
    GTEST_SKIP() << "this system gives no console to send the events in";
  for (const std::string &Name : NotSent)
    std::printf("[ NOT SENT ] %s: this system cannot send it\n", Name.c_str());
}

// Helper modes of this program.
int Hold(const std::string &FileName)
{
  const HANDLE File = ::CreateFileW(WideOf(FileName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE)
    return 1;
  std::fwrite("held", 1, 4, stdout);
  std::fflush(stdout);
  char Ignored[16];
  DWORD Length = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), Ignored, sizeof Ignored, &Length, nullptr) && Length > 0) {
  }
  ::CloseHandle(File);
  return 0;
}

BOOL WINAPI PassEvent(DWORD Event) noexcept
{
  (void)Event;
  return TRUE;
}

// Meets the console control event EVENT ("c": Ctrl+C, "break": Ctrl+Break),
// sent to its own console, at PLACE: "no hold" (before any file), "hold"
// (while a hold lives), "check" (while ketra-cli --check, started on the same
// console, reads its input from a pipe that stays open). Records its steps
// in the file STEPS; "no console" when there is none to send the event in.
int ControlEvent(const std::string &EventName, const std::string &Place, const std::string &StepsName)
{
  std::FILE *Steps = _wfopen(WideOf(StepsName).c_str(), L"wb");
  if (Steps == nullptr)
    return 1;
  const auto Step = [&](const std::string &Text) {
    std::fputs(Text.c_str(), Steps);
    std::fflush(Steps);
  };
  const HANDLE Console = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (Console == INVALID_HANDLE_VALUE) {
    Step("no console");
    return 0;
  }
  ::CloseHandle(Console);
  // Whatever the parent said: Ctrl+C is not ignored here.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  const DWORD Event = EventName == "c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  const auto Send = [&] {
    if (::GenerateConsoleCtrlEvent(Event, 0))
      return true;
    Step("no console event " + std::to_string(::GetLastError()));
    return false;
  };
  if (Place == "no hold") {
    if (Send()) {
      ::Sleep(3000);
      Step("not ended\n");
    }
    return 0;
  }
  if (Place == "hold") {
    {
      const TTerminationHold Hold;
      if (!Send())
        return 0;
      // The event's thread runs meanwhile and must wait.
      ::Sleep(500);
      Step("held\n");
      Step("hold ends\n");
    }
    ::Sleep(3000);
    Step("after the hold\n");
    return 0;
  }
  // This process lets the event pass; ketra-cli meets it.
  ::SetConsoleCtrlHandler(PassEvent, TRUE);
  SECURITY_ATTRIBUTES Inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE Input = nullptr;
  HANDLE Feed = nullptr;
  if (!::CreatePipe(&Input, &Feed, &Inherited, 0))
    return 1;
  ::SetHandleInformation(Feed, HANDLE_FLAG_INHERIT, 0);
  const HANDLE Nowhere =
      ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherited, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  Startup.hStdInput = Input;
  Startup.hStdOutput = Nowhere;
  Startup.hStdError = Nowhere;
  std::wstring CommandLine = L"\"" + WideOf(CliName()) + L"\" --check -";
  PROCESS_INFORMATION Process{};
  if (!StartProcess(nullptr, CommandLine.data(), TRUE, 0, Startup, Process))
    return 1;
  ::CloseHandle(Input);
  ::CloseHandle(Nowhere);
  // Text that needs no change: ended by its input, ketra-cli exits 0.
  DWORD Written = 0;
  ::WriteFile(Feed, "a\r\n", 3, &Written, nullptr);
  // Time to start and reach the read; the event ends it at any point.
  ::Sleep(1500);
  const bool Sent = Send();
  if (Sent && ::WaitForSingleObject(Process.hProcess, 20000) != WAIT_OBJECT_0)
    Step("not ended\n");
  ::CloseHandle(Feed);
  ::WaitForSingleObject(Process.hProcess, INFINITE);
  if (!Sent)
    return 0;
  DWORD Exit = 0;
  ::GetExitCodeProcess(Process.hProcess, &Exit);
  char Text[32];
  std::snprintf(Text, sizeof Text, "ketra-cli exit %lx\n", static_cast<unsigned long>(Exit));
  Step(Text);
  return 0;
}

int ConvertAndDie(std::string_view Call, int Count, const std::string &FileName, bool Sync)
{
  const TFileCall Value = SeamCallNamed(Call);
  if (Value == TFileCall::None)
    return 3;
  // The file's own reads, writes and cut, not its journal's.
  const bool OfFile = Value == TFileCall::ReadAt || Value == TFileCall::WriteAt || Value == TFileCall::SetLength;
  ArmSeamFault({.Call = Value, .Count = Count, .Kill = true, .File = OfFile ? FileName.c_str() : nullptr});
  try {
    ConvertFile(FileName, KillOptions, TFilePolicy{.Sync = Sync});
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 2;
  }
  return 0;
}

} // namespace

int main(int ArgumentCount, char **Arguments)
{
  // The arguments in UTF-8 (see ketra-cli's main).
  int Count = 0;
  wchar_t **Wide = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
  std::vector<std::string> Utf8;
  for (int Index = 0; Index < Count; ++Index)
    Utf8.push_back(NameOf(std::filesystem::path(Wide[Index])));
  ::LocalFree(Wide);
  if (Utf8.size() == 3 && Utf8[1] == "--hold")
    return Hold(Utf8[2]);
  if (Utf8.size() == 5 && Utf8[1] == "--control-event")
    return ControlEvent(Utf8[2], Utf8[3], Utf8[4]);
  if ((Utf8.size() == 5 || (Utf8.size() == 6 && Utf8[5] == "--sync")) && Utf8[1] == "--convert-and-die")
    return ConvertAndDie(Utf8[2], std::atoi(Utf8[3].c_str()), Utf8[4], Utf8.size() == 6);
  ::testing::InitGoogleTest(&ArgumentCount, Arguments);
  return RUN_ALL_TESTS();
}
