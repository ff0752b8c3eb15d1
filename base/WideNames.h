#pragma once

// Windows only: names are UTF-8 inside Ketra and UTF-16 at every Win32 call.

#include <string>
#include <string_view>

// Text as UTF-16. A byte sequence that is not UTF-8 becomes U+FFFD, so that
// no name ever turns silently into another valid one.
std::wstring WideText(std::string_view Utf8);

// UTF-16 text (a name the system gave) as UTF-8.
std::string Utf8Text(std::wstring_view Wide);

// FileName as a Win32 call takes it: the full path (against the current
// folder), in the "\\?\" form that lifts the limit of 260 characters, with
// "\\?\UNC\" for a network name. A name the system cannot expand is given
// back as it is.
std::wstring SystemPath(const std::string &FileName);

// The full path of FileName as the user is shown it (no "\\?\" prefix).
std::string FullPathName(const std::string &FileName);

// The system's text for the Win32 error number Error, in UTF-8.
std::string WindowsErrorText(unsigned long Error);
