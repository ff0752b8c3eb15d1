// The window program on Windows: the paths first, then the application and
// its window. The files named on the command line (as Explorer's "Open with"
// and a drop on the program's icon name them) become the window's first run
// list; a folder stands for the files a walk over it finds. The program's
// manifest (ketra.exe.manifest) asks for common controls 6 and per-monitor
// DPI awareness.

#include "Application.h"
#include "Globals.h"
#include "WideNames.h"

#include <windows.h>

#include <exception>
#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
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
    if (const std::vector<std::string> Arguments = CommandLineArguments(::GetCommandLineW()); !Arguments.empty())
      ExeName = Arguments.front();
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
