// Differential fuzz target for the text conversion: the core's ConvertText and
// its line functions against the plain reference in ReferenceConversion.cpp.
//
// Three ways through the core are checked: ConvertText (one pass per line),
// the line buffer with its three passes (SplitLines, UnWebLines, UnTabLines,
// UnBlankLines, JoinLines), and, when the input asks, ConvertFile on a scratch
// file. The line functions are checked on every line as well.
//
// Input layout: byte 0 chooses the options (bit 0 UnWeb, bit 1 UnTab, bit 2
// UnBlank, bit 3 also convert a file); byte 1 the tab size (1 + byte % 32);
// the rest is the file's bytes.

#include "Conversion.h"
#include "FuzzCommon.h"
#include "ReferenceConversion.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

struct TRefCase {
  const char *Name;
  std::string_view Line;
  std::string_view Expected;
};

// The reference is only worth comparing against once it gets the known cases
// right, so it is checked on them before the first input.
void CheckReference()
{
  using namespace std::string_view_literals;
  const TRefCase UnWebCases[] = {
      {"complete escape", "=41", "A"},
      {"small and capital digits", "x=4ay=4Az", "xJyJz"},
      {"decoded equals", "a=3Db", "a=b"},
      {"decoded equals starts nothing", "=3D41", "=41"},
      {"second equals breaks", "==41", "==41"},
      {"third equals starts", "===41", "==A"},
      {"equals after one digit", "=4=41", "=4=41"},
      {"non-digit after digit", "=4G", "=4G"},
      {"non-digit after equals", "=G1", "=G1"},
      {"equals at end", "abc=", "abc="},
      {"equals and digit at end", "abc=4", "abc=4"},
      {"NUL", "=00", "\0"sv},
      {"CR inside", "ab=0D", "ab\r"},
      {"top value", "=FF", "\xff"},
      {"CR LF inside", "=0D=0A", "\r\n"},
      {"empty", "", ""},
  };
  const TRefCase UnTabCases[] = {
      {"column 0", "\tx", "        x"},
      {"column 3", "abc\tx", "abc     x"},
      {"column 7", "1234567\t", "1234567 "},
      {"column 8", "12345678\t", "12345678        "},
      {"two TABs", "\t\t", "                "},
      {"after two bytes", "ab\t\tx", "ab              x"},
      {"no TAB", "plain", "plain"},
  };
  const TRefCase UnBlankCases[] = {
      {"trailing", "abc \t ", "abc"}, {"leading", "  abc", "  abc"},    {"inner", "a \tb", "a \tb"},
      {"blanks only", " \t \t", ""},  {"CR stops", "abc \r", "abc \r"}, {"NUL stops", "abc \0"sv, "abc \0"sv},
  };
  bool Ok = true;
  auto Check = [&Ok](const char *Pass, const TRefCase &Case, const std::string &Got) {
    if (Got != Case.Expected) {
      std::fprintf(stderr, "reference %s is wrong on \"%s\"\n", Pass, Case.Name);
      Fuzz::PrintEscaped("  got     ", Got);
      Fuzz::PrintEscaped("  expected", Case.Expected);
      Ok = false;
    }
  };
  for (const TRefCase &Case : UnWebCases)
    Check("UnWebLine", Case, Reference::UnWebLine(Case.Line));
  for (const TRefCase &Case : UnTabCases)
    Check("UnTabLine", Case, Reference::UnTabLine(Case.Line, 8));
  for (const TRefCase &Case : UnBlankCases)
    Check("UnBlankLine", Case, Reference::UnBlankLine(Case.Line));
  Check("UnTabLine(1)", {"tab size 1", "a\tb", "a b"}, Reference::UnTabLine("a\tb", 1));
  Check("UnTabLine(4)", {"tab size 4", "abcd\te", "abcd    e"}, Reference::UnTabLine("abcd\te", 4));
  Check("UnTabLine(32)", {"tab size 32", "\t", std::string_view("                                ")},
        Reference::UnTabLine("\t", 32));
  Check("ConvertText", {"line ends", "A\nB\rC\n\rD", "A\r\nB\r\nC\r\nD\r\n"},
        Reference::ConvertText("A\nB\rC\n\rD", false, false, false, 8));
  Check("ConvertText", {"all options", "=09x\nabc=20\r=20=09", "        x\r\nabc\r\n\r\n"},
        Reference::ConvertText("=09x\nabc=20\r=20=09", true, true, true, 8));
  if (!Ok)
    std::abort();
}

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

std::string ConvertScratchFile(std::string_view Text, const TConversionOptions &Options)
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
  ConvertFile(FileName, Options);
  std::ifstream In(FileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  CheckReference();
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
  std::snprintf(Context, sizeof Context, "options: UnWeb=%d UnTab=%d UnBlank=%d TabSize=%d file=%d", Options.UnWeb,
                Options.UnTab, Options.UnBlank, static_cast<int>(Options.TabSize), (Data[0] & 8) != 0);
  Fuzz::SetContext(Context);
  std::string_view Text(reinterpret_cast<const char *>(Data + 2), Size - 2);

  std::string Got = ConvertText(Text, Options);
  std::string Expected = Reference::ConvertText(Text, Options.UnWeb, Options.UnTab, Options.UnBlank, Options.TabSize);
  if (Got != Expected)
    Fuzz::FailDiff("ConvertText differs from the reference", Data, Size, Got, Expected);
  CheckInvariants(Got, Options, Data, Size);
  std::string Steps = ConvertStepByStep(Text, Options, Data, Size);
  if (Steps != Expected)
    Fuzz::FailDiff("the line buffer and its passes differ from the reference", Data, Size, Steps, Expected);
  if ((Data[0] & 8) != 0) {
    std::string File = ConvertScratchFile(Text, Options);
    if (File != Expected)
      Fuzz::FailDiff("ConvertFile wrote other bytes than the reference", Data, Size, File, Expected);
  }

  for (const std::string &Line : Reference::LoadLines(Text))
    CheckLineFunctions(Line, Options.TabSize, Data, Size);
  // The line functions must also take CR and LF as plain data, as they meet
  // them after UnWeb; the whole text as one line covers that.
  CheckLineFunctions(Text, Options.TabSize, Data, Size);
  return 0;
}
