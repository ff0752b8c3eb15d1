#pragma once

// Windows only: names are UTF-8 inside Ketra and UTF-16 at every Win32 call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The arguments of CommandLine (as GetCommandLineW gives it), the program's
// own name first, split as CommandLineToArgvW splits them, in UTF-8: the
// arguments main gets went through the ANSI code page, which loses every name
// outside it. Empty when the system cannot split it. Throws only
// std::bad_alloc.
std::vector<std::string> CommandLineArguments(const wchar_t *CommandLine);

// The full path of FileName as the user is shown it (no "\\?\" prefix).
std::string FullPathName(const std::string &FileName);

// The system's text for the Win32 error number Error, in UTF-8.
std::string WindowsErrorText(unsigned long Error);

// What a command-line argument names when it is a pattern, as Windows
// programs expand their own: "*" and "?" in the last part of Pattern only
// (an argument with one in a folder part, or with none, is no pattern and
// gives std::nullopt). The matches are the entries of that folder that the
// system's search finds for the last part, each joined to the folder part as
// typed, sorted by their UTF-8 bytes. Left out: "." and "..", and entries
// marked hidden or system, as a plain "dir" leaves them out (among them the
// journals, which are hidden). An empty list when nothing matches, the
// folder included.
std::optional<std::vector<std::string>> WildcardMatches(const std::string &Pattern);
