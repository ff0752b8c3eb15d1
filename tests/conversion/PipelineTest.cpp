// The one-pass conversion: pieces converted side by side and written in
// order, compared with the file as they come, checked for NUL bytes as they
// are read.
#include "Pipeline.h"
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "PipelineSeam.h"
#include "Sandbox.h"
#include "SystemCallFaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

const TConversionOptions AllOptions{.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 8};

// Text with every event of the conversion: line ends of all kinds, blank
// lines, TABs, escapes (whole and broken), trailing blanks.
std::string MixedText(std::size_t Size)
{
  std::string Text;
  Text.reserve(Size + 64);
  for (unsigned Line = 0; Text.size() < Size; ++Line) {
    Text += "\tline " + std::to_string(Line) + " a=41=4 \t";
    Text += Line % 3 == 0 ? "\r\n" : Line % 3 == 1 ? "\n\n" : "\r";
  }
  return Text;
}

class TPipeline : public TSandbox {
protected:
  void TearDown() override
  {
    ResetFaults();
    TSandbox::TearDown();
  }

  static timespec ModificationTime(const std::string &FileName)
  {
    struct stat Status {};
    EXPECT_EQ(::stat(FileName.c_str(), &Status), 0);
    return Status.st_mtim;
  }

  // Sets a modification time long past, which no write can leave.
  static void SetOldTime(const std::string &FileName)
  {
    const timespec Times[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, FileName.c_str(), Times, 0), 0);
  }

  static void ExpectOldTime(const std::string &FileName)
  {
    const timespec Time = ModificationTime(FileName);
    EXPECT_EQ(Time.tv_sec, 1000000000);
    EXPECT_EQ(Time.tv_nsec, 123456789);
  }

  bool JournalLeft(const std::string &FileName) const { return std::filesystem::exists(JournalNameOf(FileName)); }
};

// Many pieces on every processor, in memory: the output comes in order, at
// its running offsets, and is exactly ConvertText's.
TEST_F(TPipeline, ManyPiecesGiveConvertTextsBytes)
{
  const std::string Input = MixedText(std::size_t{24} << 20);
  for (const TConversionOptions &Options : {TConversionOptions{}, AllOptions}) {
    SCOPED_TRACE(Options.UnTab ? "all options" : "no option");
    std::string Output;
    const std::uint64_t Length = ConvertInPieces(
        Input.size(),
        [&](std::uint64_t Offset, std::size_t Count, char *) { return std::string_view(Input).substr(Offset, Count); },
        Options, true,
        [&](std::string_view Piece, std::uint64_t Offset) {
          ASSERT_EQ(Offset, Output.size());
          Output += Piece;
        });
    const std::string Expected = ConvertText(Input, Options);
    EXPECT_EQ(Length, Expected.size());
    EXPECT_TRUE(Output == Expected);

    const std::string FileName = MakeFile("f", Input);
    EXPECT_EQ(ConvertFile(FileName, Options), TFileOutcome::Converted);
    EXPECT_TRUE(Contents(FileName) == Expected);
    EXPECT_FALSE(JournalLeft(FileName));
  }
}

// A line longer than many pieces: every piece that starts inside it starts
// at its end, found once, not by a scan of the rest of the line for each
// piece (which reads the line again and again as it grows).
TEST_F(TPipeline, LongLineIsScannedOnce)
{
  for (const std::size_t Length : {std::size_t{8} << 20, std::size_t{32} << 20}) {
    SCOPED_TRACE(std::to_string(Length) + " bytes in one line");
    std::string Input(Length, 'x');
    Input += "\nlast\n";
    std::atomic<std::uint64_t> BytesRead = 0;
    std::string Output;
    ConvertInPieces(
        Input.size(),
        [&](std::uint64_t Offset, std::size_t Count, char *) {
          BytesRead += Count;
          return std::string_view(Input).substr(Offset, Count);
        },
        TConversionOptions{}, true, [&](std::string_view Piece, std::uint64_t) { Output += Piece; });
    EXPECT_TRUE(Output == std::string(Length, 'x') + "\r\nlast\r\n");
    // The conversion's own read, and a scan of the line by each processor
    // that met it at once.
    EXPECT_LE(BytesRead.load(), (std::thread::hardware_concurrency() + 2) * Input.size());
  }
}

// A piece whose output outgrows its buffer (lines of TABs, each 32 columns
// wide) waits for its turn and then streams: the file gets the same bytes.
TEST_F(TPipeline, PieceOutgrowingItsBufferStreamsInOrder)
{
  std::string Input = MixedText(std::size_t{5} << 20);
  for (int Line = 0; Line < 64; ++Line)
    Input += std::string(8192, '\t') + "x\n";
  Input += MixedText(std::size_t{3} << 20);
  const TConversionOptions Options{.UnTab = true, .TabSize = 32};
  const std::string Expected = ConvertText(Input, Options);
  ASSERT_GT(Expected.size(), Input.size() + (std::size_t{15} << 20));
  const std::string FileName = MakeFile("f", Input);
  EXPECT_EQ(ConvertFile(FileName, Options), TFileOutcome::Converted);
  EXPECT_TRUE(Contents(FileName) == Expected);
  EXPECT_LE(ConversionMemory(), std::size_t{64} << 20);
}

// A file whose conversion equals its bytes is not written at all, small or
// in many pieces: no write, its time kept, no journal.
TEST_F(TPipeline, EqualFileIsNotWritten)
{
  for (const std::size_t Size : {std::size_t{100}, std::size_t{20} << 20}) {
    SCOPED_TRACE(Size);
    const std::string Input = ConvertText(MixedText(Size), AllOptions);
    const std::string FileName = MakeFile("f", Input);
    SetOldTime(FileName);
    FailWriteAt(0, EIO);
    FailReservation(ENOSPC);
    EXPECT_EQ(ConvertFile(FileName, AllOptions), TFileOutcome::Unchanged);
    EXPECT_FALSE(WriteFaultFired()) << "a byte was written";
    ResetFaults();
    EXPECT_TRUE(Contents(FileName) == Input);
    ExpectOldTime(FileName);
    EXPECT_FALSE(JournalLeft(FileName));
  }
}

// A NUL byte met after the file's first bytes were written: the old bytes
// come back, and the modification time with them.
TEST_F(TPipeline, NulFoundAfterTheFirstWritePutsBytesAndTimeBack)
{
  // The first line changes at once; the NUL is in the last piece.
  std::string Input = MixedText(std::size_t{24} << 20);
  Input[Input.size() - 3] = '\0';
  const std::string FileName = MakeFile("f", Input);
  SetOldTime(FileName);
  const std::uint64_t Before = Inode(FileName);
  EXPECT_THROW(ConvertFile(FileName, AllOptions), ENotText);
  EXPECT_TRUE(Contents(FileName) == Input);
  ExpectOldTime(FileName);
  EXPECT_EQ(Inode(FileName), Before);
  EXPECT_FALSE(JournalLeft(FileName));
  // With Force it converts.
  EXPECT_EQ(ConvertFile(FileName, AllOptions, TFilePolicy{.Force = true}), TFileOutcome::Converted);
  EXPECT_TRUE(Contents(FileName) == ConvertText(Input, AllOptions));
}

// Output shorter and longer than the input, a write failing at a chosen
// offset (first piece, middle, last bytes): the old bytes and time come back.
TEST_F(TPipeline, FailedWriteOfShorterOrLongerOutputPutsTheOldBytesBack)
{
  struct TCase {
    const char *Name;
    std::string Input;
    TConversionOptions Options;
  };
  const TCase Cases[] = {
      {"longer", MixedText(std::size_t{12} << 20), TConversionOptions{.UnTab = true, .TabSize = 8}},
      {"shorter", MixedText(std::size_t{12} << 20), TConversionOptions{.UnWeb = true, .UnBlank = true}},
  };
  for (const TCase &Case : Cases) {
    const std::string Expected = ConvertText(Case.Input, Case.Options);
    ASSERT_EQ(std::string(Case.Name) == "longer", Expected.size() > Case.Input.size());
    const auto Size = static_cast<std::int64_t>(Expected.size());
    for (const std::int64_t Offset : {std::int64_t{0}, Size / 2 + 12345, Size - 1}) {
      SCOPED_TRACE(std::string(Case.Name) + ", fault at " + std::to_string(Offset));
      const std::string FileName = MakeFile("f", Case.Input);
      SetOldTime(FileName);
      const std::uint64_t Before = Inode(FileName);
      FailWriteAt(Offset, EIO);
      EXPECT_THROW(ConvertFile(FileName, Case.Options), EWriteError);
      EXPECT_TRUE(WriteFaultFired()) << "the fault was not reached";
      ResetFaults();
      EXPECT_TRUE(Contents(FileName) == Case.Input);
      ExpectOldTime(FileName);
      EXPECT_EQ(Inode(FileName), Before);
      EXPECT_FALSE(JournalLeft(FileName));
    }
  }
}

// The steps of the hand-over that the workers reached (PipelineSeam.h), and
// holds: a worker that reaches a held step waits there until another worker
// has reached the step it waits for.
class TSteps {
public:
  struct THold {
    TPipelineStep Step;
    std::uint64_t Piece;
    TPipelineStep Until;
    std::uint64_t UntilPiece;
  };

  explicit TSteps(unsigned Workers, std::vector<THold> Holds = {}) : FHolds(std::move(Holds))
  {
    FSeam.Workers = Workers;
    FSeam.Hook = &TSteps::Hook;
    Current = this;
    PipelineSeam = &FSeam;
  }
  TSteps(const TSteps &) = delete;
  TSteps &operator=(const TSteps &) = delete;
  ~TSteps()
  {
    PipelineSeam = nullptr;
    Current = nullptr;
  }

  bool Saw(TPipelineStep Step, std::uint64_t Piece)
  {
    const std::lock_guard Lock(FMutex);
    return Reached(Step, Piece);
  }

  // Waits until Step of Piece has been reached; false after a minute without.
  bool AwaitStep(TPipelineStep Step, std::uint64_t Piece)
  {
    std::unique_lock Lock(FMutex);
    return FChanged.wait_for(Lock, std::chrono::minutes(1), [&] { return Reached(Step, Piece); });
  }

  bool TimedOut() const { return FTimedOut; }

private:
  static void Hook(TPipelineStep Step, std::uint64_t Piece)
  {
    TSteps &Steps = *Current;
    std::unique_lock Lock(Steps.FMutex);
    Steps.FReached.emplace_back(Step, Piece);
    Steps.FChanged.notify_all();
    for (const THold &Hold : Steps.FHolds) {
      if (Hold.Step == Step && Hold.Piece == Piece && !Steps.FChanged.wait_for(Lock, std::chrono::minutes(1), [&] {
            return Steps.Reached(Hold.Until, Hold.UntilPiece);
          }))
        Steps.FTimedOut = true;
    }
  }

  bool Reached(TPipelineStep Step, std::uint64_t Piece) const
  {
    return std::find(FReached.begin(), FReached.end(), std::pair(Step, Piece)) != FReached.end();
  }

  static inline TSteps *Current = nullptr;
  TPipelineSeam FSeam;
  std::vector<THold> FHolds;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<std::pair<TPipelineStep, std::uint64_t>> FReached;
  bool FTimedOut = false;
};

// A source in memory, converted on a given number of workers, its output
// and its Taken calls collected as they come.
struct TCollected {
  std::string Output;
  std::vector<std::uint64_t> Taken;
};

TCollected ConvertWithSeam(std::string_view Input, const TConversionOptions &Options,
                           const std::function<void(std::uint64_t Offset)> &BeforeSink = {},
                           const std::function<void(std::uint64_t Offset)> &BeforeRead = {})
{
  TCollected Collected;
  const std::uint64_t Length = ConvertInPieces(
      Input.size(),
      [&](std::uint64_t Offset, std::size_t Count, char *) {
        if (BeforeRead)
          BeforeRead(Offset);
        return Input.substr(Offset, Count);
      },
      Options, true,
      [&](std::string_view Piece, std::uint64_t Offset) {
        if (BeforeSink)
          BeforeSink(Offset);
        EXPECT_EQ(Offset, Collected.Output.size());
        Collected.Output += Piece;
      },
      [&](std::uint64_t Done) { Collected.Taken.push_back(Done); });
  EXPECT_EQ(Length, Collected.Output.size());
  return Collected;
}

// The two ways a piece's output is handed on, each forced at the moment
// where the worker of piece 1 and the one whose turn it is meet: the turn
// comes first (piece 1's worker finds it and hands its output on itself), or
// piece 1 is ready first (the one whose turn it is takes its output over).
// Either way the output and the Taken calls come in order, and only one of
// the two happens.
TEST(TPipelineHandOver, TurnFirstOrReadyFirstGiveTheSameOutputInOrder)
{
  const std::string Input = MixedText(std::size_t{6} << 20);
  const std::string Expected = ConvertText(Input, AllOptions);
  using enum TPipelineStep;
  // Each side has looked at the slot and is held before it changes it, until
  // the other has changed it first.
  struct TCase {
    const char *Name;
    std::vector<TSteps::THold> Holds;
    TPipelineStep Happens, Never;
  };
  const TCase Cases[] = {
      {"the turn comes first", {{Passing, 1, Delivering, 1}, {Delivering, 1, TurnGiven, 1}}, TurnGiven, Claimed},
      {"piece 1 is ready first", {{Delivering, 1, Passing, 1}, {Passing, 1, Ready, 1}}, Claimed, TurnGiven},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TSteps Steps(2, Case.Holds);
    const TCollected Collected = ConvertWithSeam(Input, AllOptions);
    EXPECT_FALSE(Steps.TimedOut());
    EXPECT_TRUE(Steps.Saw(Case.Happens, 1));
    EXPECT_FALSE(Steps.Saw(Case.Never, 1));
    EXPECT_TRUE(Collected.Output == Expected);
    ASSERT_FALSE(Collected.Taken.empty());
    EXPECT_TRUE(std::is_sorted(Collected.Taken.begin(), Collected.Taken.end()));
    EXPECT_EQ(std::adjacent_find(Collected.Taken.begin(), Collected.Taken.end()), Collected.Taken.end());
    EXPECT_EQ(Collected.Taken.back(), Input.size());
  }
}

// A failure while a worker waits with its whole output: one that waits for
// its output to be handed on is woken when another worker fails (piece 0
// holds a NUL byte, found once piece 1 is ready), and one whose output the
// sink fails to take is let go; the first failure is thrown once all have
// stopped.
TEST(TPipelineHandOver, FailureWakesTheWorkersThatWait)
{
  std::string Input = MixedText(std::size_t{6} << 20);
  using enum TPipelineStep;
  {
    SCOPED_TRACE("a NUL byte in piece 0, found once piece 1 is ready");
    std::string WithNul = Input;
    WithNul[10] = '\0';
    TSteps Steps(2);
    EXPECT_THROW(ConvertWithSeam(WithNul, AllOptions, {},
                                 [&](std::uint64_t Offset) {
                                   if (Offset == 0) {
                                     EXPECT_TRUE(Steps.AwaitStep(Ready, 1));
                                   }
                                 }),
                 ENotText);
    EXPECT_TRUE(Steps.Saw(Ready, 1));
  }
  {
    SCOPED_TRACE("the sink fails on the output of a ready piece taken over");
    TSteps Steps(2, {{Delivering, 1, Passing, 1}, {Passing, 1, Ready, 1}});
    std::atomic<bool> Failed = false;
    EXPECT_THROW(ConvertWithSeam(Input, AllOptions,
                                 [&](std::uint64_t) {
                                   if (Steps.Saw(Claimed, 1) && !Failed.exchange(true))
                                     throw std::runtime_error("the sink fails");
                                 }),
                 std::runtime_error);
    EXPECT_TRUE(Failed);
    EXPECT_FALSE(Steps.TimedOut());
  }
}

} // namespace
