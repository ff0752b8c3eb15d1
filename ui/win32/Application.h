#pragma once

// The application layer of the Windows window program: TApplication names
// the program after its executable, starts the common controls, runs the
// main window and the message loop, and is the one place where a failure
// becomes words for the user: every exception that leaves a handler reaches
// HandleCurrentException through RunGuarded and is shown in the error box
// (error icon, OK, the application title as caption, the message with its
// full stop, the file's name when there is one), after which the program
// goes on. It also asks the journal question.

#include "Failure.h"
#include "WindowCore.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class TFormMain;

// The application title: ExeName without its folder, cut before its first
// ".", the first character in upper case and every later one in lower case
// ("KETRA.EXE" and "ketra.exe" both give "Ketra"). ExeName is UTF-8. Pure;
// throws only std::bad_alloc.
std::string ApplicationTitle(std::string_view ExeName);

// The names a command line (as GetCommandLineW gives it) hands the window:
// its arguments after the program's own name, split as CommandLineToArgvW
// splits them, in UTF-8, without a first "--". Throws only std::bad_alloc.
std::vector<std::string> CommandLineFileNames(const wchar_t *CommandLine);


class TApplication {
public:
  // Shows one message (already with its full stop) and the name of the file
  // it belongs to (empty when none). Tests capture them.
  using TErrorDisplay = std::function<void(const std::string &Message, const std::string &FileName)>;
  // Asks whether the original bytes of the file FileName, found with a
  // journal beside it (Message), are put back. Tests answer it.
  using TJournalQuestion = std::function<bool(const std::string &Message, const std::string &FileName)>;
  // Asks how a run of several files goes on past the failure Message (with
  // its full stop) of the file FileName. Tests answer it.
  using TFailureQuestion = std::function<TFailureAnswer(const std::string &Message, const std::string &FileName)>;

  // The one application of the process: its title from ExeName
  // (ApplicationTitle), the common controls started. Throws only
  // std::bad_alloc.
  explicit TApplication(std::string_view ExeName);
  TApplication(const TApplication &) = delete;
  TApplication &operator=(const TApplication &) = delete;
  TApplication(TApplication &&) = delete;
  TApplication &operator=(TApplication &&) = delete;
  ~TApplication();

  // The application of the process, or null before and after it.
  static TApplication *Instance() noexcept;

  const std::string &Title() const { return FTitle; }

  // Replaces the error box (an empty function brings it back).
  void SetErrorDisplay(TErrorDisplay Display) { FErrorDisplay = std::move(Display); }
  // Replaces the journal box (an empty function brings it back).
  void SetJournalQuestion(TJournalQuestion Question) { FJournalQuestion = std::move(Question); }
  // Replaces the failure box (an empty function brings it back).
  void SetFailureQuestion(TFailureQuestion Question) { FFailureQuestion = std::move(Question); }

  // The window the boxes belong to (they keep the user from it while they
  // are open); null for none.
  void SetMainWindow(HWND Window) { FMainWindow = Window; }

  // Shows Message with its full stop (MessageWithPeriod) and FileName (the
  // full name of the file it belongs to, UTF-8; empty for none) through the
  // error display. Never throws.
  void ShowError(const std::string &Message, const std::string &FileName = {}) noexcept;

  // The error box itself: error icon, one OK button, Caption as its title,
  // Text and then the file's name as its text; owned by Owner (null: none,
  // and then modal for the whole program). Returns when it is closed.
  static void ShowErrorBox(HWND Owner, const std::string &Caption, const std::string &Text,
                           const std::string &FileName) noexcept;

  // The failure box of a run of several files, or what SetFailureQuestion
  // put in its place: the error box (error icon, the title, the message
  // with its full stop and the file's name) with the system's buttons
  // "Cancel" (stop the run; the default, and the answer to Escape), "Try
  // Again" (the file again) and "Continue" (go on without it). Never
  // throws; Stop when the box cannot be shown.
  TFailureAnswer AskAboutFailure(const std::string &Message, const std::string &FileName) noexcept;

  // The journal question, or what SetJournalQuestion put in its place: a
  // box with Message and FileName and the buttons "&Put the original bytes
  // back" and "&Leave both as they are", "Leave" the default and the answer
  // to Escape and to the close box. True for "Put back". Never throws; false
  // when the box cannot be shown.
  bool AskToRestoreJournal(const std::string &Message, const std::string &FileName) noexcept;

  // The whole program after the paths are known: the main window on the
  // settings file SettingsFileName with the system's open dialog, its
  // creation steps (a failure there is shown and the window still appears),
  // FileNames (UTF-8) as its first run list when there are any, then the
  // window shown centred and the message loop until it is closed or the
  // session ends. Returns the loop's exit code. Throws Exception when the
  // window cannot be made.
  int Run(const std::string &SettingsFileName, const std::vector<std::string> &FileNames = {});

  // Takes every message waiting for this thread and dispatches it as the
  // message loop does (the window's keys first); returns false when it took
  // WM_QUIT (which it then leaves in the queue again). Never throws.
  static bool ProcessMessages() noexcept;

  // Dispatches Message as the message loop does: the window's keys first
  // (TFormMain::TranslateKey), then TranslateMessage and DispatchMessageW.
  static void Dispatch(const MSG &Message) noexcept;

private:
  std::string FTitle;
  TErrorDisplay FErrorDisplay;
  TJournalQuestion FJournalQuestion;
  TFailureQuestion FFailureQuestion;
  HWND FMainWindow = nullptr;
};
