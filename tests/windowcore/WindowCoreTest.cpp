// The window core without a toolkit: a view that records what it is told and
// runs posted tasks when the test pumps them, as a message loop would.

#include "WindowCore.h"
#include "FileIO.h"
#include "PathNames.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Separates a file's name from its state in a line of the run list. The expected lines are built
// from it, so it must match the core's own text byte for byte.
const std::string Dash = " \u2014 ";

class TRecordingView : public TWindowView {
public:
  // What the view was told, in order, one short line each ("TabSize 8").
  std::vector<std::string> Calls;
  // The run list as a user would see it: ShowFileList replaces it whole, ShowFileLine then changes
  // one entry at a time.
  std::vector<std::string> Lines;
  // Captions and line changes stay out of Calls, so a test can compare Calls exactly without
  // listing every step of a run.
  std::vector<std::string> Captions;
  std::vector<std::pair<std::string, std::string>> Failures; // message, file
  std::vector<TOpenDialogRequest> DialogRequests;
  int Closes = 0;

  // Empty means the dialog was cancelled. The answer stays set after use, so a later dialog gets
  // the same one until a test changes or resets it.
  std::optional<TOpenDialogResult> DialogAnswer;
  bool JournalAnswer = false;
  std::vector<std::string> JournalQuestions;
  // Called as the view is told a caption or a line, to act at that moment.
  std::function<void(const std::string &Caption)> OnCaption;
  std::function<void(std::size_t Index, const std::string &Line)> OnLine;

  void ShowTabSize(std::int32_t TabSize) override { Calls.push_back("TabSize " + std::to_string(TabSize)); }
  void ShowUnTab(bool Checked) override { Calls.push_back(std::string("UnTab ") + (Checked ? "1" : "0")); }
  void ShowUnWeb(bool Checked) override { Calls.push_back(std::string("UnWeb ") + (Checked ? "1" : "0")); }
  void ShowUnBlank(bool Checked) override { Calls.push_back(std::string("UnBlank ") + (Checked ? "1" : "0")); }
  void ShowFileList(const std::vector<std::string> &NewLines) override
  {
    Calls.push_back("FileList");
    ++ListsShown;
    Lines = NewLines;
  }
  // The line last brought into view, and whether it was marked.
  std::optional<std::size_t> InView;
  bool Marked = false;
  // How often the whole list and a part of it were shown.
  int ListsShown = 0;
  int PartsShown = 0;
  void ShowFileLines(std::size_t First, const std::vector<std::string> &NewLines) override
  {
    ++PartsShown;
    ASSERT_LE(First + NewLines.size(), Lines.size());
    for (std::size_t At = 0; At < NewLines.size(); ++At) {
      Lines[First + At] = NewLines[At];
      if (OnLine)
        OnLine(First + At, NewLines[At]);
    }
  }
  void ShowLineInView(std::size_t Index, bool Select) override
  {
    ASSERT_LT(Index, Lines.size());
    InView = Index;
    Marked = Select;
  }
  void ShowCaption(const std::string &Caption) override
  {
    Captions.push_back(Caption);
    if (OnCaption)
      OnCaption(Caption);
  }
  void ShowPage(TPage Page) override { Calls.push_back(Page == TPage::Work ? "Page Work" : "Page Explan"); }
  // When set, the system refuses the run's timer.
  bool RefuseTimer = false;
  void ShowRunning(bool Running) override
  {
    if (Running && RefuseTimer)
      throw std::runtime_error("Not enough timers available");
    Calls.push_back(Running ? "Running 1" : "Running 0");
  }
  std::optional<TOpenDialogResult> RunOpenDialog(const TOpenDialogRequest &Request) override
  {
    DialogRequests.push_back(Request);
    return DialogAnswer;
  }
  bool AskToRestoreJournal(const std::string &Message, const std::string &) noexcept override
  {
    JournalQuestions.push_back(Message);
    return JournalAnswer;
  }
  void ShowFailure(const std::exception_ptr &Error, const std::string &FileName) override
  {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception &Failure) {
      Failures.emplace_back(Failure.what(), FileName);
    }
  }
  // The answers the failure box gives, in turn (Stop once they are used
  // up), and the files it was asked about.
  std::deque<TFailureAnswer> FailureAnswers;
  std::vector<std::string> FailuresAsked;
  std::function<void()> OnAsk;
  TFailureAnswer AskAboutFailure(const std::exception_ptr &, const std::string &FileName) noexcept override
  {
    FailuresAsked.push_back(FileName);
    if (OnAsk)
      OnAsk();
    if (FailureAnswers.empty())
      return TFailureAnswer::Stop;
    const TFailureAnswer Answer = FailureAnswers.front();
    FailureAnswers.pop_front();
    return Answer;
  }
  void CloseWindow() override { ++Closes; }
  void Post(std::function<void()> Task) override
  {
    const std::lock_guard Guard(FLock);
    FTasks.push_back(std::move(Task));
    FPosted.notify_all();
  }

  // Runs posted tasks, in order, until Done() holds; false after 120 s
  // without it. Only a guard against a hang: under wine a run of a thousand
  // files takes about 10 s on an idle machine, twice that under load.
  bool PumpUntil(const std::function<bool()> &Done)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!Done()) {
      std::function<void()> Task;
      {
        std::unique_lock Guard(FLock);
        if (!FPosted.wait_until(Guard, Deadline, [this] { return !FTasks.empty(); }))
          return false;
        Task = std::move(FTasks.front());
        FTasks.pop_front();
      }
      Task();
    }
    return true;
  }

  // Waits until the worker has posted its news, without running it.
  bool WaitForPost()
  {
    std::unique_lock Guard(FLock);
    // The condition looks at the queue itself, so news posted before this wait began is seen at
    // once. The task stays queued, and the core has not yet heard of it.
    return FPosted.wait_for(Guard, std::chrono::seconds(20), [this] { return !FTasks.empty(); });
  }

private:
  std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FTasks;
};

// Holds the worker where the core's hook calls it at (Index, Begun), until
// the test lets it go on: a race played out in one order.
class TGate {
public:
  TGate(std::size_t Index, bool Begun) : FIndex(Index), FBegun(Begun) {}

  void Hook(std::size_t Index, bool Begun)
  {
    if (Index != FIndex || Begun != FBegun)
      return;
    std::unique_lock Guard(FLock);
    FArrived = true;
    FChange.notify_all();
    FChange.wait(Guard, [this] { return FReleased; });
  }
  // Waits until the worker is held; false after 20 s.
  bool WaitForArrival()
  {
    std::unique_lock Guard(FLock);
    return FChange.wait_for(Guard, std::chrono::seconds(20), [this] { return FArrived; });
  }
  void Release()
  {
    const std::lock_guard Guard(FLock);
    FReleased = true;
    FChange.notify_all();
  }

private:
  std::size_t FIndex;
  bool FBegun;
  std::mutex FLock;
  std::condition_variable FChange;
  bool FArrived = false;
  bool FReleased = false;
};

// Gives each test a core with a recording view and a settings file in the sandbox. View is
// declared before Core, so the core, which calls into the view, is destroyed first.
class WindowCoreTest : public TSandbox {
protected:
  // Outlives every core a test makes, so its records run on across MakeCore. Tests clear them
  // where they count from a fresh start.
  TRecordingView View;
  std::optional<TWindowCore> Core;

  // Replaces the core, as closing and starting the program again would. By default each core uses
  // the same settings file, so a new one reads what the last one wrote.
  void MakeCore(const std::string &SettingsFile = {})
  {
    Core.reset();
    Core.emplace(View, SettingsFile.empty() ? Path("ketra.INI") : SettingsFile);
  }

  void SetUp() override
  {
    TSandbox::SetUp();
    MakeCore();
  }

  void TearDown() override
  {
    // The core goes before the sandbox's own teardown, the reverse of the order in SetUp.
    Core.reset();
    TSandbox::TearDown();
  }

  // Chooses files by way of the dialog, so the filter and folder are remembered as after a real
  // selection. DialogAnswer stays set afterwards.
  void Select(const std::vector<std::string> &Names, std::int32_t Filter = 1)
  {
    View.DialogAnswer = TOpenDialogResult{Names, Filter};
    Core->SelectInputFiles();
  }

  // Runs the run list to its end.
  void Run()
  {
    // ProcessFiles starts the run and returns; the rest happens in tasks the worker posts, which
    // have to be pumped. A timeout fails the test but returns only from this helper, so the caller
    // goes on.
    Core->ProcessFiles();
    ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
  }

  // The text expected for one entry of the list; an empty state gives the bare name.
  static std::string Line(const std::string &Name, const std::string &State)
  {
    return State.empty() ? Name : Name + Dash + State;
  }
};

TEST_F(WindowCoreTest, CreationShowsTheStoredStateThroughTheSetters)
{
  struct TCase {
    const char *Name;
    const char *Settings; // nullptr: no settings file
    std::vector<std::string> Calls;
  };
  // The list shows changes, not values. In the second case UnBlank=0 is where the box already
  // stands, so nothing is shown for it, while TabSize goes from 8 to 12 and both appear. FstTm
  // chooses the page: 0 gives Work, 1 or no file gives Explan.
  const TCase Cases[] = {
      {"first start", nullptr, {"TabSize 8", "Page Explan"}},
      {"stored values",
       "[Settings]\r\nTabSize=12\r\nUnTab=1\r\nUnWeb=1\r\nUnBlank=0\r\nFstTm=0\r\n",
       {"TabSize 8", "TabSize 12", "UnTab 1", "UnWeb 1", "Page Work"}},
      {"a tab size out of range is shown as it is",
       "[Settings]\r\nTabSize=40\r\nUnBlank=1\r\nFstTm=1\r\n",
       {"TabSize 8", "TabSize 40", "UnBlank 1", "Page Explan"}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The case before may have left its settings behind, and the first case needs none. Removing a
    // file that is not there is no error.
    std::filesystem::remove(PathOf(Path("ketra.INI")));
    if (Case.Settings != nullptr)
      MakeFile("ketra.INI", Case.Settings);
    MakeCore();
    // Cleared after the core is built, so the comparison covers FormCreate alone.
    View.Calls.clear();
    Core->FormCreate();
    EXPECT_EQ(View.Calls, Case.Calls);
  }
}

TEST_F(WindowCoreTest, SettersShowOnlyAChangeAndTheSpinButtonKeepsOneToThirtyTwo)
{
  Core->FormCreate();
  View.Calls.clear();
  Core->SetUnWeb(true);
  // The check box's echo of the change comes back with the same value.
  Core->SetUnWeb(true);
  Core->SetTabSize(12);
  Core->SetTabSize(12);
  EXPECT_EQ(View.Calls, (std::vector<std::string>{"UnWeb 1", "TabSize 12"}));

  struct TCase {
    std::int32_t From;
    bool Up;
    std::int32_t To;
  };
  // The buttons step by one but never move further out of range. From 40, up stays at 40 and down
  // gives 39, not 32; from 0, up gives 1 and down stays at 0.
  for (const TCase Case : {TCase{32, true, 32}, TCase{31, true, 32}, TCase{1, false, 1}, TCase{2, false, 1},
                           TCase{40, false, 39}, TCase{40, true, 40}, TCase{0, true, 1}, TCase{0, false, 0}}) {
    SCOPED_TRACE(std::to_string(Case.From) + (Case.Up ? " up" : " down"));
    // The setter itself does not clamp, which is what lets a case start at 40 or 0.
    Core->SetTabSize(Case.From);
    if (Case.Up)
      Core->SpinButtonTabSizeUpClick();
    else
      Core->SpinButtonTabSizeDownClick();
    // The value is read from the core, because a click that changes nothing need not reach the
    // view.
    EXPECT_EQ(Core->TabSize(), Case.To);
  }
}

TEST_F(WindowCoreTest, AnAcceptedSelectionReplacesTheRunListAndACancelChangesNothing)
{
  Core->FormCreate();
  const std::string A = MakeFile("a.txt", "a\n");
  const std::string B = MakeFile("b.txt", "b\n");
  Select({A, B}, 2);
  EXPECT_EQ(Core->FileList(), (std::vector<std::string>{A, B}));
  EXPECT_EQ(View.Lines, (std::vector<std::string>{A, B}));
  EXPECT_EQ(Core->InitDir(), FolderPartOf(A));
  EXPECT_EQ(Core->FilterIndex(), 2);

  View.DialogAnswer.reset();
  View.Calls.clear();
  Core->SelectInputFiles();
  EXPECT_TRUE(View.Calls.empty());
  EXPECT_EQ(Core->FileList(), (std::vector<std::string>{A, B}));
  EXPECT_EQ(Core->FilterIndex(), 2);

  // Each opening starts where the last accepted selection was; the first
  // shows the first filter entry and no name.
  ASSERT_EQ(View.DialogRequests.size(), 2u);
  EXPECT_EQ(View.DialogRequests[0].FilterIndex, 1);
  EXPECT_EQ(View.DialogRequests[0].FileName, "");
  EXPECT_EQ(View.DialogRequests[1].InitialDir, FolderPartOf(A));
  EXPECT_EQ(View.DialogRequests[1].FilterIndex, 2);
  EXPECT_EQ(View.DialogRequests[1].FileName, A);

  Select({B});
  EXPECT_EQ(Core->FileList(), (std::vector<std::string>{B}));
  EXPECT_EQ(View.Lines, (std::vector<std::string>{B}));
}

TEST_F(WindowCoreTest, ARunShowsEachOutcomeStopsAtAFailureAndPutsTheCaptionBack)
{
  Core->FormCreate();
  const std::string Converted = MakeFile("1.txt", "one\ntwo\n");
  const std::string Unchanged = MakeFile("2.txt", "one\r\n");
  const std::string Binary = MakeFile("3.txt", std::string("a\0b\n", 4));
  const std::string Missing = Path("4.txt");
  const std::string After = MakeFile("5.txt", "five\n");
  Select({Converted, Unchanged, Binary});
  View.Calls.clear();
  Run();
  EXPECT_EQ(View.Lines, (std::vector<std::string>{
                            Line(Converted, "converted"), Line(Unchanged, "already converted, unchanged"),
                            Line(Binary, "not text, untouched"),
                            "3 files: 1 converted, 1 already converted, 1 not text, untouched, 0 failed \u2014 F8: "
                            "the failure"}));
  // The first file named; without a tick of Timer1 no later one.
  EXPECT_EQ(View.Captions, (std::vector<std::string>{Converted, "KETRA"}));
  // The list shown as a whole as the run begins and once more at its end.
  EXPECT_EQ(View.Calls, (std::vector<std::string>{"Running 1", "FileList", "FileList", "Running 0"}));
  // A run of several asks how it goes on; the answer was to stop.
  EXPECT_EQ(View.FailuresAsked, std::vector<std::string>{Binary});
  EXPECT_TRUE(View.Failures.empty());
  EXPECT_EQ(Contents(Converted), "one\r\ntwo\r\n");

  View.FailuresAsked.clear();
  View.Captions.clear();
  Select({Converted, Missing, After});
  Run();
  ASSERT_EQ(View.Lines.size(), 4u);
  EXPECT_EQ(View.Lines[0], Line(Converted, "already converted, unchanged"));
  EXPECT_EQ(View.Lines[1].rfind(Line(Missing, "failed: "), 0), 0u) << View.Lines[1];
  EXPECT_EQ(View.Lines[2], Line(After, "not reached"));
  EXPECT_EQ(View.Lines[3], "3 files: 0 converted, 1 already converted, 1 failed, 1 not reached \u2014 F8: the failure");
  // The list ends in view of the file that failed, marked.
  EXPECT_EQ(View.InView, std::optional<std::size_t>(1));
  EXPECT_TRUE(View.Marked);
  EXPECT_EQ(View.Captions.back(), "KETRA");
  EXPECT_EQ(View.FailuresAsked, std::vector<std::string>{Missing});
  EXPECT_EQ(Contents(After), "five\n");
  // The run list stays for the next run.
  EXPECT_EQ(Core->FileList().size(), 3u);

  // A run of one file ends at its failure, which goes to the error box.
  View.FailuresAsked.clear();
  Select({Missing});
  Run();
  EXPECT_TRUE(View.FailuresAsked.empty());
  ASSERT_EQ(View.Failures.size(), 1u);
  EXPECT_EQ(View.Failures[0].second, Missing);
  EXPECT_EQ(View.Lines.back(), "1 file: 0 converted, 0 already converted, 1 failed \u2014 F8: the failure");
}

// Past a failure the run goes on without the file, tries it again, or
// stops, as the user answers; the outcomes and the summary say which.
TEST_F(WindowCoreTest, AFailureInARunOfSeveralIsSkippedRetriedOrStopsTheRun)
{
  Core->FormCreate();
  const std::string A = MakeFile("a.txt", "a\n");
  // A folder where a file is looked for: it fails for root too.
  const std::string Folder = Path("b.txt");
  std::filesystem::create_directory(PathOf(Folder));
  const std::string C = MakeFile("c.txt", "c\n");
  const std::string Missing = Path("d.txt");
  const std::string E = MakeFile("e.txt", "e\n");
  Select({A, Folder, C, Missing, E});

  // Skip both.
  View.FailureAnswers = {TFailureAnswer::Skip, TFailureAnswer::Skip};
  std::vector<std::string> InViewWhenAsked;
  View.OnAsk = [&] {
    // The box comes with the failed file in view and the caption back.
    InViewWhenAsked.push_back(View.Lines.at(*View.InView));
    EXPECT_TRUE(View.Marked);
    EXPECT_EQ(View.Captions.back(), "KETRA");
    EXPECT_TRUE(Core->Running());
  };
  Run();
  EXPECT_EQ(View.FailuresAsked, (std::vector<std::string>{Folder, Missing}));
  ASSERT_EQ(InViewWhenAsked.size(), 2u);
  EXPECT_EQ(InViewWhenAsked[0].rfind(Line(Folder, "failed: "), 0), 0u) << InViewWhenAsked[0];
  ASSERT_EQ(View.Lines.size(), 6u);
  EXPECT_EQ(View.Lines[0], Line(A, "converted"));
  EXPECT_EQ(View.Lines[1].rfind(Line(Folder, "failed, skipped: "), 0), 0u) << View.Lines[1];
  EXPECT_EQ(View.Lines[2], Line(C, "converted"));
  EXPECT_EQ(View.Lines[3].rfind(Line(Missing, "failed, skipped: "), 0), 0u) << View.Lines[3];
  EXPECT_EQ(View.Lines[4], Line(E, "converted"));
  EXPECT_EQ(View.Lines[5], "5 files: 3 converted, 0 already converted, 2 failed, skipped \u2014 F8: next "
                           "failure, Shift+F8: previous");
  EXPECT_EQ(Contents(E), "e\r\n");
  EXPECT_TRUE(View.Failures.empty());

  // F8 leads from the first failure (in view after the run) to the next,
  // and round; Shift+F8 back.
  EXPECT_EQ(View.InView, std::optional<std::size_t>(1));
  std::vector<std::size_t> Visited;
  for (const bool Backwards : {false, false, true, true, true}) {
    Core->GoToFailure(Backwards);
    Visited.push_back(*View.InView);
    EXPECT_TRUE(View.Marked);
  }
  EXPECT_EQ(Visited, (std::vector<std::size_t>{3, 1, 3, 1, 3}));

  // Try again once the file is there; then stop at the folder.
  View.FailuresAsked.clear();
  View.OnAsk = [&] {
    if (View.FailuresAsked.size() == 2)
      MakeFile("d.txt", "d\n");
  };
  View.FailureAnswers = {TFailureAnswer::Skip, TFailureAnswer::Retry};
  Run();
  EXPECT_EQ(View.FailuresAsked, (std::vector<std::string>{Folder, Missing}));
  EXPECT_EQ(View.Lines[3], Line(Missing, "converted"));
  EXPECT_EQ(Contents(Missing), "d\r\n");
  EXPECT_EQ(View.Lines[5], "5 files: 1 converted, 3 already converted, 1 failed, skipped \u2014 F8: the "
                           "failure");

  View.FailuresAsked.clear();
  View.OnAsk = nullptr;
  View.FailureAnswers = {TFailureAnswer::Stop};
  Run();
  EXPECT_EQ(View.FailuresAsked, std::vector<std::string>{Folder});
  EXPECT_EQ(View.Lines[2], Line(C, "not reached"));
  EXPECT_EQ(View.Lines[5], "5 files: 0 converted, 1 already converted, 1 failed, 3 not reached \u2014 F8: the failure");
  // No failure: F8 does nothing, and the summary is in view.
  Select({A});
  Run();
  EXPECT_EQ(View.InView, std::optional<std::size_t>(1));
  EXPECT_FALSE(View.Marked);
  Core->GoToFailure(false);
  EXPECT_EQ(View.InView, std::optional<std::size_t>(1));
}

TEST_F(WindowCoreTest, ARunWithoutItsTimerDoesNotTakePlace)
{
  Core->FormCreate();
  const std::string File = MakeFile("a.txt", "a\n");
  Select({File});
  View.RefuseTimer = true;
  EXPECT_THROW(Core->ProcessFiles(), std::runtime_error);
  EXPECT_FALSE(Core->Running());
  EXPECT_EQ(View.Captions, (std::vector<std::string>{"KETRA"}));
  EXPECT_EQ(Contents(File), "a\n");
  // The next "&Do it !" tries again.
  View.RefuseTimer = false;
  Run();
  EXPECT_EQ(View.Lines,
            (std::vector<std::string>{Line(File, "converted"), "1 file: 1 converted, 0 already converted, 0 failed"}));
}

// A UTF-16 file (PowerShell's "Out-File", Notepad's "Unicode") is converted
// in its units, and its outcome names its form.
TEST_F(WindowCoreTest, AUtf16FilesOutcomeNamesItsForm)
{
  Core->FormCreate();
  const std::string Le = MakeFile("le.txt", std::string("\xFF\xFE"
                                                        "a\0\t\0\n\0",
                                                        8));
  const std::string Be = MakeFile("be.txt", std::string("\xFE\xFF\0a\0\r", 6));
  Select({Le, Be});
  Run();
  EXPECT_EQ(View.Lines, (std::vector<std::string>{Line(Le, "converted (UTF-16 LE)"), Line(Be, "converted (UTF-16 BE)"),
                                                  "2 files: 2 converted, 0 already converted, 0 failed"}));
  EXPECT_EQ(Contents(Le), std::string("\xFF\xFE"
                                      "a\0\t\0\r\0\n\0",
                                      10));
  EXPECT_EQ(Contents(Be), std::string("\xFE\xFF\0a\0\r\0\n", 8));
}

// Escape at each moment of a run: before the file in work begins to change
// it is left untouched; once it is done, the next is not reached. The list's
// last line tells how to stop, and then that the run stops.
TEST_F(WindowCoreTest, AStopLeavesTheFileInWorkWholeAndTheLaterOnesUnreached)
{
  for (const bool AtStart : {true, false}) {
    SCOPED_TRACE(AtStart ? "before the first file changes" : "once the first file is done");
    const std::string First = MakeFile("first.txt", "1\n");
    const std::string Second = MakeFile("second.txt", "2\n");
    MakeCore();
    Core->FormCreate();
    Select({First, Second});
    TGate Gate(AtStart ? 0 : 1, AtStart);
    Core->SetWorkerHook([&Gate](std::size_t Index, bool Begun) { Gate.Hook(Index, Begun); });
    Core->ProcessFiles();
    EXPECT_EQ(View.Lines.back(), "The run goes on \u2014 Esc stops it once the file in work is whole");
    ASSERT_TRUE(Gate.WaitForArrival());
    if (AtStart) {
      ASSERT_TRUE(View.PumpUntil([&] { return !View.Captions.empty() && View.Captions.back() == First; }));
    }
    Core->StopRun();
    EXPECT_EQ(View.Lines.back(), "Stopping once the file in work is whole");
    if (AtStart) {
      EXPECT_EQ(View.Lines[0], Line(First, "in work (1 of 2), reading, stopping once it is whole"));
    }
    Gate.Release();
    ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
    EXPECT_EQ(View.Lines,
              (std::vector<std::string>{
                  Line(First, AtStart ? "stopped, untouched" : "converted"), Line(Second, "not reached"),
                  AtStart ? "2 files, stopped: 0 converted, 0 already converted, 1 stopped, untouched, 0 failed, 1 "
                            "not reached"
                          : "2 files, stopped: 1 converted, 0 already converted, 0 failed, 1 not reached"}));
    EXPECT_EQ(Contents(First), AtStart ? "1\n" : "1\r\n");
    EXPECT_EQ(Contents(Second), "2\n");
    EXPECT_TRUE(View.Failures.empty());
    // The next run starts again from the first file.
    Core->SetWorkerHook(nullptr);
    Run();
    EXPECT_EQ(View.Lines[0], Line(First, AtStart ? "converted" : "already converted, unchanged"));
    EXPECT_EQ(View.Lines[1], Line(Second, "converted"));
  }
}

TEST_F(WindowCoreTest, TheTimerShowsHowFarTheFileInWorkHasGot)
{
  Core->FormCreate();
  const std::string First = MakeFile("first.txt", std::string(3 << 20, 'x') + "\n");
  const std::string Second = MakeFile("second.txt", "2\n");
  Select({First, Second});
  TGate Begun(0, true);
  TGate Done(1, false);
  Core->SetWorkerHook([&](std::size_t Index, bool IsBegun) {
    Begun.Hook(Index, IsBegun);
    Done.Hook(Index, IsBegun);
  });
  Core->ProcessFiles();
  ASSERT_TRUE(Begun.WaitForArrival());
  ASSERT_TRUE(View.PumpUntil([&] { return !View.Captions.empty() && View.Captions.back() == First; }));
  Core->Timer1Timer();
  EXPECT_EQ(View.Lines[0], Line(First, "in work (1 of 2), reading \u2014 Esc stops once it is whole"));
  EXPECT_EQ(View.InView, std::optional<std::size_t>(0));
  Begun.Release();
  // The worker is done with the first file; its news is not taken yet.
  ASSERT_TRUE(Done.WaitForArrival());
  Core->Timer1Timer();
  EXPECT_EQ(View.Lines[0], Line(First, "in work (1 of 2), 100 % done \u2014 Esc stops once it is whole"));
  Done.Release();
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
  // Outside a run the timer shows nothing.
  Core->Timer1Timer();
  EXPECT_EQ(View.Lines[0], Line(First, "converted"));
}

// Thousands of small files: the list is shown whole once as the run begins
// and once at its end, a part of it only at a tick, and every line is an
// outcome at the end, in the list's order; each file is converted on the
// run's workers, never on the user-interface thread, run after run.
TEST_F(WindowCoreTest, AThousandFilesShowTheirOutcomesAtOnceOnTheRunsWorkers)
{
  Core->FormCreate();
  std::vector<std::string> Names;
  for (int Number = 0; Number < 1000; ++Number) {
    std::string Name = std::to_string(Number);
    Name += ".txt";
    Names.push_back(MakeFile(Name, "x\n"));
  }
  Select(Names);
  std::mutex Lock;
  std::set<std::thread::id> Threads;
  Core->SetWorkerHook([&](std::size_t, bool) {
    const std::lock_guard Guard(Lock);
    Threads.insert(std::this_thread::get_id());
  });
  for (const char *Outcome : {"converted", "already converted, unchanged"}) {
    View.ListsShown = 0;
    View.PartsShown = 0;
    Run();
    EXPECT_EQ(View.ListsShown, 2);
    EXPECT_EQ(View.PartsShown, 0);
    ASSERT_EQ(View.Lines.size(), 1001u);
    for (std::size_t Index = 0; Index < Names.size(); ++Index)
      ASSERT_EQ(View.Lines[Index], Line(Names[Index], Outcome));
  }
  EXPECT_EQ(View.Lines.back(), "1,000 files: 0 converted, 1,000 already converted, 0 failed");
  EXPECT_FALSE(Threads.empty());
  EXPECT_EQ(Threads.count(std::this_thread::get_id()), 0u);
}

// Many small files on the run's workers, one missing halfway: the files
// before it are converted or found converted, the box asks about it, and
// every file after it is left as it was and not reached, as in a run of one
// file after the other.
TEST_F(WindowCoreTest, AFailureAmongManySmallFilesLeavesEveryLaterFileUntouched)
{
  Core->FormCreate();
  constexpr std::size_t Count = 400;
  constexpr std::size_t Missing = 200;
  std::vector<std::string> Names;
  for (std::size_t Number = 0; Number < Count; ++Number) {
    std::string Name = std::to_string(Number);
    Name += ".txt";
    Names.push_back(Number == Missing ? Path(Name) : MakeFile(Name, Number % 2 == 0 ? "x\r\n" : "x\n"));
  }
  Select(Names);
  Run();
  EXPECT_EQ(View.FailuresAsked, std::vector<std::string>{Names[Missing]});
  ASSERT_EQ(View.Lines.size(), Count + 1);
  for (std::size_t Index = 0; Index < Count; ++Index) {
    if (Index == Missing) {
      EXPECT_EQ(View.Lines[Index].rfind(Line(Names[Index], "failed: "), 0), 0u) << View.Lines[Index];
      continue;
    }
    ASSERT_EQ(View.Lines[Index], Line(Names[Index], Index > Missing  ? "not reached"
                                                    : Index % 2 == 0 ? "already converted, unchanged"
                                                                     : "converted"));
    ASSERT_EQ(Contents(Names[Index]), Index < Missing || Index % 2 == 0 ? "x\r\n" : "x\n") << Names[Index];
  }
  EXPECT_EQ(View.Lines.back(),
            "400 files: 100 converted, 100 already converted, 1 failed, 199 not reached \u2014 F8: the failure");
}

TEST_F(WindowCoreTest, AJournalFoundIsPutBackOrLeftAsTheViewAnswers)
{
  for (const bool PutBack : {true, false}) {
    SCOPED_TRACE(PutBack ? "put back" : "leave");
    const std::string File = MakeFile("torn.txt", "original\n");
    {
      const TConvertibleFile Opened(File);
      TJournal Made;
      ASSERT_TRUE(Made.Prepare(Opened, Opened.Size()));
      ASSERT_NO_THROW(Made.Publish(Opened, File, false));
    }
    {
      std::fstream Torn(FilePathOf(File), std::ios::binary | std::ios::in | std::ios::out);
      Torn << "half\r\nconv";
    }
    MakeCore();
    Core->FormCreate();
    Select({File});
    View.JournalAnswer = PutBack;
    View.JournalQuestions.clear();
    // A put back is a run of its own, which begins as the first one ends.
    Run();
    ASSERT_EQ(View.JournalQuestions.size(), 1u);
    EXPECT_NE(View.JournalQuestions[0].find(JournalNameOf(File)), std::string::npos) << View.JournalQuestions[0];
    EXPECT_TRUE(View.Failures.empty());
    if (PutBack) {
      EXPECT_EQ(Contents(File), "original\n");
      EXPECT_FALSE(std::filesystem::exists(PathOf(JournalNameOf(File))));
      EXPECT_EQ(View.Lines[0], Line(File, "its original bytes are back, journal removed"));
    } else {
      EXPECT_EQ(Contents(File), "half\r\nconv");
      EXPECT_TRUE(std::filesystem::exists(PathOf(JournalNameOf(File))));
      EXPECT_EQ(View.Lines[0], Line(File, "journal found, both files left as they are"));
      RestoreFile(File);
    }
  }
}

TEST_F(WindowCoreTest, ACloseDuringARunWaitsForTheFileInWork)
{
  Core->FormCreate();
  const std::string First = MakeFile("first.txt", "1\n");
  const std::string Second = MakeFile("second.txt", "2\n");
  Select({First, Second});
  TGate Gate(1, false);
  Core->SetWorkerHook([&Gate](std::size_t Index, bool Begun) { Gate.Hook(Index, Begun); });
  Core->ProcessFiles();
  ASSERT_TRUE(Gate.WaitForArrival());
  EXPECT_FALSE(Core->CloseQuery());
  // The stop is shown, and that the window closes after it.
  EXPECT_EQ(View.Lines.back(), "Stopping once the file in work is whole, then closing");
  EXPECT_EQ(View.Closes, 0);
  Gate.Release();
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
  EXPECT_EQ(View.Closes, 1);
  EXPECT_EQ(Contents(Second), "2\n");
  EXPECT_TRUE(Core->CloseQuery());
}

TEST_F(WindowCoreTest, CloseWritesTheSettingsAndAFailedWriteKeepsEverything)
{
  Core->FormCreate();
  Core->SetUnTab(true);
  Core->SetTabSize(4);
  const std::string File = MakeFile("a.txt", "a\n");
  Select({File}, 3);
  Core->FormClose();
  MakeCore();
  Core->FormCreate();
  EXPECT_TRUE(Core->UnTab());
  EXPECT_EQ(Core->TabSize(), 4);
  EXPECT_EQ(Core->FilterIndex(), 3);
  EXPECT_EQ(Core->InitDir(), FolderPartOf(File));
  EXPECT_FALSE(Core->FirstTime());

  // A file stands where the settings' folder would be: no user, root
  // included, can write there.
  MakeCore(Path("a.txt") + "/ketra.INI");
  Core->FormCreate();
  Select({File});
  EXPECT_ANY_THROW(Core->FormClose());
  EXPECT_EQ(Core->FileList(), (std::vector<std::string>{File}));
}

TEST_F(WindowCoreTest, AFileChosenInsideAStoreIsRefusedAndLeftAsItIs)
{
  Core->FormCreate();
  std::filesystem::create_directories(PathOf(Path("tree/.git")));
  const std::string Config = MakeFile("tree/.git/config", "[core]\n\tbare = false\n");
  for (const char *Folder : {"mirror/objects", "mirror/refs"})
    std::filesystem::create_directories(PathOf(Path(Folder)));
  MakeFile("mirror/config", "x\n");
  const std::string Head = MakeFile("mirror/HEAD", "ref: refs/heads/main\n");
  const std::string Text = MakeFile("a.txt", "a\n");
  for (const std::string &Stored : {Config, Head}) {
    SCOPED_TRACE(Stored);
    const std::string Before = Contents(Stored);
    Select({Stored, Text});
    Run();
    ASSERT_EQ(View.Lines.size(), 3u);
    EXPECT_EQ(View.Lines[0].rfind(Line(Stored, "failed: This lies inside "), 0), 0u) << View.Lines[0];
    EXPECT_NE(View.Lines[0].find("version-control stores are never converted"), std::string::npos) << View.Lines[0];
    EXPECT_EQ(Contents(Stored), Before);
  }
}

TEST_F(WindowCoreTest, AFolderOpenedStandsForTheFilesAWalkFinds)
{
  std::filesystem::create_directories(PathOf(Path("tree/sub")));
  std::filesystem::create_directories(PathOf(Path("tree/.git")));
  MakeFile("tree/b.txt", "b\n");
  MakeFile("tree/a.txt", "a\n");
  MakeFile("tree/sub/c.txt", "c\n");
  MakeFile("tree/.git/config", "x\n");
  // A bare repository under another name is a store too.
  std::filesystem::create_directories(PathOf(Path("tree/mirror/objects")));
  std::filesystem::create_directories(PathOf(Path("tree/mirror/refs")));
  MakeFile("tree/mirror/HEAD", "ref: refs/heads/main\n");
  MakeFile("tree/mirror/config", "x\n");
  const std::string Single = MakeFile("single.txt", "s\n");
  Core->FormCreate();
  View.Calls.clear();
  Core->OpenFiles({Path("tree"), Single});
  // The walk goes on in the background; its news is taken as the window's
  // message loop would.
  EXPECT_TRUE(Core->Walking());
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
  // The walk names what it finds as the system writes names.
#ifdef _WIN32
  const std::string Tree = Path("tree") + "\\";
  const std::string Sub = Tree + "sub\\";
#else
  const std::string Tree = Path("tree") + "/";
  const std::string Sub = Tree + "sub/";
#endif
  EXPECT_EQ(Core->FileList(), (std::vector<std::string>{Tree + "a.txt", Tree + "b.txt", Sub + "c.txt", Single}));
  EXPECT_EQ(Core->InitDir(), Tree);
  EXPECT_EQ(View.Calls, (std::vector<std::string>{"Page Work", "FileList", "Running 1", "Running 0", "FileList"}));
  // The next dialog opens in the folder, with no starting name.
  View.DialogAnswer.reset();
  Core->SelectInputFiles();
  EXPECT_EQ(View.DialogRequests.back().InitialDir, Tree);
  EXPECT_EQ(View.DialogRequests.back().FileName, "");

  // A store opened itself is shown left out, with what it is, and never
  // converted.
  Core->OpenFiles({Path("tree/mirror")});
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
  ASSERT_EQ(View.Lines.size(), 1u);
  EXPECT_NE(View.Lines.front().find("left out: This is a git repository's own store (a bare repository)"),
            std::string::npos)
      << View.Lines.front();
  Run();
  EXPECT_EQ(Contents(Path("tree/mirror/HEAD")), "ref: refs/heads/main\n");
}

// In a git work tree the walk's files are taken as git's attributes say:
// one that is not text (binary, -text) is skipped, one with eol=lf is kept
// as it is, each with its own outcome; the rest is converted.
TEST_F(WindowCoreTest, AFolderOpenedInAGitWorkTreeReadsItsAttributes)
{
  // A work tree as git makes one, with no history yet.
  for (const char *Folder : {"tree/.git/objects", "tree/.git/refs/heads", "tree/sub"})
    std::filesystem::create_directories(PathOf(Path(Folder)));
  MakeFile("tree/.git/HEAD", "ref: refs/heads/main\n");
  MakeFile("tree/.git/config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
  MakeFile("tree/.gitattributes", "*.txt text\n*.bin binary\n*.raw -text\n*.sh eol=lf\n");
  MakeFile("tree/sub/.gitattributes", "*.md eol=lf\n");
  const std::vector<std::pair<std::string, std::string>> Files = {
      {"a.txt", "converted"},
      {"b.bin", "not text, skipped (.gitattributes)"},
      {"c.raw", "not text, skipped (.gitattributes)"},
      {"run.sh", "kept as LF by .gitattributes"},
      {"sub/d.md", "kept as LF by .gitattributes"},
      {"sub/e.txt", "converted"},
  };
  for (const auto &[Name, State] : Files)
    MakeFile("tree/" + Name, "x\n");
  Core->FormCreate();
  Core->OpenFiles({Path("tree")});
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
  Run();
  const std::vector<std::string> &List = Core->FileList();
  ASSERT_EQ(View.Lines.size(), List.size() + 1);
  for (const auto &[Name, State] : Files) {
    SCOPED_TRACE(Name);
    std::size_t Index = 0;
    while (Index < List.size() && !std::filesystem::equivalent(PathOf(List[Index]), PathOf(Path("tree/" + Name))))
      ++Index;
    ASSERT_LT(Index, List.size());
    EXPECT_EQ(View.Lines[Index], Line(List[Index], State));
    EXPECT_EQ(Contents(List[Index]), State == "converted" ? "x\r\n" : "x\n");
  }
  EXPECT_NE(View.Lines.back().find(", 2 not text, skipped (.gitattributes), 2 kept as LF by .gitattributes, 0 failed"),
            std::string::npos)
      << View.Lines.back();
}

// A walk holds neither the window nor the run list: its progress is the
// list's line, the controls rest meanwhile, and Escape (or a close) ends it
// with the list as it was.
TEST_F(WindowCoreTest, AWalkInTheBackgroundShowsItsProgressAndEscapeEndsIt)
{
  std::filesystem::create_directory(PathOf(Path("tree")));
  for (int Number = 0; Number < 50; ++Number)
    MakeFile("tree/" + std::to_string(Number) + ".txt", "x\n");
  const std::string Kept = MakeFile("kept.txt", "k\n");
  Core->FormCreate();
  Select({Kept});
  Run();
  const std::vector<std::string> Before = View.Lines;

  Core->OpenFiles({Path("tree")});
  ASSERT_TRUE(Core->Walking());
  EXPECT_EQ(View.Calls.back(), "Running 1");
  ASSERT_EQ(View.Lines.size(), 1u);
  Core->Timer1Timer();
  EXPECT_EQ(View.Lines[0].rfind("Reading the folder: ", 0), 0u) << View.Lines[0];
  EXPECT_TRUE(View.Lines[0].ends_with(" found \u2014 Esc ends the walk")) << View.Lines[0];
  // Nothing else starts meanwhile.
  Core->ProcessFiles();
  Core->OpenFiles({Kept});
  View.DialogAnswer = TOpenDialogResult{{Kept}, 1};
  const std::size_t Dialogs = View.DialogRequests.size();
  Core->SelectInputFiles();
  EXPECT_EQ(View.DialogRequests.size(), Dialogs);
  Core->StopRun();
  EXPECT_TRUE(View.Lines[0].ends_with(" found \u2014 ending the walk")) << View.Lines[0];
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
  EXPECT_EQ(View.Calls.back(), "FileList");
  EXPECT_EQ(View.Lines, Before);
  EXPECT_EQ(Core->FileList(), std::vector<std::string>{Kept});

  // A close during a walk ends it, then closes.
  Core->OpenFiles({Path("tree")});
  EXPECT_FALSE(Core->CloseQuery());
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
  EXPECT_EQ(View.Closes, 1);
  EXPECT_EQ(Core->FileList(), std::vector<std::string>{Kept});

  // Left alone, the walk's files become the run list.
  Core->OpenFiles({Path("tree")});
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
  EXPECT_EQ(Core->FileList().size(), 50u);
  EXPECT_EQ(View.Lines.size(), 50u);
}

// The window keeps what its walk found until "Do it", and converts that
// very file: whatever is put under a listed file's name meanwhile (or in
// place of a folder above it) is never converted, nothing outside the tree
// changes, and the file's line says what happened.
TEST_F(WindowCoreTest, WhatIsPutInPlaceOfAListedFileIsNeverConverted)
{
  namespace fs = std::filesystem;
  const std::string Old = "one\ntwo\n";
  const std::string New = "one\r\ntwo\r\n";
  struct TCase {
    const char *Name;
    // False when this system refuses to make it.
    std::function<bool(const fs::path &Tree, const fs::path &Outside)> Swap;
    // What the victim's line says ("" converted), and where the file
    // listed is then, with its bytes (none: nothing to look at).
    std::string Says;
    const char *VictimNow;
    bool Converted;
  };
  const auto Linked = [](const fs::path &Target, const fs::path &Link, bool Folder) {
    std::error_code Error;
    if (Folder)
      fs::create_directory_symlink(Target, Link, Error);
    else
      fs::create_symlink(Target, Link, Error);
    return !Error;
  };
  const std::vector<TCase> Cases = {
      {"the file swapped for a link out of the tree",
       [&](const fs::path &Tree, const fs::path &Outside) {
         return fs::remove(Tree / "a" / "victim.txt") &&
                Linked(Outside / "victim.txt", Tree / "a" / "victim.txt", false);
       },
       "(a symbolic link now)", nullptr, false},
      {"a folder above it swapped for a link out of the tree",
       [&](const fs::path &Tree, const fs::path &Outside) {
         std::error_code Error;
         fs::rename(Tree / "a", Tree / "a.moved", Error);
         return !Error && Linked(Outside, Tree / "a", true);
       },
       "", "a.moved/victim.txt", true},
      {"the file replaced by another one",
       [&](const fs::path &Tree, const fs::path &) {
         std::ofstream(Tree / "a" / "other.new", std::ios::binary) << "one\ntwo\n";
         std::error_code Error;
         fs::rename(Tree / "a" / "other.new", Tree / "a" / "victim.txt", Error);
         return !Error;
       },
       "(another file now)", "a/victim.txt", false},
      {"the file gone", [](const fs::path &Tree, const fs::path &) { return fs::remove(Tree / "a" / "victim.txt"); },
       "(gone)", nullptr, false},
#ifndef _WIN32
      {"the file replaced by a FIFO",
       [](const fs::path &Tree, const fs::path &) {
         return fs::remove(Tree / "a" / "victim.txt") && ::mkfifo((Tree / "a" / "victim.txt").c_str(), 0666) == 0;
       },
       "(a FIFO now)", nullptr, false},
      {"the file replaced by a device",
       [](const fs::path &Tree, const fs::path &) {
         return fs::remove(Tree / "a" / "victim.txt") &&
                ::mknod((Tree / "a" / "victim.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       },
       "(a device or a socket now)", nullptr, false},
#endif
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A core of its own: the last one's list holds the last tree's folders.
    MakeCore();
    Core->FormCreate();
    fs::remove_all(PathOf(Path("tree")));
    fs::remove_all(PathOf(Path("outside")));
    for (const char *Folder : {"tree/a", "outside"})
      fs::create_directories(PathOf(Path(Folder)));
    MakeFile("tree/a/before.txt", Old);
    MakeFile("tree/a/victim.txt", Old);
    MakeFile("outside/victim.txt", Old);
    Core->OpenFiles({Path("tree")});
    ASSERT_TRUE(View.PumpUntil([this] { return !Core->Walking(); }));
    ASSERT_EQ(Core->FileList().size(), 2u);
    if (!Case.Swap(PathOf(Path("tree")), PathOf(Path("outside")))) {
      std::cout << "[ SKIPPED  ] " << Case.Name << ": this system refuses it\n";
      continue;
    }
    View.FailureAnswers = {TFailureAnswer::Skip};
    Run();
    EXPECT_EQ(Contents(Path("outside/victim.txt")), Old);
    EXPECT_EQ(std::distance(fs::directory_iterator(PathOf(Path("outside"))), fs::directory_iterator()), 1);
    ASSERT_GE(View.Lines.size(), 2u);
    if (Case.Converted) {
      EXPECT_TRUE(View.Lines[1].ends_with(Dash + "converted")) << View.Lines[1];
    } else {
      EXPECT_NE(View.Lines[1].find("is no longer the file that was found in its folder " + Case.Says),
                std::string::npos)
          << View.Lines[1];
    }
    if (Case.VictimNow != nullptr) {
      EXPECT_EQ(Contents(Path(std::string("tree/") + Case.VictimNow)), Case.Converted ? New : Old);
    }
    const std::string Before =
        fs::exists(PathOf(Path("tree/a.moved"))) ? "tree/a.moved/before.txt" : "tree/a/before.txt";
    EXPECT_EQ(Contents(Path(Before)), New);
  }
}

TEST(DisplayNameTest, EveryNameBecomesOneLineOfValidText)
{
  const std::string R = "\xEF\xBF\xBD";
  struct TCase {
    std::string Name;
    std::string Shown;
  };
  const TCase Cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"a\nb\rc", "a" + R + "b" + R + "c"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "line" + R + "sep" + R},
      {"latin1 \xE9t\xE9", "latin1 " + R + "t" + R},
      {"overlong \xC0\xAF", "overlong " + R + R},
      {"surrogate \xED\xA0\x80", "surrogate " + R},
      {"cut \xE6\x97", "cut " + R},
      {"beyond \xF4\x90\x80\x80", "beyond " + R},
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(DisplayName(Case.Name), Case.Shown) << Case.Name;
}

} // namespace
