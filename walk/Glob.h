#pragma once

#include <string_view>

// True when Text matches the shell pattern Pattern as a whole: "*" stands
// for any run of bytes ("/" included), "?" for any one byte, "[...]" for one
// byte of a set ("[a-z]", "[!abc]" or "[^abc]" for one outside it; a "]"
// right after the opening is a member), and "\" takes the next byte
// literally. A "[" without its "]" is a plain "[". Bytes, no character set:
// "?" matches one byte of a multibyte character.
bool GlobMatches(std::string_view Pattern, std::string_view Text) noexcept;

// True when Pattern decides on a path relative to the folder walked,
// "RELATIVE" ("docs/*.txt"), because it holds a "/"; otherwise it decides on
// the last name alone ("*.txt" matches "a/b/c.txt" too).
bool IsPathGlob(std::string_view Pattern) noexcept;
