// The rules of the converter, written once over an instruction set TIsa and
// a unit TUnit (a byte, or a 16-bit unit in either byte order) and compiled
// once per instruction set: each file that includes this one includes it
// inside an unnamed namespace, after the standard headers and under its own
// target options, so that no function here is shared between the files
// (each processor runs only what it has).
//
// TIsa gives:
//   Width                 the bytes of one block, 16, 32 or 64;
//   TBlock, Load, Store   a block of Width bytes, loaded and stored unaligned;
//   Flags(Block, Byte)    the bits of the bytes of Block equal to Byte;
//   Flags16(Block, Lane)  the bits of the bytes of the 16-bit lanes of Block
//                         (loaded little-endian) equal to Lane, both bytes'
//                         bits of each;
//   FlagsUnder(Block, Mask, Byte)
//                         the bits of the bytes whose bits under Mask are
//                         Byte's;
//   HexDigits(Block)      the bits of its hexadecimal digits (0-9, A-F, a-f);
//   Splat16(Lane)         a block of the 16-bit Lane;
//   FillSpaces32(Out)     writes 32 spaces at Out;
//   HasPlainRun, RunPlain a conversion of bytes with no option (only the line
//                         ends change), when the instruction set has a
//                         faster one.
//
// The kernel's positions are bytes whatever the unit, and the masks of a
// block have one bit per byte, of which only a unit's first byte's is set.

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

inline int HexValue(char Byte) noexcept
{
  return HexValues[static_cast<unsigned char>(Byte)];
}

// A unit of 8-bit text: a byte.
struct TByteUnit {
  static constexpr std::size_t Size = 1;
  static unsigned Load(const char *At) noexcept { return static_cast<unsigned char>(*At); }
  static void Store(char *At, unsigned Unit) noexcept { *At = static_cast<char>(Unit); }
  template <class TIsa> static std::uint64_t Flags(typename TIsa::TBlock Block, char Unit) noexcept
  {
    return TIsa::Flags(Block, Unit);
  }
  template <class TIsa> static std::uint64_t HexDigits(typename TIsa::TBlock Block) noexcept
  {
    return TIsa::HexDigits(Block);
  }
  template <class TIsa> static std::uint64_t Surrogates(typename TIsa::TBlock) noexcept { return 0; }
  template <class TIsa> static void FillSpaces32(char *Out) noexcept { TIsa::FillSpaces32(Out); }
};

// A unit of UTF-16 text in its byte order: U+0000 to U+FFFF, surrogates
// among them.
template <bool BigEndian> struct TWideUnit {
  static constexpr std::size_t Size = 2;
  // The first byte of every unit.
  static constexpr std::uint64_t Firsts = 0x5555555555555555;
  static unsigned Load(const char *At) noexcept
  {
    const unsigned First = static_cast<unsigned char>(At[0]);
    const unsigned Second = static_cast<unsigned char>(At[1]);
    return BigEndian ? First << 8 | Second : Second << 8 | First;
  }
  static void Store(char *At, unsigned Unit) noexcept
  {
    At[BigEndian ? 0 : 1] = static_cast<char>(Unit >> 8);
    At[BigEndian ? 1 : 0] = static_cast<char>(Unit);
  }
  // Unit as a block's little-endian lane holds it.
  static constexpr std::uint16_t Lane(unsigned Unit) noexcept
  {
    return static_cast<std::uint16_t>(BigEndian ? (Unit & 0xFF) << 8 | (Unit >> 8 & 0xFF) : Unit);
  }
  template <class TIsa> static std::uint64_t Flags(typename TIsa::TBlock Block, char Unit) noexcept
  {
    return TIsa::Flags16(Block, Lane(static_cast<unsigned char>(Unit))) & Firsts;
  }
  // The units U+0030 to U+0039, U+0041 to U+0046 and U+0061 to U+0066: a
  // digit's byte and a zero byte.
  template <class TIsa> static std::uint64_t HexDigits(typename TIsa::TBlock Block) noexcept
  {
    const std::uint64_t Digits = TIsa::HexDigits(Block);
    const std::uint64_t Zeros = TIsa::Flags(Block, '\0');
    return (BigEndian ? Zeros & (Digits >> 1) : Digits & (Zeros >> 1)) & Firsts;
  }
  // The units D800 to DFFF.
  template <class TIsa> static std::uint64_t Surrogates(typename TIsa::TBlock Block) noexcept
  {
    const std::uint64_t Highs = TIsa::FlagsUnder(Block, static_cast<char>(0xF8), static_cast<char>(0xD8));
    return (BigEndian ? Highs : Highs >> 1) & Firsts;
  }
  template <class TIsa> static void FillSpaces32(char *Out) noexcept
  {
    const typename TIsa::TBlock Spaces = TIsa::Splat16(Lane(' '));
    for (std::size_t Done = 0; Done < 64; Done += TIsa::Width)
      TIsa::Store(Out + Done, Spaces);
  }
};

inline bool IsBlankUnit(unsigned Unit) noexcept
{
  return Unit == ' ' || Unit == '\t';
}

inline bool IsLineEndUnit(unsigned Unit) noexcept
{
  return Unit == '\r' || Unit == '\n';
}

// The value of a unit as a hexadecimal digit, -1 for the other units.
inline int UnitHexValue(unsigned Unit) noexcept
{
  return Unit < 256 ? HexValues[Unit] : -1;
}

inline bool IsHighSurrogate(unsigned Unit) noexcept
{
  return (Unit & 0xFC00) == 0xD800;
}

inline bool IsLowSurrogate(unsigned Unit) noexcept
{
  return (Unit & 0xFC00) == 0xDC00;
}

// Writes Count spaces at Out, and may write up to 15 more after them.
inline void FillSpaces(char *Out, std::size_t Count) noexcept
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

// The block path (TKernel::ConvertBlock) takes TABs of at most MaxShortTab
// spaces.
constexpr std::size_t MaxShortTab = 32;

// The three line conversions, fused, and the split into lines: the one place
// where their rules live. Each unit of a line goes once through the escape
// decoder (UnWeb), what it gives through the TAB expansion (UnTab), and the
// line's end is stripped of blanks (UnBlank) before the line end is added.
// The units that need no rule are copied a block at a time; the line ends
// are found in the same scan. With 16-bit units a column is a character, so
// that the second half of a surrogate pair takes none: with UnTab the
// surrogates are taken one by one, and the pairs of the line are counted.
template <class TIsa, class TUnit = TByteUnit> class TKernel final : public TConverterRules {
public:
  static constexpr std::size_t Width = TIsa::Width;
  static constexpr std::size_t Unit = TUnit::Size;
  static constexpr bool Wide = Unit == 2;
  static_assert(Width == 16 || Width == 32 || Width == 64);
  using TMask = std::uint64_t;

  // The block path needs BlockInput bytes of input from the block's start
  // (the block, the digits of an escape at its end, and the block a copy from
  // there loads) and BlockRoom bytes of room: each unit may be a TAB, whose
  // spaces are written MaxShortTab at a time.
  static constexpr std::ptrdiff_t BlockInput = 2 * Width;
  static constexpr std::size_t BlockRoom = (Width / Unit + 1) * MaxShortTab * Unit + StepRoom;
  static_assert(BlockRoom <= TOutput::MinimumCapacity);
  static_assert(Width + 8 * Unit <= StepRoom && MaxShortTab * Unit <= StepRoom);

  // SplitLines: every CR and LF ends a line, runs of them give no line, and
  // every line gets CR LF; otherwise the input is one line of any units and
  // gets no line end (the line functions).
  TKernel(const TConversionOptions &Options, bool SplitLines)
      : FOptions(Options), FTabSize(static_cast<std::uint64_t>(std::max<std::int32_t>(Options.TabSize, 1))),
        FSplitLines(SplitLines)
  {
    FTabPowerOfTwo = std::has_single_bit(FTabSize);
    FTabMask64 = FTabSize - 1;
    FShortTabs = !Options.UnTab || FTabSize <= MaxShortTab;
    FPlain = SplitLines && !Options.UnWeb && !Options.UnTab && !Options.UnBlank;
    if (Options.UnWeb) {
      FSpecial[static_cast<unsigned char>('=')] = true;
      FEqualsMask = ~TMask{0};
    }
    if (Options.UnTab) {
      FSpecial[static_cast<unsigned char>('\t')] = true;
      FTabMask = ~TMask{0};
      FSurrogateMask = Wide ? ~TMask{0} : 0;
      FSurrogatesSpecial = Wide;
    }
    if (SplitLines) {
      FSpecial[static_cast<unsigned char>('\r')] = FSpecial[static_cast<unsigned char>('\n')] = true;
      FLineEndMask = ~TMask{0};
    }
  }

  // Converts all of Input into Output, which holds each line whole until it
  // ends. Throws std::bad_alloc or EOutOfMemory when Output cannot grow, and
  // what Output's sink throws.
  void Run(std::string_view Input, TOutput &Output) const override
  {
    if constexpr (TIsa::HasPlainRun && !Wide) {
      if (FPlain) {
        TIsa::RunPlain(Input, Output);
        return;
      }
    }
    const char *Position = Input.data();
    // An odd last byte is no unit: it is left out (the callers never give
    // one).
    const char *const End = Position + (Input.size() & ~(Unit - 1));
    if (FSplitLines) {
      while (Position != End && IsLineEndUnit(TUnit::Load(Position)))
        Position += Unit;
      if (Position == End)
        return;
    }
    // The surrogate pairs of the line in work (16-bit units with UnTab).
    std::uint64_t Pairs = 0;
    Output.BeginLine(StepRoom);
    char *Out = Output.Cursor();
    for (;;) {
      Out = Output.Grow(Out, StepRoom);
      if (FShortTabs && End - Position >= BlockInput) {
        Out = Output.Grow(Out, BlockRoom);
        const TBlockEnd BlockEnd = ConvertBlock(Position, End, Out, Output, Pairs);
        if (BlockEnd == TBlockEnd::Done)
          continue;
        if (BlockEnd == TBlockEnd::Finished)
          return;
      } else if (End - Position >= static_cast<std::ptrdiff_t>(Width)) {
        // Copied whole; the cursor moves only over the units that need no
        // rule.
        const typename TIsa::TBlock Block = TIsa::Load(Position);
        TIsa::Store(Out, Block);
        const TMask Mask = (Flags(Block, '=') & FEqualsMask) | (Flags(Block, '\t') & FTabMask) |
                           ((Flags(Block, '\r') | Flags(Block, '\n')) & FLineEndMask) |
                           (TUnit::template Surrogates<TIsa>(Block) & FSurrogateMask);
        if (Mask == 0) {
          Position += Width;
          Out += Width;
          continue;
        }
        const int Plain = std::countr_zero(Mask);
        Position += Plain;
        Out += Plain;
      } else if (Position == End) {
        break;
      } else if (!IsSpecial(TUnit::Load(Position))) {
        std::memcpy(Out, Position, Unit);
        Position += Unit;
        Out += Unit;
        continue;
      }
      // A unit that needs a rule: a TAB only when UnTab, "=" only when UnWeb,
      // CR and LF only when lines are split, a surrogate only for its column.
      const unsigned First = TUnit::Load(Position);
      if (First == '\t') {
        Position += Unit;
        Out = PutTab(Out, Output, Pairs);
      } else if (First == '=') {
        if (End - Position >= static_cast<std::ptrdiff_t>(3 * Unit) &&
            UnitHexValue(TUnit::Load(Position + Unit)) >= 0 && UnitHexValue(TUnit::Load(Position + 2 * Unit)) >= 0) {
          // A complete escape, the common case, taken in one step through
          // AfterEquals and AfterDigit back to Copying.
          const unsigned Decoded = static_cast<unsigned>(UnitHexValue(TUnit::Load(Position + Unit)) * 16 +
                                                         UnitHexValue(TUnit::Load(Position + 2 * Unit)));
          Position += 3 * Unit;
          Out = Put(Decoded, Out, Output, Pairs);
        } else {
          Position = BrokenEscape(Position + Unit, End, Out, Output, Pairs);
        }
      } else if (Wide && !IsLineEndUnit(First)) {
        // A surrogate.
        Position += Unit;
        Out = Put(First, Out, Output, Pairs);
      } else {
        Out = EndLine(Out, Output);
        while (Position != End && IsLineEndUnit(TUnit::Load(Position)))
          Position += Unit;
        if (Position == End)
          return;
        Output.BeginLine(StepRoom);
        Out = Output.Cursor();
        Pairs = 0;
      }
    }
    EndLine(Out, Output);
  }

private:
  enum class TBlockEnd {
    Done,      // the block is converted; Position is after it
    NeedsRule, // Position is at a unit the general path must take
    Finished   // the input ended with a line end, which is written
  };

  static TMask Flags(typename TIsa::TBlock Block, char Of) noexcept { return TUnit::template Flags<TIsa>(Block, Of); }

  bool IsSpecial(unsigned Of) const noexcept
  {
    if constexpr (Wide) {
      if (Of >= 256)
        return FSurrogatesSpecial && (Of & 0xF800) == 0xD800;
    }
    return FSpecial[Of];
  }

  // Converts the Width bytes at Position with the rules of Run, taking every
  // unit that needs a rule from the flags of one scan, so that finding the
  // next one waits for nothing the last one did. Leaves to Run only a broken
  // escape whose breaking unit is in the next block.
  TBlockEnd ConvertBlock(const char *&Position, const char *End, char *&Out, TOutput &Output,
                         std::uint64_t &Pairs) const
  {
    const char *const Base = Position;
    const typename TIsa::TBlock Block = TIsa::Load(Base);
    const TMask Tabs = Flags(Block, '\t') & FTabMask;
    const TMask Equals = Flags(Block, '=') & FEqualsMask;
    const TMask LineEnds = (Flags(Block, '\r') | Flags(Block, '\n')) & FLineEndMask;
    const TMask Surrogates = Wide ? TUnit::template Surrogates<TIsa>(Block) & FSurrogateMask : 0;
    const TMask Special = Tabs | Equals | LineEnds | Surrogates;
    if (Special == 0) {
      TIsa::Store(Out, Block);
      Position += Width;
      Out += Width;
      return TBlockEnd::Done;
    }
    const TMask Escapes = Equals == 0 ? 0
                                      : Equals & TUnit::template HexDigits<TIsa>(TIsa::Load(Base + Unit)) &
                                            TUnit::template HexDigits<TIsa>(TIsa::Load(Base + 2 * Unit));
    const TMask TabsAndEscapes = Tabs | Escapes;
    // The units left to take; a unit that breaks an escape leaves it.
    TMask Events = Special;
    TMask Pending = Events;
    do {
      const char *const Next = Base + std::countr_zero(Pending);
      // The plain units before it, fewer than Width bytes.
      const std::ptrdiff_t RunStart = Position - Base;
      TIsa::Store(Out, TIsa::Load(Position));
      Out += Next - Position;
      Position = Next;
      const TMask Bit = TMask{1} << (Next - Base);
      if ((LineEnds & Bit) == 0) [[likely]] {
        if ((TabsAndEscapes & Bit) != 0) [[likely]] {
          // A TAB or a complete escape, the bulk of the work, without a branch
          // between them: which comes next is as good as random. A decoded
          // TAB expands with UnTab.
          // Bitwise, not logical: a branch on Tab would be mispredicted at
          // random.
          const bool Tab = (Tabs & Bit) != 0;
          const auto Decoded = static_cast<unsigned char>(UnitHexValue(TUnit::Load(Position + Unit)) * 16 +
                                                          UnitHexValue(TUnit::Load(Position + 2 * Unit)));
          const bool Expands = Tab | ((Decoded == '\t') & FOptions.UnTab);
          const std::uint64_t Spaces = SpacesAt(Column(Out, Output, Pairs));
          TUnit::template FillSpaces32<TIsa>(Out);
          TUnit::Store(Out, Expands ? static_cast<unsigned>(' ') : Decoded);
          Out += (Expands ? Spaces : 1) * Unit;
          Position += (Tab ? 1 : 3) * Unit;
        } else if (Wide && (Surrogates & Bit) != 0) {
          // A surrogate: the second half of a pair takes no column.
          std::memcpy(Out, Position, Unit);
          CountPair(TUnit::Load(Position), Out, Output, Pairs);
          Out += Unit;
          Position += Unit;
        } else {
          // A broken escape: "=" and a unit that is no digit, or "=", a digit
          // and a unit that is no digit. The "=" and the digit are copied; the
          // unit that breaks the escape is copied as data and starts nothing
          // (an "=" there is no event), though a TAB expands, a line end ends
          // the line and a surrogate counts its column. Left to Run when that
          // unit is in the next block.
          const std::ptrdiff_t Copied = 1 + (UnitHexValue(TUnit::Load(Position + Unit)) >= 0 ? 1 : 0);
          const std::ptrdiff_t Breaker = (Next - Base) + Copied * static_cast<std::ptrdiff_t>(Unit);
          if (Breaker >= static_cast<std::ptrdiff_t>(Width))
            return TBlockEnd::NeedsRule;
          TUnit::Store(Out, '=');
          std::memcpy(Out + Unit, Position + Unit, Unit);
          Out += Copied * static_cast<std::ptrdiff_t>(Unit);
          Position += Copied * static_cast<std::ptrdiff_t>(Unit);
          Events &= ~(Equals & (TMask{1} << Breaker));
        }
      } else {
        if (FOptions.UnBlank) {
          // The blanks that end the plain units just copied are known from
          // the block's flags; EndLine strips the rest, if the run is blank.
          const TMask Run = (Bit - 1) & (~TMask{0} << RunStart);
          TMask NonBlanks = Run & ~(Flags(Block, ' ') | Flags(Block, '\t'));
          if constexpr (Wide)
            NonBlanks &= TWideUnit<false>::Firsts;
          if (NonBlanks != 0)
            Out -= (Next - Base) - (63 - std::countl_zero(NonBlanks) + static_cast<std::ptrdiff_t>(Unit));
        }
        Out = EndLine(Out, Output);
        do
          Position += Unit;
        while (Position != End && IsLineEndUnit(TUnit::Load(Position)));
        if (Position == End)
          return TBlockEnd::Finished;
        Output.BeginLine(0);
        Pairs = 0;
      }
      if (Position - Base >= static_cast<std::ptrdiff_t>(Width))
        return TBlockEnd::Done;
      Pending = Events & (~TMask{0} << (Position - Base));
    } while (Pending != 0);
    const std::ptrdiff_t Rest = Base + Width - Position;
    TIsa::Store(Out, TIsa::Load(Position));
    Out += Rest;
    Position += Rest;
    return TBlockEnd::Done;
  }

  // The column at Out in the line in work: a unit each, but the second
  // halves of the line's surrogate pairs.
  std::uint64_t Column(const char *Out, TOutput &Output, std::uint64_t Pairs) const noexcept
  {
    const auto Units = static_cast<std::uint64_t>(Out - Output.LineStart()) / Unit;
    if constexpr (Wide)
      return Units - Pairs;
    return Units;
  }

  // Counts a surrogate Of put at Out as the second half of a pair when the
  // unit before it in the line is a first half.
  void CountPair(unsigned Of, const char *Out, TOutput &Output, std::uint64_t &Pairs) const noexcept
  {
    if constexpr (Wide)
      Pairs += IsLowSurrogate(Of) && Out != Output.LineStart() && IsHighSurrogate(TUnit::Load(Out - Unit));
  }

  bool InLine(const char *Position, const char *End) const noexcept
  {
    return Position != End && !(FSplitLines && IsLineEndUnit(TUnit::Load(Position)));
  }

  // Puts the spaces of a TAB at Out, and returns the cursor after them.
  char *PutTab(char *Out, TOutput &Output, std::uint64_t Pairs) const
  {
    const std::uint64_t Spaces = SpacesAt(Column(Out, Output, Pairs));
    if (Spaces > std::numeric_limits<std::size_t>::max() / 8)
      throw std::bad_alloc();
    Out = Output.Grow(Out, static_cast<std::size_t>(Spaces) * Unit + StepRoom);
    if constexpr (Wide) {
      if (Spaces <= 64) {
        const typename TIsa::TBlock Blanks = TIsa::Splat16(TUnit::Lane(' '));
        for (std::size_t Done = 0; Done < Spaces * Unit; Done += Width)
          TIsa::Store(Out + Done, Blanks);
      } else {
        for (std::uint64_t Done = 0; Done < Spaces; ++Done)
          TUnit::Store(Out + Done * Unit, ' ');
      }
    } else {
      FillSpaces(Out, static_cast<std::size_t>(Spaces));
    }
    return Out + Spaces * Unit;
  }

  // Puts a unit the decoder gives: a TAB expands when UnTab is on.
  char *Put(unsigned Of, char *Out, TOutput &Output, std::uint64_t &Pairs) const
  {
    if (Of == '\t' && FOptions.UnTab)
      return PutTab(Out, Output, Pairs);
    CountPair(Of, Out, Output, Pairs);
    TUnit::Store(Out, Of);
    return Out + Unit;
  }

  // The escape decoder after an "=" that starts no complete escape, from
  // Position (the unit after it) until it is back in Copying or the line
  // ends. Returns where the units that need no decoding go on.
  const char *BrokenEscape(const char *Position, const char *End, char *&Out, TOutput &Output,
                           std::uint64_t &Pairs) const
  {
    TUnWebState State = TUnWebState::AfterEquals;
    unsigned HeldDigit = 0;
    while (State != TUnWebState::Copying && InLine(Position, End)) {
      const unsigned Next = TUnit::Load(Position);
      Position += Unit;
      if (State == TUnWebState::AfterEquals) {
        if (UnitHexValue(Next) >= 0) {
          HeldDigit = Next;
          State = TUnWebState::AfterDigit;
        } else {
          Out = Put('=', Out, Output, Pairs);
          Out = Put(Next, Out, Output, Pairs);
          State = TUnWebState::Copying;
        }
      } else {
        if (UnitHexValue(Next) >= 0) {
          Out = Put(static_cast<unsigned>(UnitHexValue(HeldDigit) * 16 + UnitHexValue(Next)), Out, Output, Pairs);
        } else {
          Out = Put('=', Out, Output, Pairs);
          Out = Put(HeldDigit, Out, Output, Pairs);
          Out = Put(Next, Out, Output, Pairs);
        }
        State = TUnWebState::Copying;
      }
    }
    if (State == TUnWebState::AfterEquals) {
      Out = Put('=', Out, Output, Pairs);
    } else if (State == TUnWebState::AfterDigit) {
      Out = Put('=', Out, Output, Pairs);
      Out = Put(HeldDigit, Out, Output, Pairs);
    }
    return Position;
  }

  // Ends the line in work at Out: strips its trailing blanks with UnBlank,
  // adds the line end, and returns the cursor after it.
  char *EndLine(char *Out, TOutput &Output) const noexcept
  {
    if (FOptions.UnBlank) {
      // Unit by unit: the units were just written, and a wide load across
      // several recent writes stalls.
      while (Out != Output.LineStart() && IsBlankUnit(TUnit::Load(Out - Unit)))
        Out -= Unit;
    }
    if (FSplitLines) {
      TUnit::Store(Out, '\r');
      TUnit::Store(Out + Unit, '\n');
      Out += 2 * Unit;
    }
    Output.EndLine(Out);
    return Out;
  }

  // The number of spaces a TAB at Column expands to.
  std::uint64_t SpacesAt(std::uint64_t At) const noexcept
  {
    if (FTabPowerOfTwo)
      return FTabSize - (At & FTabMask64);
    if (At <= std::numeric_limits<std::uint32_t>::max())
      return FTabSize - static_cast<std::uint32_t>(At) % static_cast<std::uint32_t>(FTabSize);
    return FTabSize - At % FTabSize;
  }

  TConversionOptions FOptions;
  std::uint64_t FTabSize;
  // The tab size is a power of two: the remainder of a column is a mask,
  // TabSize - 1.
  bool FTabPowerOfTwo = false;
  std::uint64_t FTabMask64 = 0;
  // No TAB takes more than MaxShortTab spaces: the block path may be taken.
  bool FShortTabs = false;
  // No option and lines split: only the line ends change.
  bool FPlain = false;
  bool FSplitLines;
  // With 16-bit units and UnTab: the surrogates are taken one by one.
  bool FSurrogatesSpecial = false;
  bool FSpecial[256] = {};
  TMask FEqualsMask = 0;
  TMask FTabMask = 0;
  TMask FLineEndMask = 0;
  TMask FSurrogateMask = 0;
};

// The kernel for units of Form.
template <class TIsa>
std::unique_ptr<const TConverterRules> MakeKernel(const TConversionOptions &Options, bool SplitLines, TTextForm Form)
{
  switch (Form) {
  case TTextForm::Bytes:
    break;
  case TTextForm::Utf16Le:
    return std::make_unique<const TKernel<TIsa, TWideUnit<false>>>(Options, SplitLines);
  case TTextForm::Utf16Be:
    return std::make_unique<const TKernel<TIsa, TWideUnit<true>>>(Options, SplitLines);
  }
  return std::make_unique<const TKernel<TIsa>>(Options, SplitLines);
}
