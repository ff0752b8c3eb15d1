#pragma once

// Ketra's window on Windows: TFormMain is a view over TWindowCore
// (ui/core/WindowCore.h), built from the system's own controls (common
// controls 6 where the program's manifest asks for them). It makes the
// controls, places them for the monitor's DPI, paints the panels, forwards
// every act of the user to the core through the handlers named after their
// control and event, and shows what the core tells it (TWindowView). The core
// holds the state, runs the conversion on its worker thread and posts what
// it finds back (Post: a private message carrying the task).
//
// Controls: PageControl is a tab control; the two pages TabSheetWork and
// TabSheetExplan are panels inside it (so that WS_CLIPCHILDREN keeps the tab
// control from painting over them). Panel1 holds the three speed buttons
// (push buttons that never take the focus), the check boxes, Label1,
// EditTabsize and SpinButtonTabSize (an up-down control of its own, not tied
// to the edit: the core's setters fill the edit). Panel2 holds MemoFiles;
// Memo1 fills the "Explan" page. Panels hand WM_COMMAND, WM_NOTIFY and
// WM_CTLCOLOR... on to the window, where the handlers are.
//
// Keyboard: TranslateKey, called by the message loop before a message is
// dispatched, gives the window its Tab order, its accelerators (Alt+S, Alt+D,
// Alt+X, Alt+A on either page; the letter alone on a check box or the spin
// button), the spin button's keys, Ctrl+Tab between the pages, Escape,
// which stops a run or a walk, and F8 and Shift+F8, which lead from one
// failure of the last run to the next.
//
// Every window procedure is entered through RunGuarded (Failure.h): an
// exception never unwinds through the system's frames, it reaches the
// application's error box.

#include "OpenDialog.h"
#include "WindowCore.h"

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TFormMain final : public TWindowView {
public:
  // Builds the window, hidden, in its stored state: every control in place
  // for the monitor's DPI, "Explan" the current page, every state field of
  // the core zero. SettingsFileName is the settings file's full name;
  // RunOpenDialog stands for the system's open dialog (GetOpenFileNameW when
  // empty). Throws Exception when the system refuses the window or a
  // control.
  TFormMain(std::string SettingsFileName, TOpenDialog::TRunner RunOpenDialog = {});
  TFormMain(const TFormMain &) = delete;
  TFormMain &operator=(const TFormMain &) = delete;
  TFormMain(TFormMain &&) = delete;
  TFormMain &operator=(TFormMain &&) = delete;
  // Stops a run (the file in work is finished whole), then destroys the
  // window if it is still there; posted tasks that have not run are dropped.
  ~TFormMain() override;

  // The window; null once it has been destroyed (closed).
  HWND Handle() const { return FormMain; }

  // The control of that name (the names of the layout: "PageControl",
  // "TabSheetWork", ... "Memo1"); null for another name.
  HWND Control(std::string_view Name) const;

  TWindowCore &Core() { return *FCore; }
  const TWindowCore &Core() const { return *FCore; }

  // The creation steps (the core's FormCreate). Throws as the core does.
  void FormCreate() { FCore->FormCreate(); }

  // The setters, forwarded to the core.
  void SetTabSize(std::int32_t Value) { FCore->SetTabSize(Value); }
  void SetUnTab(bool Value) { FCore->SetUnTab(Value); }
  void SetUnWeb(bool Value) { FCore->SetUnWeb(Value); }
  void SetUnBlank(bool Value) { FCore->SetUnBlank(Value); }

  // FileNames (UTF-8, relative ones from the current folder) become the run
  // list: the command line's names and those dropped on the window. A
  // folder is walked in the background (the core's Walking()).
  void OpenFiles(const std::vector<std::string> &FileNames) { FCore->OpenFiles(FileNames); }

  // Shows the window centred on the work area of its monitor (shrunk to fit
  // it), with the focus on the page control.
  void ShowCentred();

  // When Quit, the window's destruction ends the message loop
  // (PostQuitMessage): the program's main window.
  void SetQuitOnDestroy(bool Quit) { FQuitOnDestroy = Quit; }

  // The keyboard of the window that Message (about to be dispatched) is
  // for, if it is a key of a TFormMain: true when it has been handled and
  // must not be dispatched. Never throws.
  static bool TranslateKey(const MSG &Message) noexcept;

  // The client area, the page area and the top panel's height, in pixels at
  // 96 DPI.
  static constexpr int ClientWidth = 424;
  static constexpr int ClientHeight = 473;
  static constexpr int Panel1Height = 105;
  // The private message that carries a posted task (a heap std::function in
  // its LPARAM).
  static constexpr UINT WM_POSTEDTASK = WM_APP + 1;
  // Timer1's number for SetTimer, and its interval.
  static constexpr UINT_PTR Timer1Id = 1;
  static constexpr UINT Timer1Interval = 200;

  // The spin button's repeat while the mouse button is held on a half: a
  // step 400 ms after the press and then every 100 ms, at each of these
  // moments at which the pointer is on that half, and one more at the
  // release on that half (a press and release alone steps once, at the
  // release). Its system timer on the spin button carries this number.
  static constexpr UINT_PTR SpinRepeatTimerId = 0x5370;
  static constexpr std::uint64_t SpinFirstRepeat = 400;
  static constexpr std::uint64_t SpinRepeatInterval = 100;
  // The clock of the spin button's repeat, in milliseconds; the system's
  // (GetTickCount64) unless a test gives one.
  using TClock = std::function<std::uint64_t()>;
  void SetSpinClock(TClock Clock) { FSpinClock = std::move(Clock); }

  // TWindowView.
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

private:
  // The look of a panel window (the pages, Panel1, Panel2): its ground and
  // its lowered bevel (0: none), in pixels for the current DPI.
  struct TPanelLook {
    COLORREF Colour = 0;
    int Bevel = 0;
  };

  HWND FormMain = nullptr;
  HWND PageControl = nullptr;
  HWND TabSheetWork = nullptr;
  HWND TabSheetExplan = nullptr;
  TOpenDialog OpenDialog;
  HWND Panel1 = nullptr;
  HWND SpeedButtonSelectInputFiles = nullptr;
  HWND SpeedButtonDoIt = nullptr;
  HWND SpeedButtonExit = nullptr;
  HWND Label1 = nullptr;
  HWND EditTabsize = nullptr;
  HWND SpinButtonTabSize = nullptr;
  HWND CheckBoxUnTab = nullptr;
  HWND CheckBoxUnWeb = nullptr;
  HWND Panel2 = nullptr;
  HWND MemoFiles = nullptr;
  HWND Memo1 = nullptr;
  HWND CheckBoxUnBlank = nullptr;
  // Timer1: true while the system timer runs.
  bool Timer1 = false;

  TPanelLook FPageLook;
  TPanelLook FPanel1Look;
  TPanelLook FPanel2Look;
  UINT FDpi = 96;
  HFONT FFont = nullptr;
  HBRUSH FPanelBrush = nullptr;
  bool FQuitOnDestroy = false;
  // A run goes on: Label1 is shown greyed (it stays enabled, so that its
  // text keeps the colour given here).
  bool FRunLook = false;
  // The session is ending: nothing is asked or shown any more.
  bool FEnding = false;
  // The focus to give back when the window is activated again, and after a
  // run.
  HWND FFocus = nullptr;
  HWND FFocusBeforeRun = nullptr;
  // The lines MemoFiles shows, with a Fenwick tree over their lengths (CR LF
  // included) that finds where a line starts in the memo's text.
  std::vector<std::wstring> FFileLines;
  std::vector<std::size_t> FLineStarts;

  // The spin button's press: the half held (+1 the upper, -1 the lower, 0
  // none), where the pointer last was in its client area, and the next
  // moment of a step.
  int FSpinHalf = 0;
  POINT FSpinPointer{};
  std::uint64_t FSpinDue = 0;
  TClock FSpinClock;

  // The window that posted tasks go to; null once it is being destroyed.
  std::mutex FPostLock;
  HWND FPostTarget = nullptr;

  // Last, so that it is made when every control exists and goes first:
  // its worker is stopped before the window is destroyed.
  std::optional<TWindowCore> FCore;

  static LRESULT CALLBACK FormProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) noexcept;
  static LRESULT CALLBACK PanelProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) noexcept;
  static LRESULT CALLBACK SpeedButtonProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR Id,
                                          DWORD_PTR Data) noexcept;
  static LRESULT CALLBACK CheckBoxProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR Id,
                                       DWORD_PTR Data) noexcept;
  static LRESULT CALLBACK SpinButtonProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR Id,
                                         DWORD_PTR Data) noexcept;
  static void RegisterClasses();

  LRESULT WindowProc(UINT Message, WPARAM WParam, LPARAM LParam);
  void CreateControls();
  HWND MakeControl(const wchar_t *Class, const wchar_t *Text, DWORD Style, DWORD ExStyle, HWND Parent, int Id,
                   const void *Data = nullptr);
  // Fonts, the tab height and the fixed places of Panel1's controls for Dpi.
  void ApplyDpi(UINT Dpi);
  // The places that follow the window's size.
  void Layout();
  int Scale(int Pixels) const;
  void ShowPageIndex(int Index);
  LRESULT ControlColour(HDC Context, HWND Control);
  bool HandleKey(const MSG &Message);
  // The controls the Tab key visits on the page shown, in order.
  std::vector<HWND> TabOrder() const;
  void MoveFocus(bool Backwards);
  // Alt+Letter (or the letter alone where that works): true when Letter is
  // one of the window's accelerators.
  bool Accelerator(WPARAM Letter);
  void SetRunControlsEnabled(bool Enabled);
  // The spin button's half at Point of its client area: +1 the upper, -1
  // the lower, 0 outside it.
  int SpinHalfAt(POINT Point) const;
  std::uint64_t SpinNow() const;
  // The spin button's mouse: a press, a move, the repeat's timer, a release
  // (with its point), and a press that ends without a release (capture lost,
  // the button disabled).
  void SpinButtonPress(POINT Point);
  void SpinButtonPointer(POINT Point);
  void SpinButtonRepeat();
  void SpinButtonRelease(POINT Point);
  void SpinButtonCancel();
  void SpinButtonStep(int Half);
  // A disabled check box as the system would draw it, but with its caption
  // in a grey that stays legible on the panel.
  void PaintDisabledCheckBox(HWND Box, HDC Context) const;
  void DropFiles(HDROP Drop);
  void DrainPostedTasks();
  bool IsOwnWindow(HWND Window) const;

  // The handlers.
  void SpeedButtonSelectInputFilesClick();
  void SpeedButtonDoItClick();
  void SpeedButtonExitClick();
  void SpinButtonTabSizeUpClick();
  void SpinButtonTabSizeDownClick();
  void CheckBoxUnWebClick();
  void CheckBoxUnTabClick();
  void CheckBoxUnBlankClick();
  void Timer1Timer();
  void FormClose();
};
