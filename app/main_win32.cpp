// The window program on Windows: the paths first, then the application and
// its window. The files named on the command line (as Explorer's "Open with"
// and a drop on the program's icon name them) become the window's first run
// list; a folder stands for the files a walk over it finds.

#include "Application.h"
#include "Globals.h"
#include "WideNames.h"

#include <windows.h>

#include <exception>
#include <string>
#include <vector>

namespace {

// Per-monitor DPI awareness (version 2, else the system's DPI), for a build
// whose manifest does not already give it; where it does, the calls are
// refused and change nothing.
void BecomeDpiAware()
{
  const HMODULE User = ::GetModuleHandleW(L"user32.dll");
  if (User == nullptr)
    return;
  // Through void (*)(): the one function pointer type GCC lets any other be
  // cast to and from without a warning.
  const auto SetContext = reinterpret_cast<BOOL(WINAPI *)(DPI_AWARENESS_CONTEXT)>(
      reinterpret_cast<void (*)()>(::GetProcAddress(User, "SetProcessDpiAwarenessContext")));
  if (SetContext != nullptr) {
    SetContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return;
  }
  const auto SetAware =
      reinterpret_cast<BOOL(WINAPI *)()>(reinterpret_cast<void (*)()>(::GetProcAddress(User, "SetProcessDPIAware")));
  if (SetAware != nullptr)
    SetAware();
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
  BecomeDpiAware();

  std::string StartError;
  try {
    Globals::Initialize();
  } catch (const std::exception &Error) {
    StartError = Error.what();
  }
  // Without the executable's own path the title comes from the name it was
  // started by, so that the error box still has its caption.
  std::string ExeName = Globals::ExeName();
  if (ExeName.empty()) {
    int Count = 0;
    if (wchar_t **Arguments = ::CommandLineToArgvW(::GetCommandLineW(), &Count)) {
      if (Count > 0)
        ExeName = Utf8Text(Arguments[0]);
      ::LocalFree(Arguments);
    }
  }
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
