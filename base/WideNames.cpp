/*
 * Turns UTF-8 names into UTF-16 for Win32 calls and brings the system's answers back as UTF-8.
 * WideText and Utf8Text do the two conversions, and the other functions are built on them.
 * SystemPath and FullPathName share FullPath but part at the prefix: one adds it for the system,
 * the other strips it for the user. WildcardMatches searches by SystemPath's form, yet builds its
 * results on the folder part as typed. Nothing is kept between calls.
 */
#include "WideNames.h"

#include "PathNames.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <climits>

std::wstring WideText(std::string_view Utf8)
{
  // The system call fails on a length of 0 and takes the length as an int, so text beyond INT_MAX
  // also gives an empty string.
  if (Utf8.empty() || Utf8.size() > INT_MAX)
    return std::wstring();
  const int Length = ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), nullptr, 0);
  std::wstring Wide(static_cast<std::size_t>(Length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()), Wide.data(), Length);
  return Wide;
}

std::string Utf8Text(std::wstring_view Wide)
{
  if (Wide.empty() || Wide.size() > INT_MAX)
    return std::string();
  // The first call only counts the bytes, the second fills them in. With flags 0 an unpaired
  // surrogate, which a Windows file name may hold, becomes U+FFFD, so such a name does not convert
  // back to itself.
  const int Length =
      ::WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), nullptr, 0, nullptr, nullptr);
  std::string Utf8(static_cast<std::size_t>(Length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, Wide.data(), static_cast<int>(Wide.size()), Utf8.data(), Length, nullptr, nullptr);
  return Utf8;
}

namespace {

constexpr std::wstring_view LongPrefix = L"\\\\?\\";
constexpr std::wstring_view LongUncPrefix = L"\\\\?\\UNC\\";

// The full path of Name, or Name itself when the system cannot expand it.
std::wstring FullPath(const std::wstring &Name)
{
  if (Name.empty())
    return Name;
  std::wstring Full(MAX_PATH, L'\0');
  // A buffer that is too small makes the call return the size needed with the terminator, a
  // success the length without it. A path of 300 characters returns 301 first, then 300, which is
  // below the new size. It loops because the current folder can change between two calls.
  for (;;) {
    const DWORD Length = ::GetFullPathNameW(Name.c_str(), static_cast<DWORD>(Full.size()), Full.data(), nullptr);
    if (Length == 0)
      return Name;
    if (Length < Full.size()) {
      Full.resize(Length);
      return Full;
    }
    Full.resize(Length);
  }
}

} // namespace

std::wstring SystemPath(const std::string &FileName)
{
  const std::wstring Name = WideText(FileName);
  // Already in the long form, or a device name ("\\.\"): as it stands.
  if (Name.starts_with(L"\\\\?\\") || Name.starts_with(L"\\\\.\\"))
    return Name;
  // Expanded before the prefix goes on, because behind "\\?\" the system no longer resolves ".",
  // ".." or "/".
  const std::wstring Full = FullPath(Name);
  if (Full.starts_with(L"\\\\"))
    return std::wstring(LongUncPrefix) + Full.substr(2);
  if (Full.size() >= 3 && Full[1] == L':' && Full[2] == L'\\')
    return std::wstring(LongPrefix) + Full;
  return Full;
}

std::string FullPathName(const std::string &FileName)
{
  const std::wstring Name = WideText(FileName);
  // Tested before LongPrefix, which also begins such a name: "\\?\UNC\server\share" must give
  // "\\server\share", not "UNC\server\share".
  if (Name.starts_with(LongUncPrefix))
    return "\\\\" + Utf8Text(std::wstring_view(Name).substr(LongUncPrefix.size()));
  if (Name.starts_with(LongPrefix))
    return Utf8Text(std::wstring_view(Name).substr(LongPrefix.size()));
  return Utf8Text(FullPath(Name));
}

std::string WindowsErrorText(unsigned long Error)
{
  wchar_t *Text = nullptr;
  const DWORD Length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, Error, 0, reinterpret_cast<wchar_t *>(&Text), 0, nullptr);
  if (Length == 0 || Text == nullptr)
    return "System error " + std::to_string(Error);
  std::string Result = Utf8Text(std::wstring_view(Text, Length));
  ::LocalFree(Text);
  return Result;
}

std::optional<std::vector<std::string>> WildcardMatches(const std::string &Pattern)
{
  const std::size_t LastSeparator = Pattern.find_last_of(PathSeparators);
  std::size_t LastPart = LastSeparator == std::string::npos ? 0 : LastSeparator + 1;
  // "C:*.txt": the current folder of drive C:.
  if (LastPart == 0 && Pattern.size() >= 2 && Pattern[1] == ':')
    LastPart = 2;
  constexpr std::string_view Wildcards = "*?";
  // For "C:*.txt" LastPart is 2 and the first wildcard is at 2, so it passes; for "?:*.txt" the
  // first is at 0, before LastPart.
  if (Pattern.find_first_of(Wildcards, LastPart) == std::string::npos || Pattern.find_first_of(Wildcards) < LastPart)
    return std::nullopt;
  const std::string FolderPart = Pattern.substr(0, LastPart);
  std::vector<std::string> Matches;
  WIN32_FIND_DATAW Found;
  const HANDLE Search = ::FindFirstFileExW(SystemPath(Pattern).c_str(), FindExInfoBasic, &Found, FindExSearchNameMatch,
                                           nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // Any failure of the search ends here, and the empty list still tells the caller that Pattern
  // was a pattern.
  if (Search == INVALID_HANDLE_VALUE)
    return Matches;
  do {
    const std::wstring_view Name = Found.cFileName;
    // In a do-while loop, continue goes on to the condition, so the search still advances past a
    // skipped entry.
    if (Name == L"." || Name == L".." ||
        (Found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
      continue;
    Matches.push_back(FolderPart + Utf8Text(Name));
  } while (::FindNextFileW(Search, &Found));
  ::FindClose(Search);
  // std::string compares its chars as unsigned: the order of the UTF-8 bytes.
  std::sort(Matches.begin(), Matches.end());
  return Matches;
}

std::vector<std::string> CommandLineArguments(const wchar_t *CommandLine)
{
  std::vector<std::string> Arguments;
  int Count = 0;
  // The pointers and their strings are one block, so a single LocalFree releases them all, also
  // when a conversion throws.
  wchar_t **Wide = ::CommandLineToArgvW(CommandLine, &Count);
  if (Wide == nullptr)
    return Arguments;
  try {
    for (int Index = 0; Index < Count; ++Index)
      Arguments.push_back(Utf8Text(Wide[Index]));
  } catch (...) {
    ::LocalFree(Wide);
    throw;
  }
  ::LocalFree(Wide);
  return Arguments;
}
