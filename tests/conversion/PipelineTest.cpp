// The one-pass conversion: pieces converted side by side and written in
// order, compared with the file as they come, checked for NUL bytes as they
// are read.
#include "Pipeline.h"
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "Sandbox.h"
#include "SystemCallFaults.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <thread>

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

} // namespace
