#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The conversion of bytes, with no file and no thread: every CR and LF ends a
// line, empty lines go, each line goes through UnWeb, UnTab and UnBlank as the
// options say and is written back with CR LF. The line buffer TLines with the
// three passes does it step by step, as the window describes a run; the fused
// converter (Converter.h) does it in one go and gives the same bytes. The
// rules of the line conversions live in one place, the fused converter; the
// line functions and passes run it with one option.

// The options of one conversion, in the order they are applied to each line.
struct TConversionOptions {
  bool UnWeb = false;
  bool UnTab = false;
  bool UnBlank = false;
  std::int32_t TabSize = 8;
};

// Decodes every "=" followed by two hexadecimal digits into the byte they
// name; broken escapes are copied through unchanged. Never fails.
std::string UnWebLine(std::string_view Line);

// Replaces every TAB by one space and then more up to the next multiple of
// TabSize (TabSize >= 1; the caller guarantees it, a smaller value counts as
// 1). Throws std::bad_alloc only.
std::string UnTabLine(std::string_view Line, std::int32_t TabSize);

// Strips trailing spaces and TABs. Never fails.
std::string UnBlankLine(std::string_view Line);

// An ordered list of lines, each a byte string that may hold any byte. Kept
// compact: the bytes of all lines in one string, and where each line ends.
class TLines {
public:
  std::size_t Count() const noexcept { return FEnds.size(); }
  std::string_view operator[](std::size_t Index) const noexcept;
  void Add(std::string_view Line);
  void Clear() noexcept;

private:
  std::string FBytes;
  std::vector<std::size_t> FEnds;
};

// Replaces the contents of Lines by the lines of Bytes: every CR and LF ends a
// line, and the empty lines go. Throws std::bad_alloc.
void SplitLines(std::string_view Bytes, TLines &Lines);

// Returns the bytes of Lines as a file holds them: every line followed by
// CR LF. Throws std::bad_alloc.
std::string JoinLines(const TLines &Lines);

// The passes: replace every line of Lines by UnWebLine, UnTabLine or
// UnBlankLine of it, keeping the number and the order of the lines.
void UnWebLines(TLines &Lines);
void UnTabLines(TLines &Lines, std::int32_t TabSize);
void UnBlankLines(TLines &Lines);

// Converts a whole file's bytes: splits at every CR and LF, drops empty lines,
// applies UnWeb, UnTab and UnBlank as Options say, and ends every line with
// CR LF. The result equals reading the lines, running the three passes one
// after the other and writing the lines. Throws EInOutError with
// ioInvalidInput when UnTab is asked for with a TabSize below 1, and
// std::bad_alloc.
std::string ConvertText(std::string_view Input, const TConversionOptions &Options);

// Returns the length of ConvertText(Input, Options) without keeping it: the
// measuring run of the conversion, which needs memory only for the longest
// line. Throws EInOutError with ioInvalidInput as ConvertText does, and
// std::bad_alloc or EOutOfMemory.
std::uint64_t ConvertedLength(std::string_view Input, const TConversionOptions &Options);
