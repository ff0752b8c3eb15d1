#pragma once

// Runs a program as a child process and collects its exit status and both
// outputs.

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <thread>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdio>
#include <string>
#include <vector>

struct TProgramRun {
  int Status = -1; // the exit status, -1 when it did not exit normally
  std::string Out;
  std::string Err;
};

#ifdef _WIN32
// CreateProcessW, tried again a few times where wine fails with
// ERROR_INTERNAL_ERROR before the program runs at all (seen in 2 of a dozen
// whole runs of the suite with many wine programs side by side). True when
// the program started; otherwise GetLastError says why.
inline bool StartProcess(const wchar_t *Executable, wchar_t *CommandLine, BOOL InheritHandles, DWORD Flags,
                         STARTUPINFOW &Startup, PROCESS_INFORMATION &Process)
{
  for (int Try = 0;; ++Try) {
    if (::CreateProcessW(Executable, CommandLine, nullptr, nullptr, InheritHandles, Flags, nullptr, nullptr, &Startup,
                         &Process) != 0)
      return true;
    const DWORD Error = ::GetLastError();
    if (Error != ERROR_INTERNAL_ERROR || Try == 4) {
      ::SetLastError(Error);
      return false;
    }
    ::Sleep(50);
  }
}

// A program of the build (a path the build system gave) as this platform
// names it: under wine a Unix path becomes one on its drive Z:.
inline std::string HostProgramName(const std::string &Name)
{
  return Name.starts_with('/') ? "Z:" + Name : Name;
}

// Runs Program with Arguments (no shell; the command line quoted as the C
// run-time library splits it), Input as its standard input, and waits for
// it. Each pipe has a thread of its own, so a program that reads or writes
// much never blocks.
inline TProgramRun RunProgram(const std::string &Program, const std::vector<std::string> &Arguments,
                              const std::string &Input = std::string())
{
  const auto Wide = [](const std::string &Text) {
    const std::u8string Name(reinterpret_cast<const char8_t *>(Text.data()), Text.size());
    return std::filesystem::path(Name).wstring();
  };
  // The quoting CommandLineToArgvW and the run-time library undo.
  const auto Quoted = [](const std::wstring &Argument) {
    if (!Argument.empty() && Argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
      return Argument;
    std::wstring Result = L"\"";
    std::size_t Backslashes = 0;
    for (const wchar_t Character : Argument) {
      if (Character == L'\\') {
        ++Backslashes;
        continue;
      }
      Result.append(Character == L'"' ? 2 * Backslashes + 1 : Backslashes, L'\\');
      Backslashes = 0;
      Result += Character;
    }
    Result.append(2 * Backslashes, L'\\');
    return Result + L"\"";
  };
  const std::string Executable = HostProgramName(Program);
  std::wstring CommandLine = Quoted(Wide(Executable));
  for (const std::string &Argument : Arguments)
    CommandLine += L" " + Quoted(Wide(Argument));

  SECURITY_ATTRIBUTES Inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE In[2], Out[2], Err[2];
  if (!::CreatePipe(&In[0], &In[1], &Inherited, 0))
    return {};
  if (!::CreatePipe(&Out[0], &Out[1], &Inherited, 0) || !::CreatePipe(&Err[0], &Err[1], &Inherited, 0))
    return {};
  // The test's own ends stay in the test.
  for (const HANDLE Own : {In[1], Out[0], Err[0]})
    ::SetHandleInformation(Own, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW Startup{};
  Startup.cb = sizeof Startup;
  Startup.dwFlags = STARTF_USESTDHANDLES;
  Startup.hStdInput = In[0];
  Startup.hStdOutput = Out[1];
  Startup.hStdError = Err[1];
  PROCESS_INFORMATION Process{};
  const bool Started = StartProcess(Wide(Executable).c_str(), CommandLine.data(), TRUE, 0, Startup, Process);
  const DWORD StartError = Started ? 0 : ::GetLastError();
  for (const HANDLE Child : {In[0], Out[1], Err[1]})
    ::CloseHandle(Child);
  TProgramRun Run;
  const auto Drain = [](HANDLE Pipe, std::string &Text) {
    std::array<char, 4096> Buffer;
    DWORD Length = 0;
    while (::ReadFile(Pipe, Buffer.data(), static_cast<DWORD>(Buffer.size()), &Length, nullptr) && Length > 0)
      Text.append(Buffer.data(), Length);
    ::CloseHandle(Pipe);
  };
  std::thread Feeder([&] {
    std::size_t Fed = 0;
    DWORD Written = 0;
    while (Fed < Input.size() &&
           ::WriteFile(In[1], Input.data() + Fed, static_cast<DWORD>(Input.size() - Fed), &Written, nullptr))
      Fed += Written;
    ::CloseHandle(In[1]);
  });
  std::thread ErrReader([&] { Drain(Err[0], Run.Err); });
  Drain(Out[0], Run.Out);
  ErrReader.join();
  Feeder.join();
  if (!Started) {
    Run.Err += "(the program could not be started: error " + std::to_string(StartError) + ")";
    return Run;
  }
  DWORD Status = 0;
  ::WaitForSingleObject(Process.hProcess, INFINITE);
  ::GetExitCodeProcess(Process.hProcess, &Status);
  ::CloseHandle(Process.hProcess);
  ::CloseHandle(Process.hThread);
  // A process ended from outside (TerminateProcess, an exception) has no
  // exit status of its own.
  Run.Status = Status < 256 ? static_cast<int>(Status) : -1;
  if (Run.Status < 0) {
    char Code[16];
    std::snprintf(Code, sizeof Code, "%08lX", static_cast<unsigned long>(Status));
    Run.Err += "(the program ended with the code 0x" + std::string(Code) + ")";
  }
  return Run;
}
#else
// The argument vector of execv for Program and Arguments, which it points
// into: both must outlive it.
inline std::vector<char *> ArgumentVector(const char *Program, const std::vector<std::string> &Arguments)
{
  std::vector<char *> Argv{const_cast<char *>(Program)};
  for (const std::string &Argument : Arguments)
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  Argv.push_back(nullptr);
  return Argv;
}

// Runs Program with Arguments (no shell), Input as its standard input, and
// waits for it. The pipes are fed and drained together, so a program that
// reads or writes much never blocks.
inline TProgramRun RunProgram(const std::string &Program, const std::vector<std::string> &Arguments,
                              const std::string &Input = std::string())
{
  std::vector<char *> Argv = ArgumentVector(Program.c_str(), Arguments);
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
#endif
