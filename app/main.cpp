// The window program: the paths first, then the application and its window.

#include "Application.h"
#include "Globals.h"

#include <QFileInfo>

#include <csignal>
#include <exception>
#include <string>

int main(int argc, char **argv)
{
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
  return Application.Run(Globals::GetIniName());
}
