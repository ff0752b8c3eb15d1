#pragma once

// Ketra's user interface is this one window, TFormMain. It has two pages:
// "Work" (the command buttons, the option check boxes, the tab size with its
// spin button and the list of files for the next run) and "Explan" (a fixed
// text). The window holds all of the program's state in its F... fields; the
// tab size and the three options change only through the Set... setters,
// which keep each field and the control showing it in step. The handlers are
// named after their control and event and forward to a setter or to one
// operation (SelectInputFiles, ProcessFiles). The conversion itself lives in
// conversion/ and the settings file in settings/; the window reaches both only
// through its operations (ProcessFile, LoadSettings, SaveSettings). Whoever
// creates the window hands in the settings file's name and the way the file
// dialog is run, then calls FormCreate before showing it (Application.h).
//
// A run: "&Do it !" -> ProcessFiles -> ProcessFile for each name of FFileList
// in turn (caption = the name, ConvertFile with the options as they stand),
// then the caption goes back to "KETRA". A failure stops the run and leaves the
// handler as an exception; RunGuarded, through which every handler is entered,
// hands it to the application's error box. Closing runs FormClose, which
// writes the settings; when that fails the window stays open.
//
// A folder named on the command line or dropped on the window is walked
// (walk/Walk.h, the default rules) when it is opened: its files join the run
// list in the walk's order, and FRunEntries remembers that they were found
// rather than named (a file found that is not text is skipped, not a failure)
// and which folders the walk could not read (each takes its place in the list
// and fails the run there, as a file that cannot be opened does).

#include "Application.h"
#include "Conversion.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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

class TFormMain : public QWidget {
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

  std::int32_t TabSize() const { return FTabSize; }
  bool UnTab() const { return FUnTab; }
  bool UnWeb() const { return FUnWeb; }
  bool UnBlank() const { return FUnBlank; }
  const std::vector<std::string> &FileList() const { return FFileList; }
  const std::string &InitDir() const { return FInitDir; }
  std::int32_t FilterIndex() const { return FFilterIndex; }
  bool FirstTime() const { return FFirstTime; }
  const std::string &SettingsFileName() const { return FSettingsFileName; }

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
  // a run. Throws what a walk throws beyond a folder it cannot read (out of
  // memory); the run list is then unchanged.
  void OpenFiles(const std::vector<std::string> &FileNames);

  // True from "&Do it !" until the last file of the run is done.
  bool Running() const { return FRunning; }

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

  std::int32_t FTabSize = 0;
  std::vector<std::string> FFileList;
  bool FUnTab = false;
  bool FUnWeb = false;
  bool FUnBlank = false;
  std::string FInitDir;
  std::int32_t FFilterIndex = 0;
  bool FFirstTime = false;

  // What the run knows of each name of FFileList beyond the name itself.
  struct TRunEntry {
    // Found by a walk over a named folder: when it is not text, it is
    // skipped ("not text, skipped") and the run goes on.
    bool Walked = false;
    // A folder the walk could not read: why. The run fails at it.
    std::exception_ptr Unreadable;
  };
  // One entry for each name of FFileList, in the same order.
  std::vector<TRunEntry> FRunEntries;

  std::string FSettingsFileName;
  TFileDialogRunner FRunFileDialog;
  QStyle *FPageControlStyle;
  // The full name of the first file of the last accepted selection (or of the
  // files opened from the desktop): the dialog's starting name.
  QString FDialogFileName;

  // The run: the worker converting the file in work, how far it has got, and
  // the stop request it reads.
  std::thread FWorker;
  std::atomic<bool> FStop = false;
  // The bytes of the file in work converted so far, and its size.
  std::atomic<std::uint64_t> FWritten = 0;
  std::atomic<std::uint64_t> FLength = 0;
  bool FRunning = false;
  bool FCloseAfterRun = false;
  bool FRestoring = false;
  std::size_t FInWork = 0;
  QPointer<QWidget> FFocusBeforeRun;
  QShortcut *FStopKey;

  void SetUpLayout();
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
  void FormClose();

  void SelectInputFiles();
  // The run list, the list shown, FInitDir and the dialog's starting name
  // from FileNames (full names) and their Entries (one for each name).
  void ReplaceRunList(const std::vector<std::string> &FileNames, std::vector<TRunEntry> Entries);
  // What the list shows after the name of FFileList[Index] outside a run:
  // nothing, or why a folder cannot be read.
  QString RestingState(std::size_t Index) const;
  // "in work", with which file of how many when the run list holds more
  // than one.
  QString InWorkState() const;
  void ProcessFiles();
  // Starts the file FFileList[Index] on the worker thread, or the putting
  // back of its journal's bytes when Restore.
  void ProcessFile(std::size_t Index, bool Restore = false);
  // The worker is done with the file in work: shows its outcome, then starts
  // the next file or ends the run.
  void FileDone(std::size_t Index, TFileOutcome Outcome, const std::exception_ptr &Error, bool Restored);
  void EndRun();
  void SetRunControlsEnabled(bool Enabled);
  // Shows the name of the file FFileList[Index] in the list, followed by
  // State when it is not empty.
  void ShowFileState(std::size_t Index, const QString &State);
  void LoadSettings();
  void SaveSettings();
};
