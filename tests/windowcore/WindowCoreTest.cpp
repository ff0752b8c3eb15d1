// The window core without a toolkit: a view that records what it is told and
// runs posted tasks when the test pumps them, as a message loop would.

#include "FileIO.h"
#include "Sandbox.h"
#include "WindowCore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string Dash = " \u2014 ";

class TRecordingView : public TWindowView {
public:
  // What the view was told, in order, one short line each ("TabSize 8").
  std::vector<std::string> Calls;
  std::vector<std::string> Lines;
  std::vector<std::string> Captions;
  std::vector<std::pair<std::string, std::string>> Failures; // message, file
  std::vector<TOpenDialogRequest> DialogRequests;
  int Closes = 0;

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
    Lines = NewLines;
  }
  // The line last brought into view.
  std::optional<std::size_t> InView;
  void ShowFileLine(std::size_t Index, const std::string &Line, bool Scroll) override
  {
    ASSERT_LT(Index, Lines.size());
    Lines[Index] = Line;
    if (Scroll)
      InView = Index;
    if (OnLine)
      OnLine(Index, Line);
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
  void CloseWindow() override { ++Closes; }
  void Post(std::function<void()> Task) override
  {
    const std::lock_guard Guard(FLock);
    FTasks.push_back(std::move(Task));
    FPosted.notify_all();
  }

  // Runs posted tasks, in order, until Done() holds; false after 20 s
  // without it.
  bool PumpUntil(const std::function<bool()> &Done)
  {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
    return FPosted.wait_for(Guard, std::chrono::seconds(20), [this] { return !FTasks.empty(); });
  }

private:
  std::mutex FLock;
  std::condition_variable FPosted;
  std::deque<std::function<void()>> FTasks;
};

class WindowCoreTest : public TSandbox {
protected:
  TRecordingView View;
  std::optional<TWindowCore> Core;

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
    Core.reset();
    TSandbox::TearDown();
  }

  void Select(const std::vector<std::string> &Names, std::int32_t Filter = 1)
  {
    View.DialogAnswer = TOpenDialogResult{Names, Filter};
    Core->SelectInputFiles();
  }

  // Runs the run list to its end.
  void Run()
  {
    Core->ProcessFiles();
    ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
  }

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
    std::filesystem::remove(PathOf(Path("ketra.INI")));
    if (Case.Settings != nullptr)
      MakeFile("ketra.INI", Case.Settings);
    MakeCore();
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
  for (const TCase Case : {TCase{32, true, 32}, TCase{31, true, 32}, TCase{1, false, 1}, TCase{2, false, 1},
                           TCase{40, false, 39}, TCase{40, true, 40}, TCase{0, true, 1}, TCase{0, false, 0}}) {
    SCOPED_TRACE(std::to_string(Case.From) + (Case.Up ? " up" : " down"));
    Core->SetTabSize(Case.From);
    if (Case.Up)
      Core->SpinButtonTabSizeUpClick();
    else
      Core->SpinButtonTabSizeDownClick();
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
  EXPECT_EQ(Core->InitDir(), FolderOf(A));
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
  EXPECT_EQ(View.DialogRequests[1].InitialDir, FolderOf(A));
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
  EXPECT_EQ(View.Lines, (std::vector<std::string>{Line(Converted, "converted"),
                                                  Line(Unchanged, "already converted, unchanged"),
                                                  Line(Binary, "not text, untouched")}));
  EXPECT_EQ(View.Captions, (std::vector<std::string>{Converted, Unchanged, Binary, "KETRA"}));
  // The list shown again from its names, as a whole, then the run.
  EXPECT_EQ(View.Calls, (std::vector<std::string>{"FileList", "Running 1", "Running 0"}));
  ASSERT_EQ(View.Failures.size(), 1u);
  EXPECT_EQ(View.Failures[0].second, Binary);
  EXPECT_EQ(Contents(Converted), "one\r\ntwo\r\n");

  View.Failures.clear();
  View.Captions.clear();
  Select({Converted, Missing, After});
  Run();
  ASSERT_EQ(View.Lines.size(), 3u);
  EXPECT_EQ(View.Lines[0], Line(Converted, "already converted, unchanged"));
  EXPECT_EQ(View.Lines[1].rfind(Line(Missing, "failed: "), 0), 0u) << View.Lines[1];
  EXPECT_EQ(View.Lines[2], Line(After, "not reached"));
  // The list ends in view of the file that failed.
  EXPECT_EQ(View.InView, std::optional<std::size_t>(1));
  EXPECT_EQ(View.Captions.back(), "KETRA");
  ASSERT_EQ(View.Failures.size(), 1u);
  EXPECT_EQ(View.Failures[0].second, Missing);
  EXPECT_EQ(Contents(After), "five\n");
  // The run list stays for the next run.
  EXPECT_EQ(Core->FileList().size(), 3u);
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
  EXPECT_EQ(View.Lines, (std::vector<std::string>{Line(File, "converted")}));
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
  EXPECT_EQ(View.Lines,
            (std::vector<std::string>{Line(Le, "converted (UTF-16 LE)"), Line(Be, "converted (UTF-16 BE)")}));
  EXPECT_EQ(Contents(Le), std::string("\xFF\xFE"
                                      "a\0\t\0\r\0\n\0",
                                      10));
  EXPECT_EQ(Contents(Be), std::string("\xFE\xFF\0a\0\r\0\n", 8));
}

// Escape at each moment of a run: before the file in work begins to change
// it is left untouched; once it is done, the next is not reached.
TEST_F(WindowCoreTest, AStopLeavesTheFileInWorkWholeAndTheLaterOnesUnreached)
{
  for (const bool AtStart : {true, false}) {
    SCOPED_TRACE(AtStart ? "before the first file changes" : "once the first file is done");
    const std::string First = MakeFile("first.txt", "1\n");
    const std::string Second = MakeFile("second.txt", "2\n");
    MakeCore();
    Core->FormCreate();
    Select({First, Second});
    View.OnCaption = [&](const std::string &Caption) {
      if (AtStart && Caption == First) {
        Core->StopRun();
        EXPECT_EQ(View.Lines[0], Line(First, "in work (1 of 2), reading, stopping once it is whole"));
      }
    };
    Core->ProcessFiles();
    View.OnCaption = nullptr;
    if (!AtStart) {
      // Escape while the first file's news waits to be taken.
      ASSERT_TRUE(View.WaitForPost());
      Core->StopRun();
    }
    ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
    EXPECT_EQ(View.Lines, (std::vector<std::string>{Line(First, AtStart ? "stopped, untouched" : "converted"),
                                                    Line(Second, "not reached")}));
    EXPECT_EQ(Contents(First), AtStart ? "1\n" : "1\r\n");
    EXPECT_EQ(Contents(Second), "2\n");
    EXPECT_TRUE(View.Failures.empty());
    // The next run starts again from the first file.
    Run();
    EXPECT_EQ(View.Lines,
              (std::vector<std::string>{Line(First, AtStart ? "converted" : "already converted, unchanged"),
                                        Line(Second, "converted")}));
  }
}

TEST_F(WindowCoreTest, TheTimerShowsHowFarTheFileInWorkHasGot)
{
  Core->FormCreate();
  const std::string First = MakeFile("first.txt", std::string(3 << 20, 'x') + "\n");
  const std::string Second = MakeFile("second.txt", "2\n");
  Select({First, Second});
  std::string AtStart;
  View.OnCaption = [&](const std::string &Caption) {
    if (Caption == First) {
      Core->Timer1Timer();
      AtStart = View.Lines[0];
    }
  };
  Core->ProcessFiles();
  View.OnCaption = nullptr;
  EXPECT_EQ(AtStart, Line(First, "in work (1 of 2), reading"));
  // The worker is done with the first file; its news is not taken yet.
  ASSERT_TRUE(View.WaitForPost());
  Core->Timer1Timer();
  EXPECT_EQ(View.Lines[0], Line(First, "in work (1 of 2), 100 % done"));
  ASSERT_TRUE(View.PumpUntil([this] { return !Core->Running(); }));
  // Outside a run the timer shows nothing.
  Core->Timer1Timer();
  EXPECT_EQ(View.Lines[0], Line(First, "converted"));
}

TEST_F(WindowCoreTest, AJournalFoundIsPutBackOrLeftAsTheViewAnswers)
{
  for (const bool PutBack : {true, false}) {
    SCOPED_TRACE(PutBack ? "put back" : "leave");
    const std::string File = MakeFile("torn.txt", "original\n");
    {
      const TConvertibleFile Opened(File);
      TJournal Made;
      ASSERT_EQ(Made.Prepare(Opened, Opened.Size()), 0);
      ASSERT_EQ(Made.Publish(Opened, File, false), 0);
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
  bool MayClose = true;
  View.OnCaption = [&](const std::string &Caption) {
    if (Caption == First)
      MayClose = Core->CloseQuery();
  };
  Run();
  EXPECT_FALSE(MayClose);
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
  EXPECT_EQ(Core->InitDir(), FolderOf(File));
  EXPECT_FALSE(Core->FirstTime());

  // A file stands where the settings' folder would be: no user, root
  // included, can write there.
  MakeCore(Path("a.txt") + "/ketra.INI");
  Core->FormCreate();
  Select({File});
  EXPECT_ANY_THROW(Core->FormClose());
  EXPECT_EQ(Core->FileList(), (std::vector<std::string>{File}));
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
  EXPECT_EQ(View.Calls.back(), "Page Work");
  // The next dialog opens in the folder, with no starting name.
  View.DialogAnswer.reset();
  Core->SelectInputFiles();
  EXPECT_EQ(View.DialogRequests.back().InitialDir, Tree);
  EXPECT_EQ(View.DialogRequests.back().FileName, "");

  // A store opened itself is shown left out, with what it is, and never
  // converted.
  Core->OpenFiles({Path("tree/mirror")});
  ASSERT_EQ(View.Lines.size(), 1u);
  EXPECT_NE(View.Lines.front().find("left out: This is a git repository's own store (a bare repository)"),
            std::string::npos)
      << View.Lines.front();
  Core->ProcessFiles();
  EXPECT_EQ(Contents(Path("tree/mirror/HEAD")), "ref: refs/heads/main\n");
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
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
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

TEST(FolderOfTest, TheFolderEndsAtTheLastSeparator)
{
  struct TCase {
    const char *Name;
    const char *Folder;
  };
  const TCase Cases[] = {
      {"/a/b/c.txt", "/a/b/"}, {"/c.txt", "/"}, {"c.txt", ""}, {"/a/b/", "/a/b/"},
#ifdef _WIN32
      {"C:\\a\\c.txt", "C:\\a\\"}, {"C:c.txt", "C:"}, {"\\\\server\\share\\c.txt", "\\\\server\\share\\"},
#endif
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(FolderOf(Case.Name), Case.Folder) << Case.Name;
}

} // namespace
