#include "Conversion.h"

#include "Errors.h"
#include "FileIO.h"

#include <algorithm>
#include <array>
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

  // Room for the longest line the line converter can ask for, and for a
  // block of the plain copy.
  static constexpr std::size_t MinimumCapacity = 256;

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

// The bytes of a line that need the escape decoder or the TAB expansion,
// found 16 at a time.
class TSpecialBytes {
public:
  explicit TSpecialBytes(const TConversionOptions &Options)
  {
    if (Options.UnWeb) {
      FSpecial['='] = true;
      FEqualsMask = 0xFFFF;
    }
    if (Options.UnTab) {
      FSpecial['\t'] = true;
      FTabMask = 0xFFFF;
    }
  }

  // Returns how many bytes from Position on, up to End, need neither; calls
  // Block with each block of 16 bytes it looks at, so that a caller can copy
  // it. The blocks may reach past End up to Readable: a line in a larger
  // buffer is followed by a CR or LF, where the run stops anyway, so that
  // the last bytes of a line need no byte-by-byte loop.
  template <class TBlock>
  std::size_t PlainRun(const char *Position, const char *End, const char *Readable, TBlock &&Block) const noexcept
  {
    const char *const Start = Position;
#if defined(__SSE2__)
    const __m128i Equals = _mm_set1_epi8('=');
    const __m128i Tab = _mm_set1_epi8('\t');
    const __m128i Cr = _mm_set1_epi8('\r');
    const __m128i Lf = _mm_set1_epi8('\n');
    while (Readable - Position >= 16) {
      const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
      Block(Bytes);
      const unsigned Mask =
          (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Bytes, Equals))) & FEqualsMask) |
          (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Bytes, Tab))) & FTabMask) |
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(Bytes, Cr), _mm_cmpeq_epi8(Bytes, Lf))));
      if (Mask != 0) {
        // A CR or LF inside a line (the line functions take any bytes) stops
        // the run early; the converter then copies it as a plain byte.
        const auto Found =
            static_cast<std::size_t>(Position - Start) + static_cast<std::size_t>(std::countr_zero(Mask));
        return std::min(Found, static_cast<std::size_t>(End - Start));
      }
      Position += 16;
    }
#else
    (void)Readable;
#endif
    while (Position != End && !FSpecial[static_cast<unsigned char>(*Position)])
      ++Position;
    return static_cast<std::size_t>(Position - Start);
  }

private:
  bool FSpecial[256] = {};
  unsigned FEqualsMask = 0;
  unsigned FTabMask = 0;
};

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

// The line converter's output policies. TStoreLine writes a line into a
// TOutput; TCountLine only counts what would be written, for the measuring
// run, which must find the exact length without memory for the output.
// Both take: BeginLine, Column (bytes of the line so far), Byte (one byte as
// it is, a TAB included), Spaces, Plain (a run of bytes that need no rule),
// EndLine (strips trailing blanks when asked, then adds the line end).
class TStoreLine {
public:
  TStoreLine(TOutput &Output, std::string_view LineEnd) : FOutput(Output), FLineEnd(LineEnd) {}

  void BeginLine(std::string_view Line)
  {
    FLine = Line;
    // No byte but an expanded TAB gives more bytes than it takes; 16 bytes of
    // slack for the block stores.
    FOutput.BeginLine(Line.size() + 18);
    FOut = FOutput.Cursor();
  }

  std::uint64_t Column() const noexcept { return static_cast<std::uint64_t>(FOut - FOutput.LineStart()); }

  void Byte(char Byte) noexcept { *FOut++ = Byte; }

  // Rest: where the bytes of the line not yet converted start; each of them
  // gives one byte at most, but for a TAB, which asks for room again.
  void Spaces(std::uint64_t Count, const char *Rest)
  {
    if (Count > std::numeric_limits<std::size_t>::max() / 4)
      throw std::bad_alloc();
    const auto Left = static_cast<std::size_t>(FLine.data() + FLine.size() - Rest);
    FOut = FOutput.Grow(FOut, static_cast<std::size_t>(Count) + Left + 18);
    FillSpaces(FOut, static_cast<std::size_t>(Count));
    FOut += Count;
  }

  template <bool TrackBlanks>
  const char *Plain(const char *Position, const char *End, const char *Readable, const TSpecialBytes &Special) noexcept
  {
    char *Out = FOut;
#if defined(__SSE2__)
    const std::size_t Count = Special.PlainRun(Position, End, Readable, [&Out](__m128i Bytes) {
      _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), Bytes);
      Out += 16;
    });
    // The blocks were stored whole; the copy of a short tail is left.
    const auto Stored = static_cast<std::size_t>(Out - FOut);
    if (Count > Stored)
      std::memcpy(Out, Position + Stored, Count - Stored);
#else
    const std::size_t Count = Special.PlainRun(Position, End, Readable, [](auto) {});
    std::memcpy(Out, Position, Count);
#endif
    FOut += Count;
    return Position + Count;
  }

  void EndLine(bool UnBlank)
  {
    char *Out = FOut;
    if (UnBlank) {
      while (Out != FOutput.LineStart() && IsBlank(Out[-1]))
        --Out;
    }
    std::memcpy(Out, FLineEnd.data(), FLineEnd.size());
    FOutput.EndLine(Out + FLineEnd.size());
  }

private:
  TOutput &FOutput;
  std::string_view FLineEnd;
  std::string_view FLine;
  char *FOut = nullptr;
};

class TCountLine {
public:
  void BeginLine(std::string_view Line) noexcept
  {
    FLineSize = Line.size();
    FColumn = 0;
    FKept = 0;
  }

  std::uint64_t Column() const noexcept { return FColumn; }

  void Byte(char Byte) noexcept
  {
    ++FColumn;
    if (!IsBlank(Byte))
      FKept = FColumn;
  }

  void Spaces(std::uint64_t Count, const char *) noexcept { FColumn += Count; }

  template <bool TrackBlanks>
  const char *Plain(const char *Position, const char *End, const char *Readable, const TSpecialBytes &Special) noexcept
  {
    const std::size_t Count = Special.PlainRun(Position, End, Readable, [](auto) {});
    if constexpr (TrackBlanks) {
      const char *Last = Position + Count;
      while (Last != Position && IsBlank(Last[-1]))
        --Last;
      if (Last != Position)
        FKept = FColumn + static_cast<std::uint64_t>(Last - Position);
    }
    FColumn += Count;
    return Position + Count;
  }

  void EndLine(bool UnBlank) noexcept
  {
    const std::uint64_t Length = UnBlank ? FKept : FColumn;
    FTotal += Length + 2;
    // The most a line asks of TStoreLine's buffer: its bytes before the
    // blanks go, and the room it asks for beyond them.
    FRoom = std::max(FRoom, FColumn + FLineSize + 64);
  }

  // The bytes of all lines so far, CR LF included.
  std::uint64_t Total() const noexcept { return FTotal; }
  // A buffer capacity with which TStoreLine never grows it for these lines.
  std::uint64_t Room() const noexcept { return FRoom; }

private:
  std::size_t FLineSize = 0;
  std::uint64_t FColumn = 0;
  std::uint64_t FKept = 0;
  std::uint64_t FTotal = 0;
  std::uint64_t FRoom = 0;
};

enum class TUnWebState { Copying, AfterEquals, AfterDigit };

// The three line conversions, fused: the one place where their rules live.
// Each byte of a line goes once through the escape decoder (UnWeb), what it
// gives through the TAB expansion (UnTab), and the line's end is stripped of
// blanks (UnBlank) before the line end. The output policy (TStoreLine or
// TCountLine) decides whether the bytes are written or only counted.
class TLineConverter {
public:
  explicit TLineConverter(const TConversionOptions &Options)
      : FOptions(Options), FTabSize(EffectiveTabSize(Options.TabSize)), FSpecial(Options)
  {
    if (std::has_single_bit(FTabSize))
      FTabMask64 = FTabSize - 1;
  }

  // Converts Line into Out. Readable: the end of the memory that holds Line,
  // which may be read past Line's end, and Line is followed there by a CR or
  // LF (a line of the input), or Line's own end.
  template <class TPolicy> void Convert(std::string_view Line, const char *Readable, TPolicy &Out) const
  {
    if (FOptions.UnBlank)
      ConvertLine<true>(Line, Readable, Out);
    else
      ConvertLine<false>(Line, Readable, Out);
  }

private:
  template <bool UnBlank, class TPolicy>
  void ConvertLine(std::string_view Line, const char *Readable, TPolicy &Out) const
  {
    Out.BeginLine(Line);
    const char *Position = Line.data();
    const char *const End = Position + Line.size();
    auto Put = [&](char Byte) {
      if (Byte == '\t' && FOptions.UnTab)
        Out.Spaces(SpacesAt(Out.Column()), Position);
      else
        Out.Byte(Byte);
    };
    TUnWebState State = TUnWebState::Copying;
    char HeldDigit = 0;
    while (Position != End) {
      if (State == TUnWebState::Copying) {
        // The common bytes, neither an escape mark nor a TAB to expand.
        Position = Out.template Plain<UnBlank>(Position, End, Readable, FSpecial);
        if (Position == End)
          break;
      }
      const char Byte = *Position++;
      switch (State) {
      case TUnWebState::Copying:
        if (Byte != '=' || !FOptions.UnWeb) {
          Put(Byte);
        } else if (End - Position >= 2 && HexValue(Position[0]) >= 0 && HexValue(Position[1]) >= 0) {
          // A complete escape, the common case, taken in one step through
          // AfterEquals and AfterDigit back to Copying.
          const char Decoded = static_cast<char>(HexValue(Position[0]) * 16 + HexValue(Position[1]));
          Position += 2;
          Put(Decoded);
        } else {
          State = TUnWebState::AfterEquals;
        }
        break;
      case TUnWebState::AfterEquals:
        if (HexValue(Byte) >= 0) {
          HeldDigit = Byte;
          State = TUnWebState::AfterDigit;
        } else {
          Put('=');
          Put(Byte);
          State = TUnWebState::Copying;
        }
        break;
      case TUnWebState::AfterDigit:
        if (HexValue(Byte) >= 0) {
          Put(static_cast<char>(HexValue(HeldDigit) * 16 + HexValue(Byte)));
        } else {
          Put('=');
          Put(HeldDigit);
          Put(Byte);
        }
        State = TUnWebState::Copying;
        break;
      }
    }
    if (State == TUnWebState::AfterEquals) {
      Put('=');
    } else if (State == TUnWebState::AfterDigit) {
      Put('=');
      Put(HeldDigit);
    }
    Out.EndLine(UnBlank);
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
  TSpecialBytes FSpecial;
};

// Converts one line with Options alone and returns it without a line end.
std::string ConvertOneLine(std::string_view Line, const TConversionOptions &Options)
{
  std::string Result;
  TOutput Output(Line.size() + 2, [&](std::string_view Piece) { Result.append(Piece); });
  TStoreLine Store(Output, "");
  TLineConverter(Options).Convert(Line, Line.data() + Line.size(), Store);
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
  const __m128i Cr = _mm_set1_epi8('\r');
  const __m128i Lf = _mm_set1_epi8('\n');
  unsigned Carry = 1;
  while (End - Position >= 16) {
    const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
    const auto Ends =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(Block, Cr), _mm_cmpeq_epi8(Block, Lf))));
    const unsigned Starts = ~Ends & ((Ends << 1) | Carry) & 0xFFFF;
    Length += static_cast<unsigned>(16 - std::popcount(Ends)) + 2 * static_cast<unsigned>(std::popcount(Starts));
    Carry = Ends >> 15;
    Position += 16;
  }
  AfterLineEnd = Carry != 0;
#endif
  for (; Position != End; ++Position) {
    const bool LineEnd = IsLineEnd(*Position);
    if (!LineEnd)
      Length += AfterLineEnd ? 3 : 1;
    AfterLineEnd = LineEnd;
  }
  return Length;
}

// Converts Input with no option into Output: the bytes of every line, CR LF
// after it, copied 16 at a time. Nothing is ever taken back, so the buffer is
// handed over when full, whole lines or not.
void ConvertPlainInto(std::string_view Input, TOutput &Output)
{
  const char *Position = Input.data();
  const char *const End = Position + Input.size();
  char *Out = Output.Cursor();
  // Room for one block and a line end after any cursor below Full.
  char *const Full = Output.Limit() - 32;
  bool InLine = false;
  while (Position != End) {
    if (Out > Full)
      Out = Output.Spill(Out);
#if defined(__SSE2__)
    if (End - Position >= 16) {
      const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), Block);
      const auto Ends = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(Block, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(Block, _mm_set1_epi8('\n')))));
      if (Ends == 0) {
        Position += 16;
        Out += 16;
        InLine = true;
        continue;
      }
      const int Plain = std::countr_zero(Ends);
      Position += Plain;
      Out += Plain;
      InLine = InLine || Plain != 0;
    } else
#endif
        if (!IsLineEnd(*Position)) {
      *Out++ = *Position++;
      InLine = true;
      continue;
    }
    // At a CR or LF: it ends the line in work, if there is one.
    if (InLine) {
      Out[0] = '\r';
      Out[1] = '\n';
      Out += 2;
      InLine = false;
    }
    ++Position;
  }
  if (InLine) {
    Out[0] = '\r';
    Out[1] = '\n';
    Out += 2;
  }
  Output.EndLine(Out);
}

struct TMeasure {
  std::uint64_t Length; // of the whole output
  std::uint64_t Room;   // a TOutput capacity that the writing run never outgrows
};

TMeasure Measure(std::string_view Input, const TConversionOptions &Options, const TLineConverter &Converter)
{
  if (HasNoOption(Options))
    return {PlainLength(Input), 0};
  TCountLine Count;
  const char *const Readable = Input.data() + Input.size();
  ForEachLine(Input, [&](std::string_view Line) { Converter.Convert(Line, Readable, Count); });
  return {Count.Total(), Count.Room()};
}

// The output buffer: small enough to stay in the processor's cache between
// the conversion and the write.
constexpr std::size_t OutputBufferSize = std::size_t{1} << 20;

// Converts Input twice: once only counting (the exact length of the output,
// and the room its longest line needs), once handing the output to a sink.
// Every byte of memory is taken before the second run, so that it can only
// fail in the sink.
class TTwoRunConversion {
public:
  TTwoRunConversion(std::string_view Input, const TConversionOptions &Options)
      : FInput(Input), FOptions(Options), FConverter(Options)
  {
    CheckOptions(Options);
    const auto [Length, Room] = Measure(Input, Options, FConverter);
    FLength = Length;
    if (Room > std::numeric_limits<std::size_t>::max())
      throw std::bad_alloc();
    const std::uint64_t Capacity = std::min<std::uint64_t>(OutputBufferSize, FLength);
    FOutput.emplace(static_cast<std::size_t>(std::max(Capacity, Room)),
                    [this](std::string_view Piece) { FSink(Piece); });
  }

  std::uint64_t Length() const noexcept { return FLength; }

  void Run(TOutput::TSink Sink)
  {
    FSink = std::move(Sink);
    if (HasNoOption(FOptions)) {
      ConvertPlainInto(FInput, *FOutput);
    } else {
      TStoreLine Store(*FOutput, "\r\n");
      const char *const Readable = FInput.data() + FInput.size();
      ForEachLine(FInput, [&](std::string_view Line) { FConverter.Convert(Line, Readable, Store); });
    }
    FOutput->Flush();
  }

private:
  std::string_view FInput;
  TConversionOptions FOptions;
  TLineConverter FConverter;
  std::uint64_t FLength = 0;
  TOutput::TSink FSink;
  std::optional<TOutput> FOutput;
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
  TTwoRunConversion Conversion(Input, Options);
  if (Conversion.Length() > std::string().max_size())
    throw std::bad_alloc();
  std::string Result;
  Result.reserve(static_cast<std::size_t>(Conversion.Length()));
  Conversion.Run([&](std::string_view Piece) { Result.append(Piece); });
  return Result;
}

std::uint64_t ConvertedLength(std::string_view Input, const TConversionOptions &Options)
{
  CheckOptions(Options);
  return Measure(Input, Options, TLineConverter(Options)).Length;
}

void ConvertFile(const std::string &FileName, const TConversionOptions &Options)
{
  CheckOptions(Options);
  const TFileBytes Input = ReadFileBytes(FileName);
  std::optional<TTwoRunConversion> Conversion;
  try {
    Conversion.emplace(Input, Options);
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
  TFileRewriter Rewriter(FileName, Input, Conversion->Length());
  Conversion->Run([&](std::string_view Piece) { Rewriter.Write(Piece); });
  Rewriter.Finish();
}
