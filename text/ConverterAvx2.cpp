// The converter's AVX2 path: for bytes with options lines split, the two
// stages of ConverterStaged.h over blocks of 64 bytes in two registers; for
// the rest (16-bit units among them) the rules of ConverterKernel.h over
// blocks of 32 bytes.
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

#include <cpuid.h>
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
  static std::uint64_t Flags16(TBlock Block, std::uint16_t Lane) noexcept
  {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi16(Block, _mm256_set1_epi16(static_cast<short>(Lane)))));
  }
  static std::uint64_t FlagsUnder(TBlock Block, char Mask, char Byte) noexcept
  {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_and_si256(Block, _mm256_set1_epi8(Mask)), _mm256_set1_epi8(Byte))));
  }
  static TBlock Splat16(std::uint16_t Lane) noexcept { return _mm256_set1_epi16(static_cast<short>(Lane)); }
  static void FillSpaces32(char *Out) noexcept { Store(Out, _mm256_set1_epi8(' ')); }
  static void RunPlain(std::string_view, TOutput &) {}
};

// For each 8 bits, the shuffle that puts the bytes of the bits set first,
// in order, and zeros after them.
constexpr std::array<std::uint64_t, 256> KeptShuffles = [] {
  std::array<std::uint64_t, 256> Shuffles{};
  for (unsigned Bits = 0; Bits < 256; ++Bits) {
    std::uint64_t Shuffle = 0;
    unsigned Taken = 0;
    for (unsigned Byte = 0; Byte < 8; ++Byte) {
      if ((Bits >> Byte) & 1)
        Shuffle |= std::uint64_t{Byte} << (8 * Taken++);
    }
    for (; Taken < 8; ++Taken)
      Shuffle |= std::uint64_t{0x80} << (8 * Taken);
    Shuffles[Bits] = Shuffle;
  }
  return Shuffles;
}();

// The stages' blocks of 64 bytes in two registers; the kept bytes are
// gathered by a shuffle per 8 bytes into a buffer of the block, from which
// the second stage loads them.
struct TAvx2Stage {
  struct TBytes {
    __m256i Low;
    __m256i High;
  };
  static TBytes Load(const char *At) noexcept
  {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(At)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(At + 32))};
  }
  static std::uint64_t Equal(const TBytes &Bytes, char Byte) noexcept
  {
    return TAvx2Isa::Flags(Bytes.Low, Byte) | (TAvx2Isa::Flags(Bytes.High, Byte) << 32);
  }
  static std::uint64_t HexDigits(const TBytes &Bytes) noexcept
  {
    return TAvx2Isa::HexDigits(Bytes.Low) | (TAvx2Isa::HexDigits(Bytes.High) << 32);
  }
  // The bytes of 32 bits of Mask: 0xFF for a bit set, 0 for the others.
  static __m256i MaskBytes(std::uint32_t Mask) noexcept
  {
    const __m256i Spread = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(Mask)),
                                               _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                                                2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const __m256i Bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    return _mm256_cmpeq_epi8(_mm256_and_si256(Spread, Bits), Bits);
  }
  // The value of each byte that is a hexadecimal digit; any value for the
  // others. A letter has bit 6 set and its value minus 9 in the low bits.
  static __m256i DigitValues(__m256i Bytes) noexcept
  {
    const __m256i Low = _mm256_and_si256(Bytes, _mm256_set1_epi8(0x0F));
    const __m256i Letter = _mm256_cmpeq_epi8(_mm256_and_si256(Bytes, _mm256_set1_epi8(0x40)), _mm256_set1_epi8(0x40));
    return _mm256_add_epi8(Low, _mm256_and_si256(Letter, _mm256_set1_epi8(9)));
  }
  static __m256i DecodeHalf(__m256i Bytes, __m256i Next1, __m256i Next2, std::uint32_t Complete) noexcept
  {
    // The high digit's value stays in its byte when shifted in 16 bits.
    const __m256i Values = _mm256_or_si256(_mm256_slli_epi16(DigitValues(Next1), 4), DigitValues(Next2));
    return _mm256_blendv_epi8(Bytes, Values, MaskBytes(Complete));
  }
  static TBytes Decode(const TBytes &Bytes, const TBytes &Next1, const TBytes &Next2, std::uint64_t Complete) noexcept
  {
    return {DecodeHalf(Bytes.Low, Next1.Low, Next2.Low, static_cast<std::uint32_t>(Complete)),
            DecodeHalf(Bytes.High, Next1.High, Next2.High, static_cast<std::uint32_t>(Complete >> 32))};
  }
  // The kept bytes of the block in work and of the one after it, and room
  // for the loads of the second stage after them.
  struct TStages {
    char Bytes[2][2 * 64 + 32] = {};
    int Next = 0;
  };
  using TKept = const char *;
  static TKept Compress(const TBytes &Decoded, std::uint64_t Kept, TStages &Stages) noexcept
  {
    char *const Stage = Stages.Bytes[Stages.Next];
    Stages.Next ^= 1;
    // 8 bytes at a time through a shuffle that the 8 bits of each choose.
    char Bytes[64];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(Bytes), Decoded.Low);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(Bytes + 32), Decoded.High);
    char *Into = Stage;
    for (int Group = 0; Group < 8; ++Group) {
      const auto Bits = static_cast<unsigned>((Kept >> (8 * Group)) & 0xFF);
      const __m128i Group8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(Bytes + 8 * Group));
      _mm_storel_epi64(
          reinterpret_cast<__m128i *>(Into),
          _mm_shuffle_epi8(Group8, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&KeptShuffles[Bits]))));
      Into += std::popcount(Bits);
    }
    return Stage;
  }
  static void StoreKept(char *To, TKept From) noexcept
  {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(To), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(From)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(To + 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(From + 32)));
  }
  static void StoreKeptAfter(char *To, TKept From, std::int64_t Index) noexcept { StoreKept(To, From + Index + 1); }
  static void StoreSpaces32(char *To) noexcept
  {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(To), _mm256_set1_epi8(' '));
  }
};

#include "ConverterStaged.h"

template <bool UnWeb> std::unique_ptr<const TConverterRules> MakeStagedRules(const TConversionOptions &Options)
{
  if (Options.UnTab)
    return std::make_unique<const TStagedRules<TAvx2Stage, UnWeb, true, false>>(Options.TabSize);
  return std::make_unique<const TStagedRules<TAvx2Stage, UnWeb, false, false>>(Options.TabSize);
}

// The two stages lean on pext and pdep, which the processors of AMD before
// family 19h run in microcode, many times slower.
bool HasFastBitDeposit() noexcept
{
  unsigned Eax = 0;
  unsigned Ebx = 0;
  unsigned Ecx = 0;
  unsigned Edx = 0;
  if (__get_cpuid(0, &Eax, &Ebx, &Ecx, &Edx) == 0)
    return false;
  if (Ebx != 0x68747541) // "Auth": AMD
    return true;
  __get_cpuid(1, &Eax, &Ebx, &Ecx, &Edx);
  unsigned Family = (Eax >> 8) & 0xF;
  if (Family == 0xF)
    Family += (Eax >> 20) & 0xFF;
  return Family >= 0x19;
}

} // namespace

std::unique_ptr<const TConverterRules> MakeAvx2Rules(const TConversionOptions &Options, bool SplitLines, TTextForm Form)
{
  if (Form != TTextForm::Bytes)
    return MakeKernel<TAvx2Isa>(Options, SplitLines, Form);
  // With UnBlank the two stages were measured faster on dense text but up to
  // a tenth slower on real text than the rules of ConverterKernel.h, which
  // keep those options.
  static const bool FastBitDeposit = HasFastBitDeposit();
  if (FastBitDeposit && SplitLines && !HasNoOption(Options) && !Options.UnBlank &&
      (!Options.UnTab || (Options.TabSize >= 1 && Options.TabSize <= static_cast<std::int32_t>(MaxShortTab)))) {
    if (Options.UnWeb)
      return MakeStagedRules<true>(Options);
    return MakeStagedRules<false>(Options);
  }
  return std::make_unique<const TKernel<TAvx2Isa>>(Options, SplitLines);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
