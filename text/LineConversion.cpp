/*
 * Converts text either step by step, with lines split into a TLines buffer, run through passes and
 * joined again, or whole in one go. Both ways run the same TConverter, which writes into a
 * TOutput, and the callback given to TOutput appends each piece to a string or only adds up its
 * size. Each Run is followed by Flush before the result is used.
 */
#include "LineConversion.h"

#include "Converter.h"

#include <string>

namespace {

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

// Converts one line with Options alone and returns it without a line end.
std::string ConvertOneLine(std::string_view Line, const TConversionOptions &Options)
{
  std::string Result;
  TOutput Output(Line.size() + StepRoom, [&](std::string_view Piece) { Result.append(Piece); });
  TConverter(Options, false).Run(Line, Output);
  Output.Flush();
  return Result;
}

// Builds the new list aside, so the views handed to Convert stay valid throughout and Lines keeps
// its old contents if Convert throws.
template <class TConvert> void ReplaceEachLine(TLines &Lines, TConvert &&Convert)
{
  TLines Result;
  const std::size_t Count = Lines.Count();
  for (std::size_t Index = 0; Index < Count; ++Index)
    Result.Add(Convert(Lines[Index]));
  Lines = std::move(Result);
}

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
  // An empty line adds no bytes but still an end, so a line of blanks emptied by UnBlankLines
  // keeps its place and JoinLines writes it as a bare CR LF.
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
  // Lines is replaced only after Bytes has been read to its end, so Bytes may even point into
  // Lines.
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
  std::string Result;
  // The size asked for follows the input but stops at 1 MiB, however large the input is.
  TOutput Output(std::min<std::size_t>(Input.size() + StepRoom, std::size_t{1} << 20),
                 [&](std::string_view Piece) { Result.append(Piece); });
  TConverter(Options, true).Run(Input, Output);
  Output.Flush();
  return Result;
}

std::uint64_t ConvertedLength(std::string_view Input, const TConversionOptions &Options)
{
  CheckOptions(Options);
  if (HasNoOption(Options))
    return PlainLength(Input);
  std::uint64_t Length = 0;
  TOutput Output(std::min<std::size_t>(Input.size() + StepRoom, std::size_t{1} << 20),
                 [&](std::string_view Piece) { Length += Piece.size(); });
  TConverter(Options, true).Run(Input, Output);
  Output.Flush();
  return Length;
}
