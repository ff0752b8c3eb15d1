/*
 * Checks loading and saving of the settings by comparing real files in a sandbox folder. A test
 * typically puts a text in place, loads it with ReadSettings on top of given defaults, saves with
 * WriteSettings and compares the bytes or loads again. Loading falls back to defaults when the
 * file or a usable number is missing, whereas a save that cannot be done throws EIniFileException.
 * FirstTime ties the two together: it is true without a file, and a save stores it as 0.
 */
#include "Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "IniFile.h"
#include "Sandbox.h"

namespace {

// A new file has the system's line ends: CR LF on Windows, as its profile
// functions write.
#ifdef _WIN32
const char FirstSave[] =
    "[Settings]\r\nTabSize=8\r\nUnTab=0\r\nUnWeb=0\r\nUnBlank=0\r\nInitDir=\r\nFiltInd=0\r\nFstTm=0\r\n";
#else
// The section line and seven keys, in the order a save adds them to an empty file. The other
// values are those of a default TSettings, but FstTm is 0 although the settings saved had
// FirstTime true.
const char FirstSave[] = "[Settings]\nTabSize=8\nUnTab=0\nUnWeb=0\nUnBlank=0\nInitDir=\nFiltInd=0\nFstTm=0\n";
#endif

// A field added to TSettings must be added here as well, or the tests that compare whole settings
// will not notice its loss. GoogleTest's templates do not look into an unnamed namespace for
// operators, so these tests write EXPECT_TRUE(A == B) instead of EXPECT_EQ.
bool operator==(const TSettings &A, const TSettings &B)
{
  return A.TabSize == B.TabSize && A.UnTab == B.UnTab && A.UnWeb == B.UnWeb && A.UnBlank == B.UnBlank &&
         A.InitDir == B.InitDir && A.FilterIndex == B.FilterIndex && A.FirstTime == B.FirstTime;
}

class SettingsFile : public TSandbox {
protected:
  static constexpr std::string_view IniLeaf = "ketra.INI";
  // Gives the full path that the settings functions need, while MakeFile takes the bare IniLeaf.
  // The file does not exist until a test or a save makes it.
  std::string IniName() const { return Path(IniLeaf); }
};

TEST_F(SettingsFile, MissingFileGivesTheDefaultsAndFirstTime)
{
  // These values differ from those of a plain TSettings, so a reader that ignored the defaults
  // passed in would be caught.
  TSettings Defaults;
  Defaults.TabSize = 5;
  Defaults.UnWeb = true;
  Defaults.InitDir = "/data/";
  Defaults.FilterIndex = 2;
  TSettings Expected = Defaults;
  Expected.FirstTime = true;
  EXPECT_TRUE(ReadSettings(IniName(), Defaults) == Expected);
}

TEST_F(SettingsFile, FirstSaveWritesTheEightLines)
{
  const TSettings Loaded = ReadSettings(IniName(), TSettings{});
  EXPECT_TRUE(Loaded.FirstTime);
  WriteSettings(IniName(), Loaded);
  EXPECT_EQ(Contents(IniName()), FirstSave);
  EXPECT_FALSE(ReadSettings(IniName(), TSettings{}).FirstTime);
}

TEST_F(SettingsFile, ReadsKeysRegardlessOfCaseAndSpacing)
{
  MakeFile(IniLeaf, "[SETTINGS]\r\n"
                    " tabsize = 4\r\n"
                    "UNTAB=1\r\n"
                    "unweb=0\r\n"
                    "UnBlank = $FF\r\n"
                    "initdir = \" /home/u/my docs/\" \r\n"
                    "filtind=-3\r\n"
                    "fsttm=0\r\n");
  TSettings Defaults;
  // Set to true so that the file's "unweb=0" has something to override; with a default of false
  // the check would pass even if the key were never found.
  Defaults.UnWeb = true;
  const TSettings S = ReadSettings(IniName(), Defaults);
  EXPECT_EQ(S.TabSize, 4);
  EXPECT_TRUE(S.UnTab);
  EXPECT_FALSE(S.UnWeb);
  EXPECT_TRUE(S.UnBlank);
  // The quotes go and the space inside them stays, while the spaces outside the quotes are
  // trimmed.
  EXPECT_EQ(S.InitDir, " /home/u/my docs/");
  EXPECT_EQ(S.FilterIndex, -3);
  EXPECT_FALSE(S.FirstTime);
}

TEST_F(SettingsFile, IntegerAndFlagTextsThatDoNotConvertGiveTheDefault)
{
  // One text is stored under three keys, so each row shows it as a number and as two flags with
  // opposite defaults. Any nonzero number makes a flag true: "-1" gives true, while "12abc" does
  // not convert and leaves 8, false and true.
  struct TCase {
    const char *Text;
    std::int32_t TabSize; // read with default 8
    bool UnTab;           // read with default false
    bool FirstTime;       // read with default true
  };
  // "$FFFFFFFF" fits 32 bits and wraps to -1, but decimal 2147483648 is out of range and gives the
  // default. The lowest value is written as a subtraction because 2147483648 does not fit an int.
  const TCase Cases[] = {
      {"0x10", 16, true, true},       {"$10", 16, true, true},
      {"x10", 16, true, true},        {"  16", 16, true, true},
      {"+7", 7, true, true},          {"12abc", 8, false, true},
      {"1e3", 8, false, true},        {"", 8, false, true},
      {"2147483648", 8, false, true}, {"-2147483648", -2147483647 - 1, true, true},
      {"$FFFFFFFF", -1, true, true},  {"$100000000", 8, false, true},
      {"2", 2, true, true},           {"-1", -1, true, true},
      {"$FF", 255, true, true},       {"true", 8, false, true},
      {"yes", 8, false, true},        {"0", 0, false, false},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(std::string("text \"") + C.Text + "\"");
    const std::string V = C.Text;
    MakeFile(IniLeaf, "[Settings]\nTabSize=" + V + "\nUnTab=" + V + "\nFstTm=" + V + "\n");
    const TSettings S = ReadSettings(IniName(), TSettings{});
    EXPECT_EQ(S.TabSize, C.TabSize);
    EXPECT_EQ(S.UnTab, C.UnTab);
    EXPECT_EQ(S.FirstTime, C.FirstTime);
  }
}

TEST_F(SettingsFile, SaveKeepsOtherKeysSectionsCommentsAndLineEnds)
{
  MakeFile(IniLeaf, "; Ketra settings\r\n"
                    "[Window]\r\n"
                    "Left=10\r\n"
                    "\r\n"
                    "[settings]\r\n"
                    "UnTab = 2\r\n"
                    "Extra=keep me\r\n"
                    "FstTm=1\r\n"
                    "\r\n"
                    "; about the last section\r\n"
                    "[Last]\r\n"
                    "K=v\r\n");
  // "UnTab = 2" loads as true, and the save below writes it back as 1, so the original number is
  // not kept.
  TSettings S = ReadSettings(IniName(), TSettings{});
  EXPECT_TRUE(S.UnTab);
  EXPECT_TRUE(S.FirstTime);
  S.InitDir = "/home/u/";
  WriteSettings(IniName(), S);
  // An existing key keeps its text up to the "=", which turns "UnTab = 2" into "UnTab =1". Missing
  // keys follow the section's last key, before the blank line and the comment, and "[settings]" is
  // reused because section names ignore case.
  EXPECT_EQ(Contents(IniName()), "; Ketra settings\r\n"
                                 "[Window]\r\n"
                                 "Left=10\r\n"
                                 "\r\n"
                                 "[settings]\r\n"
                                 "UnTab =1\r\n"
                                 "Extra=keep me\r\n"
                                 "FstTm=0\r\n"
                                 "TabSize=8\r\n"
                                 "UnWeb=0\r\n"
                                 "UnBlank=0\r\n"
                                 "InitDir=/home/u/\r\n"
                                 "FiltInd=0\r\n"
                                 "\r\n"
                                 "; about the last section\r\n"
                                 "[Last]\r\n"
                                 "K=v\r\n");
}

TEST_F(SettingsFile, WhatIsSavedLoadsBack)
{
  TSettings S;
  S.TabSize = -40;
  S.UnTab = true;
  S.UnBlank = true;
  // The outer spaces would be trimmed on loading unless the writer put quotes around the value;
  // the inner quotes must survive as they are.
  S.InitDir = " /odd 'folder'/ ";
  S.FilterIndex = 3;
  WriteSettings(IniName(), S);
  TSettings Expected = S;
  // The one field that need not come back as it was, since a save marks the first time as over.
  Expected.FirstTime = false;
  EXPECT_TRUE(ReadSettings(IniName(), TSettings{}) == Expected);
}

TEST_F(SettingsFile, ReadOnlyFileLoadsThenRefusesTheSaveUnchanged)
{
  const std::string Before = "[Settings]\nTabSize=12\nUnWeb=1\nFstTm=0\n";
  MakeFile(IniLeaf, Before);
  // No write permission bit at all: refused by the writer also for root.
  ASSERT_TRUE(MakeReadOnly(IniName()));

  const TSettings S = ReadSettings(IniName(), TSettings{});
  EXPECT_EQ(S.TabSize, 12);
  EXPECT_TRUE(S.UnWeb);
  EXPECT_FALSE(S.FirstTime);

  // Caught by hand rather than with EXPECT_THROW, because the message shown to the user is checked
  // too.
  try {
    WriteSettings(IniName(), S);
    FAIL() << "the save succeeded";
  } catch (const EIniFileException &E) {
    EXPECT_STREQ(E.what(), ("Unable to write to " + IniName()).c_str());
  }
  EXPECT_EQ(Contents(IniName()), Before);
}

TEST_F(SettingsFile, SaveThatCannotReachTheFileRaisesTheMessage)
{
  // Cases that fail also for root: a folder where the file should be, and a
  // regular file where a folder should be created.
  std::filesystem::create_directory(Path("folder.INI"));
  MakeFile("plain", "x");
  // In the second name "plain" is a regular file, so the folder "ketra" cannot be made below it.
  const std::string Names[] = {Path("folder.INI"), Path("plain/ketra/ketra.INI")};
  for (const std::string &Name : Names) {
    SCOPED_TRACE(Name);
    try {
      WriteSettings(Name, TSettings{});
      FAIL() << "the save succeeded";
    } catch (const EIniFileException &E) {
      EXPECT_STREQ(E.what(), ("Unable to write to " + ShownName(Name)).c_str());
    }
  }
  EXPECT_EQ(Contents(Path("plain")), "x");
}

TEST_F(SettingsFile, FifoAtTheSettingsPathNeitherHangsNorIsWritten)
{
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFO in a folder";
#else
  // A plain open of a FIFO waits until the other end is opened, which never happens here, so a
  // careless read or write would hang the test.
  ASSERT_EQ(::mkfifo(IniName().c_str(), 0666), 0);
#endif
  // The FIFO counts as a missing file when loading, but the save has to refuse it rather than
  // write into it.
  EXPECT_TRUE(ReadSettings(IniName(), TSettings{}).FirstTime);
  EXPECT_THROW(WriteSettings(IniName(), TSettings{}), EIniFileException);
}

TEST_F(SettingsFile, FirstSaveCreatesTheConfigFolder)
{
  // Neither "config" nor "ketra" exists yet, so the save must create two levels of folders.
  const std::string Name = Path("config/ketra/ketra.INI");
  EXPECT_TRUE(ReadSettings(Name, TSettings{}).FirstTime);
  WriteSettings(Name, TSettings{});
  EXPECT_EQ(Contents(Name), FirstSave);
}

} // namespace
