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
//   end of old DOS files or 0x1F in info files, stays text);
// - UTF-16 without a byte-order mark whose units are all East Asian text,
//   which holds no NUL byte (Utf16WithoutMarkReason).
const char *NotTextReason(std::string_view Head) noexcept;

// The reason NotTextReason gives for UTF-16 text without a byte-order mark.
inline constexpr const char *Utf16WithoutMarkReason = "UTF-16 without a byte-order mark";

// The reason NotTextReason gives for a NUL byte.
inline constexpr const char *NulBytesReason = "it holds NUL bytes";

// The form of a text file's units: bytes, or 16-bit units in either byte
// order (UTF-16 with its byte-order mark).
enum class TTextForm { Bytes, Utf16Le, Utf16Be };

// The form Head (a file's first bytes) starts in: UTF-16 LE after the bytes
// FF FE (but not FF FE 00 00, UTF-32's mark), UTF-16 BE after FE FF, bytes
// otherwise.
TTextForm TextFormOf(std::string_view Head) noexcept;

// The bytes of one unit of Form: 1 or 2.
constexpr std::size_t UnitBytes(TTextForm Form) noexcept
{
  return Form == TTextForm::Bytes ? 1 : 2;
}

// The byte-order mark a file of Form starts with (empty for bytes).
std::string_view ByteOrderMark(TTextForm Form) noexcept;

// The name of Form as outcomes show it: "UTF-16 LE", "UTF-16 BE", "" for
// bytes.
const char *TextFormName(TTextForm Form) noexcept;
