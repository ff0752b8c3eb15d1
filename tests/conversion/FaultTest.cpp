// Faults of the file layer. Most go through the layer's own seam
// (SeamFaults.h) and run on every platform; what only the system calls
// themselves can show (no reservation at all, a real file-size limit, a file
// above 2 GiB) is POSIX only, through SystemCallFaults.
#include "Conversion.h"
#include "Errors.h"
#include "FaultCases.h"
#include "FileIO.h"
#include "Sandbox.h"
#include "SeamFaults.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "SystemCallFaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

#ifdef _WIN32
// I/O errors are told by their numbers, which on Windows are the system's
// own: the table's messages for 2 to 5, "I/O error N" for the rest.
const char *const OpenOtherMessage = "I/O error 32";
const char *const ReadFaultMessage = "I/O error 30";
const char *const ReadAccessDeniedMessage = "File access denied";
#else
// errno's numbers mean other things than the table's: always "I/O error N".
const char *const OpenOtherMessage = "I/O error 5";
const char *const ReadFaultMessage = "I/O error 5";
const char *const ReadAccessDeniedMessage = "I/O error 13";
#endif

const std::string Original = "line one\nline two\n\nline three\n";
const std::string Converted = "line one\r\nline two\r\nline three\r\n";

class TFileFaults : public TSandbox {
protected:
  void TearDown() override
  {
    ResetSeamFaults();
    TSandbox::TearDown();
  }

  // True when no journal, and no temporary one, is left in the folder.
  bool NoJournalLeft() const { return NoJournalIn(FFolder); }
};

// Faults of the rewrite: the old bytes come back, the file stays the same
// file, no journal is left.
TEST_F(TFileFaults, FailedWritesPutTheOldBytesBack)
{
  const std::string Large = LargeText();
  struct TCase {
    const char *Name;
    std::string Input;
    TSeamFault Fault;
    std::string Message;
  };
  const std::uint64_t Last = Converted.size() - 1;
  const std::uint64_t LargeSize = ConvertText(Large, TConversionOptions{.UnWeb = true, .UnTab = true}).size();
  const TCase Cases[] = {
      {"write at 0", Original, {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = 0}, "Stream write error"},
      {"write at 1", Original, {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = 1}, "Stream write error"},
      {"write at the middle",
       Original,
       {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = Last / 2},
       "Stream write error"},
      {"write at the last byte",
       Original,
       {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = Last},
       "Stream write error"},
      {"disk full at a write", Original, {.Call = TFileCall::WriteAt, .Error = DiskFull, .AtOffset = 5}, "Disk full"},
      {"the cut to the new length",
       "a\n\n\n\n\n\n\n\nb\n\n\n\n\n\n",
       {.Call = TFileCall::SetLength, .Error = WriteFault},
       "Stream write error"},
      {"write at the start of the first part",
       Large,
       {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = 0},
       "Stream write error"},
      {"disk full in the first part",
       Large,
       {.Call = TFileCall::WriteAt, .Error = DiskFull, .AtOffset = std::uint64_t{1} << 20},
       "Disk full"},
      {"write in the second part",
       Large,
       {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = (std::uint64_t{5} << 20) + 7},
       "Stream write error"},
      {"write at the last byte of a large file",
       Large,
       {.Call = TFileCall::WriteAt, .Error = WriteFault, .AtOffset = LargeSize - 1},
       "Stream write error"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f.txt", Case.Input);
    const std::uint64_t Before = Inode(FileName);
    // The file's own writes and cut, not its journal's.
    TSeamFault Fault = Case.Fault;
    Fault.File = FileName.c_str();
    ArmSeamFault(Fault);
    const TConversionOptions Options{.UnWeb = true, .UnTab = true};
    EXPECT_EQ(MessageOf([&] { ConvertFile(FileName, Options); }), Case.Message);
    EXPECT_TRUE(SeamFaultFired()) << "the fault was not reached";
    EXPECT_NE(SeamCalls(TFileCall::JournalCopy), 0) << "no journal was made";
    ResetSeamFaults();
    EXPECT_TRUE(Contents(FileName) == Case.Input) << "the old bytes are not back";
    EXPECT_EQ(Inode(FileName), Before);
    EXPECT_TRUE(NoJournalLeft());
  }
}

// Faults before a byte is written: the open and the read of the file. The
// file stays as it was, nothing is left beside it.
TEST_F(TFileFaults, FailedOpenOrReadChangesNothing)
{
  struct TCase {
    const char *Name;
    TSeamFault Fault;
    const char *Message; // null: any message
  };
  const TCase Cases[] = {
      {"open: not found", {.Call = TFileCall::Open, .Error = NotFound}, "File not found"},
      {"open: access denied", {.Call = TFileCall::Open, .Error = AccessDenied}, "File access denied"},
      {"open: another error, by its number", {.Call = TFileCall::Open, .Error = SharingViolation}, OpenOtherMessage},
      {"read fails", {.Call = TFileCall::ReadAt, .Error = ReadFault}, ReadFaultMessage},
      {"read: access denied", {.Call = TFileCall::ReadAt, .Error = AccessDenied}, ReadAccessDeniedMessage},
  };
  for (const bool Large : {false, true}) {
    const std::string Input = Large ? LargeText() : Original;
    for (const TCase &Case : Cases) {
      SCOPED_TRACE(std::string(Case.Name) + (Large ? ", large" : ", small"));
      const std::string FileName = MakeFile("f.txt", Input);
      // The file's own reads, not its journal's.
      TSeamFault Fault = Case.Fault;
      if (Fault.Call == TFileCall::ReadAt)
        Fault.File = FileName.c_str();
      ArmSeamFault(Fault);
      const std::string Message = MessageOf([&] { ConvertFile(FileName, TConversionOptions{}); });
      if (Case.Message != nullptr)
        EXPECT_EQ(Message, Case.Message);
      else
        EXPECT_NE(Message, "");
      EXPECT_TRUE(SeamFaultFired()) << "the fault was not reached";
      EXPECT_EQ(SeamCalls(TFileCall::WriteAt), 0) << "a byte was written";
      ResetSeamFaults();
      EXPECT_TRUE(Contents(FileName) == Input);
      EXPECT_TRUE(NoJournalLeft());
    }
  }
}

// A full disk (or a file that may not grow) at the reservation is met
// before a byte changes.
TEST_F(TFileFaults, FailedReservationWritesNothing)
{
  struct TCase {
    int Error;
    const char *Message;
  };
  const TCase Cases[] = {
#ifdef _WIN32
      {ERROR_DISK_FULL, "Disk full"},
      {ERROR_HANDLE_DISK_FULL, "Disk full"},
      {ERROR_FILE_TOO_LARGE, "Disk full"},
#else
      {ENOSPC, "Disk full"},
      {EDQUOT, "Disk full"},
      {EFBIG, "Stream write error"},
#endif
  };
  const std::string Input = Original + "\t\t\tx";
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Error);
    const std::string FileName = MakeFile("f.txt", Input);
    const std::uint64_t Before = Inode(FileName);
    ArmSeamFault({.Call = TFileCall::Allocate, .Sticky = true, .Error = Case.Error, .File = FileName.c_str()});
    EXPECT_EQ(MessageOf([&] { ConvertFile(FileName, TConversionOptions{.UnTab = true}); }), Case.Message);
    EXPECT_TRUE(SeamFaultFired());
    EXPECT_EQ(SeamFileCalls(TFileCall::WriteAt), 0) << "a byte was written";
    ResetSeamFaults();
    EXPECT_EQ(Contents(FileName), Input);
    EXPECT_EQ(Inode(FileName), Before);
    EXPECT_TRUE(NoJournalLeft());
  }
}

// A journal that cannot be made (a full disk at each step of its copy)
// leaves the old bytes in memory instead: the conversion still succeeds,
// nothing is left.
TEST_F(TFileFaults, NoRoomForTheJournalConvertsFromMemory)
{
  for (const bool Large : {false, true}) {
    SCOPED_TRACE(Large ? "large" : "small");
    const std::string Input = Large ? LargeText() : Original;
    const std::string FileName = MakeFile("f.txt", Input);
    ArmSeamFault({.Call = TFileCall::JournalCopy, .Sticky = true, .Error = DiskFull});
    EXPECT_EQ(ConvertFile(FileName, TConversionOptions{}), TFileOutcome::Converted);
    EXPECT_TRUE(SeamFaultFired());
    ResetSeamFaults();
    EXPECT_EQ(Contents(FileName), ConvertText(Input, TConversionOptions{}));
    EXPECT_TRUE(NoJournalLeft());
  }
}

// A journal large enough to be hashed while it is still being copied, in
// steps on two threads: a copy that fails halfway leaves no journal (the old
// bytes go to memory instead), and a whole one carries the hash of all of
// its bytes, which a restore checks.
TEST_F(TFileFaults, JournalHashedWhileItIsCopied)
{
  std::string Input = LargeText();
  while (Input.size() < (std::size_t{20} << 20))
    Input += Input;
  {
    SCOPED_TRACE("copy fails halfway");
    const std::string FileName = MakeFile("f.txt", Input);
    ArmSeamFault({.Call = TFileCall::JournalCopy, .Error = DiskFull, .AtOffset = (std::uint64_t{12} << 20) + 5});
    EXPECT_EQ(ConvertFile(FileName, TConversionOptions{}), TFileOutcome::Converted);
    EXPECT_TRUE(SeamFaultFired());
    ResetSeamFaults();
    EXPECT_TRUE(Contents(FileName) == ConvertText(Input, TConversionOptions{}));
    EXPECT_TRUE(NoJournalLeft());
  }
#ifndef _WIN32
  {
    SCOPED_TRACE("killed at the first write, then restored");
    const std::string FileName = MakeFile("g.txt", Input);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      ArmSeamFault({.Call = TFileCall::WriteAt, .Kill = true, .File = FileName.c_str()});
      try {
        ConvertFile(FileName, TConversionOptions{});
      } catch (...) {
      }
      ::_exit(0);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFSIGNALED(Status)) << "the run was not killed at its first write";
    EXPECT_FALSE(NoJournalLeft());
    EXPECT_NO_THROW(RestoreFile(FileName));
    EXPECT_TRUE(Contents(FileName) == Input) << "the old bytes are not back";
    EXPECT_TRUE(NoJournalLeft());
  }
#endif
}

#ifndef _WIN32

class TWriteFaults : public TSandbox {
protected:
  void TearDown() override
  {
    ResetFaults();
    TSandbox::TearDown();
  }
};

// A file system without fallocate: the write goes past the old end before
// the fault, and the old length must come back too.
TEST_F(TWriteFaults, FailedWriteWithoutReservationPutsTheOldBytesBack)
{
  const std::int64_t Last = static_cast<std::int64_t>(Converted.size()) - 1;
  for (const std::int64_t Offset : {std::int64_t{0}, std::int64_t{1}, Last / 2, Last}) {
    {
      const int ReserveError = EOPNOTSUPP;
      SCOPED_TRACE("fault at " + std::to_string(Offset));
      const std::string FileName = MakeFile("f", Original);
      const ino_t Before = Inode(FileName);
      FailReservation(ReserveError);
      FailWriteAt(Offset, EIO);
      EXPECT_THROW(ConvertFile(FileName, TConversionOptions{}), EWriteError);
      FailReservation(0);
      EXPECT_TRUE(WriteFaultFired()) << "the fault was not reached";
      EXPECT_EQ(Contents(FileName), Original);
      EXPECT_EQ(Inode(FileName), Before);
    }
  }
}

// A real file-size limit, in a child process that ignores SIGXFSZ as
// ketra-cli does, so that the limit shows as EFBIG. With a reservation the
// limit is met before a byte changes; without one, in the middle of the write,
// and the old bytes must come back.
TEST_F(TWriteFaults, FileSizeLimitPutsTheOldBytesBack)
{
  std::string Input;
  for (int Line = 0; Line < 1000; ++Line)
    Input += "line " + std::to_string(Line) + "\n";
  ASSERT_GT(Input.size(), 4096u);
  for (const int ReserveError : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(ReserveError ? "no reservation" : "reservation");
    const std::string FileName = MakeFile("f", Input);
    const ino_t Before = Inode(FileName);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      ::close(Pipe[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit Limit{Input.size() + 100, Input.size() + 100};
      ::setrlimit(RLIMIT_FSIZE, &Limit);
      FailReservation(ReserveError);
      std::string Message = "no error";
      try {
        ConvertFile(FileName, TConversionOptions{});
      } catch (const Exception &Error) {
        Message = Error.what();
      }
      [[maybe_unused]] const ssize_t Ignored = ::write(Pipe[1], Message.data(), Message.size());
      ::_exit(0);
    }
    ::close(Pipe[1]);
    char Buffer[256];
    const ssize_t Length = ::read(Pipe[0], Buffer, sizeof Buffer);
    ::close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    EXPECT_EQ(std::string(Buffer, Length > 0 ? static_cast<std::size_t>(Length) : 0), "Stream write error");
    EXPECT_EQ(Contents(FileName), Input);
    EXPECT_EQ(Inode(FileName), Before);
  }
}

// A file of more than 2 GiB, sparse: 2^31 NUL bytes, then a short last line.
// NUL bytes make it binary, so the run is forced. It needs 2 GB of disk and
// a while, so it runs in optimised builds without sanitizers only.
TEST_F(TWriteFaults, FileAbove2GiBIsConvertedWhole)
{
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  GTEST_SKIP() << "runs in the release build only";
#else
  constexpr off_t Head = off_t{1} << 31;
  const std::string FileName = Path("big");
  {
    const int Handle = ::open(FileName.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(Handle, 0);
    ASSERT_EQ(::pwrite(Handle, "\nabc", 4, Head), 4);
    ::close(Handle);
  }
  ConvertFile(FileName, TConversionOptions{}, TFilePolicy{.Force = true});
  struct stat Status {};
  ASSERT_EQ(::stat(FileName.c_str(), &Status), 0);
  EXPECT_EQ(Status.st_size, Head + 7);
  const int Handle = ::open(FileName.c_str(), O_RDONLY);
  ASSERT_GE(Handle, 0);
  char Tail[9] = {};
  EXPECT_EQ(::pread(Handle, Tail, sizeof Tail, Head - 2), 9);
  EXPECT_EQ(std::string(Tail, sizeof Tail), std::string("\0\0\r\nabc\r\n", 9));
  char First = 1;
  EXPECT_EQ(::pread(Handle, &First, 1, 0), 1);
  EXPECT_EQ(First, '\0');
  ::close(Handle);
#endif
}

#endif

} // namespace
