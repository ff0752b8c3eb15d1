// The converter's AVX-512 path: the rules of ConverterKernel.h over blocks of
// 64 bytes, and with no option a conversion with no step per line.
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

// The conversion with options, lines split, in two stages per block of 64
// bytes, with a branch per block rather than per TAB or escape, which come
// at random in dense text:
// - stage 1 finds with masks the complete escapes (an "=" starts one unless
//   an escape before it took it: the byte that breaks an escape starts
//   nothing), decodes them by arithmetic on the digits, and compresses away
//   their digits and the line ends after the first of a run; what remains
//   are the bytes of the output but for TABs and line ends, the events;
// - stage 2 takes the events in order, each with the same steps and
//   conditional moves: a TAB becomes spaces up to the next stop, a line end
//   CR LF after the line's last byte that is no blank (UnBlank).
// TABs take at most MaxShortTab spaces (a larger tab size takes TKernel).
class TStagedRules final : public TConverterRules {
public:
  explicit TStagedRules(const TConversionOptions &Options)
      : FUnWeb(Options.UnWeb), FUnTab(Options.UnTab), FUnBlank(Options.UnBlank),
        FTabSize(static_cast<std::uint64_t>(std::max<std::int32_t>(Options.TabSize, 1)))
  {
    FTabPowerOfTwo = std::has_single_bit(FTabSize);
  }

  void Run(std::string_view Input, TOutput &Output) const override
  {
    const char *Position = Input.data();
    const char *const End = Position + Input.size();
    // Each of the 64 bytes may be a TAB of MaxShortTab spaces; the stores
    // write up to 64 bytes past the cursor.
    constexpr std::ptrdiff_t Room = 65 * MaxShortTab + StepRoom;
    static_assert(Room <= static_cast<std::ptrdiff_t>(TOutput::MinimumCapacity));
    TState State;
    State.Out = Output.Cursor();
    State.LineStart = State.LastNonBlank = State.Out;
    while (Position < End) {
      if (Output.Limit() - State.Out < Room) {
        // The line in work moves whole to the start of the buffer, or to a
        // larger one.
        const std::ptrdiff_t NonBlank = State.LastNonBlank - State.LineStart;
        Output.SetLineStart(State.LineStart);
        State.Out = Output.Grow(State.Out, Room);
        State.LineStart = Output.LineStart();
        State.LastNonBlank = State.LineStart + NonBlank;
      }
      const std::ptrdiff_t Left = End - Position;
      const std::uint64_t Valid = Left >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Left) - 1;
      ConvertBlock(Position, Left, Valid, State);
      Position += 64;
    }
    if (State.AfterLineEnd == 0) {
      // The last line has no line end of its own.
      char *const LineEnd = FUnBlank ? State.LastNonBlank : State.Out;
      LineEnd[0] = '\r';
      LineEnd[1] = '\n';
      State.Out = State.LineStart = LineEnd + 2;
    }
    Output.SetLineStart(State.LineStart);
    Output.EndLine(State.Out);
  }

private:
  // What one block hands to the next.
  struct TState {
    char *Out = nullptr;
    char *LineStart = nullptr;
    // After the last byte of the line in work that is no blank.
    char *LastNonBlank = nullptr;
    // The byte before the block is a line end, or there is none: 0 or 1.
    std::uint64_t AfterLineEnd = 1;
    // Bits 0 and 1: the block's first two bytes are taken by an escape that
    // starts before it (an "=" there starts nothing), or are digits of a
    // complete escape (they go).
    std::uint64_t TakenIn = 0;
    std::uint64_t DroppedIn = 0;
  };

  static std::uint64_t LineEnds(__m512i Bytes) noexcept
  {
    return _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\r')) |
           _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\n'));
  }

  // The value of each byte as a hexadecimal digit, for the bytes that are
  // one (Digits); any value for the others.
  static __m512i DigitValues(__m512i Bytes, std::uint64_t Decimal) noexcept
  {
    const __m512i Letter = _mm512_sub_epi8(_mm512_or_si512(Bytes, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('a' - 10));
    return _mm512_mask_sub_epi8(Letter, Decimal, Bytes, _mm512_set1_epi8('0'));
  }

  // The bytes at At that Valid flags, zeros for the others: a plain load for
  // a whole block, as a masked one waits for the stores before it.
  static __m512i LoadValid(std::uint64_t Valid, const char *At) noexcept
  {
    return Valid == ~std::uint64_t{0} ? _mm512_loadu_si512(At) : _mm512_maskz_loadu_epi8(Valid, At);
  }

  // The bits of the 64 bytes from Offset on that are before the end, Left
  // bytes after the block's start.
  static std::uint64_t ValidFrom(std::ptrdiff_t Offset, std::ptrdiff_t Left) noexcept
  {
    const std::ptrdiff_t Count = Left - Offset;
    return Count >= 64 ? ~std::uint64_t{0} : Count <= 0 ? 0 : (std::uint64_t{1} << Count) - 1;
  }

  // Converts the block at At, of which the bytes Valid flags are before the
  // end, Left bytes from At.
  void ConvertBlock(const char *At, std::ptrdiff_t Left, std::uint64_t Valid, TState &State) const
  {
    const __m512i Bytes = LoadValid(Valid, At);
    const std::uint64_t Ends = LineEnds(Bytes) & Valid;
    std::uint64_t Tabs = _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('\t'));
    __m512i Decoded = Bytes;
    std::uint64_t Dropped = State.DroppedIn;
    if (FUnWeb) {
      const std::uint64_t Equals = _mm512_cmpeq_epi8_mask(Bytes, _mm512_set1_epi8('=')) & Valid;
      if ((Equals | State.TakenIn | State.DroppedIn) != 0) {
        // The byte after each byte, and the one after that.
        const std::uint64_t Valid1 = ValidFrom(1, Left);
        const std::uint64_t Valid2 = ValidFrom(2, Left);
        const __m512i Next1 = LoadValid(Valid1, At + 1);
        const __m512i Next2 = LoadValid(Valid2, At + 2);
        const std::uint64_t Decimal1 =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(Next1, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
        const std::uint64_t Decimal2 =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(Next2, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
        const auto Hex = [](__m512i Block, std::uint64_t Decimal) {
          const __m512i Letter = _mm512_or_si512(Block, _mm512_set1_epi8(0x20));
          return Decimal | _mm512_cmple_epu8_mask(_mm512_sub_epi8(Letter, _mm512_set1_epi8('a')), _mm512_set1_epi8(5));
        };
        const std::uint64_t Hex1 = Hex(Next1, Decimal1);
        const std::uint64_t Hex2 = Hex(Next2, Decimal2);
        const std::uint64_t NoEnd1 = ~LineEnds(Next1) & Valid1;
        const std::uint64_t NoEnd2 = ~LineEnds(Next2) & Valid2;
        // Which "=" start an escape, in order: each one that starts one
        // takes the byte after it (unless that ends the line) and, after a
        // digit, the one after that.
        std::uint64_t Taken = State.TakenIn;
        std::uint64_t Starts = 0;
        for (std::uint64_t Rest = Equals & ~State.TakenIn; Rest != 0; Rest &= Rest - 1) {
          const std::uint64_t Bit = Rest & (0 - Rest);
          const std::uint64_t Starting = (Taken & Bit) == 0 ? Bit : 0;
          Starts |= Starting;
          Taken |= ((Starting & NoEnd1) << 1) | ((Starting & Hex1 & NoEnd2) << 2);
        }
        const std::uint64_t Complete = Starts & Hex1 & Hex2;
        State.TakenIn = ((Starts >> 63) & (NoEnd1 >> 63)) | ((Starts >> 62) & (Hex1 >> 62) & (NoEnd2 >> 62) & 1) |
                        (((Starts >> 63) & (Hex1 >> 63) & (NoEnd2 >> 63)) << 1);
        Dropped |= (Complete << 1) | (Complete << 2);
        State.DroppedIn = ((Complete >> 63) | (Complete >> 62)) & 1;
        State.DroppedIn |= (Complete >> 63) << 1;
        const __m512i Values = _mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(DigitValues(Next1, Decimal1), 4),
                                                                _mm512_set1_epi8(static_cast<char>(0xF0))),
                                               _mm512_and_si512(DigitValues(Next2, Decimal2), _mm512_set1_epi8(0x0F)));
        Decoded = _mm512_mask_mov_epi8(Bytes, Complete, Values);
        // A decoded TAB expands with UnTab like any other.
        Tabs = _mm512_cmpeq_epi8_mask(Decoded, _mm512_set1_epi8('\t'));
      } else {
        State.TakenIn = State.DroppedIn = 0;
      }
    }
    // Decoded bytes are data: only the raw line ends end lines.
    Tabs &= ~Ends & Valid;
    const std::uint64_t FirstEnds = Ends & ~((Ends << 1) | State.AfterLineEnd);
    Dropped |= Ends & ~FirstEnds;
    State.AfterLineEnd = Valid == ~std::uint64_t{0} ? Ends >> 63 : (Ends >> (63 - std::countl_zero(Valid))) & 1;
    const std::uint64_t Kept = Valid & ~Dropped;
    const std::uint64_t Blanks = _mm512_cmpeq_epi8_mask(Decoded, _mm512_set1_epi8(' ')) |
                                 _mm512_cmpeq_epi8_mask(Decoded, _mm512_set1_epi8('\t'));
    const std::uint64_t TabEvents = FUnTab ? Tabs : 0;
    // Stage 2, over the kept bytes.
    // Kept in a register: a load from memory just stored at another offset
    // would wait for the store.
    const __m512i Compressed = _mm512_maskz_compress_epi8(Kept, Decoded);
    const int Count = std::popcount(Kept);
    const std::uint64_t Events = _pext_u64(TabEvents | FirstEnds, Kept);
    const std::uint64_t EndEvents = _pext_u64(FirstEnds, Kept);
    const std::uint64_t NonBlanks = _pext_u64(~Blanks & ~FirstEnds, Kept);
    char *Out = State.Out;
    char *LineStart = State.LineStart;
    char *LastNonBlank = State.LastNonBlank;
    const __m256i Spaces = _mm256_set1_epi8(' ');
    int Taken = 0; // the kept bytes written so far
    _mm512_storeu_si512(Out, Compressed);
    for (std::uint64_t Rest = Events; Rest != 0; Rest &= Rest - 1) {
      const int Event = std::countr_zero(Rest);
      // The bytes before the event, already stored.
      const std::uint64_t Before = NonBlanks & ((std::uint64_t{1} << Event) - 1) & (~std::uint64_t{0} << Taken);
      char *const At = Out + (Event - Taken);
      const char *const AfterNonBlank = Out + (64 - std::countl_zero(Before)) - Taken;
      LastNonBlank = Before != 0 ? const_cast<char *>(AfterNonBlank) : LastNonBlank;
      const bool LineEnd = ((EndEvents >> Event) & 1) != 0;
      char *const Stripped = FUnBlank ? LastNonBlank : At;
      char *const Target = LineEnd ? Stripped : At;
      std::memcpy(Target, "\r\n", 2);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(LineEnd ? Target + 2 : At), Spaces);
      const std::uint64_t Width = SpacesAt(static_cast<std::uint64_t>(At - LineStart));
      Out = LineEnd ? Target + 2 : At + Width;
      LineStart = LineEnd ? Out : LineStart;
      LastNonBlank = LineEnd ? Out : LastNonBlank;
      Taken = Event + 1;
      // The kept bytes after the event, moved down to the start.
      _mm512_storeu_si512(Out, _mm512_maskz_compress_epi8(~std::uint64_t{0} << Event << 1, Compressed));
    }
    // The kept bytes after the last event (none after one at the block's end).
    const std::uint64_t Tail = Taken == 64 ? 0
                                           : NonBlanks & (~std::uint64_t{0} << Taken) &
                                                 (Count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Count) - 1);
    LastNonBlank = Tail != 0 ? Out + (64 - std::countl_zero(Tail)) - Taken : LastNonBlank;
    State.Out = Out + (Count - Taken);
    State.LineStart = LineStart;
    State.LastNonBlank = LastNonBlank;
  }

  // The number of spaces a TAB at Column expands to.
  std::uint64_t SpacesAt(std::uint64_t Column) const noexcept
  {
    if (FTabPowerOfTwo)
      return FTabSize - (Column & (FTabSize - 1));
    if (Column <= std::numeric_limits<std::uint32_t>::max())
      return FTabSize - static_cast<std::uint32_t>(Column) % static_cast<std::uint32_t>(FTabSize);
    return FTabSize - Column % FTabSize;
  }

  bool FUnWeb;
  bool FUnTab;
  bool FUnBlank;
  std::uint64_t FTabSize;
  bool FTabPowerOfTwo;
};

} // namespace

std::unique_ptr<const TConverterRules> MakeAvx512Rules(const TConversionOptions &Options, bool SplitLines)
{
  if (SplitLines && (Options.UnWeb || Options.UnTab || Options.UnBlank) &&
      (!Options.UnTab || Options.TabSize <= static_cast<std::int32_t>(MaxShortTab)))
    return std::make_unique<const TStagedRules>(Options);
  return std::make_unique<const TKernel<TAvx512Isa>>(Options, SplitLines);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
