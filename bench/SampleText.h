#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Builds a deterministic text of about Size bytes that looks like what Ketra
// is used on: LF line ends, indenting and inner TABs, some trailing blanks,
// some "=XX" escapes (and broken ones), some empty lines. The same Seed gives
// the same bytes.
std::string MakeSampleText(std::size_t Size, std::uint32_t Seed = 1);

// Builds a text of about Size bytes from the text files of this system: C and
// C++ headers from /usr/include (LF, TABs and blanks as programmers leave
// them) and documentation from /usr/share/doc, every third file of it with
// CR LF line ends. Files holding NUL bytes are left out; the files are taken
// in a fixed order and repeated if they hold less than Size bytes. Empty
// when none can be read.
std::string MakeRealText(std::size_t Size);
