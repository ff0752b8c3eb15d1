// The converter's AVX2 path: the rules of ConverterKernel.h over blocks of 32
// bytes.
#include "Converter.h"

#if KETRA_CONVERTER_DISPATCH

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include <immintrin.h>

// Everything from here on is compiled for AVX2; the standard headers above
// stay as the build compiles them, so that no function the other paths share
// holds an instruction they may not have.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt,lzcnt")
#endif

namespace {

#include "ConverterKernel.h"

struct TAvx2Isa {
  static constexpr std::size_t Width = 32;
  static constexpr bool HasPlainRun = false;
  using TBlock = __m256i;
  static TBlock Load(const char *At) noexcept { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(At)); }
  static void Store(char *At, TBlock Block) noexcept { _mm256_storeu_si256(reinterpret_cast<__m256i *>(At), Block); }
  static std::uint64_t Flags(TBlock Block, char Byte) noexcept
  {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Block, _mm256_set1_epi8(Byte))));
  }
  static std::uint64_t HexDigits(TBlock Block) noexcept
  {
    // Unsigned ranges as signed compares: a byte minus the range's start is
    // in range when it is at most the range's length, seen from -128.
    const __m256i Bias = _mm256_set1_epi8(-128);
    const __m256i Digit = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 10),
                                            _mm256_add_epi8(_mm256_sub_epi8(Block, _mm256_set1_epi8('0')), Bias));
    const __m256i Letter = _mm256_or_si256(Block, _mm256_set1_epi8(0x20));
    const __m256i Hex = _mm256_cmpgt_epi8(_mm256_set1_epi8(-128 + 6),
                                          _mm256_add_epi8(_mm256_sub_epi8(Letter, _mm256_set1_epi8('a')), Bias));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(Digit, Hex)));
  }
  static void FillSpaces32(char *Out) noexcept { Store(Out, _mm256_set1_epi8(' ')); }
  static void RunPlain(std::string_view, TOutput &) {}
};

} // namespace

std::unique_ptr<const TConverterRules> MakeAvx2Rules(const TConversionOptions &Options, bool SplitLines)
{
  return std::make_unique<const TKernel<TAvx2Isa>>(Options, SplitLines);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
