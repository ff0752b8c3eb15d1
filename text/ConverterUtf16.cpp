// The converter's rules over 16-bit units (UTF-16 without its byte-order
// mark), in either byte order: the rules of the byte converter with units in
// place of bytes. U+000D and U+000A end lines, runs of them end one line,
// empty lines go and every line gets U+000D U+000A; UnWeb decodes "=" and two
// hexadecimal digits into the unit U+00XX; UnTab counts one column per
// character (a surrogate pair is one) and expands TAB with U+0020; UnBlank
// strips U+0020 and U+0009. Every other unit passes unchanged, unpaired
// surrogates included. One implementation serves every converter path: on
// x86-64 the units that need no rule are found and copied 8 at a time with
// SSE2, which every such processor has.
#include "Converter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t Cr = u'\r';
constexpr char16_t Lf = u'\n';
constexpr char16_t Tab = u'\t';
constexpr char16_t Space = u' ';
constexpr char16_t Equals = u'=';

bool IsLineEndUnit(char16_t Unit) noexcept
{
  return Unit == Cr || Unit == Lf;
}

int HexValue(char16_t Unit) noexcept
{
  if (Unit >= u'0' && Unit <= u'9')
    return Unit - u'0';
  if (Unit >= u'A' && Unit <= u'F')
    return Unit - u'A' + 10;
  if (Unit >= u'a' && Unit <= u'f')
    return Unit - u'a' + 10;
  return -1;
}

bool IsHighSurrogate(char16_t Unit) noexcept
{
  return Unit >= 0xD800 && Unit <= 0xDBFF;
}

bool IsLowSurrogate(char16_t Unit) noexcept
{
  return Unit >= 0xDC00 && Unit <= 0xDFFF;
}

template <bool BigEndian> char16_t LoadUnit(const char *At) noexcept
{
  const auto First = static_cast<unsigned char>(At[0]);
  const auto Second = static_cast<unsigned char>(At[1]);
  return BigEndian ? static_cast<char16_t>(First << 8 | Second) : static_cast<char16_t>(Second << 8 | First);
}

template <bool BigEndian> void StoreUnit(char *At, char16_t Unit) noexcept
{
  const auto High = static_cast<char>(Unit >> 8);
  const auto Low = static_cast<char>(Unit & 0xFF);
  At[0] = BigEndian ? High : Low;
  At[1] = BigEndian ? Low : High;
}

enum class TUnWebState { Copying, AfterEquals, AfterDigit };

template <bool BigEndian> class TUtf16Rules final : public TConverterRules {
public:
  TUtf16Rules(const TConversionOptions &Options, bool SplitLines)
      : FOptions(Options), FTabSize(static_cast<std::uint64_t>(std::max<std::int32_t>(Options.TabSize, 1))),
        FTabPowerOfTwo(std::has_single_bit(FTabSize)), FSplitLines(SplitLines)
  {
#if defined(__SSE2__)
    // The units as a block's little-endian lanes hold them: swapped for
    // big-endian input. A rule that is off is masked out.
    const auto Lane = [](char16_t Unit) {
      return static_cast<short>(BigEndian ? static_cast<char16_t>(Unit << 8 | Unit >> 8) : Unit);
    };
    FCr = _mm_set1_epi16(Lane(Cr));
    FLf = _mm_set1_epi16(Lane(Lf));
    FTab = _mm_set1_epi16(Lane(Tab));
    FEquals = _mm_set1_epi16(Lane(Equals));
    FSurrogateBits = _mm_set1_epi16(Lane(0xF800));
    FSurrogate = _mm_set1_epi16(Lane(0xD800));
    FLineEndOn = _mm_set1_epi16(SplitLines ? -1 : 0);
    FTabOn = _mm_set1_epi16(Options.UnTab ? -1 : 0);
    FEqualsOn = _mm_set1_epi16(Options.UnWeb ? -1 : 0);
#endif
  }

  void Run(std::string_view Input, TOutput &Output) const override
  {
    const char *Position = Input.data();
    // An odd last byte is no unit: it is left out (the callers never give
    // one).
    const char *const End = Position + (Input.size() & ~std::size_t{1});
    if (FSplitLines) {
      while (Position != End && IsLineEndUnit(LoadUnit<BigEndian>(Position)))
        Position += 2;
      if (Position == End)
        return;
    }
    TLine Line{Output};
    Line.Begin();
    while (Position != End) {
#if defined(__SSE2__)
      // The units before the first that needs a rule, up to 8 at a time.
      // Stored whole whatever their number, then the unit after them taken
      // at once: no branch on how many there were, which is as good as random
      // in dense text.
      if (End - Position >= 16) {
        const std::size_t Plain = PlainUnits(Position);
        Line.Out = Line.Output.Grow(Line.Out, 16 + StepRoom);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Line.Out),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position)));
        Line.Out += 2 * Plain;
        Position += 2 * Plain;
        Line.Column += Plain;
        Line.AfterHighSurrogate = Line.AfterHighSurrogate && Plain == 0;
        if (Plain == 8)
          continue;
      }
#endif
      const char16_t Unit = LoadUnit<BigEndian>(Position);
      Position += 2;
      if (FSplitLines && IsLineEndUnit(Unit)) {
        EndLine(Line);
        while (Position != End && IsLineEndUnit(LoadUnit<BigEndian>(Position)))
          Position += 2;
        if (Position == End)
          return;
        Line.Begin();
      } else if (Unit == Equals && FOptions.UnWeb) {
        Position = Escape(Position, End, Line);
      } else {
        Put(Unit, Line);
      }
    }
    EndLine(Line);
  }

private:
  // The line in work: where its units go, and its column.
  struct TLine {
    TOutput &Output;
    char *Out = nullptr;
    std::uint64_t Column = 0;
    bool AfterHighSurrogate = false;

    void Begin()
    {
      Output.BeginLine(StepRoom);
      Out = Output.Cursor();
      Column = 0;
      AfterHighSurrogate = false;
    }
  };

#if defined(__SSE2__)
  // How many of the 8 units at Position need no rule: no line end (lines
  // split), no TAB and no surrogate, whose columns count apart (UnTab), no
  // "=" (UnWeb).
  std::size_t PlainUnits(const char *Position) const noexcept
  {
    const __m128i Units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(Position));
    const __m128i LineEnds =
        _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi16(Units, FCr), _mm_cmpeq_epi16(Units, FLf)), FLineEndOn);
    const __m128i Columns = _mm_and_si128(
        _mm_or_si128(_mm_cmpeq_epi16(Units, FTab), _mm_cmpeq_epi16(_mm_and_si128(Units, FSurrogateBits), FSurrogate)),
        FTabOn);
    const __m128i Escapes = _mm_and_si128(_mm_cmpeq_epi16(Units, FEquals), FEqualsOn);
    const auto Mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(LineEnds, _mm_or_si128(Columns, Escapes))));
    return Mask == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(Mask)) / 2;
  }
#endif

  // Puts a unit the decoder gives: a TAB expands when UnTab is on.
  void Put(char16_t Unit, TLine &Line) const
  {
    if (Unit == Tab && FOptions.UnTab) {
      const std::uint64_t Spaces = SpacesAt(Line.Column);
      if (Spaces > std::numeric_limits<std::size_t>::max() / 8)
        throw std::bad_alloc();
      Line.Out = Line.Output.Grow(Line.Out, 2 * static_cast<std::size_t>(Spaces) + StepRoom);
#if defined(__SSE2__)
      // 8 spaces at a time: the room asked for holds what goes past them.
      if (Spaces <= 64) {
        const __m128i Spaces8 = _mm_set1_epi16(static_cast<short>(BigEndian ? 0x2000 : 0x0020));
        for (std::uint64_t Done = 0; Done < Spaces; Done += 8)
          _mm_storeu_si128(reinterpret_cast<__m128i *>(Line.Out + 2 * Done), Spaces8);
        Line.Out += 2 * Spaces;
        Line.Column += Spaces;
        Line.AfterHighSurrogate = false;
        return;
      }
#endif
      for (std::uint64_t Done = 0; Done < Spaces; ++Done, Line.Out += 2)
        StoreUnit<BigEndian>(Line.Out, Space);
      Line.Column += Spaces;
      Line.AfterHighSurrogate = false;
      return;
    }
    Line.Out = Line.Output.Grow(Line.Out, StepRoom);
    StoreUnit<BigEndian>(Line.Out, Unit);
    Line.Out += 2;
    // The low half of a pair is in the column of its high half.
    const bool SecondHalf = Line.AfterHighSurrogate && IsLowSurrogate(Unit);
    Line.Column += SecondHalf ? 0 : 1;
    Line.AfterHighSurrogate = !SecondHalf && IsHighSurrogate(Unit);
  }

  // The number of spaces a TAB at Column expands to: a mask for a tab size
  // that is a power of two, a 32-bit division where that suffices.
  std::uint64_t SpacesAt(std::uint64_t Column) const noexcept
  {
    if (FTabPowerOfTwo)
      return FTabSize - (Column & (FTabSize - 1));
    if (Column <= std::numeric_limits<std::uint32_t>::max())
      return FTabSize - static_cast<std::uint32_t>(Column) % static_cast<std::uint32_t>(FTabSize);
    return FTabSize - Column % FTabSize;
  }

  bool InLine(const char *Position, const char *End) const noexcept
  {
    return Position != End && !(FSplitLines && IsLineEndUnit(LoadUnit<BigEndian>(Position)));
  }

  // The escape decoder after an "=", from Position (the unit after it) until
  // it is back in Copying or the line ends; returns where the units that
  // need no decoding go on.
  const char *Escape(const char *Position, const char *End, TLine &Line) const
  {
    // A complete escape, the common case, in one step.
    if (End - Position >= 4) {
      const int High = HexValue(LoadUnit<BigEndian>(Position));
      const int Low = HexValue(LoadUnit<BigEndian>(Position + 2));
      if (High >= 0 && Low >= 0) {
        Put(static_cast<char16_t>(High * 16 + Low), Line);
        return Position + 4;
      }
    }
    TUnWebState State = TUnWebState::AfterEquals;
    char16_t HeldDigit = 0;
    while (State != TUnWebState::Copying && InLine(Position, End)) {
      const char16_t Unit = LoadUnit<BigEndian>(Position);
      Position += 2;
      if (State == TUnWebState::AfterEquals) {
        if (HexValue(Unit) >= 0) {
          HeldDigit = Unit;
          State = TUnWebState::AfterDigit;
        } else {
          Put(Equals, Line);
          Put(Unit, Line);
          State = TUnWebState::Copying;
        }
      } else {
        if (HexValue(Unit) >= 0) {
          Put(static_cast<char16_t>(HexValue(HeldDigit) * 16 + HexValue(Unit)), Line);
        } else {
          Put(Equals, Line);
          Put(HeldDigit, Line);
          Put(Unit, Line);
        }
        State = TUnWebState::Copying;
      }
    }
    if (State == TUnWebState::AfterEquals) {
      Put(Equals, Line);
    } else if (State == TUnWebState::AfterDigit) {
      Put(Equals, Line);
      Put(HeldDigit, Line);
    }
    return Position;
  }

  // Ends the line in work: strips its trailing blanks with UnBlank and adds
  // the line end.
  void EndLine(TLine &Line) const
  {
    char *Out = Line.Out;
    if (FOptions.UnBlank) {
      while (Out != Line.Output.LineStart()) {
        const char16_t Last = LoadUnit<BigEndian>(Out - 2);
        if (Last != Space && Last != Tab)
          break;
        Out -= 2;
      }
    }
    if (FSplitLines) {
      StoreUnit<BigEndian>(Out, Cr);
      StoreUnit<BigEndian>(Out + 2, Lf);
      Out += 4;
    }
    Line.Output.EndLine(Out);
    Line.Out = Out;
  }

  TConversionOptions FOptions;
  std::uint64_t FTabSize;
  bool FTabPowerOfTwo;
  bool FSplitLines;
#if defined(__SSE2__)
  __m128i FCr, FLf, FTab, FEquals, FSurrogateBits, FSurrogate;
  __m128i FLineEndOn, FTabOn, FEqualsOn;
#endif
};

} // namespace

std::unique_ptr<const TConverterRules> MakeUtf16Rules(const TConversionOptions &Options, bool SplitLines,
                                                      bool BigEndian)
{
  if (BigEndian)
    return std::make_unique<const TUtf16Rules<true>>(Options, SplitLines);
  return std::make_unique<const TUtf16Rules<false>>(Options, SplitLines);
}

const char *FindLineEnd(const char *Begin, const char *End, TTextForm Form) noexcept
{
  if (Form == TTextForm::Bytes)
    return FindLineEnd(Begin, End);
  const bool BigEndian = Form == TTextForm::Utf16Be;
  for (; End - Begin >= 2; Begin += 2) {
    if (IsLineEndUnit(BigEndian ? LoadUnit<true>(Begin) : LoadUnit<false>(Begin)))
      return Begin;
  }
  return End;
}

bool EndsInLineEnd(const char *Begin, const char *End, TTextForm Form) noexcept
{
  if (Form == TTextForm::Bytes)
    return End != Begin && IsLineEnd(End[-1]);
  if (End - Begin < 2)
    return false;
  return IsLineEndUnit(Form == TTextForm::Utf16Be ? LoadUnit<true>(End - 2) : LoadUnit<false>(End - 2));
}
