/*
 * Stands in for a group of C library calls in the test program and decides on each call whether to
 * pass it on, alter it or fail it. The arming functions at the end fill the globals at the top;
 * the wrappers look at an atomic first, so a call with nothing armed takes no lock. Where a
 * wrapper has these stages, an armed action runs first, then the signal is sent, then the call is
 * logged, and only then is a fault applied. GInHook, kept per thread, turns this off while an
 * action runs, so the action's own calls neither fail nor use up a countdown.
 */
#include "SystemCallFaults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace {

// RTLD_NEXT starts the search after the object that holds this code. A default lookup would find
// the wrapper of the same name again, and it would call itself without end.
template <class TFunction> TFunction *RealFunction(const char *Name)
{
  return reinterpret_cast<TFunction *>(::dlsym(RTLD_NEXT, Name));
}

// GOpenLock guards the name; GOpenError is also the armed flag, 0 meaning that no open is to fail.
std::mutex GOpenLock;
std::string GOpenFileName;
std::atomic<int> GOpenError{0};

std::atomic<bool> GNoNamelessFiles{false};
std::atomic<int> GCreateError{0};
// -1 means that no write fault is armed, since a real file offset is never negative.
std::atomic<std::int64_t> GWriteOffset{-1};
std::atomic<int> GWriteError{0};
std::atomic<bool> GWriteFired{false};
std::atomic<int> GReserveError{0};
std::atomic<int> GTruncateError{0};

std::mutex GSignalLock;
std::string GSignalCall;
// Counts down to the call that gets the signal. GSignal, not this counter, tells whether a signal
// is armed.
std::atomic<int> GSignalCountdown{0};
std::atomic<int> GSignal{0};

std::mutex GActionLock;
std::string GActionCall;
// Not atomic, unlike GSignalCountdown, because it is read and changed only under GActionLock.
int GActionCountdown = 0;
std::function<void()> GAction;
std::atomic<bool> GActionArmed{false};

std::atomic<int> GCloseError{0};
// The file is known by device and inode because close is given a descriptor and no name. Both are
// set before GCloseError, which arms the fault.
std::atomic<dev_t> GCloseDevice{0};
std::atomic<ino_t> GCloseInode{0};

std::mutex GLogLock;
std::atomic<bool> GLogging{false};
std::vector<std::string> GLog;

std::atomic<int> GCopyCountdown{0};
std::atomic<int> GCopyError{0};

// One armed read: which file it waits for, what runs around it and how many bytes it may return. A
// Limit of SIZE_MAX leaves the count as the caller gave it.
struct TReadHook {
  bool Armed = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::function<void()> Before;
  std::function<void()> After;
  std::size_t Limit = SIZE_MAX;
};
std::mutex GReadLock;
TReadHook GReadHook;
// Lets reads skip fstat and the lock while nothing is armed; GReadHook.Armed, read under the lock,
// has the final say.
std::atomic<bool> GReadArmed{false};

// The actions of a read hook write to the file themselves; their calls must
// pass through unharmed.
thread_local bool GInHook = false;

int OpenFault(const char *FileName, int Flags)
{
  if (GInHook || (Flags & O_CREAT) == 0 || GOpenError.load() == 0)
    return 0;
  const std::lock_guard Lock(GOpenLock);
  // Compares the text of the path, so another spelling of the same file, such as "./a" for "a",
  // does not match and leaves the fault armed.
  if (GOpenFileName != FileName)
    return 0;
  GOpenFileName.clear();
  return GOpenError.exchange(0);
}

using TOpen = int(const char *, int, ...);

// The error armed by FailFileCreation for an open with Flags, or 0.
int CreateFault(int Flags)
{
  // O_TMPFILE is made of several bits and shares one with O_DIRECTORY, so the whole mask is
  // compared; a nonzero test would also match the opening of a folder.
  if (GInHook || ((Flags & O_CREAT) == 0 && (Flags & O_TMPFILE) != O_TMPFILE))
    return 0;
  return GCreateError.load();
}

int OpenWith(TOpen *Real, const char *FileName, int Flags, mode_t Mode)
{
  // Checked before the creation fault, so with both armed a nameless open reports EOPNOTSUPP and
  // not the error of FailFileCreation.
  if (GNoNamelessFiles.load() && !GInHook && (Flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (const int Error = OpenFault(FileName, Flags)) {
    errno = Error;
    return -1;
  }
  if (const int Error = CreateFault(Flags)) {
    errno = Error;
    return -1;
  }
  return Real(FileName, Flags, Mode);
}

// Takes the read hook when Handle is the armed file's, disarming it.
bool TakeReadHook(int Handle, TReadHook &Hook)
{
  if (GInHook || !GReadArmed.load())
    return false;
  struct stat Status {};
  if (::fstat(Handle, &Status) != 0)
    return false;
  const std::lock_guard Lock(GReadLock);
  // Checked again under the lock: another thread may have taken the hook since GReadArmed was
  // read, and only one read may have it.
  if (!GReadHook.Armed || GReadHook.Device != Status.st_dev || GReadHook.Inode != Status.st_ino)
    return false;
  Hook = std::move(GReadHook);
  GReadHook = TReadHook{};
  GReadArmed = false;
  return true;
}

void RunHook(const std::function<void()> &Action)
{
  if (!Action)
    return;
  // Set around the action so that its reads, writes and other wrapped calls go straight to the
  // real functions. Without it, an action that writes could meet the very fault or countdown that
  // is being tested.
  GInHook = true;
  Action();
  GInHook = false;
}

// The mode argument of open, which is there only when the call creates.
mode_t ModeArgument(int Flags, va_list Arguments)
{
  return (Flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(Arguments, unsigned)) : 0;
}

// False for a file without a name: the journal while it is made. A write
// fault stands for one of the file under test.
bool HasAName(int Handle)
{
  struct stat Status {};
  // A descriptor that fstat rejects counts as named, so a write fault still applies to it. A file
  // unlinked while open has no links left and counts as nameless.
  return ::fstat(Handle, &Status) != 0 || Status.st_nlink != 0;
}

void RunHook(const std::function<void()> &Action);

void LogCall(const char *Call, int Handle)
{
  if (!GLogging.load() || GInHook)
    return;
  struct stat Status {};
  // The entry is made before the real call and before any fault, so a call that goes on to fail is
  // in the log too. The inode is written in decimal, or "?" when fstat fails.
  const std::string Entry =
      std::string(Call) + " " + (::fstat(Handle, &Status) == 0 ? std::to_string(Status.st_ino) : std::string("?"));
  const std::lock_guard Lock(GLogLock);
  GLog.push_back(Entry);
}

// Runs the armed action when this is the armed call's turn.
void RunActionIfDue(const char *Call)
{
  if (GInHook || !GActionArmed.load())
    return;
  std::function<void()> Action;
  {
    const std::lock_guard Lock(GActionLock);
    // The name is compared first, so calls of other functions leave the countdown alone. With a
    // count of 2, the first matching call brings it to 1 and returns, and the second brings it to
    // 0 and goes on.
    if (GActionCall != Call || --GActionCountdown != 0)
      return;
    // Moved out and disarmed under the lock but run after it is released, so the action may itself
    // call RunAtCall without a deadlock.
    Action = std::move(GAction);
    GAction = nullptr;
    GActionArmed = false;
  }
  RunHook(Action);
}

// Sends the armed signal when this is the armed call's turn.
void SignalIfDue(const char *Call)
{
  RunActionIfDue(Call);
  if (GInHook || GSignal.load() == 0)
    return;
  {
    const std::lock_guard Lock(GSignalLock);
    // fetch_sub returns the value before the subtraction, so the call that finds 1 is the one that
    // is due. The lock ends before kill, as a handler may run on this thread before kill returns.
    if (GSignalCall != Call || GSignalCountdown.fetch_sub(1) != 1)
      return;
  }
  ::kill(::getpid(), GSignal.exchange(0));
}

} // namespace

extern "C" int open(const char *FileName, int Flags, ...)
{
  // Looked up on the first call and kept for later ones.
  static auto *const Real = RealFunction<TOpen>("open");
  va_list Arguments;
  va_start(Arguments, Flags);
  const mode_t Mode = ModeArgument(Flags, Arguments);
  va_end(Arguments);
  return OpenWith(Real, FileName, Flags, Mode);
}

extern "C" int open64(const char *FileName, int Flags, ...)
{
  static auto *const Real = RealFunction<TOpen>("open64");
  va_list Arguments;
  va_start(Arguments, Flags);
  const mode_t Mode = ModeArgument(Flags, Arguments);
  va_end(Arguments);
  return OpenWith(Real, FileName, Flags, Mode);
}

extern "C" int openat(int Folder, const char *FileName, int Flags, ...)
{
  static auto *const Real = RealFunction<int(int, const char *, int, ...)>("openat");
  va_list Arguments;
  va_start(Arguments, Flags);
  const mode_t Mode = ModeArgument(Flags, Arguments);
  va_end(Arguments);
  // FailNamelessFiles and FailFileCreation apply here; the one-shot fault of FailOpenForWriting is
  // looked up by open and open64 only.
  if (GNoNamelessFiles.load() && !GInHook && (Flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (const int Error = CreateFault(Flags)) {
    errno = Error;
    return -1;
  }
  return Real(Folder, FileName, Flags, Mode);
}

extern "C" int openat64(int Folder, const char *FileName, int Flags, ...)
{
  va_list Arguments;
  va_start(Arguments, Flags);
  const mode_t Mode = ModeArgument(Flags, Arguments);
  va_end(Arguments);
  // Goes through the openat wrapper, so the faults are decided in one place.
  return openat(Folder, FileName, Flags, Mode);
}

namespace {

template <class TRead> ssize_t ReadWithHook(TRead *Real, int Handle, void *Buffer, size_t Count, off_t Offset)
{
  TReadHook Hook;
  if (!TakeReadHook(Handle, Hook))
    return Real(Handle, Buffer, Count, Offset);
  RunHook(Hook.Before);
  // With a Count of 100 and a Limit of 10 the real call is asked for 10 bytes, and the caller sees
  // an ordinary short read.
  const ssize_t Result = Real(Handle, Buffer, Count < Hook.Limit ? Count : Hook.Limit, Offset);
  // The After action may change errno, so the value that belongs to the read is kept and put back.
  const int Error = errno;
  RunHook(Hook.After);
  errno = Error;
  return Result;
}

} // namespace

extern "C" ssize_t pread(int Handle, void *Buffer, size_t Count, off_t Offset)
{
  static auto *const Real = RealFunction<ssize_t(int, void *, size_t, off_t)>("pread");
  return ReadWithHook(Real, Handle, Buffer, Count, Offset);
}

extern "C" ssize_t pread64(int Handle, void *Buffer, size_t Count, off_t Offset)
{
  static auto *const Real = RealFunction<ssize_t(int, void *, size_t, off_t)>("pread64");
  return ReadWithHook(Real, Handle, Buffer, Count, Offset);
}

extern "C" ssize_t pwrite(int Handle, const void *Buffer, size_t Count, off_t Offset)
{
  static auto *const Real = RealFunction<ssize_t(int, const void *, size_t, off_t)>("pwrite");
  SignalIfDue("pwrite");
  LogCall("pwrite", Handle);
  const std::int64_t FailAt = GWriteOffset.load();
  // The fault offset must lie inside the range written. With FailAt 100, a write of 20 bytes at 90
  // covers 90 to 109 and writes only the 10 bytes before 100; the caller's next write, at 100,
  // then fails.
  if (!GInHook && FailAt >= 0 && HasAName(Handle) && Offset <= FailAt && FailAt < Offset + static_cast<off_t>(Count)) {
    if (Offset < FailAt)
      return Real(Handle, Buffer, static_cast<size_t>(FailAt - Offset), Offset);
    std::int64_t Expected = FailAt;
    // Only the thread that swaps the offset for -1 reports the error; one that loses the race
    // makes the real write.
    if (GWriteOffset.compare_exchange_strong(Expected, -1)) {
      GWriteFired = true;
      errno = GWriteError.load();
      return -1;
    }
  }
  return Real(Handle, Buffer, Count, Offset);
}

extern "C" int ftruncate(int Handle, off_t Length) noexcept
{
  static auto *const Real = RealFunction<int(int, off_t)>("ftruncate");
  SignalIfDue("ftruncate");
  LogCall("ftruncate", Handle);
  if (!GInHook) {
    // Taking the error and clearing it in one step makes the fault one-shot. It stands inside the
    // GInHook test so that an action's own ftruncate cannot use it up.
    if (const int Error = GTruncateError.exchange(0)) {
      errno = Error;
      return -1;
    }
  }
  return Real(Handle, Length);
}

extern "C" int fallocate(int Handle, int Mode, off_t Offset, off_t Length)
{
  static auto *const Real = RealFunction<int(int, int, off_t, off_t)>("fallocate");
  SignalIfDue("fallocate");
  LogCall("fallocate", Handle);
  // Read without clearing, so each later call fails too until ResetFaults.
  if (const int Error = GReserveError.load(); Error != 0 && !GInHook) {
    errno = Error;
    return -1;
  }
  return Real(Handle, Mode, Offset, Length);
}

extern "C" int linkat(int FromFolder, const char *From, int ToFolder, const char *To, int Flags) noexcept
{
  static auto *const Real = RealFunction<int(int, const char *, int, const char *, int)>("linkat");
  SignalIfDue("linkat");
  return Real(FromFolder, From, ToFolder, To, Flags);
}

extern "C" int unlink(const char *FileName) noexcept
{
  static auto *const Real = RealFunction<int(const char *)>("unlink");
  SignalIfDue("unlink");
  if (GLogging.load() && !GInHook) {
    const std::lock_guard Lock(GLogLock);
    GLog.push_back("unlink " + std::string(FileName));
  }
  return Real(FileName);
}

// Logged as "unlink" with the full name, as an unlink by name would be.
extern "C" int unlinkat(int Folder, const char *FileName, int Flags) noexcept
{
  static auto *const Real = RealFunction<int(int, const char *, int)>("unlinkat");
  // Counted under the same name as unlink, so a countdown for "unlink" advances on either
  // function.
  SignalIfDue("unlink");
  if (GLogging.load() && !GInHook) {
    std::string Name = FileName;
    if (Folder != AT_FDCWD && !Name.starts_with('/')) {
      char Path[4096];
      const std::string Link = "/proc/self/fd/" + std::to_string(Folder);
      // The link of a folder descriptor in /proc/self/fd gives the folder's path: "b" relative to
      // a descriptor of "/tmp/a" is logged as "unlink /tmp/a/b". readlink adds no terminating
      // zero, so the string is built from Length.
      const ssize_t Length = ::readlink(Link.c_str(), Path, sizeof Path);
      if (Length > 0)
        Name = std::string(Path, static_cast<std::size_t>(Length)) + "/" + Name;
    }
    const std::lock_guard Lock(GLogLock);
    GLog.push_back("unlink " + Name);
  }
  return Real(Folder, FileName, Flags);
}

extern "C" int fsync(int Handle)
{
  static auto *const Real = RealFunction<int(int)>("fsync");
  SignalIfDue("fsync");
  LogCall("fsync", Handle);
  return Real(Handle);
}

extern "C" int close(int Handle)
{
  static auto *const Real = RealFunction<int(int)>("close");
  if (GCloseError.load() != 0 && !GInHook) {
    struct stat Status {};
    if (::fstat(Handle, &Status) == 0 && Status.st_dev == GCloseDevice.load() && Status.st_ino == GCloseInode.load()) {
      if (const int Error = GCloseError.exchange(0)) {
        // The descriptor is really closed before the error is reported, so a caller that sees the
        // failure must not close it again.
        Real(Handle);
        errno = Error;
        return -1;
      }
    }
  }
  return Real(Handle);
}

extern "C" ssize_t copy_file_range(int From, off64_t *FromOffset, int To, off64_t *ToOffset, size_t Count,
                                   unsigned int Flags) noexcept
{
  static auto *const Real =
      RealFunction<ssize_t(int, off64_t *, int, off64_t *, size_t, unsigned int)>("copy_file_range");
  SignalIfDue("copy_file_range");
  // With a count of 3, fetch_sub returns 3, 2 and then 1, so the third call fails. Later calls
  // find 0 and below and fail as well, as GCopyError is not cleared here.
  if (!GInHook && GCopyError.load() != 0 && GCopyCountdown.fetch_sub(1) <= 1) {
    errno = GCopyError.load();
    return -1;
  }
  return Real(From, FromOffset, To, ToOffset, Count, Flags);
}

void SignalAtCall(const std::string &Name, int Count, int Signal)
{
  const std::lock_guard Lock(GSignalLock);
  GSignalCall = Name;
  GSignalCountdown = Count;
  // Set last, because SignalIfDue takes a nonzero GSignal to mean that the name and count are
  // ready.
  GSignal = Signal;
}

void RunAtCall(const std::string &Name, int Count, std::function<void()> Action)
{
  const std::lock_guard Lock(GActionLock);
  GActionCall = Name;
  GActionCountdown = Count;
  GAction = std::move(Action);
  GActionArmed = true;
}

void FailCloseOf(const std::string &FileName, int Error)
{
  struct stat Status {};
  // The file must exist when this is called; otherwise nothing is armed and no error is given.
  if (::stat(FileName.c_str(), &Status) != 0)
    return;
  GCloseDevice = Status.st_dev;
  GCloseInode = Status.st_ino;
  GCloseError = Error;
}

void StartCallLog()
{
  const std::lock_guard Lock(GLogLock);
  GLog.clear();
  GLogging = true;
}

std::vector<std::string> CallLog()
{
  const std::lock_guard Lock(GLogLock);
  // Returns a copy made under the lock, so later calls do not change what the caller holds.
  return GLog;
}

void FailCopyFrom(int Count, int Error)
{
  GCopyCountdown = Count;
  GCopyError = Error;
}

void FailOpenForWriting(const std::string &FileName, int Error)
{
  const std::lock_guard Lock(GOpenLock);
  GOpenFileName = FileName;
  GOpenError = Error;
}

void FailWriteAt(std::int64_t Offset, int Error)
{
  GWriteError = Error;
  GWriteFired = false;
  // Written last, since the offset is what arms pwrite; the error must be in place by then.
  GWriteOffset = Offset;
}

bool WriteFaultFired()
{
  return GWriteFired.load();
}

void FailNamelessFiles()
{
  GNoNamelessFiles = true;
}

void FailFileCreation(int Error)
{
  GCreateError = Error;
}

void FailReservation(int Error)
{
  GReserveError = Error;
}

void FailTruncation(int Error)
{
  GTruncateError = Error;
}

void OnFirstRead(const std::string &FileName, std::function<void()> Before, std::function<void()> After,
                 std::size_t FirstReadLimit)
{
  struct stat Status {};
  if (::stat(FileName.c_str(), &Status) != 0)
    return;
  const std::lock_guard Lock(GReadLock);
  // Tied to the inode the name has now. If the file is replaced by a new one before it is read,
  // the hook does not fire for the new file.
  GReadHook = TReadHook{true, Status.st_dev, Status.st_ino, std::move(Before), std::move(After), FirstReadLimit};
  GReadArmed = true;
}

// The locks are taken one after another and never held together. A leftover signal name or count
// has no effect while GSignal is 0, and the log stays readable until StartCallLog clears it.
void ResetFaults()
{
  {
    const std::lock_guard Lock(GOpenLock);
    GOpenFileName.clear();
    GOpenError = 0;
  }
  GWriteOffset = -1;
  GWriteFired = false;
  GReserveError = 0;
  GNoNamelessFiles = false;
  GCreateError = 0;
  GTruncateError = 0;
  GSignal = 0;
  GCopyError = 0;
  GCloseError = 0;
  GLogging = false;
  {
    const std::lock_guard Lock(GActionLock);
    GAction = nullptr;
    GActionArmed = false;
  }
  const std::lock_guard Lock(GReadLock);
  GReadHook = TReadHook{};
  GReadArmed = false;
}
