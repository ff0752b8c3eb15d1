#pragma once

// Runs a program as a child process and collects its exit status and both
// outputs.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

struct TProgramRun {
  int Status = -1; // the exit status, -1 when it did not exit normally
  std::string Out;
  std::string Err;
};

// Runs Program with Arguments (no shell), Input as its standard input, and
// waits for it. The pipes are fed and drained together, so a program that
// reads or writes much never blocks.
inline TProgramRun RunProgram(const std::string &Program, const std::vector<std::string> &Arguments,
                              const std::string &Input = std::string())
{
  std::vector<char *> Argv{const_cast<char *>(Program.c_str())};
  for (const std::string &Argument : Arguments)
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  Argv.push_back(nullptr);
  int In[2], Out[2], Err[2];
  if (::pipe(In) != 0)
    return {};
  if (::pipe(Out) != 0 || ::pipe(Err) != 0)
    return {};
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::dup2(In[0], 0);
    ::dup2(Out[1], 1);
    ::dup2(Err[1], 2);
    for (const int Handle : {In[0], In[1], Out[0], Out[1], Err[0], Err[1]})
      ::close(Handle);
    ::execv(Program.c_str(), Argv.data());
    ::_exit(127);
  }
  ::close(In[0]);
  ::close(Out[1]);
  ::close(Err[1]);
  // A program that stops reading early must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t Fed = 0;
  if (Input.empty()) {
    ::close(In[1]);
    In[1] = -1;
  }
  TProgramRun Run;
  std::array<pollfd, 3> Pipes{{{Out[0], POLLIN, 0}, {Err[0], POLLIN, 0}, {In[1], POLLOUT, 0}}};
  std::array<std::string *, 2> Texts{&Run.Out, &Run.Err};
  std::array<char, 4096> Buffer;
  for (int Open = 2; Open > 0;) {
    if (::poll(Pipes.data(), Pipes.size(), -1) < 0)
      break;
    if (Pipes[2].fd >= 0 && Pipes[2].revents != 0) {
      const ssize_t Written = ::write(Pipes[2].fd, Input.data() + Fed, Input.size() - Fed);
      Fed += Written > 0 ? static_cast<std::size_t>(Written) : 0;
      if (Written <= 0 || Fed == Input.size()) {
        ::close(Pipes[2].fd);
        Pipes[2].fd = -1;
      }
    }
    for (std::size_t I = 0; I < Texts.size(); ++I) {
      if (Pipes[I].fd < 0 || Pipes[I].revents == 0)
        continue;
      const ssize_t Length = ::read(Pipes[I].fd, Buffer.data(), Buffer.size());
      if (Length > 0) {
        Texts[I]->append(Buffer.data(), static_cast<std::size_t>(Length));
      } else {
        ::close(Pipes[I].fd);
        Pipes[I].fd = -1;
        --Open;
      }
    }
  }
  if (Pipes[2].fd >= 0)
    ::close(Pipes[2].fd);
  int Status = 0;
  if (Child > 0)
    ::waitpid(Child, &Status, 0);
  Run.Status = Child > 0 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}
