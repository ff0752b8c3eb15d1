// What ConvertFile decides about a file before it writes: files that are not
// text are refused untouched (unless forced), files whose conversion equals
// their bytes are not written, and a check writes nothing.
#include "Conversion.h"
#include "Errors.h"
#include "Sandbox.h"
#include "SeamFaults.h"

#ifndef _WIN32
#include <sys/xattr.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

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
  void TearDown() override
  {
    ResetSeamFaults();
    TSandbox::TearDown();
  }

  static TFileState StateOf(const std::string &FileName)
  {
    return {Contents(FileName), Inode(FileName), ModificationTime(FileName)};
  }

  // The names in the folder: a journal left behind shows here.
  std::vector<std::string> Names() const
  {
    std::vector<std::string> Found;
    for (const auto &Entry : std::filesystem::directory_iterator(FFolder))
      Found.push_back(NameOf(Entry.path().filename()));
    std::sort(Found.begin(), Found.end());
    return Found;
  }

  // Whether FileName carries the mark that names its journal (never on
  // Windows).
  static bool HasMark([[maybe_unused]] const std::string &FileName)
  {
#ifdef _WIN32
    return false;
#else
    return ::getxattr(FileName.c_str(), "user.ketra.journal", nullptr, 0) >= 0;
#endif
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

// Count bytes of a fixed pseudo-random sequence without NUL bytes, as a small
// compressed or encrypted file that holds none looks.
std::string RandomBytes(std::size_t Count)
{
  std::string Bytes;
  std::uint32_t State = 12345;
  while (Bytes.size() < Count) {
    State = State * 1664525u + 1013904223u;
    if (const auto Byte = static_cast<char>(State >> 24); Byte != '\0')
      Bytes += Byte;
  }
  return Bytes;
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
      {"UTF-16 LE with BOM and an odd number of bytes", "\xFF\xFEh\0i\0\n"s,
       "UTF-16 byte-order mark, but an odd number of bytes: damaged"},
      {"UTF-16 BE with BOM and an odd number of bytes", "\xFE\xFF\0h\0i\0\n\0"s,
       "UTF-16 byte-order mark, but an odd number of bytes: damaged"},
      {"UTF-32 LE with BOM", "\xFF\xFE\0\0h\0\0\0\n\0\0\0"s, "UTF-32 byte-order mark"},
      {"UTF-32 BE with BOM", "\0\0\xFE\xFF\0\0\0h\0\0\0\n"s, "UTF-32 byte-order mark"},
      {"NUL at the first byte", "\0abc\n"s, "it holds NUL bytes"},
      {"NUL in the middle of a large file", Large.substr(0, Large.size() / 2) + '\0' + Large.substr(Large.size() / 2),
       "it holds NUL bytes"},
      {"NUL at the last byte of a large file", Large + '\0', "it holds NUL bytes"},
      {"PNG signature", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "a PNG image"},
      {"a loose git object", "\x78\x01\x4B\xCA\xC9\x4F\x52\x30\x67\xC8\xC9\xCC\x4B\x55\x30\xE4\x02\x06\x37"s,
       "a zlib stream"},
      {"random bytes, a large file", RandomBytes(std::size_t{3} << 20), "control bytes"},
      {"random bytes, a small file", RandomBytes(3000), "control bytes"},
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

// One call of Policy.Progress.
struct TReport {
  TProgressPhase Phase;
  std::uint64_t Done;
  std::uint64_t Size;
};

// Policy.Progress, recording every call.
struct TReports {
  std::mutex Lock;
  std::vector<TReport> All;

  void Add(const TReport &Report)
  {
    const std::lock_guard Guard(Lock);
    All.push_back(Report);
  }

  std::vector<TReport> Of(TProgressPhase Phase) const
  {
    std::vector<TReport> Found;
    std::copy_if(All.begin(), All.end(), std::back_inserter(Found),
                 [&](const TReport &Report) { return Report.Phase == Phase; });
    return Found;
  }
};

// A file of a few MiB, already converted but for one line end (LF for
// CR LF) at Difference, its first difference: past the first piece of the
// conversion, near the start of the file.
struct TNearlyConverted {
  std::string Old;
  std::string New;
  std::uint64_t Difference = 0;
};

TNearlyConverted NearlyConverted()
{
  TNearlyConverted File;
  File.New = ConvertText(LargeText(), AllOptions);
  const std::size_t LineEnd = File.New.find("\r\n", std::size_t{3} << 19);
  File.Old = File.New;
  File.Old.erase(LineEnd, 1);
  File.Difference = LineEnd;
  return File;
}

// Progress follows the writer phase by phase: Converting counts the bytes
// taken in the file's order up to the file's size, never the read-ahead;
// the journal's copy (Securing) comes before Converting passes the first
// difference, and Converting goes on after it. No copy: a file whose
// conversion equals it, a check, and a small file (its journal is written
// from memory).
TEST_F(TFilePolicyTest, ProgressFollowsTheWriterPhaseByPhase)
{
  const TNearlyConverted Nearly = NearlyConverted();
  const std::uint64_t LastEnd = Nearly.New.size() - 2;
  const std::string LastDiffers = Nearly.New.substr(0, LastEnd) + "\n\r";
  struct TCase {
    const char *Name;
    std::string Input;
    TFilePolicy Policy;
    TFileOutcome Outcome;
    bool Secures;
    std::uint64_t Difference; // the first difference, for a file that secures
  };
  const TCase Cases[] = {
      {"first difference near the start", Nearly.Old, {}, TFileOutcome::Converted, true, Nearly.Difference},
      {"first difference in the last line end", LastDiffers, {}, TFileOutcome::Converted, true, LastEnd},
      {"already converted", Nearly.New, {}, TFileOutcome::Unchanged, false, 0},
      {"a check", Nearly.Old, {.CheckOnly = true}, TFileOutcome::WouldChange, false, 0},
      {"small, held in memory", "a\tb\n", {}, TFileOutcome::Converted, false, 0},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f", Case.Input);
    TReports Reports;
    TFilePolicy Policy = Case.Policy;
    Policy.Progress = [&](TProgressPhase Phase, std::uint64_t Done, std::uint64_t Size) {
      Reports.Add({Phase, Done, Size});
    };
    EXPECT_EQ(ConvertFile(FileName, AllOptions, Policy), Case.Outcome);
    EXPECT_TRUE(Contents(FileName) ==
                (Case.Outcome == TFileOutcome::Converted ? ConvertText(Case.Input, AllOptions) : Case.Input));

    for (const TProgressPhase Phase : {TProgressPhase::Converting, TProgressPhase::Securing}) {
      const std::vector<TReport> Reported = Reports.Of(Phase);
      for (std::size_t At = 0; At < Reported.size(); ++At) {
        EXPECT_EQ(Reported[At].Size, Case.Input.size());
        if (At != 0) {
          EXPECT_GT(Reported[At].Done, Reported[At - 1].Done) << "report " << At << " does not rise";
        }
      }
    }
    const std::vector<TReport> Converting = Reports.Of(TProgressPhase::Converting);
    ASSERT_FALSE(Converting.empty());
    EXPECT_EQ(Converting.back().Done, Case.Input.size());
    const std::vector<TReport> Securing = Reports.Of(TProgressPhase::Securing);
    if (!Case.Secures) {
      EXPECT_TRUE(Securing.empty());
      continue;
    }
    ASSERT_GE(Securing.size(), 2u);
    EXPECT_EQ(Securing.front().Done, 0u);
    EXPECT_EQ(Securing.back().Done, Case.Input.size());
    // The copy, whole, between Converting up to the difference and
    // Converting on from it.
    const auto First = std::find_if(Reports.All.begin(), Reports.All.end(),
                                    [](const TReport &Report) { return Report.Phase == TProgressPhase::Securing; });
    const auto AfterLast = First + static_cast<std::ptrdiff_t>(Securing.size());
    EXPECT_TRUE(std::all_of(First, AfterLast, [](const TReport &Report) {
      return Report.Phase == TProgressPhase::Securing;
    })) << "the copy's reports are interleaved with others";
    EXPECT_TRUE(std::all_of(Reports.All.begin(), First, [&](const TReport &Report) {
      return Report.Done <= Case.Difference;
    })) << "Converting passed the difference before the copy";
    EXPECT_NE(AfterLast, Reports.All.end()) << "Converting did not go on after the copy";
  }
}

// A stop set from inside Progress (or, where no report comes, from the file
// layer's seam): before the first byte of the file is written the file stays
// exactly as it was (bytes, size, time, no journal, no mark), also when it
// comes while the journal is copied (the copy ends there), once it is whole
// and named, or once the old bytes are in memory for want of room for a
// journal; from the first write on the file ends whole, old or new, never
// torn.
TEST_F(TFilePolicyTest, AStopBeforeTheFirstWriteLeavesTheFileUntouched)
{
  const TNearlyConverted Nearly = NearlyConverted();
  enum class TPoint {
    FirstConverting,     // the first report, before the first difference
    MidSecuring,         // halfway through the journal's copy
    SecuringWhole,       // the journal's copy is whole
    JournalNamed,        // the journal gets its name (and the file its mark)
    OldBytesInMemory,    // no room for a journal: the old bytes go to memory
    ConvertingAfterCopy, // the first Converting report after the copy
  };
  struct TCase {
    const char *Name;
    TPoint Point;
    bool MayConvert; // a stop that comes too late is no fault
  };
  const TCase Cases[] = {
      {"at the first Converting report", TPoint::FirstConverting, false},
      {"midway through Securing", TPoint::MidSecuring, false},
      {"at the end of Securing", TPoint::SecuringWhole, false},
      {"when the journal gets its name", TPoint::JournalNamed, false},
      {"with no room for a journal", TPoint::OldBytesInMemory, false},
      {"at the first Converting report after Securing", TPoint::ConvertingAfterCopy, true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f", Nearly.Old);
    ASSERT_TRUE(MakeOld(FileName));
    const TFileState Before = StateOf(FileName);

    std::atomic<bool> Stop = false;
    TReports Reports;
    std::size_t StoppedAt = 0; // the reports up to the one that set the stop (0: the seam set it)
    bool Secured = false;
    TFilePolicy Policy;
    Policy.Stop = &Stop;
    Policy.Progress = [&](TProgressPhase Phase, std::uint64_t Done, std::uint64_t Size) {
      Reports.Add({Phase, Done, Size});
      const bool Securing = Phase == TProgressPhase::Securing;
      bool Now = false;
      switch (Case.Point) {
      case TPoint::FirstConverting:
        Now = !Securing;
        break;
      case TPoint::MidSecuring:
        Now = Securing && Done >= Size / 2 && Done < Size;
        break;
      case TPoint::SecuringWhole:
        Now = Securing && Done == Size;
        break;
      case TPoint::ConvertingAfterCopy:
        Now = !Securing && Secured;
        break;
      case TPoint::JournalNamed:
      case TPoint::OldBytesInMemory:
        break;
      }
      Secured = Secured || Securing;
      if (Now && !Stop) {
        Stop = true;
        StoppedAt = Reports.All.size();
      }
    };
    if (Case.Point == TPoint::JournalNamed)
      RunAtSeamCall(TFileCall::Publish, 1, [&] { Stop = true; });
    if (Case.Point == TPoint::OldBytesInMemory) {
      AnswerSeamCalls([&](TFileCall Call, int, std::uint64_t, std::size_t &Count) {
        if (Call != TFileCall::JournalCopy)
          return 0;
        Stop = true;
        Count = 0;
        return DiskFull;
      });
    }
    const TFileOutcome Outcome = ConvertFile(FileName, AllOptions, Policy);
    ResetSeamFaults();
    ASSERT_TRUE(Stop) << "the stop point was never reached";
    if (Case.Point == TPoint::FirstConverting) {
      ASSERT_LT(Reports.All.front().Done, Nearly.Difference) << "the first piece holds the difference";
    }

    EXPECT_EQ(Names(), std::vector<std::string>{"f"}) << "a journal was left";
    EXPECT_FALSE(HasMark(FileName));
    if (Case.MayConvert && Outcome == TFileOutcome::Converted) {
      EXPECT_TRUE(Contents(FileName) == Nearly.New) << "torn";
      continue;
    }
    EXPECT_EQ(Outcome, TFileOutcome::Stopped);
    EXPECT_TRUE(StateOf(FileName) == Before) << "touched";
    // The copy ends at the step where the stop was seen.
    for (std::size_t At = StoppedAt; StoppedAt != 0 && At < Reports.All.size(); ++At)
      EXPECT_NE(Reports.All[At].Phase, TProgressPhase::Securing) << "the copy went on after the stop";
  }
}

} // namespace
