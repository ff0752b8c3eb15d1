// Faults of the settings file's own reads and writes, through the file
// layer's seam on every platform: the file on the disk keeps its old bytes
// (or, where the new ones are all there, those), a first save leaves
// nothing behind, a file that could not be read is never saved over, and the
// user is told. (The faults that only the system calls themselves can show,
// POSIX only, are in tests/reliability/SaveFaultTest.cpp.)
#include "IniFile.h"
#include "Sandbox.h"
#include "SeamFaults.h"
#include "Settings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Settings lines and more than one read's worth (16 KiB) of the user's own.
std::string OldBytes()
{
  std::string Bytes = "; the user's own "
                      "notes\n[Settings]\nTabSize=12\nUnWeb=1\nInitDir=/an/old/place/with/a/long/name/that/the/new/"
                      "settings/do/not/keep/at/all/\nFstTm=0\n";
  while (Bytes.size() < 40000)
    Bytes += "; a line of notes the user keeps in the settings file\n";
  return Bytes;
}

TSettings NewValues()
{
  TSettings Values;
  Values.TabSize = 3;
  Values.InitDir = "/n/";
  return Values;
}

class TSettingsFaults : public TSandbox {
protected:
  void TearDown() override
  {
    ResetSeamFaults();
    TSandbox::TearDown();
  }

  // The message of the save, "" when there is none.
  static std::string SaveMessage(const std::string &Name)
  {
    try {
      WriteSettings(Name, NewValues());
    } catch (const EIniFileException &Error) {
      return Error.what();
    }
    return "";
  }
};

TEST_F(TSettingsFaults, ASaveOverTheFileLeavesItsOldBytesOrTheNewOnes)
{
  struct TCase {
    const char *Name;
    TSeamFault Fault;
    bool NewBytesStay; // the new bytes are all written when the fault comes
  };
  const TCase Cases[] = {
      // The load: a file that could not be read whole is not saved over.
      {"its open for the load is refused", {.Call = TFileCall::Open, .Error = AccessDenied}, false},
      {"its first read fails", {.Call = TFileCall::ReadAt, .Error = IoFault}, false},
      {"a later read fails", {.Call = TFileCall::ReadAt, .Count = 2, .Error = IoFault}, false},
      {"its status cannot be read at the load", {.Call = TFileCall::StatusOf, .Error = IoFault}, false},
      // The save.
      {"its open for the save is refused", {.Call = TFileCall::Open, .Count = 2, .Error = AccessDenied}, false},
      {"a write goes halfway, then fails", {.Call = TFileCall::WriteAt, .Error = IoFault, .AtOffset = 20000}, false},
      {"the disk is full at a write", {.Call = TFileCall::WriteAt, .Error = DiskFull, .AtOffset = 5}, false},
      {"the cut to the new length fails", {.Call = TFileCall::SetLength, .Error = IoFault}, false},
      {"the close reports a delayed write error", {.Call = TFileCall::Close, .Count = 2, .Error = IoFault}, true},
  };
  const std::string Old = OldBytes();
  const std::string Model = MakeFile("model.ini", Old);
  WriteSettings(Model, NewValues());
  const std::string New = Contents(Model);
  ASSERT_LT(New.size(), Old.size()) << "the cut is not reached";
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Name = MakeFile("ketra.ini", Old);
    ArmSeamFault(Case.Fault);
    const std::string Message = SaveMessage(Name);
    const bool Fired = SeamFaultFired();
    ResetSeamFaults();
    EXPECT_TRUE(Fired) << "the fault was not reached";
    EXPECT_EQ(Message, "Unable to write to " + ShownName(Name));
    EXPECT_TRUE(Contents(Name) == (Case.NewBytesStay ? New : Old)) << "the settings file is half-written";
  }
}

TEST_F(TSettingsFaults, AFailedFirstSaveLeavesNoFile)
{
  struct TCase {
    const char *Name;
    TSeamFault Fault;
  };
  const TCase Cases[] = {
      {"its folder cannot be made", {.Call = TFileCall::MakeFolder, .Error = AccessDenied}},
      {"the folder above it cannot be made", {.Call = TFileCall::MakeFolder, .Count = 2, .Error = AccessDenied}},
      {"its creation is refused", {.Call = TFileCall::Open, .Count = 2, .Error = AccessDenied}},
      {"its first write fails", {.Call = TFileCall::WriteAt, .Error = IoFault}},
      {"a write meets a full disk", {.Call = TFileCall::WriteAt, .Error = DiskFull, .AtOffset = 10}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::filesystem::remove_all(PathOf(Path("config")));
    const std::string Name = Path("config/ketra/ketra.ini");
    ArmSeamFault(Case.Fault);
    const std::string Message = SaveMessage(Name);
    const bool Fired = SeamFaultFired();
    ResetSeamFaults();
    EXPECT_TRUE(Fired) << "the fault was not reached";
    EXPECT_EQ(Message, "Unable to write to " + ShownName(Name));
    EXPECT_FALSE(std::filesystem::exists(FilePathOf(Name))) << "a first save left a file";
  }
}

} // namespace
