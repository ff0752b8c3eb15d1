#include "Conversion.h"

#include "Errors.h"
#include "FileIO.h"
#include "SideBySide.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The rules of the three line conversions. Each works on raw memory so that
// the line functions, the passes and the fused converter share them.

bool IsLineEnd(char Byte) noexcept
{
  return Byte == '\r' || Byte == '\n';
}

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

// Calls Action with every line of Bytes, in order: the longest runs of bytes
// other than CR and LF. Runs of CR and LF yield nothing.
template <class TAction> void ForEachLine(std::string_view Bytes, TAction &&Action)
{
  const char *Position = Bytes.data();
  const char *const End = Position + Bytes.size();
  for (;;) {
    while (Position != End && IsLineEnd(*Position))
      ++Position;
    if (Position == End)
      return;
    const char *const LineEnd = FindLineEnd(Position, End);
    Action(std::string_view(Position, static_cast<std::size_t>(LineEnd - Position)));
    Position = LineEnd;
  }
}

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

void CheckOptions(const TConversionOptions &Options)
{
  if (Options.UnTab && Options.TabSize < 1)
    throw EInOutError(ioInvalidInput);
}

// The output of a conversion: one buffer, handed to a sink whenever the next
// line does not fit. A line is always whole in the buffer while it is made
// (UnBlank may take back its last bytes, and a TAB's column counts from its
// start); the buffer only grows when a line needs more room than it has,
// which the measuring run finds, so that the writing run never needs to.
class TOutput {
public:
  using TSink = std::function<void(std::string_view)>;

  // Room for the longest line the line converter can ask for, and for the
  // room of a block (BlockRoom).
  static constexpr std::size_t MinimumCapacity = 1024;

  TOutput(std::size_t Capacity, TSink Sink) : FBlock(std::max(Capacity, MinimumCapacity)), FSink(std::move(Sink))
  {
    FLineStart = FCursor = FBlock.data();
    FLimit = FCursor + FBlock.capacity();
  }

  // Starts a line that needs Room bytes for now.
  void BeginLine(std::size_t Room)
  {
    FLineStart = FCursor;
    if (Room > static_cast<std::size_t>(FLimit - FCursor))
      MakeRoom(FCursor, Room);
  }

  // Makes room for Extra more bytes after Cursor in the line in work, and
  // returns where the line's cursor now is.
  char *Grow(char *Cursor, std::size_t Extra)
  {
    if (Extra <= static_cast<std::size_t>(FLimit - Cursor)) [[likely]]
      return Cursor;
    return MakeRoom(Cursor, Extra);
  }

  // Hands over everything up to Cursor, lines whole or not, and returns the
  // start of the emptied buffer. For output that is never taken back.
  char *Spill(char *Cursor)
  {
    HandOver(Cursor);
    FLineStart = FCursor = FBlock.data();
    return FCursor;
  }

  char *LineStart() const noexcept { return FLineStart; }
  char *Cursor() const noexcept { return FCursor; }
  char *Limit() const noexcept { return FLimit; }
  void EndLine(char *End) noexcept { FCursor = End; }

  // Hands the rest of the output to the sink.
  void Flush() { Spill(FCursor); }

  std::size_t Capacity() const noexcept { return FBlock.capacity(); }

private:
  void HandOver(const char *End)
  {
    if (End != FBlock.data())
      FSink(std::string_view(FBlock.data(), static_cast<std::size_t>(End - FBlock.data())));
  }

  // Hands over the lines before the one in work, moves that line (Cursor -
  // LineStart bytes so far) to the start of the buffer, and makes sure Extra
  // more bytes fit after it.
  char *MakeRoom(char *Cursor, std::size_t Extra)
  {
    const auto Written = static_cast<std::size_t>(Cursor - FLineStart);
    if (Extra > std::numeric_limits<std::size_t>::max() / 2 - Written)
      throw std::bad_alloc();
    HandOver(FLineStart);
    if (Written + Extra > FBlock.capacity()) {
      // Doubled at least: a line of many TABs grows it again and again.
      TMemoryBlock Larger(std::max(Written + Extra, FBlock.capacity() / 2 * 4));
      std::memcpy(Larger.data(), FLineStart, Written);
      FBlock = std::move(Larger);
      FLimit = FBlock.data() + FBlock.capacity();
    } else {
      std::memmove(FBlock.data(), FLineStart, Written);
    }
    FLineStart = FBlock.data();
    FCursor = FLineStart;
    return FLineStart + Written;
  }

  TMemoryBlock FBlock;
  TSink FSink;
  char *FLineStart;
  char *FCursor;
  char *FLimit;
};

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

// The room the converter keeps free after its cursor: a block of 16 bytes,
// the bytes of a broken escape and a line end.
constexpr std::size_t StepRoom = 64;

// The block path (TConverter::ConvertBlock) takes TABs of at most MaxShortTab
// spaces. It needs BlockInput bytes of input from the block's start (the
// block, the digits of an escape at its end, and the 16 bytes a copy from
// there loads) and BlockRoom bytes of room: each of the 16 bytes may be a
// TAB, whose spaces are written MaxShortTab at a time.
constexpr std::size_t MaxShortTab = 32;
constexpr std::ptrdiff_t BlockInput = 48;
constexpr std::size_t BlockRoom = 17 * MaxShortTab + StepRoom;
static_assert(BlockRoom <= TOutput::MinimumCapacity);

// The three line conversions, fused, and the split into lines: the one place
// where their rules live. Each byte of a line goes once through the escape
// decoder (UnWeb), what it gives through the TAB expansion (UnTab), and the
// line's end is stripped of blanks (UnBlank) before the line end is added.
// The bytes that need no rule are copied 16 at a time; the line ends are
// found in the same scan.
class TConverter {
public:
  // SplitLines: every CR and LF ends a line, runs of them give no line, and
  // every line gets CR LF; otherwise the input is one line of any bytes and
  // gets no line end (the line functions).
  TConverter(const TConversionOptions &Options, bool SplitLines)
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

// Converts one line with Options alone and returns it without a line end.
std::string ConvertOneLine(std::string_view Line, const TConversionOptions &Options)
{
  std::string Result;
  TOutput Output(Line.size() + StepRoom, [&](std::string_view Piece) { Result.append(Piece); });
  TConverter(Options, false).Run(Line, Output);
  Output.Flush();
  return Result;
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

// The output buffer: small enough to stay in the processor's cache between
// the conversion and the write.
constexpr std::size_t OutputBufferSize = std::size_t{1} << 20;

// The blocks in which a file is read, through a buffer that is reused.
constexpr std::size_t InputBlockSize = std::size_t{1} << 20;

// Inputs from this size on are converted in two parts on two threads; for
// smaller ones a thread costs more than it saves.
constexpr std::uint64_t ParallelSize = std::uint64_t{4} << 20;

// Returns the last CR or LF in [Begin, End), or nullptr.
const char *FindLastLineEnd(const char *Begin, const char *End) noexcept
{
  while (End != Begin) {
    --End;
    if (IsLineEnd(*End))
      return End;
  }
  return nullptr;
}

// Calls Action with the bytes [Begin, End) of Source in order, in pieces that
// end right after a CR or LF (the last piece at End), so that no line spans
// two pieces and each converts on its own. From memory the range is one
// piece; a file comes through a buffer of InputBlockSize, which grows only to
// hold a line longer than itself.
template <class TAction>
void ForEachPiece(const TByteSource &Source, std::uint64_t Begin, std::uint64_t End, TAction &&Action)
{
  if (Begin >= End)
    return;
  if (Source.InMemory()) {
    Action(Source.Read(Begin, static_cast<std::size_t>(End - Begin), nullptr));
    return;
  }
  TMemoryBlock Buffer(static_cast<std::size_t>(std::min<std::uint64_t>(InputBlockSize, End - Begin)));
  std::size_t Carried = 0; // the start of a line, at the start of the buffer
  for (std::uint64_t Offset = Begin; Offset < End;) {
    const auto Count = static_cast<std::size_t>(std::min<std::uint64_t>(Buffer.capacity() - Carried, End - Offset));
    Source.Read(Offset, Count, Buffer.data() + Carried);
    Offset += Count;
    const std::size_t Filled = Carried + Count;
    if (Offset == End) {
      Action(std::string_view(Buffer.data(), Filled));
      return;
    }
    const char *const Last = FindLastLineEnd(Buffer.data() + Carried, Buffer.data() + Filled);
    if (Last == nullptr) {
      TMemoryBlock Larger(Buffer.capacity() * 2);
      std::memcpy(Larger.data(), Buffer.data(), Filled);
      Buffer = std::move(Larger);
      Carried = Filled;
      continue;
    }
    const auto PieceLength = static_cast<std::size_t>(Last + 1 - Buffer.data());
    Action(std::string_view(Buffer.data(), PieceLength));
    Carried = Filled - PieceLength;
    std::memmove(Buffer.data(), Buffer.data() + PieceLength, Carried);
  }
}

// Where Source may be cut into two parts converted apart: right after the
// first CR or LF from its middle on, so that no line spans the cut. Returns 0
// for a source too small to be worth it, or with no such place.
std::uint64_t CutPoint(const TByteSource &Source)
{
  const std::uint64_t Size = Source.Size();
  if (Size < ParallelSize)
    return 0;
  constexpr std::size_t Step = std::size_t{64} << 10;
  TMemoryBlock Buffer(Step);
  for (std::uint64_t Offset = Size / 2; Offset < Size; Offset += Step) {
    const std::string_view Bytes =
        Source.Read(Offset, static_cast<std::size_t>(std::min<std::uint64_t>(Step, Size - Offset)), Buffer.data());
    const char *const LineEnd = FindLineEnd(Bytes.data(), Bytes.data() + Bytes.size());
    if (LineEnd != Bytes.data() + Bytes.size()) {
      const std::uint64_t Cut = Offset + static_cast<std::uint64_t>(LineEnd - Bytes.data()) + 1;
      return Cut == Size ? 0 : Cut;
    }
  }
  return 0;
}

// Refuses a source that starts with a UTF-16 or UTF-32 byte-order mark:
// converted bytewise, such a file is destroyed.
void CheckByteOrderMark(const TByteSource &Source)
{
  char Buffer[4];
  const std::string_view Head =
      Source.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(4, Source.Size())), Buffer);
  if (Head == std::string_view("\xFF\xFE\0\0", 4) || Head == std::string_view("\0\0\xFE\xFF", 4))
    throw ENotText("UTF-32 byte-order mark");
  if (Head.starts_with("\xFF\xFE") || Head.starts_with("\xFE\xFF"))
    throw ENotText("UTF-16 byte-order mark");
}

// Refuses a source whose first block holds a NUL byte, as nearly every
// binary file's does, before the whole of it is read.
void CheckTextStart(const TByteSource &Source)
{
  CheckByteOrderMark(Source);
  constexpr std::size_t Head = std::size_t{64} << 10;
  TMemoryBlock Buffer(Head);
  const std::string_view Bytes =
      Source.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(Head, Source.Size())), Buffer.data());
  if (std::memchr(Bytes.data(), '\0', Bytes.size()) != nullptr)
    throw ENotText("it holds NUL bytes");
}

// Where a piece of output goes: its bytes and their offset in the output.
using TSinkAt = std::function<void(std::string_view Piece, std::uint64_t Offset)>;

// One part of a source, [Begin, End), converted twice: once only counting
// what its buffer hands over (the exact length of its output; with no option
// from a plain scan), once handing the output to a sink. Memory: a block of
// input and one of output, each larger only for a line longer than itself.
class TPart {
public:
  TPart(const TConverter &Converter, bool NoOption, std::uint64_t Begin, std::uint64_t End) noexcept
      : FConverter(Converter), FNoOption(NoOption), FBegin(Begin), FEnd(End)
  {
  }

  // Measures the output. With CheckText, a NUL byte raises ENotText.
  void Measure(const TByteSource &Source, bool CheckText)
  {
    FLength = 0;
    TOutput Output(OutputCapacity(), [this](std::string_view Piece) { FLength += Piece.size(); });
    ForEachPiece(Source, FBegin, FEnd, [&](std::string_view Piece) {
      if (CheckText && std::memchr(Piece.data(), '\0', Piece.size()) != nullptr)
        throw ENotText("it holds NUL bytes");
      if (FNoOption)
        FLength += PlainLength(Piece);
      else
        FConverter.Run(Piece, Output);
    });
    Output.Flush();
  }

  std::uint64_t Length() const noexcept { return FLength; }

  // Converts again, handing the output to Sink from output offset Offset on.
  // Stops at the next piece (TStopped) once Stop is set. A source that gives
  // another length than was measured has changed in between: that fails.
  void Write(const TByteSource &Source, std::uint64_t Offset, const TSinkAt &Sink, const std::atomic<bool> *Stop) const
  {
    const std::uint64_t Start = Offset;
    TOutput Output(OutputCapacity(), [&](std::string_view Piece) {
      if (Stop != nullptr && *Stop)
        throw TStopped();
      Sink(Piece, Offset);
      Offset += Piece.size();
    });
    ForEachPiece(Source, FBegin, FEnd, [&](std::string_view Piece) { FConverter.Run(Piece, Output); });
    Output.Flush();
    if (Offset - Start != FLength)
      throw Exception("The file changed while it was converted");
  }

  struct TStopped {};

private:
  std::size_t OutputCapacity() const noexcept
  {
    return static_cast<std::size_t>(std::min<std::uint64_t>(OutputBufferSize, FEnd - FBegin + StepRoom));
  }

  const TConverter &FConverter;
  bool FNoOption;
  std::uint64_t FBegin;
  std::uint64_t FEnd;
  std::uint64_t FLength = 0;
};

// A conversion in one or two parts (CutPoint): both are measured side by
// side; WriteAt writes both parts side by side, each piece with the offset
// where it belongs.
class TTwoRunConversion {
public:
  // Measures the conversion of Source. With CheckText, a source that starts
  // with a UTF-16 or UTF-32 byte-order mark or holds a NUL byte raises
  // ENotText.
  TTwoRunConversion(const TByteSource &Source, const TConversionOptions &Options, bool CheckText)
      : FConverter(Options, true)
  {
    // The parts keep a reference to FConverter: the conversion never moves.
    CheckOptions(Options);
    if (CheckText && Source.Size() != 0)
      CheckByteOrderMark(Source);
    const std::uint64_t Cut = CutPoint(Source);
    FFirst.emplace(FConverter, HasNoOption(Options), 0, Cut == 0 ? Source.Size() : Cut);
    if (Cut == 0) {
      FFirst->Measure(Source, CheckText);
      return;
    }
    FSecond.emplace(FConverter, HasNoOption(Options), Cut, Source.Size());
    RunBothSideBySide([&] { FFirst->Measure(Source, CheckText); }, [&] { FSecond->Measure(Source, CheckText); });
  }

  TTwoRunConversion(const TTwoRunConversion &) = delete;
  TTwoRunConversion &operator=(const TTwoRunConversion &) = delete;

  std::uint64_t Length() const noexcept { return FFirst->Length() + (FSecond ? FSecond->Length() : 0); }

  // Converts Source (the bytes measured, or a copy of them) into Sink. Throws
  // what Sink throws; when one part fails, the other stops at its next piece,
  // and the failure of the part that failed first is thrown.
  void WriteAt(const TByteSource &Source, const TSinkAt &Sink) const
  {
    if (!FSecond) {
      FFirst->Write(Source, 0, Sink, nullptr);
      return;
    }
    std::atomic<bool> Stop = false;
    const auto WriteOrStop = [&](const TPart &Part, std::uint64_t Offset) {
      try {
        Part.Write(Source, Offset, Sink, &Stop);
      } catch (const TPart::TStopped &) {
        // A part that was stopped has no failure of its own.
      } catch (...) {
        Stop = true;
        throw;
      }
    };
    RunBothSideBySide([&] { WriteOrStop(*FFirst, 0); }, [&] { WriteOrStop(*FSecond, FFirst->Length()); });
  }

  // WriteAt one part after the other, for a sink that takes its pieces only
  // in order.
  void WriteInOrder(const TByteSource &Source, const TSinkAt &Sink) const
  {
    FFirst->Write(Source, 0, Sink, nullptr);
    if (FSecond)
      FSecond->Write(Source, FFirst->Length(), Sink, nullptr);
  }

  // True when the conversion of Source equals Source itself.
  bool Unchanged(const TByteSource &Source) const
  {
    if (Length() != Source.Size())
      return false;
    struct TDiffers {};
    try {
      WriteAt(Source, [&](std::string_view Piece, std::uint64_t Offset) {
        TMemoryBlock Buffer(Source.InMemory() ? 0 : Piece.size());
        if (Source.Read(Offset, Piece.size(), Buffer.data()) != Piece)
          throw TDiffers();
      });
    } catch (const TDiffers &) {
      return false;
    }
    return true;
  }

private:
  TConverter FConverter;
  std::optional<TPart> FFirst;
  std::optional<TPart> FSecond;
};

} // namespace

std::string UnWebLine(std::string_view Line)
{
  return ConvertOneLine(Line, TConversionOptions{.UnWeb = true});
}

std::string UnTabLine(std::string_view Line, std::int32_t TabSize)
{
  return ConvertOneLine(Line, TConversionOptions{.UnTab = true, .TabSize = TabSize});
}

std::string UnBlankLine(std::string_view Line)
{
  return ConvertOneLine(Line, TConversionOptions{.UnBlank = true});
}

std::string_view TLines::operator[](std::size_t Index) const noexcept
{
  const std::size_t Start = Index == 0 ? 0 : FEnds[Index - 1];
  return std::string_view(FBytes).substr(Start, FEnds[Index] - Start);
}

void TLines::Add(std::string_view Line)
{
  FBytes.append(Line);
  FEnds.push_back(FBytes.size());
}

void TLines::Clear() noexcept
{
  FBytes.clear();
  FEnds.clear();
}

void SplitLines(std::string_view Bytes, TLines &Lines)
{
  TLines Result;
  ForEachLine(Bytes, [&](std::string_view Line) { Result.Add(Line); });
  Lines = std::move(Result);
}

std::string JoinLines(const TLines &Lines)
{
  std::string Result;
  for (std::size_t Index = 0; Index < Lines.Count(); ++Index) {
    Result.append(Lines[Index]);
    Result.append("\r\n");
  }
  return Result;
}

std::string LoadLines(const std::string &FileName, TLines &Lines)
{
  std::string Bytes = ReadFileForConversion(FileName);
  SplitLines(Bytes, Lines);
  return Bytes;
}

void SaveLines(const std::string &FileName, const TLines &Lines, std::string_view OldBytes)
{
  RewriteFile(FileName, OldBytes, JoinLines(Lines));
}

namespace {

template <class TConvert> void ReplaceEachLine(TLines &Lines, TConvert &&Convert)
{
  TLines Result;
  const std::size_t Count = Lines.Count();
  for (std::size_t Index = 0; Index < Count; ++Index)
    Result.Add(Convert(Lines[Index]));
  Lines = std::move(Result);
}

} // namespace

void UnWebLines(TLines &Lines)
{
  ReplaceEachLine(Lines, UnWebLine);
}

void UnTabLines(TLines &Lines, std::int32_t TabSize)
{
  ReplaceEachLine(Lines, [TabSize](std::string_view Line) { return UnTabLine(Line, TabSize); });
}

void UnBlankLines(TLines &Lines)
{
  ReplaceEachLine(Lines, UnBlankLine);
}

std::string ConvertText(std::string_view Input, const TConversionOptions &Options)
{
  const TByteSource Source(Input);
  const TTwoRunConversion Conversion(Source, Options, false);
  if (Conversion.Length() > std::string().max_size())
    throw std::bad_alloc();
  std::string Result(static_cast<std::size_t>(Conversion.Length()), '\0');
  // Both parts side by side, as ConvertFile writes them; the measuring run
  // gave every piece its place.
  Conversion.WriteAt(Source, [&](std::string_view Piece, std::uint64_t Offset) {
    std::memcpy(Result.data() + Offset, Piece.data(), Piece.size());
  });
  return Result;
}

std::uint64_t ConvertedLength(std::string_view Input, const TConversionOptions &Options)
{
  return TTwoRunConversion(TByteSource(Input), Options, false).Length();
}

namespace {

// Measures the conversion of Source into Conversion, with memory that runs
// out as EOutOfMemory.
void MeasureConversion(std::optional<TTwoRunConversion> &Conversion, const TByteSource &Source,
                       const TConversionOptions &Options, const TFilePolicy &Policy)
{
  try {
    Conversion.emplace(Source, Options, !Policy.Force);
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
}

// Writes the conversion over the file, whose old bytes are in OldBytes (its
// journal, or memory), and puts them back when that fails.
void RewriteWithConversion(const std::string &FileName, const TTwoRunConversion &Conversion,
                           const TByteSource &OldBytes, const std::string &JournalName, const TFilePolicy &Policy)
{
  TFileRewriter Rewriter(FileName, OldBytes, Conversion.Length(), JournalName);
  // Policy.Progress: the pieces of both parts add up to the bytes written.
  std::atomic<std::uint64_t> Written = 0;
  try {
    Conversion.WriteAt(OldBytes, [&](std::string_view Piece, std::uint64_t Offset) {
      Rewriter.WriteAt(Piece, Offset);
      if (Policy.Progress)
        Policy.Progress(Written += Piece.size(), Conversion.Length());
    });
    Rewriter.Finish(Conversion.Length());
  } catch (...) {
    // Once both parts have stopped.
    Rewriter.RollBack();
    throw;
  }
}

} // namespace

TFileOutcome ConvertFile(const std::string &FileName, const TConversionOptions &Options, const TFilePolicy &Policy)
{
  CheckOptions(Options);
  // Converted, a journal would no longer give the old bytes back.
  if (IsJournalName(FileName))
    throw Exception("This is the journal of an interrupted run, which is never converted; ketra-cli --restore on "
                    "its file puts its bytes back");
  for (;;) {
    const TConvertibleFile File(FileName);
    const std::string JournalName = JournalNameOf(FileName);
    CheckNoJournal(FileName, JournalName);
    const std::uint64_t Size = File.Size();
    const TByteSource Original(File.Handle(), Size);
    std::optional<TTwoRunConversion> Conversion;
    TJournal Journal;
    int JournalError = 0;
    if (Size < ParallelSize || Policy.CheckOnly) {
      MeasureConversion(Conversion, Original, Options, Policy);
    } else {
      // The journal's copy is made inside the kernel on one processor: for a
      // large file it runs beside the measuring. It stays nameless, and
      // vanishes unused, until the file is known to change; a binary file is
      // mostly found out before it is copied at all.
      if (!Policy.Force)
        CheckTextStart(Original);
      RunBothSideBySide([&] { MeasureConversion(Conversion, Original, Options, Policy); },
                        [&] { JournalError = Journal.Prepare(JournalName, File.Handle(), Size); });
    }
    // A file that another program extends meanwhile is converted to its new
    // end; one cut short after the last read fails as one cut short before.
    const std::uint64_t Now = File.CurrentSize();
    if (Now < Size)
      throw EInOutError(ioReadBeyondEnd);
    if (Now > Size)
      continue;
    if (Conversion->Unchanged(Original))
      return TFileOutcome::Unchanged;
    if (Policy.CheckOnly)
      return TFileOutcome::WouldChange;
    // Policy.Stop: the last moment at which a stop leaves the file untouched.
    if (Policy.Stop != nullptr && *Policy.Stop)
      return TFileOutcome::Stopped;

    // From the journal's name to its removal, a request to end the program
    // waits; a killed program leaves the journal to restore from.
    const TTerminationHold Hold;
    if (Size < ParallelSize)
      JournalError = Journal.Prepare(JournalName, File.Handle(), Size);
    if (JournalError == 0)
      JournalError = Journal.Publish(FileName);
    if (JournalError == 0) {
      if (File.CurrentSize() != Size) {
        Journal.Remove();
        continue;
      }
      try {
        RewriteWithConversion(FileName, *Conversion, TByteSource(Journal.Handle(), Size), Journal.Name(), Policy);
      } catch (const ERestoreFailed &) {
        throw; // the journal stays: it holds the only copy of the old bytes
      } catch (...) {
        Journal.Discard();
        throw;
      }
      Journal.Remove();
      return TFileOutcome::Converted;
    }

    // No journal can be made beside the file: its old bytes are held in
    // memory instead, as long as they fit.
    TFileBytes OldBytes;
    try {
      OldBytes = ReadFileBytes(FileName);
    } catch (const EOutOfMemory &) {
      throw Exception("Out of memory: no journal can be made beside the file (" +
                      std::string(std::strerror(JournalError)) + ") and it does not fit in memory");
    }
    if (OldBytes.size() != Size)
      continue;
    RewriteWithConversion(FileName, *Conversion, TByteSource(OldBytes), std::string(), Policy);
    return TFileOutcome::Converted;
  }
}

TFileOutcome ConvertStream(int Input, int Output, const TConversionOptions &Options, const TFilePolicy &Policy)
{
  CheckOptions(Options);
  const TFileBytes Bytes = ReadStream(Input);
  const TByteSource Source(Bytes);
  std::optional<TTwoRunConversion> Conversion;
  MeasureConversion(Conversion, Source, Options, Policy);
  const bool Unchanged = Conversion->Unchanged(Source);
  if (Policy.CheckOnly)
    return Unchanged ? TFileOutcome::Unchanged : TFileOutcome::WouldChange;
  Conversion->WriteInOrder(Source, [&](std::string_view Piece, std::uint64_t) { WriteStream(Output, Piece); });
  return Unchanged ? TFileOutcome::Unchanged : TFileOutcome::Converted;
}
