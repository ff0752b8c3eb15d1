// Preloaded into a program that a test starts (LD_PRELOAD), for a test that
// must act on it at an exact point of its work, whatever the machine's
// speed: with KETRA_STOP_AFTER=NAME:N in its environment, NAME being linkat
// or unlinkat, the process stops itself (SIGSTOP, every thread) just after
// its N-th call of NAME returns. The test waits for the stop (waitpid with
// WUNTRACED), acts, and lets it go on (SIGCONT). The file layer gives a
// journal its name with linkat, once the original bytes are in it, and
// removes it with unlinkat once the file is whole: linkat:1 stops the
// program with its first file in work, unlinkat:1 just after its first file
// is done.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
  if (Point.Count > 0 && Point.Name == Name && ++Calls == Point.Count)
    ::kill(::getpid(), SIGSTOP);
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
