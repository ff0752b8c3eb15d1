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
// A run: SpeedButtonDoItClick -> ProcessFiles -> ProcessFile(0) starts the
// worker thread on the first name; the worker converts it and posts FileDone
// to the user-interface thread (TWindowView::Post), which shows the outcome
// and starts the next file or ends the run. Timer1 (the view's timer, on
// while ShowRunning(true)) calls Timer1Timer, which shows how far the file in
// work has got. A failure ends the run and goes to TWindowView::ShowFailure,
// which lets it reach the application's error display.

#include "Conversion.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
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
  // MemoFiles shows Lines, one a line (none holds a line break).
  virtual void ShowFileList(const std::vector<std::string> &Lines) = 0;
  // Line Index of MemoFiles becomes Line; when Scroll, the list scrolls so
  // that it is in view.
  virtual void ShowFileLine(std::size_t Index, const std::string &Line, bool Scroll) = 0;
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
  // during a run. Throws what a walk throws beyond a folder it cannot read;
  // the run list is then unchanged.
  void OpenFiles(const std::vector<std::string> &FileNames);

  // "&Do it !": converts the files of the run list in turn, in the
  // background, with the options as they stand when each file begins.
  // Nothing when the list is empty or a run goes on. Throws what
  // ShowRunning(true) throws, with the caption "KETRA" and no file touched.
  void ProcessFiles();

  // Timer1's tick: the file in work's line shows how far it has got.
  void Timer1Timer();

  // Escape: the run stops before the next file; the file in work is left
  // untouched when its first byte has not been written yet, and is otherwise
  // finished whole. Nothing when no run goes on.
  void StopRun();

  // The window is asked to close. True when it may close now: the view then
  // calls FormClose. False during a run: the run stops (StopRun) and, once
  // it has ended, TWindowView::CloseWindow asks again.
  bool CloseQuery();

  // The close steps: the settings are written, then the lists released.
  // Throws when the settings cannot be written; the window then stays open
  // with everything as it was.
  void FormClose();

  // Called once a run has ended (every file done, stopped or failed), after
  // ShowRunning(false) and before a failure is shown. For the application's
  // handling of a signal that waits for the run.
  void SetRunEndedHandler(std::function<void()> Handler) { FRunEnded = std::move(Handler); }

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

  // The run: the worker converting the file in work, how far it has got,
  // and the stop request it reads.
  std::thread FWorker;
  std::atomic<bool> FStop = false;
  std::atomic<TProgressPhase> FPhase = TProgressPhase::Converting;
  std::atomic<std::uint64_t> FDone = 0;
  std::atomic<std::uint64_t> FLength = 0;
  // The form the file in work was converted in: written by the worker, read
  // once it has been joined.
  TTextForm FForm = TTextForm::Bytes;
  bool FRunning = false;
  bool FCloseAfterRun = false;
  bool FRestoring = false;
  std::size_t FInWork = 0;
  std::function<void()> FRunEnded;
  // During a run: lines of the list not shown yet (ShowFileState), the last
  // of each file, shown at the next tick and at the run's end.
  bool FHoldLines = false;
  std::map<std::size_t, std::string> FHeldLines;
  // Posted tasks hold it weakly: one that arrives after the core is gone
  // does nothing.
  std::shared_ptr<TWindowCore *> FAlive;

  void ReplaceRunList(const std::vector<std::string> &FileNames, std::vector<TRunEntry> Entries);
  std::string RestingState(std::size_t Index) const;
  std::string InWorkState() const;
  std::string FileLine(std::size_t Index, const std::string &State) const;
  // Line Index of the list becomes the file's name and State; when Scroll,
  // at once and in view, otherwise during a run at the next tick.
  void ShowFileState(std::size_t Index, const std::string &State, bool Scroll = false);
  void ShowHeldLines();
  void ProcessFile(std::size_t Index, bool Restore = false);
  void FileDone(std::size_t Index, TFileOutcome Outcome, const std::exception_ptr &Error, bool Restored);
  void BeginRun();
  void EndRun();
  void CloseIfAsked();
  void LoadSettings();
  void SaveSettings();
};

// Name as a line of the file list: valid UTF-8, with what is not UTF-8 and
// every line break (CR, LF, U+2028, U+2029) as U+FFFD, so that every file
// keeps one line. Pure; never fails beyond memory.
std::string DisplayName(const std::string &Name);

// The folder part of Name: up to and including its last separator ("/";
// on Windows "\", "/" or ":"); empty when it has none.
std::string FolderOf(const std::string &Name);
