#pragma once

// What the reliability tests share: the options and sample text of a
// conversion with every rule at work, the temporary-folder sandbox with the
// injected faults reset after each test, an error catcher, a child-process
// runner, and settings compared as a whole.

#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "JournalRecord.h"
#include "Sandbox.h"
#include "Settings.h"
#include "SystemCallFaults.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

// Every rule at work, with a tab size that is no power of two.
inline const TConversionOptions AllOptions{.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 4};

// Lines with every rule at work, Size bytes or a little more.
inline std::string SampleText(std::size_t Size)
{
  std::string Text;
  for (int Line = 0; Text.size() < Size; ++Line)
    Text += "\tline " + std::to_string(Line) + " =41=4\t \n" + (Line % 7 == 0 ? "\r\n" : "");
  return Text;
}

// True when anything, a dangling link included, is under FileName.
inline bool Exists(const std::string &FileName)
{
  struct stat Status {};
  return ::lstat(FileName.c_str(), &Status) == 0;
}

class TReliability : public TSandbox {
protected:
  void TearDown() override
  {
    ResetFaults();
    TSandbox::TearDown();
  }
};

// The message of the exception Action raises, or "no error".
inline std::string ErrorOf(const std::function<void()> &Action)
{
  try {
    Action();
  } catch (const std::exception &Error) {
    return Error.what();
  }
  return "no error";
}

// Runs Action in a forked child process (which inherits the armed faults) and
// returns the text it returns, or a description of how the child died. For
// what must not touch this process: resource limits, a changed user.
inline std::string InChild(const std::function<std::string()> &Action)
{
  int Pipe[2];
  if (::pipe(Pipe) != 0)
    return "no pipe";
  const pid_t Child = ::fork();
  if (Child < 0)
    return "no child";
  if (Child == 0) {
    ::close(Pipe[0]);
    std::string Text;
    try {
      Text = Action();
    } catch (const std::exception &Error) {
      Text = Error.what();
    }
    for (std::size_t Done = 0; Done < Text.size();) {
      const ssize_t Written = ::write(Pipe[1], Text.data() + Done, Text.size() - Done);
      if (Written <= 0)
        break;
      Done += static_cast<std::size_t>(Written);
    }
    ::_exit(0);
  }
  ::close(Pipe[1]);
  std::string Text;
  char Buffer[4096];
  for (ssize_t Length; (Length = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
    Text.append(Buffer, static_cast<std::size_t>(Length));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (WIFSIGNALED(Status))
    return "child killed by signal " + std::to_string(WTERMSIG(Status));
  return Text;
}

inline bool SameSettings(const TSettings &A, const TSettings &B)
{
  return A.TabSize == B.TabSize && A.UnTab == B.UnTab && A.UnWeb == B.UnWeb && A.UnBlank == B.UnBlank &&
         A.InitDir == B.InitDir && A.FilterIndex == B.FilterIndex && A.FirstTime == B.FirstTime;
}

// The original bytes a journal holds (without the record after them), or
// "no record" for a file that has none.
inline std::string JournalBytes(const std::string &JournalName)
{
  std::ifstream Stream(JournalName, std::ios::binary);
  const std::string Bytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
  if (Bytes.size() < JournalRecordFixedSize)
    return "no record";
  TJournalRecord Record;
  if (DecodeJournalRecordTail(std::string_view(Bytes).substr(Bytes.size() - JournalRecordFixedSize), Bytes.size(),
                              Record) < 0)
    return "no record";
  return Bytes.substr(0, Record.Size);
}

// Leaves the journal of FileName as a run killed just before its first write
// would (its bytes as they are now), then writes Torn over the file as the
// killed run might have. Returns the journal's name.
inline std::string LeaveJournal(const std::string &FileName, const std::string &Torn)
{
  {
    const TConvertibleFile File(FileName);
    TJournal Journal;
    try {
      if (!Journal.Prepare(File, File.Size()))
        return "no journal";
      Journal.Publish(File, FileName, false);
    } catch (const ENoJournal &) {
      return "no journal";
    }
  }
  std::ofstream(FileName, std::ios::binary | std::ios::in | std::ios::out) << Torn;
  return JournalNameOf(FileName);
}
