#pragma once

// A deliberately plain second implementation of the text conversion, kept in
// the test tree: the unit tests hold it to the same edge cases as the core,
// and the fuzz targets compare the core against it on any input.
// It favours obviousness over speed: one byte at a time, one string per
// line, every pass over all lines before the next. It shares no code with
// conversion/ and must stay that way, or the comparison proves nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Reference {

// Splits Bytes into lines: every CR and every LF ends a line and empty lines
// are dropped, so no returned line is empty or holds a CR or LF.
std::vector<std::string> LoadLines(std::string_view Bytes);

// Decodes "=" plus two hexadecimal digits into one byte with the three-state
// decoder; everything else, broken escapes included, is copied unchanged.
std::string UnWebLine(std::string_view Line);

// Replaces each TAB by one space, then more spaces while the output length is
// not a multiple of TabSize. TabSize must be at least 1.
std::string UnTabLine(std::string_view Line, std::int32_t TabSize);

// Drops spaces and TABs from the end of Line.
std::string UnBlankLine(std::string_view Line);

// Joins Lines, each followed by CR LF.
std::string SaveLines(const std::vector<std::string> &Lines);

// The whole conversion: LoadLines, then the enabled passes in the order
// UnWeb, UnTab, UnBlank (each over every line), then SaveLines.
std::string ConvertText(std::string_view Bytes, bool UnWeb, bool UnTab, bool UnBlank, std::int32_t TabSize);

} // namespace Reference

namespace Reference {

// The conversion of 16-bit units (UTF-16 without its byte-order mark), one
// unit at a time: U+000D and U+000A end lines and empty lines go; UnWeb
// decodes "=" and two digits (U+0030-0039, U+0041-0046, U+0061-0066) into
// the unit U+00XX; UnTab counts a column per character, a high surrogate
// followed by a low one being one, and expands TAB to spaces; UnBlank drops
// spaces and TABs at the end; every line is followed by U+000D U+000A.
std::u16string ConvertUnits(std::u16string_view Units, bool UnWeb, bool UnTab, bool UnBlank, std::int32_t TabSize);

// The units of Latin-1 text: each byte as the unit of its value.
std::u16string Widen(std::string_view Latin1);

// The units of Bytes (an even number of them) in either byte order, and back.
std::u16string UnitsOf(std::string_view Bytes, bool BigEndian);
std::string BytesOf(std::u16string_view Units, bool BigEndian);

// A UTF-16 file's conversion: its byte-order mark (FF FE little-endian,
// FE FF big-endian), then ConvertUnits of the rest in the same byte order.
std::string ConvertUtf16File(std::string_view File, bool UnWeb, bool UnTab, bool UnBlank, std::int32_t TabSize);

} // namespace Reference
