#include "Converter.h"

#include "Errors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Returns the first CR or LF in [Begin, End), or End.
const char *FindLineEnd(const char *Begin, const char *End) noexcept
{
#if defined(__SSE2__)
  const __m128i Cr = _mm_set1_epi8('\r');
  const __m128i Lf = _mm_set1_epi8('\n');
  while (End - Begin >= 16) {
    const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Begin));
    const int Mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(Block, Cr), _mm_cmpeq_epi8(Block, Lf)));
    if (Mask != 0)
      return Begin + std::countr_zero(static_cast<unsigned>(Mask));
    Begin += 16;
  }
#endif
  while (Begin != End && !IsLineEnd(*Begin))
    ++Begin;
  return Begin;
}

void CheckOptions(const TConversionOptions &Options)
{
  if (Options.UnTab && Options.TabSize < 1)
    throw EInOutError(ioInvalidInput);
}

namespace {

// The rules of the three line conversions. Each works on raw memory so that
// the line functions, the passes and the fused converter share them.

// The value of each byte as a hexadecimal digit (0-9, A-F, a-f), -1 for the
// other bytes.
constexpr std::array<signed char, 256> HexValues = [] {
  std::array<signed char, 256> Values{};
  Values.fill(-1);
  for (int Digit = 0; Digit < 10; ++Digit)
    Values['0' + Digit] = static_cast<signed char>(Digit);
  for (int Digit = 0; Digit < 6; ++Digit) {
    Values['A' + Digit] = static_cast<signed char>(10 + Digit);
    Values['a' + Digit] = static_cast<signed char>(10 + Digit);
  }
  return Values;
}();

int HexValue(char Byte) noexcept
{
  return HexValues[static_cast<unsigned char>(Byte)];
}

std::uint64_t EffectiveTabSize(std::int32_t TabSize) noexcept
{
  return static_cast<std::uint64_t>(std::max<std::int32_t>(TabSize, 1));
}

bool IsBlank(char Byte) noexcept
{
  return Byte == ' ' || Byte == '\t';
}

// Writes Count spaces at Out, and may write up to 15 more after them.
void FillSpaces(char *Out, std::size_t Count) noexcept
{
  if (Count > 64) {
    std::memset(Out, ' ', Count);
    return;
  }
  char Spaces[16];
  std::memset(Spaces, ' ', sizeof Spaces);
  for (std::size_t Done = 0; Done < Count; Done += 16)
    std::memcpy(Out + Done, Spaces, 16);
}

enum class TUnWebState { Copying, AfterEquals, AfterDigit };

// The block path (TConverter::ConvertBlock) takes TABs of at most MaxShortTab
// spaces. It needs BlockInput bytes of input from the block's start (the
// block, the digits of an escape at its end, and the 16 bytes a copy from
// there loads) and BlockRoom bytes of room: each of the 16 bytes may be a
// TAB, whose spaces are written MaxShortTab at a time.
constexpr std::size_t MaxShortTab = 32;
constexpr std::ptrdiff_t BlockInput = 48;
constexpr std::size_t BlockRoom = 17 * MaxShortTab + StepRoom;
static_assert(BlockRoom <= TOutput::MinimumCapacity);

} // namespace

// The three line conversions, fused, and the split into lines: the one place
// where their rules live. Each byte of a line goes once through the escape
// decoder (UnWeb), what it gives through the TAB expansion (UnTab), and the
// line's end is stripped of blanks (UnBlank) before the line end is added.
// The bytes that need no rule are copied 16 at a time; the line ends are
// found in the same scan.
class TConverter::TRules {
public:
  // SplitLines: every CR and LF ends a line, runs of them give no line, and
  // every line gets CR LF; otherwise the input is one line of any bytes and
  // gets no line end (the line functions).
  TRules(const TConversionOptions &Options, bool SplitLines)
      : FOptions(Options), FTabSize(EffectiveTabSize(Options.TabSize)), FSplitLines(SplitLines)
  {
    if (std::has_single_bit(FTabSize))
      FTabMask64 = FTabSize - 1;
    FShortTabs = !Options.UnTab || (std::has_single_bit(FTabSize) && FTabSize <= MaxShortTab);
    if (Options.UnWeb) {
      FSpecial[static_cast<unsigned char>('=')] = true;
      FEqualsMask = 0xFFFF;
    }
    if (Options.UnTab) {
      FSpecial[static_cast<unsigned char>('\t')] = true;
      FTabMask = 0xFFFF;
    }
    if (SplitLines) {
      FSpecial[static_cast<unsigned char>('\r')] = FSpecial[static_cast<unsigned char>('\n')] = true;
      FLineEndMask = 0xFFFF;
    }
  }

  // Converts all of Input into Output, which holds each line whole until it
  // ends. Throws std::bad_alloc or EOutOfMemory when Output cannot grow, and
  // what Output's sink throws.
  void Run(std::string_view Input, TOutput &Output) const
  {
    const char *Position = Input.data();
    const char *const End = Position + Input.size();
    if (FSplitLines) {
      while (Position != End && IsLineEnd(*Position))
        ++Position;
      if (Position == End)
        return;
    }
    Output.BeginLine(StepRoom);
    char *Out = Output.Cursor();
#if defined(__SSE2__)
    const __m128i Equals = _mm_set1_epi8('=');
    const __m128i Tab = _mm_set1_epi8('\t');
    const __m128i Cr = _mm_set1_epi8('\r');
    const __m128i Lf = _mm_set1_epi8('\n');
#endif
    for (;;) {
      Out = Output.Grow(Out, StepRoom);
#if defined(__SSE2__)
      if (FShortTabs && End - Position >= BlockInput) {
        Out = Output.Grow(Out, BlockRoom);
        const TBlockEnd BlockEnd = ConvertBlock(Position, End, Out, Output);
        if (BlockEnd == TBlockEnd::Done)
          continue;
        if (BlockEnd == TBlockEnd::Finished)
          return;
      } else if (End - Position >= 16) {
        // Copied whole; the cursor moves only over the bytes that need no rule.
        const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), Block);
        const unsigned Mask = (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, Equals))) & FEqualsMask) |
                              (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, Tab))) & FTabMask) |
                              (static_cast<unsigned>(_mm_movemask_epi8(
                                   _mm_or_si128(_mm_cmpeq_epi8(Block, Cr), _mm_cmpeq_epi8(Block, Lf)))) &
                               FLineEndMask);
        if (Mask == 0) {
          Position += 16;
          Out += 16;
          continue;
        }
        const int Plain = std::countr_zero(Mask);
        Position += Plain;
        Out += Plain;
      } else
#endif
          if (Position == End) {
        break;
      } else if (!FSpecial[static_cast<unsigned char>(*Position)]) {
        *Out++ = *Position++;
        continue;
      }
      // A byte that needs a rule: a TAB only when UnTab, "=" only when UnWeb,
      // CR and LF only when lines are split.
      const char Byte = *Position;
      if (Byte == '\t') {
        ++Position;
        Out = PutTab(Out, Output);
      } else if (Byte == '=') {
        if (End - Position >= 3 && HexValue(Position[1]) >= 0 && HexValue(Position[2]) >= 0) {
          // A complete escape, the common case, taken in one step through
          // AfterEquals and AfterDigit back to Copying.
          const char Decoded = static_cast<char>(HexValue(Position[1]) * 16 + HexValue(Position[2]));
          Position += 3;
          Out = Put(Decoded, Out, Output);
        } else {
          Position = BrokenEscape(Position + 1, End, Out, Output);
        }
      } else {
        Out = EndLine(Out, Output);
        while (Position != End && IsLineEnd(*Position))
          ++Position;
        if (Position == End)
          return;
        Output.BeginLine(StepRoom);
        Out = Output.Cursor();
      }
    }
    EndLine(Out, Output);
  }

private:
#if defined(__SSE2__)
  // The flags of the bytes of Block that are hexadecimal digits.
  static unsigned HexDigits(__m128i Block) noexcept
  {
    const __m128i Letter = _mm_or_si128(Block, _mm_set1_epi8(0x20));
    const __m128i Digit =
        _mm_and_si128(_mm_cmpgt_epi8(Block, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(Block, _mm_set1_epi8('9' + 1)));
    const __m128i Hex =
        _mm_and_si128(_mm_cmpgt_epi8(Letter, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(Letter, _mm_set1_epi8('f' + 1)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(Digit, Hex)));
  }

  enum class TBlockEnd {
    Done,      // the block is converted; Position is after it
    NeedsRule, // Position is at a byte the general path must take
    Finished   // the input ended with a line end, which is written
  };

  // Converts the 16 bytes at Position with the rules of Run, taking every
  // byte that needs a rule from the flags of one scan, so that finding the
  // next one waits for nothing the last one did. Leaves to Run broken
  // escapes and escapes that give a TAB to expand.
  TBlockEnd ConvertBlock(const char *&Position, const char *End, char *&Out, TOutput &Output) const
  {
    const char *const Base = Position;
    const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Base));
    const auto Flags = [&](char Byte) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, _mm_set1_epi8(Byte))));
    };
    const unsigned Tabs = Flags('\t') & FTabMask;
    const unsigned Equals = Flags('=') & FEqualsMask;
    const unsigned LineEnds = (Flags('\r') | Flags('\n')) & FLineEndMask;
    const unsigned Special = Tabs | Equals | LineEnds;
    if (Special == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), Block);
      Position += 16;
      Out += 16;
      return TBlockEnd::Done;
    }
    const unsigned Escapes = Equals == 0
                                 ? 0
                                 : Equals & HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Base + 1))) &
                                       HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Base + 2)));
    const unsigned TabsAndEscapes = Tabs | Escapes;
    unsigned Pending = Special;
    do {
      const char *const Next = Base + std::countr_zero(Pending);
      // The plain bytes before it, fewer than 16.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position)));
      Out += Next - Position;
      Position = Next;
      const unsigned Bit = 1u << (Next - Base);
      if ((TabsAndEscapes & Bit) != 0) {
        // A TAB or a complete escape, the bulk of the work, without a branch
        // between them: which comes next is as good as random.
        const bool Tab = (Tabs & Bit) != 0;
        const char Decoded = static_cast<char>(HexValue(Position[1]) * 16 + HexValue(Position[2]));
        if (!Tab && Decoded == '\t' && FOptions.UnTab)
          return TBlockEnd::NeedsRule;
        const std::uint64_t Spaces = FTabSize - (static_cast<std::uint64_t>(Out - Output.LineStart()) & FTabMask64);
        FillSpaces(Out, MaxShortTab);
        *Out = Tab ? ' ' : Decoded;
        Out += Tab ? Spaces : 1;
        Position += Tab ? 1 : 3;
      } else if ((LineEnds & Bit) != 0) {
        Out = EndLine(Out, Output);
        do
          ++Position;
        while (Position != End && IsLineEnd(*Position));
        if (Position == End)
          return TBlockEnd::Finished;
        Output.BeginLine(0);
      } else {
        // A broken escape.
        return TBlockEnd::NeedsRule;
      }
      if (Position - Base >= 16)
        return TBlockEnd::Done;
      Pending = Special & (~0u << (Position - Base));
    } while (Pending != 0);
    const std::ptrdiff_t Rest = Base + 16 - Position;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position)));
    Out += Rest;
    Position += Rest;
    return TBlockEnd::Done;
  }
#endif

  bool InLine(const char *Position, const char *End) const noexcept
  {
    return Position != End && !(FSplitLines && IsLineEnd(*Position));
  }

  // Puts the spaces of a TAB at Out, and returns the cursor after them.
  char *PutTab(char *Out, TOutput &Output) const
  {
    const std::uint64_t Spaces = SpacesAt(static_cast<std::uint64_t>(Out - Output.LineStart()));
    if (Spaces > std::numeric_limits<std::size_t>::max() / 4)
      throw std::bad_alloc();
    Out = Output.Grow(Out, static_cast<std::size_t>(Spaces) + StepRoom);
    FillSpaces(Out, static_cast<std::size_t>(Spaces));
    return Out + Spaces;
  }

  // Puts a byte the decoder gives: a TAB expands when UnTab is on.
  char *Put(char Byte, char *Out, TOutput &Output) const
  {
    if (Byte == '\t' && FOptions.UnTab)
      return PutTab(Out, Output);
    *Out = Byte;
    return Out + 1;
  }

  // The escape decoder after an "=" that starts no complete escape, from
  // Position (the byte after it) until it is back in Copying or the line
  // ends. Returns where the bytes that need no decoding go on.
  const char *BrokenEscape(const char *Position, const char *End, char *&Out, TOutput &Output) const
  {
    TUnWebState State = TUnWebState::AfterEquals;
    char HeldDigit = 0;
    while (State != TUnWebState::Copying && InLine(Position, End)) {
      const char Byte = *Position++;
      if (State == TUnWebState::AfterEquals) {
        if (HexValue(Byte) >= 0) {
          HeldDigit = Byte;
          State = TUnWebState::AfterDigit;
        } else {
          Out = Put('=', Out, Output);
          Out = Put(Byte, Out, Output);
          State = TUnWebState::Copying;
        }
      } else {
        if (HexValue(Byte) >= 0) {
          Out = Put(static_cast<char>(HexValue(HeldDigit) * 16 + HexValue(Byte)), Out, Output);
        } else {
          Out = Put('=', Out, Output);
          Out = Put(HeldDigit, Out, Output);
          Out = Put(Byte, Out, Output);
        }
        State = TUnWebState::Copying;
      }
    }
    if (State == TUnWebState::AfterEquals) {
      Out = Put('=', Out, Output);
    } else if (State == TUnWebState::AfterDigit) {
      Out = Put('=', Out, Output);
      Out = Put(HeldDigit, Out, Output);
    }
    return Position;
  }

  // Ends the line in work at Out: strips its trailing blanks with UnBlank,
  // adds the line end, and returns the cursor after it.
  char *EndLine(char *Out, TOutput &Output) const noexcept
  {
    if (FOptions.UnBlank) {
      // Byte by byte: the bytes were just written, and a wide load across
      // several recent writes stalls.
      while (Out != Output.LineStart() && IsBlank(Out[-1]))
        --Out;
    }
    if (FSplitLines) {
      Out[0] = '\r';
      Out[1] = '\n';
      Out += 2;
    }
    Output.EndLine(Out);
    return Out;
  }

  // The number of spaces a TAB at Column expands to.
  std::uint64_t SpacesAt(std::uint64_t Column) const noexcept
  {
    if (FTabMask64 != 0)
      return FTabSize - (Column & FTabMask64);
    if (Column <= std::numeric_limits<std::uint32_t>::max())
      return FTabSize - static_cast<std::uint32_t>(Column) % static_cast<std::uint32_t>(FTabSize);
    return FTabSize - Column % FTabSize;
  }

  TConversionOptions FOptions;
  std::uint64_t FTabSize;
  // TabSize - 1 when the tab size is a power of two, for a cheap remainder.
  std::uint64_t FTabMask64 = 0;
  // No TAB takes more than MaxShortTab spaces, and the remainder of a TAB's
  // column is a mask: the block path may be taken.
  bool FShortTabs = false;
  bool FSplitLines;
  bool FSpecial[256] = {};
  unsigned FEqualsMask = 0;
  unsigned FTabMask = 0;
  unsigned FLineEndMask = 0;
};

TConverter::TConverter(const TConversionOptions &Options, bool SplitLines)
    : FRules(std::make_unique<const TRules>(Options, SplitLines))
{
}

TConverter::~TConverter() = default;

void TConverter::Run(std::string_view Input, TOutput &Output) const
{
  FRules->Run(Input, Output);
}

bool HasNoOption(const TConversionOptions &Options) noexcept
{
  return !Options.UnWeb && !Options.UnTab && !Options.UnBlank;
}

// The length of Input converted with no option: every byte but CR and LF,
// and CR LF for every line (a byte other than CR and LF at the start or after
// a CR or LF starts one).
std::uint64_t PlainLength(std::string_view Input) noexcept
{
  std::uint64_t Length = 0;
  const char *Position = Input.data();
  const char *const End = Position + Input.size();
  bool AfterLineEnd = true;
#if defined(__SSE2__)
  // Each byte's share of the length, summed bytewise: 0 for a CR or LF, 3 for
  // the first byte of a line (its CR LF counted with it), 1 for the others.
  // The bytewise sums are added up before they can overflow (85 * 3 = 255);
  // the baseline processor has no population count.
  const __m128i Cr = _mm_set1_epi8('\r');
  const __m128i Lf = _mm_set1_epi8('\n');
  const __m128i One = _mm_set1_epi8(1);
  const __m128i Two = _mm_set1_epi8(2);
  // The line-end flags of the block before, whose last byte decides whether
  // the block's first byte starts a line; "before the input" is a line end.
  __m128i PreviousEnds = _mm_set1_epi8(-1);
  while (End - Position >= 16) {
    const std::size_t Blocks = std::min<std::size_t>(static_cast<std::size_t>(End - Position) / 16, 85);
    __m128i Shares = _mm_setzero_si128();
    for (std::size_t Block = 0; Block < Blocks; ++Block, Position += 16) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
      const __m128i Ends = _mm_or_si128(_mm_cmpeq_epi8(Bytes, Cr), _mm_cmpeq_epi8(Bytes, Lf));
      const __m128i EndsBefore = _mm_or_si128(_mm_slli_si128(Ends, 1), _mm_srli_si128(PreviousEnds, 15));
      const __m128i Starts = _mm_andnot_si128(Ends, EndsBefore);
      Shares = _mm_add_epi8(Shares, _mm_add_epi8(_mm_add_epi8(One, Ends), _mm_and_si128(Starts, Two)));
      PreviousEnds = Ends;
    }
    const __m128i Sums = _mm_sad_epu8(Shares, _mm_setzero_si128());
    Length += static_cast<std::uint64_t>(_mm_cvtsi128_si32(Sums)) +
              static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(Sums, 8)));
  }
  AfterLineEnd = (_mm_movemask_epi8(PreviousEnds) & 0x8000) != 0;
#endif
  for (; Position != End; ++Position) {
    const bool LineEnd = IsLineEnd(*Position);
    if (!LineEnd)
      Length += AfterLineEnd ? 3 : 1;
    AfterLineEnd = LineEnd;
  }
  return Length;
}
