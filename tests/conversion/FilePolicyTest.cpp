// What ConvertFile decides about a file before it writes: files that are not
// text are refused untouched (unless forced), files whose conversion equals
// their bytes are not written, and a check writes nothing.
#include "Conversion.h"
#include "Errors.h"
#include "Sandbox.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

using namespace std::string_literals;

const TConversionOptions AllOptions{.UnWeb = true, .UnTab = true, .UnBlank = true};

struct TFileState {
  std::string Bytes;
  std::uint64_t Inode = 0;
  time_t Modified = 0;

  bool operator==(const TFileState &) const = default;
};

class TFilePolicyTest : public TSandbox {
protected:
  static TFileState StateOf(const std::string &FileName)
  {
    return {Contents(FileName), Inode(FileName), ModificationTime(FileName)};
  }
};

// Lines of text, multi-MiB so that the file is measured in two parts on two
// threads.
std::string LargeText()
{
  std::string Text;
  for (int Line = 0; Text.size() < (std::size_t{6} << 20); ++Line)
    Text += "line " + std::to_string(Line) + "\tof text =41 \n";
  return Text;
}

TEST_F(TFilePolicyTest, FilesThatAreNotTextAreRefusedUntouched)
{
  const std::string Large = LargeText();
  struct TCase {
    const char *Name;
    std::string Input;
    const char *Reason; // nullptr: converted as text
  };
  const TCase Cases[] = {
      {"UTF-16 LE with BOM", "\xFF\xFEh\0i\0\n\0"s, "UTF-16 byte-order mark"},
      {"UTF-16 BE with BOM", "\xFE\xFF\0h\0i\0\n"s, "UTF-16 byte-order mark"},
      {"UTF-32 LE with BOM", "\xFF\xFE\0\0h\0\0\0\n\0\0\0"s, "UTF-32 byte-order mark"},
      {"UTF-32 BE with BOM", "\0\0\xFE\xFF\0\0\0h\0\0\0\n"s, "UTF-32 byte-order mark"},
      {"UTF-16 BOM alone", "\xFF\xFE", "UTF-16 byte-order mark"},
      {"NUL at the first byte", "\0abc\n"s, "it holds NUL bytes"},
      {"NUL in the middle of a large file", Large.substr(0, Large.size() / 2) + '\0' + Large.substr(Large.size() / 2),
       "it holds NUL bytes"},
      {"NUL at the last byte of a large file", Large + '\0', "it holds NUL bytes"},
      {"PNG signature", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "it holds NUL bytes"},
      {"0x1A and bytes above 0x7F", "caf\xE9\x1A\n\xFF\xFE? no, not at the start\n", nullptr},
      {"UTF-8 BOM", "\xEF\xBB\xBFtext\t \n", nullptr},
      {"=00 decodes to a NUL", "a=00b\n", nullptr},
      {"large text", Large, nullptr},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f", Case.Input);
    ASSERT_TRUE(MakeOld(FileName));
    const TFileState Before = StateOf(FileName);
    const std::string Expected = ConvertText(Case.Input, AllOptions);
    if (Case.Reason == nullptr) {
      EXPECT_EQ(ConvertFile(FileName, AllOptions), TFileOutcome::Converted);
      EXPECT_TRUE(Contents(FileName) == Expected);
      continue;
    }
    for (const TFilePolicy &Policy : {TFilePolicy{}, TFilePolicy{.CheckOnly = true}}) {
      try {
        ConvertFile(FileName, AllOptions, Policy);
        ADD_FAILURE() << "not refused";
      } catch (const ENotText &Error) {
        EXPECT_EQ(Error.what(), "Not a text file ("s + Case.Reason + ")");
      }
      EXPECT_TRUE(StateOf(FileName) == Before);
    }
    // Forced, it is converted exactly as any other file.
    EXPECT_EQ(ConvertFile(FileName, AllOptions, TFilePolicy{.Force = true}), TFileOutcome::Converted);
    EXPECT_TRUE(Contents(FileName) == Expected);
  }
}

// A file already in its converted form keeps its bytes, time and inode, and
// counts as done; one that differs anywhere, even with the same length, is
// written. A check says which would change and writes nothing.
TEST_F(TFilePolicyTest, FilesAlreadyConvertedAreNotWritten)
{
  const std::string Large = ConvertText(LargeText(), AllOptions);
  struct TCase {
    const char *Name;
    std::string Input;
    TConversionOptions Options;
    bool Changes;
  };
  const TCase Cases[] = {
      {"empty", "", TConversionOptions{}, false},
      {"CR LF lines", "one\r\ntwo\r\n", TConversionOptions{}, false},
      {"CR LF lines, all options", "a b\r\nc\r\n", AllOptions, false},
      {"large, converted, two parts", Large, AllOptions, false},
      {"same length, other bytes", "\na\r", TConversionOptions{}, true},
      {"one change at the end of a large file", Large.substr(0, Large.size() - 2) + "\n\r", AllOptions, true},
      {"a TAB to expand", "a\tb\r\n", AllOptions, true},
      {"a TAB kept without UnTab", "a\tb\r\n", TConversionOptions{}, false},
      {"last line without its line end", "one\r\ntwo", TConversionOptions{}, true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f", Case.Input);
    ASSERT_TRUE(MakeOld(FileName));
    const TFileState Before = StateOf(FileName);

    EXPECT_EQ(ConvertFile(FileName, Case.Options, TFilePolicy{.CheckOnly = true}),
              Case.Changes ? TFileOutcome::WouldChange : TFileOutcome::Unchanged);
    EXPECT_TRUE(StateOf(FileName) == Before);

    EXPECT_EQ(ConvertFile(FileName, Case.Options), Case.Changes ? TFileOutcome::Converted : TFileOutcome::Unchanged);
    const TFileState After = StateOf(FileName);
    EXPECT_TRUE(After.Bytes == ConvertText(Case.Input, Case.Options));
    EXPECT_EQ(After.Inode, Before.Inode);
    EXPECT_EQ(After.Modified != Before.Modified, Case.Changes);
  }
}

// The window's hooks: Progress counts the bytes converted up to the file's
// size, from every piece of a large file; a Stop set before a file
// begins to change leaves it untouched, with no journal.
TEST_F(TFilePolicyTest, ProgressCountsTheRewriteAndAStopLeavesTheFileUntouched)
{
  for (const std::string &Input : {"a\tb\n"s, LargeText()}) {
    SCOPED_TRACE(Input.size());
    const std::string FileName = MakeFile("f", Input);
    ASSERT_TRUE(MakeOld(FileName));
    const TFileState Before = StateOf(FileName);

    std::atomic<bool> Stop = true;
    EXPECT_EQ(ConvertFile(FileName, AllOptions, TFilePolicy{.Stop = &Stop}), TFileOutcome::Stopped);
    EXPECT_TRUE(StateOf(FileName) == Before);
    for (const auto &Entry : std::filesystem::directory_iterator(FFolder))
      EXPECT_EQ(Entry.path().filename(), "f");

    std::mutex Lock;
    std::uint64_t Calls = 0;
    std::uint64_t Largest = 0;
    std::uint64_t Length = 0;
    TFilePolicy Policy;
    Policy.Progress = [&](TProgressPhase, std::uint64_t Written, std::uint64_t Whole) {
      const std::lock_guard Guard(Lock);
      ++Calls;
      Largest = std::max(Largest, Written);
      Length = Whole;
    };
    Stop = false;
    Policy.Stop = &Stop;
    EXPECT_EQ(ConvertFile(FileName, AllOptions, Policy), TFileOutcome::Converted);
    const std::string Expected = ConvertText(Input, AllOptions);
    EXPECT_TRUE(Contents(FileName) == Expected);
    EXPECT_GE(Calls, 1u);
    EXPECT_EQ(Largest, Input.size());
    EXPECT_EQ(Length, Input.size());
  }
}

} // namespace
