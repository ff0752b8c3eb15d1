// Faults of the write: injected into the file layer's system calls through
// SystemCallFaults, and real ones from a file-size limit in a child process.
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "Sandbox.h"
#include "SystemCallFaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

class TWriteFaults : public TSandbox {
protected:
  void TearDown() override
  {
    ResetFaults();
    TSandbox::TearDown();
  }
};

const std::string Original = "line one\nline two\n\nline three\n";
const std::string Converted = "line one\r\nline two\r\nline three\r\n";

TEST_F(TWriteFaults, FailedWriteAtAnyOffsetPutsTheOldBytesBack)
{
  const std::int64_t Last = static_cast<std::int64_t>(Converted.size()) - 1;
  for (const std::int64_t Offset : {std::int64_t{0}, std::int64_t{1}, Last / 2, Last}) {
    // With and without a reservation: a file system without fallocate writes
    // past the old end before the fault.
    for (const int ReserveError : {0, EOPNOTSUPP}) {
      SCOPED_TRACE("fault at " + std::to_string(Offset) + (ReserveError ? ", no reservation" : ""));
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

TEST_F(TWriteFaults, FailedTruncationPutsTheOldBytesBack)
{
  const std::string FileName = MakeFile("f", "a\n\n\n\n\n\n\n\nb\n\n\n\n\n\n");
  FailTruncation(EIO);
  EXPECT_THROW(ConvertFile(FileName, TConversionOptions{}), EWriteError);
  EXPECT_EQ(Contents(FileName), "a\n\n\n\n\n\n\n\nb\n\n\n\n\n\n");
}

TEST_F(TWriteFaults, FullDiskAtTheReservationChangesNothing)
{
  struct TCase {
    int Error;
    const char *Message;
  };
  for (const TCase &Case :
       {TCase{ENOSPC, "Disk full"}, TCase{EDQUOT, "Disk full"}, TCase{EFBIG, "Stream write error"}}) {
    SCOPED_TRACE(std::strerror(Case.Error));
    const std::string FileName = MakeFile("f", Original);
    FailReservation(Case.Error);
    FailWriteAt(0, EIO); // a write would fail the test below
    try {
      ConvertFile(FileName, TConversionOptions{});
      ADD_FAILURE() << "no error";
    } catch (const Exception &Error) {
      EXPECT_STREQ(Error.what(), Case.Message);
    }
    EXPECT_FALSE(WriteFaultFired()) << "a byte was written";
    ResetFaults();
    EXPECT_EQ(Contents(FileName), Original);
  }
}

// A large file is converted in two parts written side by side; a fault in
// either part stops both, and the old bytes come back.
TEST_F(TWriteFaults, LargeFileFailedWriteInEitherPartPutsTheOldBytesBack)
{
  std::string Input;
  for (int Line = 0; Input.size() < (std::size_t{5} << 20); ++Line)
    Input += "\tline " + std::to_string(Line) + " =41=4 \n";
  const TConversionOptions Options{.UnWeb = true, .UnTab = true, .UnBlank = true};
  const std::string Expected = ConvertText(Input, Options);
  const std::string Good = MakeFile("good", Input);
  ConvertFile(Good, Options);
  EXPECT_TRUE(Contents(Good) == Expected);

  const auto Size = static_cast<std::int64_t>(Expected.size());
  for (const std::int64_t Offset : {std::int64_t{0}, Size / 4, Size / 2 + 4096, Size - 1}) {
    SCOPED_TRACE("fault at " + std::to_string(Offset));
    const std::string FileName = MakeFile("f", Input);
    const ino_t Before = Inode(FileName);
    FailWriteAt(Offset, EIO);
    EXPECT_THROW(ConvertFile(FileName, Options), EWriteError);
    EXPECT_TRUE(WriteFaultFired()) << "the fault was not reached";
    EXPECT_TRUE(Contents(FileName) == Input);
    EXPECT_EQ(Inode(FileName), Before);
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

} // namespace
