#pragma once

#include "LineConversion.h"
#include "MemoryBlock.h"
#include "TextForm.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

// The fast converter under the line functions and the file conversion: the
// three line conversions fused with the split into lines, over pieces of
// input that end right after a line end (or at the end of the input), so
// that no line spans two pieces and each piece converts on its own.

// True for CR and LF.
inline bool IsLineEnd(char Byte) noexcept
{
  return Byte == '\r' || Byte == '\n';
}

// Returns the first CR or LF in [Begin, End), or End.
const char *FindLineEnd(const char *Begin, const char *End) noexcept;

// Returns the first line end of Form in [Begin, End): a CR or LF byte, or a
// U+000D or U+000A unit at an even distance from Begin; or End.
const char *FindLineEnd(const char *Begin, const char *End, TTextForm Form) noexcept;

// True when [Begin, End) ends in a line end of Form (its last byte, or its
// last unit when End - Begin is even).
bool EndsInLineEnd(const char *Begin, const char *End, TTextForm Form) noexcept;

// Throws EInOutError ioInvalidInput for UnTab with a TabSize below 1.
void CheckOptions(const TConversionOptions &Options);

// True when none of the three options is on: only the line ends change.
bool HasNoOption(const TConversionOptions &Options) noexcept;

// The length of Input converted with no option.
std::uint64_t PlainLength(std::string_view Input) noexcept;

// The room the converter keeps free after its cursor: a block of up to 64
// bytes, the bytes of a broken escape and a line end.
constexpr std::size_t StepRoom = 128;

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
  static constexpr std::size_t MinimumCapacity = 4096;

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

  // For a converter that keeps its own cursor: tells the buffer from where
  // the output must stay in it when Grow makes room (the start of the line
  // in work, or the first byte the converter may still take back).
  void SetLineStart(char *LineStart) noexcept { FLineStart = LineStart; }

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

// The implementations of the converter, one per instruction set; all give
// the same bytes. The fastest one the processor has is taken, unless the
// environment variable KETRA_CONVERTER names another ("portable", "avx2",
// "avx512") or SelectConverterPath chose one.
enum class TConverterPath { Portable, Avx2, Avx512 };

// The paths beyond the portable one exist on x86-64 with GCC or Clang, which
// compile a function for an instruction set the build does not assume and
// tell at run time what the processor has.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KETRA_CONVERTER_DISPATCH 1
#else
#define KETRA_CONVERTER_DISPATCH 0
#endif

// The name of Path, as KETRA_CONVERTER takes it.
const char *ConverterPathName(TConverterPath Path) noexcept;

// The paths this processor can run, the portable one first.
std::vector<TConverterPath> AvailableConverterPaths();

// The path converters made from now on take. Throws std::invalid_argument for
// a path the processor cannot run.
void SelectConverterPath(TConverterPath Path);

// The path converters made now take.
TConverterPath SelectedConverterPath() noexcept;

// One implementation of the converter: the rules of TConverter::Run compiled
// for one instruction set (ConverterKernel.h).
class TConverterRules {
public:
  virtual ~TConverterRules() = default;
  virtual void Run(std::string_view Input, TOutput &Output) const = 0;
};

// Converts pieces of input with one set of options (see TConverter::Run).
class TConverter {
public:
  // SplitLines: every CR and LF ends a line, runs of them give no line, and
  // every line gets CR LF; otherwise the input is one line of any bytes and
  // gets no line end (the line functions).
  // Form: the input's units, bytes or 16-bit units in either byte order,
  // converted by the same rules (the same kernel, ConverterKernel.h) and
  // written in the same form; with lines split, the lines of 16-bit units
  // below U+0100 are converted as bytes and widened back.
  TConverter(const TConversionOptions &Options, bool SplitLines, TTextForm Form = TTextForm::Bytes);
  TConverter(const TConverter &) = delete;
  TConverter &operator=(const TConverter &) = delete;
  ~TConverter();

  // Converts all of Input into Output, which holds each line whole until it
  // ends. Throws std::bad_alloc or EOutOfMemory when Output cannot grow, and
  // what Output's sink throws.
  void Run(std::string_view Input, TOutput &Output) const;

  // The path this converter takes.
  TConverterPath Path() const noexcept { return FPath; }

private:
  TConverterPath FPath;
  std::unique_ptr<const TConverterRules> FRules;
};
