/*
 * Fills an OPENFILENAMEW from the fixed settings and the request, lets the stored runner act on
 * it, and turns the buffer it leaves into full UTF-8 names. Execute owns that buffer for the
 * length of the call; ChosenFileNames only reads it and needs no dialog.
 */
#include "OpenDialog.h"

#include "WideNames.h"

#include <cwchar>
#include <utility>

// An empty Runner is replaced here, so Execute can call FRunner without testing it.
TOpenDialog::TOpenDialog(TRunner Runner)
    : FRunner(Runner ? std::move(Runner)
                     : TRunner([](OPENFILENAMEW &Dialog) { return ::GetOpenFileNameW(&Dialog) != 0; }))
{
}

std::optional<TOpenDialogResult> TOpenDialog::Execute(HWND Owner, const TOpenDialogRequest &Request)
{
  // The zero fill ends a copied starting name, which is why its length must stay below Room, and
  // stands for no name otherwise.
  std::wstring Names(Room, L'\0');
  // The starting name; one that does not fit the room (it never does on
  // this system) is left out.
  if (const std::wstring Start = WideText(Request.FileName); Start.size() < Room)
    Start.copy(Names.data(), Start.size());
  // Kept in a local because Dialog holds a bare pointer into it while the runner works.
  const std::wstring Folder = WideText(Request.InitialDir);

  OPENFILENAMEW Dialog{};
  Dialog.lStructSize = sizeof Dialog;
  Dialog.hwndOwner = Owner;
  Dialog.lpstrFilter = Filter;
  Dialog.nFilterIndex = static_cast<DWORD>(Request.FilterIndex);
  Dialog.lpstrFile = Names.data();
  Dialog.nMaxFile = Room;
  Dialog.lpstrInitialDir = Folder.empty() ? nullptr : Folder.c_str();
  Dialog.lpstrTitle = Title;
  Dialog.Flags = Options;
  Dialog.lpstrDefExt = DefaultExtension;
  if (!FRunner(Dialog))
    return std::nullopt;

  TOpenDialogResult Result;
  for (const std::wstring &Name : ChosenFileNames(Names.data(), Names.size()))
    Result.FileNames.push_back(Utf8Text(Name));
  Result.FilterIndex = static_cast<std::int32_t>(Dialog.nFilterIndex);
  return Result;
}

std::vector<std::wstring> ChosenFileNames(const wchar_t *Names, std::size_t Size)
{
  std::vector<std::wstring> Strings;
  // An empty string ends the list: "C:\A", "b.txt", "c.txt", "" yields three strings, then
  // "C:\A\b.txt" and "C:\A\c.txt".
  for (std::size_t At = 0; At < Size && Names[At] != L'\0';) {
    const std::size_t Length = ::wcsnlen(Names + At, Size - At);
    Strings.emplace_back(Names + At, Length);
    At += Length + 1;
  }
  if (Strings.size() < 2)
    return Strings;

  const std::wstring &Folder = Strings.front();
  const bool EndsInSeparator = !Folder.empty() && Folder.back() == L'\\';
  std::vector<std::wstring> FullNames;
  for (std::size_t Index = 1; Index < Strings.size(); ++Index) {
    const std::wstring &Name = Strings[Index];
    const bool FullName = Name.starts_with(L'\\') || (Name.size() > 3 && Name[1] == L':' && Name[2] == L'\\');
    if (FullName)
      FullNames.push_back(Name);
    else
      FullNames.push_back(Folder + (EndsInSeparator ? L"" : L"\\") + Name);
  }
  return FullNames;
}
