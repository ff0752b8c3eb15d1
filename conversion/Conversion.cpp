#include "Conversion.h"

#include "Converter.h"
#include "Errors.h"
#include "FileIO.h"
#include "JournalRecord.h"
#include "Pipeline.h"
#include "TextForm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace {

// Refuses a source whose first block is not text (NotTextReason): a
// byte-order mark of UTF-16 or UTF-32, a NUL byte, a binary format's start,
// control bytes. Most binary files are found out here, before the whole of
// them is read.
void CheckTextStart(const TByteSource &Source)
{
  TMemoryBlock Buffer(TextHeadSize);
  const std::string_view Head =
      Source.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(TextHeadSize, Source.Size())), Buffer.data());
  if (const char *Reason = NotTextReason(Head))
    throw ENotText(Reason);
}

// Refuses bytes (all of a file's) that are not text: their first block as
// CheckTextStart does, and a NUL byte anywhere.
void CheckText(std::string_view Bytes)
{
  if (const char *Reason = NotTextReason(Bytes))
    throw ENotText(Reason);
  if (std::memchr(Bytes.data(), '\0', Bytes.size()) != nullptr)
    throw ENotText(NulBytesReason);
}

// The form a source is converted in, after the checks a forced run skips: a
// UTF-16 byte-order mark makes 16-bit units, whose count must be whole;
// anything else is bytes, which must be text (CheckText over Held, the
// whole source when it is in memory, or else CheckTextStart). Forced, a
// source that is no whole UTF-16 is converted bytewise.
TTextForm CheckedForm(const TByteSource &Source, std::string_view Held, bool Force)
{
  if (Source.Size() == 0)
    return TTextForm::Bytes;
  char Buffer[4];
  const std::string_view Head =
      Source.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(4, Source.Size())), Buffer);
  const TTextForm Form = TextFormOf(Head);
  if (Form != TTextForm::Bytes) {
    if (Source.Size() % 2 == 0)
      return Form;
    if (!Force)
      throw ENotText("UTF-16 byte-order mark, but an odd number of bytes: damaged");
  }
  if (!Force) {
    if (!Held.empty())
      CheckText(Held);
    else
      CheckTextStart(Source);
  }
  return TTextForm::Bytes;
}

// The conversion of the Size bytes Read gives in Form, handed to Sink, with
// the byte-order mark of 16-bit units kept first and the rest converted
// after it; returns the output's length (ConvertInPieces).
std::uint64_t ConvertInForm(TTextForm Form, std::uint64_t Size, const TPipelineRead &Read,
                            const TConversionOptions &Options, bool CheckText, const TPipelineSink &Sink,
                            const TPipelineTaken &Taken)
{
  const std::string_view Mark = ByteOrderMark(Form);
  if (Mark.empty())
    return ConvertInPieces(Size, Read, Options, CheckText, Sink, Taken);
  Sink(Mark, 0);
  TPipelineTaken Shifted;
  if (Taken)
    Shifted = [&](std::uint64_t Done) { Taken(Done + Mark.size()); };
  return Mark.size() + ConvertInPieces(
                           Size - Mark.size(),
                           [&](std::uint64_t Offset, std::size_t Count, char *Buffer) {
                             return Read(Offset + Mark.size(), Count, Buffer);
                           },
                           Options, false,
                           [&](std::string_view Piece, std::uint64_t Offset) { Sink(Piece, Offset + Mark.size()); },
                           Shifted, Form);
}

// How many times a file that changes while it is read, before its first
// byte changes, is read again from the start.
constexpr int ReadAttempts = 5;

// Files up to this size are read whole before anything else: one read
// instead of one for the check of their start and one for the conversion.
constexpr std::uint64_t SmallFileSize = std::uint64_t{1} << 20;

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

// The most a single write of the file carries: small enough that the time
// between two counts of the bytes written stays short.
constexpr std::size_t WriteStep = std::size_t{1} << 20;

// The bytes a file's conversion reads: the file itself until its first byte
// is about to change, then the copy of its old bytes (the journal, or
// memory). The switch waits for reads in progress, so that no read sees a
// byte already rewritten.
class TSwitchableSource {
public:
  explicit TSwitchableSource(const TByteSource &Source) noexcept : FSource(Source) {}

  std::string_view Read(std::uint64_t Offset, std::size_t Count, char *Buffer) const
  {
    const std::shared_lock Lock(FMutex);
    return FSource.Read(Offset, Count, Buffer);
  }

  void SwitchTo(const TByteSource &Source)
  {
    const std::unique_lock Lock(FMutex);
    FSource = Source;
  }

private:
  mutable std::shared_mutex FMutex;
  TByteSource FSource;
};

// The file changed its size before its first byte was written: convert it
// again from the start.
struct TSizeChanged {};

// Policy.Stop was set before the file began to change.
struct TStopRequested {};

// Takes a file's conversion in order and compares it with the file's bytes;
// at the first piece that differs the old bytes are secured (a published
// journal, or memory where no journal can be made) and from that piece on
// the conversion is written over the file. Nothing is written while the
// output equals the file.
class TInPlaceWriter {
public:
  // Held: the file's bytes when they are already in memory (all Size of
  // them), or empty.
  TInPlaceWriter(const TConvertibleFile &File, const std::string &FileName, std::uint64_t Size,
                 const TFilePolicy &Policy, std::string_view Held)
      : FFile(File), FFileName(FileName), FSize(Size), FPolicy(Policy), FHeld(Held),
        FSource(Held.size() == Size && Size != 0 ? TByteSource(Held) : TByteSource(File.Handle(), Size))
  {
  }

  std::string_view Read(std::uint64_t Offset, std::size_t Count, char *Buffer) const
  {
    return FSource.Read(Offset, Count, Buffer);
  }

  // The sink of the conversion (ConvertInPieces).
  void Take(std::string_view Piece, std::uint64_t Offset)
  {
    if (!FWriting) {
      if (FDiffers || Equal(Piece, Offset))
        return;
      FDiffers = true;
      if (FPolicy.CheckOnly)
        return;
      StartWriting();
    }
    FRewriter->ReserveUpTo(Offset + Piece.size());
    // In steps of WriteStep, each counted as it is written.
    while (!Piece.empty()) {
      const std::string_view Step = Piece.substr(0, WriteStep);
      FRewriter->WriteAt(Step, Offset);
      Offset += Step.size();
      Piece.remove_prefix(Step.size());
    }
  }

  // Ends the rewrite at the conversion's Length; returns false when nothing
  // needed writing.
  bool Finish(std::uint64_t Length)
  {
    if (Length != FSize)
      FDiffers = true;
    if (!FDiffers || FPolicy.CheckOnly)
      return false;
    if (!FWriting)
      StartWriting(); // the conversion is a shorter copy of the file's start
    FRewriter->Finish(Length);
    FRewriter.reset();
    if (FJournal.Published())
      FJournal.Remove(FFile);
    return true;
  }

  bool Differs() const noexcept { return FDiffers; }

  // A file that grew since the open is converted again to its new end; one
  // cut short fails as one cut short while it is read.
  void CheckSizeUnchanged() const
  {
    const std::uint64_t Now = FFile.CurrentSize();
    if (Now < FSize)
      throw EInOutError(ioReadBeyondEnd);
    if (Now > FSize)
      throw TSizeChanged();
  }

  // Leaves the file as another program left it, and the journal with the
  // old bytes (EChangedMeanwhile).
  void Abandon() noexcept { FRewriter.reset(); }

  // Puts the old bytes back after a failure (the journal stays when even
  // that fails: ERestoreFailed).
  void RollBack()
  {
    if (FRewriter)
      FRewriter->RollBack();
    FRewriter.reset();
    if (FJournal.Published())
      FJournal.Discard(FFile);
  }

private:
  // Called for each piece until the first difference: the bytes compared
  // come in steps through one small buffer (fresh memory costs more than
  // the reads).
  bool Equal(std::string_view Piece, std::uint64_t Offset)
  {
    if (Offset >= FSize || Piece.size() > FSize - Offset)
      return false;
    constexpr std::size_t CompareStep = std::size_t{64} << 10;
    if (FCompared.capacity() == 0)
      FCompared = TMemoryBlock(std::min(Piece.size(), CompareStep));
    while (!Piece.empty()) {
      const std::string_view Step = Piece.substr(0, FCompared.capacity());
      if (Read(Offset, Step.size(), FCompared.data()) != Step)
        return false;
      Offset += Step.size();
      Piece.remove_prefix(Step.size());
    }
    return true;
  }

  bool StopRequested() const noexcept { return FPolicy.Stop != nullptr && *FPolicy.Stop; }

  // Secures the old bytes, then lets the rewrite begin (the states of a
  // rewrite and invariant 2 in files/FileRewriter.cpp). Until it returns the
  // file is untouched: a stop is looked at on the way in, at each step of the
  // journal's copy (which takes seconds for a large file) and once the old
  // bytes are secured, and throws TStopRequested.
  void StartWriting()
  {
    if (StopRequested())
      throw TStopRequested();
    // Bytes held in memory go into the journal as they are: the look at the
    // file's size once the journal is whole is enough for them.
    if (FHeld.empty())
      CheckSizeUnchanged();
    TJournal::TWatch Watch;
    if (FPolicy.Progress || FPolicy.Stop != nullptr) {
      Watch = [this](std::uint64_t Done, std::uint64_t Size) {
        if (FPolicy.Progress)
          FPolicy.Progress(TProgressPhase::Securing, Done, Size);
        return !StopRequested();
      };
    }
    int JournalError = 0;
    try {
      if (!FJournal.Prepare(FFile, FSize, FHeld, Watch))
        throw TStopRequested(); // the journal never had its name: nothing is left
      FJournal.Publish(FFile, FFileName, FPolicy.Sync);
    } catch (const ENoJournal &NoJournal) {
      JournalError = NoJournal.SystemError();
    }
    if (JournalError == 0) {
      // RollBack removes the journal and the file's mark.
      if (StopRequested())
        throw TStopRequested();
      const TByteSource Old(FJournal.Handle(), FSize);
      // No reservation: the output's length is known only at the end; a full
      // disk fails a write, and the journal, whole, puts the old bytes back.
      FRewriter.emplace(FFile, FFileName, Old, 0, FJournal.Name());
      if (FRewriter->OldLength() != FSize) {
        FRewriter.reset();
        FJournal.Remove(FFile);
        CheckSizeUnchanged();
        throw TSizeChanged(); // changed, and back again meanwhile
      }
      if (FHeld.empty())
        FSource.SwitchTo(Old);
    } else {
      // A run that must survive a power cut takes no file without its
      // journal.
      if (FPolicy.Sync)
        throw ENoJournalForSync(FFileName, SystemErrorText(JournalError));
      // No journal can be made beside the file: its old bytes are held in
      // memory instead, as long as they fit.
      try {
        FOldBytes = ReadFileBytes(FFile);
      } catch (const EOutOfMemory &) {
        throw Exception("Out of memory: no journal can be made beside the file (" + SystemErrorText(JournalError) +
                        ") and it does not fit in memory");
      }
      if (FOldBytes.size() != FSize)
        throw TSizeChanged();
      if (StopRequested())
        throw TStopRequested();
      const TByteSource Old{std::string_view(FOldBytes)};
      FSource.SwitchTo(Old);
      FRewriter.emplace(FFile, FFileName, Old, FSize, std::string());
    }
    FWriting = true;
  }

  const TConvertibleFile &FFile;
  const std::string &FFileName;
  const std::uint64_t FSize;
  const TFilePolicy &FPolicy;
  const std::string_view FHeld;
  TSwitchableSource FSource;
  TJournal FJournal;
  TFileBytes FOldBytes;
  TMemoryBlock FCompared;
  std::optional<TFileRewriter> FRewriter;
  bool FDiffers = false;
  bool FWriting = false;
};

} // namespace

namespace {

// Converted, a journal would no longer give the old bytes back.
void RefuseJournal(bool IsJournal)
{
  if (IsJournal)
    throw Exception("This is the journal of an interrupted run, which is never converted; ketra-cli --restore on "
                    "its file puts its bytes back");
}

// ConvertFile of the file that Open opens (into the empty File it is given),
// FileName for the user; a listed file's name is never looked up again, its
// entry is asked instead.
template <class TOpen>
TFileOutcome ConvertOpened(const TOpen &Open, const std::string &FileName, bool Listed,
                           const TConversionOptions &Options, const TFilePolicy &Policy, TTextForm *FormFound)
{
  for (int Attempt = 1;; ++Attempt) {
    std::optional<TConvertibleFile> Opened;
    Open(Opened);
    const TConvertibleFile &File = *Opened;
    const std::uint64_t Size = File.Size();
    // A small file is read once, whole, and everything after works on those
    // bytes: the checks, the conversion, the comparison and the journal.
    TMemoryBlock Held;
    if (Size != 0 && Size <= SmallFileSize) {
      Held = TMemoryBlock(static_cast<std::size_t>(Size));
      TByteSource(File.Handle(), Size).Read(0, static_cast<std::size_t>(Size), Held.data());
    }
    const std::string_view HeldBytes(Held.data(), Held.capacity() != 0 ? static_cast<std::size_t>(Size) : 0);
    TInPlaceWriter Writer(File, FileName, Size, Policy, HeldBytes);
    CheckNoJournal(File, FileName);
    // Most binary files are found out by their first block.
    const TTextForm Form = CheckedForm(HeldBytes.empty() ? TByteSource(File.Handle(), Size) : TByteSource(HeldBytes),
                                       HeldBytes, Policy.Force);
    if (FormFound != nullptr)
      *FormFound = Form;
    // The file may be written from any piece on: a request to end the
    // program waits until it is whole again, old or new (a killed program
    // leaves the journal to restore from). Held from before the workers
    // start, so that they hold it too (invariant 10 of files/FileRewriter.cpp).
    std::optional<TTerminationHold> Hold;
    if (!Policy.CheckOnly)
      Hold.emplace();
    std::uint64_t Length = 0;
    bool Written = false;
    // Policy.Progress: how far the writer has taken the conversion, in the
    // file's order (not how far the workers have read ahead).
    TPipelineTaken Taken;
    if (Policy.Progress)
      Taken = [&](std::uint64_t Done) { Policy.Progress(TProgressPhase::Converting, Done, Size); };
    try {
      Length = ConvertInForm(
          Form, Size,
          [&](std::uint64_t Offset, std::size_t Count, char *Buffer) { return Writer.Read(Offset, Count, Buffer); },
          Options, !Policy.Force, [&](std::string_view Piece, std::uint64_t Offset) { Writer.Take(Piece, Offset); },
          Taken);
      if (!Writer.Differs() && Length == Size)
        Writer.CheckSizeUnchanged();
      Written = Writer.Finish(Length);
    } catch (const TSizeChanged &) {
      Writer.RollBack();
      // A file that changes at every read is being written: no end to wait
      // for.
      if (Attempt == ReadAttempts)
        throw EKeptChanging(FileName);
      continue;
    } catch (const EChangedMeanwhile &) {
      Writer.Abandon();
      throw;
    } catch (const TStopRequested &) {
      Writer.RollBack();
      return TFileOutcome::Stopped;
    } catch (const ERestoreFailed &) {
      throw; // the journal stays: it holds the only copy of the old bytes
    } catch (...) {
      Writer.RollBack();
      throw;
    }
    if (!Written) {
      if (!Writer.Differs() && Length == Size)
        return TFileOutcome::Unchanged;
      return File.Writable() ? TFileOutcome::WouldChange : TFileOutcome::WouldBeRefused;
    }
    return (Listed ? File.HasEntry() : File.HasName(FileName)) ? TFileOutcome::Converted
                                                               : TFileOutcome::ConvertedNameGone;
  }
}

} // namespace

TFileOutcome ConvertFile(const std::string &FileName, const TConversionOptions &Options, const TFilePolicy &Policy,
                         TTextForm *FormFound)
{
  CheckOptions(Options);
  RefuseJournal(IsJournalName(FileName));
  return ConvertOpened([&](std::optional<TConvertibleFile> &File) { File.emplace(FileName, Policy.CheckOnly); },
                       FileName, false, Options, Policy, FormFound);
}

TFileOutcome ConvertFile(const TListedFile &Listed, const std::string &FileName, const TConversionOptions &Options,
                         const TFilePolicy &Policy, TTextForm *FormFound)
{
  CheckOptions(Options);
  RefuseJournal(IsJournalLastName(Listed.LastName));
  return ConvertOpened([&](std::optional<TConvertibleFile> &File) { File.emplace(Listed, FileName, Policy.CheckOnly); },
                       FileName, true, Options, Policy, FormFound);
}

TFileOutcome ConvertStream(int Input, int Output, const TConversionOptions &Options, const TFilePolicy &Policy)
{
  CheckOptions(Options);
  const TFileBytes Bytes = ReadStream(Input);
  const TByteSource Source(Bytes);
  // All of the input is in hand: it is checked before a byte is written.
  const std::string_view Old = Bytes;
  const TTextForm Form = CheckedForm(Source, Old, Policy.Force);
  bool Differs = false;
  const std::uint64_t Length = ConvertInForm(
      Form, Old.size(), [&](std::uint64_t Offset, std::size_t Count, char *) { return Old.substr(Offset, Count); },
      Options, false,
      [&](std::string_view Piece, std::uint64_t Offset) {
        if (!Differs)
          Differs = Offset >= Old.size() || Old.substr(Offset, Piece.size()) != Piece;
        if (!Policy.CheckOnly)
          WriteStream(Output, Piece);
      },
      {});
  const bool Unchanged = !Differs && Length == Old.size();
  if (Policy.CheckOnly)
    return Unchanged ? TFileOutcome::Unchanged : TFileOutcome::WouldChange;
  return Unchanged ? TFileOutcome::Unchanged : TFileOutcome::Converted;
}
