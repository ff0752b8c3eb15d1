#include "Application.h"

#include "Errors.h"
#include "Failure.h"
#include "FrmMain.h"
#include "PathNames.h"
#include "WideNames.h"

#include <commctrl.h>
#include <shellapi.h>

#include <utility>

namespace {

TApplication *TheApplication = nullptr;

// TaskDialogIndirect, which only common controls 6 have (the program's
// manifest asks for them): looked up, so that the program still starts
// where it is missing.
using TTaskDialogIndirect = HRESULT(WINAPI *)(const TASKDIALOGCONFIG *, int *, int *, BOOL *);

TTaskDialogIndirect TaskDialogFunction()
{
  // GetModuleHandleW loads nothing, so the library is found only when already in the process. A
  // null result, here or from GetProcAddress, makes AskToRestoreJournal use a plain message box.
  const HMODULE Module = ::GetModuleHandleW(L"comctl32.dll");
  if (Module == nullptr)
    return nullptr;
  // Through void (*)(): the one function pointer type GCC lets any other
  // be cast to and from without a warning.
  return reinterpret_cast<TTaskDialogIndirect>(
      reinterpret_cast<void (*)()>(::GetProcAddress(Module, "TaskDialogIndirect")));
}

// The owner of a box: Window while it is shown, else none.
HWND BoxOwner(HWND Window)
{
  return Window != nullptr && ::IsWindowVisible(Window) ? Window : nullptr;
}

// "Leave" is the box's cancel button: Escape and the close box press it.
enum : int { ButtonRestore = 100, ButtonLeave = IDCANCEL };

} // namespace

std::string ApplicationTitle(std::string_view ExeName)
{
  ExeName = LastNameOf(ExeName);
  if (const std::size_t Dot = ExeName.find('.'); Dot != std::string_view::npos)
    ExeName = ExeName.substr(0, Dot);
  std::wstring Title = WideText(ExeName);
  if (Title.empty())
    return {};
  // The first character may be a surrogate pair; it is taken whole.
  const DWORD FirstLength = IS_HIGH_SURROGATE(Title[0]) && Title.size() > 1 ? 2 : 1;
  ::CharUpperBuffW(Title.data(), FirstLength);
  ::CharLowerBuffW(Title.data() + FirstLength, static_cast<DWORD>(Title.size() - FirstLength));
  return Utf8Text(Title);
}

std::vector<std::string> CommandLineFileNames(const wchar_t *CommandLine)
{
  std::vector<std::string> Names = CommandLineArguments(CommandLine);
  if (!Names.empty())
    Names.erase(Names.begin());
  // Just one leading "--" is dropped, so a file of that name can still follow it: "prog -- -- a"
  // gives "--" and "a".
  if (!Names.empty() && Names.front() == "--")
    Names.erase(Names.begin());
  return Names;
}

void HandleCurrentException() noexcept
{
  const TFailure Failure = CurrentFailure();
  if (TApplication *Application = TApplication::Instance()) {
    Application->ShowError(Failure.Message, Failure.FileName);
    return;
  }
  TApplication::ShowErrorBox(nullptr, {}, MessageWithPeriod(Failure.Message), Failure.FileName);
}

TApplication::TApplication(std::string_view ExeName) : FTitle(ApplicationTitle(ExeName))
{
  const INITCOMMONCONTROLSEX Classes{sizeof(INITCOMMONCONTROLSEX),
                                     ICC_STANDARD_CLASSES | ICC_TAB_CLASSES | ICC_UPDOWN_CLASS};
  ::InitCommonControlsEx(&Classes);
  TheApplication = this;
}

TApplication::~TApplication()
{
  // Another object constructed later may have taken the pointer over; it is then left alone.
  if (TheApplication == this)
    TheApplication = nullptr;
}

TApplication *TApplication::Instance() noexcept
{
  return TheApplication;
}

void TApplication::ShowError(const std::string &Message, const std::string &FileName) noexcept
{
  try {
    const std::string Text = MessageWithPeriod(Message);
    if (FErrorDisplay)
      FErrorDisplay(Text, FileName);
    else
      ShowErrorBox(BoxOwner(FMainWindow), FTitle, Text, FileName);
  } catch (...) {
    // Nothing is left to show it with; the debugger may still see it.
    ::OutputDebugStringA(Message.c_str());
  }
}

void TApplication::ShowErrorBox(HWND Owner, const std::string &Caption, const std::string &Text,
                                const std::string &FileName) noexcept
{
  // Building the texts may throw; the fallback box uses string literals alone, so it needs no
  // strings built first.
  try {
    const std::wstring Body = WideText(FileName.empty() ? Text : Text + "\n\n" + FileName);
    const std::wstring Title = WideText(Caption);
    ::MessageBoxW(Owner, Body.c_str(), Caption.empty() ? nullptr : Title.c_str(),
                  MB_OK | MB_ICONERROR | (Owner == nullptr ? MB_TASKMODAL : 0));
  } catch (...) {
    ::MessageBoxW(Owner, L"Out of memory.", nullptr, MB_OK | MB_ICONERROR | MB_TASKMODAL);
  }
}

TFailureAnswer TApplication::AskAboutFailure(const std::string &Message, const std::string &FileName) noexcept
{
  try {
    const std::string Text = MessageWithPeriod(Message);
    if (FFailureQuestion)
      return FFailureQuestion(Text, FileName);
    const HWND Owner = BoxOwner(FMainWindow);
    const std::wstring Body = WideText(FileName.empty() ? Text : Text + "\n\n" + FileName);
    const std::wstring Title = WideText(FTitle);
    switch (
        ::MessageBoxW(Owner, Body.c_str(), Title.c_str(),
                      MB_CANCELTRYCONTINUE | MB_DEFBUTTON1 | MB_ICONERROR | (Owner == nullptr ? MB_TASKMODAL : 0))) {
    case IDTRYAGAIN:
      return TFailureAnswer::Retry;
    case IDCONTINUE:
      return TFailureAnswer::Skip;
    default:
      return TFailureAnswer::Stop;
    }
  } catch (...) {
    return TFailureAnswer::Stop;
  }
}

// In the boxes, only the restoring button or Yes gives true. Escape, the default button and an
// exception all give false, so nothing is restored without a clear choice.
bool TApplication::AskToRestoreJournal(const std::string &Message, const std::string &FileName) noexcept
{
  try {
    if (FJournalQuestion)
      return FJournalQuestion(Message, FileName);
    const std::wstring Title = WideText(FTitle);
    const HWND Owner = BoxOwner(FMainWindow);
    if (const TTaskDialogIndirect TaskDialog = TaskDialogFunction()) {
      const std::wstring Content = WideText(Message + "\n\n" + FileName);
      const TASKDIALOG_BUTTON Buttons[] = {{ButtonRestore, L"&Put the original bytes back"},
                                           {ButtonLeave, L"&Leave both as they are"}};
      // Config holds mere pointers to Title, Content and Buttons, which must live until the call
      // returns.
      TASKDIALOGCONFIG Config{};
      Config.cbSize = sizeof Config;
      Config.hwndParent = Owner;
      Config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
      Config.pszWindowTitle = Title.c_str();
      Config.pszMainIcon = TD_WARNING_ICON;
      Config.pszContent = Content.c_str();
      Config.cButtons = static_cast<UINT>(std::size(Buttons));
      Config.pButtons = Buttons;
      Config.nDefaultButton = ButtonLeave;
      int Pressed = 0;
      // When the call fails, control falls through to the message box, so the question is still
      // asked.
      if (SUCCEEDED(TaskDialog(&Config, &Pressed, nullptr, nullptr)))
        return Pressed == ButtonRestore;
    }
    // Without the task dialog: Yes and No say the same, No the default.
    const std::wstring Text =
        WideText(Message + "\n\n" + FileName + "\n\nYes: put the original bytes back. No: leave both as they are.");
    return ::MessageBoxW(Owner, Text.c_str(), Title.c_str(),
                         MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | (Owner == nullptr ? MB_TASKMODAL : 0)) == IDYES;
  } catch (...) {
    return false;
  }
}

int TApplication::Run(const std::string &SettingsFileName, const std::vector<std::string> &FileNames)
{
  TFormMain Form(SettingsFileName);
  Form.SetQuitOnDestroy(true);
  FMainWindow = Form.Handle();
  RunGuarded([&Form] { Form.FormCreate(); });
  if (!FileNames.empty())
    RunGuarded([&Form, &FileNames] { Form.OpenFiles(FileNames); });
  Form.ShowCentred();
  MSG Message{};
  int Result = 0;
  for (;;) {
    // GetMessageW returns -1 on failure, which a plain truth test would take for a message; here
    // it ends the loop with exit code 1.
    const BOOL Got = ::GetMessageW(&Message, nullptr, 0, 0);
    if (Got == 0) {
      Result = static_cast<int>(Message.wParam);
      break;
    }
    if (Got < 0) {
      Result = 1;
      break;
    }
    Dispatch(Message);
  }
  // Cleared before Form goes out of scope, so that a later box does not test a handle Windows may
  // have reused.
  FMainWindow = nullptr;
  return Result;
}

bool TApplication::ProcessMessages() noexcept
{
  MSG Message{};
  while (::PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
    // PM_REMOVE has taken the quit message off the queue. Posted again, it still ends Run's loop,
    // while false tells the caller that the program is closing.
    if (Message.message == WM_QUIT) {
      ::PostQuitMessage(static_cast<int>(Message.wParam));
      return false;
    }
    Dispatch(Message);
  }
  return true;
}

void TApplication::Dispatch(const MSG &Message) noexcept
{
  // A key that TranslateKey takes goes no further, so no WM_CHAR is made from it.
  if (TFormMain::TranslateKey(Message))
    return;
  ::TranslateMessage(&Message);
  ::DispatchMessageW(&Message);
}
