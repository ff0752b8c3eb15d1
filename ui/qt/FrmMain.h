#pragma once

// Ketra's window on Qt: TFormMain builds the controls of the two pages
// ("Work" and "Explan"), forwards the user's acts to the window core
// (ui/core/WindowCore.h), which holds the state, the run and the settings, and
// shows what the core tells it (TWindowView). The handlers are named after
// their control and event; the setters keep the spec's names and forward to
// the core. Whoever creates the window hands in the settings file's name and
// the way the file dialog is run, then calls FormCreate before showing it
// (Application.h). Every handler is entered through RunGuarded, so that a
// failure reaches the application's error box instead of Qt's frames.

#include "Application.h"
#include "WindowCore.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QFileDialog;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QShortcut;
class QStyle;
class QTabWidget;
class QTimer;
class QToolButton;
class TOpenDialog;
class TSpinButton;

// What the file dialog gave back when the user accepted it: the chosen files'
// full names in the dialog's order, and the filter entry it showed (1 to 3).
struct TFileDialogResult {
  QStringList FileNames;
  int FilterIndex = 0;
};

// Runs the prepared file dialog modally; nullopt when the user cancels. Tests
// hand in one that stands in for the user.
using TFileDialogRunner = std::function<std::optional<TFileDialogResult>(QFileDialog &Dialog)>;

// The runner for real use: exec() on the dialog itself.
std::optional<TFileDialogResult> RunFileDialogModal(QFileDialog &Dialog);

class TFormMain : public QWidget, private TWindowView {
  Q_OBJECT

public:
  // Builds the window in its stored state: every control in place, "Explan"
  // the current page, every state field zero. SettingsFileName is the full
  // name of the settings file; RunFileDialog runs OpenDialog. Throws nothing
  // of its own.
  TFormMain(std::string SettingsFileName, TFileDialogRunner RunFileDialog, QWidget *Parent = nullptr);
  TFormMain(const TFormMain &) = delete;
  TFormMain &operator=(const TFormMain &) = delete;
  TFormMain(TFormMain &&) = delete;
  TFormMain &operator=(TFormMain &&) = delete;
  ~TFormMain() override;

  // The creation steps: tab size 8, fresh lists, the settings, then the start
  // page. Runs once, after construction and before the window is shown; an
  // exception leaves the steps before it done.
  void FormCreate();

  // Each setter does nothing when the value equals the field; otherwise it
  // stores the value first and then updates the control that shows it. A
  // check box's echo (its OnClick calling the setter again with the same
  // value) therefore returns at once. SetTabSize takes any value.
  void SetTabSize(std::int32_t Value);
  void SetUnTab(bool Value);
  void SetUnWeb(bool Value);
  void SetUnBlank(bool Value);

  std::int32_t TabSize() const { return FCore.TabSize(); }
  bool UnTab() const { return FCore.UnTab(); }
  bool UnWeb() const { return FCore.UnWeb(); }
  bool UnBlank() const { return FCore.UnBlank(); }
  const std::vector<std::string> &FileList() const { return FCore.FileList(); }
  const std::string &InitDir() const { return FCore.InitDir(); }
  std::int32_t FilterIndex() const { return FCore.FilterIndex(); }
  bool FirstTime() const { return FCore.FirstTime(); }
  const std::string &SettingsFileName() const { return FCore.SettingsFileName(); }

  // Makes FileNames (bytes as the system names the files; relative ones are
  // taken from the current folder) the run list, as a selection of them in
  // the file dialog would, and shows the "Work" page: the list shows their
  // full names, and the next dialog opens in the first one's folder with it
  // as the starting name. A name that leads to a folder (through links too)
  // stands for the files a walk over it with the default rules finds, in the
  // walk's order, each by its full name; a folder inside it that the walk
  // cannot read is listed where the walk met it, marked, and fails the run
  // when the run reaches it (the named folder itself too, when it cannot be
  // read). When the first name is a folder, the next dialog opens in that
  // folder with no starting name. The filter entry stays. For the names
  // given on the command line and those dropped on the window. Ignored during
  // a run or a walk. A folder is walked in the background (Walking()), its
  // progress in the list; Escape ends the walk with the run list unchanged,
  // as does a failure beyond a folder it cannot read (out of memory), which
  // is shown.
  void OpenFiles(const std::vector<std::string> &FileNames);

  // True from "&Do it !" until the last file of the run is done.
  bool Running() const { return FCore.Running(); }
  // True while a folder named or dropped is walked.
  bool Walking() const { return FCore.Walking(); }
  // The window core behind the window (for tests).
  TWindowCore &Core() { return FCore; }

  // Asks the run to stop once the file in work is whole (converted, or left
  // untouched when it had not begun to change); the files after it are not
  // reached. Nothing when no run is going on.
  void StopRun();

  // The client area and the top panel's height, in pixels at 96 DPI.
  static constexpr int ClientWidth = 424;
  static constexpr int ClientHeight = 473;
  static constexpr int Panel1Height = 105;

signals:
  // A run has ended (its outcome is shown in the list), before a failure of
  // it is shown.
  void RunEnded();

protected:
  void closeEvent(QCloseEvent *Event) override;
  void resizeEvent(QResizeEvent *Event) override;
  void changeEvent(QEvent *Event) override;
  bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
  QTabWidget *PageControl;
  QWidget *TabSheetWork;
  QWidget *TabSheetExplan;
  TOpenDialog *OpenDialog;
  QFrame *Panel1;
  QToolButton *SpeedButtonSelectInputFiles;
  QToolButton *SpeedButtonDoIt;
  QToolButton *SpeedButtonExit;
  QLabel *Label1;
  QLineEdit *EditTabsize;
  TSpinButton *SpinButtonTabSize;
  QCheckBox *CheckBoxUnTab;
  QCheckBox *CheckBoxUnWeb;
  QFrame *Panel2;
  QPlainTextEdit *MemoFiles;
  QPlainTextEdit *Memo1;
  QCheckBox *CheckBoxUnBlank;
  QTimer *Timer1;

  TFileDialogRunner FRunFileDialog;
  QStyle *FPageControlStyle;
  QPointer<QWidget> FFocusBeforeRun;
  QShortcut *FStopKey;
  // Alt+S, Alt+D, Alt+X and Alt+A while "Explan" is shown.
  std::vector<QShortcut *> FExplanKeys;
  // What the window does; declared last, so that it goes first: its end
  // waits for the file in work, whose news it then drops.
  TWindowCore FCore;

  void SetUpLayout();
  // The texts' colours for the desktop's palette of the moment.
  void SetUpColours();
  void SetUpKeyboard();
  void ConnectHandlers();
  // Acts on a letter typed without Alt while a check box or the spin button
  // has the focus, as Alt with that letter would. True when it was one.
  bool HandlePlainAccelerator(const QKeyEvent &Event);
  // The slot through which Qt enters Handler: an exception leaving it goes to
  // the application's error handler instead of into Qt.
  template <void (TFormMain::*Handler)()> void Guarded()
  {
    RunGuarded([this] { (this->*Handler)(); });
  }

  void SpinButtonTabSizeUpClick();
  void SpinButtonTabSizeDownClick();
  void CheckBoxUnWebClick();
  void CheckBoxUnTabClick();
  void CheckBoxUnBlankClick();
  void SpeedButtonSelectInputFilesClick();
  void SpeedButtonDoItClick();
  void SpeedButtonExitClick();
  void Timer1Timer();

  void SelectInputFiles();
  void ProcessFiles();
  void FormClose();
  // Alt with a letter of the "Work" page's captions while "Explan" is shown:
  // the "Work" page comes to the front and the button is pressed (or the
  // spin button takes the focus).
  void ExplanAccelerator(QToolButton *Button);
  void SetRunControlsEnabled(bool Enabled);

  // TWindowView: what the core has the window show or do.
  void ShowTabSize(std::int32_t TabSize) override;
  void ShowUnTab(bool Checked) override;
  void ShowUnWeb(bool Checked) override;
  void ShowUnBlank(bool Checked) override;
  void ShowFileList(const std::vector<std::string> &Lines) override;
  void ShowFileLines(std::size_t First, const std::vector<std::string> &Lines) override;
  void ShowLineInView(std::size_t Index, bool Select) override;
  void ShowCaption(const std::string &Caption) override;
  void ShowPage(TPage Page) override;
  void ShowRunning(bool Running) override;
  std::optional<TOpenDialogResult> RunOpenDialog(const TOpenDialogRequest &Request) override;
  bool AskToRestoreJournal(const std::string &Message, const std::string &FileName) noexcept override;
  void ShowFailure(const std::exception_ptr &Error, const std::string &FileName) override;
  TFailureAnswer AskAboutFailure(const std::exception_ptr &Error, const std::string &FileName) noexcept override;
  void CloseWindow() override;
  void Post(std::function<void()> Task) override;
};
