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

// Policy.Stop was set before the file began to change.
struct TStopRequested {};

// Takes a file's conversion in order and compares it with the file's bytes;
// at the first piece that differs the rewrite's owner secures the old bytes
// (TFileRewrite), and from that piece on the conversion is written over the
// file through it. Nothing is written while the output equals the file.
class TInPlaceWriter {
public:
  // Held: the file's bytes when they are already in memory (all Size of
  // them), or empty. Rewrite: the owner of the file's rewrite (null for a
  // check, which writes nothing).
  TInPlaceWriter(const TConvertibleFile &File, std::uint64_t Size, const TFilePolicy &Policy, std::string_view Held,
                 TFileRewrite *Rewrite)
      : FSize(Size), FPolicy(Policy), FRewrite(Rewrite),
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
    FRewrite->Write(Piece, Offset);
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
    FRewrite->Finish(Length);
    return true;
  }

  bool Differs() const noexcept { return FDiffers; }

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

  // Has the old bytes secured, then reads them from where they are secured.
  // Until it returns the file is untouched: a stop is looked at on the way
  // in, at each step of the journal's copy (which takes seconds for a large
  // file) and once the old bytes are secured, and throws TStopRequested.
  void StartWriting()
  {
    if (StopRequested())
      throw TStopRequested();
    TFileRewrite::TWatch Watch;
    if (FPolicy.Progress || FPolicy.Stop != nullptr) {
      Watch = [this](std::uint64_t Done, std::uint64_t Size) {
        if (FPolicy.Progress)
          FPolicy.Progress(TProgressPhase::Securing, Done, Size);
        return !StopRequested();
      };
    }
    if (FRewrite->Secure(Watch) == TFileRewrite::TSecured::Stopped || StopRequested())
      throw TStopRequested();
    FSource.SwitchTo(FRewrite->OldBytes());
    FWriting = true;
  }

  const std::uint64_t FSize;
  const TFilePolicy &FPolicy;
  TFileRewrite *const FRewrite;
  TSwitchableSource FSource;
  TMemoryBlock FCompared;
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
    CheckNoJournal(File, FileName);
    // Most binary files are found out by their first block.
    const TTextForm Form = CheckedForm(HeldBytes.empty() ? TByteSource(File.Handle(), Size) : TByteSource(HeldBytes),
                                       HeldBytes, Policy.Force);
    if (FormFound != nullptr)
      *FormFound = Form;
    // The file may be written from any piece on: its rewrite's owner, made
    // before the workers start, holds requests to end the program until it
    // is whole again, old or new.
    std::optional<TFileRewrite> Rewrite;
    if (!Policy.CheckOnly)
      Rewrite.emplace(File, FileName, HeldBytes, Policy.Sync);
    TInPlaceWriter Writer(File, Size, Policy, HeldBytes, Rewrite ? &*Rewrite : nullptr);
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
        File.CheckSizeUnchanged();
      Written = Writer.Finish(Length);
    } catch (const ESizeChanged &) {
      // A file that changes at every read is being written: no end to wait
      // for.
      if (Attempt == ReadAttempts)
        throw EKeptChanging(FileName);
      continue;
    } catch (const TStopRequested &) {
      if (Rewrite)
        Rewrite->RollBack();
      return TFileOutcome::Stopped;
    } catch (...) {
      // A failure of the rewrite has settled it already; any other one gives
      // it up (its owner says when even that fails).
      if (Rewrite && !Rewrite->Ended())
        Rewrite->RollBack();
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
