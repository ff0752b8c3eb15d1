// The converter's AVX-512 path: for bytes with no option a conversion with no
// step per line, with options lines split the two stages of
// ConverterStaged.h over blocks of 64 bytes in one register, and for the rest
// (16-bit units among them) the rules of ConverterKernel.h over blocks of 64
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

// Everything from here on is compiled for AVX-512; the standard headers above
// stay as the build compiles them, so that no function the other paths share
// holds an instruction they may not have.
#if defined(__clang__)
#pragma clang attribute push(                                                                                          \
    __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt,lzcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt,lzcnt")
#endif

namespace {

#include "ConverterKernel.h"

struct TAvx512Isa {
  static constexpr std::size_t Width = 64;
  static constexpr bool HasPlainRun = true;
  using TBlock = __m512i;
  static TBlock Load(const char *At) noexcept { return _mm512_loadu_si512(At); }
  static void Store(char *At, TBlock Block) noexcept { _mm512_storeu_si512(At, Block); }
  static std::uint64_t Flags(TBlock Block, char Byte) noexcept
  {
    return _mm512_cmpeq_epi8_mask(Block, _mm512_set1_epi8(Byte));
  }
  static std::uint64_t HexDigits(TBlock Block) noexcept
  {
    const __m512i Letter = _mm512_or_si512(Block, _mm512_set1_epi8(0x20));
    return _mm512_cmple_epu8_mask(_mm512_sub_epi8(Block, _mm512_set1_epi8('0')), _mm512_set1_epi8(9)) |
           _mm512_cmple_epu8_mask(_mm512_sub_epi8(Letter, _mm512_set1_epi8('a')), _mm512_set1_epi8(5));
  }
  static std::uint64_t Flags16(TBlock Block, std::uint16_t Lane) noexcept
  {
    const std::uint32_t Units = _mm512_cmpeq_epi16_mask(Block, _mm512_set1_epi16(static_cast<short>(Lane)));
    return _pdep_u64(Units, 0x5555555555555555) * 3;
  }
  static std::uint64_t FlagsUnder(TBlock Block, char Mask, char Byte) noexcept
  {
    return _mm512_cmpeq_epi8_mask(_mm512_and_si512(Block, _mm512_set1_epi8(Mask)), _mm512_set1_epi8(Byte));
  }
  static TBlock Splat16(std::uint16_t Lane) noexcept { return _mm512_set1_epi16(static_cast<short>(Lane)); }
  static void FillSpaces32(char *Out) noexcept
  {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(Out), _mm256_set1_epi8(' '));
  }

  // Converts 64 bytes at most (the bytes Valid flags, from the first on):
  // each byte is widened to 16 bits, the first line end of a run becomes
  // CR LF, and one compress per half keeps the low byte of every other byte
  // and both bytes of each CR LF. AfterLineEnd: the byte before is a line end,
  // or there is none; it is updated to the last byte's.
  static char *ConvertPlainBlock(const char *At, std::uint64_t Valid, char *Out, std::uint64_t &AfterLineEnd) noexcept
  {
    // Two halves of 32 bytes, each a register of 32 words once widened.
    __m256i Halves[2];
    std::uint64_t Ends = 0;
    for (int Half = 0; Half < 2; ++Half) {
      Halves[Half] = _mm256_maskz_loadu_epi8(static_cast<__mmask32>(Valid >> (32 * Half)), At + 32 * Half);
      const std::uint32_t HalfEnds = _mm256_cmpeq_epi8_mask(Halves[Half], _mm256_set1_epi8('\r')) |
                                     _mm256_cmpeq_epi8_mask(Halves[Half], _mm256_set1_epi8('\n'));
      Ends |= std::uint64_t{HalfEnds} << (32 * Half);
    }
    Ends &= Valid;
    const std::uint64_t FirstEnds = Ends & ~((Ends << 1) | AfterLineEnd);
    const std::uint64_t Kept = (~Ends | FirstEnds) & Valid;
    const __m512i LineEnd = _mm512_set1_epi16(0x0A0D); // CR then LF in memory
    constexpr std::uint64_t Low = 0x5555555555555555;
    constexpr std::uint64_t High = 0xAAAAAAAAAAAAAAAA;
    for (int Half = 0; Half < 2; ++Half) {
      const auto Firsts = static_cast<std::uint32_t>(FirstEnds >> (32 * Half));
      const auto Keeps = static_cast<std::uint32_t>(Kept >> (32 * Half));
      const __m512i Words = _mm512_mask_mov_epi16(_mm512_cvtepu8_epi16(Halves[Half]), Firsts, LineEnd);
      const std::uint64_t Wanted = _pdep_u64(Keeps, Low) | _pdep_u64(Firsts, High);
      _mm512_storeu_si512(Out, _mm512_maskz_compress_epi8(Wanted, Words));
      Out += std::popcount(Wanted);
    }
    const int Last = 63 - std::countl_zero(Valid);
    AfterLineEnd = (Ends >> Last) & 1;
    return Out;
  }

  // The conversion with no option, lines split: the input's bytes but CR and
  // LF, and CR LF for each run of them that ends a line.
  static void RunPlain(std::string_view Input, TOutput &Output)
  {
    const char *Position = Input.data();
    const char *const End = Position + Input.size();
    if (Position == End)
      return;
    // The room one block may take: each of its bytes may be one that starts
    // a line end, and a compress stores 64 bytes.
    constexpr std::ptrdiff_t Room = 2 * 64 + 64;
    static_assert(Room <= static_cast<std::ptrdiff_t>(TOutput::MinimumCapacity));
    char *Out = Output.Cursor();
    std::uint64_t AfterLineEnd = 1;
    for (; End - Position >= 64; Position += 64) {
      if (Output.Limit() - Out < Room)
        Out = Output.Spill(Out);
      Out = ConvertPlainBlock(Position, ~std::uint64_t{0}, Out, AfterLineEnd);
    }
    if (Position != End) {
      if (Output.Limit() - Out < Room)
        Out = Output.Spill(Out);
      Out = ConvertPlainBlock(Position, (std::uint64_t{1} << (End - Position)) - 1, Out, AfterLineEnd);
    }
    if (AfterLineEnd == 0) {
      if (Output.Limit() - Out < 2)
        Out = Output.Spill(Out);
      Out[0] = '\r';
      Out[1] = '\n';
      Out += 2;
    }
    Output.EndLine(Out);
  }
};

// The stages' blocks of 64 bytes in one register; the kept bytes are
// compressed in it.
struct TAvx512Stage {
  using TBytes = __m512i;
  static TBytes Load(const char *At) noexcept { return _mm512_loadu_si512(At); }
  static std::uint64_t Equal(TBytes Bytes, char Byte) noexcept
  {
    return _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8(Byte));
  }
  static std::uint64_t HexDigits(TBytes Bytes) noexcept { return TAvx512Isa::HexDigits(Bytes); }
  // The value of each byte that is a hexadecimal digit; any value for the
  // others. A letter has bit 6 set and its value minus 9 in the low bits.
  static TBytes DigitValues(TBytes Bytes) noexcept
  {
    const __m512i Low = _mm512_and_si512(Bytes, _mm512_set1_epi8(0x0F));
    return _mm512_mask_add_epi8(Low, _mm512_test_epi8_mask(Bytes, _mm512_set1_epi8(0x40)), Low, _mm512_set1_epi8(9));
  }
  static TBytes Decode(TBytes Bytes, TBytes Next1, TBytes Next2, std::uint64_t Complete) noexcept
  {
    // The high digit's value stays in its byte when shifted in 16 bits.
    const __m512i Values = _mm512_or_si512(_mm512_slli_epi16(DigitValues(Next1), 4), DigitValues(Next2));
    return _mm512_mask_mov_epi8(Bytes, Complete, Values);
  }
  struct TStages {};
  using TKept = __m512i;
  static TKept Compress(TBytes Decoded, std::uint64_t Kept, TStages &) noexcept
  {
    return _mm512_maskz_compress_epi8(Kept, Decoded);
  }
  static void StoreKept(char *To, TKept Kept) noexcept { _mm512_storeu_si512(To, Kept); }
  static void StoreKeptAfter(char *To, TKept Kept, std::int64_t Index) noexcept
  {
    _mm512_storeu_si512(To, _mm512_maskz_compress_epi8((~std::uint64_t{0} << Index) << 1, Kept));
  }
  static void StoreSpaces32(char *To) noexcept
  {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(To), _mm256_set1_epi8(' '));
  }
};

#include "ConverterStaged.h"

template <bool UnWeb, bool UnTab>
std::unique_ptr<const TConverterRules> MakeStagedRules(bool UnBlank, std::int32_t TabSize)
{
  if (UnBlank)
    return std::make_unique<const TStagedRules<TAvx512Stage, UnWeb, UnTab, true>>(TabSize);
  return std::make_unique<const TStagedRules<TAvx512Stage, UnWeb, UnTab, false>>(TabSize);
}

template <bool UnWeb> std::unique_ptr<const TConverterRules> MakeStagedRules(const TConversionOptions &Options)
{
  if (Options.UnTab)
    return MakeStagedRules<UnWeb, true>(Options.UnBlank, Options.TabSize);
  return MakeStagedRules<UnWeb, false>(Options.UnBlank, Options.TabSize);
}

} // namespace

std::unique_ptr<const TConverterRules> MakeAvx512Rules(const TConversionOptions &Options, bool SplitLines,
                                                       TTextForm Form)
{
  if (Form != TTextForm::Bytes)
    return MakeKernel<TAvx512Isa>(Options, SplitLines, Form);
  if (SplitLines && !HasNoOption(Options) &&
      (!Options.UnTab || (Options.TabSize >= 1 && Options.TabSize <= static_cast<std::int32_t>(MaxShortTab)))) {
    if (Options.UnWeb)
      return MakeStagedRules<true>(Options);
    return MakeStagedRules<false>(Options);
  }
  return std::make_unique<const TKernel<TAvx512Isa>>(Options, SplitLines);
}

// PlainLength: each byte but CR and LF counts 1, and each one that starts a
// line 2 more for its CR LF.
std::uint64_t PlainLengthAvx512(std::string_view Input) noexcept
{
  const char *Position = Input.data();
  const char *const End = Position + Input.size();
  std::uint64_t Length = 0;
  std::uint64_t AfterLineEnd = 1; // before the input counts as a line end
  while (Position < End) {
    const std::ptrdiff_t Left = End - Position;
    const std::uint64_t Valid = Left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Left) - 1;
    const __m512i Bytes = Left >= 64 ? _mm512_loadu_si512(Position) : _mm512_maskz_loadu_epi8(Valid, Position);
    const std::uint64_t Ends = (_mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\r')) |
                                _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\n'))) &
                               Valid;
    const std::uint64_t Others = Valid & ~Ends;
    const std::uint64_t Starts = Others & ((Ends << 1) | AfterLineEnd);
    Length += static_cast<std::uint64_t>(std::popcount(Others)) + 2 * static_cast<std::uint64_t>(std::popcount(Starts));
    AfterLineEnd = Ends >> 63;
    Position += 64;
  }
  return Length;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
