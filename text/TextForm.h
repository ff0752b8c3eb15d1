#pragma once

#include <cstddef>
#include <string_view>

// Whether bytes look like text, judged from a file's first block: what the
// file conversion refuses unless forced. No file is read here.

// The first block: the bytes the verdict is taken from.
constexpr std::size_t TextHeadSize = std::size_t{64} << 10;

// Why Head (the first bytes of a file, up to TextHeadSize of them; all of
// them for a shorter file) shows that the file is not 8-bit text, as the
// reason in "Not a text file (...)", or nullptr when it may be text:
// - a UTF-16 or UTF-32 byte-order mark;
// - the start of a well-known binary format, named ("a zlib stream"):
//   compressed streams and archives, Qt translations, empty ar archives,
//   which may hold no NUL byte, and a few common others;
// - a NUL byte (the caller also looks for one in the rest of the file);
// - more than a few control bytes other than TAB, LF, VT, FF, CR, ESC and
//   0x1A (text with a few of them, such as ESC in vim scripts, 0x1A at the
//   end of old DOS files or 0x1F in info files, stays text).
const char *NotTextReason(std::string_view Head) noexcept;

// The reason NotTextReason gives for a NUL byte.
inline constexpr const char *NulBytesReason = "it holds NUL bytes";
