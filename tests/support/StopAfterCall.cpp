// Preloaded into a program that a test starts (LD_PRELOAD), for a test that
// must act on it at an exact point of its work, whatever the machine's
// speed: with KETRA_STOP_AFTER=NAME:N in its environment, NAME being linkat,
// unlinkat or open, the process stops itself (SIGSTOP, every thread) just
// after its N-th call of NAME returns (for open: its N-th open of a name
// that ends in KETRA_STOP_NAME, when that is set). With KETRA_STOP_HOLD set
// as well, the thread that made the call then never returns from it, as a
// thread held in a system call (an open of a FIFO that nobody writes). The test waits for the stop (waitpid with
// WUNTRACED), acts, and lets it go on (SIGCONT). The file layer gives a
// journal its name with linkat, once the original bytes are in it, and
// removes it with unlinkat once the file is whole: linkat:1 stops the
// program with its first file in work, unlinkat:1 just after its first file
// is done.
// With KETRA_STOP_BEFORE_OPEN=NAME, the process stops itself just before
// its first open (open, open64 or openat) of a file whose last name is NAME:
// between a walk's listing and the conversion's open, where the test swaps
// what lies under the name.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct TStopPoint {
  std::string Name;
  long Count = 0;
};

const TStopPoint &StopPoint()
{
  static const TStopPoint Point = [] {
    TStopPoint Parsed;
    const char *Text = std::getenv("KETRA_STOP_AFTER");
    const char *Colon = Text != nullptr ? std::strchr(Text, ':') : nullptr;
    if (Colon != nullptr) {
      Parsed.Name.assign(Text, Colon);
      Parsed.Count = std::atol(Colon + 1);
    }
    return Parsed;
  }();
  return Point;
}

// Counts a call of Name that has returned, and stops the process when it is
// the one asked for.
void Returned(const char *Name)
{
  static std::atomic<long> Calls{0};
  const TStopPoint &Point = StopPoint();
  if (Point.Count > 0 && Point.Name == Name && ++Calls == Point.Count) {
    // To this very thread, as BeforeOpen does: sent to the process, the
    // stop may be taken by another thread while this one goes on into the
    // next file.
    ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSTOP);
    if (std::getenv("KETRA_STOP_HOLD") != nullptr) {
      sigset_t Every;
      sigfillset(&Every);
      ::pthread_sigmask(SIG_BLOCK, &Every, nullptr);
      for (;;)
        ::pause();
    }
  }
}

template <typename TFunction> TFunction Next(const char *Name)
{
  return reinterpret_cast<TFunction>(::dlsym(RTLD_NEXT, Name));
}

} // namespace

extern "C" int linkat(int FromFolder, const char *From, int ToFolder, const char *To, int Flags)
{
  static const auto Real = Next<int (*)(int, const char *, int, const char *, int)>("linkat");
  const int Result = Real(FromFolder, From, ToFolder, To, Flags);
  Returned("linkat");
  return Result;
}

extern "C" int unlinkat(int Folder, const char *Name, int Flags)
{
  static const auto Real = Next<int (*)(int, const char *, int)>("unlinkat");
  const int Result = Real(Folder, Name, Flags);
  Returned("unlinkat");
  return Result;
}

namespace {

// Counts an open of Name that has returned (see the top of this file).
void Opened(const char *Name)
{
  const char *Suffix = std::getenv("KETRA_STOP_NAME");
  const std::size_t Length = Suffix != nullptr ? std::strlen(Suffix) : 0;
  const std::size_t NameLength = Name != nullptr ? std::strlen(Name) : 0;
  if (Length == 0 || (NameLength >= Length && std::strcmp(Name + NameLength - Length, Suffix) == 0))
    Returned("open");
}

} // namespace

namespace {

// Stops the process before the first open of a file named as
// KETRA_STOP_BEFORE_OPEN says (see the top of this file).
void BeforeOpen(const char *Name, int Flags)
{
  static std::atomic<bool> Stopped{false};
  const char *Wanted = std::getenv("KETRA_STOP_BEFORE_OPEN");
  if (Wanted == nullptr || Name == nullptr || (Flags & O_DIRECTORY) != 0 || Stopped)
    return;
  const char *Slash = std::strrchr(Name, '/');
  if (std::strcmp(Slash != nullptr ? Slash + 1 : Name, Wanted) != 0 || Stopped.exchange(true))
    return;
  // Sent to this very thread, which then stops (and stops the others)
  // before it goes on to the open; a signal to the process may be taken by
  // another thread while this one opens.
  ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGSTOP);
}

using TOpen = int (*)(const char *, int, ...);

// The C library's open or open64 (Real) of Name, with the mode that
// Arguments holds when Flags make a file, then counted.
int OpenAndCount(TOpen Real, const char *Name, int Flags, std::va_list Arguments)
{
  mode_t Mode = 0;
  if ((Flags & O_CREAT) != 0 || (Flags & O_TMPFILE) == O_TMPFILE)
    Mode = static_cast<mode_t>(va_arg(Arguments, int));
  BeforeOpen(Name, Flags);
  const int Result = Real(Name, Flags, Mode);
  Opened(Name);
  return Result;
}

} // namespace

extern "C" int open(const char *Name, int Flags, ...)
{
  static const auto Real = Next<TOpen>("open");
  std::va_list Arguments;
  va_start(Arguments, Flags);
  const int Result = OpenAndCount(Real, Name, Flags, Arguments);
  va_end(Arguments);
  return Result;
}

extern "C" int open64(const char *Name, int Flags, ...)
{
  static const auto Real = Next<TOpen>("open64");
  std::va_list Arguments;
  va_start(Arguments, Flags);
  const int Result = OpenAndCount(Real, Name, Flags, Arguments);
  va_end(Arguments);
  return Result;
}

extern "C" int openat(int Folder, const char *Name, int Flags, ...)
{
  static const auto Real = Next<int (*)(int, const char *, int, ...)>("openat");
  mode_t Mode = 0;
  if ((Flags & O_CREAT) != 0 || (Flags & O_TMPFILE) == O_TMPFILE) {
    std::va_list Arguments;
    va_start(Arguments, Flags);
    Mode = static_cast<mode_t>(va_arg(Arguments, int));
    va_end(Arguments);
  }
  BeforeOpen(Name, Flags);
  return Real(Folder, Name, Flags, Mode);
}
