// The run without a front end: a report that records each outcome, and the
// run's hook (TRunSettings::BeforeItem) to halt or hold it at a known item.

#include "Run.h"
#include "Errors.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

// One outcome as the report was given it.
struct TSeen {
  std::uint64_t Number;
  std::string Name;
  TRunResult Result;
  std::string Message;
  bool NotTextError = false;
};

class TRecordingReport : public TRunReport {
public:
  std::vector<TSeen> Seen;
  // More than one call at a time was made.
  bool Overlapped = false;

  void Outcome(TRunOutcome &Outcome) override
  {
    if (FInside.exchange(true))
      Overlapped = true;
    bool NotText = false;
    try {
      if (Outcome.Error)
        std::rethrow_exception(Outcome.Error);
    } catch (const ENotText &) {
      NotText = true;
    } catch (...) {
    }
    Seen.push_back({Outcome.Number, Outcome.Item.Name, Outcome.Result, Outcome.Message, NotText});
    FInside = false;
  }

private:
  std::atomic<bool> FInside = false;
};

const std::string Text = "a\nb\n";
const std::string Converted = "a\r\nb\r\n";

class RunTest : public TSandbox {
protected:
  // Count files named f0000.txt ... in the sandbox's folder "tree": every
  // third already converted, every seventh not text, the others to convert.
  std::vector<std::string> MakeTree(std::size_t Count)
  {
    std::filesystem::create_directory(PathOf(Path("tree")));
    std::vector<std::string> Names;
    for (std::size_t Index = 0; Index < Count; ++Index) {
      char Name[32];
      std::snprintf(Name, sizeof Name, "tree/f%04zu.txt", Index);
      Names.push_back(MakeFile(Name, Original(Index)));
    }
    return Names;
  }
  static std::string Original(std::size_t Index)
  {
    return Index % 7 == 0 ? std::string("a\0b\n", 4) : Index % 3 == 0 ? Converted : Text;
  }
  static TRunResult Expected(std::size_t Index, bool Walked)
  {
    return Index % 7 == 0   ? (Walked ? TRunResult::NotText : TRunResult::Failed)
           : Index % 3 == 0 ? TRunResult::Unchanged
                            : TRunResult::Converted;
  }

  static TRunSettings Settings(std::int32_t Jobs, bool KeepGoing = true)
  {
    TRunSettings Settings;
    Settings.Jobs = Jobs;
    Settings.KeepGoing = KeepGoing;
    return Settings;
  }

  // Runs Input with Settings, halted as the item HaltAt comes up (when
  // given); the outcomes in the order reported.
  TRunCounts Execute(TRunInput Input, TRunSettings Settings, TRecordingReport &Report,
                     std::optional<std::uint64_t> HaltAt = std::nullopt)
  {
    TRun *Running = nullptr;
    if (HaltAt) {
      Settings.BeforeItem = [&Running, HaltAt](const TRunOutcome &Slot) {
        if (Slot.Number == *HaltAt)
          Running->Halt();
      };
    }
    TRun Run(std::move(Input), std::move(Settings), Report);
    Running = &Run;
    Run.Execute();
    EXPECT_FALSE(Run.LeftTheWalk());
    EXPECT_FALSE(Report.Overlapped);
    return Run.Counts();
  }
};

// 2,000 small files under 1 and 64 workers, walked or named: every outcome
// comes in the order of the items, numbered without a gap, each as its file
// says.
TEST_F(RunTest, OutcomesComeInTheOrderOfTheItemsUnderManyWorkers)
{
  const std::vector<std::string> Names = MakeTree(2000);
  for (const bool Walked : {true, false}) {
    for (const std::int32_t Jobs : {1, 64}) {
      SCOPED_TRACE(std::string(Walked ? "walked" : "named") + ", jobs " + std::to_string(Jobs));
      for (std::size_t Index = 0; Index < Names.size(); ++Index)
        MakeFile(Names[Index].substr(FolderName().size() + 1), Original(Index));
      TRunInput Input;
      if (Walked) {
        Input.FileNames = {Path("tree")};
        Input.Recursive = true;
      } else {
        Input.FileNames = Names;
      }
      TRecordingReport Report;
      const TRunCounts Counts = Execute(Input, Settings(Jobs), Report);
      ASSERT_EQ(Report.Seen.size(), Names.size());
      for (std::size_t Index = 0; Index < Names.size(); ++Index) {
        const TSeen &Seen = Report.Seen[Index];
        ASSERT_EQ(Seen.Number, Index);
        ASSERT_EQ(Seen.Name, Names[Index]);
        ASSERT_EQ(Seen.Result, Expected(Index, Walked)) << Seen.Name << ": " << Seen.Message;
        // A file named that is not text fails as not text.
        ASSERT_EQ(Seen.NotTextError, !Walked && Index % 7 == 0);
        ASSERT_EQ(Contents(Names[Index]), Index % 7 == 0 ? Original(Index) : Converted);
      }
      EXPECT_EQ(Counts.Walked, Walked);
      EXPECT_FALSE(Counts.Halted);
      EXPECT_TRUE(Counts.AllProduced);
      EXPECT_EQ(Counts.FilesFound, Names.size());
      EXPECT_EQ(Counts.FilesDone, Names.size());
      EXPECT_EQ(Counts[TRunResult::Converted] + Counts[TRunResult::Unchanged] +
                    Counts[Walked ? TRunResult::NotText : TRunResult::Failed],
                Names.size());
    }
  }
}

// A halt at a known item: with one job the outcomes are exactly those
// before it; with many, what was reported is what was done (each file
// converted, in order) and every other file is untouched.
TEST_F(RunTest, AHaltBeginsNoFurtherFile)
{
  constexpr std::size_t HaltAt = 300;
  for (const std::int32_t Jobs : {1, 64}) {
    SCOPED_TRACE("jobs " + std::to_string(Jobs));
    std::vector<std::string> Names;
    for (std::size_t Index = 0; Index < 1000; ++Index)
      Names.push_back(MakeFile("h" + std::to_string(Index) + ".txt", Text));
    TRunInput Input;
    Input.FileNames = Names;
    TRecordingReport Report;
    const TRunCounts Counts = Execute(Input, Settings(Jobs, false), Report, HaltAt);
    EXPECT_TRUE(Counts.Halted);
    EXPECT_FALSE(Counts.AllProduced);
    if (Jobs == 1) {
      ASSERT_EQ(Report.Seen.size(), HaltAt);
    }
    // A file in work before its first byte was written is left untouched.
    std::vector<bool> Changed(Names.size(), false);
    std::uint64_t Done = 0;
    for (std::size_t At = 0; At < Report.Seen.size(); ++At) {
      const TSeen &Seen = Report.Seen[At];
      if (At != 0) {
        ASSERT_GT(Seen.Number, Report.Seen[At - 1].Number);
      }
      ASSERT_NE(Seen.Number, HaltAt);
      ASSERT_TRUE(Seen.Result == TRunResult::Converted || Seen.Result == TRunResult::Stopped) << Seen.Message;
      Changed[Seen.Number] = Seen.Result == TRunResult::Converted;
      Done += Changed[Seen.Number] ? 1 : 0;
    }
    EXPECT_EQ(Counts.FilesDone, Done);
    EXPECT_EQ(Counts[TRunResult::Stopped], Report.Seen.size() - Done);
    for (std::size_t Index = 0; Index < Names.size(); ++Index)
      ASSERT_EQ(Contents(Names[Index]), Changed[Index] ? Converted : Text) << Names[Index];
  }
}

// Failures keep their places among the outcomes; without keep-going the
// first stops the run, and with one job no file after it is touched.
TEST_F(RunTest, AFailureKeepsItsPlaceAndStopsARunThatDoesNotKeepGoing)
{
  constexpr std::size_t Count = 500;
  const std::vector<std::size_t> Failing = {7, 250, 499};
  for (const bool KeepGoing : {true, false}) {
    for (const std::int32_t Jobs : {1, 64}) {
      SCOPED_TRACE(std::string(KeepGoing ? "keep going" : "stop") + ", jobs " + std::to_string(Jobs));
      std::vector<std::string> Names;
      for (std::size_t Index = 0; Index < Count; ++Index) {
        const std::string Name = "k" + std::to_string(Index) + ".txt";
        if (std::find(Failing.begin(), Failing.end(), Index) != Failing.end())
          Names.push_back(Path(Name)); // not there
        else
          Names.push_back(MakeFile(Name, Text));
      }
      TRunInput Input;
      Input.FileNames = Names;
      TRecordingReport Report;
      const TRunCounts Counts = Execute(Input, Settings(Jobs, KeepGoing), Report);
      EXPECT_EQ(Counts.Halted, !KeepGoing);
      if (KeepGoing) {
        ASSERT_EQ(Report.Seen.size(), Count);
      } else if (Jobs == 1) {
        ASSERT_EQ(Report.Seen.size(), Failing.front() + 1);
      }
      std::vector<bool> Reported(Count, false);
      std::uint64_t FailuresSeen = 0;
      for (std::size_t At = 0; At < Report.Seen.size(); ++At) {
        const TSeen &Seen = Report.Seen[At];
        // Every item up to the first failure is done and reported, in
        // order, as one after the other would be; the later ones in work
        // are either done whole or not reached.
        if (At <= Failing.front()) {
          ASSERT_EQ(Seen.Number, At);
        }
        const bool Fails = std::find(Failing.begin(), Failing.end(), Seen.Number) != Failing.end();
        ASSERT_EQ(Seen.Result, Fails ? TRunResult::Failed : TRunResult::Converted) << Seen.Name;
        if (Fails) {
          EXPECT_EQ(Seen.Message, "File not found.");
          ++FailuresSeen;
        }
        Reported[Seen.Number] = true;
      }
      // A later file that failed while it was already in work, before the
      // first failure halted the run, is a failure reported (several jobs
      // only): the counts are those of the outcomes reported.
      EXPECT_EQ(Counts[TRunResult::Failed], FailuresSeen);
      if (KeepGoing || Jobs == 1) {
        EXPECT_EQ(FailuresSeen, KeepGoing ? Failing.size() : 1u);
      }
      for (std::size_t Index = 0; Index < Count; ++Index) {
        if (std::find(Failing.begin(), Failing.end(), Index) == Failing.end()) {
          ASSERT_EQ(Contents(Names[Index]), Reported[Index] ? Converted : Text) << Names[Index];
        }
      }
    }
  }
}

// In order (the window's run), under 64 workers: a file is written only in
// its turn, so a failure or a halt leaves every later file as it was, and
// the outcomes are exactly those a run of one file after the other gives;
// the files already converted are found so ahead of their turn.
TEST_F(RunTest, InOrderAFailureOrAHaltLeavesEveryLaterFileAsItWas)
{
  constexpr std::size_t Count = 600;
  constexpr std::size_t At = 250;
  for (const bool Halting : {false, true}) {
    SCOPED_TRACE(Halting ? "a halt" : "a failure");
    std::vector<std::string> Names;
    for (std::size_t Index = 0; Index < Count; ++Index) {
      const std::string Name = "o" + std::to_string(Index) + ".txt";
      if (!Halting && Index == At)
        Names.push_back(Path(Name)); // not there
      else
        Names.push_back(MakeFile(Name, Index % 3 == 0 ? Converted : Text));
    }
    TRunInput Input;
    Input.FileNames = Names;
    TRunSettings InOrder = Settings(64, false);
    InOrder.InOrder = true;
    TRecordingReport Report;
    const TRunCounts Counts =
        Execute(Input, InOrder, Report, Halting ? std::optional<std::uint64_t>(At) : std::nullopt);
    ASSERT_EQ(Report.Seen.size(), Halting ? At : At + 1);
    for (std::size_t Index = 0; Index < Report.Seen.size(); ++Index) {
      const TSeen &Seen = Report.Seen[Index];
      ASSERT_EQ(Seen.Number, Index);
      ASSERT_EQ(Seen.Result, Index == At      ? TRunResult::Failed
                             : Index % 3 == 0 ? TRunResult::Unchanged
                                              : TRunResult::Converted)
          << Seen.Name << ": " << Seen.Message;
    }
    for (std::size_t Index = 0; Index < Count; ++Index) {
      if (Halting || Index != At) {
        ASSERT_EQ(Contents(Names[Index]), Index < At || Index % 3 == 0 ? Converted : Text) << Names[Index];
      }
    }
    EXPECT_TRUE(Counts.Halted);
    EXPECT_EQ(Counts[TRunResult::Failed], Halting ? 0u : 1u);
  }
}

// In order, a run halted before its first file began still begins it: it
// stops as it opens, untouched, and no later file is reached.
TEST_F(RunTest, InOrderARunHaltedAtOnceStopsItsFirstFileUntouched)
{
  const std::vector<std::string> Names = {MakeFile("s0.txt", Text), MakeFile("s1.txt", Converted),
                                          MakeFile("s2.txt", Text)};
  TRunInput Input;
  Input.FileNames = Names;
  for (const bool BeforeExecute : {true, false}) {
    for (const std::int32_t Jobs : {1, 8}) {
      SCOPED_TRACE(std::string(BeforeExecute ? "before it runs" : "as its first file comes up") + ", jobs " +
                   std::to_string(Jobs));
      TRunSettings InOrder = Settings(Jobs, false);
      InOrder.InOrder = true;
      TRecordingReport Report;
      if (BeforeExecute) {
        TRun Run(Input, InOrder, Report);
        Run.Halt();
        Run.Execute();
      } else {
        Execute(Input, InOrder, Report, 0);
      }
      ASSERT_EQ(Report.Seen.size(), 1u);
      EXPECT_EQ(Report.Seen[0].Result, TRunResult::Stopped);
      EXPECT_EQ(Contents(Names[0]), Text);
      EXPECT_EQ(Contents(Names[2]), Text);
    }
  }
}

#ifndef _WIN32
// Two names of one file in one run, both in work at once: the second waits
// for the first and finds the file converted; neither fails as busy.
TEST_F(RunTest, TheSecondNameOfAFileInWorkWaitsAndFindsItUnchanged)
{
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    const std::string First = MakeFile("one.txt", Text);
    const std::string Second = Path("two.txt");
    std::filesystem::remove(PathOf(Second));
    std::filesystem::create_hard_link(PathOf(First), PathOf(Second));
    TRunInput Input;
    Input.FileNames = {First, Second};
    TRunSettings Both = Settings(2);
    // Neither begins before both have come up.
    std::mutex Lock;
    std::condition_variable Change;
    int Arrived = 0;
    Both.BeforeItem = [&](const TRunOutcome &) {
      std::unique_lock Guard(Lock);
      ++Arrived;
      Change.notify_all();
      Change.wait(Guard, [&] { return Arrived == 2; });
    };
    TRecordingReport Report;
    Execute(Input, Both, Report);
    ASSERT_EQ(Report.Seen.size(), 2u);
    const TRunResult A = Report.Seen[0].Result;
    const TRunResult B = Report.Seen[1].Result;
    EXPECT_TRUE((A == TRunResult::Converted && B == TRunResult::Unchanged) ||
                (A == TRunResult::Unchanged && B == TRunResult::Converted))
        << Report.Seen[0].Message << " / " << Report.Seen[1].Message;
    EXPECT_EQ(Contents(First), Converted);
  }
}
#endif

// What an item is spared: a file found that git's attributes call no text
// or keep as LF, a link, a special file, a name of a list that is gone or a
// folder; a file named is converted whatever its attributes say, and an item
// that failed before the run fails in its turn.
TEST_F(RunTest, EachKindOfItemComesToItsOutcome)
{
  const std::string File = MakeFile("x.txt", Text);
  const auto Item = [&](TRunItem::TKind Kind, bool Walked, TGitTextRule GitText = TGitTextRule::None) {
    TRunItem Made(Kind, File, Walked, nullptr, GitText);
    if (Kind == TRunItem::TKind::Failed)
      Made.Error = std::make_exception_ptr(Exception("No way"));
    return Made;
  };
  const struct {
    const char *Name;
    TRunItem Item;
    TRunResult Result;
    bool Changes;
  } Cases[] = {
      {"walked, not text by attributes", Item(TRunItem::TKind::File, true, TGitTextRule::NotText),
       TRunResult::NotTextByAttributes, false},
      {"walked, kept as LF", Item(TRunItem::TKind::File, true, TGitTextRule::KeptLf), TRunResult::KeptLf, false},
      {"named, kept as LF by attributes", Item(TRunItem::TKind::File, false, TGitTextRule::KeptLf),
       TRunResult::Converted, true},
      {"a link", Item(TRunItem::TKind::Link, true), TRunResult::Link, false},
      {"a special file", Item(TRunItem::TKind::Special, true), TRunResult::Special, false},
      {"gone", Item(TRunItem::TKind::Gone, true), TRunResult::Gone, false},
      {"a folder", Item(TRunItem::TKind::Folder, true), TRunResult::Folder, false},
      {"failed before", Item(TRunItem::TKind::Failed, true), TRunResult::Failed, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    MakeFile("x.txt", Text);
    TRunInput Input;
    Input.Items = {Case.Item};
    TRecordingReport Report;
    const TRunCounts Counts = Execute(Input, Settings(1), Report);
    ASSERT_EQ(Report.Seen.size(), 1u);
    EXPECT_EQ(Report.Seen[0].Result, Case.Result);
    EXPECT_EQ(Counts[Case.Result], 1u);
    EXPECT_EQ(Contents(File), Case.Changes ? Converted : Text);
    if (Case.Result == TRunResult::Failed) {
      EXPECT_EQ(Report.Seen[0].Message, "No way.");
    }
  }
}

} // namespace
