#include "Conversion.h"

#include "Converter.h"
#include "Errors.h"
#include "FileIO.h"
#include "SideBySide.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

namespace {

// The output buffer: small enough to stay in the processor's cache between
// the conversion and the write.
constexpr std::size_t OutputBufferSize = std::size_t{1} << 20;

// The blocks in which a file is read, through a buffer that is reused.
constexpr std::size_t InputBlockSize = std::size_t{1} << 20;

// Inputs from this size on are converted in two parts on two threads; for
// smaller ones a thread costs more than it saves.
constexpr std::uint64_t ParallelSize = std::uint64_t{4} << 20;

// Returns the last CR or LF in [Begin, End), or nullptr.
const char *FindLastLineEnd(const char *Begin, const char *End) noexcept
{
  while (End != Begin) {
    --End;
    if (IsLineEnd(*End))
      return End;
  }
  return nullptr;
}

// Calls Action with the bytes [Begin, End) of Source in order, in pieces that
// end right after a CR or LF (the last piece at End), so that no line spans
// two pieces and each converts on its own. From memory the range is one
// piece; a file comes through a buffer of InputBlockSize, which grows only to
// hold a line longer than itself.
template <class TAction>
void ForEachPiece(const TByteSource &Source, std::uint64_t Begin, std::uint64_t End, TAction &&Action)
{
  if (Begin >= End)
    return;
  if (Source.InMemory()) {
    Action(Source.Read(Begin, static_cast<std::size_t>(End - Begin), nullptr));
    return;
  }
  TMemoryBlock Buffer(static_cast<std::size_t>(std::min<std::uint64_t>(InputBlockSize, End - Begin)));
  std::size_t Carried = 0; // the start of a line, at the start of the buffer
  for (std::uint64_t Offset = Begin; Offset < End;) {
    const auto Count = static_cast<std::size_t>(std::min<std::uint64_t>(Buffer.capacity() - Carried, End - Offset));
    Source.Read(Offset, Count, Buffer.data() + Carried);
    Offset += Count;
    const std::size_t Filled = Carried + Count;
    if (Offset == End) {
      Action(std::string_view(Buffer.data(), Filled));
      return;
    }
    const char *const Last = FindLastLineEnd(Buffer.data() + Carried, Buffer.data() + Filled);
    if (Last == nullptr) {
      TMemoryBlock Larger(Buffer.capacity() * 2);
      std::memcpy(Larger.data(), Buffer.data(), Filled);
      Buffer = std::move(Larger);
      Carried = Filled;
      continue;
    }
    const auto PieceLength = static_cast<std::size_t>(Last + 1 - Buffer.data());
    Action(std::string_view(Buffer.data(), PieceLength));
    Carried = Filled - PieceLength;
    std::memmove(Buffer.data(), Buffer.data() + PieceLength, Carried);
  }
}

// Where Source may be cut into two parts converted apart: right after the
// first CR or LF from its middle on, so that no line spans the cut. Returns 0
// for a source too small to be worth it, or with no such place.
std::uint64_t CutPoint(const TByteSource &Source)
{
  const std::uint64_t Size = Source.Size();
  if (Size < ParallelSize)
    return 0;
  constexpr std::size_t Step = std::size_t{64} << 10;
  TMemoryBlock Buffer(Step);
  for (std::uint64_t Offset = Size / 2; Offset < Size; Offset += Step) {
    const std::string_view Bytes =
        Source.Read(Offset, static_cast<std::size_t>(std::min<std::uint64_t>(Step, Size - Offset)), Buffer.data());
    const char *const LineEnd = FindLineEnd(Bytes.data(), Bytes.data() + Bytes.size());
    if (LineEnd != Bytes.data() + Bytes.size()) {
      const std::uint64_t Cut = Offset + static_cast<std::uint64_t>(LineEnd - Bytes.data()) + 1;
      return Cut == Size ? 0 : Cut;
    }
  }
  return 0;
}

// Refuses a source that starts with a UTF-16 or UTF-32 byte-order mark:
// converted bytewise, such a file is destroyed.
void CheckByteOrderMark(const TByteSource &Source)
{
  char Buffer[4];
  const std::string_view Head =
      Source.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(4, Source.Size())), Buffer);
  if (Head == std::string_view("\xFF\xFE\0\0", 4) || Head == std::string_view("\0\0\xFE\xFF", 4))
    throw ENotText("UTF-32 byte-order mark");
  if (Head.starts_with("\xFF\xFE") || Head.starts_with("\xFE\xFF"))
    throw ENotText("UTF-16 byte-order mark");
}

// Refuses a source whose first block holds a NUL byte, as nearly every
// binary file's does, before the whole of it is read.
void CheckTextStart(const TByteSource &Source)
{
  CheckByteOrderMark(Source);
  constexpr std::size_t Head = std::size_t{64} << 10;
  TMemoryBlock Buffer(Head);
  const std::string_view Bytes =
      Source.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(Head, Source.Size())), Buffer.data());
  if (std::memchr(Bytes.data(), '\0', Bytes.size()) != nullptr)
    throw ENotText("it holds NUL bytes");
}

// Where a piece of output goes: its bytes and their offset in the output.
using TSinkAt = std::function<void(std::string_view Piece, std::uint64_t Offset)>;

// One part of a source, [Begin, End), converted twice: once only counting
// what its buffer hands over (the exact length of its output; with no option
// from a plain scan), once handing the output to a sink. Memory: a block of
// input and one of output, each larger only for a line longer than itself.
class TPart {
public:
  TPart(const TConverter &Converter, bool NoOption, std::uint64_t Begin, std::uint64_t End) noexcept
      : FConverter(Converter), FNoOption(NoOption), FBegin(Begin), FEnd(End)
  {
  }

  // Measures the output. With CheckText, a NUL byte raises ENotText.
  void Measure(const TByteSource &Source, bool CheckText)
  {
    FLength = 0;
    TOutput Output(OutputCapacity(), [this](std::string_view Piece) { FLength += Piece.size(); });
    ForEachPiece(Source, FBegin, FEnd, [&](std::string_view Piece) {
      if (CheckText && std::memchr(Piece.data(), '\0', Piece.size()) != nullptr)
        throw ENotText("it holds NUL bytes");
      if (FNoOption)
        FLength += PlainLength(Piece);
      else
        FConverter.Run(Piece, Output);
    });
    Output.Flush();
  }

  std::uint64_t Length() const noexcept { return FLength; }

  // Converts again, handing the output to Sink from output offset Offset on.
  // Stops at the next piece (TStopped) once Stop is set. A source that gives
  // another length than was measured has changed in between: that fails.
  void Write(const TByteSource &Source, std::uint64_t Offset, const TSinkAt &Sink, const std::atomic<bool> *Stop) const
  {
    const std::uint64_t Start = Offset;
    TOutput Output(OutputCapacity(), [&](std::string_view Piece) {
      if (Stop != nullptr && *Stop)
        throw TStopped();
      Sink(Piece, Offset);
      Offset += Piece.size();
    });
    ForEachPiece(Source, FBegin, FEnd, [&](std::string_view Piece) { FConverter.Run(Piece, Output); });
    Output.Flush();
    if (Offset - Start != FLength)
      throw Exception("The file changed while it was converted");
  }

  struct TStopped {};

private:
  std::size_t OutputCapacity() const noexcept
  {
    return static_cast<std::size_t>(std::min<std::uint64_t>(OutputBufferSize, FEnd - FBegin + StepRoom));
  }

  const TConverter &FConverter;
  bool FNoOption;
  std::uint64_t FBegin;
  std::uint64_t FEnd;
  std::uint64_t FLength = 0;
};

// A conversion in one or two parts (CutPoint): both are measured side by
// side; WriteAt writes both parts side by side, each piece with the offset
// where it belongs.
class TTwoRunConversion {
public:
  // Measures the conversion of Source. With CheckText, a source that starts
  // with a UTF-16 or UTF-32 byte-order mark or holds a NUL byte raises
  // ENotText.
  TTwoRunConversion(const TByteSource &Source, const TConversionOptions &Options, bool CheckText)
      : FConverter(Options, true)
  {
    // The parts keep a reference to FConverter: the conversion never moves.
    CheckOptions(Options);
    if (CheckText && Source.Size() != 0)
      CheckByteOrderMark(Source);
    const std::uint64_t Cut = CutPoint(Source);
    FFirst.emplace(FConverter, HasNoOption(Options), 0, Cut == 0 ? Source.Size() : Cut);
    if (Cut == 0) {
      FFirst->Measure(Source, CheckText);
      return;
    }
    FSecond.emplace(FConverter, HasNoOption(Options), Cut, Source.Size());
    RunBothSideBySide([&] { FFirst->Measure(Source, CheckText); }, [&] { FSecond->Measure(Source, CheckText); });
  }

  TTwoRunConversion(const TTwoRunConversion &) = delete;
  TTwoRunConversion &operator=(const TTwoRunConversion &) = delete;

  std::uint64_t Length() const noexcept { return FFirst->Length() + (FSecond ? FSecond->Length() : 0); }

  // Converts Source (the bytes measured, or a copy of them) into Sink. Throws
  // what Sink throws; when one part fails, the other stops at its next piece,
  // and the failure of the part that failed first is thrown.
  void WriteAt(const TByteSource &Source, const TSinkAt &Sink) const
  {
    if (!FSecond) {
      FFirst->Write(Source, 0, Sink, nullptr);
      return;
    }
    std::atomic<bool> Stop = false;
    const auto WriteOrStop = [&](const TPart &Part, std::uint64_t Offset) {
      try {
        Part.Write(Source, Offset, Sink, &Stop);
      } catch (const TPart::TStopped &) {
        // A part that was stopped has no failure of its own.
      } catch (...) {
        Stop = true;
        throw;
      }
    };
    RunBothSideBySide([&] { WriteOrStop(*FFirst, 0); }, [&] { WriteOrStop(*FSecond, FFirst->Length()); });
  }

  // WriteAt one part after the other, for a sink that takes its pieces only
  // in order.
  void WriteInOrder(const TByteSource &Source, const TSinkAt &Sink) const
  {
    FFirst->Write(Source, 0, Sink, nullptr);
    if (FSecond)
      FSecond->Write(Source, FFirst->Length(), Sink, nullptr);
  }

  // True when the conversion of Source equals Source itself.
  bool Unchanged(const TByteSource &Source) const
  {
    if (Length() != Source.Size())
      return false;
    struct TDiffers {};
    try {
      WriteAt(Source, [&](std::string_view Piece, std::uint64_t Offset) {
        TMemoryBlock Buffer(Source.InMemory() ? 0 : Piece.size());
        if (Source.Read(Offset, Piece.size(), Buffer.data()) != Piece)
          throw TDiffers();
      });
    } catch (const TDiffers &) {
      return false;
    }
    return true;
  }

private:
  TConverter FConverter;
  std::optional<TPart> FFirst;
  std::optional<TPart> FSecond;
};

} // namespace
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

// Measures the conversion of Source into Conversion, with memory that runs
// out as EOutOfMemory.
void MeasureConversion(std::optional<TTwoRunConversion> &Conversion, const TByteSource &Source,
                       const TConversionOptions &Options, const TFilePolicy &Policy)
{
  try {
    Conversion.emplace(Source, Options, !Policy.Force);
  } catch (const std::bad_alloc &) {
    throw EOutOfMemory();
  }
}

// Writes the conversion over the file, whose old bytes are in OldBytes (its
// journal, or memory), and puts them back when that fails.
void RewriteWithConversion(const TConvertibleFile &File, const std::string &FileName,
                           const TTwoRunConversion &Conversion, const TByteSource &OldBytes,
                           const std::string &JournalName, const TFilePolicy &Policy)
{
  TFileRewriter Rewriter(File, FileName, OldBytes, Conversion.Length(), JournalName);
  // Policy.Progress: the pieces of both parts add up to the bytes written.
  std::atomic<std::uint64_t> Written = 0;
  try {
    Conversion.WriteAt(OldBytes, [&](std::string_view Piece, std::uint64_t Offset) {
      Rewriter.WriteAt(Piece, Offset);
      if (Policy.Progress)
        Policy.Progress(Written += Piece.size(), Conversion.Length());
    });
    Rewriter.Finish(Conversion.Length());
  } catch (...) {
    // Once both parts have stopped.
    Rewriter.RollBack();
    throw;
  }
}

} // namespace

TFileOutcome ConvertFile(const std::string &FileName, const TConversionOptions &Options, const TFilePolicy &Policy)
{
  CheckOptions(Options);
  // Converted, a journal would no longer give the old bytes back.
  if (IsJournalName(FileName))
    throw Exception("This is the journal of an interrupted run, which is never converted; ketra-cli --restore on "
                    "its file puts its bytes back");
  for (;;) {
    const TConvertibleFile File(FileName);
    const std::string JournalName = JournalNameOf(FileName);
    CheckNoJournal(File, FileName, JournalName);
    const std::uint64_t Size = File.Size();
    const TByteSource Original(File.Handle(), Size);
    std::optional<TTwoRunConversion> Conversion;
    TJournal Journal;
    int JournalError = 0;
    if (Size < ParallelSize || Policy.CheckOnly) {
      MeasureConversion(Conversion, Original, Options, Policy);
    } else {
      // The journal's copy is made inside the kernel on one processor: for a
      // large file it runs beside the measuring. It stays nameless, and
      // vanishes unused, until the file is known to change; a binary file is
      // mostly found out before it is copied at all.
      if (!Policy.Force)
        CheckTextStart(Original);
      RunBothSideBySide([&] { MeasureConversion(Conversion, Original, Options, Policy); },
                        [&] { JournalError = Journal.Prepare(JournalName, File.Handle(), Size); });
    }
    // A file that another program extends meanwhile is converted to its new
    // end; one cut short after the last read fails as one cut short before.
    const std::uint64_t Now = File.CurrentSize();
    if (Now < Size)
      throw EInOutError(ioReadBeyondEnd);
    if (Now > Size)
      continue;
    if (Conversion->Unchanged(Original))
      return TFileOutcome::Unchanged;
    if (Policy.CheckOnly)
      return TFileOutcome::WouldChange;
    // Policy.Stop: the last moment at which a stop leaves the file untouched.
    if (Policy.Stop != nullptr && *Policy.Stop)
      return TFileOutcome::Stopped;

    // From the journal's name to its removal, a request to end the program
    // waits; a killed program leaves the journal to restore from.
    const TTerminationHold Hold;
    if (Size < ParallelSize)
      JournalError = Journal.Prepare(JournalName, File.Handle(), Size);
    if (JournalError == 0)
      JournalError = Journal.Publish(File, FileName, Policy.Sync);
    if (JournalError == 0) {
      if (File.CurrentSize() != Size) {
        Journal.Remove(File);
        continue;
      }
      try {
        RewriteWithConversion(File, FileName, *Conversion, TByteSource(Journal.Handle(), Size), Journal.Name(), Policy);
      } catch (const ERestoreFailed &) {
        throw; // the journal stays: it holds the only copy of the old bytes
      } catch (...) {
        Journal.Discard(File);
        throw;
      }
      Journal.Remove(File);
      return File.HasName(FileName) ? TFileOutcome::Converted : TFileOutcome::ConvertedNameGone;
    }

    // No journal can be made beside the file: its old bytes are held in
    // memory instead, as long as they fit.
    TFileBytes OldBytes;
    try {
      OldBytes = ReadFileBytes(File);
    } catch (const EOutOfMemory &) {
      throw Exception("Out of memory: no journal can be made beside the file (" + SystemErrorText(JournalError) +
                      ") and it does not fit in memory");
    }
    if (OldBytes.size() != Size)
      continue;
    RewriteWithConversion(File, FileName, *Conversion, TByteSource(OldBytes), std::string(), Policy);
    return File.HasName(FileName) ? TFileOutcome::Converted : TFileOutcome::ConvertedNameGone;
  }
}

TFileOutcome ConvertStream(int Input, int Output, const TConversionOptions &Options, const TFilePolicy &Policy)
{
  CheckOptions(Options);
  const TFileBytes Bytes = ReadStream(Input);
  const TByteSource Source(Bytes);
  std::optional<TTwoRunConversion> Conversion;
  MeasureConversion(Conversion, Source, Options, Policy);
  const bool Unchanged = Conversion->Unchanged(Source);
  if (Policy.CheckOnly)
    return Unchanged ? TFileOutcome::Unchanged : TFileOutcome::WouldChange;
  Conversion->WriteInOrder(Source, [&](std::string_view Piece, std::uint64_t) { WriteStream(Output, Piece); });
  return Unchanged ? TFileOutcome::Unchanged : TFileOutcome::Converted;
}
