#include "Pipeline.h"

#include "Converter.h"
#include "Errors.h"
#include "MemoryBlock.h"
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

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// What all workers together may hold: each one a block of input, the
// converter's output buffer and the buffer its piece waits in.
constexpr std::size_t MemoryBudget = 48 * MiB;

// The converter's output buffer: small enough to stay in the processor's
// cache between the conversion and the copy into the piece's buffer.
constexpr std::size_t OutputChunk = std::size_t{256} << 10;

// Memory is kept small and each worker keeps its own from piece to piece:
// on the virtual machines we measure on, the first touch of fresh memory
// costs about as much as reading 10 times as many bytes from the page cache,
// and giving it back stalls every other thread.

// How the source is cut and how many workers convert it.
struct TLayout {
  std::size_t PieceSize;  // input bytes a piece starts from (then up to a line end)
  std::size_t BufferSize; // output a piece holds before it must wait for its turn
  std::size_t InputBlock; // the block in which a piece is read
  unsigned Workers;
};

TLayout LayoutFor(unsigned Processors) noexcept
{
  TLayout Layout{};
  Layout.Workers = std::max(1u, Processors);
  // Room for every processor: more processors, smaller pieces.
  // A multiple of 64: pieces start on a unit of every form.
  Layout.PieceSize = std::clamp<std::size_t>(4 * MiB / Layout.Workers, 256 << 10, 768 << 10) / 64 * 64;
  Layout.BufferSize = 2 * Layout.PieceSize;
  Layout.InputBlock = std::min<std::size_t>(256 << 10, Layout.PieceSize);
  const std::size_t PerWorker = Layout.BufferSize + Layout.InputBlock + OutputChunk;
  Layout.Workers = static_cast<unsigned>(std::clamp<std::size_t>(MemoryBudget / PerWorker, 1, Layout.Workers));
  return Layout;
}

TLayout MachineLayout() noexcept
{
  static const TLayout Layout = LayoutFor(std::thread::hardware_concurrency());
  return Layout;
}

// Thrown inside a worker that stops because another one failed.
struct TStopped {};

class TPieceConversion {
public:
  TPieceConversion(std::uint64_t Size, const TPipelineRead &Read, const TConversionOptions &Options, bool CheckText,
                   const TPipelineSink &Sink, const TPipelineTaken &Taken, const TLayout &Layout, TTextForm Form)
      : FSize(Size), FRead(Read), FCheckText(CheckText), FSink(Sink), FTaken(Taken), FLayout(Layout), FForm(Form),
        FUnit(UnitBytes(Form)), FConverter(Options, true, Form),
        FPieces((Size + Layout.PieceSize - 1) / Layout.PieceSize)
  {
  }

  std::uint64_t Run()
  {
    const auto Workers = static_cast<unsigned>(std::min<std::uint64_t>(FLayout.Workers, FPieces));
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
  // What a worker keeps from piece to piece: the buffer its piece waits in,
  // the block its input is read into and the converter's output.
  struct TWorker {
    TMemoryBlock Buffer;
    TMemoryBlock Block;
    std::uint64_t Piece = 0;
    std::size_t Held = 0;   // bytes of the piece in Buffer
    bool Streaming = false; // the piece hands its output over as it comes
  };

  // Takes pieces in order until none is left or a worker failed.
  void Work() noexcept
  {
    try {
      TWorker Worker;
      TOutput Output(static_cast<std::size_t>(std::min<std::uint64_t>(OutputChunk, FSize + StepRoom)),
                     [&](std::string_view Bytes) { Take(Worker, Bytes); });
      for (;;) {
        const std::uint64_t Piece = FNextPiece.fetch_add(1);
        if (Piece >= FPieces || FFailed)
          return;
        ConvertPiece(Piece, Worker, Output);
      }
    } catch (const TStopped &) {
      // Another worker failed first; its failure is the one thrown.
    } catch (...) {
      const std::lock_guard Lock(FMutex);
      if (!FFailed) {
        FError = std::current_exception();
        FFailed = true;
      }
      FTurnChanged.notify_all();
    }
  }

  // The first offset from Offset (a multiple of the piece size, and so of
  // a unit) on that starts a line: right after a CR or LF (a unit of them,
  // for 16-bit units), or the end of the source.
  std::uint64_t LineStartFrom(std::uint64_t Offset)
  {
    if (Offset == 0 || Offset >= FSize)
      return std::min(Offset, FSize);
    // Within a line already scanned (a piece's end is the next one's start;
    // a line longer than many pieces holds the starts of all of them), the
    // answer is known: without it, each piece in a long line would scan to
    // its end, in time that grows with the square of the line's length.
    {
      const std::lock_guard Lock(FMutex);
      if (FScannedFrom <= Offset && Offset <= FScannedTo)
        return FScannedTo;
    }
    const std::uint64_t Start = ScanForLineStart(Offset);
    const std::lock_guard Lock(FMutex);
    FScannedFrom = Offset;
    FScannedTo = Start;
    return Start;
  }

  std::uint64_t ScanForLineStart(std::uint64_t Offset) const
  {
    char Block[std::size_t{64} << 10];
    std::size_t Step = std::size_t{4} << 10; // most lines end within it
    for (std::uint64_t At = Offset - FUnit; At < FSize; Step = sizeof Block) {
      const auto Count = static_cast<std::size_t>(std::min<std::uint64_t>(Step, FSize - At));
      const std::string_view Bytes = FRead(At, Count, Block);
      const char *const LineEnd = FindLineEnd(Bytes.data(), Bytes.data() + Bytes.size(), FForm);
      if (LineEnd != Bytes.data() + Bytes.size())
        return At + static_cast<std::uint64_t>(LineEnd - Bytes.data()) + FUnit;
      At += Count;
    }
    return FSize;
  }

  // The sink of a worker's output: into the piece's buffer while it is not
  // the piece's turn, then straight on.
  void Take(TWorker &Worker, std::string_view Bytes)
  {
    if (FFailed)
      throw TStopped();
    if (!Worker.Streaming && FTurn.load(std::memory_order_acquire) == Worker.Piece) {
      // Its turn has come: no need to hold its output any longer.
      Worker.Streaming = true;
      Emit(std::string_view(Worker.Buffer.data(), Worker.Held));
    }
    if (!Worker.Streaming) {
      // Made when first needed (the piece whose turn it is never needs it),
      // then kept.
      if (Worker.Buffer.capacity() == 0)
        Worker.Buffer = TMemoryBlock(FLayout.BufferSize);
      if (Bytes.size() <= Worker.Buffer.capacity() - Worker.Held) {
        std::memcpy(Worker.Buffer.data() + Worker.Held, Bytes.data(), Bytes.size());
        Worker.Held += Bytes.size();
        return;
      }
      // Outgrown: from its turn on, the piece hands its output over as it comes.
      WaitForTurn(Worker.Piece);
      Worker.Streaming = true;
      Emit(std::string_view(Worker.Buffer.data(), Worker.Held));
    }
    Emit(Bytes);
  }

  void ConvertPiece(std::uint64_t Piece, TWorker &Worker, TOutput &Output)
  {
    const std::uint64_t Begin = LineStartFrom(Piece * FLayout.PieceSize);
    const std::uint64_t End = LineStartFrom((Piece + 1) * FLayout.PieceSize);
    Worker.Piece = Piece;
    Worker.Held = 0;
    Worker.Streaming = false;
    ForEachBlock(Begin, End, Worker.Block, [&](std::string_view Input) {
      if (FCheckText && std::memchr(Input.data(), '\0', Input.size()) != nullptr)
        throw ENotText(NulBytesReason);
      if (FFailed)
        throw TStopped();
      FConverter.Run(Input, Output);
    });
    Output.Flush();
    if (!Worker.Streaming) {
      WaitForTurn(Piece);
      Emit(std::string_view(Worker.Buffer.data(), Worker.Held));
    }
    // Still its turn: the calls come in order. (A piece inside a line longer
    // than itself is empty and ends where the one before it did.)
    if (FTaken && End > FTakenTo) {
      FTakenTo = End;
      FTaken(End);
    }
    const std::lock_guard Lock(FMutex);
    FTurn = Piece + 1;
    FTurnChanged.notify_all();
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
      Block = TMemoryBlock(static_cast<std::size_t>(std::min<std::uint64_t>(FLayout.InputBlock, FSize)));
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

  void WaitForTurn(std::uint64_t Piece)
  {
    std::unique_lock Lock(FMutex);
    FTurnChanged.wait(Lock, [&] { return FTurn == Piece || FFailed; });
    if (FFailed)
      throw TStopped();
  }

  // Only the piece whose turn it is emits: the turn passes under FMutex.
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
  const TLayout FLayout;
  const TTextForm FForm;
  const std::size_t FUnit; // the bytes of a unit of FForm: offsets go in steps of it
  const TConverter FConverter;
  const std::uint64_t FPieces;

  std::atomic<std::uint64_t> FNextPiece = 0;
  std::atomic<bool> FFailed = false;
  std::mutex FMutex;
  std::condition_variable FTurnChanged;
  // The piece whose output goes next: changed under FMutex, read without it
  // by the piece that looks whether its turn has come.
  std::atomic<std::uint64_t> FTurn = 0;
  std::exception_ptr FError;       // the first failure (FMutex)
  std::uint64_t FOutputOffset = 0; // written only by the piece whose turn it is
  std::uint64_t FTakenTo = 0;      // the same: the last Done told to FTaken
  // The last scan for a line start: from FScannedFrom, none before
  // FScannedTo (FMutex).
  std::uint64_t FScannedFrom = 1;
  std::uint64_t FScannedTo = 0;
};

} // namespace

std::uint64_t ConvertInPieces(std::uint64_t Size, const TPipelineRead &Read, const TConversionOptions &Options,
                              bool CheckText, const TPipelineSink &Sink, const TPipelineTaken &Taken, TTextForm Form)
{
  CheckOptions(Options);
  try {
    TPieceConversion Conversion(Size, Read, Options, CheckText && Form == TTextForm::Bytes, Sink, Taken,
                                MachineLayout(), Form);
    return Conversion.Run();
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
}

std::size_t ConversionMemory() noexcept
{
  const TLayout Layout = MachineLayout();
  return Layout.Workers * (Layout.BufferSize + Layout.InputBlock + OutputChunk);
}
