// The rules of the converter, written once over an instruction set TIsa and
// compiled once per instruction set: each file that includes this one
// includes it inside an unnamed namespace, after the standard headers and
// under its own target options, so that no function here is shared between
// the files (each processor runs only what it has).
//
// TIsa gives:
//   Width                 the bytes of one block, 16, 32 or 64;
//   TBlock, Load, Store   a block of Width bytes, loaded and stored unaligned;
//   Flags(Block, Byte)    the bits of the bytes of Block equal to Byte;
//   HexDigits(Block)      the bits of its hexadecimal digits (0-9, A-F, a-f);
//   FillSpaces32(Out)     writes 32 spaces at Out;
//   HasPlainRun, RunPlain a conversion with no option (only the line ends
//                         change), when the instruction set has a faster one.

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

inline bool IsBlank(char Byte) noexcept
{
  return Byte == ' ' || Byte == '\t';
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
// where their rules live. Each byte of a line goes once through the escape
// decoder (UnWeb), what it gives through the TAB expansion (UnTab), and the
// line's end is stripped of blanks (UnBlank) before the line end is added.
// The bytes that need no rule are copied a block at a time; the line ends are
// found in the same scan.
template <class TIsa> class TKernel final : public TConverterRules {
public:
  static constexpr std::size_t Width = TIsa::Width;
  static_assert(Width == 16 || Width == 32 || Width == 64);
  using TMask = std::uint64_t;

  // The block path needs BlockInput bytes of input from the block's start
  // (the block, the digits of an escape at its end, and the block a copy from
  // there loads) and BlockRoom bytes of room: each byte may be a TAB, whose
  // spaces are written MaxShortTab at a time.
  static constexpr std::ptrdiff_t BlockInput = 2 * Width;
  static constexpr std::size_t BlockRoom = (Width + 1) * MaxShortTab + StepRoom;
  static_assert(BlockRoom <= TOutput::MinimumCapacity);
  static_assert(Width + 8 <= StepRoom);

  // SplitLines: every CR and LF ends a line, runs of them give no line, and
  // every line gets CR LF; otherwise the input is one line of any bytes and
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
    if constexpr (TIsa::HasPlainRun) {
      if (FPlain) {
        TIsa::RunPlain(Input, Output);
        return;
      }
    }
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
    for (;;) {
      Out = Output.Grow(Out, StepRoom);
      if (FShortTabs && End - Position >= BlockInput) {
        Out = Output.Grow(Out, BlockRoom);
        const TBlockEnd BlockEnd = ConvertBlock(Position, End, Out, Output);
        if (BlockEnd == TBlockEnd::Done)
          continue;
        if (BlockEnd == TBlockEnd::Finished)
          return;
      } else if (End - Position >= static_cast<std::ptrdiff_t>(Width)) {
        // Copied whole; the cursor moves only over the bytes that need no rule.
        const typename TIsa::TBlock Block = TIsa::Load(Position);
        TIsa::Store(Out, Block);
        const TMask Mask = (TIsa::Flags(Block, '=') & FEqualsMask) | (TIsa::Flags(Block, '\t') & FTabMask) |
                           ((TIsa::Flags(Block, '\r') | TIsa::Flags(Block, '\n')) & FLineEndMask);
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
  enum class TBlockEnd {
    Done,      // the block is converted; Position is after it
    NeedsRule, // Position is at a byte the general path must take
    Finished   // the input ended with a line end, which is written
  };

  // Converts the Width bytes at Position with the rules of Run, taking every
  // byte that needs a rule from the flags of one scan, so that finding the
  // next one waits for nothing the last one did. Leaves to Run only a broken
  // escape whose breaking byte is in the next block.
  TBlockEnd ConvertBlock(const char *&Position, const char *End, char *&Out, TOutput &Output) const
  {
    const char *const Base = Position;
    const typename TIsa::TBlock Block = TIsa::Load(Base);
    const TMask Tabs = TIsa::Flags(Block, '\t') & FTabMask;
    const TMask Equals = TIsa::Flags(Block, '=') & FEqualsMask;
    const TMask LineEnds = (TIsa::Flags(Block, '\r') | TIsa::Flags(Block, '\n')) & FLineEndMask;
    const TMask Special = Tabs | Equals | LineEnds;
    if (Special == 0) {
      TIsa::Store(Out, Block);
      Position += Width;
      Out += Width;
      return TBlockEnd::Done;
    }
    const TMask Escapes =
        Equals == 0 ? 0 : Equals & TIsa::HexDigits(TIsa::Load(Base + 1)) & TIsa::HexDigits(TIsa::Load(Base + 2));
    const TMask TabsAndEscapes = Tabs | Escapes;
    // The bytes left to take; a byte that breaks an escape leaves it.
    TMask Events = Special;
    TMask Pending = Events;
    do {
      const char *const Next = Base + std::countr_zero(Pending);
      // The plain bytes before it, fewer than Width.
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
          const char Decoded = static_cast<char>(HexValue(Position[1]) * 16 + HexValue(Position[2]));
          const bool Expands = Tab | ((Decoded == '\t') & FOptions.UnTab);
          const std::uint64_t Spaces = SpacesAt(static_cast<std::uint64_t>(Out - Output.LineStart()));
          TIsa::FillSpaces32(Out);
          *Out = Expands ? ' ' : Decoded;
          Out += Expands ? Spaces : 1;
          Position += Tab ? 1 : 3;
        } else {
          // A broken escape: "=" and a byte that is no digit, or "=", a digit
          // and a byte that is no digit. The "=" and the digit are copied; the
          // byte that breaks the escape is copied as data and starts nothing
          // (an "=" there is no event), though a TAB expands and a line end
          // ends the line. Left to Run when that byte is in the next block.
          const std::ptrdiff_t Copied = 1 + (HexValue(Position[1]) >= 0 ? 1 : 0);
          const std::ptrdiff_t Breaker = (Next - Base) + Copied;
          if (Breaker >= static_cast<std::ptrdiff_t>(Width))
            return TBlockEnd::NeedsRule;
          Out[0] = '=';
          Out[1] = Position[1];
          Out += Copied;
          Position += Copied;
          Events &= ~(Equals & (TMask{1} << Breaker));
        }
      } else {
        if (FOptions.UnBlank) {
          // The blanks that end the plain bytes just copied are known from
          // the block's flags; EndLine strips the rest, if the run is blank.
          const TMask Run = (Bit - 1) & (~TMask{0} << RunStart);
          const TMask NonBlanks = Run & ~(TIsa::Flags(Block, ' ') | TIsa::Flags(Block, '\t'));
          if (NonBlanks != 0)
            Out -= (Next - Base) - (64 - std::countl_zero(NonBlanks));
        }
        Out = EndLine(Out, Output);
        do
          ++Position;
        while (Position != End && IsLineEnd(*Position));
        if (Position == End)
          return TBlockEnd::Finished;
        Output.BeginLine(0);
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
    if (FTabPowerOfTwo)
      return FTabSize - (Column & FTabMask64);
    if (Column <= std::numeric_limits<std::uint32_t>::max())
      return FTabSize - static_cast<std::uint32_t>(Column) % static_cast<std::uint32_t>(FTabSize);
    return FTabSize - Column % FTabSize;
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
  bool FSpecial[256] = {};
  TMask FEqualsMask = 0;
  TMask FTabMask = 0;
  TMask FLineEndMask = 0;
};
