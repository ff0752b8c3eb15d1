#pragma once

#include <stdexcept>
#include <string>

// Every failure of Ketra is one of these exceptions. what() is the text the
// user sees; it is turned into a message box or a command-line error in one
// place only (the window program's error box, ketra-cli's main).
class Exception : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// An I/O error of the read of a file, carrying its number. Numbers 2 to 5 are
// the old platform's system error numbers (file not found, path not found, too
// many open files, access denied); 100, 101 and 106 are the run-time library's
// own (short read, disk full, bad numeric input); any other number is shown as
// "I/O error N".
class EInOutError : public Exception {
public:
  explicit EInOutError(int ErrorCode);
  int ErrorCode() const noexcept { return FErrorCode; }

  // The error for a system error number that has no message of its own here
  // but collides with one of the numbers below (EIO is 5 on Linux): always
  // "I/O error N", never the message the table keeps for N.
  static EInOutError Unnamed(int ErrorCode);

  // The error for the system error number SystemError of a request on a
  // file (its open, its size, a read): on Windows the number itself, whose
  // numbers are the table's (32, a sharing violation, is "I/O error 32"); on
  // POSIX, whose numbers mean other things, always "I/O error N" (Unnamed).
  static EInOutError OfSystemError(int SystemError);

  // The error for a system error number that the old platform had no text
  // for but that says something the user can act on: the message in words.
  static EInOutError Described(int ErrorCode, const std::string &Message);

private:
  EInOutError(int ErrorCode, const std::string &Message);

  int FErrorCode;
};

// The numbers that EInOutError uses for the failures Ketra itself tells apart.
enum : int {
  ioFileNotFound = 2,
  ioPathNotFound = 3,
  ioTooManyOpenFiles = 4,
  ioAccessDenied = 5,
  ioReadBeyondEnd = 100,
  ioDiskFull = 101,
  ioInvalidInput = 106,
};

// Returns the fixed message for an I/O error number, "I/O error N" for a
// number without a message of its own.
std::string InOutErrorMessage(int ErrorCode);

// A file could not be opened for writing. The message is
// Cannot create file "<absolute path>". <system text>, where the system text
// is strerror(SystemError) without trailing spaces, control characters and
// full stops.
class EFCreateError : public Exception {
public:
  EFCreateError(const std::string &FileName, int SystemError);
};

// A write failed or wrote fewer bytes than asked: "Stream write error".
class EWriteError : public Exception {
public:
  EWriteError();
};

// Memory for a file's contents could not be had: "Out of memory".
class EOutOfMemory : public Exception {
public:
  EOutOfMemory();
};

// A file that is not text, refused before a byte of it changes:
// "Not a text file (<Reason>)".
class ENotText : public Exception {
public:
  explicit ENotText(const std::string &Reason);
};

// The rollback journal of an interrupted run lies beside the file; neither is
// touched. The message names the journal and the command that puts the
// original bytes back.
class EJournalFound : public Exception {
public:
  EJournalFound(const std::string &FileName, const std::string &JournalName);
  // The journal found: beside the file, or named by the file's mark.
  const std::string &JournalName() const noexcept { return FJournalName; }

private:
  std::string FJournalName;
};

// Another run (of the window or of ketra-cli, in this or another process)
// holds the file's lock: it is converting or restoring the file now. The
// message says so; it is no interrupted run and needs no restore.
class EFileBusy : public Exception {
public:
  explicit EFileBusy(const std::string &FileName);
};

// Something lies under the name of a file's journal that is not the journal
// of an interrupted run of this user's: another user's file, a link, a file
// with several names, something that is no regular file, or a journal whose
// record does not name this file. Neither is touched; the message says what
// was found (Reason) and what the user can do.
class EForeignJournal : public Exception {
public:
  EForeignJournal(const std::string &JournalName, const std::string &Reason);
};

// A write failed and the original bytes could not be put back either: they
// are still in the journal, which the message names.
class ERestoreFailed : public Exception {
public:
  ERestoreFailed(const std::string &FileName, const std::string &JournalName);
};

// Another program changed the file while it was rewritten (it grew, was cut
// short or had holes made in it). With a journal the journal stays, and the
// message says where the original bytes are; without one (JournalName
// empty) the original bytes were put back over whatever the other program
// wrote.
class EChangedMeanwhile : public Exception {
public:
  EChangedMeanwhile(const std::string &FileName, const std::string &JournalName);
};

// The file kept changing while it was read, before a byte of it changed:
// it is left as it is.
class EKeptChanging : public Exception {
public:
  explicit EKeptChanging(const std::string &FileName);
};

// A file that a walk found is no longer there as it was listed: What says
// what is under its name now ("gone", "a symbolic link now", "another file
// now", ...). Nothing under the name is opened for its bytes or touched.
class EListedFileChanged : public Exception {
public:
  EListedFileChanged(const std::string &FileName, const std::string &What);
};

// The file's mark (MarkName, an extended attribute) names MarkedName as its
// journal, but that is no journal of this file (Reason), or (Reason empty)
// there is nothing under that name: a killed run's journal that is gone or
// was moved, so the file may be torn. Nothing is touched either way.
class EBadMark : public Exception {
public:
  EBadMark(const std::string &FileName, const std::string &MarkName, const std::string &MarkedName,
           const std::string &Reason);
};

// With --sync, a file for which no journal can be made is not converted.
class ENoJournalForSync : public Exception {
public:
  ENoJournalForSync(const std::string &FileName, const std::string &Reason);
};

// No rollback journal can be made beside a file (a folder that cannot be
// written, a file system that refuses, a full disk), with the system error
// number; its message is the system's text for it. The conversion holds the
// old bytes in memory instead, or refuses the file (ENoJournalForSync).
class ENoJournal : public Exception {
public:
  explicit ENoJournal(int SystemError);
  int SystemError() const noexcept { return FSystemError; }

private:
  int FSystemError;
};

// FileName as one word of the user's shell, taken literally: in POSIX single
// quotes, in double quotes on Windows.
std::string ShellQuoted(const std::string &FileName);

// The system's text for the system error number SystemError (errno on
// POSIX, GetLastError's number on Windows), without trailing spaces, control
// characters and full stops.
std::string SystemErrorText(int SystemError);

// Returns FileName made absolute against the current folder ("." and ".."
// components resolved lexically, symbolic links left as they are), as the
// create error message shows it.
std::string ExpandFileName(const std::string &FileName);

// Returns Message as the user is shown it: with a full stop appended when its
// last character sorts after "." (a letter, a digit, a slash ...), unchanged
// when it ends in ".", "!", ")", a space, or is empty.
std::string MessageWithPeriod(const std::string &Message);
