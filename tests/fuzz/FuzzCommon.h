#pragma once

// Reporting helpers shared by the fuzz targets: a failure prints what is
// needed to reproduce and understand it, then aborts so libFuzzer saves the
// input as a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Fuzz {

// A line printed with every failure until the next call (it is copied), e.g.
// the options an input chose.
void SetContext(const char *Line);

// Returns the full name of a scratch file FileName in a folder of its own,
// made at the first call on a memory file system where there is one (so that
// file round trips cost no disk writes). The file and its folder are removed
// when the fuzzer exits and before Fail and FailDiff abort. Aborts when no
// folder can be made.
const std::string &ScratchFile(const char *FileName);

// Prints Data as hex (the first Limit bytes, then how many were left out).
void PrintHex(const char *Label, const std::uint8_t *Data, std::size_t Size, std::size_t Limit = 256);

// Prints Bytes with C escapes for everything outside printable ASCII (the
// first Limit bytes, then how many were left out).
void PrintEscaped(const char *Label, std::string_view Bytes, std::size_t Limit = 512);

// Prints Message, the input as hex, and aborts.
[[noreturn]] void Fail(const char *Message, const std::uint8_t *Data, std::size_t Size);

// Prints Message, the input as hex, the two differing outputs and the first
// offset where they differ, and aborts.
[[noreturn]] void FailDiff(const char *Message, const std::uint8_t *Data, std::size_t Size, std::string_view Got,
                           std::string_view Expected);

} // namespace Fuzz
