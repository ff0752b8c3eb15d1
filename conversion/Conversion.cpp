#include "Conversion.h"

#include "Errors.h"
#include "FileIO.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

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

// The value of a hexadecimal digit (0-9, A-F, a-f), or -1 for any other byte.
int HexValue(char Byte) noexcept
{
  if (Byte >= '0' && Byte <= '9')
    return Byte - '0';
  if (Byte >= 'A' && Byte <= 'F')
    return Byte - 'A' + 10;
  if (Byte >= 'a' && Byte <= 'f')
    return Byte - 'a' + 10;
  return -1;
}

enum class TUnWebState { Copying, AfterEquals, AfterDigit };

// Writes the decoded form of Line to Out (room for Line.size() bytes; the
// result is never longer) and returns the end of what it wrote.
char *DecodeWebEscapes(std::string_view Line, char *Out) noexcept
{
  TUnWebState State = TUnWebState::Copying;
  char HeldDigit = 0;
  const char *Position = Line.data();
  const char *const End = Position + Line.size();
  while (Position != End) {
    if (State == TUnWebState::Copying) {
      // Runs without an escape mark are copied as a block.
      const void *Mark = std::memchr(Position, '=', static_cast<std::size_t>(End - Position));
      const char *const RunEnd = Mark != nullptr ? static_cast<const char *>(Mark) : End;
      std::memcpy(Out, Position, static_cast<std::size_t>(RunEnd - Position));
      Out += RunEnd - Position;
      Position = RunEnd;
      if (Position == End)
        break;
      ++Position;
      State = TUnWebState::AfterEquals;
      continue;
    }
    const char Byte = *Position++;
    if (State == TUnWebState::AfterEquals) {
      if (HexValue(Byte) >= 0) {
        HeldDigit = Byte;
        State = TUnWebState::AfterDigit;
      } else {
        *Out++ = '=';
        *Out++ = Byte;
        State = TUnWebState::Copying;
      }
    } else {
      if (HexValue(Byte) >= 0) {
        *Out++ = static_cast<char>(HexValue(HeldDigit) * 16 + HexValue(Byte));
      } else {
        *Out++ = '=';
        *Out++ = HeldDigit;
        *Out++ = Byte;
      }
      State = TUnWebState::Copying;
    }
  }
  if (State == TUnWebState::AfterEquals) {
    *Out++ = '=';
  } else if (State == TUnWebState::AfterDigit) {
    *Out++ = '=';
    *Out++ = HeldDigit;
  }
  return Out;
}

std::uint64_t EffectiveTabSize(std::int32_t TabSize) noexcept
{
  return static_cast<std::uint64_t>(std::max<std::int32_t>(TabSize, 1));
}

// The length of Line once its TABs are expanded.
std::uint64_t ExpandedLength(std::string_view Line, std::uint64_t TabSize) noexcept
{
  std::uint64_t Column = 0;
  const char *Position = Line.data();
  const char *const End = Position + Line.size();
  for (;;) {
    const void *Tab = std::memchr(Position, '\t', static_cast<std::size_t>(End - Position));
    if (Tab == nullptr)
      return Column + static_cast<std::uint64_t>(End - Position);
    Column += static_cast<std::uint64_t>(static_cast<const char *>(Tab) - Position);
    Column += TabSize - Column % TabSize;
    Position = static_cast<const char *>(Tab) + 1;
  }
}

// Writes Line with its TABs expanded to Out (room for ExpandedLength bytes)
// and returns the end of what it wrote. A TAB's column counts the bytes
// written before it on this line, earlier expansions included.
char *ExpandTabs(std::string_view Line, std::uint64_t TabSize, char *Out) noexcept
{
  char *const LineStart = Out;
  const char *Position = Line.data();
  const char *const End = Position + Line.size();
  for (;;) {
    const void *Tab = std::memchr(Position, '\t', static_cast<std::size_t>(End - Position));
    const char *const RunEnd = Tab != nullptr ? static_cast<const char *>(Tab) : End;
    std::memcpy(Out, Position, static_cast<std::size_t>(RunEnd - Position));
    Out += RunEnd - Position;
    if (Tab == nullptr)
      return Out;
    const std::uint64_t Column = static_cast<std::uint64_t>(Out - LineStart);
    const std::uint64_t Spaces = TabSize - Column % TabSize;
    std::memset(Out, ' ', static_cast<std::size_t>(Spaces));
    Out += Spaces;
    Position = RunEnd + 1;
  }
}

// The length of Line without its trailing spaces and TABs.
std::size_t TrimmedLength(std::string_view Line) noexcept
{
  std::size_t Length = Line.size();
  while (Length != 0 && (Line[Length - 1] == ' ' || Line[Length - 1] == '\t'))
    --Length;
  return Length;
}

// Output memory handed out in large blocks of exactly the room asked for, so
// that the result is never copied to grow it. The blocks become the pieces of
// the file's new contents.
class TOutputBlocks {
public:
  // Returns room for at least Count bytes, valid until the next call.
  char *Reserve(std::uint64_t Count)
  {
    if (Count > static_cast<std::uint64_t>(FLimit - FCursor)) {
      Seal();
      if (Count > std::numeric_limits<std::size_t>::max() - BlockSize)
        throw std::bad_alloc();
      const std::size_t Size = std::max(BlockSize, static_cast<std::size_t>(Count));
      FBlocks.push_back(std::make_unique_for_overwrite<char[]>(Size));
      FStart = FCursor = FBlocks.back().get();
      FLimit = FStart + Size;
    }
    return FCursor;
  }

  // Takes the bytes written into the room of the last Reserve, up to End.
  void Commit(char *End) noexcept { FCursor = End; }

  // The pieces written, in order.
  const std::vector<std::string_view> &Pieces()
  {
    Seal();
    return FPieces;
  }

private:
  static constexpr std::size_t BlockSize = std::size_t{16} << 20;

  void Seal()
  {
    if (FCursor != FStart)
      FPieces.emplace_back(FStart, static_cast<std::size_t>(FCursor - FStart));
    FStart = FCursor;
  }

  std::vector<std::unique_ptr<char[]>> FBlocks;
  std::vector<std::string_view> FPieces;
  char *FStart = nullptr;
  char *FCursor = nullptr;
  char *FLimit = nullptr;
};

void CheckOptions(const TConversionOptions &Options)
{
  if (Options.UnTab && Options.TabSize < 1)
    throw EInOutError(ioInvalidInput);
}

// The fused conversion: one pass over the input, each line through UnWeb,
// UnTab and UnBlank as Options say, straight into Output with its CR LF. A
// line without "=" or TAB is copied as one block; UnBlank looks only at the
// line's end.
void ConvertInto(std::string_view Input, const TConversionOptions &Options, TOutputBlocks &Output)
{
  const std::uint64_t TabSize = EffectiveTabSize(Options.TabSize);
  std::unique_ptr<char[]> Decoded;
  std::size_t DecodedSize = 0;
  ForEachLine(Input, [&](std::string_view Line) {
    if (Options.UnWeb && std::memchr(Line.data(), '=', Line.size()) != nullptr) {
      if (DecodedSize < Line.size()) {
        Decoded.reset();
        Decoded = std::make_unique_for_overwrite<char[]>(Line.size());
        DecodedSize = Line.size();
      }
      Line = std::string_view(Decoded.get(),
                              static_cast<std::size_t>(DecodeWebEscapes(Line, Decoded.get()) - Decoded.get()));
    }
    if (Options.UnTab && std::memchr(Line.data(), '\t', Line.size()) != nullptr) {
      const std::uint64_t Length = ExpandedLength(Line, TabSize);
      if (Length > std::numeric_limits<std::size_t>::max() - 2)
        throw std::bad_alloc();
      char *const Start = Output.Reserve(Length + 2);
      char *End = ExpandTabs(Line, TabSize, Start);
      if (Options.UnBlank)
        End = Start + TrimmedLength(std::string_view(Start, static_cast<std::size_t>(End - Start)));
      *End++ = '\r';
      *End++ = '\n';
      Output.Commit(End);
      return;
    }
    const std::size_t Length = Options.UnBlank ? TrimmedLength(Line) : Line.size();
    char *const Start = Output.Reserve(Length + 2);
    std::memcpy(Start, Line.data(), Length);
    Start[Length] = '\r';
    Start[Length + 1] = '\n';
    Output.Commit(Start + Length + 2);
  });
}

} // namespace

std::string UnWebLine(std::string_view Line)
{
  std::string Result(Line.size(), '\0');
  Result.resize(static_cast<std::size_t>(DecodeWebEscapes(Line, Result.data()) - Result.data()));
  return Result;
}

std::string UnTabLine(std::string_view Line, std::int32_t TabSize)
{
  const std::uint64_t Size = EffectiveTabSize(TabSize);
  const std::uint64_t Length = ExpandedLength(Line, Size);
  if (Length > std::string().max_size())
    throw std::bad_alloc();
  std::string Result(static_cast<std::size_t>(Length), '\0');
  ExpandTabs(Line, Size, Result.data());
  return Result;
}

std::string UnBlankLine(std::string_view Line)
{
  return std::string(Line.substr(0, TrimmedLength(Line)));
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
  CheckOptions(Options);
  TOutputBlocks Output;
  ConvertInto(Input, Options, Output);
  std::size_t Length = 0;
  for (const std::string_view Piece : Output.Pieces())
    Length += Piece.size();
  std::string Result;
  Result.reserve(Length);
  for (const std::string_view Piece : Output.Pieces())
    Result.append(Piece);
  return Result;
}

void ConvertFile(const std::string &FileName, const TConversionOptions &Options)
{
  CheckOptions(Options);
  const std::string Input = ReadFileForConversion(FileName);
  TOutputBlocks Output;
  try {
    ConvertInto(Input, Options, Output);
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
  RewriteFile(FileName, Input, Output.Pieces());
}
