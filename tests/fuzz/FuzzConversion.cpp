// Differential fuzz target for the text conversion: the core's ConvertText and
// its line functions against the plain reference in tests/support/ReferenceConversion.cpp.
//
// Three ways through the core are checked: ConvertText (one pass per line) on
// every converter path the processor has,
// the line buffer with its three passes (SplitLines, UnWebLines, UnTabLines,
// UnBlankLines, JoinLines), and, when the input asks, ConvertFile on a scratch
// file. The line functions are checked on every line as well.
//
// Input layout: byte 0 chooses the options (bit 0 UnWeb, bit 1 UnTab, bit 2
// UnBlank, bit 3 also convert a file); byte 1 the tab size (1 + byte % 32);
// the rest is the file's bytes.

#include "Conversion.h"
#include "Converter.h"
#include "Errors.h"
#include "FuzzCommon.h"
#include "ReferenceConversion.h"
#include "TextForm.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

void CompareLine(const char *What, const std::uint8_t *Data, std::size_t Size, const std::string &Got,
                 const std::string &Expected)
{
  if (Got != Expected)
    Fuzz::FailDiff(What, Data, Size, Got, Expected);
}

// Runs each line function of the core on Line, alone and after UnWeb, against
// the reference; the flags do not matter here, every function is checked.
void CheckLineFunctions(std::string_view Line, std::int32_t TabSize, const std::uint8_t *Data, std::size_t Size)
{
  std::string Web = UnWebLine(Line);
  CompareLine("UnWebLine differs from the reference", Data, Size, Web, Reference::UnWebLine(Line));
  if (Web.size() > Line.size() || (Web.empty() != Line.empty()))
    Fuzz::Fail("UnWebLine output longer than its input, or empty from a non-empty line", Data, Size);
  CompareLine("UnTabLine differs from the reference", Data, Size, UnTabLine(Line, TabSize),
              Reference::UnTabLine(Line, TabSize));
  CompareLine("UnTabLine after UnWebLine differs from the reference", Data, Size, UnTabLine(Web, TabSize),
              Reference::UnTabLine(Web, TabSize));
  CompareLine("UnBlankLine differs from the reference", Data, Size, UnBlankLine(Line), Reference::UnBlankLine(Line));
  CompareLine("UnBlankLine after UnWebLine differs from the reference", Data, Size, UnBlankLine(Web),
              Reference::UnBlankLine(Web));
}

// Properties that hold whatever the reference says, so that a fault shared by
// both implementations can still show.
void CheckInvariants(std::string_view Output, const TConversionOptions &Options, const std::uint8_t *Data,
                     std::size_t Size)
{
  std::size_t N = Output.size();
  if (N != 0 && (N < 2 || Output[N - 2] != '\r' || Output[N - 1] != '\n'))
    Fuzz::Fail("output is neither empty nor ends with CR LF", Data, Size);
  if (Options.UnWeb)
    return;
  // Without UnWeb no line can hold a CR or LF, so they occur only as CR LF pairs.
  for (std::size_t I = 0; I < N; ++I) {
    if (Output[I] == '\r' && (I + 1 == N || Output[I + 1] != '\n'))
      Fuzz::Fail("CR not followed by LF in output without UnWeb", Data, Size);
    if (Output[I] == '\n' && (I == 0 || Output[I - 1] != '\r'))
      Fuzz::Fail("LF not preceded by CR in output without UnWeb", Data, Size);
    // Without UnBlank no line can be empty.
    if (!Options.UnBlank && Output[I] == '\r' && (I == 0 || Output[I - 1] == '\n'))
      Fuzz::Fail("empty line in output without UnWeb and UnBlank", Data, Size);
  }
}

// The line buffer and its passes, one after the other as a run does them.
std::string ConvertStepByStep(std::string_view Text, const TConversionOptions &Options, const std::uint8_t *Data,
                              std::size_t Size)
{
  TLines Lines;
  SplitLines(Text, Lines);
  std::vector<std::string> Expected = Reference::LoadLines(Text);
  if (Lines.Count() != Expected.size())
    Fuzz::Fail("SplitLines gives another number of lines than the reference", Data, Size);
  for (std::size_t I = 0; I < Expected.size(); ++I) {
    if (Lines[I] != Expected[I])
      Fuzz::FailDiff("SplitLines gives another line than the reference", Data, Size, Lines[I], Expected[I]);
  }
  if (Options.UnWeb)
    UnWebLines(Lines);
  if (Options.UnTab)
    UnTabLines(Lines, Options.TabSize);
  if (Options.UnBlank)
    UnBlankLines(Lines);
  if (Lines.Count() != Expected.size())
    Fuzz::Fail("a pass changed the number of lines", Data, Size);
  return JoinLines(Lines);
}

// What a file must hold to be refused as not text without --force.
// Whether Text starts with a UTF-16 byte-order mark (and not UTF-32's).
bool IsUtf16(std::string_view Text)
{
  return (Text.starts_with("\xFF\xFE") && !Text.starts_with(std::string_view("\xFF\xFE\0\0", 4))) ||
         Text.starts_with("\xFE\xFF");
}

// Whether a file of Text is refused as not text.
bool IsRefused(std::string_view Text, bool Force)
{
  if (IsUtf16(Text) && Text.size() % 2 == 0)
    return false;
  if (Force)
    return false;
  return IsUtf16(Text) || NotTextReason(Text) != nullptr || Text.find('\0') != std::string_view::npos;
}

// What a file of Text holds once converted: Text itself when it is refused,
// the UTF-16 conversion after a mark, or the bytes' conversion (Expected).
std::string ExpectedFile(std::string_view Text, const TConversionOptions &Options, bool Force,
                         const std::string &Expected)
{
  if (IsRefused(Text, Force))
    return std::string(Text);
  if (IsUtf16(Text) && Text.size() % 2 == 0)
    return Reference::ConvertUtf16File(Text, Options.UnWeb, Options.UnTab, Options.UnBlank, Options.TabSize);
  return Expected;
}

// The converter over 16-bit units, in both byte orders, on every path,
// against the plain model of units.
void CheckUnits(std::string_view Text, const TConversionOptions &Options, const std::uint8_t *Data, std::size_t Size)
{
  const std::string_view Units = Text.substr(0, Text.size() / 2 * 2);
  for (const bool BigEndian : {false, true}) {
    const std::string Expected =
        Reference::BytesOf(Reference::ConvertUnits(Reference::UnitsOf(Units, BigEndian), Options.UnWeb, Options.UnTab,
                                                   Options.UnBlank, Options.TabSize),
                           BigEndian);
    for (const TConverterPath Path : AvailableConverterPaths()) {
      SelectConverterPath(Path);
      std::string Got;
      TOutput Output(Units.size() + StepRoom, [&](std::string_view Piece) { Got.append(Piece); });
      TConverter(Options, true, BigEndian ? TTextForm::Utf16Be : TTextForm::Utf16Le).Run(Units, Output);
      Output.Flush();
      if (Got != Expected)
        Fuzz::FailDiff(BigEndian ? "UTF-16 BE differs from the model of units"
                                 : "UTF-16 LE differs from the model of units",
                       Data, Size, Got, Expected);
    }
  }
}

// Converts Text in a scratch file and returns what the file holds afterwards:
// the conversion, or Text itself when the file was refused as not text.
std::string ConvertScratchFile(std::string_view Text, const TConversionOptions &Options, bool Force)
{
  const std::string &FileName = Fuzz::ScratchFile("file.txt");
  {
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
    if (!Out.flush()) {
      std::fprintf(stderr, "fuzz_conversion: cannot write %s\n", FileName.c_str());
      std::abort();
    }
  }
  try {
    ConvertFile(FileName, Options, TFilePolicy{.Force = Force});
  } catch (const ENotText &) {
    if (!IsRefused(Text, Force)) {
      std::fprintf(stderr, "fuzz_conversion: refused a file as not text\n");
      std::abort();
    }
  }
  std::ifstream In(FileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::ScratchFile("file.txt");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size)
{
  if (Size < 2)
    return 0;
  TConversionOptions Options;
  Options.UnWeb = (Data[0] & 1) != 0;
  Options.UnTab = (Data[0] & 2) != 0;
  Options.UnBlank = (Data[0] & 4) != 0;
  Options.TabSize = 1 + Data[1] % 32;
  char Context[96];
  std::snprintf(Context, sizeof Context, "options: UnWeb=%d UnTab=%d UnBlank=%d TabSize=%d file=%d force=%d",
                Options.UnWeb, Options.UnTab, Options.UnBlank, static_cast<int>(Options.TabSize), (Data[0] & 8) != 0,
                (Data[0] & 16) != 0);
  Fuzz::SetContext(Context);
  std::string_view Text(reinterpret_cast<const char *>(Data + 2), Size - 2);

  std::string Expected = Reference::ConvertText(Text, Options.UnWeb, Options.UnTab, Options.UnBlank, Options.TabSize);
  static const std::vector<TConverterPath> Paths = AvailableConverterPaths();
  std::string Got;
  for (const TConverterPath Path : Paths) {
    SelectConverterPath(Path);
    Got = ConvertText(Text, Options);
    if (Got != Expected) {
      char What[80];
      std::snprintf(What, sizeof What, "ConvertText differs from the reference on the %s path",
                    ConverterPathName(Path));
      Fuzz::FailDiff(What, Data, Size, Got, Expected);
    }
  }
  CheckUnits(Text, Options, Data, Size);
  // The rest runs on the fastest path, the one a run takes.
  SelectConverterPath(Paths.back());
  CheckInvariants(Got, Options, Data, Size);
  std::string Steps = ConvertStepByStep(Text, Options, Data, Size);
  if (Steps != Expected)
    Fuzz::FailDiff("the line buffer and its passes differ from the reference", Data, Size, Steps, Expected);
  if ((Data[0] & 8) != 0) {
    const bool Force = (Data[0] & 16) != 0;
    std::string File = ConvertScratchFile(Text, Options, Force);
    const std::string Wanted = ExpectedFile(Text, Options, Force, Expected);
    if (File != Wanted)
      Fuzz::FailDiff("ConvertFile left other bytes than expected", Data, Size, File, Wanted);
  }

  for (const std::string &Line : Reference::LoadLines(Text))
    CheckLineFunctions(Line, Options.TabSize, Data, Size);
  // The line functions must also take CR and LF as plain data, as they meet
  // them after UnWeb; the whole text as one line covers that.
  CheckLineFunctions(Text, Options.TabSize, Data, Size);
  return 0;
}
