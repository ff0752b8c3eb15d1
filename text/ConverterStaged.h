// The conversion with options, lines split, in two stages, written once
// over an instruction set TStage and compiled once per instruction set, as
// ConverterKernel.h is: each file that includes this one includes it inside
// an unnamed namespace after ConverterKernel.h, under its own target
// options. The bit operations of the stages (pext, pdep, bzhi) are BMI2's.
//
// TStage gives, for blocks of 64 bytes:
//   TBytes, Load(At)          64 bytes, loaded unaligned;
//   Equal(Bytes, Byte)        the bits of the bytes equal to Byte;
//   HexDigits(Bytes)          the bits of its hexadecimal digits;
//   Decode(Bytes, Next1, Next2, Complete)
//                             Bytes with each byte Complete flags replaced
//                             by the value of the two hexadecimal digits at
//                             its place in Next1 and Next2 (the bytes one
//                             and two on);
//   TStages                   what the compressed blocks are kept in, one
//                             per Run;
//   TKept, Compress(Bytes, Kept, Stages)
//                             the bytes Kept flags, in order, the others
//                             after them; the block before's stay valid;
//   StoreKept(To, Kept)       stores the 64 bytes of Kept at To;
//   StoreKeptAfter(To, Kept, Index)
//                             stores those after Index at To, and may store
//                             up to 64 bytes;
//   StoreSpaces32(To)         stores 32 spaces at To.

// The conversion with options, lines split, in two stages per block of 64
// bytes, so that the kind of each TAB, escape or line end, which come at
// random in dense text, is never a branch:
// - the first stage works on masks only: it finds which "=" start an escape
//   (one that breaks an escape starts nothing), decodes the complete ones by
//   arithmetic on their digits, finds the blanks that a line end follows
//   (UnBlank), and compresses away the digits, those blanks and every line
//   end after the first of a run; what is left are the bytes of the output,
//   apart from the spaces of the TABs and the LF of each line end;
// - the second stage takes the TABs and line ends that are left, in order,
//   each with the same steps and conditional moves. After a TAB or at a
//   line's start the column is a multiple of the tab size, so a TAB's spaces
//   depend only on its distance from the TAB or line end before it.
// The first stage of a block runs before the second stage of the block
// before it: the time a block's masks take is then spent while the block
// before is written. A block without TAB and line end is one store. TABs take
// at most MaxShortTab spaces (a larger tab size takes TKernel).
template <class TStage, bool UnWeb, bool UnTab, bool UnBlank> class TStagedRules final : public TConverterRules {
public:
  explicit TStagedRules(std::int32_t TabSize) : FTabSize(std::max<std::int32_t>(TabSize, 1))
  {
    for (std::size_t Distance = 0; Distance < FRemainders.size(); ++Distance)
      FRemainders[Distance] = static_cast<std::uint8_t>(Distance % static_cast<std::size_t>(FTabSize));
  }

  void Run(std::string_view Input, TOutput &Output) const override
  {
    const char *Position = Input.data();
    const char *const End = Position + Input.size();
    TState State;
    State.Out = State.LastNonBlank = Output.Cursor();
    TCarry Carry;
    typename TStage::TStages Stages;
    // Whole blocks, whose escapes may look at the two bytes after them; the
    // first stage runs one block ahead of the second.
    while (End - Position >= 64 + 2) {
      MakeRoom(State, Output);
      // The blocks that surely fit, in a loop without a call, so that the
      // constants stay in registers.
      std::ptrdiff_t Blocks = std::min((End - Position - 2) / 64, (Output.Limit() - State.Out) / Room);
      TBlock Current = FindEvents(Position, ~std::uint64_t{0}, Carry, Stages);
      Position += 64;
      for (; Blocks > 1; --Blocks) {
        const TBlock Next = FindEvents(Position, ~std::uint64_t{0}, Carry, Stages);
        Position += 64;
        WriteBlock(Current, State);
        Current = Next;
      }
      WriteBlock(Current, State);
    }
    // Always some bytes left but for an empty input.
    if (Position != End) {
      // The last 65 bytes at most, from a copy followed by zeros: a zero is
      // no digit, and the bytes after the input are left out by their mask.
      char Tail[3 * 64] = {};
      const auto Left = static_cast<std::size_t>(End - Position);
      std::memcpy(Tail, Position, Left);
      for (std::size_t Offset = 0; Offset < Left; Offset += 64) {
        MakeRoom(State, Output);
        const std::size_t Count = std::min<std::size_t>(64, Left - Offset);
        WriteBlock(
            FindEvents(Tail + Offset, Count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Count) - 1, Carry, Stages),
            State);
      }
      if (!IsLineEnd(End[-1])) {
        // The last line has no line end of its own.
        char *const LineEnd = UnBlank ? State.LastNonBlank : State.Out;
        LineEnd[0] = '\r';
        LineEnd[1] = '\n';
        State.Out = State.LastNonBlank = LineEnd + 2;
      }
    }
    Output.SetLineStart(State.Out);
    Output.EndLine(State.Out);
  }

private:
  // The room one block may take: each of its bytes may be a TAB of
  // MaxShortTab spaces, and the stores write up to 64 bytes past the cursor.
  static constexpr std::ptrdiff_t Room = 65 * MaxShortTab + StepRoom;
  static_assert(Room <= static_cast<std::ptrdiff_t>(TOutput::MinimumCapacity));

  // What the second stage of one block hands to the next.
  struct TState {
    char *Out = nullptr;
    // After the last byte of the line in work that is no blank, or after the
    // line end before it.
    char *LastNonBlank = nullptr;
    // The column of the next byte, modulo the tab size.
    std::uint64_t Column = 0;
  };

  // What the first stage of one block hands to the next.
  struct TCarry {
    // The byte before the block is a line end, or there is none: 0 or 1.
    std::uint64_t AfterLineEnd = 1;
    // The "=" of the block before that start an escape (bits 62 and 63 count).
    std::uint64_t Starts = 0;
    // The last byte of the block before is a hexadecimal digit: 0 or 1.
    std::uint64_t LastHex = 0;
    // Bits 0 and 1: the block's first two bytes are digits of an escape that
    // starts in the block before.
    std::uint64_t Digits = 0;
  };

  // A block after the first stage: its output bytes but for the events'
  // spaces and LFs, in order (Count of them), and among them the TABs and
  // line ends (Events), the line ends, and the bytes that are no blank.
  struct TBlock {
    typename TStage::TKept Kept;
    std::int64_t Count;
    std::uint64_t Events;
    std::uint64_t Ends;
    std::uint64_t NonBlanks;
    // The block's first line end comes before any byte that is no blank: its
    // output starts after the last such byte of an earlier block. 0 or 1.
    std::uint64_t GoesBack;
  };

  // Makes sure the next block has its room, keeping whole the output from
  // the last byte that is no blank on, which a line end may take back.
  static void MakeRoom(TState &State, TOutput &Output)
  {
    if (Output.Limit() - State.Out >= Room) [[likely]]
      return;
    char *const From = UnBlank ? State.LastNonBlank : State.Out;
    const std::ptrdiff_t Written = State.Out - From;
    Output.SetLineStart(From);
    State.Out = Output.Grow(State.Out, Room);
    State.LastNonBlank = State.Out - Written;
  }

  using TBytes = typename TStage::TBytes;

  static std::uint64_t LineEnds(const TBytes &Bytes) noexcept
  {
    return TStage::Equal(Bytes, '\r') | TStage::Equal(Bytes, '\n');
  }

  // The "=" (Equals) that start an escape, where some may be taken by an
  // escape that starts just before them (Chained): each in order starts one
  // unless the "=" before it did, or the one two bytes before it did and the
  // byte between is a digit. Rare: "==" and the like.
  [[gnu::always_inline]] static std::uint64_t ResolveChains(std::uint64_t Equals, std::uint64_t Chained,
                                                            std::uint64_t HexBefore,
                                                            std::uint64_t StartsBefore) noexcept
  {
    std::uint64_t Starts = Equals & ~Chained;
    for (; Chained != 0; Chained &= Chained - 1) {
      const std::uint64_t Bit = Chained & (0 - Chained);
      const std::uint64_t Taken =
          (Starts << 1) | (StartsBefore >> 63) | (((Starts << 2) | (StartsBefore >> 62)) & HexBefore);
      if ((Taken & Bit) == 0)
        Starts |= Bit;
    }
    return Starts;
  }

  // The first stage of the 64 bytes at At, of which those Valid flags are
  // input; the two bytes after them can be loaded.
  [[gnu::always_inline]] static TBlock FindEvents(const char *At, std::uint64_t Valid, TCarry &Carry,
                                                  typename TStage::TStages &Stages)
  {
    const TBytes Bytes = TStage::Load(At);
    const std::uint64_t Ends = LineEnds(Bytes) & Valid;
    const std::uint64_t FirstEnds = Ends & ~((Ends << 1) | Carry.AfterLineEnd);
    Carry.AfterLineEnd = Ends >> 63;
    // The digits of complete escapes, which go.
    std::uint64_t Digits = 0;
    TBytes Decoded = Bytes;
    if constexpr (UnWeb) {
      const std::uint64_t Equals = TStage::Equal(Bytes, '=');
      if ((Equals | Carry.Digits) != 0) {
        const TBytes Next1 = TStage::Load(At + 1);
        const TBytes Next2 = TStage::Load(At + 2);
        // The digits two bytes on, and one byte on from them.
        const std::uint64_t Hex2 = TStage::HexDigits(Next2);
        const std::uint64_t Hex1 = (Hex2 << 1) | static_cast<std::uint64_t>(HexValue(At[1]) >= 0);
        // The "=" that an "=" one or two bytes before may take; which it
        // does is rare enough to be worked out one by one.
        const std::uint64_t Chained =
            Equals & ((Equals << 1) | (Equals << 2) | (Carry.Starts >> 62) | (Carry.Starts >> 63));
        std::uint64_t Starts = Equals;
        if (Chained != 0) [[unlikely]]
          Starts = ResolveChains(Equals, Chained, (TStage::HexDigits(Bytes) << 1) | Carry.LastHex, Carry.Starts);
        const std::uint64_t Complete = Starts & Hex1 & Hex2;
        Digits = (Complete << 1) | (Complete << 2) | Carry.Digits;
        Carry.Digits = (Complete >> 62) | (Complete >> 63);
        Carry.Starts = Starts;
        Carry.LastHex = (Hex2 >> 61) & 1;
        Decoded = TStage::Decode(Bytes, Next1, Next2, Complete);
      } else {
        Carry.Starts = Carry.LastHex = 0;
      }
    }
    std::uint64_t Kept = Valid & ~(Digits | (Ends & ~FirstEnds));
    const std::uint64_t Tabs = TStage::Equal(Decoded, '\t');
    std::uint64_t Blanks = 0;
    std::uint64_t GoesBack = 0;
    if constexpr (UnBlank) {
      // The runs of blanks that a line end follows go, found by carries: a run
      // plus its first bit sets the bit after the run. The digits of an escape
      // are part of the run they are in. Runs and the bits after them
      // alternate, so the runs ended by a line end are picked by index.
      Blanks = (Tabs | TStage::Equal(Decoded, ' ')) & Kept;
      const std::uint64_t Runs = Blanks | Digits;
      const std::uint64_t RunStarts = Runs & ~(Runs << 1);
      const std::uint64_t After = (Runs + RunStarts) & ~Runs;
      const std::uint64_t Bounds = RunStarts | After;
      const std::uint64_t EndedAfter = After & FirstEnds;
      const std::uint64_t Trailing = EndedAfter - _pdep_u64(_pext_u64(EndedAfter, Bounds) >> 1, Bounds);
      Kept &= ~Trailing;
      const std::uint64_t Stops = Kept & ~Blanks;
      GoesBack = static_cast<std::uint64_t>((Stops & (0 - Stops) & FirstEnds) != 0);
    }
    TBlock Block;
    Block.Kept = TStage::Compress(Decoded, Kept, Stages);
    Block.Count = std::popcount(Kept);
    // The TABs and line ends among the bytes kept; a decoded CR or LF is data.
    Block.Ends = _pext_u64(FirstEnds, Kept);
    Block.Events = UnTab ? Block.Ends | _pext_u64(Tabs, Kept) : Block.Ends;
    Block.NonBlanks = UnBlank ? _pext_u64(~Blanks, Kept) : 0;
    Block.GoesBack = GoesBack;
    return Block;
  }

  // The second stage: writes a block at the cursor.
  [[gnu::always_inline]] void WriteBlock(const TBlock &Block, TState &State) const
  {
    char *Out = State.Out;
    if constexpr (UnBlank) {
      const std::uintptr_t Back = 0 - static_cast<std::uintptr_t>(Block.GoesBack);
      Out = reinterpret_cast<char *>((reinterpret_cast<std::uintptr_t>(State.LastNonBlank) & Back) |
                                     (reinterpret_cast<std::uintptr_t>(Out) & ~Back));
    }
    const typename TStage::TKept Compressed = Block.Kept;
    const std::int64_t Count = Block.Count;
    const std::uint64_t Events = Block.Events;
    const std::uint64_t KeptEnds = Block.Ends;
    TStage::StoreKept(Out, Compressed);
    if (Events == 0) {
      if constexpr (UnBlank) {
        if (Block.NonBlanks != 0)
          State.LastNonBlank = Out + (64 - std::countl_zero(Block.NonBlanks));
      }
      if constexpr (UnTab)
        State.Column = FRemainders[static_cast<std::size_t>(State.Column) + static_cast<std::size_t>(Count)];
      State.Out = Out + Count;
      return;
    }
    // Offsets from Out, chosen by masks: a branch on the kind of each event
    // would be mispredicted at random.
    std::int64_t Base = 0; // where the kept byte of each index goes, until the next event
    // Base after each event, for the last byte that is no blank.
    std::int64_t Bases[65];
    Bases[0] = 0;
    std::size_t Done = 0;
    // The index of the last TAB or line end, as if the block's first byte
    // followed one at the column it has.
    std::int64_t Anchor = -1 - static_cast<std::int64_t>(State.Column);
    for (std::uint64_t Rest = Events; Rest != 0; Rest &= Rest - 1) {
      const auto Event = static_cast<std::int64_t>(std::countr_zero(Rest));
      const std::int64_t EventAt = Base + Event;
      // A TAB's spaces overwrite the CR LF stored at its place; a line end's
      // spaces are overwritten by the bytes after it.
      std::memcpy(Out + EventAt, "\r\n", 2);
      std::int64_t Next = EventAt + 2;
      if constexpr (UnTab) {
        const std::int64_t IsEnd = -static_cast<std::int64_t>((KeptEnds >> Event) & 1);
        const std::int64_t Width = FTabSize - FRemainders[static_cast<std::size_t>(Event - Anchor - 1)];
        Anchor = Event;
        TStage::StoreSpaces32(Out + EventAt + (IsEnd & 2));
        Next = EventAt + ((IsEnd & 2) | (Width & ~IsEnd));
      }
      // The kept bytes after the event, from Next on.
      Base = Next - (Event + 1);
      TStage::StoreKeptAfter(Out + Next, Compressed, Event);
      if constexpr (UnBlank)
        Bases[++Done] = Base;
    }
    if constexpr (UnBlank) {
      // After the last byte that is no blank, or the last line end.
      const std::uint64_t Stops = Block.NonBlanks;
      if (Stops != 0) {
        const int Last = 63 - std::countl_zero(Stops);
        const int EventsUpTo = std::popcount(Events & _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(Last + 1)));
        State.LastNonBlank = Out + Bases[EventsUpTo] + Last + 1;
      }
    }
    if constexpr (UnTab)
      State.Column = FRemainders[static_cast<std::size_t>(Count - 1 - Anchor)];
    State.Out = Out + Base + Count;
  }

  std::int64_t FTabSize;
  // Each distance from 0 to 127 modulo the tab size.
  std::array<std::uint8_t, 128> FRemainders{};
};
