#include "Errors.h"

#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include "WideNames.h"
#endif

std::string InOutErrorMessage(int ErrorCode)
{
  switch (ErrorCode) {
  case ioFileNotFound:
    return "File not found";
  case ioPathNotFound:
    return "Invalid filename";
  case ioTooManyOpenFiles:
    return "Too many open files";
  case ioAccessDenied:
    return "File access denied";
  case ioReadBeyondEnd:
    return "Read beyond end of file";
  case ioDiskFull:
    return "Disk full";
  case ioInvalidInput:
    return "Invalid numeric input";
  default:
    return "I/O error " + std::to_string(ErrorCode);
  }
}

EInOutError::EInOutError(int ErrorCode) : Exception(InOutErrorMessage(ErrorCode)), FErrorCode(ErrorCode) {}

EInOutError::EInOutError(int ErrorCode, const std::string &Message) : Exception(Message), FErrorCode(ErrorCode) {}

EInOutError EInOutError::Unnamed(int ErrorCode)
{
  return EInOutError(ErrorCode, "I/O error " + std::to_string(ErrorCode));
}

EInOutError EInOutError::Described(int ErrorCode, const std::string &Message)
{
  return EInOutError(ErrorCode, Message);
}

std::string SystemErrorText(int SystemError)
{
#ifdef _WIN32
  std::string Text = WindowsErrorText(static_cast<unsigned long>(SystemError));
#else
  std::string Text = std::strerror(SystemError);
#endif
  while (!Text.empty()) {
    const auto Last = static_cast<unsigned char>(Text.back());
    if (Last != ' ' && Last != '.' && Last >= 32 && Last != 127)
      break;
    Text.pop_back();
  }
  return Text;
}

std::string ExpandFileName(const std::string &FileName)
{
#ifdef _WIN32
  // As the system expands it, in UTF-8 (std::filesystem would go through the
  // ANSI code page).
  return FullPathName(FileName);
#else
  std::error_code Error;
  std::filesystem::path Path = std::filesystem::absolute(FileName, Error);
  if (Error)
    return FileName;
  return Path.lexically_normal().string();
#endif
}

EFCreateError::EFCreateError(const std::string &FileName, int SystemError)
    : Exception("Cannot create file \"" + ExpandFileName(FileName) + "\". " + SystemErrorText(SystemError))
{
}

EWriteError::EWriteError() : Exception("Stream write error") {}

EOutOfMemory::EOutOfMemory() : Exception("Out of memory") {}

ENotText::ENotText(const std::string &Reason) : Exception("Not a text file (" + Reason + ")") {}

namespace {

std::string RestoreCommand(const std::string &FileName)
{
  return "ketra-cli --restore \"" + ExpandFileName(FileName) + "\"";
}

} // namespace

EJournalFound::EJournalFound(const std::string &FileName, const std::string &JournalName)
    : Exception("Found the journal \"" + JournalName +
                "\" of an interrupted run; the file is left as it is. To put its original bytes back: " +
                RestoreCommand(FileName)),
      FJournalName(JournalName)
{
}

EFileBusy::EFileBusy(const std::string &FileName)
    : Exception("Another run is converting \"" + ExpandFileName(FileName) +
                "\" now; the file is left to it. Try again once that run has ended")
{
}

EForeignJournal::EForeignJournal(const std::string &JournalName, const std::string &Reason)
    : Exception("Found \"" + JournalName + "\" under the name of the file's journal, but it is " + Reason +
                "; neither is touched. Move it away (or ask its owner to) to convert the file")
{
}

ERestoreFailed::ERestoreFailed(const std::string &FileName, const std::string &JournalName)
    : Exception("Stream write error. The original bytes are kept in \"" + JournalName +
                "\"; to put them back: " + RestoreCommand(FileName))
{
}

std::string MessageWithPeriod(const std::string &Message)
{
  if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.')
    return Message + ".";
  return Message;
}
