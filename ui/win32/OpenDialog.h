#pragma once

// The window's OpenDialog: the system's open dialog (GetOpenFileNameW,
// Explorer style), prepared as the layout fixes it, and the reading of the
// names it gives back.

#include "WindowCore.h"

#include <windows.h>

#include <commdlg.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class TOpenDialog {
public:
  // Runs the prepared dialog as GetOpenFileNameW does: true when the user
  // accepted it, with the chosen names in Dialog.lpstrFile and the filter
  // entry shown in Dialog.nFilterIndex. Tests hand in one that stands in for
  // the user.
  using TRunner = std::function<bool(OPENFILENAMEW &Dialog)>;

  // The dialog's fixed settings.
  static constexpr const wchar_t *Title = L"Select file to process";
  // "Text files (*.txt)|*.txt|NM patches (*.pch)|*.pch|All files (*.*)|*.*"
  // as the system takes it: pairs of NUL-terminated strings, then a NUL.
  static constexpr wchar_t Filter[] = L"Text files (*.txt)\0*.txt\0NM patches (*.pch)\0*.pch\0"
                                      L"All files (*.*)\0*.*\0";
  static constexpr const wchar_t *DefaultExtension = L"txt";
  static constexpr DWORD Options = OFN_ALLOWMULTISELECT | OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST |
                                   OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_NOCHANGEDIR;
  // The room for the chosen names, in characters, their NULs included.
  static constexpr DWORD Room = 65519;

  // Runner: empty for the system's dialog.
  explicit TOpenDialog(TRunner Runner = {});

  // Runs the dialog, owned by Owner, from Request: its folder, its filter
  // entry and its starting name. The chosen files' full names (UTF-8) and
  // the filter entry shown, or nullopt when the user cancels or the dialog
  // fails (for example when the names do not fit its room). Throws what the
  // runner throws, and std::bad_alloc.
  std::optional<TOpenDialogResult> Execute(HWND Owner, const TOpenDialogRequest &Request);

private:
  TRunner FRunner;
};

// The chosen names in Names as the dialog leaves them (Explorer style:
// strings, each ended by a NUL, the last followed by a second NUL) as full
// names: one string is the full name of the one file chosen; several are the
// folder and then the files' names, each joined to the folder with a
// backslash unless the folder ends in one, or left as it is when it is a
// full name itself ("\..." or "X:\" followed by more). Size is the room of
// Names, which is read no further. Pure; throws only std::bad_alloc.
std::vector<std::wstring> ChosenFileNames(const wchar_t *Names, std::size_t Size);
