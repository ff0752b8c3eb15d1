// The window program on Windows: the paths first, then the application and
// its window. The files named on the command line (as Explorer's "Open with"
// and a drop on the program's icon name them) become the window's first run
// list; a folder stands for the files a walk over it finds. --help and
// --version are answered without a window. The program's manifest
// (ketra.exe.manifest) asks for common controls 6 and per-monitor DPI
// awareness.

#include "Application.h"
#include "Globals.h"
#include "InformationOptions.h"
#include "WideNames.h"

#include <windows.h>

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Writes Text to the console the program is attached to; false when it
// cannot.
bool WriteToConsole(const std::string &Text)
{
  const HANDLE Console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
  if (Console == INVALID_HANDLE_VALUE)
    return false;
  const std::wstring Wide = WideText(Text);
  DWORD Written = 0;
  const bool Done = ::WriteConsoleW(Console, Wide.data(), static_cast<DWORD>(Wide.size()), &Written, nullptr) &&
                    Written == Wide.size();
  ::CloseHandle(Console);
  return Done;
}

// Gives the answer to --help or --version where the user who asked sees it:
// to the standard output the program was given (a pipe or a file, as a
// script redirects it: UTF-8 bytes), else to the console it was started from
// (a program of the window subsystem gets none of its own), else in a
// message box captioned Title. Returns the exit status.
int Answer(const std::string &Text, const std::string &Title)
{
  const HANDLE Output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (Output != nullptr && Output != INVALID_HANDLE_VALUE) {
    const DWORD Type = ::GetFileType(Output);
    if (Type == FILE_TYPE_PIPE || Type == FILE_TYPE_DISK) {
      DWORD Written = 0;
      return ::WriteFile(Output, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr) &&
                     Written == Text.size()
                 ? 0
                 : 1;
    }
  }
  // A console that the process has already (as wine hands one on to a
  // program of the window subsystem) refuses the attach as access denied.
  const bool Attached = ::AttachConsole(ATTACH_PARENT_PROCESS) != 0;
  if (Attached || ::GetLastError() == ERROR_ACCESS_DENIED) {
    const bool Written = WriteToConsole(Text);
    if (Attached)
      ::FreeConsole();
    if (Written)
      return 0;
  }
  // A box needs no line end after its last line.
  const std::string_view Shown = std::string_view(Text).substr(0, Text.find_last_not_of('\n') + 1);
  ::MessageBoxW(nullptr, WideText(Shown).c_str(), WideText(Title).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  return 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
  const std::vector<std::string> Arguments = CommandLineArguments(::GetCommandLineW());
  std::string StartError;
  try {
    Globals::Initialize();
  } catch (const std::exception &Error) {
    StartError = Error.what();
  }
  // Without the executable's own path the title comes from the name it was
  // started by, so that the error box still has its caption.
  std::string ExeName = Globals::ExeName();
  if (ExeName.empty() && !Arguments.empty())
    ExeName = Arguments.front();

  std::vector<std::string_view> Options;
  for (std::size_t Index = 1; Index < Arguments.size(); ++Index)
    Options.emplace_back(Arguments[Index]);
  if (const std::string Information = InformationAnswer(Options, KETRA_VERSION); !Information.empty())
    return Answer(Information, ApplicationTitle(ExeName));

  TApplication Application(ExeName);
  if (!StartError.empty()) {
    Application.ShowError(StartError);
    return 1;
  }
  try {
    return Application.Run(Globals::GetIniName(), CommandLineFileNames(::GetCommandLineW()));
  } catch (...) {
    HandleCurrentException();
    return 1;
  }
}
