#pragma once

// The syntax of names of files and folders, in one place: the separators,
// the folder and the last name of a name, joining. Pure: nothing is looked
// up on the disk. On POSIX "/" separates; on Windows both "\" and "/" do,
// and a drive's "C:" ends a name's folder part too where said.

#include <string>
#include <string_view>

#ifdef _WIN32
// The characters that separate a name's parts.
inline constexpr std::string_view PathSeparators = "\\/";
// The separator put between a folder and a name in it.
inline constexpr char PreferredSeparator = '\\';
#else
inline constexpr std::string_view PathSeparators = "/";
inline constexpr char PreferredSeparator = '/';
#endif

// True for a separator: '/' (on Windows also '\').
bool IsPathSeparator(char Char) noexcept;

// True for a character a name's folder part may end in: a separator, and on
// Windows also ':' (the drive of "C:name").
bool EndsFolderPart(char Char) noexcept;

// The name of the folder Name lies in, to open it: everything before the
// last separator; "." when there is none ("", "a", "C:a"); with that
// separator kept when it is the first character ("/a" gives "/") or follows
// a ':' ("C:\a" gives "C:\", on every system). "a/b/" gives "a/b".
std::string FolderNameOf(std::string_view Name);

// The folder part of Name, to put another last name after: up to and
// including the last separator (on Windows also a ':'), so "/a/" for "/a/b",
// "/" for "/b", "a/b/" for "a/b/", "C:" for "C:b" (Windows); empty when
// there is none.
std::string FolderPartOf(std::string_view Name);

// The last name of Name: what follows its last separator ("b" for "a/b",
// "C:b" for "C:b"); Name itself when it has none; empty when Name is empty
// or ends in a separator ("a/", "/").
std::string_view LastNameOf(std::string_view Name);

// Name without its last name: up to and including its last separator, to
// put another last name in its place ("a/" for "a/b", "/" for "/b", "a/" for
// "a/"); empty for a name without a separator ("b", and "C:b" on Windows:
// unlike FolderPartOf, a drive's ':' is kept with the last name).
std::string_view WithoutLastName(std::string_view Name);

// Folder ready to have a last name put after it: Folder itself when it is
// empty or its folder part ends it (a separator, or on Windows "C:"), else
// Folder and the preferred separator.
std::string WithEndSeparator(std::string_view Folder);

// Folder without the one separator it ends in, but for a root: unchanged
// when shorter than two characters ("/"), when it does not end in a
// separator, or when the character before that separator ends a folder part
// too ("a//", "\\", on Windows "C:\").
std::string WithoutEndSeparator(std::string_view Folder);

// Name without all the separators it ends in, keeping its first character:
// "a//" gives "a", "/" and "//" give "/", "C:\" gives "C:"; "" stays "".
std::string WithoutEndSeparators(std::string_view Name);

// As WithoutEndSeparators, but the separator right after a ':' stays (on
// every system): "C:\\" gives "C:\", "a:/b/" gives "a:/b".
std::string WithoutEndSeparatorsButRoot(std::string_view Name);

// Folder and Name joined by one "/" on every system (for names built in the
// "/" form): none added when Folder ends in "/"; an empty Folder gives
// "/Name".
std::string JoinedWithSlash(std::string_view Folder, std::string_view Name);
