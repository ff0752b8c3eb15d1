#pragma once

// The application layer: TApplication is the program's QApplication. It names
// the program after its executable, shows the main window, and is the one
// place where a failure becomes words for the user: every exception that
// leaves one of our handlers reaches HandleCurrentException and is shown in an
// error box, after which the program goes on. Our handlers are entered through
// RunGuarded, which sits between Qt's dispatch and the handler, so that no
// exception ever unwinds through Qt's own frames; TApplication::notify catches
// whatever escapes anyway.

#include "Failure.h"
#include "WindowCore.h"

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QSocketNotifier;

// The application title: ExeName without its folder, cut before its first
// ".", the first character in upper case and every later one in lower case
// ("KETRA.EXE" and "ketra" both give "Ketra"; executables are named in lower
// case here). ExeName is taken as UTF-8. Pure; never fails.
QString ApplicationTitle(std::string_view ExeName);


class TApplication : public QApplication {
  Q_OBJECT

public:
  // Shows one message (already with its full stop) to the user, with the
  // full name of the file it belongs to (empty when it belongs to none).
  using TErrorDisplay = std::function<void(const QString &Message, const QString &FileName)>;

  // Sets the application up: its title from ExeName (ApplicationTitle), which
  // also becomes the application name, its version and its icon. Argc and
  // Argv as for QApplication. Throws nothing of its own.
  TApplication(int &Argc, char **Argv, std::string_view ExeName);
  TApplication(const TApplication &) = delete;
  TApplication &operator=(const TApplication &) = delete;
  TApplication(TApplication &&) = delete;
  TApplication &operator=(TApplication &&) = delete;
  ~TApplication() override;

  // The one running TApplication, or nullptr when the application object is
  // of another class.
  static TApplication *Instance();

  const QString &Title() const { return FTitle; }

  // Asks whether the original bytes of a file found with a journal beside it
  // are put back: true for "put them back", false for "leave both as they are".
  using TJournalQuestion = std::function<bool(const QString &Message, const QString &FileName)>;

  // Replaces the way messages are shown (tests capture them); an empty
  // function brings back the error box.
  void SetErrorDisplay(TErrorDisplay Display);

  // Replaces the journal box (tests answer it); an empty function brings the
  // box back.
  void SetJournalQuestion(TJournalQuestion Question);

  // Asks how a run of several files goes on past the failure Message
  // (without its full stop) of the file FileName (bytes as the system names
  // it).
  using TFailureQuestion = std::function<TFailureAnswer(const QString &Message, const QString &FileName)>;

  // Replaces the failure box (tests answer it); an empty function brings the
  // box back.
  void SetFailureQuestion(TFailureQuestion Question);

  // The failure box of a run of several files, or what SetFailureQuestion
  // put in its place: the error box with the buttons "Cancel" (stop the
  // run; the default and the answer to Escape), "Retry" (the file again)
  // and "Ignore" (go on without it). Never throws; Stop when the box cannot
  // be shown.
  TFailureAnswer AskAboutFailure(const std::string &Message, const std::string &FileName) noexcept;

  // The journal box, or what SetJournalQuestion put in its place: Message
  // (the journal's failure) and FileName, with the buttons "Put back" and
  // "Leave", "Leave" the default and the answer to Escape. True for "Put
  // back". Never throws; false when the box cannot be shown.
  bool AskToRestoreJournal(const QString &Message, const QString &FileName) noexcept;

  // Blocks the signals by which the program is asked to end (SIGHUP, SIGINT,
  // SIGQUIT, SIGTERM; not those ignored from the start) in the calling thread
  // and so in every thread it starts later: call it first thing in main,
  // before any thread exists. WatchTerminationSignals then takes them in the
  // event loop. Returns false (and blocks nothing) when it cannot.
  static bool HoldTerminationSignals() noexcept;

  // Takes the signals that HoldTerminationSignals blocked as events: one that
  // arrives while the main window runs a conversion stops the run, and the
  // program ends by that signal once the file in work is whole; at any other
  // time it ends the program at once, as it would by default. Without the
  // hold this does nothing.
  void WatchTerminationSignals();

  // What ends the program when a held signal has taken effect: by default
  // the signal's own default action. Tests record it instead.
  void SetTerminationAction(std::function<void(int Signal)> Action);

  // Shows Message with its full stop (MessageWithPeriod) through the error
  // display, with FileName (bytes as the system names the file; empty when
  // the failure belongs to no file). Never throws.
  void ShowError(const std::string &Message, const std::string &FileName = {}) noexcept;

  // The error box: application-modal, error icon, one OK button, Caption as
  // its title, Text as its main text and FileName, when there is one, as its
  // informative text, placed over Parent when there is one. Returns when the
  // user has closed it.
  static void ShowErrorBox(QWidget *Parent, const QString &Caption, const QString &Text, const QString &FileName);

  // The start of the main window: runs Create (its creation steps) guarded,
  // so that a failure there is shown and the window still appears, then shows
  // Window centred on the free area of its screen, its frame wholly on it
  // (FitOnScreen, again once the window manager has framed it). Window
  // becomes the main window, whose being open tells a session's end from a
  // normal quit (see event), and whose run a termination signal stops.
  void ShowMainWindow(QWidget &Window, const std::function<void()> &Create);

  // The whole program after the paths are known: creates the main window on
  // the settings file SettingsFileName with the real file dialog, makes
  // FileNames (bytes as the system names the files) its run list when there
  // are any (TFormMain::OpenFiles), shows it and runs the event loop until it
  // is closed. Returns the loop's exit code.
  int Run(const std::string &SettingsFileName, const std::vector<std::string> &FileNames = {});

  // Places Window's frame wholly inside the available area of its screen,
  // shrinking the window where the area is smaller. Never throws.
  static void FitOnScreen(QWidget &Window) noexcept;

  // Dispatches as QApplication does; an exception that escapes a handler is
  // shown instead of leaving here.
  bool notify(QObject *Receiver, QEvent *Event) override;

protected:
  // A quit request while the main window is open comes from outside the
  // program (the desktop session ending): the event loop ends at once and the
  // window is not closed, so its close steps and the settings write do not
  // run. Qt's own handling would close every window first.
  bool event(QEvent *Event) override;

private:
  void TerminationSignalArrived();
  void EndBySignal();

  QString FTitle;
  TErrorDisplay FErrorDisplay;
  TJournalQuestion FJournalQuestion;
  TFailureQuestion FFailureQuestion;
  QSocketNotifier *FSignalNotifier = nullptr;
  int FPendingSignal = 0;
  std::function<void(int Signal)> FTerminationAction;
  QPointer<QWidget> FMainWindow;
};
