// The converter's AVX2 path: with options lines split, a conversion in two
// stages by masks as on the AVX-512 path (TStagedAvx2Rules); for the rest the
// rules of ConverterKernel.h over blocks of 32 bytes.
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

// The conversion with options, lines split, in the two stages of the AVX-512
// path (TStagedRules there): the first stage by masks, the second with one
// branch-free step per TAB or line end, the first stage one block ahead. Here
// the kept bytes are gathered by a shuffle per 8 bytes into a buffer of the
// block, from which the second stage loads them. TABs take at most
// MaxShortTab spaces (a larger tab size takes TKernel).
template <bool UnWeb, bool UnTab, bool UnBlank> class TStagedAvx2Rules final : public TConverterRules {
public:
  explicit TStagedAvx2Rules(std::int32_t TabSize) : FTabSize(std::max<std::int32_t>(TabSize, 1))
  {
    for (std::size_t Distance = 0; Distance < FRemainders.size(); ++Distance)
      FRemainders[Distance] = static_cast<std::uint8_t>(Distance % static_cast<std::size_t>(FTabSize));
  }

  void Run(std::string_view Input, TOutput &Output) const override
  {
    const char *Position = Input.data();
    const char *const End = Position + Input.size();
    TState State;
    State.Out = State.LastNonBlank = Output.Cursor();
    TCarry Carry;
    // The kept bytes of the block in work and of the one after it, and room
    // for the loads of the second stage after them.
    char Stages[2][2 * 64 + 32] = {};
    int Stage = 0;
    // Whole blocks, whose escapes may look at the two bytes after them; the
    // first stage runs one block ahead of the second.
    while (End - Position >= 64 + 2) {
      MakeRoom(State, Output);
      // The blocks that surely fit, in a loop without a call, so that the
      // constants stay in registers.
      std::ptrdiff_t Blocks = std::min((End - Position - 2) / 64, (Output.Limit() - State.Out) / Room);
      TBlock Current = FindEvents(Position, ~std::uint64_t{0}, Carry, Stages[Stage]);
      Stage ^= 1;
      Position += 64;
      for (; Blocks > 1; --Blocks) {
        const TBlock Next = FindEvents(Position, ~std::uint64_t{0}, Carry, Stages[Stage]);
        Stage ^= 1;
        Position += 64;
        WriteBlock(Current, State);
        Current = Next;
      }
      WriteBlock(Current, State);
    }
    // Always some bytes left but for an empty input.
    if (Position != End) {
      // The last 65 bytes at most, from a copy followed by zeros: a zero is
      // no digit, and the bytes after the input are left out by their mask.
      char Tail[3 * 64] = {};
      const auto Left = static_cast<std::size_t>(End - Position);
      std::memcpy(Tail, Position, Left);
      for (std::size_t Offset = 0; Offset < Left; Offset += 64) {
        MakeRoom(State, Output);
        const std::size_t Count = std::min<std::size_t>(64, Left - Offset);
        WriteBlock(FindEvents(Tail + Offset, Count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Count) - 1, Carry,
                              Stages[0]),
                   State);
      }
      if (!IsLineEnd(End[-1])) {
        // The last line has no line end of its own.
        char *const LineEnd = UnBlank ? State.LastNonBlank : State.Out;
        LineEnd[0] = '\r';
        LineEnd[1] = '\n';
        State.Out = State.LastNonBlank = LineEnd + 2;
      }
    }
    Output.SetLineStart(State.Out);
    Output.EndLine(State.Out);
  }

private:
  // The room one block may take: each of its bytes may be a TAB of
  // MaxShortTab spaces, and the stores write up to 64 bytes past the cursor.
  static constexpr std::ptrdiff_t Room = 65 * MaxShortTab + StepRoom;
  static_assert(Room <= static_cast<std::ptrdiff_t>(TOutput::MinimumCapacity));

  // What the second stage of one block hands to the next.
  struct TState {
    char *Out = nullptr;
    // After the last byte of the line in work that is no blank, or after the
    // line end before it.
    char *LastNonBlank = nullptr;
    // The column of the next byte, modulo the tab size.
    std::uint64_t Column = 0;
  };

  // What the first stage of one block hands to the next.
  struct TCarry {
    // The byte before the block is a line end, or there is none: 0 or 1.
    std::uint64_t AfterLineEnd = 1;
    // The "=" of the block before that start an escape (bits 62 and 63 count).
    std::uint64_t Starts = 0;
    // The last byte of the block before is a hexadecimal digit: 0 or 1.
    std::uint64_t LastHex = 0;
    // Bits 0 and 1: the block's first two bytes are digits of an escape that
    // starts in the block before.
    std::uint64_t Digits = 0;
  };

  // A block after the first stage: its output bytes but for the events'
  // spaces and LFs, in order (Count of them), and among them the TABs and
  // line ends (Events), the line ends, and the bytes that are no blank.
  struct TBlock {
    const char *Kept;
    std::int64_t Count;
    std::uint64_t Events;
    std::uint64_t Ends;
    std::uint64_t NonBlanks;
    // The block's first line end comes before any byte that is no blank: its
    // output starts after the last such byte of an earlier block. 0 or 1.
    std::uint64_t GoesBack;
  };

  // Makes sure the next block has its room, keeping whole the output from
  // the last byte that is no blank on, which a line end may take back.
  static void MakeRoom(TState &State, TOutput &Output)
  {
    if (Output.Limit() - State.Out >= Room) [[likely]]
      return;
    char *const From = UnBlank ? State.LastNonBlank : State.Out;
    const std::ptrdiff_t Written = State.Out - From;
    Output.SetLineStart(From);
    State.Out = Output.Grow(State.Out, Room);
    State.LastNonBlank = State.Out - Written;
  }

  static std::uint64_t Flags(__m256i Low, __m256i High, char Byte) noexcept
  {
    const __m256i Wanted = _mm256_set1_epi8(Byte);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(Low, Wanted))) |
           (std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(High, Wanted)))} << 32);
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

  // The "=" (Equals) that start an escape, where some may be taken by an
  // escape that starts just before them (Chained): each in order starts one
  // unless the "=" before it did, or the one two bytes before it did and the
  // byte between is a digit. Rare: "==" and the like.
  [[gnu::always_inline]] static std::uint64_t ResolveChains(std::uint64_t Equals, std::uint64_t Chained,
                                                            std::uint64_t HexBefore,
                                                            std::uint64_t StartsBefore) noexcept
  {
    std::uint64_t Starts = Equals & ~Chained;
    for (; Chained != 0; Chained &= Chained - 1) {
      const std::uint64_t Bit = Chained & (0 - Chained);
      const std::uint64_t Taken =
          (Starts << 1) | (StartsBefore >> 63) | (((Starts << 2) | (StartsBefore >> 62)) & HexBefore);
      if ((Taken & Bit) == 0)
        Starts |= Bit;
    }
    return Starts;
  }

  // The first stage of the 64 bytes at At, of which those Valid flags are
  // input; the two bytes after them can be loaded.
  [[gnu::always_inline]] static TBlock FindEvents(const char *At, std::uint64_t Valid, TCarry &Carry, char *Stage)
  {
    const __m256i Low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(At));
    const __m256i High = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(At + 32));
    const std::uint64_t Ends = (Flags(Low, High, '\r') | Flags(Low, High, '\n')) & Valid;
    const std::uint64_t FirstEnds = Ends & ~((Ends << 1) | Carry.AfterLineEnd);
    Carry.AfterLineEnd = Ends >> 63;
    // The digits of complete escapes, which go.
    std::uint64_t Digits = 0;
    __m256i DecodedLow = Low;
    __m256i DecodedHigh = High;
    if constexpr (UnWeb) {
      const std::uint64_t Equals = Flags(Low, High, '=');
      if ((Equals | Carry.Digits) != 0) {
        const auto Load = [At](std::ptrdiff_t Offset) {
          return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(At + Offset));
        };
        const __m256i Next1Low = Load(1);
        const __m256i Next1High = Load(33);
        const __m256i Next2Low = Load(2);
        const __m256i Next2High = Load(34);
        // The digits two bytes on, and one byte on from them.
        const std::uint64_t Hex2 = TAvx2Isa::HexDigits(Next2Low) | (TAvx2Isa::HexDigits(Next2High) << 32);
        const std::uint64_t Hex1 = (Hex2 << 1) | static_cast<std::uint64_t>(HexValue(At[1]) >= 0);
        // The "=" that an "=" one or two bytes before may take; which it
        // does is rare enough to be worked out one by one.
        const std::uint64_t Chained =
            Equals & ((Equals << 1) | (Equals << 2) | (Carry.Starts >> 62) | (Carry.Starts >> 63));
        std::uint64_t Starts = Equals;
        if (Chained != 0) [[unlikely]]
          Starts = ResolveChains(Equals, Chained,
                                 ((TAvx2Isa::HexDigits(Low) | (TAvx2Isa::HexDigits(High) << 32)) << 1) | Carry.LastHex,
                                 Carry.Starts);
        const std::uint64_t Complete = Starts & Hex1 & Hex2;
        Digits = (Complete << 1) | (Complete << 2) | Carry.Digits;
        Carry.Digits = (Complete >> 62) | (Complete >> 63);
        Carry.Starts = Starts;
        Carry.LastHex = (Hex2 >> 61) & 1;
        // The high digit's value stays in its byte when shifted in 16 bits.
        const __m256i ValuesLow = _mm256_or_si256(_mm256_slli_epi16(DigitValues(Next1Low), 4), DigitValues(Next2Low));
        const __m256i ValuesHigh =
            _mm256_or_si256(_mm256_slli_epi16(DigitValues(Next1High), 4), DigitValues(Next2High));
        DecodedLow = _mm256_blendv_epi8(Low, ValuesLow, MaskBytes(static_cast<std::uint32_t>(Complete)));
        DecodedHigh = _mm256_blendv_epi8(High, ValuesHigh, MaskBytes(static_cast<std::uint32_t>(Complete >> 32)));
      } else {
        Carry.Starts = Carry.LastHex = 0;
      }
    }
    std::uint64_t Kept = Valid & ~(Digits | (Ends & ~FirstEnds));
    const std::uint64_t Tabs = Flags(DecodedLow, DecodedHigh, '\t');
    std::uint64_t Blanks = 0;
    std::uint64_t GoesBack = 0;
    if constexpr (UnBlank) {
      // The runs of blanks that a line end follows go (see the AVX-512 path).
      Blanks = (Tabs | Flags(DecodedLow, DecodedHigh, ' ')) & Kept;
      const std::uint64_t Runs = Blanks | Digits;
      const std::uint64_t RunStarts = Runs & ~(Runs << 1);
      const std::uint64_t After = (Runs + RunStarts) & ~Runs;
      const std::uint64_t Bounds = RunStarts | After;
      const std::uint64_t EndedAfter = After & FirstEnds;
      const std::uint64_t Trailing = EndedAfter - _pdep_u64(_pext_u64(EndedAfter, Bounds) >> 1, Bounds);
      Kept &= ~Trailing;
      const std::uint64_t Stops = Kept & ~Blanks;
      GoesBack = static_cast<std::uint64_t>((Stops & (0 - Stops) & FirstEnds) != 0);
    }
    // The kept bytes, 8 at a time through a shuffle that the 8 bits of
    // each choose.
    char Decoded[64];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(Decoded), DecodedLow);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(Decoded + 32), DecodedHigh);
    char *Into = Stage;
    for (int Group = 0; Group < 8; ++Group) {
      const auto Bits = static_cast<unsigned>((Kept >> (8 * Group)) & 0xFF);
      const __m128i Bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(Decoded + 8 * Group));
      _mm_storel_epi64(
          reinterpret_cast<__m128i *>(Into),
          _mm_shuffle_epi8(Bytes, _mm_loadl_epi64(reinterpret_cast<const __m128i *>(&KeptShuffles[Bits]))));
      Into += std::popcount(Bits);
    }
    TBlock Block;
    Block.Kept = Stage;
    Block.Count = std::popcount(Kept);
    // The TABs and line ends among the bytes kept; a decoded CR or LF is data.
    Block.Ends = _pext_u64(FirstEnds, Kept);
    Block.Events = UnTab ? Block.Ends | _pext_u64(Tabs, Kept) : Block.Ends;
    Block.NonBlanks = UnBlank ? _pext_u64(~Blanks, Kept) : 0;
    Block.GoesBack = GoesBack;
    return Block;
  }

  // Copies 64 kept bytes.
  static void CopyKept(char *To, const char *From) noexcept
  {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(To), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(From)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(To + 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(From + 32)));
  }

  // The second stage: writes a block at the cursor.
  [[gnu::always_inline]] void WriteBlock(const TBlock &Block, TState &State) const
  {
    char *Out = State.Out;
    if constexpr (UnBlank) {
      const std::uintptr_t Back = 0 - static_cast<std::uintptr_t>(Block.GoesBack);
      Out = reinterpret_cast<char *>((reinterpret_cast<std::uintptr_t>(State.LastNonBlank) & Back) |
                                     (reinterpret_cast<std::uintptr_t>(Out) & ~Back));
    }
    const char *const Compressed = Block.Kept;
    const std::int64_t Count = Block.Count;
    const std::uint64_t Events = Block.Events;
    const std::uint64_t KeptEnds = Block.Ends;
    CopyKept(Out, Compressed);
    if (Events == 0) {
      if constexpr (UnBlank) {
        if (Block.NonBlanks != 0)
          State.LastNonBlank = Out + (64 - std::countl_zero(Block.NonBlanks));
      }
      if constexpr (UnTab)
        State.Column = FRemainders[static_cast<std::size_t>(State.Column) + static_cast<std::size_t>(Count)];
      State.Out = Out + Count;
      return;
    }
    // Offsets from Out, chosen by masks: a branch on the kind of each event
    // would be mispredicted at random.
    std::int64_t Base = 0; // where the kept byte of each index goes, until the next event
    // Base after each event, for the last byte that is no blank.
    std::int64_t Bases[65];
    Bases[0] = 0;
    std::size_t Done = 0;
    // The index of the last TAB or line end, as if the block's first byte
    // followed one at the column it has.
    std::int64_t Anchor = -1 - static_cast<std::int64_t>(State.Column);
    const __m256i Spaces = _mm256_set1_epi8(' ');
    for (std::uint64_t Rest = Events; Rest != 0; Rest &= Rest - 1) {
      const auto Event = static_cast<std::int64_t>(std::countr_zero(Rest));
      const std::int64_t EventAt = Base + Event;
      // A TAB's spaces overwrite the CR LF stored at its place; a line end's
      // spaces are overwritten by the bytes after it.
      std::memcpy(Out + EventAt, "\r\n", 2);
      std::int64_t Next = EventAt + 2;
      if constexpr (UnTab) {
        const std::int64_t IsEnd = -static_cast<std::int64_t>((KeptEnds >> Event) & 1);
        const std::int64_t Width = FTabSize - FRemainders[static_cast<std::size_t>(Event - Anchor - 1)];
        Anchor = Event;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(Out + EventAt + (IsEnd & 2)), Spaces);
        Next = EventAt + ((IsEnd & 2) | (Width & ~IsEnd));
      }
      // The kept bytes after the event, from Next on.
      Base = Next - (Event + 1);
      CopyKept(Out + Next, Compressed + Event + 1);
      if constexpr (UnBlank)
        Bases[++Done] = Base;
    }
    if constexpr (UnBlank) {
      // After the last byte that is no blank, or the last line end.
      const std::uint64_t Stops = Block.NonBlanks;
      if (Stops != 0) {
        const int Last = 63 - std::countl_zero(Stops);
        const int EventsUpTo = std::popcount(Events & _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(Last + 1)));
        State.LastNonBlank = Out + Bases[EventsUpTo] + Last + 1;
      }
    }
    if constexpr (UnTab)
      State.Column = FRemainders[static_cast<std::size_t>(Count - 1 - Anchor)];
    State.Out = Out + Base + Count;
  }

  std::int64_t FTabSize;
  // Each distance from 0 to 127 modulo the tab size.
  std::array<std::uint8_t, 128> FRemainders{};
};

template <bool UnWeb> std::unique_ptr<const TConverterRules> MakeStagedRules(const TConversionOptions &Options)
{
  if (Options.UnTab)
    return std::make_unique<const TStagedAvx2Rules<UnWeb, true, false>>(Options.TabSize);
  return std::make_unique<const TStagedAvx2Rules<UnWeb, false, false>>(Options.TabSize);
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
