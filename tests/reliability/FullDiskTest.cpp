// Real faults of a real file system: a small tmpfs mounted for the test,
// filled to the last page, or remounted read-only. Mounting needs root (CI
// runs as root); the tests skip, saying why, where it is not permitted.
#include "Conversion.h"
#include "Errors.h"
#include "Reliability.h"
#include "RunProgram.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace {

class TMountedDisk : public TReliability {
protected:
  void SetUp() override
  {
    TReliability::SetUp();
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a file system needs root";
    FMount = Path("disk");
    ASSERT_EQ(::mkdir(FMount.c_str(), 0755), 0);
    if (::mount("ketra-test", FMount.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    FMounted = true;
  }

  // Unmounts also after a failed test, before the sandbox goes.
  void TearDown() override
  {
    if (FMounted)
      ::umount2(FMount.c_str(), MNT_DETACH);
    TReliability::TearDown();
  }

  std::string OnDisk(std::string_view Name) const { return FMount + "/" + std::string(Name); }

  // Writes a filler file until the disk has not a page left.
  void FillDisk() const
  {
    const int Handle = ::open(OnDisk("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(Handle, 0);
    const std::string Block(4096, 'f');
    ssize_t Written = 0;
    while ((Written = ::write(Handle, Block.data(), Block.size())) > 0) {
    }
    const int Error = errno;
    ::close(Handle);
    ASSERT_EQ(Written, -1);
    ASSERT_EQ(Error, ENOSPC);
  }

  void FreeDisk() const { ASSERT_EQ(::unlink(OnDisk("filler").c_str()), 0); }

  void RemountReadOnly() const
  {
    ASSERT_EQ(::mount(nullptr, FMount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
  }

  std::string FMount;
  bool FMounted = false;
};

// A file exactly 64 pages long whose conversion needs 32 pages more.
std::string PageAlignedText()
{
  std::string Text;
  for (int Line = 0; Line < 64 * 4096 / 2; ++Line)
    Text += "a\n";
  return Text;
}

// A settings file that ends a few bytes short of a page, so that a save that
// adds the settings needs a second page.
std::string NearlyAPage()
{
  std::string Text = "[Other]\n";
  while (Text.size() < 4096 - 24)
    Text += "; pad\n";
  return Text;
}

TEST_F(TMountedDisk, ConversionThatOutgrowsAFullDiskChangesNothing)
{
  const std::string Input = PageAlignedText();
  const std::string Target = OnDisk("text");
  std::ofstream(Target, std::ios::binary) << Input;
  FillDisk();
  for (const int ReserveError : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(ReserveError != 0 ? "no reservation: the write meets the full disk" : "reservation");
    const ino_t Before = Inode(Target);
    FailReservation(ReserveError);
    EXPECT_EQ(ErrorOf([&] { ConvertFile(Target, TConversionOptions{}); }), "Disk full");
    ResetFaults();
    EXPECT_TRUE(Contents(Target) == Input);
    EXPECT_EQ(Inode(Target), Before);
  }

  const TProgramRun Run = RunProgram(KETRA_CLI, {Target});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Err, "ketra-cli: " + Target + ": Disk full.\n");
  EXPECT_TRUE(Contents(Target) == Input);

  FreeDisk();
  ConvertFile(Target, TConversionOptions{});
  EXPECT_TRUE(Contents(Target) == ConvertText(Input, TConversionOptions{}));
}

// A file that takes more than half of the disk: its journal does not fit,
// and gives its pages back before the old bytes go to memory, so that the
// conversion, which needs some of them to grow, still fits.
TEST_F(TMountedDisk, JournalThatDoesNotFitLeavesRoomForTheConversionInMemory)
{
  // 140 of the disk's 256 pages; converted, 210.
  std::string Input;
  while (Input.size() < 140 * 4096)
    Input += "a\n";
  const std::string Target = OnDisk("text");
  std::ofstream(Target, std::ios::binary) << Input;
  const ino_t Before = Inode(Target);
  EXPECT_EQ(ErrorOf([&] { ConvertFile(Target, TConversionOptions{}); }), "no error");
  EXPECT_TRUE(Contents(Target) == ConvertText(Input, TConversionOptions{}));
  EXPECT_EQ(Inode(Target), Before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FMount), {}), 1);
}

TEST_F(TMountedDisk, SettingsSaveOnAFullDiskChangesNothing)
{
  const std::string IniName = OnDisk("Ketra.INI");
  const std::string Old = NearlyAPage();
  std::ofstream(IniName, std::ios::binary) << Old;
  TSettings Values;
  Values.TabSize = 3;
  Values.InitDir = "/home/u/";
  FillDisk();
  for (const int ReserveError : {0, EOPNOTSUPP}) {
    SCOPED_TRACE(ReserveError != 0 ? "no reservation" : "reservation");
    FailReservation(ReserveError);
    EXPECT_EQ(ErrorOf([&] { WriteSettings(IniName, Values); }), "Unable to write to " + IniName);
    ResetFaults();
    EXPECT_EQ(Contents(IniName), Old);

    const std::string Missing = OnDisk("New.INI");
    EXPECT_EQ(ErrorOf([&] { WriteSettings(Missing, Values); }), "Unable to write to " + Missing);
    EXPECT_FALSE(std::filesystem::exists(Missing));
  }

  FreeDisk();
  WriteSettings(IniName, Values);
  EXPECT_TRUE(Contents(IniName).starts_with(Old));
  Values.FirstTime = false;
  EXPECT_TRUE(SameSettings(ReadSettings(IniName, TSettings{}), Values));
}

TEST_F(TMountedDisk, ReadOnlyMountRefusesEveryWrite)
{
  const std::string Text = OnDisk("text");
  const std::string IniName = OnDisk("Ketra.INI");
  const std::string Ini = "[Settings]\nTabSize=5\nUnTab=1\n";
  std::ofstream(Text, std::ios::binary) << "one\ntwo\n";
  std::ofstream(IniName, std::ios::binary) << Ini;
  RemountReadOnly();

  EXPECT_EQ(ErrorOf([&] { ConvertFile(Text, TConversionOptions{}); }), "File access denied (read-only file system)");
  const TProgramRun Run = RunProgram(KETRA_CLI, {"--unblank", Text});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Err, "ketra-cli: " + Text + ": File access denied (read-only file system)\n");
  EXPECT_EQ(Contents(Text), "one\ntwo\n");

  TSettings Loaded = ReadSettings(IniName, TSettings{});
  EXPECT_EQ(Loaded.TabSize, 5);
  EXPECT_TRUE(Loaded.UnTab);
  EXPECT_EQ(ErrorOf([&] { WriteSettings(IniName, Loaded); }), "Unable to write to " + IniName);
  EXPECT_EQ(Contents(IniName), Ini);
  const std::string Missing = OnDisk("New.INI");
  EXPECT_EQ(ErrorOf([&] { WriteSettings(Missing, Loaded); }), "Unable to write to " + Missing);
  EXPECT_FALSE(std::filesystem::exists(Missing));
}

} // namespace
