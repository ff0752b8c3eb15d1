// The Windows window: TFormMain over the window core, driven the way the
// user and the system drive it (messages to its controls, keys through the
// message loop's own dispatch, a real HDROP), with the open dialog and the
// journal box answered by the test and the error display captured. The
// windows are real ones; under wine they need no display (its null driver).
// The program has its own main: one application for every test.

#include "Application.h"
#include "Errors.h"
#include "Failure.h"
#include "FrmMain.h"
#include "OpenDialog.h"
#include "PlantJournal.h"
#include "Sandbox.h"
#include "WideNames.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// What the error display was handed: the message (with its full stop) and
// the file's name, and the window's caption at that moment.
struct TShownError {
  std::string Message;
  std::string FileName;
  // Read from ErrorCaptionWindow at the moment the display is called, so a test can tell whether
  // the run had already put the window's own title back.
  std::string Caption;
};

// Filled by the error display that main installs, in the order the errors come. SetUp empties it,
// not MakeForm, so errors of several windows made in one test add up.
std::vector<TShownError> ShownErrors;
// Set by MakeForm before the window's creation steps run. While it is null the error display
// records an empty caption.
HWND ErrorCaptionWindow = nullptr;

struct TJournalAsked {
  std::string Message;
  std::string FileName;
};

// Main's handler appends the question first and then returns JournalAnswer, so a question is
// recorded whichever way it is answered.
std::vector<TJournalAsked> JournalQuestions;
// Read anew at each question: false leaves the file and its journal alone, true has the original
// bytes put back. A test may change it between two runs.
bool JournalAnswer = false;

// The failure box of a run of several files records its question in
// ShownErrors too, and answers in turn (Stop once they are used up).
std::deque<TFailureAnswer> FailureAnswers;
int FailuresAsked = 0;

// The buffer gets one character more than the reported length, for the NUL. The second resize cuts
// the string to the count really copied, which drops that NUL and anything the length overstated.
std::string TextOf(HWND Window)
{
  std::wstring Text(static_cast<std::size_t>(::GetWindowTextLengthW(Window)) + 1, L'\0');
  Text.resize(static_cast<std::size_t>(::GetWindowTextW(Window, Text.data(), static_cast<int>(Text.size()))));
  return Utf8Text(Text);
}

// The dialog box (a message box) this thread shows, or null.
HWND DialogOfThisThread()
{
  HWND Box = nullptr;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND Window, LPARAM Found) {
        wchar_t Class[16] = {};
        ::GetClassNameW(Window, Class, 16);
        if (std::wstring(Class) == L"#32770")
          *reinterpret_cast<HWND *>(Found) = Window;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&Box));
  return Box;
}

// Text split at CR LF.
std::vector<std::string> LinesOf(const std::string &Text)
{
  // The rest after the last CR LF is a line too, so the result is never empty: "a\r\nb" gives
  // {"a", "b"}, "a\r\n" gives {"a", ""} and "" gives {""}. That is why at(0) on the lines of an
  // empty memo does not throw. A lone CR or LF splits nothing.
  std::vector<std::string> Lines;
  std::size_t Start = 0;
  for (std::size_t End; (End = Text.find("\r\n", Start)) != std::string::npos; Start = End + 2)
    Lines.push_back(Text.substr(Start, End - Start));
  Lines.push_back(Text.substr(Start));
  return Lines;
}

// Control's place and size in the client area of its parent.
RECT PlaceOf(HWND Control)
{
  // The rectangle is taken in screen coordinates and mapped as two points, its upper left and
  // lower right corners. Right and bottom therefore stay positions in the parent; a width is right
  // minus left.
  RECT Place{};
  ::GetWindowRect(Control, &Place);
  ::MapWindowPoints(HWND_DESKTOP, ::GetParent(Control), reinterpret_cast<POINT *>(&Place), 2);
  return Place;
}

// Takes and dispatches the waiting messages as the message loop does, until
// Done() or 30 seconds have passed; Done()'s last answer.
bool PumpUntil(const std::function<bool()> &Done)
{
  // The condition is asked before the clock, so one that already holds returns true without a
  // message being dispatched. The steady clock keeps the limit from moving when the system time is
  // set.
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End)
      return false;
    // After the waiting messages are gone the thread sleeps until new input comes, but no longer
    // than 10 ms. So the loop does not spin, and a condition that changes without any message is
    // still noticed.
    TApplication::ProcessMessages();
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// One pass with no condition. Where another thread has to finish something first, PumpUntil is
// needed instead.
void Pump()
{
  TApplication::ProcessMessages();
}

// A key pressed (and released) as the system delivers it: to the window
// with the focus, through the message loop's dispatch.
void PressKey(WPARAM Key, bool Alt = false)
{
  MSG Message{};
  // Without a focus the key goes to the active window, as the system does it. The window is chosen
  // once: the key-up below goes to the same one, even when the key-down has moved the focus.
  Message.hwnd = ::GetFocus() != nullptr ? ::GetFocus() : ::GetActiveWindow();
  Message.message = Alt ? WM_SYSKEYDOWN : WM_KEYDOWN;
  Message.wParam = Key;
  // Bit 0 is a repeat count of one; bit 29 is the context code, which says that Alt is down.
  Message.lParam = 1 | (Alt ? (1 << 29) : 0);
  // The message is handed to the application's dispatch and not sent to the window, because Tab,
  // accelerators and Escape are keys of the form and would not be seen by a bare SendMessageW to
  // one control.
  TApplication::Dispatch(Message);
  Message.message = Alt ? WM_SYSKEYUP : WM_KEYUP;
  // Bits 30 and 31 say that the key was down before and is now being released, which a key-up
  // message carries.
  Message.lParam |= static_cast<LPARAM>(0xC0000000u);
  TApplication::Dispatch(Message);
  Pump();
}

// Shift or Ctrl held down for as long as it lives.
class THeldKey {
public:
  // The high bit of an entry in the keyboard state, 0x80, means that the key is down; GetKeyState
  // reads it from there. The state belongs to the calling thread, so the keys must be pressed on
  // that same thread.
  explicit THeldKey(int Key) : FKey(Key) { Set(0x80); }
  ~THeldKey() { Set(0); }
  // A copy would release the key in its own destructor while the first object still means to hold
  // it.
  THeldKey(const THeldKey &) = delete;
  THeldKey &operator=(const THeldKey &) = delete;

private:
  void Set(BYTE State) const
  {
    // The whole table of 256 keys is read, one entry changed and the table written back, so the
    // other keys keep their state. FKey is used as an index and must be a virtual key code below
    // 256.
    BYTE Keys[256] = {};
    ::GetKeyboardState(Keys);
    Keys[FKey] = State;
    ::SetKeyboardState(Keys);
  }
  int FKey;
};

// A mouse press and release at Point of Window (client coordinates).
void ClickAt(HWND Window, POINT Down, POINT Up)
{
  ::SendMessageW(Window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(Down.x, Down.y));
  ::SendMessageW(Window, WM_LBUTTONUP, 0, MAKELPARAM(Up.x, Up.y));
}

// A drop of Names from Explorer: the HDROP it hands over.
HGLOBAL MakeDrop(const std::vector<std::string> &Names)
{
  std::wstring List;
  for (const std::string &Name : Names)
    List += WideText(Name) + L'\0';
  // The names end in one NUL each and the list in a further one: "a" and "b" become a, NUL, b,
  // NUL, NUL.
  List += L'\0';
  // GHND asks for movable memory filled with zeros, so the fields of DROPFILES that are not set
  // here are zero. The size is in bytes, hence the factor for the wide characters.
  const HGLOBAL Drop = ::GlobalAlloc(GHND, sizeof(DROPFILES) + List.size() * sizeof(wchar_t));
  auto *Files = static_cast<DROPFILES *>(::GlobalLock(Drop));
  // The offset from the start of the block to the first name. The names are copied to Files + 1,
  // directly behind the header, and the two must agree.
  Files->pFiles = sizeof(DROPFILES);
  Files->fWide = TRUE;
  std::copy(List.begin(), List.end(), reinterpret_cast<wchar_t *>(Files + 1));
  ::GlobalUnlock(Drop);
  // The block is not freed here. It goes to the window with WM_DROPFILES, whose receiver by
  // convention releases it with DragFinish.
  return Drop;
}

// The answer the user gives the open dialog: Names as the dialog leaves
// them (NUL between and after), Filter the entry shown.
bool Accept(OPENFILENAMEW &Dialog, const std::wstring &Names, DWORD Filter)
{
  // The room still holds the start name the dialog was opened with. Clearing it first leaves
  // nothing of that name behind the answer and provides the NULs that end the list. Names must fit
  // into nMaxFile characters.
  std::fill(Dialog.lpstrFile, Dialog.lpstrFile + Dialog.nMaxFile, L'\0');
  // Copied by length, since the names have NULs between them and a string copy would stop at the
  // first.
  std::copy(Names.begin(), Names.end(), Dialog.lpstrFile);
  // The index counts from one, so 3 is the third pair of the filter.
  Dialog.nFilterIndex = Filter;
  return true;
}

// A filter as the dialog takes it: pairs of strings, each ended by a NUL,
// up to and including the NUL that ends the list.
std::wstring FilterOf(const wchar_t *Filter)
{
  std::wstring Pairs;
  if (Filter == nullptr)
    return Pairs;
  while (*Filter != L'\0') {
    // The constructor stops at the first NUL, so Part is one string of the list, and the step
    // below goes past it and its NUL. With "A", "*.a" and the end, the pointer moves by 2 and by 4
    // and then stands on the closing NUL; the result has 7 characters.
    const std::wstring Part(Filter);
    Pairs += Part + L'\0';
    Filter += Part.size() + 1;
  }
  return Pairs + L'\0';
}

// Lines of text with LF ends, Size bytes or a little more.
std::string LfText(std::size_t Size)
{
  std::string Text;
  // The size is tested before a line is added, so the text can end up to one line beyond Size; the
  // 64 bytes leave room for that line.
  Text.reserve(Size + 64);
  // Each line has a tab and two trailing blanks, so a run with UnTab or UnBlank on would give
  // something else than CrLf of this text.
  for (int Line = 0; Text.size() < Size; ++Line)
    Text += "line " + std::to_string(Line) + "\twith a tab  \n";
  return Text;
}

// The expected result of a conversion with no option set. The text must have no CR of its own:
// "a\r\n" would become "a\r\r\n".
std::string CrLf(const std::string &LfText)
{
  std::string Text;
  for (const char Char : LfText)
    Text += Char == '\n' ? std::string("\r\n") : std::string(1, Char);
  return Text;
}

class TWin32Window : public TSandbox {
protected:
  void SetUp() override
  {
    TSandbox::SetUp();
    ShownErrors.clear();
    FailureAnswers.clear();
    FailuresAsked = 0;
    JournalQuestions.clear();
    JournalAnswer = false;
    DialogRequests.clear();
    DialogAnswer = nullptr;
  }

  void TearDown() override
  {
    // The order matters: the window goes first, then the messages still waiting are dispatched,
    // and only then is the sandbox taken down, where the window's settings and its listed files
    // are.
    Form.reset();
    Pump();
    TSandbox::TearDown();
  }

  // A window on the settings file SettingsName of the sandbox, created (its
  // creation steps run), shown and active with the focus on its page
  // control. Its open dialog records what it was prepared with and answers
  // with DialogAnswer (cancels without one).
  void MakeForm(const std::string &SettingsName = "ketra.INI") { MakeFormOn(Path(SettingsName)); }

  // The same on the settings file of the full name SettingsFileName.
  void MakeFormOn(const std::string &SettingsFileName)
  {
    Form = std::make_unique<TFormMain>(SettingsFileName, [this](OPENFILENAMEW &Dialog) {
      DialogRequests.push_back(
          {Dialog.lpstrTitle != nullptr ? Dialog.lpstrTitle : L"", FilterOf(Dialog.lpstrFilter), Dialog.nFilterIndex,
           Dialog.lpstrFile, Dialog.lpstrInitialDir != nullptr ? Dialog.lpstrInitialDir : L"",
           Dialog.lpstrDefExt != nullptr ? Dialog.lpstrDefExt : L"", Dialog.Flags, Dialog.nMaxFile});
      return DialogAnswer ? DialogAnswer(Dialog) : false;
    });
    ErrorCaptionWindow = Form->Handle();
    Form->FormCreate();
    Form->ShowCentred();
    ::SetForegroundWindow(Form->Handle());
    ::SetFocus(C("PageControl"));
    Pump();
  }

  HWND C(const char *Name) const { return Form->Control(Name); }

  bool Checked(const char *Name) const { return ::SendMessageW(C(Name), BM_GETCHECK, 0, 0) == BST_CHECKED; }

  // Asked from the tab control itself, so it tells what the user sees: 0 is "Work", 1 is "Explan".
  int CurrentPage() const { return static_cast<int>(::SendMessageW(C("PageControl"), TCM_GETCURSEL, 0, 0)); }

  std::vector<std::string> MemoLines() const { return LinesOf(TextOf(C("MemoFiles"))); }

  // Runs the run list with "&Do it !" and pumps until the run has ended.
  void RunToTheEnd()
  {
    ::SendMessageW(C("SpeedButtonDoIt"), BM_CLICK, 0, 0);
    // A failed assertion here leaves only this helper; the calling test goes on with its next
    // line. The click is sent, not posted, so its handler has returned before the run is first
    // looked at.
    ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Running(); }));
  }

  struct TDialogRequest {
    std::wstring Title;
    std::wstring Filter;
    DWORD FilterIndex;
    std::wstring StartName;
    std::wstring InitialDir;
    std::wstring DefaultExtension;
    DWORD Flags;
    DWORD Room;
  };
  // One entry for each opening, cancelled ones included. It grows when a dialog opens, which may
  // move the entries, so a reference into it is good only until the next opening.
  std::vector<TDialogRequest> DialogRequests;
  // Empty means that the user cancels. It is looked up at each opening, so a test can set or clear
  // it after MakeForm.
  std::function<bool(OPENFILENAMEW &)> DialogAnswer;

  // Declared last, hence destroyed before the two members above, which its dialog callback uses.
  std::unique_ptr<TFormMain> Form;
};

// Stands between a file's name and its outcome in the memo. It is compared with UTF-8 text, so the
// narrow string must be encoded as UTF-8 too.
const std::string Dash = " \u2014 ";

TEST_F(TWin32Window, ControlsStandWhereTheLayoutPutsThemAt96Dpi)
{
  MakeForm();
  // The places below are pixels of the unscaled layout; at any other DPI the window would rightly
  // differ from them.
  if (::GetDpiForWindow(Form->Handle()) != 96)
    GTEST_SKIP() << "the screen is not at 96 DPI";
  RECT Client{};
  ::GetClientRect(Form->Handle(), &Client);
  EXPECT_EQ(Client.right, 424);
  EXPECT_EQ(Client.bottom, 473);

  struct TCase {
    const char *Name;
    const char *Parent;
    // Left and Top are checked together, and so are Width and Height: a -1 in Left or in Width
    // leaves out its pair.
    int Left, Top, Width, Height; // -1: not fixed by the layout
  };
  const TCase Cases[] = {
      {"PageControl", nullptr, 0, 0, 424, 473},
      {"TabSheetWork", "PageControl", -1, -1, 416, 445},
      {"TabSheetExplan", "PageControl", -1, -1, 416, 445},
      {"Panel1", "TabSheetWork", 0, 0, 416, 105},
      {"SpeedButtonSelectInputFiles", "Panel1", 10, 8, 97, 25},
      {"SpeedButtonDoIt", "Panel1", 10, 40, 97, 25},
      {"SpeedButtonExit", "Panel1", 10, 72, 97, 25},
      {"CheckBoxUnWeb", "Panel1", 128, 20, 97, 17},
      {"CheckBoxUnTab", "Panel1", 128, 44, 97, 17},
      {"CheckBoxUnBlank", "Panel1", 128, 68, 97, 17},
      {"Label1", "Panel1", 240, 20, -1, -1},
      {"EditTabsize", "Panel1", 240, 40, 49, 21},
      {"SpinButtonTabSize", "Panel1", 290, 39, 20, 25},
      {"Panel2", "TabSheetWork", 0, 105, 416, 340},
      {"MemoFiles", "Panel2", 3, 3, 410, 334},
      {"Memo1", "TabSheetExplan", 0, 0, 416, 445},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const HWND Control = C(Case.Name);
    ASSERT_NE(Control, nullptr);
    // The parent is checked first because PlaceOf measures from it; the right numbers in a wrong
    // parent would otherwise pass.
    EXPECT_EQ(::GetParent(Control), Case.Parent != nullptr ? C(Case.Parent) : Form->Handle());
    const RECT Place = PlaceOf(Control);
    if (Case.Left >= 0) {
      EXPECT_EQ(Place.left, Case.Left);
      EXPECT_EQ(Place.top, Case.Top);
    }
    if (Case.Width >= 0) {
      EXPECT_EQ(Place.right - Place.left, Case.Width);
      EXPECT_EQ(Place.bottom - Place.top, Case.Height);
    }
  }

  // Label1 is sized to its text in its own font.
  RECT Text{};
  // The device context starts with a default font, so the label's own is selected before
  // measuring. DT_CALCRECT draws nothing and only sets the rectangle, and the "&" takes no width
  // because it marks the underlined letter.
  const HDC Context = ::GetDC(C("Label1"));
  ::SelectObject(Context, reinterpret_cast<HFONT>(::SendMessageW(C("Label1"), WM_GETFONT, 0, 0)));
  ::DrawTextW(Context, L"T&ab size - in chars", -1, &Text, DT_CALCRECT | DT_SINGLELINE);
  ::ReleaseDC(C("Label1"), Context);
  const RECT Label = PlaceOf(C("Label1"));
  EXPECT_EQ(Label.right - Label.left, Text.right);
  EXPECT_EQ(Label.bottom - Label.top, Text.bottom);

  // Wider and taller: the top panel only widens, the memos take the rest, the
  // controls on the panel stay where they are.
  RECT Frame{0, 0, 600, 700};
  ::AdjustWindowRectEx(&Frame, static_cast<DWORD>(::GetWindowLongPtrW(Form->Handle(), GWL_STYLE)), FALSE,
                       static_cast<DWORD>(::GetWindowLongPtrW(Form->Handle(), GWL_EXSTYLE)));
  ::SetWindowPos(Form->Handle(), nullptr, 0, 0, Frame.right - Frame.left, Frame.bottom - Frame.top,
                 SWP_NOMOVE | SWP_NOZORDER);
  // The client area is now 600 by 700. The pages lose 8 across and 28 down to the tab control, as
  // in 424 - 8 = 416 and 473 - 28 = 445 above, which leaves 592 by 672.
  const RECT Panel1 = PlaceOf(C("Panel1"));
  EXPECT_EQ(Panel1.right - Panel1.left, 592);
  EXPECT_EQ(Panel1.bottom - Panel1.top, 105);
  const RECT Files = PlaceOf(C("MemoFiles"));
  EXPECT_EQ(Files.right - Files.left, 586);
  // What is left below the tabs (28) and Panel1 (105), less the memo's margin of 3 above and
  // below: 561.
  EXPECT_EQ(Files.bottom - Files.top, 700 - 28 - 105 - 6);
  const RECT Explanation = PlaceOf(C("Memo1"));
  EXPECT_EQ(Explanation.right - Explanation.left, 592);
  EXPECT_EQ(Explanation.bottom - Explanation.top, 672);
  const RECT DoIt = PlaceOf(C("SpeedButtonDoIt"));
  EXPECT_EQ(DoIt.left, 10);
  EXPECT_EQ(DoIt.top, 40);
}

TEST_F(TWin32Window, CaptionsAndTheExplanation)
{
  MakeForm();
  EXPECT_EQ(TextOf(Form->Handle()), "KETRA");
  const std::pair<const char *, const char *> Captions[] = {
      {"SpeedButtonSelectInputFiles", "&Select files ..."},
      {"SpeedButtonDoIt", "&Do it !"},
      {"SpeedButtonExit", "E&x it"},
      {"CheckBoxUnWeb", "Un web"},
      {"CheckBoxUnTab", "Un tab"},
      {"CheckBoxUnBlank", "Un Blank"},
      {"Label1", "T&ab size - in chars"},
      {"EditTabsize", "8"},
      {"MemoFiles", ""},
  };
  for (const auto &[Name, Caption] : Captions)
    EXPECT_EQ(TextOf(C(Name)), Caption) << Name;
  for (const int Page : {0, 1}) {
    // The control copies the caption into this buffer, so its size is passed along in cchTextMax.
    wchar_t Text[32] = {};
    TCITEMW Item{};
    Item.mask = TCIF_TEXT;
    Item.pszText = Text;
    Item.cchTextMax = 32;
    ::SendMessageW(C("PageControl"), TCM_GETITEMW, static_cast<WPARAM>(Page), reinterpret_cast<LPARAM>(&Item));
    EXPECT_EQ(Utf8Text(Text), Page == 0 ? "Work" : "Explan");
  }

  const std::vector<std::string> Lines = LinesOf(TextOf(C("Memo1")));
  // The text ends in CR LF: 48 lines and the empty rest behind the last one, which is Lines[48].
  // The count is asserted because the indexes below rely on it.
  ASSERT_EQ(Lines.size(), 49u);
  EXPECT_EQ(Lines[0], "KETRA");
  EXPECT_EQ(Lines[10], "this is version 1.1.1.0 - 2004-07-13");
  EXPECT_EQ(Lines[36], "    translate =xx sequences, where x is a hex digit ('0' .. '9', 'a' .. 'f', 'A' .. 'F')");
  EXPECT_EQ(Lines[45], "    Strip lines of trailing blanks");
  EXPECT_EQ(Lines[48], "");
  // Read-only, wrapped, with a vertical scroll bar only.
  for (const char *Memo : {"MemoFiles", "Memo1"}) {
    const auto Style = ::GetWindowLongPtrW(C(Memo), GWL_STYLE);
    EXPECT_NE(Style & ES_READONLY, 0) << Memo;
    EXPECT_NE(Style & WS_VSCROLL, 0) << Memo;
    EXPECT_EQ(Style & (WS_HSCROLL | ES_AUTOHSCROLL), 0) << Memo;
  }
}

TEST_F(TWin32Window, ADpiChangeScalesThePlacesAndTheFont)
{
  MakeForm();
  RECT Frame{};
  ::GetWindowRect(Form->Handle(), &Frame);
  // With WM_DPICHANGED the system suggests a new frame for the window; here it is one of double
  // size at the same corner, to go with 192 instead of 96 DPI.
  RECT Suggested{Frame.left, Frame.top, Frame.left + 2 * (Frame.right - Frame.left),
                 Frame.top + 2 * (Frame.bottom - Frame.top)};
  ::SendMessageW(Form->Handle(), WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&Suggested));
  const RECT DoIt = PlaceOf(C("SpeedButtonDoIt"));
  // The expected numbers are twice those of the layout at 96 DPI: 10, 40, 97 and 25 become 20, 80,
  // 194 and 50.
  EXPECT_EQ(DoIt.left, 20);
  EXPECT_EQ(DoIt.top, 80);
  EXPECT_EQ(DoIt.right - DoIt.left, 194);
  EXPECT_EQ(DoIt.bottom - DoIt.top, 50);
  const RECT Spin = PlaceOf(C("SpinButtonTabSize"));
  EXPECT_EQ(Spin.left, 580);
  EXPECT_EQ(Spin.bottom - Spin.top, 50);
  const RECT Panel1 = PlaceOf(C("Panel1"));
  EXPECT_EQ(Panel1.bottom - Panel1.top, 210);
  const RECT Panel2 = PlaceOf(C("Panel2"));
  const RECT Files = PlaceOf(C("MemoFiles"));
  EXPECT_EQ(Files.left, 6);
  // Measured against Panel2 and not as a fixed number, because doubling the outer frame does not
  // exactly double the client area. The 12 is the margin of 3 on both sides, doubled.
  EXPECT_EQ(Files.right - Files.left, Panel2.right - Panel2.left - 12);
  LOGFONTW Font{};
  ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(C("CheckBoxUnWeb"), WM_GETFONT, 0, 0)), sizeof Font, &Font);
  // A negative lfHeight gives the height of the characters in pixels. At 192 DPI, 21 pixels are
  // about 8 points: 8 * 192 / 72 = 21.3.
  EXPECT_EQ(Font.lfHeight, -21);
}

TEST_F(TWin32Window, SettersShowInTheControlsAndClicksReachTheCore)
{
  MakeForm();
  struct TCase {
    const char *Name;
    std::function<void()> Act;
    const char *Control;
    bool Checked;
  };
  const TCase Cases[] = {
      {"UnWeb on", [this] { Form->SetUnWeb(true); }, "CheckBoxUnWeb", true},
      {"UnTab on", [this] { Form->SetUnTab(true); }, "CheckBoxUnTab", true},
      {"UnBlank on", [this] { Form->SetUnBlank(true); }, "CheckBoxUnBlank", true},
      {"UnWeb off", [this] { Form->SetUnWeb(false); }, "CheckBoxUnWeb", false},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Case.Act();
    EXPECT_EQ(Checked(Case.Control), Case.Checked);
  }
  // The setter keeps a value outside 1 to 32 and shows it as it is; that range limits only the
  // steps of the spin button.
  for (const std::int32_t Value : {12, -3, 32}) {
    Form->SetTabSize(Value);
    EXPECT_EQ(TextOf(C("EditTabsize")), std::to_string(Value));
  }

  // A click of the user's ticks or clears the box and sets the option.
  struct TClick {
    const char *Control;
    std::function<bool()> Option;
  };
  const TClick Clicks[] = {
      {"CheckBoxUnWeb", [this] { return Form->Core().UnWeb(); }},
      {"CheckBoxUnTab", [this] { return Form->Core().UnTab(); }},
      {"CheckBoxUnBlank", [this] { return Form->Core().UnBlank(); }},
  };
  for (const TClick &Click : Clicks) {
    SCOPED_TRACE(Click.Control);
    // Compared with the state before and not with a fixed one: the setters above leave UnWeb off
    // and the other two on, so the first clicks go both ways and the second ones back.
    const bool Before = Click.Option();
    ::SendMessageW(C(Click.Control), BM_CLICK, 0, 0);
    EXPECT_EQ(Click.Option(), !Before);
    EXPECT_EQ(Checked(Click.Control), !Before);
    ::SendMessageW(C(Click.Control), BM_CLICK, 0, 0);
    EXPECT_EQ(Click.Option(), Before);
  }
}

TEST_F(TWin32Window, TheSpinButtonStepsWithinOneToThirtyTwo)
{
  MakeForm();
  RECT Client{};
  ::GetClientRect(C("SpinButtonTabSize"), &Client);
  // The middle of each half: a quarter and three quarters of the height.
  const POINT Upper{Client.right / 2, Client.bottom / 4};
  const POINT Lower{Client.right / 2, Client.bottom * 3 / 4};
  enum class TAct { UpperHalf, LowerHalf, UpKey, DownKey, Space };
  struct TCase {
    const char *Name;
    std::int32_t Start;
    TAct Act;
    std::int32_t Expected;
  };
  // A step up is taken only below 32 and a step down only above 1; a value out of range is not
  // pulled back in. So 40 stays on a step up and goes to 39 on a step down, and 0 stays on a step
  // down and goes to 1 on a step up.
  const TCase Cases[] = {
      {"upper half from 8", 8, TAct::UpperHalf, 9},
      {"upper half at 32", 32, TAct::UpperHalf, 32},
      {"lower half from 2", 2, TAct::LowerHalf, 1},
      {"lower half at 1", 1, TAct::LowerHalf, 1},
      {"upper half above 32", 40, TAct::UpperHalf, 40},
      {"lower half above 32", 40, TAct::LowerHalf, 39},
      {"Up key from 31", 31, TAct::UpKey, 32},
      {"Up key at 32", 32, TAct::UpKey, 32},
      {"Down key at 1", 1, TAct::DownKey, 1},
      {"Down key below 1", 0, TAct::DownKey, 0},
      {"Up key below 1", 0, TAct::UpKey, 1},
      {"space bar from 8", 8, TAct::Space, 9},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Form->SetTabSize(Case.Start);
    ::SetFocus(C("CheckBoxUnTab"));
    switch (Case.Act) {
    case TAct::UpperHalf:
    case TAct::LowerHalf: {
      const POINT At = Case.Act == TAct::UpperHalf ? Upper : Lower;
      ClickAt(C("SpinButtonTabSize"), At, At);
      // A click leaves the focus where it was.
      EXPECT_EQ(::GetFocus(), C("CheckBoxUnTab"));
      break;
    }
    default:
      // Alt+A gives the spin button the keys.
      PressKey('A', true);
      // Asserted, because without the focus the next key would go to another control and the case
      // would say nothing about the spin button.
      ASSERT_EQ(::GetFocus(), C("SpinButtonTabSize"));
      // The space bar, the last choice, steps up like the Up key.
      PressKey(Case.Act == TAct::DownKey ? VK_DOWN : Case.Act == TAct::UpKey ? VK_UP : VK_SPACE);
      break;
    }
    Pump();
    EXPECT_EQ(Form->Core().TabSize(), Case.Expected);
    EXPECT_EQ(TextOf(C("EditTabsize")), std::to_string(Case.Expected));
  }
}

// A held half steps 400 ms after the press and then every 100 ms, at the
// moments the pointer is on it, and once more at a release on it; a press
// alone steps nothing. The repeat's clock is the test's, and its timer
// messages are sent as the system would send them.
TEST_F(TWin32Window, AHeldSpinButtonStepsAfter400MsAndThenEvery100Ms)
{
  MakeForm();
  std::uint64_t Now = 5000;
  Form->SetSpinClock([&Now] { return Now; });
  const HWND Spin = C("SpinButtonTabSize");
  RECT Client{};
  ::GetClientRect(Spin, &Client);
  const POINT Upper{Client.right / 2, Client.bottom / 4};
  const POINT Lower{Client.right / 2, Client.bottom * 3 / 4};
  const POINT Outside{Client.right + 5, Client.bottom / 4};
  const auto Press = [&](POINT At) { ::SendMessageW(Spin, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(At.x, At.y)); };
  const auto Move = [&](POINT At) { ::SendMessageW(Spin, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(At.x, At.y)); };
  const auto Release = [&](POINT At) { ::SendMessageW(Spin, WM_LBUTTONUP, 0, MAKELPARAM(At.x, At.y)); };
  // The repeat's timer comes at At.
  const auto TimerAt = [&](std::uint64_t At) {
    Now = At;
    ::SendMessageW(Spin, WM_TIMER, TFormMain::SpinRepeatTimerId, 0);
  };
  const auto TabSize = [this] { return Form->Core().TabSize(); };

  Form->SetTabSize(8);
  Press(Upper);
  Pump(); // the control's own repeat, if it ran, would step at once
  EXPECT_EQ(TabSize(), 8);
  TimerAt(5399);
  EXPECT_EQ(TabSize(), 8);
  TimerAt(5400);
  EXPECT_EQ(TabSize(), 9);
  TimerAt(5450);
  EXPECT_EQ(TabSize(), 9);
  TimerAt(5500);
  EXPECT_EQ(TabSize(), 10);
  TimerAt(5600);
  EXPECT_EQ(TabSize(), 11);
  // Off the half the moments go by without a step.
  Move(Lower);
  TimerAt(5700);
  EXPECT_EQ(TabSize(), 11);
  Move(Outside);
  TimerAt(5800);
  EXPECT_EQ(TabSize(), 11);
  Move(Upper);
  TimerAt(5850);
  EXPECT_EQ(TabSize(), 11);
  TimerAt(5900);
  EXPECT_EQ(TabSize(), 12);
  // A late timer steps once: the moments it missed are gone.
  TimerAt(6350);
  EXPECT_EQ(TabSize(), 13);
  TimerAt(6399);
  EXPECT_EQ(TabSize(), 13);
  TimerAt(6400);
  EXPECT_EQ(TabSize(), 14);
  // The release on the half steps once more, and the repeat ends.
  Release(Upper);
  EXPECT_EQ(TabSize(), 15);
  TimerAt(6500);
  EXPECT_EQ(TabSize(), 15);

  // The lower half, released off it: the repeat's steps only.
  Now = 7000;
  Press(Lower);
  TimerAt(7399);
  EXPECT_EQ(TabSize(), 15);
  TimerAt(7400);
  EXPECT_EQ(TabSize(), 14);
  Release(Outside);
  EXPECT_EQ(TabSize(), 14);
  // A press on one half released on the other steps nothing.
  Press(Upper);
  Release(Lower);
  EXPECT_EQ(TabSize(), 14);
  // A press that ends without its release (the run disables the button)
  // steps no more.
  Now = 8000;
  Press(Upper);
  ::EnableWindow(Spin, FALSE);
  ::EnableWindow(Spin, TRUE);
  TimerAt(8400);
  Release(Upper);
  EXPECT_EQ(TabSize(), 14);
  EXPECT_EQ(TextOf(C("EditTabsize")), "14");
}

TEST_F(TWin32Window, TheSpeedButtonsClickWithoutTakingTheFocus)
{
  MakeForm();
  ::SetFocus(C("CheckBoxUnTab"));
  RECT Client{};
  ::GetClientRect(C("SpeedButtonSelectInputFiles"), &Client);
  const POINT Inside{Client.right / 2, Client.bottom / 2};
  // Five pixels beyond the right edge. The release is still sent to the button, as it would be
  // while the button has captured the mouse.
  const POINT Outside{Client.right + 5, Client.bottom / 2};
  // Pressed and released outside: no click.
  ClickAt(C("SpeedButtonSelectInputFiles"), Inside, Outside);
  EXPECT_EQ(DialogRequests.size(), 0u);
  ClickAt(C("SpeedButtonSelectInputFiles"), Inside, Inside);
  EXPECT_EQ(DialogRequests.size(), 1u);
  EXPECT_EQ(::GetFocus(), C("CheckBoxUnTab"));
  EXPECT_EQ(::GetCapture(), nullptr);
  // No button is a stop of the Tab key.
  for (const char *Button : {"SpeedButtonSelectInputFiles", "SpeedButtonDoIt", "SpeedButtonExit"})
    EXPECT_EQ(::GetWindowLongPtrW(C(Button), GWL_STYLE) & WS_TABSTOP, 0) << Button;
}

TEST_F(TWin32Window, TheTabKeyWalksThePageShown)
{
  MakeForm();
  ::SendMessageW(C("PageControl"), TCM_SETCURSEL, 0, 0);
  Form->ShowPage(TPage::Work);
  // Notes the window with the focus after each Tab, not the one before the first.
  const auto Walk = [](std::size_t Steps, bool Backwards) {
    std::vector<HWND> Focus;
    // Optional, so that Shift is held only when walking backwards; it is released when Walk
    // returns and cannot reach the next walk.
    std::optional<THeldKey> Shift;
    if (Backwards)
      Shift.emplace(VK_SHIFT);
    for (std::size_t Step = 0; Step < Steps; ++Step) {
      PressKey(VK_TAB);
      Focus.push_back(::GetFocus());
    }
    return Focus;
  };
  ::SetFocus(C("PageControl"));
  // Five steps lead round the whole page and back to the page control. The tab-size box and the
  // spin button are not among the stops.
  EXPECT_EQ(Walk(5, false), (std::vector<HWND>{C("CheckBoxUnWeb"), C("CheckBoxUnTab"), C("CheckBoxUnBlank"),
                                               C("MemoFiles"), C("PageControl")}));
  EXPECT_EQ(Walk(2, true), (std::vector<HWND>{C("MemoFiles"), C("CheckBoxUnBlank")}));
  // From the spin button (Alt+A) on to the next stop.
  PressKey('A', true);
  // The spin button has its place in the order, before CheckBoxUnBlank, although Tab never stops
  // on it.
  EXPECT_EQ(Walk(1, false), std::vector<HWND>{C("CheckBoxUnBlank")});

  // Ctrl+Tab shows the other page, whose Tab order is its own.
  {
    // Held only inside this block; a Ctrl still down would make the plain Tabs of the next walk
    // change pages.
    const THeldKey Control(VK_CONTROL);
    PressKey(VK_TAB);
  }
  EXPECT_EQ(CurrentPage(), 1);
  EXPECT_TRUE(::IsWindowVisible(C("TabSheetExplan")));
  EXPECT_FALSE(::IsWindowVisible(C("TabSheetWork")));
  ::SetFocus(C("PageControl"));
  EXPECT_EQ(Walk(2, false), (std::vector<HWND>{C("Memo1"), C("PageControl")}));
}

TEST_F(TWin32Window, AcceleratorsOnBothPagesAndPlainLettersOnlyOnCheckBoxesAndTheSpinButton)
{
  enum class TEffect { None, Select, DoIt, Exit, SpinFocus };
  struct TCase {
    const char *Name;
    int Page;
    const char *Focus;
    WPARAM Key;
    bool Alt;
    TEffect Effect;
  };
  const TCase Cases[] = {
      {"Alt+S", 0, "CheckBoxUnWeb", 'S', true, TEffect::Select},
      {"Alt+D", 0, "MemoFiles", 'D', true, TEffect::DoIt},
      {"Alt+X", 0, "CheckBoxUnWeb", 'X', true, TEffect::Exit},
      {"Alt+A", 0, "PageControl", 'A', true, TEffect::SpinFocus},
      {"S on a check box", 0, "CheckBoxUnWeb", 'S', false, TEffect::Select},
      {"A on a check box", 0, "CheckBoxUnBlank", 'A', false, TEffect::SpinFocus},
      {"D on the spin button", 0, "SpinButtonTabSize", 'D', false, TEffect::DoIt},
      {"X on a check box", 0, "CheckBoxUnTab", 'X', false, TEffect::Exit},
      {"S in the file list", 0, "MemoFiles", 'S', false, TEffect::None},
      {"A in the file list", 0, "MemoFiles", 'A', false, TEffect::None},
      {"D in the tab-size box", 0, "EditTabsize", 'D', false, TEffect::None},
      {"Alt+S on Explan", 1, "Memo1", 'S', true, TEffect::Select},
      {"Alt+D on Explan", 1, "Memo1", 'D', true, TEffect::DoIt},
      {"Alt+X on Explan", 1, "Memo1", 'X', true, TEffect::Exit},
      {"Alt+A on Explan", 1, "Memo1", 'A', true, TEffect::SpinFocus},
      {"X in the explanation", 1, "Memo1", 'X', false, TEffect::None},
  };
  // One file serves all cases. The first run converts it; later ones find it converted, but still
  // write an outcome after its name, which is what the check below looks for.
  const std::string FileName = MakeFile("a.txt", "a\n");
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new window for each case, because "Exit" closes it. The settings written then are read by
    // the following windows, so each case sets its page itself.
    MakeForm();
    Form->OpenFiles({FileName});
    // After OpenFiles, which brings "Work" to the front and would undo the choice of the page.
    Form->ShowPage(Case.Page == 0 ? TPage::Work : TPage::Explan);
    ::SetFocus(C(Case.Focus));
    ASSERT_EQ(::GetFocus(), C(Case.Focus));
    // The list is kept over the cases, so only its growth counts.
    const auto Requests = DialogRequests.size();
    PressKey(Case.Key, Case.Alt);
    EXPECT_EQ(DialogRequests.size() - Requests, Case.Effect == TEffect::Select ? 1u : 0u);
    if (Case.Effect == TEffect::Exit) {
      // The window is gone, and with it the controls the remaining checks ask.
      EXPECT_EQ(Form->Handle(), nullptr);
      continue;
    }
    ASSERT_NE(Form->Handle(), nullptr);
    // Only Alt+D or D starts a run; for the other keys this returns at once.
    ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Running(); }));
    // A run leaves its outcome after the name.
    EXPECT_EQ(MemoLines().at(0) != FileName, Case.Effect == TEffect::DoIt) << MemoLines().at(0);
    if (Case.Effect == TEffect::SpinFocus) {
      EXPECT_EQ(::GetFocus(), C("SpinButtonTabSize"));
    }
    // The page whose controls the key acted on comes to the front.
    EXPECT_EQ(CurrentPage(), Case.Effect == TEffect::None ? Case.Page : 0);
  }
}

TEST_F(TWin32Window, TheOpenDialogIsPreparedAndItsAnswerTaken)
{
  MakeForm();
  const std::vector<std::string> Before = MemoLines();
  ::SendMessageW(C("SpeedButtonSelectInputFiles"), BM_CLICK, 0, 0);
  ASSERT_EQ(DialogRequests.size(), 1u);
  // Used only up to the next opening of the dialog, which adds an entry and may move this one.
  const TDialogRequest &First = DialogRequests[0];
  EXPECT_EQ(First.Title, L"Select file to process");
  // The suffix keeps the NULs inside the literal; a plain pointer would end the comparison at the
  // first of them.
  EXPECT_EQ(First.Filter, L"Text files (*.txt)\0*.txt\0NM patches (*.pch)\0*.pch\0All files (*.*)\0*.*\0\0"s);
  EXPECT_EQ(First.FilterIndex, 1u);
  EXPECT_EQ(First.StartName, L"");
  EXPECT_EQ(First.InitialDir, L"");
  EXPECT_EQ(First.DefaultExtension, L"txt");
  EXPECT_EQ(First.Room, 65519u);
  for (const DWORD Flag :
       {OFN_ALLOWMULTISELECT, OFN_EXPLORER, OFN_FILEMUSTEXIST, OFN_PATHMUSTEXIST, OFN_HIDEREADONLY, OFN_ENABLESIZING})
    EXPECT_NE(First.Flags & Flag, 0u) << Flag;

  // Cancelled: nothing changes.
  EXPECT_EQ(MemoLines(), Before);
  EXPECT_TRUE(Form->Core().FileList().empty());
  EXPECT_EQ(Form->Core().InitDir(), "");
  // Still 0 although the dialog was opened with 1: a cancelled dialog hands nothing back to the
  // core.
  EXPECT_EQ(Form->Core().FilterIndex(), 0);

  // Two files of one folder, accepted with the third filter entry shown.
  DialogAnswer = [](OPENFILENAMEW &Dialog) { return Accept(Dialog, L"C:\\data\\texts\0b.pch\0a \u65E5.txt\0"s, 3); };
  ::SendMessageW(C("SpeedButtonSelectInputFiles"), BM_CLICK, 0, 0);
  // The first string is the folder, the others are names in it. They keep the dialog's order and
  // are not sorted: "b.pch" stays before "a".
  const std::vector<std::string> Chosen{"C:\\data\\texts\\b.pch", "C:\\data\\texts\\a \xE6\x97\xA5.txt"};
  EXPECT_EQ(Form->Core().FileList(), Chosen);
  EXPECT_EQ(MemoLines(), Chosen);
  EXPECT_EQ(Form->Core().InitDir(), "C:\\data\\texts\\");
  EXPECT_EQ(Form->Core().FilterIndex(), 3);

  // The next opening starts there, with the first file as its name; a
  // cancel leaves the list as it is.
  DialogAnswer = nullptr;
  ::SendMessageW(C("SpeedButtonSelectInputFiles"), BM_CLICK, 0, 0);
  // One cancelled, one accepted and one cancelled again.
  ASSERT_EQ(DialogRequests.size(), 3u);
  EXPECT_EQ(DialogRequests[2].InitialDir, L"C:\\data\\texts\\");
  EXPECT_EQ(DialogRequests[2].StartName, L"C:\\data\\texts\\b.pch");
  EXPECT_EQ(DialogRequests[2].FilterIndex, 3u);
  EXPECT_EQ(Form->Core().FileList(), Chosen);
}

TEST_F(TWin32Window, TheChosenNamesAsTheDialogLeavesThem)
{
  struct TCase {
    const char *Name;
    std::wstring Names;
    std::vector<std::wstring> Expected;
  };
  // A single string is a full name. With several, the first is the folder, put before each later
  // one with just one backslash between, unless that one is a full name itself. "D:\" alone does
  // not count as such and is joined like any other name.
  const TCase Cases[] = {
      {"none", L""s, {}},
      {"one file: its full name", L"C:\\a\\one.txt\0"s, {L"C:\\a\\one.txt"}},
      {"several: the folder and the names", L"C:\\a\0x.txt\0y.txt\0"s, {L"C:\\a\\x.txt", L"C:\\a\\y.txt"}},
      {"a folder ending in a backslash", L"C:\\\0x.txt\0"s, {L"C:\\x.txt"}},
      {"full names stay",
       L"C:\\a\0D:\\b\\z.txt\0\\\\server\\share\\w.txt\0v.txt\0"s,
       {L"D:\\b\\z.txt", L"\\\\server\\share\\w.txt", L"C:\\a\\v.txt"}},
      {"a drive and no more is a name", L"C:\\a\0D:\\\0"s, {L"C:\\a\\D:\\"}},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::wstring Room = Case.Names;
    // Two more NULs make sure that the list ends in an empty string; for "none" they are all there
    // is.
    Room.resize(Room.size() + 2, L'\0');
    EXPECT_EQ(ChosenFileNames(Room.data(), Room.size()), Case.Expected);
  }
  // The room is read no further than its end, even without the final NULs.
  const std::wstring Full = L"C:\\a\0x.txt\0y.t"s;
  // The length passed is the only end of this list: the last name, cut off after "y.t", is taken
  // as far as it goes.
  EXPECT_EQ(ChosenFileNames(Full.data(), Full.size()), (std::vector<std::wstring>{L"C:\\a\\x.txt", L"C:\\a\\y.t"}));
}

TEST_F(TWin32Window, FilesFromTheCommandLineAndFromADrop)
{
  struct TCase {
    const wchar_t *CommandLine;
    std::vector<std::string> Names;
  };
  // The first word is the program and is left out, quoted or not. After "--" a name may begin with
  // dashes; the "--" itself is no name.
  const TCase Cases[] = {
      {L"ketra.exe", {}},
      {L"\"C:\\Program Files\\Ketra\\ketra.exe\" a.txt \"b c.txt\"", {"a.txt", "b c.txt"}},
      {L"ketra.exe -- --x.txt", {"--x.txt"}},
      {L"ketra.exe \u65E5.txt", {"\xE6\x97\xA5.txt"}},
  };
  for (const TCase &Case : Cases)
    EXPECT_EQ(CommandLineFileNames(Case.CommandLine), Case.Names) << Utf8Text(Case.CommandLine);

  const std::string One = MakeFile("one.txt", "1\n");
  const std::string Two = MakeFile("two \xE6\x97\xA5.txt", "2\n");
  MakeForm();
  Form->ShowPage(TPage::Explan);
  // Names as the command line gives them: relative to the current folder.
  const std::filesystem::path Current = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is put back right after the call.
  // OpenFiles must have made the names full by then, which the list below shows.
  std::filesystem::current_path(PathOf(FolderName()));
  Form->OpenFiles({"one.txt", "two \xE6\x97\xA5.txt"});
  std::filesystem::current_path(Current);
  EXPECT_EQ(Form->Core().FileList(), (std::vector<std::string>{One, Two}));
  EXPECT_EQ(MemoLines(), (std::vector<std::string>{One, Two}));
  EXPECT_EQ(CurrentPage(), 0);

  // A drop replaces the list.
  ::SendMessageW(Form->Handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({Two})), 0);
  // No pumping is needed: the message is sent, so the drop has been handled when the call returns.
  EXPECT_EQ(Form->Core().FileList(), std::vector<std::string>{Two});

  // During a run a drop changes nothing.
  MakeFile("big.txt", LfText(4 << 20));
  // 4 MiB, so that the run is still going when the drop arrives; the assertion below makes sure of
  // it.
  Form->OpenFiles({Path("big.txt")});
  ::SendMessageW(C("SpeedButtonDoIt"), BM_CLICK, 0, 0);
  ASSERT_TRUE(Form->Core().Running());
  ::SendMessageW(Form->Handle(), WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop({One})), 0);
  EXPECT_EQ(Form->Core().FileList(), std::vector<std::string>{Path("big.txt")});
  // The run is let end before the fixture takes the window and the sandbox away.
  ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Running(); }));
}

TEST_F(TWin32Window, ARunShowsEachFileInWorkAndItsOutcome)
{
  const std::string Text = LfText(4 << 20);
  const std::string Big = MakeFile("big.txt", Text);
  const std::string Done = MakeFile("done.txt", "x\r\n");
  // What Windows PowerShell 5 writes with ">": UTF-16 LE with its mark.
  const std::string Wide = MakeFile("wide.txt", std::string("\xFF\xFE"
                                                            "a\0\r\0\n\0\r\0\n\0b\0\r\0\n\0",
                                                            18));
  MakeForm();
  Form->OpenFiles({Big, Done, Wide});
  ::SetFocus(C("CheckBoxUnTab"));
  ::SendMessageW(C("SpeedButtonDoIt"), BM_CLICK, 0, 0);
  ASSERT_TRUE(Form->Core().Running());
  // The caption names the file once the worker has begun it.
  ASSERT_TRUE(PumpUntil([&] { return TextOf(Form->Handle()) == Big; }));
  // The list's last line tells how to stop the run.
  EXPECT_EQ(MemoLines().back(), "The run goes on \u2014 Esc stops it once the file in work is whole");
  // The controls that change a run rest; "Exit" and the list do not.
  for (const char *Name : {"SpeedButtonSelectInputFiles", "SpeedButtonDoIt", "CheckBoxUnWeb", "CheckBoxUnTab",
                           "CheckBoxUnBlank", "EditTabsize", "SpinButtonTabSize"})
    EXPECT_FALSE(::IsWindowEnabled(C(Name))) << Name;
  EXPECT_TRUE(::IsWindowEnabled(C("SpeedButtonExit")));
  EXPECT_EQ(::GetFocus(), C("MemoFiles"));

  // Timer1 ticks while the file is in work (its news waits in the queue
  // meanwhile): the list says how far it has got.
  MSG Tick{};
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!::PeekMessageW(&Tick, Form->Handle(), WM_TIMER, WM_TIMER, PM_REMOVE) || Tick.wParam != TFormMain::Timer1Id) {
    ASSERT_LT(std::chrono::steady_clock::now(), End);
    ::Sleep(10);
  }
  ::DispatchMessageW(&Tick);
  EXPECT_TRUE(MemoLines().at(0).starts_with(Big + Dash + "in work (1 of 3), ")) << MemoLines().at(0);

  ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Running(); }));
  EXPECT_EQ(MemoLines(),
            (std::vector<std::string>{Big + Dash + "converted", Done + Dash + "already converted, unchanged",
                                      Wide + Dash + "converted (UTF-16 LE)",
                                      "3 files: 2 converted, 1 already converted, 0 failed"}));
  EXPECT_EQ(Contents(Wide), std::string("\xFF\xFE"
                                        "a\0\r\0\n\0b\0\r\0\n\0",
                                        14));
  EXPECT_EQ(TextOf(Form->Handle()), "KETRA");
  EXPECT_EQ(Contents(Big), CrLf(Text));
  EXPECT_TRUE(::IsWindowEnabled(C("CheckBoxUnTab")));
  EXPECT_EQ(::GetFocus(), C("CheckBoxUnTab"));
  EXPECT_TRUE(ShownErrors.empty());
}

TEST_F(TWin32Window, EscapeStopsTheRunOnceTheFileInWorkIsWhole)
{
  const std::string First = MakeFile("first.txt", LfText(4 << 20));
  const std::string Second = MakeFile("second.txt", "b\n");
  MakeForm();
  Form->OpenFiles({First, Second});
  // Idle, Escape does nothing.
  PressKey(VK_ESCAPE);
  EXPECT_EQ(MemoLines(), (std::vector<std::string>{First, Second}));

  ::SendMessageW(C("SpeedButtonDoIt"), BM_CLICK, 0, 0);
  PressKey(VK_ESCAPE);
  ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Running(); }));
  const std::vector<std::string> Lines = MemoLines();
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_TRUE(Lines[0] == First + Dash + "converted" || Lines[0] == First + Dash + "stopped, untouched") << Lines[0];
  EXPECT_EQ(Lines[1], Second + Dash + "not reached");
  EXPECT_TRUE(Lines[2].ends_with(", 0 failed, 1 not reached")) << Lines[2];
  EXPECT_EQ(Contents(Second), "b\n");
  EXPECT_EQ(TextOf(Form->Handle()), "KETRA");

  // The close box during a run: the run stops, then the window closes and
  // its settings are written.
  ::SendMessageW(C("SpeedButtonDoIt"), BM_CLICK, 0, 0);
  ::SendMessageW(Form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_NE(Form->Handle(), nullptr);
  ASSERT_TRUE(PumpUntil([this] { return Form->Handle() == nullptr; }));
  EXPECT_NE(Contents(Path("ketra.INI")).find("FstTm=0"), std::string::npos);
}

TEST_F(TWin32Window, AFailureIsShownWithItsFileOnceTheCaptionIsBack)
{
  const std::string Missing = Path("missing.txt");
  const std::string Other = MakeFile("other.txt", "o\n");
  MakeForm();
  Form->OpenFiles({Missing, Other});
  RunToTheEnd();
  ASSERT_EQ(ShownErrors.size(), 1u);
  // The expected text is built from the same exception, so the test depends on the kind of error
  // and the added full stop, not on the wording.
  EXPECT_EQ(ShownErrors[0].Message, MessageWithPeriod(EInOutError(ioFileNotFound).what()));
  EXPECT_EQ(ShownErrors[0].FileName, Missing);
  EXPECT_EQ(ShownErrors[0].Caption, "KETRA");
  // The first failure ends the run; the files after it are only marked.
  EXPECT_EQ(MemoLines().at(1), Other + Dash + "not reached");
  // The list stays: the next run starts again with the first file.
  EXPECT_EQ(Form->Core().FileList(), (std::vector<std::string>{Missing, Other}));
}

// A run of several goes on past a failure when the box's answer is to go
// on; the summary counts it, and F8 and Shift+F8 mark the failures in turn.
TEST_F(TWin32Window, ARunGoesOnPastAFailureAndF8LeadsToEachFailure)
{
  std::vector<std::string> Names;
  for (int Number = 0; Number < 300; ++Number) {
    std::string Name = std::to_string(Number);
    Name += ".txt";
    // Two files that are not there.
    if (Number == 100 || Number == 200) {
      Names.push_back(Path(Name));
    } else {
      Names.push_back(MakeFile(Name, "x\n"));
    }
  }
  MakeForm();
  Form->OpenFiles(Names);
  FailureAnswers = {TFailureAnswer::Skip, TFailureAnswer::Skip};
  RunToTheEnd();
  ASSERT_EQ(ShownErrors.size(), 2u);
  EXPECT_EQ(ShownErrors[0].FileName, Names[100]);
  EXPECT_EQ(ShownErrors[0].Caption, "KETRA");
  EXPECT_EQ(ShownErrors[1].FileName, Names[200]);
  // Every line is its file's outcome: none left over from the run.
  const std::vector<std::string> Lines = MemoLines();
  ASSERT_EQ(Lines.size(), 301u);
  for (std::size_t Index = 0; Index < Names.size(); ++Index) {
    if (Index == 100 || Index == 200)
      EXPECT_TRUE(Lines[Index].starts_with(Names[Index] + Dash + "failed, skipped: ")) << Lines[Index];
    else
      EXPECT_EQ(Lines[Index], Names[Index] + Dash + "converted");
  }
  EXPECT_EQ(Lines[300], "300 files: 298 converted, 0 already converted, 2 failed, skipped \u2014 F8: next "
                        "failure, Shift+F8: previous");
  // The list is in view of the first failure, marked.
  const auto Marked = [this] {
    DWORD Start = 0;
    DWORD End = 0;
    ::SendMessageW(C("MemoFiles"), EM_GETSEL, reinterpret_cast<WPARAM>(&Start), reinterpret_cast<LPARAM>(&End));
    std::wstring Text(static_cast<std::size_t>(::GetWindowTextLengthW(C("MemoFiles"))) + 1, L'\0');
    Text.resize(static_cast<std::size_t>(::GetWindowTextW(C("MemoFiles"), Text.data(), static_cast<int>(Text.size()))));
    return Utf8Text(Text.substr(Start, End - Start));
  };
  EXPECT_EQ(Marked(), Lines[100]);
  ::SetFocus(C("MemoFiles"));
  PressKey(VK_F8);
  EXPECT_EQ(Marked(), Lines[200]);
  PressKey(VK_F8);
  EXPECT_EQ(Marked(), Lines[100]);
  const THeldKey Shift(VK_SHIFT);
  PressKey(VK_F8);
  EXPECT_EQ(Marked(), Lines[200]);
}

// A folder is walked without holding the window; Escape ends the walk and
// the run list stays as it was.
TEST_F(TWin32Window, AFolderIsWalkedInTheBackgroundAndEscapeEndsTheWalk)
{
  std::filesystem::create_directory(PathOf(Path("tree")));
  for (int Number = 0; Number < 20; ++Number) {
    std::string Name = "tree\\";
    Name += std::to_string(Number);
    Name += ".txt";
    MakeFile(Name, "x\n");
  }
  const std::string Kept = MakeFile("kept.txt", "k\n");
  MakeForm();
  Form->OpenFiles({Kept});
  Form->OpenFiles({Path("tree")});
  ASSERT_TRUE(Form->Core().Walking());
  EXPECT_EQ(MemoLines().size(), 1u);
  EXPECT_TRUE(MemoLines()[0].starts_with("Reading the folder: ")) << MemoLines()[0];
  EXPECT_FALSE(::IsWindowEnabled(C("SpeedButtonDoIt")));
  ::SetFocus(C("MemoFiles"));
  PressKey(VK_ESCAPE);
  ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Walking(); }));
  EXPECT_EQ(MemoLines(), std::vector<std::string>{Kept});
  EXPECT_EQ(Form->Core().FileList(), std::vector<std::string>{Kept});
  EXPECT_TRUE(::IsWindowEnabled(C("SpeedButtonDoIt")));

  Form->OpenFiles({Path("tree")});
  ASSERT_TRUE(PumpUntil([this] { return !Form->Core().Walking(); }));
  EXPECT_EQ(Form->Core().FileList().size(), 20u);
  EXPECT_EQ(MemoLines().size(), 20u);
}

TEST_F(TWin32Window, TheJournalQuestionPutsTheOriginalBytesBackOrLeavesBoth)
{
  const std::string FileName = MakeFile("f.txt", "new\n");
  const std::string JournalName = Path(".f.txt.ketra-journal");
  PlantJournal(FileName, JournalName, "old bytes\n");
  MakeForm();
  Form->OpenFiles({FileName});

  JournalAnswer = false;
  RunToTheEnd();
  ASSERT_EQ(JournalQuestions.size(), 1u);
  EXPECT_NE(JournalQuestions[0].Message.find(JournalName), std::string::npos);
  EXPECT_EQ(JournalQuestions[0].FileName, FileName);
  EXPECT_EQ(MemoLines().at(0), FileName + Dash + "journal found, both files left as they are");
  EXPECT_EQ(Contents(FileName), "new\n");
  // The answer "no" changes neither file, so the second run finds the same journal and asks again.
  EXPECT_TRUE(std::filesystem::exists(PathOf(JournalName)));

  JournalAnswer = true;
  RunToTheEnd();
  EXPECT_EQ(MemoLines().at(0), FileName + Dash + "its original bytes are back, journal removed");
  // The line end is still LF: putting the bytes back is all that is done with the file in this
  // run, it is not converted as well.
  EXPECT_EQ(Contents(FileName), "old bytes\n");
  EXPECT_FALSE(std::filesystem::exists(PathOf(JournalName)));
  EXPECT_TRUE(ShownErrors.empty());
}

TEST_F(TWin32Window, SettingsAreWrittenOnCloseAndReadByTheNextWindow)
{
  // A first start: "Explan", tab size 8, nothing ticked.
  MakeForm();
  EXPECT_EQ(CurrentPage(), 1);
  EXPECT_TRUE(::IsWindowVisible(C("TabSheetExplan")));
  EXPECT_EQ(TextOf(C("EditTabsize")), "8");
  Form->SetTabSize(5);
  ::SendMessageW(C("CheckBoxUnTab"), BM_CLICK, 0, 0);
  ::SendMessageW(C("SpeedButtonExit"), BM_CLICK, 0, 0);
  EXPECT_EQ(Form->Handle(), nullptr);

  // The same settings file, now written by the first window: the page is "Work" although the first
  // start showed "Explan".
  MakeForm();
  EXPECT_EQ(CurrentPage(), 0);
  EXPECT_TRUE(::IsWindowVisible(C("TabSheetWork")));
  EXPECT_EQ(TextOf(C("EditTabsize")), "5");
  EXPECT_TRUE(Checked("CheckBoxUnTab"));
  EXPECT_FALSE(Checked("CheckBoxUnWeb"));

  // The session ends: nothing is written.
  Form->SetTabSize(20);
  ::SendMessageW(Form->Handle(), WM_QUERYENDSESSION, 0, 0);
  ::SendMessageW(Form->Handle(), WM_ENDSESSION, TRUE, 0);
  // The window is destroyed without being closed. The 20 set above must not turn up in the next
  // window, which reads the 5 from before.
  Form.reset();
  MakeForm();
  EXPECT_EQ(TextOf(C("EditTabsize")), "5");

  // Settings that cannot be written keep the window open, and say so. A
  // file stands where their folder would be: no user, root included, can
  // write there.
  Form.reset();
  MakeFile("blocker", "x\n");
  MakeForm("blocker\\ketra.INI");
  ::SendMessageW(Form->Handle(), WM_CLOSE, 0, 0);
  // A failed write cancels the closing, so the user does not lose the settings unnoticed.
  ASSERT_NE(Form->Handle(), nullptr);
  EXPECT_TRUE(::IsWindowVisible(Form->Handle()));
  ASSERT_EQ(ShownErrors.size(), 1u);
  EXPECT_EQ(ShownErrors[0].Message, "Unable to write to " + Path("blocker\\ketra.INI") + ".");
  EXPECT_EQ(ShownErrors[0].FileName, "");
}

// A read-only settings file beside the program is read as any other; each
// close says that it cannot be written, with its name as Windows writes
// names, and the window stays open until the file may be written.
TEST_F(TWin32Window, AReadOnlySettingsFileIsReadAndEveryCloseThatCannotWriteItIsRefused)
{
  const std::string Before = "[Settings]\r\nTabSize=5\r\nUnWeb=1\r\nFstTm=0\r\n";
  const std::string IniName = MakeFile("ketra.INI", Before);
  ASSERT_TRUE(MakeReadOnly(IniName));
  // The name as the program's paths give it: "/" between its parts.
  std::string Slashed = IniName;
  std::replace(Slashed.begin(), Slashed.end(), '\\', '/');
  MakeFormOn(Slashed);
  EXPECT_EQ(CurrentPage(), 0);
  EXPECT_EQ(TextOf(C("EditTabsize")), "5");
  EXPECT_TRUE(Checked("CheckBoxUnWeb"));
  EXPECT_FALSE(Checked("CheckBoxUnTab"));

  for (const HWND Exit : {C("SpeedButtonExit"), static_cast<HWND>(nullptr)}) {
    if (Exit != nullptr)
      ::SendMessageW(Exit, BM_CLICK, 0, 0);
    else
      ::SendMessageW(Form->Handle(), WM_CLOSE, 0, 0);
    ASSERT_NE(Form->Handle(), nullptr);
    EXPECT_TRUE(::IsWindowVisible(Form->Handle()));
  }
  ASSERT_EQ(ShownErrors.size(), 2u);
  for (const TShownError &Shown : ShownErrors) {
    EXPECT_EQ(Shown.Message, "Unable to write to " + IniName + ".");
    EXPECT_EQ(Shown.FileName, "");
  }
  EXPECT_EQ(Contents(IniName), Before);

  ASSERT_TRUE(::SetFileAttributesW(WideText(IniName).c_str(), FILE_ATTRIBUTE_NORMAL));
  ::SendMessageW(Form->Handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(Form->Handle(), nullptr);
  EXPECT_EQ(ShownErrors.size(), 2u);
  EXPECT_EQ(Contents(IniName).rfind("[Settings]\r\nTabSize=5\r\nUnWeb=1\r\n", 0), 0u);
}

TEST_F(TWin32Window, PostedTasksRunInOrderOnTheWindowsThreadAndGoWithTheWindow)
{
  MakeForm();
  std::vector<int> Ran;
  const DWORD Thread = ::GetCurrentThreadId();
  bool OnThisThread = true;
  std::thread Worker([&] {
    // Task is copied into each posted function, because the loop variable changes and is gone when
    // the function runs. The other variables are reached by reference and live on in the test.
    for (int Task = 0; Task < 100; ++Task)
      Form->Post([&, Task] {
        // No lock is needed, because the tasks run on the window's thread, the one that reads
        // these variables afterwards.
        Ran.push_back(Task);
        OnThisThread = OnThisThread && ::GetCurrentThreadId() == Thread;
      });
  });
  // Joined before anything is pumped, which works only because Post queues the task and does not
  // wait for it to run.
  Worker.join();
  ASSERT_TRUE(PumpUntil([&] { return Ran.size() == 100; }));
  EXPECT_TRUE(std::is_sorted(Ran.begin(), Ran.end()));
  EXPECT_TRUE(OnThisThread);

  // Tasks that have not run when the window goes are dropped.
  bool Late = false;
  Form->Post([&] { Late = true; });
  Form.reset();
  Pump();
  EXPECT_FALSE(Late);
}

TEST_F(TWin32Window, TheApplicationTitleAndTheErrorDisplay)
{
  // The folder and everything from the first dot on are cut off, then the first letter is made a
  // capital and the others small, also outside ASCII. The literals with an accent are split
  // because the C after \x89 would be read as another hex digit.
  const std::pair<const char *, const char *> Titles[] = {
      {"KETRA.EXE", "Ketra"},
      {"ketra.exe", "Ketra"},
      {"MYCONV.EXE", "Myconv"},
      {"C:\\Programs\\KeTrA.v2.exe", "Ketra"},
      {"\xC3\x89"
       "CLAIR.EXE",
       "\xC3\x89"
       "clair"},
      {"noext", "Noext"},
  };
  for (const auto &[ExeName, Title] : Titles)
    EXPECT_EQ(ApplicationTitle(ExeName), Title) << ExeName;

  // What a handler throws reaches the error display, with its full stop
  // and the name of the file it belongs to.
  RunGuarded([] { throw EInOutError(ioFileNotFound); });
  RunGuarded([] {
    try {
      throw EWriteError();
    } catch (...) {
      // Called while the write error is being handled: what reaches RunGuarded has that error's
      // message and this file's name.
      ThrowInFile("C:\\x\\y.txt");
    }
  });
  RunGuarded([] { throw std::bad_alloc(); });
  ASSERT_EQ(ShownErrors.size(), 3u);
  EXPECT_EQ(ShownErrors[0].Message, "File not found.");
  EXPECT_EQ(ShownErrors[0].FileName, "");
  EXPECT_EQ(ShownErrors[1].Message, "Stream write error.");
  EXPECT_EQ(ShownErrors[1].FileName, "C:\\x\\y.txt");
  EXPECT_EQ(ShownErrors[2].Message, "Out of memory.");
}

// The error box itself: found while it is open, read and closed.
TEST_F(TWin32Window, TheErrorBoxHasTheTitleTheErrorIconAndOneButton)
{
  struct TSeen {
    std::string Caption;
    std::string Text;
    bool ErrorIcon = false;
    bool OnlyOk = false;
  };
  static TSeen Seen;
  Seen = {};
  const auto Inspect = [](HWND, UINT, UINT_PTR Timer, DWORD) {
    const HWND Box = DialogOfThisThread();
    if (Box == nullptr)
      return;
    ::KillTimer(nullptr, Timer);
    Seen.Caption = TextOf(Box);
    for (HWND Child = ::GetWindow(Box, GW_CHILD); Child != nullptr; Child = ::GetWindow(Child, GW_HWNDNEXT)) {
      const auto Icon = reinterpret_cast<HICON>(::SendMessageW(Child, STM_GETICON, 0, 0));
      if (Icon != nullptr && Icon == ::LoadIconW(nullptr, IDI_ERROR))
        Seen.ErrorIcon = true;
      const std::string Text = TextOf(Child);
      if (Text.find("File not found.") != std::string::npos)
        Seen.Text = Text;
    }
    Seen.OnlyOk = ::GetDlgItem(Box, IDOK) != nullptr && ::GetDlgItem(Box, IDCANCEL) == nullptr;
    ::PostMessageW(Box, WM_COMMAND, IDOK, 0);
  };
  const UINT_PTR Timer = ::SetTimer(nullptr, 0, 50, Inspect);
  TApplication::ShowErrorBox(nullptr, "Ketra", "File not found.", "C:\\data\\a.txt");
  ::KillTimer(nullptr, Timer);
  EXPECT_EQ(Seen.Caption, "Ketra");
  EXPECT_EQ(Seen.Text, "File not found.\n\nC:\\data\\a.txt");
  EXPECT_TRUE(Seen.ErrorIcon);
  EXPECT_TRUE(Seen.OnlyOk);
}

// The failure box of a run of several: the error box with the system's
// Cancel, Try Again and Continue; Continue goes on without the file.
TEST_F(TWin32Window, TheFailureBoxHasTheSystemsCancelTryAgainAndContinue)
{
  struct TSeen {
    std::string Text;
    bool Buttons = false;
  };
  static TSeen Seen;
  Seen = {};
  const auto Inspect = [](HWND, UINT, UINT_PTR Timer, DWORD) {
    const HWND Box = DialogOfThisThread();
    if (Box == nullptr)
      return;
    ::KillTimer(nullptr, Timer);
    for (HWND Child = ::GetWindow(Box, GW_CHILD); Child != nullptr; Child = ::GetWindow(Child, GW_HWNDNEXT))
      if (const std::string Text = TextOf(Child); Text.find("File not found.") != std::string::npos)
        Seen.Text = Text;
    Seen.Buttons = ::GetDlgItem(Box, IDCANCEL) != nullptr && ::GetDlgItem(Box, IDTRYAGAIN) != nullptr &&
                   ::GetDlgItem(Box, IDCONTINUE) != nullptr && ::GetDlgItem(Box, IDOK) == nullptr;
    ::PostMessageW(Box, WM_COMMAND, IDCONTINUE, 0);
  };
  TApplication &Application = *TApplication::Instance();
  Application.SetFailureQuestion({});
  const UINT_PTR Timer = ::SetTimer(nullptr, 0, 50, Inspect);
  const TFailureAnswer Answer = Application.AskAboutFailure("File not found", "C:\\data\\a.txt");
  ::KillTimer(nullptr, Timer);
  Application.SetFailureQuestion([](const std::string &, const std::string &) { return TFailureAnswer::Stop; });
  EXPECT_EQ(Seen.Text, "File not found.\n\nC:\\data\\a.txt");
  EXPECT_TRUE(Seen.Buttons);
  EXPECT_EQ(Answer, TFailureAnswer::Skip);
}

} // namespace

// The tests ask where the focus is and which window is active; both belong
// to a desktop, and other programs run beside this one (the other test
// programs under the same wine server: a console one allocates, the
// installer's windows). On a desktop of its own, made before its first
// window, nothing else can take the focus from the window under test.
bool UseADesktopOfItsOwn()
{
  const std::wstring Name = L"ketra-window-tests-" + std::to_wstring(::GetCurrentProcessId());
  HDESK Desktop = ::CreateDesktopW(Name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  return Desktop != nullptr && ::SetThreadDesktop(Desktop);
}

int main(int argc, char **argv)
{
  if (!UseADesktopOfItsOwn()) {
    std::fprintf(stderr, "win32_window_tests: no desktop of its own (error %lu)\n", ::GetLastError());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  TApplication Application("win32_window_tests.exe");
  Application.SetErrorDisplay([](const std::string &Message, const std::string &FileName) {
    ShownErrors.push_back({Message, FileName, ErrorCaptionWindow != nullptr ? TextOf(ErrorCaptionWindow) : ""});
  });
  Application.SetJournalQuestion([](const std::string &Message, const std::string &FileName) {
    JournalQuestions.push_back({Message, FileName});
    return JournalAnswer;
  });
  Application.SetFailureQuestion([](const std::string &Message, const std::string &FileName) {
    ShownErrors.push_back({Message, FileName, ErrorCaptionWindow != nullptr ? TextOf(ErrorCaptionWindow) : ""});
    ++FailuresAsked;
    if (FailureAnswers.empty())
      return TFailureAnswer::Stop;
    const TFailureAnswer Answer = FailureAnswers.front();
    FailureAnswers.pop_front();
    return Answer;
  });
  return RUN_ALL_TESTS();
}
