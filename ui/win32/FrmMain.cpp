/*
 * Builds the main window from plain Win32 controls and connects it with the core object FCore:
 * window messages become calls on the core, and the core drives the controls through the Show
 * methods, the questions and Post. The form's messages go through FormProc, which finds the object
 * in the window's user data, to WindowProc; the panels pass their children's notifications on to
 * that same window, while keys come in apart, through TranslateKey. FCore is created last in the
 * constructor and reset first in the destructor, since its calls need a complete window. Tasks
 * from other threads travel as heap pointers in WM_POSTEDTASK messages, and FPostTarget, guarded
 * by FPostLock, decides whether one is still accepted.
 */
#include "FrmMain.h"

#include "Application.h"
#include "Errors.h"
#include "Explanation.h"
#include "Failure.h"
#include "WideNames.h"

#include <commctrl.h>
#include <shellapi.h>
#include <uxtheme.h>
#include <vssym32.h>
#include <windowsx.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace {

// The light colour of Panel1 and of both memos.
constexpr COLORREF PanelColour = RGB(192, 188, 197);
// The captions of Panel1's disabled controls during a run: the system's own
// disabled grey can be as light as the panel.
constexpr COLORREF DisabledText = RGB(128, 128, 128);

constexpr const wchar_t *FormClassName = L"KetraFormMain";
constexpr const wchar_t *PanelClassName = L"KetraPanel";
// Stays 0 until both window classes are registered. TranslateKey also compares a window's class
// atom with it to recognise a form.
ATOM FormClass = 0;

// The controls' numbers (none is IDOK or IDCANCEL).
enum : int {
  // MakeControl passes these as child identifiers. WindowProc tells the controls apart by handle,
  // not by these numbers.
  IdPageControl = 100,
  IdTabSheetWork,
  IdTabSheetExplan,
  IdPanel1,
  IdSpeedButtonSelectInputFiles,
  IdSpeedButtonDoIt,
  IdSpeedButtonExit,
  IdLabel1,
  IdEditTabsize,
  IdSpinButtonTabSize,
  IdCheckBoxUnTab,
  IdCheckBoxUnWeb,
  IdPanel2,
  IdMemoFiles,
  IdMemo1,
  IdCheckBoxUnBlank,
};

// The functions of Windows 10 for a window's own DPI, looked up so that
// the program also starts on a system without them (which then has one
// DPI for every window: the screen's).
struct TDpiFunctions {
  // A member stays null where user32 does not export the function, so a caller has to test it and
  // then use the screen-wide call or skip the step.
  UINT(WINAPI *GetDpiForWindow)(HWND) = nullptr;
  BOOL(WINAPI *SystemParametersInfoForDpi)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
  BOOL(WINAPI *AdjustWindowRectExForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  BOOL(WINAPI *ChangeWindowMessageFilterEx)(HWND, UINT, DWORD, void *) = nullptr;
};

// A name that is not found gives a null address, which passes through both casts and leaves
// Function null.
template <class TFunction> void LookUp(HMODULE Module, const char *Name, TFunction &Function)
{
  // Through void (*)(): the one function pointer type GCC lets any other be
  // cast to and from without a warning.
  Function = reinterpret_cast<TFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(Module, Name)));
}

const TDpiFunctions &DpiFunctions()
{
  // Filled once, by the first caller; the language makes this initialisation thread-safe, and the
  // table is constant from then on.
  static const TDpiFunctions Functions = [] {
    TDpiFunctions Found;
    // GetModuleHandleW adds no reference to the module, so there is nothing to free afterwards.
    if (const HMODULE User = ::GetModuleHandleW(L"user32.dll")) {
      LookUp(User, "GetDpiForWindow", Found.GetDpiForWindow);
      LookUp(User, "SystemParametersInfoForDpi", Found.SystemParametersInfoForDpi);
      LookUp(User, "AdjustWindowRectExForDpi", Found.AdjustWindowRectExForDpi);
      LookUp(User, "ChangeWindowMessageFilterEx", Found.ChangeWindowMessageFilterEx);
    }
    return Found;
  }();
  return Functions;
}

// Tries the window's own DPI first, then the screen's, then 96. The result is never 0, so it can
// go straight into the scaling arithmetic.
UINT WindowDpi(HWND Window)
{
  if (DpiFunctions().GetDpiForWindow != nullptr)
    if (const UINT Dpi = DpiFunctions().GetDpiForWindow(Window); Dpi != 0)
      return Dpi;
  const HDC Screen = ::GetDC(nullptr);
  const int Dpi = Screen != nullptr ? ::GetDeviceCaps(Screen, LOGPIXELSY) : 96;
  if (Screen != nullptr)
    ::ReleaseDC(nullptr, Screen);
  return Dpi > 0 ? static_cast<UINT>(Dpi) : 96;
}

// The window font for Dpi: the face of the system's message font (Segoe UI,
// Tahoma) at 8 points, the size of the layout's font.
HFONT MakeWindowFont(UINT Dpi)
{
  NONCLIENTMETRICSW Metrics{};
  Metrics.cbSize = sizeof Metrics;
  // The metrics for a given DPI are already scaled to it, the plain ones to the system's DPI; the
  // difference does not matter here, because the height is replaced below and only the face and
  // its character set are of interest.
  const bool Got =
      DpiFunctions().SystemParametersInfoForDpi != nullptr
          ? DpiFunctions().SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof Metrics, &Metrics, 0, Dpi) != 0
          : ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof Metrics, &Metrics, 0) != 0;
  LOGFONTW Font = Metrics.lfMessageFont;
  // With no usable face, start from an empty description: "MS Shell Dlg" is a logical name that
  // Windows maps to an installed font.
  if (!Got || Font.lfFaceName[0] == L'\0') {
    Font = LOGFONTW{};
    ::lstrcpynW(Font.lfFaceName, L"MS Shell Dlg", LF_FACESIZE);
    Font.lfCharSet = DEFAULT_CHARSET;
  }
  // A point is 1/72 inch, and a negative height asks for the height of the characters without the
  // internal leading. At 96 DPI, 8 * 96 / 72 = 10.67 gives -11; at 144 DPI it gives -16.
  Font.lfHeight = -::MulDiv(8, static_cast<int>(Dpi), 72);
  Font.lfWidth = 0;
  Font.lfWeight = FW_NORMAL;
  Font.lfItalic = FALSE;
  Font.lfUnderline = FALSE;
  Font.lfStrikeOut = FALSE;
  // May be null. Otherwise the caller owns the font and has to delete it once no control uses it.
  return ::CreateFontIndirectW(&Font);
}

std::wstring ExplanationText()
{
  std::wstring Text;
  for (std::size_t Index = 0; Index < ExplanationLines.size(); ++Index) {
    // The break goes before every line but the first, so the text does not end in an empty line. A
    // multiline edit control needs CR LF; a lone LF does not start a new line.
    if (Index > 0)
      Text += L"\r\n";
    Text += WideText(ExplanationLines[Index]);
  }
  return Text;
}

// Draws a lowered bevel Width pixels wide just inside Area.
void DrawLoweredBevel(HDC Context, RECT Area, int Width)
{
  // System colour brushes belong to the system and must not be deleted.
  const HBRUSH Shadow = ::GetSysColorBrush(COLOR_BTNSHADOW);
  const HBRUSH Light = ::GetSysColorBrush(COLOR_BTNHIGHLIGHT);
  // Each turn draws a ring one pixel wide and then shrinks Area by one on all sides, so a Width of
  // 3 gives three nested rings. The size tests stop the loop before a very small panel turns Area
  // inside out.
  for (int Step = 0; Step < Width && Area.right - Area.left > 1 && Area.bottom - Area.top > 1; ++Step) {
    // The shadow edges end one pixel short, which leaves the top right and bottom left corners to
    // the light edges.
    const RECT Top{Area.left, Area.top, Area.right - 1, Area.top + 1};
    const RECT Left{Area.left, Area.top, Area.left + 1, Area.bottom - 1};
    const RECT Bottom{Area.left, Area.bottom - 1, Area.right, Area.bottom};
    const RECT Right{Area.right - 1, Area.top, Area.right, Area.bottom};
    ::FillRect(Context, &Top, Shadow);
    ::FillRect(Context, &Left, Shadow);
    ::FillRect(Context, &Bottom, Light);
    ::FillRect(Context, &Right, Light);
    ::InflateRect(&Area, -1, -1);
  }
}

// Fenwick tree over the lengths of MemoFiles' lines: Tree[0] unused.
std::size_t PrefixSum(const std::vector<std::size_t> &Tree, std::size_t Count)
{
  // Gives the total length of the first Count lines, which is the character position in the memo
  // where line Count (from 0) starts, as the stored lengths include the CR LF.
  std::size_t Sum = 0;
  for (std::size_t At = Count; At > 0; At -= At & (~At + 1))
    Sum += Tree[At];
  return Sum;
}

// Adds Delta (modulo the size type, so that it may stand for a negative
// one) to the length of line Index.
void AddToLength(std::vector<std::size_t> &Tree, std::size_t Index, std::size_t Delta)
{
  // Index counts from 0 and the tree from 1. Adding the lowest set bit leads to the next node that
  // covers the line: for Index 2 in a tree of 8 lines these are nodes 3, 4 and 8.
  for (std::size_t At = Index + 1; At < Tree.size(); At += At & (~At + 1))
    Tree[At] += Delta;
}

// Lines as the edit control's text, one a line with CR LF between them; each
// line's own UTF-16 text goes to Wide.
std::wstring JoinedLines(const std::vector<std::string> &Lines, std::vector<std::wstring> &Wide)
{
  Wide.clear();
  Wide.reserve(Lines.size());
  std::wstring Text;
  for (const std::string &Line : Lines) {
    Wide.push_back(WideText(Line));
    // Tests the number of lines and not whether Text is empty: an empty first line must still be
    // followed by its break.
    if (Wide.size() > 1)
      Text += L"\r\n";
    Text += Wide.back();
  }
  return Text;
}

} // namespace

// Registers the classes of the form and of the panels once per process; later calls return at
// once. Throws when either registration fails.
void TFormMain::RegisterClasses()
{
  if (FormClass != 0)
    return;
  const HINSTANCE Instance = ::GetModuleHandleW(nullptr);
  // The program's icon (resource 1) when the executable has one.
  HICON Icon = ::LoadIconW(Instance, MAKEINTRESOURCEW(1));
  HICON SmallIcon =
      static_cast<HICON>(::LoadImageW(Instance, MAKEINTRESOURCEW(1), IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                      ::GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  if (Icon == nullptr)
    Icon = ::LoadIconW(nullptr, IDI_APPLICATION);

  WNDCLASSEXW Form{};
  Form.cbSize = sizeof Form;
  Form.lpfnWndProc = FormProc;
  Form.hInstance = Instance;
  Form.hIcon = Icon;
  Form.hIconSm = SmallIcon;
  Form.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A system colour given as a class brush needs the + 1, because 0 would mean no brush at all.
  Form.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  Form.lpszClassName = FormClassName;
  const ATOM Registered = ::RegisterClassExW(&Form);
  if (Registered == 0)
    throw Exception("Cannot register the window class: " + WindowsErrorText(::GetLastError()));

  WNDCLASSEXW Panel{};
  Panel.cbSize = sizeof Panel;
  // The bevel runs along the panel's edges, so a change of size has to repaint the whole panel,
  // not just the strip that was added. The class has no background brush, because PanelProc fills
  // the background itself.
  Panel.style = CS_HREDRAW | CS_VREDRAW;
  Panel.lpfnWndProc = PanelProc;
  Panel.hInstance = Instance;
  Panel.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  Panel.lpszClassName = PanelClassName;
  if (::RegisterClassExW(&Panel) == 0) {
    ::UnregisterClassW(FormClassName, Instance);
    throw Exception("Cannot register the window class: " + WindowsErrorText(::GetLastError()));
  }
  // Set only now that both classes exist: after a failure above it is still 0, and a later call
  // starts again from the beginning.
  FormClass = Registered;
}

// Creates the window, its controls and last the core. Each step relies on the one before: the
// controls need the form as parent, scaling needs the window's DPI, and the frame can be sized
// only once that DPI is known.
TFormMain::TFormMain(std::string SettingsFileName, TOpenDialog::TRunner RunOpenDialog)
    : OpenDialog(std::move(RunOpenDialog)), FPanelBrush(::CreateSolidBrush(PanelColour))
{
  // The panel windows keep pointers to these three looks, which therefore have to live as long as
  // the windows. Their bevel widths are set in ApplyDpi.
  FPageLook.Colour = ::GetSysColor(COLOR_BTNFACE);
  FPanel1Look.Colour = PanelColour;
  FPanel2Look.Colour = ::GetSysColor(COLOR_BTNFACE);
  // When a constructor throws, the destructor does not run, so the handler below has to release
  // the window, the font and the brush itself.
  try {
    RegisterClasses();
    // Sized for its client area below, once its DPI is known.
    if (::CreateWindowExW(0, FormClassName, L"KETRA", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                          CW_USEDEFAULT, ClientWidth, ClientHeight, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                          this) == nullptr)
      throw Exception("Cannot create the window: " + WindowsErrorText(::GetLastError()));
    {
      // FormMain was set by FormProc during CreateWindowExW. The copy in FPostTarget is what other
      // threads may read, and only under the lock.
      const std::lock_guard Lock(FPostLock);
      FPostTarget = FormMain;
    }
    CreateControls();
    ApplyDpi(WindowDpi(FormMain));

    // The wanted size is that of the client area; the frame and the title bar are added to it
    // according to the window's actual styles, with FALSE for no menu.
    RECT Frame{0, 0, Scale(ClientWidth), Scale(ClientHeight)};
    const DWORD Style = static_cast<DWORD>(::GetWindowLongPtrW(FormMain, GWL_STYLE));
    const DWORD ExStyle = static_cast<DWORD>(::GetWindowLongPtrW(FormMain, GWL_EXSTYLE));
    if (DpiFunctions().AdjustWindowRectExForDpi != nullptr)
      DpiFunctions().AdjustWindowRectExForDpi(&Frame, Style, FALSE, ExStyle, FDpi);
    else
      ::AdjustWindowRectEx(&Frame, Style, FALSE, ExStyle);
    ::SetWindowPos(FormMain, nullptr, 0, 0, Frame.right - Frame.left, Frame.bottom - Frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Layout();
    // Both sheets are created hidden, so one has to be shown here; index 1 is "Explan".
    ShowPageIndex(1);

    // Files dropped from Explorer, also by a program that runs with fewer
    // rights than this one.
    ::DragAcceptFiles(FormMain, TRUE);
    if (DpiFunctions().ChangeWindowMessageFilterEx != nullptr)
      for (const UINT Message : {static_cast<UINT>(WM_DROPFILES), static_cast<UINT>(WM_COPYDATA), 0x0049u})
        DpiFunctions().ChangeWindowMessageFilterEx(FormMain, Message, MSGFLT_ALLOW, nullptr);

    // Last, because the core receives this window as its view: the controls it may want to fill
    // and the target for posted tasks have to exist by now.
    FCore.emplace(*this, std::move(SettingsFileName));
  } catch (...) {
    // Clearing the user data first makes FormProc send the remaining messages to the default
    // handling, so that destruction does not run WindowProc on a half-built object. The drain in
    // WM_DESTROY is skipped as well, and is therefore called here while the window handle is still
    // valid.
    if (FormMain != nullptr) {
      ::SetWindowLongPtrW(FormMain, GWLP_USERDATA, 0);
      DrainPostedTasks();
      ::DestroyWindow(FormMain);
    }
    if (FFont != nullptr)
      ::DeleteObject(FFont);
    ::DeleteObject(FPanelBrush);
    throw;
  }
}

TFormMain::~TFormMain()
{
  // The worker first: the file in work is finished whole, and what it posts
  // meanwhile waits in the queue, to be dropped with the window.
  FCore.reset();
  // Already null when the window was closed earlier, since FormProc clears it in WM_NCDESTROY. The
  // font and the brush are deleted after the window, whose controls use them until then.
  if (FormMain != nullptr)
    ::DestroyWindow(FormMain);
  if (FFont != nullptr)
    ::DeleteObject(FFont);
  ::DeleteObject(FPanelBrush);
}

// Creates a child without position or size; ApplyDpi and Layout place it later. Data arrives as
// the creation parameter, which PanelProc stores as its look. Throws instead of returning null;
// children made before that are destroyed with the form.
HWND TFormMain::MakeControl(const wchar_t *Class, const wchar_t *Text, DWORD Style, DWORD ExStyle, HWND Parent, int Id,
                            const void *Data)
{
  const HWND Control = ::CreateWindowExW(ExStyle, Class, Text, Style | WS_CHILD, 0, 0, 0, 0, Parent,
                                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), ::GetModuleHandleW(nullptr),
                                         const_cast<void *>(Data));
  if (Control == nullptr)
    throw Exception("Cannot create the window: " + WindowsErrorText(::GetLastError()));
  return Control;
}

void TFormMain::CreateControls()
{
  // Clipping keeps a container from painting over its children, and over the other sheet that lies
  // in the same place.
  constexpr DWORD Container = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  PageControl = MakeControl(WC_TABCONTROLW, L"", WS_VISIBLE | WS_TABSTOP | TCS_FOCUSONBUTTONDOWN | Container, 0,
                            FormMain, IdPageControl);
  // The order fixes the page numbers that ShowPageIndex and the keys rely on: 0 is "Work", 1 is
  // "Explan".
  for (const wchar_t *Caption : {L"Work", L"Explan"}) {
    TCITEMW Item{};
    Item.mask = TCIF_TEXT;
    Item.pszText = const_cast<wchar_t *>(Caption);
    const auto Count = ::SendMessageW(PageControl, TCM_GETITEMCOUNT, 0, 0);
    ::SendMessageW(PageControl, TCM_INSERTITEMW, static_cast<WPARAM>(Count), reinterpret_cast<LPARAM>(&Item));
  }
  // The sheets are children of the tab control, so their positions are relative to it, and their
  // notifications reach the form through PanelProc.
  TabSheetWork =
      MakeControl(PanelClassName, L"Work", Container, WS_EX_CONTROLPARENT, PageControl, IdTabSheetWork, &FPageLook);
  TabSheetExplan =
      MakeControl(PanelClassName, L"Explan", Container, WS_EX_CONTROLPARENT, PageControl, IdTabSheetExplan, &FPageLook);

  Panel1 = MakeControl(PanelClassName, L"", WS_VISIBLE | Container, WS_EX_CONTROLPARENT, TabSheetWork, IdPanel1,
                       &FPanel1Look);
  // Push buttons that never take the focus (SpeedButtonProc).
  const auto MakeSpeedButton = [this](const wchar_t *Caption, int Id) {
    // No WS_TABSTOP, in keeping with a button that refuses the focus; its click is sent by
    // SpeedButtonProc.
    const HWND Button = MakeControl(L"BUTTON", Caption, WS_VISIBLE | BS_PUSHBUTTON, 0, Panel1, Id);
    ::SetWindowSubclass(Button, SpeedButtonProc, 0, 0);
    return Button;
  };
  SpeedButtonSelectInputFiles = MakeSpeedButton(L"&Select files ...", IdSpeedButtonSelectInputFiles);
  SpeedButtonDoIt = MakeSpeedButton(L"&Do it !", IdSpeedButtonDoIt);
  SpeedButtonExit = MakeSpeedButton(L"E&x it", IdSpeedButtonExit);
  constexpr DWORD CheckBox = WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX;
  CheckBoxUnWeb = MakeControl(L"BUTTON", L"Un web", CheckBox, 0, Panel1, IdCheckBoxUnWeb);
  CheckBoxUnTab = MakeControl(L"BUTTON", L"Un tab", CheckBox, 0, Panel1, IdCheckBoxUnTab);
  CheckBoxUnBlank = MakeControl(L"BUTTON", L"Un Blank", CheckBox, 0, Panel1, IdCheckBoxUnBlank);
  // The subclass data is this form, whose font and brush CheckBoxProc needs to draw a disabled
  // box.
  for (const HWND Box : {CheckBoxUnWeb, CheckBoxUnTab, CheckBoxUnBlank})
    ::SetWindowSubclass(Box, CheckBoxProc, 0, reinterpret_cast<DWORD_PTR>(this));
  Label1 = MakeControl(L"STATIC", L"T&ab size - in chars", WS_VISIBLE | SS_LEFT, 0, Panel1, IdLabel1);
  EditTabsize = MakeControl(L"EDIT", L"EditTabsize", WS_VISIBLE | ES_READONLY | ES_LEFT | ES_AUTOHSCROLL,
                            WS_EX_CLIENTEDGE, Panel1, IdEditTabsize);
  // Its position never moves from the middle of its range, so that both
  // arrows always ask (UDN_DELTAPOS, refused); the core keeps the value. Its
  // steps come from its mouse messages (SpinButtonPress and after), which
  // keep the layout's timing; the control's own, faster repeat only draws.
  SpinButtonTabSize = MakeControl(UPDOWN_CLASSW, L"", WS_VISIBLE, 0, Panel1, IdSpinButtonTabSize);
  ::SendMessageW(SpinButtonTabSize, UDM_SETRANGE32, 0, 2);
  ::SendMessageW(SpinButtonTabSize, UDM_SETPOS32, 0, 1);
  UDACCEL OneStep{0, 1};
  ::SendMessageW(SpinButtonTabSize, UDM_SETACCEL, 1, reinterpret_cast<LPARAM>(&OneStep));
  ::SetWindowSubclass(SpinButtonTabSize, SpinButtonProc, 0, reinterpret_cast<DWORD_PTR>(this));

  Panel2 = MakeControl(PanelClassName, L"", WS_VISIBLE | Container, WS_EX_CONTROLPARENT, TabSheetWork, IdPanel2,
                       &FPanel2Look);
  // Without ES_AUTOHSCROLL long lines wrap, so one line of text can take several rows on screen.
  // ES_READONLY makes the memos ask for their colours with WM_CTLCOLORSTATIC instead of
  // WM_CTLCOLOREDIT.
  constexpr DWORD Memo = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL;
  // The failure a run ends at (or F8 leads to) stays marked when the list
  // has no focus.
  MemoFiles = MakeControl(L"EDIT", L"", Memo | ES_NOHIDESEL, 0, Panel2, IdMemoFiles);
  // No limit below the system's own on what the run's lines may grow to.
  ::SendMessageW(MemoFiles, EM_SETLIMITTEXT, 0, 0);
  Memo1 = MakeControl(L"EDIT", L"", Memo, WS_EX_CLIENTEDGE, TabSheetExplan, IdMemo1);
  ::SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0);
  ::SetWindowTextW(Memo1, ExplanationText().c_str());
}

int TFormMain::Scale(int Pixels) const
{
  // Turns layout pixels, which are those of 96 DPI, into the window's pixels, rounded to the
  // nearest: 97 at 120 DPI is 121.25 and gives 121.
  return ::MulDiv(Pixels, static_cast<int>(FDpi), 96);
}

void TFormMain::ApplyDpi(UINT Dpi)
{
  // Set before anything else, because Scale reads it.
  FDpi = Dpi;
  const HFONT Font = MakeWindowFont(Dpi);
  // The controls do not own the font they are given, so the new one is handed to all of them
  // before the old one is deleted. If no font could be made, they keep the old one.
  if (Font != nullptr) {
    for (const HWND Control : {PageControl, SpeedButtonSelectInputFiles, SpeedButtonDoIt, SpeedButtonExit, Label1,
                               EditTabsize, CheckBoxUnTab, CheckBoxUnWeb, MemoFiles, Memo1, CheckBoxUnBlank})
      ::SendMessageW(Control, WM_SETFONT, reinterpret_cast<WPARAM>(Font), TRUE);
    if (FFont != nullptr)
      ::DeleteObject(FFont);
    FFont = Font;
  }
  // Has to come before Layout, which insets the file list by Panel2's bevel.
  FPanel1Look.Bevel = Scale(1);
  FPanel2Look.Bevel = Scale(3);
  // Tabs 20 pixels high: with the tab control's frame, a page area 24
  // pixels below its top and 4 in from the other sides.
  ::SendMessageW(PageControl, TCM_SETITEMSIZE, 0, MAKELPARAM(0, Scale(20)));

  // Positions and sizes at 96 DPI, relative to Panel1. Only what has a fixed place stands here;
  // whatever grows with the window is placed in Layout.
  struct TPlace {
    HWND Control;
    int Left, Top, Width, Height;
  };
  const TPlace Places[] = {
      {SpeedButtonSelectInputFiles, 10, 8, 97, 25},
      {SpeedButtonDoIt, 10, 40, 97, 25},
      {SpeedButtonExit, 10, 72, 97, 25},
      {CheckBoxUnWeb, 128, 20, 97, 17},
      {CheckBoxUnTab, 128, 44, 97, 17},
      {CheckBoxUnBlank, 128, 68, 97, 17},
      {EditTabsize, 240, 40, 49, 21},
      {SpinButtonTabSize, 290, 39, 20, 25},
  };
  for (const TPlace &Place : Places)
    ::SetWindowPos(Place.Control, nullptr, Scale(Place.Left), Scale(Place.Top), Scale(Place.Width), Scale(Place.Height),
                   SWP_NOZORDER | SWP_NOACTIVATE);

  // Label1 is sized to its text.
  RECT Text{0, 0, 0, 0};
  // A DC from GetDC starts with the system's default font, so the new font has to be selected for
  // the measurement to fit the label. The former object is put back before the DC is released.
  if (const HDC Context = ::GetDC(Label1)) {
    const HGDIOBJ Before = ::SelectObject(Context, FFont);
    ::DrawTextW(Context, L"T&ab size - in chars", -1, &Text, DT_CALCRECT | DT_SINGLELINE | DT_LEFT);
    ::SelectObject(Context, Before);
    ::ReleaseDC(Label1, Context);
  }
  ::SetWindowPos(Label1, nullptr, Scale(240), Scale(20), Text.right - Text.left, Text.bottom - Text.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  // The height of the tabs and the bevels may have changed even though the window's size has not,
  // and then no WM_SIZE would bring a new layout.
  Layout();
  ::InvalidateRect(FormMain, nullptr, TRUE);
}

void TFormMain::Layout()
{
  RECT Client{};
  ::GetClientRect(FormMain, &Client);
  // In a very small window the subtractions below can become negative; such sizes are taken as 0.
  const auto Place = [](HWND Control, int Left, int Top, int Width, int Height) {
    ::SetWindowPos(Control, nullptr, Left, Top, std::max(Width, 0), std::max(Height, 0), SWP_NOZORDER | SWP_NOACTIVATE);
  };
  Place(PageControl, 0, 0, Client.right, Client.bottom);
  // TCM_ADJUSTRECT with FALSE turns the tab control's rectangle into the page area inside it. As
  // the tab control sits at 0, 0 of the form, the result is also right in its own coordinates,
  // which its child sheets use.
  RECT Page{0, 0, Client.right, Client.bottom};
  ::SendMessageW(PageControl, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&Page));
  const int Width = std::max<int>(Page.right - Page.left, 0);
  const int Height = std::max<int>(Page.bottom - Page.top, 0);
  Place(TabSheetWork, Page.left, Page.top, Width, Height);
  Place(TabSheetExplan, Page.left, Page.top, Width, Height);

  // Panel1 keeps its height and Panel2 takes the rest of the page.
  const int Top = Scale(Panel1Height);
  const int Bevel = FPanel2Look.Bevel;
  Place(Panel1, 0, 0, Width, Top);
  Place(Panel2, 0, Top, Width, Height - Top);
  // Inset on all sides so that the memo does not cover Panel2's bevel: with a bevel of 3, a page
  // 400 pixels wide leaves 394 for the list.
  Place(MemoFiles, Bevel, Bevel, Width - 2 * Bevel, Height - Top - 2 * Bevel);
  Place(Memo1, 0, 0, Width, Height);
}

// Finds a control's handle by its exact name, upper and lower case included; an unknown name gives
// null.
HWND TFormMain::Control(std::string_view Name) const
{
  const std::pair<std::string_view, HWND> Controls[] = {
      {"PageControl", PageControl},
      {"TabSheetWork", TabSheetWork},
      {"TabSheetExplan", TabSheetExplan},
      {"Panel1", Panel1},
      {"SpeedButtonSelectInputFiles", SpeedButtonSelectInputFiles},
      {"SpeedButtonDoIt", SpeedButtonDoIt},
      {"SpeedButtonExit", SpeedButtonExit},
      {"Label1", Label1},
      {"EditTabsize", EditTabsize},
      {"SpinButtonTabSize", SpinButtonTabSize},
      {"CheckBoxUnTab", CheckBoxUnTab},
      {"CheckBoxUnWeb", CheckBoxUnWeb},
      {"Panel2", Panel2},
      {"MemoFiles", MemoFiles},
      {"Memo1", Memo1},
      {"CheckBoxUnBlank", CheckBoxUnBlank},
  };
  for (const auto &[ControlName, Handle] : Controls)
    if (ControlName == Name)
      return Handle;
  return nullptr;
}

void TFormMain::ShowCentred()
{
  RECT Frame{};
  ::GetWindowRect(FormMain, &Frame);
  MONITORINFO Monitor{};
  // GetMonitorInfoW fails unless the size is filled in beforehand.
  Monitor.cbSize = sizeof Monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(FormMain, MONITOR_DEFAULTTOPRIMARY), &Monitor);
  // The work area leaves out the taskbar. Its left and top need not be 0, on a second monitor for
  // instance, so they are added to the centred offset.
  const RECT &Area = Monitor.rcWork;
  // A window larger than the work area is reduced to it, so that the offsets below cannot become
  // negative. A frame 800 wide in an area 1920 wide from 0 is placed at (1920 - 800) / 2 = 560.
  const int Width = std::min<int>(Frame.right - Frame.left, Area.right - Area.left);
  const int Height = std::min<int>(Frame.bottom - Frame.top, Area.bottom - Area.top);
  ::SetWindowPos(FormMain, nullptr, Area.left + (Area.right - Area.left - Width) / 2,
                 Area.top + (Area.bottom - Area.top - Height) / 2, Width, Height, SWP_NOZORDER | SWP_NOACTIVATE);
  // The accelerators are always underlined and the focus always marked, as
  // the layout shows them, not only once the keyboard has been used.
  ::SendMessageW(FormMain, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEACCEL | UISF_HIDEFOCUS), 0);
  ::ShowWindow(FormMain, SW_SHOWDEFAULT);
  ::UpdateWindow(FormMain);
}

// Connects the window with its object. It is called by the system and is noexcept, so an exception
// that got past RunGuarded would end the program.
LRESULT CALLBACK TFormMain::FormProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) noexcept
{
  // The first message that carries the creation parameter. Messages that come before it find no
  // object below and get the default handling.
  if (Message == WM_NCCREATE) {
    auto *Form = static_cast<TFormMain *>(reinterpret_cast<CREATESTRUCTW *>(LParam)->lpCreateParams);
    Form->FormMain = Window;
    ::SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Form));
  }
  auto *Form = reinterpret_cast<TFormMain *>(::GetWindowLongPtrW(Window, GWLP_USERDATA));
  if (Form == nullptr)
    return ::DefWindowProcW(Window, Message, WParam, LParam);
  // The last message of the window. The object can live on after it, and a null FormMain then
  // tells the destructor that there is no window left to destroy.
  if (Message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
    Form->FormMain = nullptr;
    return ::DefWindowProcW(Window, Message, WParam, LParam);
  }
  // A failure leaves the message as handled, with nothing done after it: a
  // close whose settings could not be written leaves the window open.
  LRESULT Result = 0;
  RunGuarded([&] { Result = Form->WindowProc(Message, WParam, LParam); });
  return Result;
}

LRESULT TFormMain::WindowProc(UINT Message, WPARAM WParam, LPARAM LParam)
{
  switch (Message) {
  case WM_COMMAND:
    // Several kinds of notification arrive as WM_COMMAND, those of the edit controls among them;
    // only clicks are handled, and the rest goes to the default handling.
    if (HIWORD(WParam) == BN_CLICKED) {
      const auto Control = reinterpret_cast<HWND>(LParam);
      if (Control == SpeedButtonSelectInputFiles)
        SpeedButtonSelectInputFilesClick();
      else if (Control == SpeedButtonDoIt)
        SpeedButtonDoItClick();
      else if (Control == SpeedButtonExit)
        SpeedButtonExitClick();
      else if (Control == CheckBoxUnWeb)
        CheckBoxUnWebClick();
      else if (Control == CheckBoxUnTab)
        CheckBoxUnTabClick();
      else if (Control == CheckBoxUnBlank)
        CheckBoxUnBlankClick();
      return 0;
    }
    break;
  case WM_NOTIFY: {
    const auto *Header = reinterpret_cast<const NMHDR *>(LParam);
    // The tab control has already changed its selection when this arrives, so only the sheets are
    // left to swap.
    if (Header->hwndFrom == PageControl && Header->code == TCN_SELCHANGE) {
      ShowPageIndex(static_cast<int>(::SendMessageW(PageControl, TCM_GETCURSEL, 0, 0)));
      return 0;
    }
    if (Header->hwndFrom == SpinButtonTabSize && Header->code == UDN_DELTAPOS)
      return TRUE; // the steps come from SpinButtonPress and after

    break;
  }
  // The value returned is the brush for the control's background. These messages come from the
  // panels' children by way of PanelProc.
  case WM_CTLCOLORSTATIC:
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORBTN:
    return ControlColour(reinterpret_cast<HDC>(WParam), reinterpret_cast<HWND>(LParam));
  case WM_SIZE:
    // A minimised window has an empty client area, and a layout for it would shrink the controls
    // to nothing.
    if (WParam != SIZE_MINIMIZED)
      Layout();
    return 0;
  case WM_DPICHANGED: {
    const RECT Suggested = *reinterpret_cast<const RECT *>(LParam);
    // The new DPI has to be in force before the window takes its suggested size, so that the
    // layout this causes already uses the new scale.
    ApplyDpi(HIWORD(WParam));
    ::SetWindowPos(FormMain, nullptr, Suggested.left, Suggested.top, Suggested.right - Suggested.left,
                   Suggested.bottom - Suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    Layout();
    return 0;
  }
  case WM_TIMER:
    if (WParam == Timer1Id) {
      Timer1Timer();
      return 0;
    }
    break;
  case WM_POSTEDTASK: {
    // Takes over the pointer that Post released into the message, so the task is deleted even if
    // it throws.
    const std::unique_ptr<std::function<void()>> Task(reinterpret_cast<std::function<void()> *>(LParam));
    (*Task)();
    return 0;
  }
  case WM_DROPFILES:
    DropFiles(reinterpret_cast<HDROP>(WParam));
    return 0;
  case WM_CLOSE:
    // During a run the core stops it and asks again once it has ended.
    if (FCore->CloseQuery()) {
      // Before the window is destroyed: if this throws, DestroyWindow is not reached and the
      // window stays open.
      FormClose();
      ::DestroyWindow(FormMain);
    }
    return 0;
  case WM_ENDSESSION:
    // WParam is FALSE when the session goes on after all.
    if (WParam) {
      // The session ends: the file in work is finished whole, nothing is
      // asked or shown any more, and the settings are not written.
      FEnding = true;
      FCore->StopRun();
      MSG Task{};
      // Windows may end the process as soon as this message is answered, so the end of the work is
      // awaited here. Just posted tasks are fetched, which keeps input and painting out of the
      // loop. GetMessageW gives 0 for WM_QUIT and -1 for an error, and both end the wait.
      while ((FCore->Running() || FCore->Walking()) && ::GetMessageW(&Task, FormMain, WM_POSTEDTASK, WM_POSTEDTASK) > 0)
        ::DispatchMessageW(&Task);
      if (FQuitOnDestroy)
        ::PostQuitMessage(0);
    }
    return 0;
  case WM_ACTIVATE:
    // The focus is noted while it is still inside the window. On activation the default handling
    // sets the focus to the form itself, and WM_SETFOCUS then hands it to the noted control.
    if (LOWORD(WParam) == WA_INACTIVE) {
      if (const HWND Focus = ::GetFocus(); IsOwnWindow(Focus))
        FFocus = Focus;
      return 0;
    }
    break;
  case WM_SETFOCUS: {
    // The control that had the focus when the window was left, else the
    // first of the Tab order.
    const bool Usable =
        FFocus != nullptr && ::IsWindow(FFocus) && ::IsWindowVisible(FFocus) && ::IsWindowEnabled(FFocus);
    ::SetFocus(Usable ? FFocus : PageControl);
    return 0;
  }
  case WM_DESTROY:
    // Done while the window handle is still valid, as the queue is searched by window.
    DrainPostedTasks();
    if (Timer1) {
      ::KillTimer(FormMain, Timer1Id);
      Timer1 = false;
    }
    if (FQuitOnDestroy)
      ::PostQuitMessage(0);
    return 0;
  default:
    break;
  }
  return ::DefWindowProcW(FormMain, Message, WParam, LParam);
}

// Paints the panels and sheets in the colour and bevel of their TPanelLook, and passes their
// children's notifications to the form.
LRESULT CALLBACK TFormMain::PanelProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam) noexcept
{
  switch (Message) {
  case WM_NCCREATE:
    ::SetWindowLongPtrW(Window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(LParam)->lpCreateParams));
    break;
  case WM_ERASEBKGND:
  case WM_PRINTCLIENT:
  case WM_PAINT: {
    const auto *Look = reinterpret_cast<const TPanelLook *>(::GetWindowLongPtrW(Window, GWLP_USERDATA));
    if (Look == nullptr)
      break;
    PAINTSTRUCT Paint{};
    // WM_ERASEBKGND and WM_PRINTCLIENT bring their DC in WParam; WM_PAINT has to get one through
    // BeginPaint, and EndPaint must follow or the area stays marked for painting.
    const HDC Context = Message == WM_PAINT ? ::BeginPaint(Window, &Paint) : reinterpret_cast<HDC>(WParam);
    RECT Client{};
    ::GetClientRect(Window, &Client);
    // In WM_PAINT the background is already there, as BeginPaint has sent WM_ERASEBKGND where
    // needed; only the bevel is drawn then. WM_PRINTCLIENT draws both.
    if (Message != WM_PAINT) {
      // The stock DC brush takes any colour without a brush of its own to create and delete. The
      // former colour is put back because the DC is the caller's.
      const COLORREF Before = ::SetDCBrushColor(Context, Look->Colour);
      ::FillRect(Context, &Client, static_cast<HBRUSH>(::GetStockObject(DC_BRUSH)));
      ::SetDCBrushColor(Context, Before);
    }
    if (Message != WM_ERASEBKGND)
      DrawLoweredBevel(Context, Client, Look->Bevel);
    if (Message == WM_PAINT)
      ::EndPaint(Window, &Paint);
    // For WM_ERASEBKGND a result other than 0 says that the background has been erased.
    return Message == WM_ERASEBKGND ? 1 : 0;
  }
  // Sent straight to the top window, past the sheet and the tab control in between. The result has
  // to go back to the control, as it can be a background brush or the refusal of UDN_DELTAPOS.
  case WM_COMMAND:
  case WM_NOTIFY:
  case WM_CTLCOLORSTATIC:
  case WM_CTLCOLOREDIT:
  case WM_CTLCOLORBTN:
    // The handlers are the window's.
    return ::SendMessageW(::GetAncestor(Window, GA_ROOT), Message, WParam, LParam);
  default:
    break;
  }
  return ::DefWindowProcW(Window, Message, WParam, LParam);
}

LRESULT CALLBACK TFormMain::SpeedButtonProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR,
                                            DWORD_PTR) noexcept
{
  // The button's own press would take the focus; this one presses and
  // clicks as it does, with the focus left where it is.
  switch (Message) {
  // The second press of two quick clicks comes as a double-click message; without this case it
  // would be lost. The capture makes sure that the release arrives even when the mouse has left
  // the button.
  case WM_LBUTTONDOWN:
  case WM_LBUTTONDBLCLK:
    ::SetCapture(Window);
    ::SendMessageW(Window, BM_SETSTATE, TRUE, 0);
    return 0;
  case WM_LBUTTONUP:
    // Without the capture the press did not begin here, or was taken away meanwhile, and the
    // release does not count.
    if (::GetCapture() == Window) {
      RECT Client{};
      ::GetClientRect(Window, &Client);
      // While the mouse is captured the coordinates can be negative, to the left of the button or
      // above it. The cast to short keeps the sign: 0xFFFB is -5, not 65531.
      const POINT At{static_cast<short>(LOWORD(LParam)), static_cast<short>(HIWORD(LParam))};
      const bool Inside = ::PtInRect(&Client, At) != 0;
      ::ReleaseCapture();
      if (Inside)
        ::SendMessageW(::GetParent(Window), WM_COMMAND, MAKEWPARAM(::GetDlgCtrlID(Window), BN_CLICKED),
                       reinterpret_cast<LPARAM>(Window));
    }
    return 0;
  // ReleaseCapture leads here too, so the button is drawn up before the click is sent, and also
  // when another window takes the capture.
  case WM_CAPTURECHANGED:
    ::SendMessageW(Window, BM_SETSTATE, FALSE, 0);
    return 0;
  case WM_SETFOCUS:
    // Given by a program: passed back.
    if (const auto Before = reinterpret_cast<HWND>(WParam); Before != nullptr && ::IsWindow(Before))
      ::SetFocus(Before);
    return 0;
  case WM_NCDESTROY:
    ::RemoveWindowSubclass(Window, SpeedButtonProc, 0);
    break;
  default:
    break;
  }
  return ::DefSubclassProc(Window, Message, WParam, LParam);
}

// Leaves an enabled box to the system and draws a disabled one itself, as the system's grey for
// the caption may not stand out from the panel.
LRESULT CALLBACK TFormMain::CheckBoxProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR,
                                         DWORD_PTR Data) noexcept
{
  switch (Message) {
  case WM_PAINT:
  case WM_PRINTCLIENT:
    if (!::IsWindowEnabled(Window)) {
      PAINTSTRUCT Paint{};
      const HDC Context = Message == WM_PAINT ? ::BeginPaint(Window, &Paint) : reinterpret_cast<HDC>(WParam);
      RunGuarded([&] { reinterpret_cast<const TFormMain *>(Data)->PaintDisabledCheckBox(Window, Context); });
      if (Message == WM_PAINT)
        ::EndPaint(Window, &Paint);
      return 0;
    }
    break;
  case WM_ERASEBKGND:
    // Claims the background as erased: PaintDisabledCheckBox fills the whole box, and erasing it
    // beforehand would only make it flicker.
    if (!::IsWindowEnabled(Window))
      return 1;
    break;
  case BM_SETCHECK:
    // The button draws a new state at once, in its own way.
    if (!::IsWindowEnabled(Window))
      ::InvalidateRect(Window, nullptr, TRUE);
    break;
  case WM_NCDESTROY:
    ::RemoveWindowSubclass(Window, CheckBoxProc, 0);
    break;
  default:
    break;
  }
  return ::DefSubclassProc(Window, Message, WParam, LParam);
}

void TFormMain::PaintDisabledCheckBox(HWND Box, HDC Context) const
{
  RECT Client{};
  ::GetClientRect(Box, &Client);
  ::FillRect(Context, &Client, FPanelBrush);
  const bool Checked = ::SendMessageW(Box, BM_GETCHECK, 0, 0) == BST_CHECKED;
  // The box: the theme's part where a theme is active, else the classic
  // one, 13 pixels at 96 DPI.
  const HTHEME Theme = ::IsThemeActive() ? ::OpenThemeData(Box, L"BUTTON") : nullptr;
  const int State = Checked ? CBS_CHECKEDDISABLED : CBS_UNCHECKEDDISABLED;
  // This size stands for the classic box, and also for a themed one if the theme gives no size.
  SIZE Size{Scale(13), Scale(13)};
  if (Theme != nullptr)
    ::GetThemePartSize(Theme, Context, BP_CHECKBOX, State, nullptr, TS_DRAW, &Size);
  // Centres the square vertically: 13 pixels in a box 17 high begin at 2 and end at 15.
  const int Top = (Client.bottom - Size.cy) / 2;
  const RECT Square{0, Top, Size.cx, Top + Size.cy};
  if (Theme != nullptr) {
    ::DrawThemeBackground(Theme, Context, BP_CHECKBOX, State, &Square, nullptr);
    ::CloseThemeData(Theme);
  } else {
    RECT Frame = Square;
    ::DrawFrameControl(Context, &Frame, DFC_BUTTON, DFCS_BUTTONCHECK | DFCS_INACTIVE | (Checked ? DFCS_CHECKED : 0));
  }
  // A caption longer than 63 characters would be cut off at the end of this buffer.
  wchar_t Caption[64] = {};
  ::GetWindowTextW(Box, Caption, static_cast<int>(std::size(Caption)));
  RECT Text{Size.cx + Scale(3), 0, Client.right, Client.bottom};
  const HGDIOBJ Before = ::SelectObject(Context, FFont);
  ::SetBkMode(Context, TRANSPARENT);
  ::SetTextColor(Context, DisabledText);
  ::DrawTextW(Context, Caption, -1, &Text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  ::SelectObject(Context, Before);
}

// Watches the mouse of the up-down control for the form's own stepping. Nearly all messages still
// go on to the control, after the form has dealt with them.
LRESULT CALLBACK TFormMain::SpinButtonProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, UINT_PTR,
                                           DWORD_PTR Data) noexcept
{
  auto *const Form = reinterpret_cast<TFormMain *>(Data);
  const POINT Point{GET_X_LPARAM(LParam), GET_Y_LPARAM(LParam)};
  // The control still sees its mouse (it draws the half pressed and holds
  // the capture); the steps are the form's.
  switch (Message) {
  case WM_LBUTTONDOWN:
  case WM_LBUTTONDBLCLK:
    RunGuarded([&] { Form->SpinButtonPress(Point); });
    break;
  case WM_MOUSEMOVE:
    RunGuarded([&] { Form->SpinButtonPointer(Point); });
    break;
  // Comes before the control releases its capture: by the time WM_CAPTURECHANGED arrives the press
  // is already over, and the cancel it causes finds nothing to undo.
  case WM_LBUTTONUP:
    RunGuarded([&] { Form->SpinButtonRelease(Point); });
    break;
  case WM_TIMER:
    // The control runs a timer of its own for its repeat, so the number has to be checked; that
    // other timer is passed on.
    if (WParam == SpinRepeatTimerId) {
      RunGuarded([&] { Form->SpinButtonRepeat(); });
      return 0;
    }
    break;
  case WM_CAPTURECHANGED:
  case WM_CANCELMODE:
    // For WM_CAPTURECHANGED, LParam is the window that gets the capture; the press goes on if that
    // is the control itself. WM_CANCELMODE carries no window and always cancels.
    if (reinterpret_cast<HWND>(LParam) != Window || Message == WM_CANCELMODE)
      RunGuarded([&] { Form->SpinButtonCancel(); });
    break;
  case WM_PAINT: {
    // The up-down control marks no focus of its own: a focus rectangle
    // inside its frame shows where Alt+A put the keys.
    const LRESULT Result = ::DefSubclassProc(Window, Message, WParam, LParam);
    if (::GetFocus() == Window) {
      if (const HDC Context = ::GetDC(Window)) {
        RECT Client{};
        ::GetClientRect(Window, &Client);
        ::InflateRect(&Client, -2, -2);
        ::DrawFocusRect(Context, &Client);
        ::ReleaseDC(Window, Context);
      }
    }
    return Result;
  }
  case WM_ENABLE:
    // A control disabled while an arrow is held down would otherwise go on stepping from its
    // timer.
    if (!WParam)
      RunGuarded([&] { Form->SpinButtonCancel(); });
    ::InvalidateRect(Window, nullptr, TRUE);
    break;
  case WM_SETFOCUS:
  case WM_KILLFOCUS:
    ::InvalidateRect(Window, nullptr, TRUE);
    break;
  case WM_NCDESTROY:
    ::KillTimer(Window, SpinRepeatTimerId);
    ::RemoveWindowSubclass(Window, SpinButtonProc, 0);
    break;
  default:
    break;
  }
  return ::DefSubclassProc(Window, Message, WParam, LParam);
}

// Sets the text and background colours in the control's DC and returns the brush for the rest of
// its area. The brushes stay the property of the form or the system.
LRESULT TFormMain::ControlColour(HDC Context, HWND Control)
{
  // Has to be tested first: the box is a child of Panel1 too, but keeps the colours of an ordinary
  // window instead of the panel's.
  if (Control == EditTabsize) {
    ::SetTextColor(Context, ::GetSysColor(COLOR_WINDOWTEXT));
    ::SetBkColor(Context, ::GetSysColor(COLOR_WINDOW));
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
  }
  if (Control == Memo1 || Control == MemoFiles || ::GetParent(Control) == Panel1) {
    // The explanation is black whatever the system's text colour.
    if (Control == Memo1)
      ::SetTextColor(Context, RGB(0, 0, 0));
    else if (Control == Label1 && FRunLook)
      ::SetTextColor(Context, DisabledText);
    else
      ::SetTextColor(Context, ::GetSysColor(COLOR_WINDOWTEXT));
    ::SetBkColor(Context, PanelColour);
    return reinterpret_cast<LRESULT>(FPanelBrush);
  }
  return ::DefWindowProcW(FormMain, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(Context),
                          reinterpret_cast<LPARAM>(Control));
}

// Brings one sheet to the front and hides the other; 0 is "Work" and any other number "Explan".
void TFormMain::ShowPageIndex(int Index)
{
  const HWND Shown = Index == 0 ? TabSheetWork : TabSheetExplan;
  const HWND Hidden = Index == 0 ? TabSheetExplan : TabSheetWork;
  // The focus leaves the page before it is hidden, or the keys would go to a control nobody can
  // see.
  if (const HWND Focus = ::GetFocus(); Focus != nullptr && ::IsChild(Hidden, Focus))
    ::SetFocus(PageControl);
  // TCM_SETCURSEL sends no TCN_SELCHANGE, so this does not lead back here through WindowProc.
  if (::SendMessageW(PageControl, TCM_GETCURSEL, 0, 0) != Index)
    ::SendMessageW(PageControl, TCM_SETCURSEL, static_cast<WPARAM>(Index), 0);
  ::ShowWindow(Shown, SW_SHOW);
  ::ShowWindow(Hidden, SW_HIDE);
}

bool TFormMain::IsOwnWindow(HWND Window) const
{
  return Window != nullptr && FormMain != nullptr && (Window == FormMain || ::IsChild(FormMain, Window));
}

// Offers a key message from the queue to the form it belongs to, before the focused control gets
// it. True means the key is used up and must not be dispatched.
bool TFormMain::TranslateKey(const MSG &Message) noexcept
{
  if ((Message.message != WM_KEYDOWN && Message.message != WM_SYSKEYDOWN) || Message.hwnd == nullptr || FormClass == 0)
    return false;
  const HWND Root = ::GetAncestor(Message.hwnd, GA_ROOT);
  // The user data may be read as a form only in a window of the form's class; a dialog or message
  // box can hold something else there.
  if (Root == nullptr || ::GetClassLongPtrW(Root, GCW_ATOM) != FormClass)
    return false;
  auto *Form = reinterpret_cast<TFormMain *>(::GetWindowLongPtrW(Root, GWLP_USERDATA));
  if (Form == nullptr)
    return false;
  bool Handled = false;
  RunGuarded([&] { Handled = Form->HandleKey(Message); });
  return Handled;
}

// Decides what a key does anywhere in the window; false leaves it to the focused control.
bool TFormMain::HandleKey(const MSG &Message)
{
  const auto Key = Message.wParam;
  // GetKeyState sets the top bit of its SHORT while the key is down, which makes the value
  // negative.
  const bool ControlDown = ::GetKeyState(VK_CONTROL) < 0;
  const bool ShiftDown = ::GetKeyState(VK_SHIFT) < 0;
  // F10 also comes as WM_SYSKEYDOWN without Alt being held; bit 29 is then clear and the key is
  // left to the system.
  if (Message.message == WM_SYSKEYDOWN) {
    // Alt with a letter (bit 29: Alt is down).
    return (Message.lParam & (1 << 29)) != 0 && !ControlDown && Accelerator(Key);
  }
  const HWND Focus = ::GetFocus();
  switch (Key) {
  case VK_TAB:
    if (ControlDown) {
      // Ctrl+Tab and Ctrl+Shift+Tab change the page, as in any tabbed dialog.
      const int Page = static_cast<int>(::SendMessageW(PageControl, TCM_GETCURSEL, 0, 0));
      ShowPageIndex(Page == 0 ? 1 : 0);
      // ShowPageIndex moves the focus only when it was on the page now hidden; this covers a focus
      // that was nowhere.
      if (Focus == nullptr || !::IsWindowVisible(Focus))
        ::SetFocus(PageControl);
    } else {
      MoveFocus(ShiftDown);
    }
    return true;
  case VK_ESCAPE:
    // A key of the window only during a run or a walk; otherwise it does
    // nothing.
    FCore->StopRun();
    return true;
  case VK_F8:
    // The next failure of the last run; with Shift, the previous one.
    if (ControlDown)
      return false;
    FCore->GoToFailure(ShiftDown);
    return true;
  case VK_UP:
  case VK_DOWN:
  case VK_SPACE:
    // Elsewhere these keys have their usual work: Space switches a check box and the arrows scroll
    // a memo. On the spin button, Space counts as Up.
    if (Focus != SpinButtonTabSize || ControlDown)
      return false;
    if (Key == VK_DOWN)
      SpinButtonTabSizeDownClick();
    else
      SpinButtonTabSizeUpClick();
    return true;
  default:
    break;
  }
  // The letter alone acts as Alt with it on the controls that take no
  // typed characters.
  const bool TakesNoCharacters =
      Focus == SpinButtonTabSize || Focus == CheckBoxUnWeb || Focus == CheckBoxUnTab || Focus == CheckBoxUnBlank;
  return TakesNoCharacters && !ControlDown && Accelerator(Key);
}

// Letter is a virtual key code, equal to the capital letter whether Shift is down or not. A known
// letter gives true even when its control is disabled, so that the key goes no further.
bool TFormMain::Accelerator(WPARAM Letter)
{
  // On either page: from "Explan" (which a first start shows), S, D and A
  // bring the "Work" page, whose controls they act on, to the front.
  switch (Letter) {
  case 'S':
    ShowPageIndex(0);
    if (::IsWindowEnabled(SpeedButtonSelectInputFiles))
      SpeedButtonSelectInputFilesClick();
    return true;
  case 'D':
    ShowPageIndex(0);
    if (::IsWindowEnabled(SpeedButtonDoIt))
      SpeedButtonDoItClick();
    return true;
  // The one letter here that neither changes the page nor tests for a disabled control: leaving
  // must also be possible during a run.
  case 'X':
    SpeedButtonExitClick();
    return true;
  case 'A':
    ShowPageIndex(0);
    if (::IsWindowEnabled(SpinButtonTabSize))
      ::SetFocus(SpinButtonTabSize);
    return true;
  default:
    return false;
  }
}

// Lists the controls of the visible page in the order of the Tab key. EditTabsize and
// SpinButtonTabSize are included so that MoveFocus knows where to go on from when one of them has
// the focus.
std::vector<HWND> TFormMain::TabOrder() const
{
  if (::IsWindowVisible(TabSheetExplan))
    return {PageControl, Memo1};
  // The tab-size box and the spin button stand between "Un tab" and "Un
  // Blank" but are no tab stops.
  return {PageControl, CheckBoxUnWeb, CheckBoxUnTab, EditTabsize, SpinButtonTabSize, CheckBoxUnBlank, MemoFiles};
}

void TFormMain::MoveFocus(bool Backwards)
{
  const std::vector<HWND> Order = TabOrder();
  const auto Count = static_cast<std::ptrdiff_t>(Order.size());
  const HWND Focus = ::GetFocus();
  const auto Found = std::find(Order.begin(), Order.end(), Focus);
  // When the focus is not in the list, the start is chosen so that the first step forwards reaches
  // the first entry and the first step backwards the last one.
  std::ptrdiff_t At = Found == Order.end() ? (Backwards ? 0 : -1) : Found - Order.begin();
  for (std::ptrdiff_t Step = 0; Step < Count; ++Step) {
    // % keeps the sign of a negative number, hence the added Count. With 7 entries, a step back
    // from 0 gives (-1 + 7) % 7 = 6, and a step on from 6 gives 0.
    At = ((Backwards ? At - 1 : At + 1) % Count + Count) % Count;
    const HWND Candidate = Order[static_cast<std::size_t>(At)];
    // Passes over the two controls that are no tab stops: from "Un tab" at 2 the focus goes on to
    // "Un Blank" at 5. Controls disabled by a run are passed over as well.
    if (Candidate != EditTabsize && Candidate != SpinButtonTabSize && ::IsWindowVisible(Candidate) &&
        ::IsWindowEnabled(Candidate)) {
      ::SetFocus(Candidate);
      return;
    }
  }
}

// "Exit" and the file list are left out, so they stay usable during a run.
void TFormMain::SetRunControlsEnabled(bool Enabled)
{
  for (const HWND Control : {SpeedButtonSelectInputFiles, SpeedButtonDoIt, CheckBoxUnWeb, CheckBoxUnTab,
                             CheckBoxUnBlank, EditTabsize, SpinButtonTabSize})
    ::EnableWindow(Control, Enabled);
  // Label1 is not disabled but drawn grey by ControlColour, which reads this flag, so it has to be
  // repainted.
  FRunLook = !Enabled;
  ::InvalidateRect(Label1, nullptr, TRUE);
}

void TFormMain::DropFiles(HDROP Drop)
{
  std::vector<std::string> Names;
  // The drop's memory belongs to this function and must be freed with DragFinish exactly once,
  // also when building the names throws.
  try {
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    const UINT Count = ::DragQueryFileW(Drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT Index = 0; Index < Count; ++Index) {
      // Without a buffer the call gives the length without the closing null. The second call is
      // told one more, because it also writes that null, and the string has room for it behind its
      // last character.
      std::wstring Name(::DragQueryFileW(Drop, Index, nullptr, 0), L'\0');
      ::DragQueryFileW(Drop, Index, Name.data(), static_cast<UINT>(Name.size() + 1));
      Names.push_back(Utf8Text(Name));
    }
  } catch (...) {
    ::DragFinish(Drop);
    throw;
  }
  ::DragFinish(Drop);
  // A drop made just before the run began can still be in the queue although dropping has been
  // switched off since; it is ignored.
  if (!FCore->Running() && !Names.empty())
    FCore->OpenFiles(Names);
}

void TFormMain::DrainPostedTasks()
{
  {
    const std::lock_guard Lock(FPostLock);
    // Must come before the loop: once the target is null, Post cannot add a message behind the
    // drain.
    FPostTarget = nullptr;
  }
  MSG Message{};
  // The messages hold bare pointers to tasks, which would be lost with the window's queue. The
  // tasks are deleted without being run.
  while (::PeekMessageW(&Message, FormMain, WM_POSTEDTASK, WM_POSTEDTASK, PM_REMOVE))
    delete reinterpret_cast<std::function<void()> *>(Message.lParam);
}

// TWindowView.

void TFormMain::ShowTabSize(std::int32_t TabSize)
{
  ::SetWindowTextW(EditTabsize, std::to_wstring(TabSize).c_str());
}

// BM_SETCHECK causes no BN_CLICKED, so showing the core's state does not come back to the core as
// a click.
void TFormMain::ShowUnTab(bool Checked)
{
  ::SendMessageW(CheckBoxUnTab, BM_SETCHECK, Checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TFormMain::ShowUnWeb(bool Checked)
{
  ::SendMessageW(CheckBoxUnWeb, BM_SETCHECK, Checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TFormMain::ShowUnBlank(bool Checked)
{
  ::SendMessageW(CheckBoxUnBlank, BM_SETCHECK, Checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Replaces the whole list and builds the tree of line lengths anew, which the later updates use to
// find a line's position in the text.
void TFormMain::ShowFileList(const std::vector<std::string> &Lines)
{
  std::vector<std::wstring> Wide;
  const std::wstring Text = JoinedLines(Lines, Wide);
  std::vector<std::size_t> Tree(Wide.size() + 1, 0);
  // Builds the tree in one pass: each node is complete when it is reached, and passes its sum to
  // the next node that covers it. Lines of 3, 0 and 5 characters count as 5, 2 and 7 and give
  // Tree[1] = 5, Tree[2] = 7 and Tree[3] = 7.
  for (std::size_t At = 1; At <= Wide.size(); ++At) {
    // The 2 is the CR LF. It is counted for the last line as well, where the text has none; that
    // does no harm, as only starts of existing lines are looked up.
    Tree[At] += Wide[At - 1].size() + 2;
    if (const std::size_t Up = At + (At & (~At + 1)); Up <= Wide.size())
      Tree[Up] += Tree[At];
  }
  ::SetWindowTextW(MemoFiles, Text.c_str());
  FFileLines = std::move(Wide);
  FLineStarts = std::move(Tree);
}

// Replaces the text of some existing lines in place, keeping the selection and the scroll
// position. The number of lines cannot change here, and a range that reaches past the end is
// ignored.
void TFormMain::ShowFileLines(std::size_t First, const std::vector<std::string> &Lines)
{
  if (Lines.empty() || First + Lines.size() > FFileLines.size())
    return;
  std::vector<std::wstring> Wide;
  const std::wstring Text = JoinedLines(Lines, Wide);
  const std::size_t Last = First + Lines.size() - 1;
  const std::size_t Start = PrefixSum(FLineStarts, First);
  // Leaves out the break after the last line, which stays in the memo. With the lines "ab", "cde"
  // and "f", replacing the second one covers positions 4 to 7.
  const std::size_t OldEnd = PrefixSum(FLineStarts, Last) + FFileLines[Last].size();
  const std::size_t NewEnd = Start + Text.size();
  // Nothing has changed, so the memo is neither touched nor repainted.
  if (NewEnd - Start == OldEnd - Start && std::equal(Wide.begin(), Wide.end(), FFileLines.begin() + First))
    return;
  // Carries a position in the old text over to the new one: before the range it stays, inside it
  // goes to the range's start, from its end on it moves by the difference in length. If "cde" at 4
  // to 7 becomes "cdefg", the start of the next line moves from 9 to 11.
  const auto Moved = [&](DWORD Position) -> DWORD {
    if (Position >= OldEnd)
      return static_cast<DWORD>(Position - OldEnd + NewEnd);
    return Position > Start ? static_cast<DWORD>(Start) : Position;
  };

  // Fetched through pointers, because the result of EM_GETSEL has just 16 bits for each of the two
  // positions.
  DWORD SelectionStart = 0;
  DWORD SelectionEnd = 0;
  ::SendMessageW(MemoFiles, EM_GETSEL, reinterpret_cast<WPARAM>(&SelectionStart),
                 reinterpret_cast<LPARAM>(&SelectionEnd));
  const auto FirstVisible = ::SendMessageW(MemoFiles, EM_GETFIRSTVISIBLELINE, 0, 0);
  // One replacement for the whole range; it moves the caret and the view,
  // which are put back.
  ::SendMessageW(MemoFiles, WM_SETREDRAW, FALSE, 0);
  ::SendMessageW(MemoFiles, EM_SETSEL, Start, OldEnd);
  ::SendMessageW(MemoFiles, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(Text.c_str()));
  for (std::size_t At = 0; At < Wide.size(); ++At) {
    // The old length is needed here, so the stored line is replaced afterwards. A shorter line
    // gives a difference that wraps around, and adding it takes the right amount off the sums.
    AddToLength(FLineStarts, First + At, Wide[At].size() - FFileLines[First + At].size());
    FFileLines[First + At] = std::move(Wide[At]);
  }
  ::SendMessageW(MemoFiles, EM_SETSEL, Moved(SelectionStart), Moved(SelectionEnd));
  const auto Now = ::SendMessageW(MemoFiles, EM_GETFIRSTVISIBLELINE, 0, 0);
  if (Now != FirstVisible)
    ::SendMessageW(MemoFiles, EM_LINESCROLL, 0, FirstVisible - Now);
  ::SendMessageW(MemoFiles, WM_SETREDRAW, TRUE, 0);
  ::InvalidateRect(MemoFiles, nullptr, TRUE);
}

// Scrolls the list to a line and, with Select, also marks it. An index past the end is ignored.
void TFormMain::ShowLineInView(std::size_t Index, bool Select)
{
  if (Index >= FFileLines.size())
    return;
  // The caret at the line's end, so that the whole of a line that wraps
  // comes into view.
  const std::size_t Start = PrefixSum(FLineStarts, Index);
  // FFileLines holds the line without its break, so the mark ends at the last character of the
  // line.
  const std::size_t End = Start + FFileLines[Index].size();
  ::SendMessageW(MemoFiles, EM_SETSEL, Select ? Start : End, End);
  ::SendMessageW(MemoFiles, EM_SCROLLCARET, 0, 0);
}

void TFormMain::ShowCaption(const std::string &Caption)
{
  ::SetWindowTextW(FormMain, WideText(Caption).c_str());
}

void TFormMain::ShowPage(TPage Page)
{
  ShowPageIndex(Page == TPage::Work ? 0 : 1);
}

// Switches the window between its state during a run and its usual one. The timer is started
// before anything else is changed, so that a failure leaves the controls as they were.
void TFormMain::ShowRunning(bool Running)
{
  if (Running) {
    // A run needs its timer; without it, it does not begin.
    if (!Timer1 && ::SetTimer(FormMain, Timer1Id, Timer1Interval, nullptr) == 0)
      throw Exception("Not enough timers available");
    Timer1 = true;
    // The focus leaves the controls about to be disabled (which would leave
    // the keys nowhere) for the list, and comes back after the run.
    const HWND Focus = ::GetFocus();
    // Null when the focus is in another window or nowhere; then nothing is given back after the
    // run.
    FFocusBeforeRun = IsOwnWindow(Focus) ? Focus : nullptr;
    if (Focus != nullptr && ::GetParent(Focus) == Panel1)
      ::SetFocus(MemoFiles);
    SetRunControlsEnabled(false);
    ::DragAcceptFiles(FormMain, FALSE);
    return;
  }
  if (Timer1) {
    ::KillTimer(FormMain, Timer1Id);
    Timer1 = false;
  }
  // Comes before the focus is given back, because a disabled control cannot take it.
  SetRunControlsEnabled(true);
  ::DragAcceptFiles(FormMain, TRUE);
  // Only while the form is the active window: SetFocus would otherwise activate it and interrupt
  // what the user is doing in another one.
  if (FFocusBeforeRun != nullptr && ::IsWindow(FFocusBeforeRun) && ::IsWindowVisible(FFocusBeforeRun) &&
      ::GetActiveWindow() == FormMain)
    ::SetFocus(FFocusBeforeRun);
  FFocusBeforeRun = nullptr;
}

std::optional<TOpenDialogResult> TFormMain::RunOpenDialog(const TOpenDialogRequest &Request)
{
  return OpenDialog.Execute(FormMain, Request);
}

// Gives false without asking when the session is ending or there is no application object.
bool TFormMain::AskToRestoreJournal(const std::string &Message, const std::string &FileName) noexcept
{
  TApplication *Application = TApplication::Instance();
  return !FEnding && Application != nullptr && Application->AskToRestoreJournal(Message, FileName);
}

void TFormMain::ShowFailure(const std::exception_ptr &Error, const std::string &FileName)
{
  if (FEnding || !Error)
    return;
  try {
    // Thrown again so that CurrentFailure, called inside the handler, finds it as the current
    // exception.
    std::rethrow_exception(Error);
  } catch (...) {
    TFailure Failure = CurrentFailure();
    // The file named by the failure itself goes before the one the caller gives, which is used
    // only when the failure names none.
    if (Failure.FileName.empty())
      Failure.FileName = FileName;
    if (TApplication *Application = TApplication::Instance())
      Application->ShowError(Failure.Message, Failure.FileName);
    else
      TApplication::ShowErrorBox(FormMain, {}, MessageWithPeriod(Failure.Message), Failure.FileName);
  }
}

// Where nobody can be asked, because the session is ending, there is no application or there is no
// error to show, the answer is Stop.
TFailureAnswer TFormMain::AskAboutFailure(const std::exception_ptr &Error, const std::string &FileName) noexcept
{
  TApplication *Application = TApplication::Instance();
  if (FEnding || !Error || Application == nullptr)
    return TFailureAnswer::Stop;
  try {
    std::rethrow_exception(Error);
  } catch (...) {
    const TFailure Failure = CurrentFailure();
    return Application->AskAboutFailure(Failure.Message, FileName);
  }
}

void TFormMain::CloseWindow()
{
  // Posted and not sent, so the caller returns to the message loop before the window begins to
  // close.
  if (!FEnding)
    ::PostMessageW(FormMain, WM_CLOSE, 0, 0);
}

// Hands a task to the thread of the window, which runs it from WM_POSTEDTASK. A task that comes
// when there is no target any more, or that cannot be posted, is dropped without notice.
void TFormMain::Post(std::function<void()> Task)
{
  auto Heap = std::make_unique<std::function<void()>>(std::move(Task));
  // Held until the message is posted: otherwise DrainPostedTasks could empty the queue between the
  // test and the posting, and the task would be left behind. Once posted, the pointer belongs to
  // whoever takes the message out.
  const std::lock_guard Lock(FPostLock);
  if (FPostTarget != nullptr && ::PostMessageW(FPostTarget, WM_POSTEDTASK, 0, reinterpret_cast<LPARAM>(Heap.get())))
    Heap.release();
}

// The handlers.

void TFormMain::SpeedButtonSelectInputFilesClick()
{
  FCore->SelectInputFiles();
}

void TFormMain::SpeedButtonDoItClick()
{
  FCore->ProcessFiles();
}

// Takes the same way as the title bar's close button, so the core is asked here too.
void TFormMain::SpeedButtonExitClick()
{
  ::SendMessageW(FormMain, WM_CLOSE, 0, 0);
}

// Gives 1 for the upper arrow, -1 for the lower one and 0 outside. At a height of 25 the middle is
// 12: rows 0 to 11 are up, 12 to 24 down.
int TFormMain::SpinHalfAt(POINT Point) const
{
  RECT Client{};
  ::GetClientRect(SpinButtonTabSize, &Client);
  if (!::PtInRect(&Client, Point))
    return 0;
  // Where the control draws the line between its arrows.
  return Point.y < (Client.bottom - Client.top) / 2 ? 1 : -1;
}

std::uint64_t TFormMain::SpinNow() const
{
  // Both clocks have to count in milliseconds, since the differences are used as timer delays.
  return FSpinClock ? FSpinClock() : ::GetTickCount64();
}

// Begins a press without a step: a short click steps on release, a longer hold from the timer.
// FSpinHalf keeps the pressed arrow and is 0 when there is none.
void TFormMain::SpinButtonPress(POINT Point)
{
  FSpinHalf = SpinHalfAt(Point);
  FSpinPointer = Point;
  if (FSpinHalf == 0)
    return;
  FSpinDue = SpinNow() + SpinFirstRepeat;
  ::SetTimer(SpinButtonTabSize, SpinRepeatTimerId, static_cast<UINT>(SpinFirstRepeat), nullptr);
}

// Remembers where the mouse is, for the next repeat to judge.
void TFormMain::SpinButtonPointer(POINT Point)
{
  if (FSpinHalf != 0)
    FSpinPointer = Point;
}

void TFormMain::SpinButtonRepeat()
{
  // A timer message can still be in the queue when the press has ended; it must not cause a step.
  if (FSpinHalf == 0) {
    ::KillTimer(SpinButtonTabSize, SpinRepeatTimerId);
    return;
  }
  const std::uint64_t Now = SpinNow();
  // The timer can also come a little early; then there is no step, and the timer is set again for
  // the rest. With a due time of 1000, an interval of 100 and a Now of 1250, the due time becomes
  // 1300, one step is made and the next timer is set to 50.
  if (Now >= FSpinDue) {
    // One step however late the timer comes: the moments it missed are
    // gone, so that a busy moment never makes the value jump.
    while (FSpinDue <= Now)
      FSpinDue += SpinRepeatInterval;
    // With the mouse off the pressed arrow the steps pause but the timer goes on, so they resume
    // when the mouse returns.
    if (SpinHalfAt(FSpinPointer) == FSpinHalf)
      SpinButtonStep(FSpinHalf);
  }
  // Tested again because the step can end the press, for instance by disabling the control.
  // FSpinDue is later than Now on both ways here, so the subtraction cannot wrap.
  if (FSpinHalf != 0)
    ::SetTimer(SpinButtonTabSize, SpinRepeatTimerId, static_cast<UINT>(FSpinDue - Now), nullptr);
}

void TFormMain::SpinButtonRelease(POINT Point)
{
  // Kept before SpinButtonCancel clears it. The release counts only over the arrow that was
  // pressed.
  const int Half = FSpinHalf;
  SpinButtonCancel();
  if (Half != 0 && SpinHalfAt(Point) == Half)
    SpinButtonStep(Half);
}

// Ends a press without a step. It may be called when there is none.
void TFormMain::SpinButtonCancel()
{
  FSpinHalf = 0;
  ::KillTimer(SpinButtonTabSize, SpinRepeatTimerId);
}

void TFormMain::SpinButtonStep(int Half)
{
  if (Half > 0)
    SpinButtonTabSizeUpClick();
  else
    SpinButtonTabSizeDownClick();
}

void TFormMain::SpinButtonTabSizeUpClick()
{
  FCore->SpinButtonTabSizeUpClick();
}

void TFormMain::SpinButtonTabSizeDownClick()
{
  FCore->SpinButtonTabSizeDownClick();
}

void TFormMain::CheckBoxUnWebClick()
{
  // The box has already switched itself when the click arrives, so this reads the new state.
  FCore->SetUnWeb(::SendMessageW(CheckBoxUnWeb, BM_GETCHECK, 0, 0) == BST_CHECKED);
}

void TFormMain::CheckBoxUnTabClick()
{
  FCore->SetUnTab(::SendMessageW(CheckBoxUnTab, BM_GETCHECK, 0, 0) == BST_CHECKED);
}

void TFormMain::CheckBoxUnBlankClick()
{
  FCore->SetUnBlank(::SendMessageW(CheckBoxUnBlank, BM_GETCHECK, 0, 0) == BST_CHECKED);
}

void TFormMain::Timer1Timer()
{
  FCore->Timer1Timer();
}

// Reached from WM_CLOSE once CloseQuery has agreed; the window and its controls still exist at
// this point.
void TFormMain::FormClose()
{
  FCore->FormClose();
}
