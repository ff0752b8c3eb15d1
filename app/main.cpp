// The window program: the paths first, then the application and its window.
// The files named on the command line (as a file manager's "Open With" names
// them) become the window's first run list; a folder stands for the files a
// walk over it finds.

#include "Application.h"
#include "Globals.h"
#include "InformationOptions.h"

#include <QFileInfo>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Answers --help and --version, which need no display; -1 when neither was
// asked for, else the exit status.
int AnswerInformationOptions(int Argc, char **Argv)
{
  std::vector<std::string_view> Arguments;
  for (int Index = 1; Index < Argc; ++Index)
    Arguments.emplace_back(Argv[Index]);
  const std::string Answer = InformationAnswer(Arguments, KETRA_VERSION);
  if (Answer.empty())
    return -1;
  return std::fwrite(Answer.data(), 1, Answer.size(), stdout) == Answer.size() && std::fflush(stdout) == 0 ? 0 : 1;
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
