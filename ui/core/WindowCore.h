#pragma once

// What Ketra's main window does, without a window toolkit: the state fields
// and their setters, the run list, the run on a worker thread with its
// progress, stop and outcomes, the texts the list shows, the caption during a
// run, the settings read and write, and the journal question. Each toolkit's
// TFormMain (ui/qt/, ui/win32/) builds the controls, forwards the user's acts
// to a TWindowCore and shows what the core tells it through TWindowView. So a
// second platform's window is a view, and the window's behaviour is tested
// once, without a toolkit (tests/windowcore/).
//
// A run: SpeedButtonDoItClick -> ProcessFiles hands the files from the
// first one on to the run room's engine (TRun, Run.h), in order (InOrder),
// with as many workers as DefaultJobs gives; the engine runs
// on the window's one worker thread (TWorkerThread, kept for every run and
// walk), and its news is posted (TWindowView::Post) to the user-interface
// thread: a file begun in its turn, each outcome in the order of the list,
// and the end of its part of the run (every file done, a stop, or a
// failure). The outcomes wait in the core until Timer1 (the view's timer,
// on while ShowRunning(true)) shows them, with how far the file in work has
// got and the list's last line, its status ("Esc stops ..."). A failure in a
// run of several files asks the view whether to stop, try the file again or
// go on without it (AskAboutFailure); a run of one file ends and hands its
// failure to the application's error display (ShowFailure). At the end the
// whole list is shown once, its last line the run's summary, and F8 and
// Shift+F8 (GoToFailure) lead from one failure to the next.
//
// A folder named or dropped is walked on the same worker; its progress is
// the list's one line until the files found become the run list, and
// Escape ends it with the run list as it was.

#include "Run.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

enum class TPage { Work, Explan };

// The file dialog's starting state, as SelectInputFiles prepares it.
struct TOpenDialogRequest {
  std::string InitialDir;   // the folder it opens in; empty: the dialog's own choice
  std::int32_t FilterIndex; // the filter entry shown first, 1 to 3
  std::string FileName;     // the starting file name (full); empty: none
};

// What the file dialog gave back when the user accepted it: the chosen files'
// full names in the dialog's order (as the system names files: bytes on
// POSIX, UTF-8 on Windows), and the filter entry it showed (1 to 3).
struct TOpenDialogResult {
  std::vector<std::string> FileNames;
  std::int32_t FilterIndex = 0;
};

// What the user answers when a file of a run of several fails.
enum class TFailureAnswer {
  Stop,  // the run ends there (the files after it are not reached)
  Retry, // the file is tried again
  Skip,  // the run goes on without it
};

// One thread that runs the tasks handed to it, in order, for as long as it
// lives: the window's runs and walks, so that no file waits for a thread of
// its own.
class TWorkerThread {
public:
  TWorkerThread() = default;
  TWorkerThread(const TWorkerThread &) = delete;
  TWorkerThread &operator=(const TWorkerThread &) = delete;
  // Quit.
  ~TWorkerThread();

  // Task runs on the worker after the tasks handed in before it; the thread
  // starts with the first. Throws std::system_error when the system refuses
  // the thread, std::bad_alloc.
  void Run(std::function<void()> Task);

  // Waits for the task in work to end; the tasks not begun are dropped and
  // the thread ends. Never throws.
  void Quit() noexcept;

private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FTasks;
  bool FQuit = false;
  std::thread FThread;
  void Loop();
};

// What a view does for the core. Every call but Post comes on the
// user-interface thread. Texts are UTF-8.
class TWindowView {
public:
  virtual ~TWindowView() = default;

  // EditTabsize shows TabSize in decimal.
  virtual void ShowTabSize(std::int32_t TabSize) = 0;
  // The check box's checked state becomes Checked. Its click (if the toolkit
  // raises one for a change made by the program) comes back to the core's
  // setter, which finds the value already stored.
  virtual void ShowUnTab(bool Checked) = 0;
  virtual void ShowUnWeb(bool Checked) = 0;
  virtual void ShowUnBlank(bool Checked) = 0;
  // MemoFiles shows Lines, one a line (none holds a line break), set in
  // one go, in place of all it showed.
  virtual void ShowFileList(const std::vector<std::string> &Lines) = 0;
  // Lines First, First + 1, ... of MemoFiles (all of which it shows) become
  // Lines, in one go; the view stays where it is.
  virtual void ShowFileLines(std::size_t First, const std::vector<std::string> &Lines) = 0;
  // The list scrolls so that line Index is in view; when Select, the line
  // is also marked (selected) as the one the user was led to.
  virtual void ShowLineInView(std::size_t Index, bool Select) = 0;
  // The window's caption.
  virtual void ShowCaption(const std::string &Caption) = 0;
  // The page control shows Page.
  virtual void ShowPage(TPage Page) = 0;
  // A run begins (true) or has ended (false): Timer1 on or off, the controls
  // that start or change a run disabled or enabled again, Escape a key of the
  // window or not. Throws, before it changes anything, when the system
  // refuses the timer: the run then does not take place.
  virtual void ShowRunning(bool Running) = 0;
  // Runs the file dialog prepared as Request, modally; nullopt when the user
  // cancels or the dialog fails.
  virtual std::optional<TOpenDialogResult> RunOpenDialog(const TOpenDialogRequest &Request) = 0;
  // The journal box: Message (what was found, and the question), FileName
  // (the file's full name); true for "put the original bytes back". Never
  // throws; false when it cannot ask.
  virtual bool AskToRestoreJournal(const std::string &Message, const std::string &FileName) noexcept = 0;
  // Hands Error, the failure of the file FileName (empty when it belongs to
  // no file), to the application's error display.
  virtual void ShowFailure(const std::exception_ptr &Error, const std::string &FileName) = 0;
  // The error box of a file FileName that failed (Error) in a run of
  // several: stop there (the default), try it again, or go on without it.
  // Never throws; Stop when it cannot ask.
  virtual TFailureAnswer AskAboutFailure(const std::exception_ptr &Error, const std::string &FileName) noexcept = 0;
  // Closes the window the way its close box does (a close asked for during a
  // run, once the run has ended).
  virtual void CloseWindow() = 0;
  // Runs Task on the user-interface thread soon, in the order of the calls.
  // Called from the worker thread; must be safe to call from any thread. A
  // task that can no longer run (the window is gone) is dropped.
  virtual void Post(std::function<void()> Task) = 0;
};

class TWindowCore {
public:
  // SettingsFileName: the settings file's full name. View outlives the core.
  TWindowCore(TWindowView &View, std::string SettingsFileName);
  TWindowCore(const TWindowCore &) = delete;
  TWindowCore &operator=(const TWindowCore &) = delete;
  TWindowCore(TWindowCore &&) = delete;
  TWindowCore &operator=(TWindowCore &&) = delete;
  // Asks a run to stop and waits for the file in work to be whole.
  ~TWindowCore();

  // The creation steps: tab size 8 (through the setter, from 0), fresh
  // lists, the settings, then the start page ("Explan" on a first run).
  // An exception leaves the steps before it done.
  void FormCreate();

  // Each setter does nothing when the value equals the field; otherwise it
  // stores the value first and then has the view show it. SetTabSize takes
  // any value.
  void SetTabSize(std::int32_t Value);
  void SetUnTab(bool Value);
  void SetUnWeb(bool Value);
  void SetUnBlank(bool Value);

  // The spin button's halves: one step within 1 to 32.
  void SpinButtonTabSizeUpClick();
  void SpinButtonTabSizeDownClick();

  // Runs the file dialog (TWindowView::RunOpenDialog) from FInitDir,
  // FFilterIndex and the first name of the last accepted selection; an
  // accepted selection replaces the run list and the list shown, and
  // remembers the folder and the filter entry. Ignored during a run.
  void SelectInputFiles();

  // Makes FileNames (as the system names files; relative ones taken from
  // the current folder) the run list, as a selection of them in the file
  // dialog would, and shows the "Work" page. A name that leads to a folder
  // stands for the files a walk over it (the default rules) finds, each by
  // its full name, in the walk's order; a folder the walk cannot read is
  // listed, marked, and fails the run when the run reaches it. When the
  // first name is a folder, the next dialog opens in it with no starting
  // name. For names from the command line and dropped on the window. Ignored
  // during a run or a walk. Without a folder the list is replaced at once;
  // with one, the walk goes on the worker (Walking() until it ends, the
  // list's one line its progress, ShowRunning(true) meanwhile), and Escape
  // (StopRun) ends it with the run list as it was. What a walk throws beyond
  // a folder it cannot read reaches ShowFailure; the run list is then
  // unchanged.
  void OpenFiles(const std::vector<std::string> &FileNames);

  // "&Do it !": converts the files of the run list in turn, in the
  // background, with the options as they stand when the run begins (the
  // controls that change them rest during a run). Nothing when the list is
  // empty, or a run or a walk goes on. Throws what ShowRunning(true)
  // throws, with the caption "KETRA" and no file touched.
  void ProcessFiles();

  // Timer1's tick: the outcomes since the last tick, the file in work's
  // line (how far it has got) and the status line are shown, the file in
  // work in view; during a walk, its progress.
  void Timer1Timer();

  // Escape: the run stops before the next file; the file in work is left
  // untouched when its first byte has not been written yet, and is otherwise
  // finished whole. A walk ends, the run list as it was. Nothing when
  // neither goes on.
  void StopRun();

  // F8 (Backwards: Shift+F8) after a run: the next (previous) file of the
  // list that failed or was refused after the one last led to, round from
  // the end to the start, is brought into view and marked. Nothing during a
  // run or when none failed.
  void GoToFailure(bool Backwards);

  // The window is asked to close. True when it may close now: the view then
  // calls FormClose. False during a run or a walk: it stops (StopRun) and,
  // once it has ended, TWindowView::CloseWindow asks again.
  bool CloseQuery();

  // The close steps: the settings are written, then the lists released.
  // Throws when the settings cannot be written; the window then stays open
  // with everything as it was.
  void FormClose();

  // Called once a run has ended (every file done, stopped or failed), after
  // ShowRunning(false) and before a failure is shown. For the application's
  // handling of a signal that waits for the run.
  void SetRunEndedHandler(std::function<void()> Handler) { FRunEnded = std::move(Handler); }

  // Called on the run's worker as each file of a run comes up in its turn,
  // before the check for a stop (Begun false), and again once the window has
  // been told it begins, before it is opened (Begun true). A file found
  // already converted ahead of its turn comes up in neither. For tests,
  // which hold the run there.
  void SetWorkerHook(std::function<void(std::size_t Index, bool Begun)> Hook) { FWorkerHook = std::move(Hook); }
  // A walk runs on the worker as Hook(Walk) runs Walk. For tests, which walk
  // with the worker's rights changed.
  void SetWalkHook(std::function<void(const std::function<void()> &Walk)> Hook) { FWalkHook = std::move(Hook); }
  // True once a stop (Escape, a close) has been asked for the run or walk
  // going on. Safe on any thread.
  bool StopAsked() const { return FStop; }

  std::int32_t TabSize() const { return FTabSize; }
  bool UnTab() const { return FUnTab; }
  bool UnWeb() const { return FUnWeb; }
  bool UnBlank() const { return FUnBlank; }
  const std::vector<std::string> &FileList() const { return FFileList; }
  const std::string &InitDir() const { return FInitDir; }
  std::int32_t FilterIndex() const { return FFilterIndex; }
  bool FirstTime() const { return FFirstTime; }
  const std::string &SettingsFileName() const { return FSettingsFileName; }
  bool Running() const { return FRunning; }
  bool Walking() const { return FWalking; }

  // The window's caption outside a run.
  static constexpr const char *Caption = "KETRA";

private:
  // What the run knows of each name of FFileList beyond the name itself.
  struct TRunEntry {
    // Found by a walk over a named folder: when it is not text, it is
    // skipped ("not text, skipped") and the run goes on.
    bool Walked = false;
    // A folder the walk could not read: why. The run fails at it.
    std::exception_ptr Unreadable;
    // A file the walk found: where and what it was found, so that "Do it"
    // converts that very file (the folder stays held until the list is
    // replaced). Null Folder: a file named, opened by its name.
    TListedFile Listed;
    // What git's attributes say of a walked file's text: not text, or
    // kept with LF; such a file is left as it is.
    TGitTextRule GitText = TGitTextRule::None;
  };

  // Where each file of the list stands, as its line and the summary say.
  enum class TFileState : std::uint8_t {
    Waiting, // not in a run yet: its name alone (or why its folder cannot be read)
    InWork,
    Converted,
    ConvertedInForm, // converted in another form than bytes (its name in FMessages)
    Unchanged,
    NotTextSkipped,      // found by a walk, not text: the run went on
    NotTextByAttributes, // found by a walk, not text as git's attributes say: left as it is
    KeptLf,              // found by a walk, eol=lf in git's attributes: left as it is
    NotText,             // named, not text: the run stopped there
    Stopped,
    Failed,
    FailedSkipped, // failed, and the user went on without it
    NotReached,
    Restored,
    JournalLeft,
  };

  // The outcome of one file as the run (or the put back) found it.
  struct TFileNews {
    std::size_t Index = 0;
    TRunResult Result = TRunResult::Unchanged;
    // The form it was read and written in.
    TTextForm Form = TTextForm::Bytes;
    // Failed: why.
    std::exception_ptr Error;
    bool Restored = false;
  };

  // A run of the engine over the run list from one file on, and its news
  // posted to the core.
  struct TFileRun;

  // What a walk found, handed from the worker to the user-interface thread.
  struct TWalkResult {
    std::vector<std::string> Names;
    std::vector<TRunEntry> Entries;
    std::optional<std::string> FirstFolder;
    std::exception_ptr Error;
    bool Stopped = false;
  };

  TWindowView &FView;

  std::int32_t FTabSize = 0;
  std::vector<std::string> FFileList;
  bool FUnTab = false;
  bool FUnWeb = false;
  bool FUnBlank = false;
  std::string FInitDir;
  std::int32_t FFilterIndex = 0;
  bool FFirstTime = false;

  // One entry for each name of FFileList, in the same order.
  std::vector<TRunEntry> FRunEntries;
  std::string FSettingsFileName;
  // The full name of the first file of the last accepted selection (or of
  // the files opened from the desktop): the dialog's starting name.
  std::string FDialogFileName;

  // The run: where each file stands, with the message of each that failed;
  // the lines changed since they were last shown (FDirtyFirst to
  // FDirtyLast); whether the list ends in the status or summary line.
  std::vector<TFileState> FStates;
  std::map<std::size_t, std::string> FMessages;
  std::size_t FDirtyFirst = 0;
  std::size_t FDirtyLast = 0;
  bool FDirty = false;
  bool FLastLine = false;
  std::string FStatusShown;
  // The failure F8 last led to.
  std::optional<std::size_t> FFailureShown;
  // The stop request (a run's and a walk's), which the walk reads.
  std::atomic<bool> FStop = false;
  // How far the file in work has got, as the last tick found it.
  TProgressPhase FPhase = TProgressPhase::Converting;
  std::uint64_t FDone = 0;
  std::uint64_t FLength = 0;
  std::atomic<std::size_t> FWalkFound = 0;
  // The run going on (its engine), shared with the worker that executes it.
  std::shared_ptr<TFileRun> FFileRun;
  bool FRunning = false;
  bool FWalking = false;
  // A failure waits for the user's answer: the ticks show nothing.
  bool FAsking = false;
  bool FCloseAfterRun = false;
  bool FRestoring = false;
  std::size_t FInWork = 0;
  // The failure of the last file done, when it ends the worker's part.
  std::optional<TFileNews> FFailure;
  std::function<void()> FRunEnded;
  std::function<void(std::size_t Index, bool Begun)> FWorkerHook;
  std::function<void(const std::function<void()> &Walk)> FWalkHook;
  // The caption last shown, and whether a file begun since the last tick
  // has been named in it.
  std::string FCaption;
  bool FCaptionShownSinceTick = false;
  // Posted tasks hold it weakly: one that arrives after the core is gone
  // does nothing.
  std::shared_ptr<TWindowCore *> FAlive;
  // Last: it goes first, once the file in work is whole.
  TWorkerThread FWorker;

  void ReplaceRunList(const std::vector<std::string> &FileNames, std::vector<TRunEntry> Entries);
  std::string RestingState(std::size_t Index) const;
  std::string InWorkState() const;
  std::string StateText(std::size_t Index) const;
  std::string FileLine(std::size_t Index) const;
  std::string StatusLine() const;
  std::string SummaryLine() const;
  std::vector<std::string> AllLines() const;
  bool IsFailure(std::size_t Index) const;
  void SetState(std::size_t Index, TFileState State);
  void ShowChangedLines();
  // Runs Work on the worker; its news comes back through Post as a task for
  // the user-interface thread.
  void RunOnWorker(std::function<void()> Work);
  template <class TTask> void PostToCore(TTask Task);
  void StartFiles(std::size_t First);
  void StartRestore(std::size_t Index);
  void FileBegun(std::size_t Index);
  void FileDone(const TFileNews &News);
  void WorkEnded(std::size_t Next);
  void HandleFailure(const TFileNews &News);
  void WalkDone(TWalkResult Result);
  void BeginRun();
  void EndRun(std::size_t NotReachedFrom);
  void CloseIfAsked();
  void ShowCaption(const std::string &Text);
  void LoadSettings();
  void SaveSettings();
};

// Name as a line of the file list: valid UTF-8, with what is not UTF-8 and
// every line break (CR, LF, U+2028, U+2029) as U+FFFD, so that every file
// keeps one line. Pure; never fails beyond memory.
std::string DisplayName(const std::string &Name);
