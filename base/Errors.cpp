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

// Skips the table but keeps the number: Unnamed(5) reads "I/O error 5", where EInOutError(5) would
// read "File access denied"; ErrorCode() is 5 for both.
EInOutError EInOutError::Unnamed(int ErrorCode)
{
  return EInOutError(ErrorCode, "I/O error " + std::to_string(ErrorCode));
}

EInOutError EInOutError::OfSystemError(int SystemError)
{
#ifdef _WIN32
  return EInOutError(SystemError);
#else
  return Unnamed(SystemError);
#endif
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
  // Copied at once, since a later strerror call may overwrite the text it returned.
  std::string Text = std::strerror(SystemError);
#endif
  while (!Text.empty()) {
    // Unsigned, so that the last byte of a UTF-8 character (128 or more) is not negative and cut
    // off as a control character. "Access is denied." followed by CR LF loses LF, CR and the full
    // stop, in that order.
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
  // The error_code form reports a failure, such as a current folder that is gone, instead of
  // throwing filesystem_error while another failure's message is being built; the name is then
  // shown as given.
  std::error_code Error;
  std::filesystem::path Path = std::filesystem::absolute(FileName, Error);
  if (Error)
    return FileName;
  // In /home/u, "../a.txt" is first "/home/u/../a.txt", then "/home/a.txt".
  return Path.lexically_normal().string();
#endif
}

// SystemError comes by value, so calls made while the name is expanded cannot change the number
// reported, even if they set errno.
EFCreateError::EFCreateError(const std::string &FileName, int SystemError)
    : Exception("Cannot create file \"" + ExpandFileName(FileName) + "\". " + SystemErrorText(SystemError))
{
}

EWriteError::EWriteError() : Exception("Stream write error") {}

EOutOfMemory::EOutOfMemory() : Exception("Out of memory") {}

ENotText::ENotText(const std::string &Reason) : Exception("Not a text file (" + Reason + ")") {}

namespace {

// Expanded first, quoted second: the quotes must enclose the finished path, and an absolute path
// lets the command work from any folder.
std::string RestoreCommand(const std::string &FileName)
{
  return "ketra-cli --restore " + ShellQuoted(ExpandFileName(FileName));
}

} // namespace

std::string ShellQuoted(const std::string &FileName)
{
#ifdef _WIN32
  // A Windows name holds no double quote.
  return "\"" + FileName + "\"";
#else
  std::string Quoted = "'";
  for (const char Byte : FileName) {
    // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped one
    // added and a new one opened: it's becomes 'it'\''s'.
    if (Byte == '\'')
      Quoted += "'\\''";
    else
      Quoted += Byte;
  }
  return Quoted + "'";
#endif
}

EChangedMeanwhile::EChangedMeanwhile(const std::string &FileName, const std::string &JournalName)
    : Exception(JournalName.empty()
                    ? "Another program changed \"" + ExpandFileName(FileName) +
                          "\" during the conversion; the file has its original bytes back, and what the other "
                          "program wrote meanwhile is lost"
                    : "Another program changed \"" + ExpandFileName(FileName) +
                          "\" during the conversion; its original bytes are kept in the journal \"" + JournalName +
                          "\". To put them back: " + RestoreCommand(FileName))
{
}

EKeptChanging::EKeptChanging(const std::string &FileName)
    : Exception("\"" + ExpandFileName(FileName) +
                "\" kept changing while it was read (another program is writing it); it is left as it is. Try "
                "again once that program has finished")
{
}

EListedFileChanged::EListedFileChanged(const std::string &FileName, const std::string &What)
    : Exception("\"" + ExpandFileName(FileName) + "\" is no longer the file that was found in its folder (" + What +
                "); it is left as it is")
{
}

// Reason is the switch between the two texts, and completes the words "but that is", so it must be
// a phrase without a full stop. MarkName goes into the setfattr command unquoted, so it must be a
// plain word to the shell.
EBadMark::EBadMark(const std::string &FileName, const std::string &MarkName, const std::string &MarkedName,
                   const std::string &Reason)
    : Exception(Reason.empty()
                    ? "The journal this file names is gone: it may hold a killed run's half-written bytes (\"" +
                          ExpandFileName(FileName) + "\" names \"" + MarkedName + "\" in its attribute " + MarkName +
                          "); the file is left as it is. Put the journal back under that name and run " +
                          RestoreCommand(FileName) + "; if the file is known to be whole, remove the attribute: " +
                          "setfattr -x " + MarkName + " " + ShellQuoted(ExpandFileName(FileName))
                    : "The attribute " + MarkName + " of \"" + ExpandFileName(FileName) + "\" names \"" + MarkedName +
                          "\" as its journal, but that is " + Reason +
                          "; neither is touched. If no run of Ketra is converting the file, remove the attribute: "
                          "setfattr -x " +
                          MarkName + " " + ShellQuoted(ExpandFileName(FileName)))
{
}

ENoJournalForSync::ENoJournalForSync(const std::string &FileName, const std::string &Reason)
    : Exception("No journal can be made beside \"" + ExpandFileName(FileName) + "\" (" + Reason +
                "), and with --sync a file is converted only with one; the file is left as it is")
{
}

ENoJournal::ENoJournal(int SystemError) : Exception(SystemErrorText(SystemError)), FSystemError(SystemError) {}

// Only FileName is expanded; JournalName is shown, and kept for JournalName(), just as the caller
// gave it.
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
  // Messages that end in a restore command end in a quote mark, which sorts before the full stop,
  // so no stop is added that could be copied along with the command. The unsigned cast lets a
  // final non-ASCII letter count as a letter.
  if (!Message.empty() && static_cast<unsigned char>(Message.back()) > '.')
    return Message + ".";
  return Message;
}
