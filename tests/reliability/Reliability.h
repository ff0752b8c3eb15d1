#pragma once

// What the reliability tests share: the temporary-folder sandbox with the
// injected faults reset after each test, an error catcher, a child-process
// runner, and settings compared as a whole.

#include "Sandbox.h"
#include "Settings.h"
#include "SystemCallFaults.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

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
