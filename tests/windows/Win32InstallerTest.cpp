// The Windows installer, run as a user would run it silently: what it puts
// where (the programs, the documents, the Start-menu entry, "Open with", the
// entry in the list of installed programs), that the installed ketra-cli.exe
// runs, and that its uninstaller takes all of it away again.
//
// The installer installs into the wine prefix's own Program Files, as on a
// machine; the prefix is the build's, and the test leaves it as it found it.
#include "RunProgram.h"
#include "Sandbox.h"

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::wstring UninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ketra";
const std::wstring ApplicationKey = L"Software\\Classes\\Applications\\ketra.exe";
const std::wstring OpenWithKey = L"Software\\Classes\\.txt\\OpenWithList\\ketra.exe";

#ifdef KETRA_WINDOW
constexpr bool HasWindow = true;
#else
constexpr bool HasWindow = false;
#endif

// A file of the build (a path CMake gave) as a full Windows name.
std::wstring BuildFile(const std::string &Name)
{
  return PathOf(HostProgramName(Name)).make_preferred().wstring();
}

// Runs CommandLine exactly as written and waits for the process; returns its
// exit status, -1 when it could not start. NSIS reads "/D=" and "_?=" up to
// the end of the line, unquoted, which RunProgram's quoting would spoil.
int RunCommandLine(std::wstring CommandLine)
{
  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  PROCESS_INFORMATION Process{};
  if (!StartProcess(nullptr, CommandLine.data(), FALSE, 0, Startup, Process))
    return -1;
  ::WaitForSingleObject(Process.hProcess, INFINITE);
  DWORD Status = 0;
  ::GetExitCodeProcess(Process.hProcess, &Status);
  ::CloseHandle(Process.hProcess);
  ::CloseHandle(Process.hThread);
  return static_cast<int>(Status);
}

// Starts the window program Program (no standard handles, as Explorer
// starts it), waits until its window is shown and closes it as the user
// would, which writes its settings. Returns its exit status (-1 when it
// could not be started, or its window never came).
int OpenAndCloseWindow(const std::wstring &Program)
{
  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  std::wstring CommandLine = L"\"" + Program + L"\"";
  PROCESS_INFORMATION Process{};
  if (!StartProcess(nullptr, CommandLine.data(), FALSE, 0, Startup, Process))
    return -1;
  HWND Window = nullptr;
  // Until the window is shown (the start under wine takes a while).
  for (int Poll = 0; Poll < 3000 && (Window == nullptr || !::IsWindowVisible(Window)); ++Poll) {
    if (::WaitForSingleObject(Process.hProcess, 20) == WAIT_OBJECT_0)
      break;
    ::EnumThreadWindows(
        Process.dwThreadId,
        [](HWND Candidate, LPARAM Found) -> BOOL {
          wchar_t Class[32] = {};
          ::GetClassNameW(Candidate, Class, 32);
          if (std::wstring_view(Class) != L"KetraFormMain")
            return TRUE;
          *reinterpret_cast<HWND *>(Found) = Candidate;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&Window));
  }
  if (Window != nullptr)
    ::PostMessageW(Window, WM_CLOSE, 0, 0);
  if (::WaitForSingleObject(Process.hProcess, 60000) != WAIT_OBJECT_0)
    ::TerminateProcess(Process.hProcess, 99);
  DWORD Status = 0;
  ::GetExitCodeProcess(Process.hProcess, &Status);
  ::CloseHandle(Process.hProcess);
  ::CloseHandle(Process.hThread);
  return Window != nullptr ? static_cast<int>(Status) : -1;
}

std::wstring KnownFolder(REFKNOWNFOLDERID Id)
{
  PWSTR Path = nullptr;
  if (FAILED(::SHGetKnownFolderPath(Id, 0, nullptr, &Path)))
    return std::wstring();
  std::wstring Result = Path;
  ::CoTaskMemFree(Path);
  return Result;
}

bool Exists(const std::wstring &Name)
{
  return ::GetFileAttributesW(Name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool KeyExists(const std::wstring &Key)
{
  HKEY Handle = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key.c_str(), 0, KEY_READ, &Handle) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(Handle);
  return true;
}

// The value Name (nullptr: the key's default value) of the machine's key
// Key: a text as it is, a DWORD in decimal; none when it is not there.
std::optional<std::wstring> RegistryValue(const std::wstring &Key, const wchar_t *Name)
{
  DWORD Type = 0;
  DWORD Size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, Key.c_str(), Name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &Type, nullptr, &Size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::vector<BYTE> Data(Size + sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, Key.c_str(), Name, RRF_RT_REG_SZ | RRF_RT_REG_DWORD, &Type, Data.data(),
                     &Size) != ERROR_SUCCESS)
    return std::nullopt;
  if (Type == REG_DWORD)
    return std::to_wstring(*reinterpret_cast<const DWORD *>(Data.data()));
  return std::wstring(reinterpret_cast<const wchar_t *>(Data.data()));
}

// The names in Folder, folders included.
std::set<std::string> NamesIn(const std::wstring &Folder)
{
  std::set<std::string> Names;
  for (const std::filesystem::directory_entry &Entry : std::filesystem::directory_iterator(Folder))
    Names.insert(NameOf(Entry.path().filename()));
  return Names;
}

// What the shortcut Link leads to ("" when it cannot be read).
std::wstring ShortcutTarget(const std::wstring &Link)
{
  IShellLinkW *Shortcut = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void **>(&Shortcut))))
    return std::wstring();
  std::wstring Target;
  IPersistFile *File = nullptr;
  if (SUCCEEDED(Shortcut->QueryInterface(IID_IPersistFile, reinterpret_cast<void **>(&File)))) {
    wchar_t Path[MAX_PATH] = L"";
    if (SUCCEEDED(File->Load(Link.c_str(), STGM_READ)) &&
        SUCCEEDED(Shortcut->GetPath(Path, MAX_PATH, nullptr, SLGP_RAWPATH)))
      Target = Path;
    File->Release();
  }
  Shortcut->Release();
  return Target;
}

// Text with every line end made CR LF, as the package's documents are.
std::string WithCrLf(const std::string &Text)
{
  std::string Result;
  for (std::size_t At = 0; At < Text.size(); ++At) {
    if (Text[At] == '\n' && (At == 0 || Text[At - 1] != '\r'))
      Result += '\r';
    Result += Text[At];
  }
  return Result;
}

class TInstaller : public TSandbox {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    FFolder64 = KnownFolder(FOLDERID_ProgramFiles) + L"\\Ketra";
    FShortcut = KnownFolder(FOLDERID_CommonPrograms) + L"\\Ketra.lnk";
    // What an earlier run left (one stopped between the install and the
    // uninstall, or one whose uninstaller missed a piece) goes first: the
    // prefix is the build's own, and these names are the installer's.
    if (KeyExists(UninstallKey) && Exists(FFolder64 + L"\\Uninstall.exe"))
      Uninstall();
    RemoveTree(FFolder64);
    ::DeleteFileW(FShortcut.c_str());
    for (const std::wstring &Key : {UninstallKey, ApplicationKey, OpenWithKey})
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Key.c_str());
  }

  void TearDown() override
  {
    ::CoUninitialize();
    TSandbox::TearDown();
  }

  // Runs the uninstaller as it runs itself: a copy outside the folder it
  // removes, told the folder with "_?=" (the uninstaller in the folder would
  // start such a copy and return at once). Returns its exit status.
  int Uninstall()
  {
    const std::wstring Copy = WideOf(Path("Uninstall.exe"));
    if (!::CopyFileW((FFolder64 + L"\\Uninstall.exe").c_str(), Copy.c_str(), FALSE))
      return -1;
    return RunCommandLine(L"\"" + Copy + L"\" /S _?=" + FFolder64);
  }

  std::wstring FFolder64; // the default folder, under the 64-bit Program Files
  std::wstring FShortcut; // the Start-menu entry, for every user
};

TEST_F(TInstaller, SilentInstallPutsEverythingInPlaceAndTheUninstallerTakesItAway)
{
  // What the install makes, every piece of which the uninstall takes away.
  struct TKey {
    const std::wstring &Key;
    bool Installed;
  };
  const TKey Keys[] = {
      {UninstallKey, true},
      {ApplicationKey, HasWindow},
      {OpenWithKey, HasWindow},
  };
  ASSERT_FALSE(Exists(FFolder64));
  ASSERT_FALSE(Exists(FShortcut));
  for (const TKey &Key : Keys)
    ASSERT_FALSE(KeyExists(Key.Key)) << testing::PrintToString(Key.Key);
  const std::optional<std::wstring> TextFiles = RegistryValue(L"Software\\Classes\\.txt", nullptr);

  ASSERT_EQ(RunCommandLine(L"\"" + BuildFile(KETRA_INSTALLER) + L"\" /S"), 0);

  std::set<std::string> Files = {"LICENSE", "README.md", "Uninstall.exe", "ketra-cli.exe"};
  if (HasWindow)
    Files.insert("ketra.exe");
  ASSERT_TRUE(Exists(FFolder64));
  EXPECT_EQ(NamesIn(FFolder64), Files);
  for (const char *Document : {"README.md", "LICENSE"}) {
    SCOPED_TRACE(Document);
    const std::string Source = Contents(HostProgramName(std::string(KETRA_SOURCE_DIR) + "/" + Document));
    ASSERT_FALSE(Source.empty());
    EXPECT_EQ(Contents(NameOf(FFolder64 + L"\\" + PathOf(Document).wstring())), WithCrLf(Source));
  }
  const TProgramRun Version = RunProgram(NameOf(FFolder64 + L"\\ketra-cli.exe"), {"--version"});
  EXPECT_EQ(Version.Status, 0);
  EXPECT_EQ(Version.Out, "ketra-cli " KETRA_VERSION "\n");

  EXPECT_EQ(Exists(FShortcut), HasWindow);
  if (HasWindow) {
    EXPECT_EQ(ShortcutTarget(FShortcut), FFolder64 + L"\\ketra.exe");
  }

  struct TValue {
    std::wstring Key;
    const wchar_t *Name; // nullptr: the key's default value
    std::wstring Expected;
  };
  const std::wstring Uninstaller = L"\"" + FFolder64 + L"\\Uninstall.exe\"";
  std::vector<TValue> Values = {
      {UninstallKey, L"DisplayName", L"Ketra"},
      {UninstallKey, L"DisplayVersion", WideOf(KETRA_VERSION)},
      {UninstallKey, L"Publisher", L"The Ketra authors"},
      {UninstallKey, L"InstallLocation", FFolder64},
      {UninstallKey, L"UninstallString", Uninstaller},
      {UninstallKey, L"QuietUninstallString", Uninstaller + L" /S"},
      {UninstallKey, L"DisplayIcon", FFolder64 + (HasWindow ? L"\\ketra.exe" : L"\\ketra-cli.exe")},
      {UninstallKey, L"NoModify", L"1"},
      {UninstallKey, L"NoRepair", L"1"},
  };
  if (HasWindow) {
    const std::wstring Open = ApplicationKey + L"\\shell\\open\\command";
    const std::wstring Types = ApplicationKey + L"\\SupportedTypes";
    Values.insert(Values.end(), {
                                    {Open, nullptr, L"\"" + FFolder64 + L"\\ketra.exe\" \"%1\""},
                                    {ApplicationKey, L"FriendlyAppName", L"Ketra"},
                                    {Types, L".txt", L""},
                                    {Types, L".pch", L""},
                                    {OpenWithKey, nullptr, L""},
                                });
  }
  for (const TValue &Value : Values) {
    SCOPED_TRACE(testing::PrintToString(Value.Key + L" " + (Value.Name ? Value.Name : L"(default)")));
    EXPECT_EQ(RegistryValue(Value.Key, Value.Name), Value.Expected);
  }
  for (const TKey &Key : Keys)
    EXPECT_EQ(KeyExists(Key.Key), Key.Installed) << testing::PrintToString(Key.Key);

  // Run by an administrator (as everything under wine), who may write
  // there, the window keeps its settings beside itself; the uninstall takes
  // them too.
  if (HasWindow) {
    EXPECT_EQ(OpenAndCloseWindow(FFolder64 + L"\\ketra.exe"), 0);
    const std::string Settings = Contents(NameOf(FFolder64 + L"\\ketra.INI"));
    EXPECT_EQ(Settings.rfind("[Settings]\r\nTabSize=8\r\n", 0), 0u) << Settings;
    Files.insert("ketra.INI");
    EXPECT_EQ(NamesIn(FFolder64), Files);
  }

  ASSERT_EQ(Uninstall(), 0);

  EXPECT_FALSE(Exists(FFolder64));
  EXPECT_FALSE(Exists(FShortcut));
  for (const TKey &Key : Keys)
    EXPECT_FALSE(KeyExists(Key.Key)) << testing::PrintToString(Key.Key);
  // What was there before stays.
  EXPECT_EQ(RegistryValue(L"Software\\Classes\\.txt", nullptr), TextFiles);
}

} // namespace
