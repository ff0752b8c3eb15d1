#pragma once

#include <string_view>

// True when Text, a path with "/" between names, matches the pattern Pattern
// as a whole, as git's glob pathspecs and the shell match paths: "*" stands
// for any run of bytes within one name, "?" for any one byte but "/",
// "[...]" for one byte of a set ("[a-z]", "[!abc]" or "[^abc]" for one
// outside it; a "]" right after the opening is a member), never "/"; and
// "\" takes the next byte literally. A "**" that is a whole name stands for
// any run of names: "**/" for none or more folders ("**/*.c" matches "a.c"
// and "x/y/a.c"), "/**" at the end for everything below, "a/**/b" for "a/b"
// and "a/x/y/b"; any other "**" ("gen**") is a "*". A set may hold git's
// character classes ("[[:digit:]]", "[![:alpha:]_]": alnum, alpha, blank,
// cntrl, digit, graph, lower, print, punct, space, upper, xdigit; ASCII
// only, and "space" is the space, TAB, LF and CR); a class of another name
// makes the pattern match nothing. A "[" without its "]" is a plain "[".
// Bytes, no character set: "?" matches one byte of a multibyte character.
bool GlobMatches(std::string_view Pattern, std::string_view Text) noexcept;

// True when Pattern decides on a path relative to the folder walked
// ("docs/*.txt", "/*.txt" at the top only), because it holds a "/";
// otherwise it decides on the last name alone ("*.txt" matches "a/b/c.txt"
// too).
bool IsPathGlob(std::string_view Pattern) noexcept;

// The pattern that a path glob matches against the path relative to the
// folder walked: Pattern without a leading "/", which anchors it there.
std::string_view PathGlob(std::string_view Pattern) noexcept;
