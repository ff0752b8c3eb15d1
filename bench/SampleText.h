#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Builds a deterministic text of about Size bytes that looks like what Ketra
// is used on: LF line ends, indenting and inner TABs, some trailing blanks,
// some "=XX" escapes (and broken ones), some empty lines. The same Seed gives
// the same bytes.
std::string MakeSampleText(std::size_t Size, std::uint32_t Seed = 1);
