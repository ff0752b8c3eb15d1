#include "Converter.h"

#include "Errors.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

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

namespace {

unsigned LoadUnit(const char *At, bool BigEndian) noexcept
{
  const unsigned First = static_cast<unsigned char>(At[0]);
  const unsigned Second = static_cast<unsigned char>(At[1]);
  return BigEndian ? First << 8 | Second : Second << 8 | First;
}

bool IsLineEndUnitAt(const char *At, bool BigEndian) noexcept
{
  const unsigned Unit = LoadUnit(At, BigEndian);
  return Unit == '\r' || Unit == '\n';
}

} // namespace

const char *FindLineEnd(const char *Begin, const char *End, TTextForm Form) noexcept
{
  if (Form == TTextForm::Bytes)
    return FindLineEnd(Begin, End);
  const bool BigEndian = Form == TTextForm::Utf16Be;
  for (; End - Begin >= 2; Begin += 2) {
    if (IsLineEndUnitAt(Begin, BigEndian))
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
  return IsLineEndUnitAt(End - 2, Form == TTextForm::Utf16Be);
}

void CheckOptions(const TConversionOptions &Options)
{
  if (Options.UnTab && Options.TabSize < 1)
    throw EInOutError(ioInvalidInput);
}

namespace {

#include "ConverterKernel.h"

#if defined(__SSE2__)
// The portable path on x86-64, whose every processor has SSE2.
struct TPortableIsa {
  static constexpr std::size_t Width = 16;
  static constexpr bool HasPlainRun = false;
  using TBlock = __m128i;
  static TBlock Load(const char *At) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(At)); }
  static void Store(char *At, TBlock Block) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i *>(At), Block); }
  static std::uint64_t Flags(TBlock Block, char Byte) noexcept
  {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(Block, _mm_set1_epi8(Byte))));
  }
  static std::uint64_t HexDigits(TBlock Block) noexcept
  {
    const __m128i Letter = _mm_or_si128(Block, _mm_set1_epi8(0x20));
    const __m128i Digit =
        _mm_and_si128(_mm_cmpgt_epi8(Block, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(Block, _mm_set1_epi8('9' + 1)));
    const __m128i Hex =
        _mm_and_si128(_mm_cmpgt_epi8(Letter, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(Letter, _mm_set1_epi8('f' + 1)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(Digit, Hex)));
  }
  static std::uint64_t Flags16(TBlock Block, std::uint16_t Lane) noexcept
  {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(Block, _mm_set1_epi16(static_cast<short>(Lane)))));
  }
  static std::uint64_t FlagsUnder(TBlock Block, char Mask, char Byte) noexcept
  {
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(Block, _mm_set1_epi8(Mask)), _mm_set1_epi8(Byte))));
  }
  static TBlock Splat16(std::uint16_t Lane) noexcept { return _mm_set1_epi16(static_cast<short>(Lane)); }
  static void FillSpaces32(char *Out) noexcept
  {
    const __m128i Spaces = _mm_set1_epi8(' ');
    Store(Out, Spaces);
    Store(Out + 16, Spaces);
  }
  static void RunPlain(std::string_view, TOutput &) {}
};
#else
// The portable path elsewhere: blocks of 16 bytes in plain C++, which the
// compiler may turn into the vector instructions the processor has.
struct TPortableIsa {
  static constexpr std::size_t Width = 16;
  static constexpr bool HasPlainRun = false;
  struct TBlock {
    unsigned char Bytes[16];
  };
  static TBlock Load(const char *At) noexcept
  {
    TBlock Block;
    std::memcpy(Block.Bytes, At, 16);
    return Block;
  }
  static void Store(char *At, const TBlock &Block) noexcept { std::memcpy(At, Block.Bytes, 16); }
  static std::uint64_t Flags(const TBlock &Block, char Byte) noexcept
  {
    std::uint64_t Mask = 0;
    for (int Index = 0; Index < 16; ++Index)
      Mask |= std::uint64_t{Block.Bytes[Index] == static_cast<unsigned char>(Byte)} << Index;
    return Mask;
  }
  static std::uint64_t HexDigits(const TBlock &Block) noexcept
  {
    std::uint64_t Mask = 0;
    for (int Index = 0; Index < 16; ++Index)
      Mask |= std::uint64_t{HexValues[Block.Bytes[Index]] >= 0} << Index;
    return Mask;
  }
  static std::uint64_t Flags16(const TBlock &Block, std::uint16_t Lane) noexcept
  {
    std::uint64_t Mask = 0;
    for (int Index = 0; Index < 16; Index += 2) {
      const bool Equal = (Block.Bytes[Index] | Block.Bytes[Index + 1] << 8) == Lane;
      Mask |= std::uint64_t{Equal ? 3u : 0u} << Index;
    }
    return Mask;
  }
  static std::uint64_t FlagsUnder(const TBlock &Block, char Mask, char Byte) noexcept
  {
    std::uint64_t Bits = 0;
    for (int Index = 0; Index < 16; ++Index)
      Bits |= std::uint64_t{(Block.Bytes[Index] & static_cast<unsigned char>(Mask)) == static_cast<unsigned char>(Byte)}
              << Index;
    return Bits;
  }
  static TBlock Splat16(std::uint16_t Lane) noexcept
  {
    TBlock Block;
    for (int Index = 0; Index < 16; Index += 2) {
      Block.Bytes[Index] = static_cast<unsigned char>(Lane);
      Block.Bytes[Index + 1] = static_cast<unsigned char>(Lane >> 8);
    }
    return Block;
  }
  static void FillSpaces32(char *Out) noexcept { std::memset(Out, ' ', 32); }
  static void RunPlain(std::string_view, TOutput &) {}
};
#endif

} // namespace

// The other paths, each in its own file under its own target options.
std::unique_ptr<const TConverterRules> MakeAvx2Rules(const TConversionOptions &Options, bool SplitLines,
                                                     TTextForm Form);
std::unique_ptr<const TConverterRules> MakeAvx512Rules(const TConversionOptions &Options, bool SplitLines,
                                                       TTextForm Form);
std::uint64_t PlainLengthAvx512(std::string_view Input) noexcept;

namespace {

#if KETRA_CONVERTER_DISPATCH
bool ProcessorRuns(TConverterPath Path) noexcept
{
  switch (Path) {
  case TConverterPath::Portable:
    return true;
  case TConverterPath::Avx2:
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  case TConverterPath::Avx512:
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2");
  }
  return false;
}
#else
bool ProcessorRuns(TConverterPath Path) noexcept
{
  return Path == TConverterPath::Portable;
}
#endif

// The path taken by default: the one KETRA_CONVERTER names, if the processor
// runs it, or else the fastest one.
TConverterPath DefaultPath() noexcept
{
  const std::vector<TConverterPath> Paths = AvailableConverterPaths();
  if (const char *Wanted = std::getenv("KETRA_CONVERTER")) {
    for (const TConverterPath Path : Paths) {
      if (std::strcmp(Wanted, ConverterPathName(Path)) == 0)
        return Path;
    }
  }
  return Paths.back();
}

std::atomic<TConverterPath> &ChosenPath() noexcept
{
  static std::atomic<TConverterPath> Path = DefaultPath();
  return Path;
}

std::unique_ptr<const TConverterRules> MakeRules(TConverterPath Path, const TConversionOptions &Options,
                                                 bool SplitLines, TTextForm Form)
{
  switch (Path) {
  case TConverterPath::Portable:
    break;
#if KETRA_CONVERTER_DISPATCH
  case TConverterPath::Avx2:
    return MakeAvx2Rules(Options, SplitLines, Form);
  case TConverterPath::Avx512:
    return MakeAvx512Rules(Options, SplitLines, Form);
#else
  default:
    break;
#endif
  }
  return MakeKernel<TPortableIsa>(Options, SplitLines, Form);
}

} // namespace

namespace {

// Narrows the leading units of [From, From + 2 * Units) that are below
// U+0100 to their bytes at To, up to the first that is not; returns how many
// it narrowed.
std::size_t NarrowUnits(const char *From, std::size_t Units, char *To, bool BigEndian) noexcept
{
  std::size_t Done = 0;
#if defined(__SSE2__)
  const __m128i Zero = _mm_setzero_si128();
  for (; Units - Done >= 16; Done += 16) {
    const __m128i First = _mm_loadu_si128(reinterpret_cast<const __m128i *>(From + 2 * Done));
    const __m128i Second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(From + 2 * Done + 16));
    // The lanes' high bytes (LE) or low bytes (BE) are the units' high bytes.
    const __m128i Highs = BigEndian ? _mm_or_si128(_mm_slli_epi16(First, 8), _mm_slli_epi16(Second, 8))
                                    : _mm_or_si128(_mm_srli_epi16(First, 8), _mm_srli_epi16(Second, 8));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(Highs, Zero)) != 0xFFFF)
      break;
    const __m128i Bytes = BigEndian ? _mm_packus_epi16(_mm_srli_epi16(First, 8), _mm_srli_epi16(Second, 8))
                                    : _mm_packus_epi16(First, Second);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(To + Done), Bytes);
  }
#endif
  for (; Done != Units; ++Done) {
    const char High = From[2 * Done + (BigEndian ? 0 : 1)];
    if (High != 0)
      break;
    To[Done] = From[2 * Done + (BigEndian ? 1 : 0)];
  }
  return Done;
}

// Widens the Count bytes at From to the units of their values at To.
void WidenBytes(const char *From, std::size_t Count, char *To, bool BigEndian) noexcept
{
  std::size_t Done = 0;
#if defined(__SSE2__)
  const __m128i Zero = _mm_setzero_si128();
  for (; Count - Done >= 16; Done += 16) {
    const __m128i Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(From + Done));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(To + 2 * Done),
                     BigEndian ? _mm_unpacklo_epi8(Zero, Bytes) : _mm_unpacklo_epi8(Bytes, Zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(To + 2 * Done + 16),
                     BigEndian ? _mm_unpackhi_epi8(Zero, Bytes) : _mm_unpackhi_epi8(Bytes, Zero));
  }
#endif
  for (; Done != Count; ++Done) {
    To[2 * Done + (BigEndian ? 0 : 1)] = 0;
    To[2 * Done + (BigEndian ? 1 : 0)] = From[Done];
  }
}

// 16-bit units, lines split: the lines whose units are all below U+0100
// (ASCII and Latin-1, most of what UTF-16 files hold) are narrowed to bytes,
// converted by the rules for bytes of the path, and widened back; the others
// take the rules for units. Both give the same units for such lines: no
// surrogate among them, and an escape's U+00XX is the byte XX. A stretch of
// input handed to either ends right after a line end, or at the end of the
// input, as the pieces of a conversion do, so that each converts on its own.
class TNarrowingRules final : public TConverterRules {
public:
  TNarrowingRules(std::unique_ptr<const TConverterRules> Bytes, std::unique_ptr<const TConverterRules> Units,
                  bool BigEndian)
      : FBytes(std::move(Bytes)), FUnits(std::move(Units)), FBigEndian(BigEndian)
  {
  }

  void Run(std::string_view Input, TOutput &Output) const override
  {
    const char *Position = Input.data();
    const char *const End = Position + (Input.size() & ~std::size_t{1});
    const TTextForm Form = FBigEndian ? TTextForm::Utf16Be : TTextForm::Utf16Le;
    TMemoryBlock Narrowed(ChunkUnits);
    // The bytes' conversion, widened into Output as it is handed on: what is
    // handed on is never taken back.
    TOutput Bytes(ChunkUnits, [&](std::string_view Piece) {
      for (std::size_t Done = 0; Done < Piece.size(); Done += WidenSlice) {
        const std::size_t Count = std::min(WidenSlice, Piece.size() - Done);
        Output.BeginLine(2 * Count);
        WidenBytes(Piece.data() + Done, Count, Output.Cursor(), FBigEndian);
        Output.EndLine(Output.Cursor() + 2 * Count);
      }
    });
    while (Position != End) {
      const std::size_t Units = std::min(ChunkUnits, static_cast<std::size_t>(End - Position) / 2);
      const std::size_t Narrow = NarrowUnits(Position, Units, Narrowed.data(), FBigEndian);
      // The whole lines among the units narrowed, or all of them at the end.
      std::size_t Whole = Narrow;
      if (Narrow != Units || Position + 2 * Units != End) {
        while (Whole != 0 && !IsLineEnd(Narrowed.data()[Whole - 1]))
          --Whole;
      }
      if (Whole != 0) {
        FBytes->Run(std::string_view(Narrowed.data(), Whole), Bytes);
        Position += 2 * Whole;
        continue;
      }
      // A line with a unit from U+0100 on, or longer than a chunk: it, and
      // the lines of up to a chunk after it, take the rules for units.
      Bytes.Flush();
      const char *const LineEnd = FindLineEnd(Position + 2 * Narrow, End, Form);
      const char *Stretch = LineEnd == End ? End : LineEnd + 2;
      if (End - Stretch <= static_cast<std::ptrdiff_t>(2 * ChunkUnits)) {
        Stretch = End;
      } else {
        for (const char *At = Stretch + 2 * ChunkUnits; At != Stretch; At -= 2) {
          if (EndsInLineEnd(Stretch, At, Form)) {
            Stretch = At;
            break;
          }
        }
      }
      FUnits->Run(std::string_view(Position, static_cast<std::size_t>(Stretch - Position)), Output);
      Position = Stretch;
    }
    Bytes.Flush();
  }

private:
  // The units narrowed at a time, and the bytes widened at a time (within
  // the room TOutput keeps for a line).
  static constexpr std::size_t ChunkUnits = std::size_t{16} << 10;
  static constexpr std::size_t WidenSlice = 1024;
  static_assert(2 * WidenSlice <= TOutput::MinimumCapacity);

  std::unique_ptr<const TConverterRules> FBytes;
  std::unique_ptr<const TConverterRules> FUnits;
  bool FBigEndian;
};

} // namespace

const char *ConverterPathName(TConverterPath Path) noexcept
{
  switch (Path) {
  case TConverterPath::Portable:
    return "portable";
  case TConverterPath::Avx2:
    return "avx2";
  case TConverterPath::Avx512:
    return "avx512";
  }
  return "";
}

std::vector<TConverterPath> AvailableConverterPaths()
{
  std::vector<TConverterPath> Paths;
  for (const TConverterPath Path : {TConverterPath::Portable, TConverterPath::Avx2, TConverterPath::Avx512}) {
    if (ProcessorRuns(Path))
      Paths.push_back(Path);
  }
  return Paths;
}

void SelectConverterPath(TConverterPath Path)
{
  if (!ProcessorRuns(Path))
    throw std::invalid_argument(std::string("this processor cannot run the converter path ") + ConverterPathName(Path));
  ChosenPath() = Path;
}

TConverterPath SelectedConverterPath() noexcept
{
  return ChosenPath();
}

TConverter::TConverter(const TConversionOptions &Options, bool SplitLines, TTextForm Form)
    : FPath(SelectedConverterPath()),
      FRules(Form == TTextForm::Bytes || !SplitLines
                 ? MakeRules(FPath, Options, SplitLines, Form)
                 : std::make_unique<const TNarrowingRules>(MakeRules(FPath, Options, SplitLines, TTextForm::Bytes),
                                                           MakeRules(FPath, Options, SplitLines, Form),
                                                           Form == TTextForm::Utf16Be))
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
#if KETRA_CONVERTER_DISPATCH
  if (SelectedConverterPath() == TConverterPath::Avx512)
    return PlainLengthAvx512(Input);
#endif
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
