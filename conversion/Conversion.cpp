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
// line does not fit. A line is always whole in the buffer; the buffer only
// grows when a line is longer than it (which the measuring run finds, so that
// the writing run never needs to).
class TOutput {
public:
  using TSink = std::function<void(std::string_view)>;

  TOutput(std::size_t Capacity, TSink Sink) : FBlock(Capacity), FSink(std::move(Sink))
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
    if (Extra <= static_cast<std::size_t>(FLimit - Cursor))
      return Cursor;
    return MakeRoom(Cursor, Extra);
  }

  char *LineStart() const noexcept { return FLineStart; }
  char *Cursor() const noexcept { return FCursor; }
  void EndLine(char *End) noexcept { FCursor = End; }

  // Hands the rest of the output to the sink.
  void Flush()
  {
    HandOver(FCursor);
    FLineStart = FCursor = FBlock.data();
  }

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

enum class TUnWebState { Copying, AfterEquals, AfterDigit };

// The three line conversions, fused: the one place where their rules live.
// Each byte of a line goes once through the escape decoder (UnWeb), what it
// gives through the TAB expansion (UnTab), and the line's end is stripped of
// blanks (UnBlank) before CR LF ends it.
class TLineConverter {
public:
  explicit TLineConverter(const TConversionOptions &Options)
      : FOptions(Options), FTabSize(EffectiveTabSize(Options.TabSize))
  {
    if (std::has_single_bit(FTabSize))
      FTabMask64 = FTabSize - 1;
    if (Options.UnWeb) {
      FSpecial['='] = true;
      FEqualsMask = 0xFFFF;
    }
    if (Options.UnTab) {
      FSpecial['\t'] = true;
      FTabMask = 0xFFFF;
    }
  }

  // Appends the converted Line to Output, followed by LineEnd (up to 2 bytes).
  void Convert(std::string_view Line, TOutput &Output, std::string_view LineEnd = "\r\n") const
  {
    // No byte but an expanded TAB gives more bytes than it takes.
    Output.BeginLine(Line.size() + 2);
    char *Out = Output.Cursor();
    const char *Position = Line.data();
    const char *const End = Position + Line.size();
    auto Put = [&](char Byte) {
      if (Byte == '\t' && FOptions.UnTab) {
        const std::uint64_t Spaces = SpacesAt(static_cast<std::uint64_t>(Out - Output.LineStart()));
        if (Spaces > std::numeric_limits<std::size_t>::max() / 4)
          throw std::bad_alloc();
        // 16 bytes of slack for the block stores of FillSpaces.
        Out = Output.Grow(Out, static_cast<std::size_t>(Spaces) + static_cast<std::size_t>(End - Position) + 20);
        FillSpaces(Out, static_cast<std::size_t>(Spaces));
        Out += Spaces;
      } else {
        *Out++ = Byte;
      }
    };
    TUnWebState State = TUnWebState::Copying;
    char HeldDigit = 0;
    while (Position != End) {
      if (State == TUnWebState::Copying) {
        // The common bytes, neither an escape mark nor a TAB to expand.
        CopyPlain(Position, End, Out);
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
          Put(static_cast<char>(HexValue(Position[0]) * 16 + HexValue(Position[1])));
          Position += 2;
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
    if (FOptions.UnBlank) {
      while (Out != Output.LineStart() && (Out[-1] == ' ' || Out[-1] == '\t'))
        --Out;
    }
    std::memcpy(Out, LineEnd.data(), LineEnd.size());
    Output.EndLine(Out + LineEnd.size());
  }

private:
  // The number of spaces a TAB at Column expands to.
  std::uint64_t SpacesAt(std::uint64_t Column) const noexcept
  {
    if (FTabMask64 != 0)
      return FTabSize - (Column & FTabMask64);
    if (Column <= std::numeric_limits<std::uint32_t>::max())
      return FTabSize - static_cast<std::uint32_t>(Column) % static_cast<std::uint32_t>(FTabSize);
    return FTabSize - Column % FTabSize;
  }

  // Writes Count spaces at Out, and may write up to 15 more after them.
  static void FillSpaces(char *Out, std::size_t Count) noexcept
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

  // Copies bytes from Position to Out up to the first one that needs the
  // decoder or the expansion, or up to End. Out has room for all of them.
  void CopyPlain(const char *&Position, const char *End, char *&Out) const noexcept
  {
#if defined(__SSE2__)
    const __m128i Equals = _mm_set1_epi8('=');
    const __m128i Tab = _mm_set1_epi8('\t');
    while (End - Position >= 16) {
      const __m128i Block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(Out), Block);
      const unsigned Mask = (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, Equals))) & FEqualsMask) |
                            (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, Tab))) & FTabMask);
      if (Mask != 0) {
        const int Plain = std::countr_zero(Mask);
        Position += Plain;
        Out += Plain;
        return;
      }
      Position += 16;
      Out += 16;
    }
#endif
    while (Position != End && !FSpecial[static_cast<unsigned char>(*Position)])
      *Out++ = *Position++;
  }

  TConversionOptions FOptions;
  std::uint64_t FTabSize;
  // TabSize - 1 when the tab size is a power of two, for a cheap remainder.
  std::uint64_t FTabMask64 = 0;
  bool FSpecial[256] = {};
  unsigned FEqualsMask = 0;
  unsigned FTabMask = 0;
};

// Converts one line with Options alone and returns it without a line end.
std::string ConvertOneLine(std::string_view Line, const TConversionOptions &Options)
{
  std::string Result;
  TOutput Output(Line.size() + 2, [&](std::string_view Piece) { Result.append(Piece); });
  TLineConverter(Options).Convert(Line, Output, "");
  Output.Flush();
  return Result;
}

// Converts all of Input into Output: every line through the options, with
// CR LF after it. A plain line is copied as one block.
void ConvertInto(std::string_view Input, const TConversionOptions &Options, TOutput &Output)
{
  if (!Options.UnWeb && !Options.UnTab && !Options.UnBlank) {
    ForEachLine(Input, [&](std::string_view Line) {
      Output.BeginLine(Line.size() + 2);
      char *const Out = Output.Cursor();
      std::memcpy(Out, Line.data(), Line.size());
      Out[Line.size()] = '\r';
      Out[Line.size() + 1] = '\n';
      Output.EndLine(Out + Line.size() + 2);
    });
  } else {
    const TLineConverter Converter(Options);
    ForEachLine(Input, [&](std::string_view Line) { Converter.Convert(Line, Output); });
  }
  Output.Flush();
}

// The output buffer: small enough to stay in the processor's cache between
// the conversion and the write.
constexpr std::size_t OutputBufferSize = std::size_t{1} << 20;

// Converts Input twice: once to measure the output (its exact length, and a
// buffer grown to the longest line), once to hand it to Sink. Every byte of
// memory is taken in the first run, so the second can only fail in Sink.
class TTwoRunConversion {
public:
  TTwoRunConversion(std::string_view Input, const TConversionOptions &Options)
      : FInput(Input), FOptions(Options),
        FOutput(std::min(OutputBufferSize, Input.size() + 2), [this](std::string_view Piece) {
          if (FSink)
            FSink(Piece);
          else
            FLength += Piece.size();
        })
  {
    CheckOptions(Options);
    ConvertInto(FInput, FOptions, FOutput);
  }

  std::uint64_t Length() const noexcept { return FLength; }

  void Run(TOutput::TSink Sink)
  {
    FSink = std::move(Sink);
    ConvertInto(FInput, FOptions, FOutput);
  }

private:
  std::string_view FInput;
  TConversionOptions FOptions;
  std::uint64_t FLength = 0;
  TOutput::TSink FSink;
  TOutput FOutput;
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
