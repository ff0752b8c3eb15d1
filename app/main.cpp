// The window program: the paths first, then the application and its window.
// The files named on the command line (as a file manager's "Open With" names
// them) become the window's first run list; a folder stands for the files a
// walk over it finds.

#include "Application.h"
#include "Globals.h"

#include <QFileInfo>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

const char HelpText[] = "Usage: ketra [--] [FILE]...\n"
                        "Opens the Ketra window, which rewrites text files in place with CR LF line\n"
                        "ends. The FILEs, when given, are the files of the first run; a FILE that\n"
                        "is a folder stands for the files under it, found as ketra-cli -r finds them.\n"
                        "\n"
                        "  -h, --help     show this help and exit\n"
                        "  -V, --version  show the version and exit\n"
                        "  --             every later argument is a FILE\n"
                        "\n"
                        "ketra-cli does the same conversion without a window.\n";

// Answers --help and --version, which need no display; 0 when neither was
// asked for, else the exit status.
int AnswerInformationOptions(int Argc, char **Argv)
{
  for (int Index = 1; Index < Argc; ++Index) {
    const char *Argument = Argv[Index];
    if (std::strcmp(Argument, "--") == 0)
      break;
    if (std::strcmp(Argument, "-h") == 0 || std::strcmp(Argument, "--help") == 0)
      return std::fputs(HelpText, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    if (std::strcmp(Argument, "-V") == 0 || std::strcmp(Argument, "--version") == 0)
      return std::printf("ketra %s\n", KETRA_VERSION) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
  }
  return -1;
}

} // namespace

int main(int argc, char **argv)
{
  if (const int Status = AnswerInformationOptions(argc, argv); Status >= 0)
    return Status;

  // Before any thread starts: the signals that ask the program to end are
  // taken by the event loop, which lets the file in work finish first.
  TApplication::HoldTerminationSignals();

  // A file-size limit must fail the write (EFBIG), which puts the file's old
  // bytes back, instead of killing the program halfway through a file.
  std::signal(SIGXFSZ, SIG_IGN);

  std::string StartError;
  try {
    Globals::Initialize();
  } catch (const std::exception &Error) {
    StartError = Error.what();
  }
  // Without the executable's own path the title falls back to the name it
  // was started by, so that the error box still has its caption.
  const std::string ExeName = !Globals::ExeName().empty()
                                  ? Globals::ExeName()
                                  : QFileInfo(QString::fromLocal8Bit(argv[0])).fileName().toStdString();
  TApplication Application(argc, argv, ExeName);
  if (!StartError.empty()) {
    Application.ShowError(StartError);
    return 1;
  }
  // What Qt left of the arguments after taking its own options (it takes
  // them out of argv), as the bytes the system gave: a name need not be
  // valid in any character set.
  std::vector<std::string> FileNames;
  for (int Index = 1; Index < argc; ++Index)
    if (argv[Index] != nullptr)
      FileNames.emplace_back(argv[Index]);
  if (!FileNames.empty() && FileNames.front() == "--")
    FileNames.erase(FileNames.begin());
  return Application.Run(Globals::GetIniName(), FileNames);
}
