#include "Pipeline.h"

#include "Converter.h"
#include "Errors.h"
#include "MemoryBlock.h"
#include "PipelineSeam.h"
#include "TextForm.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

// How the workers meet. Each worker takes the next piece, converts all of it
// into a buffer of its own and then delivers it: the worker whose turn it is
// (the one that holds the first piece whose output has not all been taken)
// hands its output to the sink, then passes the turn on. Passing it, it
// hands on itself the output of every following piece that is already whole
// and waiting, and gives the turn to the first that is not. So the sink is
// kept busy without waking anyone, and a worker sleeps only when its piece is
// whole before its turn (until its output has been taken) or outgrows its
// buffer (until its turn, from which on it hands its output over as it comes).
//
// Each piece has a slot, one word that it shares with no other piece in
// flight (piece modulo the workers: no more pieces than workers are taken and
// not yet handed on). The word holds the piece and its state; the worker of
// the piece and the worker whose turn it is change it only by
// compare-and-swap, so that of "ready" and "your turn" exactly one wins. A
// worker sleeps on its own slot alone, and is woken by the one that changed
// its word; a failure marks every word stopped and wakes every worker.

namespace {

constexpr std::size_t KiB = std::size_t{1} << 10;
constexpr std::size_t MiB = std::size_t{1} << 20;

// The block in which a piece is read: small enough to stay in the
// processor's cache while it is converted.
constexpr std::size_t InputBlock = 256 * KiB;

// How the source is cut. Pieces grow from FirstPiece, doubling, to
// LargestPiece: the first output reaches the sink soon (its comparison with
// the file, and the journal's copy, begin early), a file of a few MiB still
// spreads over several workers, and a large file is handed over a few
// hundred times per GiB. Sizes are multiples of 64: pieces start on a unit
// of every form.
constexpr std::size_t FirstPiece = 256 * KiB;
constexpr unsigned Doublings = 3;
constexpr std::size_t LargestPiece = FirstPiece << Doublings;

// The output a piece makes before it must wait for its turn: room for
// output that grows (TABs expanded, line ends added).
constexpr std::size_t BufferSize = 2 * LargestPiece;

// The workers of one conversion: a copy within the page cache needs few
// (the converter, with no option, is several times faster than the writes
// the sink makes), the three options on all lines need about this many.
// Measured on 512 MiB in the page cache (15 processors, paired rounds): with
// all options 3, 4, 8, 10 and 12 workers take 1.69, 1.48, 1.30, 1.33 and
// 1.45 times a rewrite's floor, with no option 2, 4, 8 and 12 take 1.27,
// 1.22, 1.18 and 1.24 times it; on 2 processors more workers than
// processors are slower (2, 3, 4, 8: 1.58, 1.66, 1.71, 1.78 with all
// options), and one worker is slower than two (1.40 against 1.26).
constexpr unsigned MostWorkers = 8;

// What all workers together may hold: each one a block of input and the
// buffer its piece's output is made in.
constexpr std::size_t MemoryBudget = 48 * MiB;

// Memory is kept small and each worker keeps its own from piece to piece:
// on the virtual machines we measure on, the first touch of fresh memory
// costs about as much as reading 10 times as many bytes from the page cache,
// and giving it back stalls every other thread.

// The processors this process may run on (its affinity), at least 1.
unsigned UsableProcessors() noexcept
{
#ifdef __linux__
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (::sched_getaffinity(0, sizeof Set, &Set) == 0 && CPU_COUNT(&Set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&Set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// The workers a conversion starts (fewer for a source of fewer pieces).
unsigned MachineWorkers() noexcept
{
  static const unsigned Workers = std::min<unsigned>(
      {UsableProcessors(), MostWorkers, static_cast<unsigned>(MemoryBudget / (BufferSize + InputBlock))});
  return Workers;
}

// Thrown inside a worker that stops because another one failed.
struct TStopped {};

// A slot's word: the piece it is about (its low bits), StopBit, and the
// piece's state. A word that names another piece says that this one is
// neither ready nor has its turn yet.
constexpr std::uint32_t Ready = 1;    // whole, its output waiting for its turn
constexpr std::uint32_t Claimed = 2;  // ready, and being handed on by the worker whose turn it is
constexpr std::uint32_t Released = 3; // handed on: its worker may go on
constexpr std::uint32_t HasTurn = 4;  // its worker hands its output on itself
constexpr std::uint32_t StopBit = 8;  // a worker failed: everyone stops
constexpr unsigned PieceShift = 4;

constexpr std::uint32_t WordOf(std::uint64_t Piece, std::uint32_t State) noexcept
{
  return static_cast<std::uint32_t>(Piece << PieceShift) | State;
}

class TPieceConversion {
public:
  TPieceConversion(std::uint64_t Size, const TPipelineRead &Read, const TConversionOptions &Options, bool CheckText,
                   const TPipelineSink &Sink, const TPipelineTaken &Taken, TTextForm Form, const TPipelineSeam *Seam)
      : FSize(Size), FRead(Read), FCheckText(CheckText), FSink(Sink), FTaken(Taken), FForm(Form),
        FUnit(UnitBytes(Form)), FConverter(Options, true, Form), FSeam(Seam), FPieces(PieceCount(Size))
  {
  }

  std::uint64_t Run()
  {
    unsigned Workers = FSeam != nullptr && FSeam->Workers != 0 ? FSeam->Workers : MachineWorkers();
    Workers = static_cast<unsigned>(std::min<std::uint64_t>(Workers, FPieces));
    // Piece 0 has the turn; every other slot names a piece long handed on.
    FSlots = std::vector<TSlot>(std::max(1u, Workers));
    const auto Slots = static_cast<std::uint64_t>(FSlots.size());
    for (std::uint64_t Index = 0; Index < Slots; ++Index)
      FSlots[Index].Word = Index == 0 ? WordOf(0, HasTurn) : WordOf(Index - Slots, Released);
    std::vector<std::thread> Threads;
    for (unsigned Index = 1; Index < Workers; ++Index) {
      try {
        Threads.emplace_back([this] { Work(); });
      } catch (const std::system_error &) {
        break; // fewer workers do the same work
      }
    }
    Work();
    for (std::thread &Thread : Threads)
      Thread.join();
    if (FError) {
      try {
        std::rethrow_exception(FError);
      } catch (const std::bad_alloc &) {
        throw EOutOfMemory();
      }
    }
    return FOutputOffset;
  }

private:
  // What a worker keeps from piece to piece (the block its input is read
  // into; its output buffer is the TOutput of Work), and its piece.
  struct TWorker {
    TMemoryBlock Block;
    std::uint64_t Piece = 0;
    std::uint64_t End = 0; // where the piece ends in the source (0: an empty piece)
    bool HasTurn = false;  // it hands its output on itself
    bool Whole = false;    // the output handed to Take now is all the rest of the piece's
    bool Delivered = false;
  };

  struct alignas(64) TSlot {
    std::atomic<std::uint32_t> Word = 0;
    // A ready piece's output and end, set before it is marked ready.
    std::string_view Output;
    std::uint64_t End = 0;
    // Only for sleeping until Word changes (WaitForChange, Notify): taken by
    // the piece's worker and the one that changes its word, never by others.
    std::mutex Mutex;
    std::condition_variable Changed;
  };

  // Sleeps until the slot's word is no longer Word.
  static void WaitForChange(TSlot &Slot, std::uint32_t Word)
  {
    std::unique_lock Lock(Slot.Mutex);
    Slot.Changed.wait(Lock, [&] { return Slot.Word.load(std::memory_order_acquire) != Word; });
  }

  // Wakes the worker that may sleep on the slot, once its word has changed.
  // (Taking the mutex orders the change before the sleeper's last look at
  // the word, or after it and before its sleep begins.)
  static void Notify(TSlot &Slot)
  {
    {
      const std::lock_guard Lock(Slot.Mutex);
    }
    Slot.Changed.notify_all();
  }

  // Where Piece's stretch of the source begins.
  static std::uint64_t PieceStart(std::uint64_t Piece) noexcept
  {
    if (Piece <= Doublings)
      return FirstPiece * ((std::uint64_t{1} << Piece) - 1);
    return PieceStart(Doublings) + (Piece - Doublings) * LargestPiece;
  }

  // The pieces whose stretches cover Size bytes.
  static std::uint64_t PieceCount(std::uint64_t Size) noexcept
  {
    std::uint64_t Pieces = 0;
    while (Pieces < Doublings && PieceStart(Pieces) < Size)
      ++Pieces;
    if (PieceStart(Pieces) >= Size)
      return Pieces;
    return Pieces + (Size - PieceStart(Pieces) + LargestPiece - 1) / LargestPiece;
  }

  TSlot &SlotOf(std::uint64_t Piece) noexcept { return FSlots[Piece % FSlots.size()]; }

  void At(TPipelineStep Step, std::uint64_t Piece) const
  {
    if (FSeam != nullptr && FSeam->Hook != nullptr)
      FSeam->Hook(Step, Piece);
  }

  // Takes pieces in order until none is left or a worker failed.
  void Work() noexcept
  {
    try {
      TWorker Worker;
      TOutput Output(static_cast<std::size_t>(std::min<std::uint64_t>(BufferSize, FSize + StepRoom)),
                     [&](std::string_view Bytes) { Take(Worker, Bytes); });
      for (;;) {
        // Acquire and release: a worker that takes a piece sees all that
        // was done with the piece before it in the same slot, which was
        // handed on before any worker could take this one.
        const std::uint64_t Piece = FNextPiece.fetch_add(1, std::memory_order_acq_rel);
        if (Piece >= FPieces || FFailed.load(std::memory_order_relaxed))
          return;
        ConvertPiece(Piece, Worker, Output);
      }
    } catch (const TStopped &) {
      // Another worker failed first; its failure is the one thrown.
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void Fail(std::exception_ptr Error) noexcept
  {
    {
      const std::lock_guard Lock(FErrorMutex);
      if (!FError)
        FError = std::move(Error);
    }
    FFailed = true;
    for (TSlot &Slot : FSlots) {
      Slot.Word.fetch_or(StopBit);
      Notify(Slot);
    }
  }

  // The first offset in [From, Limit) that starts a line (right after a CR
  // or LF, or a unit of them for 16-bit units), or Limit when none does.
  // From and Limit are on units, 0 < From < Limit <= FSize.
  std::uint64_t LineStartIn(std::uint64_t From, std::uint64_t Limit) const
  {
    char Block[std::size_t{64} << 10];
    std::size_t Step = std::size_t{4} << 10; // most lines end within it
    // The line ends looked for are those at From - FUnit to Limit - FUnit.
    for (std::uint64_t At = From - FUnit; At < Limit - FUnit; Step = sizeof Block) {
      const auto Count = static_cast<std::size_t>(std::min<std::uint64_t>(Step, Limit - FUnit - At));
      const std::string_view Bytes = FRead(At, Count, Block);
      const char *const LineEnd = FindLineEnd(Bytes.data(), Bytes.data() + Bytes.size(), FForm);
      if (LineEnd != Bytes.data() + Bytes.size())
        return At + static_cast<std::uint64_t>(LineEnd - Bytes.data()) + FUnit;
      At += Count;
    }
    return Limit;
  }

  // Piece cuts the source at the first line start from PieceStart(Piece)
  // on, so that it holds the lines that start in its own stretch of the
  // source, and none when none starts there (it lies inside a line longer
  // than itself, which the piece where the line starts converts). Only that
  // piece looks for the line's end; the others look only through their own
  // stretch, so that a long line is read a bounded number of times.
  void ConvertPiece(std::uint64_t Piece, TWorker &Worker, TOutput &Output)
  {
    const std::uint64_t From = PieceStart(Piece);
    const std::uint64_t To = std::min(PieceStart(Piece + 1), FSize);
    const std::uint64_t Begin = Piece == 0 ? 0 : LineStartIn(From, To);
    std::uint64_t End = 0;
    if (Begin < To)
      End = To == FSize ? FSize : LineStartIn(To, FSize);
    Worker.Piece = Piece;
    Worker.End = End;
    Worker.HasTurn = false;
    Worker.Whole = false;
    Worker.Delivered = false;
    ForEachBlock(Begin, End, Worker.Block, [&](std::string_view Input) {
      if (FCheckText && std::memchr(Input.data(), '\0', Input.size()) != nullptr)
        throw ENotText(NulBytesReason);
      if (FFailed.load(std::memory_order_relaxed))
        throw TStopped();
      FConverter.Run(Input, Output);
    });
    Worker.Whole = true;
    Output.Flush();
    if (!Worker.Delivered)
      Deliver(Worker, {}); // nothing was left to flush
  }

  // The sink of a worker's output: the whole rest of its piece is delivered;
  // a piece that outgrows its buffer waits for its turn and then hands its
  // output on as it comes.
  void Take(TWorker &Worker, std::string_view Bytes)
  {
    if (FFailed.load(std::memory_order_relaxed))
      throw TStopped();
    if (Worker.Whole) {
      Deliver(Worker, Bytes);
      return;
    }
    if (!Worker.HasTurn) {
      AwaitTurn(Worker.Piece);
      Worker.HasTurn = true;
    }
    Emit(Bytes);
  }

  // The piece's output is whole (Bytes, the rest of it): handed on now when
  // its turn has come, or else left ready for the one whose turn it is, and
  // held until that one has handed it on.
  void Deliver(TWorker &Worker, std::string_view Bytes)
  {
    Worker.Delivered = true;
    if (!Worker.HasTurn) {
      TSlot &Slot = SlotOf(Worker.Piece);
      Slot.Output = Bytes;
      Slot.End = Worker.End;
      const std::uint32_t TurnWord = WordOf(Worker.Piece, HasTurn);
      std::uint32_t Word = Slot.Word.load(std::memory_order_acquire);
      if (Word != TurnWord)
        At(TPipelineStep::Delivering, Worker.Piece);
      while (Word != TurnWord) {
        if ((Word & StopBit) != 0)
          throw TStopped();
        if (Slot.Word.compare_exchange_weak(Word, WordOf(Worker.Piece, Ready), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
          At(TPipelineStep::Ready, Worker.Piece);
          AwaitRelease(Slot, Worker.Piece);
          return;
        }
      }
      Worker.HasTurn = true;
    }
    Emit(Bytes);
    PieceTaken(Worker.End);
    PassTurn(Worker.Piece + 1);
  }

  // Waits until the turn has come to Piece, which is not ready.
  void AwaitTurn(std::uint64_t Piece)
  {
    TSlot &Slot = SlotOf(Piece);
    const std::uint32_t TurnWord = WordOf(Piece, HasTurn);
    for (;;) {
      const std::uint32_t Word = Slot.Word.load(std::memory_order_acquire);
      if (Word == TurnWord)
        return;
      if ((Word & StopBit) != 0)
        throw TStopped();
      WaitForChange(Slot, Word);
    }
  }

  // Waits until the ready output of Piece has been handed on (its buffer is
  // in use until then, also by a worker that stops meanwhile).
  void AwaitRelease(TSlot &Slot, std::uint64_t Piece)
  {
    const std::uint32_t ReadyWord = WordOf(Piece, Ready);
    const std::uint32_t ClaimedWord = WordOf(Piece, Claimed);
    for (;;) {
      const std::uint32_t Word = Slot.Word.load(std::memory_order_acquire);
      if (Word == ReadyWord || (Word & ~StopBit) == ClaimedWord) {
        WaitForChange(Slot, Word);
        continue;
      }
      if (Word == (ReadyWord | StopBit))
        throw TStopped(); // no one takes it any more
      return;             // released, or the slot has gone on to another piece since
    }
  }

  // Called with the turn, once the pieces before Piece have all been handed
  // on: hands on the output of Piece and of each following piece that is
  // ready, and gives the turn to the first one that is not.
  void PassTurn(std::uint64_t Piece)
  {
    for (; Piece < FPieces; ++Piece) {
      TSlot &Slot = SlotOf(Piece);
      const std::uint32_t ReadyWord = WordOf(Piece, Ready);
      std::uint32_t Word = Slot.Word.load(std::memory_order_acquire);
      At(TPipelineStep::Passing, Piece);
      for (;;) {
        if ((Word & StopBit) != 0)
          throw TStopped();
        const std::uint32_t Next = WordOf(Piece, Word == ReadyWord ? Claimed : HasTurn);
        if (Slot.Word.compare_exchange_weak(Word, Next, std::memory_order_acq_rel, std::memory_order_acquire))
          break;
      }
      if (Word != ReadyWord) {
        Notify(Slot); // its worker may wait for its turn
        At(TPipelineStep::TurnGiven, Piece);
        return;
      }
      At(TPipelineStep::Claimed, Piece);
      // Its worker waits until the output is handed on, or failed to be.
      struct TRelease {
        TSlot &Slot;
        ~TRelease()
        {
          Slot.Word.fetch_add(Released - Claimed, std::memory_order_release);
          Notify(Slot);
        }
      };
      const std::uint64_t End = Slot.End;
      {
        const TRelease Release{Slot};
        Emit(Slot.Output);
      }
      PieceTaken(End);
    }
  }

  // Tells Taken that the source up to End has been taken, with the turn:
  // the calls come in order. (An empty piece, inside a line longer than
  // itself, has an End of 0 and is not told.)
  void PieceTaken(std::uint64_t End)
  {
    if (FTaken && End > FTakenTo) {
      FTakenTo = End;
      FTaken(End);
    }
  }

  // Calls Action with [Begin, End) in blocks that end right after a CR or LF
  // (the last at End), read into Block (made, or grown only to hold a line
  // longer than itself, as needed).
  template <class TAction>
  void ForEachBlock(std::uint64_t Begin, std::uint64_t End, TMemoryBlock &Block, TAction &&Action) const
  {
    if (Begin >= End)
      return;
    if (Block.capacity() == 0)
      Block = TMemoryBlock(static_cast<std::size_t>(std::min<std::uint64_t>(InputBlock, FSize)));
    std::size_t Carried = 0; // the start of a line, at the start of the block
    for (std::uint64_t Offset = Begin; Offset < End;) {
      const auto Count = static_cast<std::size_t>(std::min<std::uint64_t>(Block.capacity() - Carried, End - Offset));
      const std::string_view Bytes = FRead(Offset, Count, Block.data() + Carried);
      if (Bytes.data() != Block.data() + Carried)
        std::memcpy(Block.data() + Carried, Bytes.data(), Count);
      Offset += Count;
      const std::size_t Filled = Carried + Count;
      if (Offset == End) {
        Action(std::string_view(Block.data(), Filled));
        return;
      }
      const char *Last = Block.data() + Filled;
      while (Last != Block.data() + Carried && !EndsInLineEnd(Block.data(), Last, FForm))
        Last -= FUnit;
      if (Last == Block.data() + Carried) {
        TMemoryBlock Larger(Block.capacity() * 2);
        std::memcpy(Larger.data(), Block.data(), Filled);
        Block = std::move(Larger);
        Carried = Filled;
        continue;
      }
      const auto Length = static_cast<std::size_t>(Last - Block.data());
      Action(std::string_view(Block.data(), Length));
      Carried = Filled - Length;
      std::memmove(Block.data(), Block.data() + Length, Carried);
    }
  }

  // Only the worker whose turn it is emits.
  void Emit(std::string_view Bytes)
  {
    if (Bytes.empty())
      return;
    FSink(Bytes, FOutputOffset);
    FOutputOffset += Bytes.size();
  }

  const std::uint64_t FSize;
  const TPipelineRead &FRead;
  const bool FCheckText;
  const TPipelineSink &FSink;
  const TPipelineTaken &FTaken;
  const TTextForm FForm;
  const std::size_t FUnit; // the bytes of a unit of FForm: offsets go in steps of it
  const TConverter FConverter;
  const TPipelineSeam *const FSeam;
  const std::uint64_t FPieces;

  std::vector<TSlot> FSlots;
  std::atomic<std::uint64_t> FNextPiece = 0;
  std::atomic<bool> FFailed = false;
  std::mutex FErrorMutex;
  std::exception_ptr FError; // the first failure (FErrorMutex)
  // Written only by the worker whose turn it is; the turn passes through
  // the slots' words.
  std::uint64_t FOutputOffset = 0;
  std::uint64_t FTakenTo = 0; // the last Done told to FTaken
};

} // namespace

std::uint64_t ConvertInPieces(std::uint64_t Size, const TPipelineRead &Read, const TConversionOptions &Options,
                              bool CheckText, const TPipelineSink &Sink, const TPipelineTaken &Taken, TTextForm Form)
{
  CheckOptions(Options);
  try {
    TPieceConversion Conversion(Size, Read, Options, CheckText && Form == TTextForm::Bytes, Sink, Taken, Form,
                                PipelineSeam.load(std::memory_order_acquire));
    return Conversion.Run();
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
}

std::size_t ConversionMemory() noexcept
{
  return MachineWorkers() * (BufferSize + InputBlock);
}
