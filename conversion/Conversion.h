#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// TabSize (TabSize >= 1; the caller guarantees it). Never fails.
std::string UnTabLine(std::string_view Line, std::int32_t TabSize);

// Strips trailing spaces and TABs. Never fails.
std::string UnBlankLine(std::string_view Line);

// Converts a whole file's bytes: splits at every CR and LF, drops empty lines,
// applies UnWeb, UnTab and UnBlank as Options say, and ends every line with
// CR LF. The result equals reading the lines, running the three passes one
// after the other and writing the lines.
std::string ConvertText(std::string_view Input, const TConversionOptions &Options);

// Converts the file FileName in place with Options: read, convert, rewrite.
// Throws the file layer's exceptions (FileIO.h); a file whose read fails is
// never written.
void ConvertFile(const std::string &FileName, const TConversionOptions &Options);
