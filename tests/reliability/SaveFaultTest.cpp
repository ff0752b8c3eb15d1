// Faults of the two writes that replace a user's bytes, the settings file's
// save and a conversion, injected at the create, at the reservation, at chosen
// offsets of the write and at the final truncation, and a real file-size
// limit. After each the file holds exactly its old bytes, or exactly its new
// ones where the write completed, and the error is the one the user is shown.
// (The conversion's I/O error at the write, its failed truncation and its
// reservation faults are covered by tests/conversion/FaultTest.cpp.)
#include "Conversion.h"
#include "Errors.h"
#include "Reliability.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using TSaveFaults = TReliability;

// One of the writes under test: a file's bytes before and after a save that
// succeeds, the save itself, and what a failed write shows.
struct TTarget {
  std::string Name;
  std::string Old;
  std::string New;
  std::function<void(const std::string &FileName)> Save;
  bool IsSettings = false;
};

TSettings NewValues(std::string InitDir)
{
  TSettings Values;
  Values.TabSize = 4;
  Values.UnTab = true;
  Values.UnWeb = true;
  Values.UnBlank = true;
  Values.InitDir = std::move(InitDir);
  Values.FilterIndex = 2;
  return Values;
}

std::string SettingsText(const std::string &End, const std::string &Values)
{
  return "; Ketra" + End + "[Window]" + End + "Left=10" + End + "[Settings]" + End + Values + "[Recent]" + End +
         "File1=/tmp/a.txt" + End;
}

std::vector<TTarget> Targets()
{
  const auto SaveSettings = [](std::string InitDir) {
    return [InitDir](const std::string &FileName) { WriteSettings(FileName, NewValues(InitDir)); };
  };
  const TConversionOptions All{.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 4};
  const auto Convert = [All](const std::string &FileName) { ConvertFile(FileName, All); };
  const std::string Growing = "\tone=41 \n\ntwo\tx\nthree=\n";
  const std::string Shrinking = "one  \t\n\n\n\n\n\n\n\n\ntwo\t \t\n\n\n\n\n\n\n\n";
  return {
      {"settings that grow",
       SettingsText("\n", "TabSize=8\nUnTab=0\nUnWeb=0\nUnBlank=0\nInitDir=/home/u/\nFiltInd=0\nFstTm=1\n"),
       SettingsText("\n",
                    "TabSize=4\nUnTab=1\nUnWeb=1\nUnBlank=1\nInitDir=/home/u/letters/2024/\nFiltInd=2\nFstTm=0\n"),
       SaveSettings("/home/u/letters/2024/"), true},
      {"settings that shrink",
       SettingsText("\r\n", "TabSize=8\r\nUnTab=0\r\nUnWeb=0\r\nUnBlank=0\r\nInitDir=/home/u/letters/2024/"
                            "drafts/\r\nFiltInd=0\r\nFstTm=1\r\n"),
       SettingsText("\r\n", "TabSize=4\r\nUnTab=1\r\nUnWeb=1\r\nUnBlank=1\r\nInitDir=/h/\r\nFiltInd=2\r\nFstTm=0\r\n"),
       SaveSettings("/h/"), true},
      {"conversion that grows", Growing, ConvertText(Growing, All), Convert, false},
      {"conversion that shrinks", Shrinking, ConvertText(Shrinking, All), Convert, false},
  };
}

// What the user is shown when the write of Target to FileName fails with the
// system error Error: a conversion says so for a full disk.
std::string WriteFailure(const TTarget &Target, const std::string &FileName, int Error)
{
  if (Target.IsSettings)
    return "Unable to write to " + FileName;
  return Error == ENOSPC || Error == EDQUOT ? "Disk full" : "Stream write error";
}

TEST_F(TSaveFaults, TargetsReallyGrowAndShrink)
{
  for (const TTarget &Target : Targets()) {
    SCOPED_TRACE(Target.Name);
    const bool Grows = Target.Name.find("grow") != std::string::npos;
    EXPECT_EQ(Grows, Target.New.size() > Target.Old.size());
    const std::string FileName = MakeFile("f", Target.Old);
    Target.Save(FileName);
    EXPECT_EQ(Contents(FileName), Target.New);
  }
}

// A write fails at its first byte, its second, its middle or its last, with
// and without a reservation before it; a fault one byte past the end is never
// reached and the save completes.
TEST_F(TSaveFaults, FailedWriteAtAnyOffsetLeavesTheOldBytes)
{
  for (const TTarget &Target : Targets()) {
    const auto Size = static_cast<std::int64_t>(Target.New.size());
    for (const int Error : {EIO, ENOSPC, EFBIG, EDQUOT}) {
      if (!Target.IsSettings && Error == EIO)
        continue;
      for (const int ReserveError : {0, EOPNOTSUPP}) {
        for (const std::int64_t Offset : {std::int64_t{0}, std::int64_t{1}, Size / 2, Size - 1, Size}) {
          SCOPED_TRACE(Target.Name + ", " + std::strerror(Error) + " at " + std::to_string(Offset) +
                       (ReserveError != 0 ? ", no reservation" : ""));
          const std::string FileName = MakeFile("f", Target.Old);
          const ino_t Before = Inode(FileName);
          FailReservation(ReserveError);
          FailWriteAt(Offset, Error);
          const std::string Message = ErrorOf([&] { Target.Save(FileName); });
          const bool Reached = Offset < Size;
          EXPECT_EQ(WriteFaultFired(), Reached);
          ResetFaults();
          EXPECT_EQ(Message, Reached ? WriteFailure(Target, FileName, Error) : "no error");
          EXPECT_EQ(Contents(FileName), Reached ? Target.Old : Target.New);
          EXPECT_EQ(Inode(FileName), Before);
        }
      }
    }
  }
}

// The open for writing fails: nothing is written, and a settings file that
// did not exist still does not. (A conversion has no open for writing of its
// own: it writes through the one open of the file that it read.)
TEST_F(TSaveFaults, FailedCreateChangesNothing)
{
  struct TError {
    int Number;
    const char *Text;
  };
  const TError Errors[] = {{EIO, "Input/output error"},     {ENOSPC, "No space left on device"},
                           {EDQUOT, "Disk quota exceeded"}, {EMFILE, "Too many open files"},
                           {EACCES, "Permission denied"},   {EROFS, "Read-only file system"}};
  for (const TTarget &Target : Targets()) {
    if (!Target.IsSettings)
      continue;
    for (const TError &Error : Errors) {
      SCOPED_TRACE(Target.Name + ", " + Error.Text);
      const std::string FileName = MakeFile("f", Target.Old);
      FailOpenForWriting(FileName, Error.Number);
      const std::string Message = ErrorOf([&] { Target.Save(FileName); });
      ResetFaults();
      EXPECT_EQ(Message, Target.IsSettings ? "Unable to write to " + FileName
                                           : "Cannot create file \"" + FileName + "\". " + Error.Text);
      EXPECT_EQ(Contents(FileName), Target.Old);

      if (Target.IsSettings) {
        const std::string Missing = Path("missing.INI");
        FailOpenForWriting(Missing, Error.Number);
        EXPECT_EQ(ErrorOf([&] { Target.Save(Missing); }), "Unable to write to " + Missing);
        EXPECT_FALSE(std::filesystem::exists(Missing));
      }
    }
  }
}

// A first save (no file yet) that fails at its write leaves no file behind.
TEST_F(TSaveFaults, FailedFirstSettingsSaveLeavesNoFile)
{
  const std::string FileName = Path("Ketra.INI");
  for (const int ReserveError : {0, EOPNOTSUPP}) {
    for (const std::int64_t Offset : {0, 40}) {
      SCOPED_TRACE("fault at " + std::to_string(Offset) + (ReserveError != 0 ? ", no reservation" : ""));
      FailReservation(ReserveError);
      FailWriteAt(Offset, ENOSPC);
      EXPECT_EQ(ErrorOf([&] { WriteSettings(FileName, NewValues("/home/u/")); }), "Unable to write to " + FileName);
      EXPECT_TRUE(WriteFaultFired());
      ResetFaults();
      EXPECT_FALSE(std::filesystem::exists(FileName));
    }
  }
}

TEST_F(TSaveFaults, SettingsFullDiskAtTheReservationChangesNothing)
{
  const TTarget Target = Targets().front();
  for (const int Error : {ENOSPC, EDQUOT, EFBIG, EIO}) {
    SCOPED_TRACE(std::strerror(Error));
    const std::string FileName = MakeFile("f", Target.Old);
    FailReservation(Error);
    FailWriteAt(0, EIO); // any write would show below
    EXPECT_EQ(ErrorOf([&] { Target.Save(FileName); }), WriteFailure(Target, FileName, Error));
    EXPECT_FALSE(WriteFaultFired()) << "a byte was written";
    ResetFaults();
    EXPECT_EQ(Contents(FileName), Target.Old);
  }
}

// The truncation that ends every save of a settings file (a shrinking one
// needs it to drop its old tail; a growing one to drop an unused reservation).
TEST_F(TSaveFaults, SettingsFailedTruncationLeavesTheOldBytes)
{
  for (const TTarget &Target : Targets()) {
    if (!Target.IsSettings)
      continue;
    for (const int Error : {EIO, EPERM}) {
      SCOPED_TRACE(Target.Name + ", " + std::strerror(Error));
      const std::string FileName = MakeFile("f", Target.Old);
      FailTruncation(Error);
      EXPECT_EQ(ErrorOf([&] { Target.Save(FileName); }), WriteFailure(Target, FileName, Error));
      ResetFaults();
      EXPECT_EQ(Contents(FileName), Target.Old);
    }
  }
}

// A real file-size limit, in a child that ignores SIGXFSZ as the programs do:
// with a reservation it is met before a byte changes, without one in the
// middle of the write.
TEST_F(TSaveFaults, SettingsFileSizeLimitLeavesTheOldBytes)
{
  const TTarget Target = Targets().front();
  ASSERT_GT(Target.New.size(), Target.Old.size() + 4);
  for (const int ReserveError : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(ReserveError != 0 ? "no reservation" : "reservation");
    const std::string FileName = MakeFile("f", Target.Old);
    const ino_t Before = Inode(FileName);
    const std::string Message = InChild([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlim_t Limit = Target.Old.size() + 4;
      const rlimit Limits{Limit, Limit};
      if (::setrlimit(RLIMIT_FSIZE, &Limits) != 0)
        return std::string("no limit");
      FailReservation(ReserveError);
      return ErrorOf([&] { Target.Save(FileName); });
    });
    EXPECT_EQ(Message, WriteFailure(Target, FileName, EFBIG));
    EXPECT_EQ(Contents(FileName), Target.Old);
    EXPECT_EQ(Inode(FileName), Before);
  }
}

} // namespace
