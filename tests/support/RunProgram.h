#pragma once

// Runs a program as a child process and collects its exit status and both
// outputs.

#include <poll.h>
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

// Runs Program with Arguments (no shell) and waits for it. Both pipes are
// drained together, so a program that writes much to either never blocks.
inline TProgramRun RunProgram(const std::string &Program, const std::vector<std::string> &Arguments)
{
  std::vector<char *> Argv{const_cast<char *>(Program.c_str())};
  for (const std::string &Argument : Arguments)
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  Argv.push_back(nullptr);
  int Out[2], Err[2];
  if (::pipe(Out) != 0)
    return {};
  if (::pipe(Err) != 0) {
    ::close(Out[0]);
    ::close(Out[1]);
    return {};
  }
  const pid_t Child = ::fork();
  if (Child == 0) {
    ::dup2(Out[1], 1);
    ::dup2(Err[1], 2);
    ::close(Out[0]);
    ::close(Err[0]);
    ::close(Out[1]);
    ::close(Err[1]);
    ::execv(Program.c_str(), Argv.data());
    ::_exit(127);
  }
  ::close(Out[1]);
  ::close(Err[1]);
  TProgramRun Run;
  std::array<pollfd, 2> Pipes{{{Out[0], POLLIN, 0}, {Err[0], POLLIN, 0}}};
  std::array<std::string *, 2> Texts{&Run.Out, &Run.Err};
  std::array<char, 4096> Buffer;
  for (int Open = 2; Open > 0;) {
    if (::poll(Pipes.data(), Pipes.size(), -1) < 0)
      break;
    for (std::size_t I = 0; I < Pipes.size(); ++I) {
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
  int Status = 0;
  if (Child > 0)
    ::waitpid(Child, &Status, 0);
  Run.Status = Child > 0 && WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return Run;
}
