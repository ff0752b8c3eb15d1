/*
 * Checks the text conversion, which splits bytes into lines at CR and LF, optionally decodes
 * "=41"-style escapes, expands TABs and strips trailing blanks, and ends each line with CR LF. The
 * one-line functions are tested first on tables written by hand, and the reference implementation
 * is held to nearly all of the same rows. ConvertText is then compared with that table, with the
 * separate passes over TLines and with the reference on generated input. These tests run once for
 * each available converter path, which the fixture selects before a test and puts back after it.
 * The last tests take the same cases through files.
 */
#include "Conversion.h"
#include "Converter.h"
#include "Errors.h"
#include "ReferenceConversion.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

// Runs a test once for each converter path this processor has: every path
// must give the same bytes.
class TEveryPath : public testing::TestWithParam<TConverterPath> {
protected:
  void SetUp() override { SelectConverterPath(GetParam()); }
  void TearDown() override { SelectConverterPath(FSaved); }

private:
  // Initialised when gtest constructs the fixture, which is before SetUp runs, so it holds the
  // path that was selected before the test. Setting it after SelectConverterPath would make
  // TearDown restore the test's own path and leak it into later tests.
  TConverterPath FSaved = SelectedConverterPath();
};

// gtest appends this to the test's name, so the path names must be unique and hold only letters,
// digits and underscores; otherwise gtest rejects the instantiation.
std::string PathName(const testing::TestParamInfo<TConverterPath> &Info)
{
  return ConverterPathName(Info.param);
}

// TEST_P takes the suite's name from the token it is given, so an alias is enough to give each
// group of tests its own suite over the one fixture class. The semicolon is left to the place of
// use.
#define KETRA_ON_EVERY_PATH(Suite)                                                                                     \
  using Suite = TEveryPath;                                                                                            \
  INSTANTIATE_TEST_SUITE_P(Paths, Suite, testing::ValuesIn(AvailableConverterPaths()), PathName)

KETRA_ON_EVERY_PATH(UnWebLineOnEachPath);
KETRA_ON_EVERY_PATH(UnTabLineOnEachPath);
KETRA_ON_EVERY_PATH(UnBlankLineOnEachPath);
KETRA_ON_EVERY_PATH(ConvertTextOnEachPath);

// The texts are std::string so that they can hold NUL bytes; a literal with a NUL needs the s
// suffix, or it would end there.
struct TLineCase {
  const char *Name;
  std::string Line;
  std::string Expected;
};

TEST_P(UnWebLineOnEachPath, DecodesEscapesAndCopiesBrokenOnes)
{
  // A byte that breaks an escape is copied along with it and cannot start a new one. In "===41"
  // the second "=" breaks the first, both are copied, and the third starts "=41", which gives
  // "==A". In "=4=41" the second "=" is the breaking byte, so the "41" after it is plain text.
  // Decoded bytes are not scanned again: "=3D41" gives "=41", not "A". The digit-like row uses the
  // direct ASCII neighbours of the ranges 0-9, A-F and a-f, where a range check that is off by one
  // would show.
  const TLineCase Cases[] = {
      {"complete escape", "=41", "A"},
      {"small and capital digits", "x=4ay=4Az", "xJyJz"},
      {"decoded equals sign", "a=3Db", "a=b"},
      {"decoded equals starts nothing", "=3D41", "=41"},
      {"second equals breaks the escape", "==41", "==41"},
      {"third equals starts an escape", "===41", "==A"},
      {"equals after one digit", "=4=41", "=4=41"},
      {"non-digit after one digit", "=4G", "=4G"},
      {"non-digit after equals", "=G1", "=G1"},
      {"equals at the end", "abc=", "abc="},
      {"equals and digit at the end", "abc=4", "abc=4"},
      {"NUL", "=00", "\0"s},
      {"CR inside the line", "ab=0D", "ab\r"},
      {"top value", "=FF", "\xFF"},
      {"CR LF", "=0D=0A", "\r\n"},
      {"mixed case digits", "=fF=Ab", "\xFF\xAB"},
      {"digit-like bytes are not digits", "=g0=G0=:0=/0=@0=`0", "=g0=G0=:0=/0=@0=`0"},
      {"escape then plain text", "=41=42c=", "ABc="},
      {"empty line", "", ""},
      {"lone equals", "=", "="},
      {"no escape at all", "plain text", "plain text"},
  };
  for (const TLineCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(UnWebLine(Case.Line), Case.Expected);
    // The reference has to earn its place here, since later tests take its output as the expected
    // bytes.
    EXPECT_EQ(Reference::UnWebLine(Case.Line), Case.Expected) << "the fuzzers' reference";
  }
}

TEST_P(UnWebLineOnEachPath, EveryByteValueRoundTrips)
{
  const char Digits[] = "0123456789ABCDEF";
  for (int Value = 0; Value < 256; ++Value) {
    // High digit first: 233 gives Digits[14] and Digits[9], so "=E9".
    const std::string Escape = {'=', Digits[Value / 16], Digits[Value % 16]};
    EXPECT_EQ(UnWebLine(Escape), std::string(1, static_cast<char>(Value))) << Escape;
  }
}

TEST_P(UnTabLineOnEachPath, ExpandsToTheNextTabStop)
{
  struct TCase {
    const char *Name;
    std::string Line;
    std::int32_t TabSize;
    std::string Expected;
  };
  // A TAB becomes TabSize - column % TabSize spaces, so at least one and at most TabSize. With
  // size 8, column 3 gives 5 spaces, column 7 gives 1, and column 8, already on a stop, gives a
  // full 8. In "ab\t\tx" the first TAB adds 6 and the second 8, together 14. Columns count bytes:
  // CR, LF, NUL and 0xE9 take four, so the TAB after them adds 4.
  const TCase Cases[] = {
      {"column 0", "\tx", 8, std::string(8, ' ') + "x"},
      {"column 3", "abc\tx", 8, "abc     x"},
      {"column 7", "1234567\t", 8, "1234567 "},
      {"column 8", "12345678\t", 8, "12345678" + std::string(8, ' ')},
      {"two TABs", "\t\t", 8, std::string(16, ' ')},
      {"after an earlier TAB", "ab\t\tx", 8, "ab" + std::string(14, ' ') + "x"},
      {"tab size 1", "a\tb", 1, "a b"},
      {"on a stop, tab size 4", "abcd\te", 4, "abcd    e"},
      {"tab size 32", "\t", 32, std::string(32, ' ')},
      {"tab size above 32", "a\t", 40, "a" + std::string(39, ' ')},
      {"no TAB", "no tab here", 8, "no tab here"},
      {"CR, LF, NUL and high bytes take a column", "\r\n\0\xE9\t"s, 8, "\r\n\0\xE9    "s},
      {"tab size below 1 counts as 1", "a\tb", 0, "a b"},
      {"empty line", "", 8, ""},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(UnTabLine(Case.Line, Case.TabSize), Case.Expected);
    // Counting a size below 1 as 1 is checked on UnTabLine alone. ConvertText does not do this: it
    // refuses such a size when UnTab is set.
    if (Case.TabSize >= 1) {
      EXPECT_EQ(Reference::UnTabLine(Case.Line, Case.TabSize), Case.Expected) << "the fuzzers' reference";
    }
  }
}

TEST_P(UnBlankLineOnEachPath, StripsOnlyTrailingSpacesAndTabs)
{
  // Only space and TAB count as blanks, a narrower set than isspace, which would also take CR and
  // form feed. The strip ends at the last byte that is neither, so the space in "abc \r" stays.
  const TLineCase Cases[] = {
      {"all trailing blanks", "abc \t ", "abc"},
      {"leading blanks stay", "  abc", "  abc"},
      {"inner blanks stay", "a \tb", "a \tb"},
      {"blanks only", " \t \t", ""},
      {"CR stops the strip", "abc \r", "abc \r"},
      {"NUL stops the strip", "abc \0"s, "abc \0"s},
      {"form feed and high byte are no blanks", "a \f \xA0", "a \f \xA0"},
      {"empty line", "", ""},
  };
  for (const TLineCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(UnBlankLine(Case.Line), Case.Expected);
    EXPECT_EQ(Reference::UnBlankLine(Case.Line), Case.Expected) << "the fuzzers' reference";
  }
}

// One row serves several tests: the conversion in memory, the comparison with the passes, which
// uses only the input, and both file routes.
struct TTextCase {
  const char *Name;
  std::string Input;
  TConversionOptions Options;
  std::string Expected;
};

// These leave TabSize at its default, which the expected widths in the table show to be 8.
constexpr TConversionOptions NoOption{};
constexpr TConversionOptions WebOnly{.UnWeb = true};
constexpr TConversionOptions TabOnly{.UnTab = true};
constexpr TConversionOptions BlankOnly{.UnBlank = true};
constexpr TConversionOptions WebTab{.UnWeb = true, .UnTab = true};
constexpr TConversionOptions WebBlank{.UnWeb = true, .UnBlank = true};
constexpr TConversionOptions AllThree{.UnWeb = true, .UnTab = true, .UnBlank = true};

const std::vector<TTextCase> &TextCases()
{
  // A run of CR and LF bytes in any mix is one line end, so lines that are empty in the input
  // vanish even without options. A line that only becomes empty during the conversion stays: with
  // UnWeb and UnBlank, "abc=20\n=20=09" gives "abc\r\n\r\n", where the second CR LF is the emptied
  // line. Likewise, decoded CR and LF bytes are content: "=0D=0A" becomes a line holding CR LF,
  // followed by its own line end.
  static const std::vector<TTextCase> Cases = {
      {"empty line dropped", "A\r\n\r\nB", NoOption, "A\r\nB\r\n"},
      {"every kind of line end", "A\nB\rC\n\rD", NoOption, "A\r\nB\r\nC\r\nD\r\n"},
      {"long run of line ends", "A\r\r\n\nB", NoOption, "A\r\nB\r\n"},
      {"missing last line end", "A", NoOption, "A\r\n"},
      {"empty file", "", NoOption, ""},
      {"line ends only", "\r\n\n\r\r", NoOption, ""},
      {"leading line ends", "\n\nA\n", NoOption, "A\r\n"},
      {"already CR LF", "one\r\ntwo\r\n", NoOption, "one\r\ntwo\r\n"},
      {"NUL, 0x1A and high bytes", "a\0b\x1A\xFF\n\x80"s, NoOption, "a\0b\x1A\xFF\r\n\x80\r\n"s},
      {"byte-order mark stays", "\xEF\xBB\xBFx\n", NoOption, "\xEF\xBB\xBFx\r\n"},
      {"16-bit text as bytes", "a\0\n\0b\0"s, NoOption, "a\0\r\n\0b\0\r\n"s},
      {"blank line kept without options", " \t \n", NoOption, " \t \r\n"},
      {"long line crosses the scanner's blocks", std::string(100, 'x') + "\n" + std::string(33, 'y'), NoOption,
       std::string(100, 'x') + "\r\n" + std::string(33, 'y') + "\r\n"},
      {"decoded CR LF are not split", "ab=0D\n=0D=0A", WebOnly, "ab\r\r\n\r\n\r\n"},
      {"options off leave escapes", "=41\t \n", NoOption, "=41\t \r\n"},
      {"UnWeb", "=41=3D41\n==41", WebOnly, "A=41\r\n==41\r\n"},
      {"UnWeb then UnTab", "=09x", WebTab, std::string(8, ' ') + "x\r\n"},
      {"decoded byte takes a column", "=E9\tx", WebTab, "\xE9       x\r\n"},
      {"UnWeb then UnBlank", "abc=20\n=20=09", WebBlank, "abc\r\n\r\n"},
      {"blank line becomes empty", " \t \nx", BlankOnly, "\r\nx\r\n"},
      {"UnBlank strips TABs without UnTab", "abc\t", BlankOnly, "abc\r\n"},
      {"UnTab without UnBlank", "abc\t", TabOnly, "abc     \r\n"},
      {"UnTab tab size 4", "a\tb\n\t", TConversionOptions{.UnTab = true, .TabSize = 4}, "a   b\r\n    \r\n"},
      {"all three", "=09x\nabc=20\n=20=09\n", AllThree, std::string(8, ' ') + "x\r\nabc\r\n\r\n"},
      {"all three, decoded CR stops UnBlank", "a =0D\n", AllThree, "a \r\r\n"},
      {"all three, TABs then text", "a\t\tb \t\r\n", AllThree, "a" + std::string(15, ' ') + "b\r\n"},
  };
  return Cases;
}

// Runs the conversion step by step through the line buffer, as the window's
// run describes it, for comparison with the fused converter.
std::string ConvertByPasses(std::string_view Input, const TConversionOptions &Options)
{
  TLines Lines;
  // Splitting has to come before UnWeb, or a decoded CR or LF would be taken for a line end.
  SplitLines(Input, Lines);
  // UnWeb has to run before the other two so that they see the decoded bytes: "=09x" must become
  // eight spaces and "x". With UnTab first, the decoded TAB would be left in the result.
  if (Options.UnWeb)
    UnWebLines(Lines);
  if (Options.UnTab)
    UnTabLines(Lines, Options.TabSize);
  if (Options.UnBlank)
    UnBlankLines(Lines);
  return JoinLines(Lines);
}

TEST_P(ConvertTextOnEachPath, GivesTheExpectedBytes)
{
  for (const TTextCase &Case : TextCases()) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ConvertText(Case.Input, Case.Options), Case.Expected);
    const TConversionOptions &Options = Case.Options;
    EXPECT_EQ(Reference::ConvertText(Case.Input, Options.UnWeb, Options.UnTab, Options.UnBlank, Options.TabSize),
              Case.Expected)
        << "the fuzzers' reference";
  }
}

TEST_P(ConvertTextOnEachPath, EqualsThePassesOneAfterTheOther)
{
  std::vector<std::string> Inputs;
  for (const TTextCase &Case : TextCases())
    Inputs.push_back(Case.Input);
  // A pseudo-random mix of the bytes that matter, in lines of every length.
  const char Alphabet[] = "ab=0Fg\t \r\n\x09\xFF";
  std::uint32_t Seed = 12345;
  for (int Sample = 0; Sample < 200; ++Sample) {
    std::string Text;
    // Lengths run from 0 to 597 in steps of 3, so the first sample is another empty input.
    const int Length = Sample * 3;
    for (int Index = 0; Index < Length; ++Index) {
      // The fixed seed and wrapping 32-bit unsigned arithmetic give the same text on every run, so
      // a failure can be repeated. The index is taken from the upper bits because the low bits of
      // such a generator repeat after a short period.
      Seed = Seed * 1664525u + 1013904223u;
      // The -1 leaves out the literal's closing NUL. TAB stands in the alphabet twice, as \t and
      // \x09, so it is drawn twice as often as the other bytes.
      Text += Alphabet[(Seed >> 16) % (sizeof Alphabet - 1)];
    }
    Inputs.push_back(Text);
  }
  // Long enough to cross the converter's output buffer many times, with lines
  // that outgrow it while their TABs expand.
  std::string Long;
  // 97 and 5 have no common factor, so every pairing of run length and TAB count turns up within
  // 485 lines.
  for (int Line = 0; Long.size() < (std::size_t{3} << 20); ++Line)
    Long += std::string(static_cast<std::size_t>(Line % 97), 'x') + "=41\t=09 " + std::string(Line % 5, '\t') + "\n";
  // At tab size 32 this single line expands to 3,200,000 bytes.
  Long += std::string(100000, '\t') + "\n";
  Inputs.push_back(Long);
  for (const std::string &Input : Inputs) {
    // Each bit of Mask switches one option: 1 is UnWeb, 2 is UnTab and 4 is UnBlank, so 5 means
    // UnWeb with UnBlank. The later tests use the same bits.
    for (int Mask = 0; Mask < 8; ++Mask) {
      for (const std::int32_t TabSize : {1, 3, 8, 32}) {
        const TConversionOptions Options{
            .UnWeb = (Mask & 1) != 0, .UnTab = (Mask & 2) != 0, .UnBlank = (Mask & 4) != 0, .TabSize = TabSize};
        const std::string Converted = ConvertText(Input, Options);
        // Compared with == inside ASSERT_TRUE, because ASSERT_EQ would print both texts on a
        // mismatch, and these can be several MiB long.
        ASSERT_TRUE(Converted == ConvertByPasses(Input, Options))
            << "input " << testing::PrintToString(Input.substr(0, 200)) << ", options " << Mask << ", tab size "
            << TabSize;
        // The measuring run only counts; it must agree with what is written.
        ASSERT_EQ(ConvertedLength(Input, Options), Converted.size())
            << "input " << testing::PrintToString(Input.substr(0, 200)) << ", options " << Mask << ", tab size "
            << TabSize;
      }
    }
  }
}

// A large input is converted in two parts, cut after a line end near its
// middle: a CR LF across the cut, blanks and escapes next to it, and a single
// line with no place to cut give the bytes of the passes.
TEST_P(ConvertTextOnEachPath, LargeInputsCutInTwoGiveTheSameBytes)
{
  // 2.5 MiB, so that two halves make an input of about 5 MiB with its middle at a known place.
  const std::size_t Half = std::size_t{5} << 19;
  std::string Lines;
  // No "=4" here is a complete escape: a "y" or, when Line % 13 is 0, a TAB follows it.
  for (int Line = 0; Lines.size() < Half; ++Line)
    Lines += "x=4" + std::string(static_cast<std::size_t>(Line % 13), 'y') + "\t=09 \t\n";
  // Cuts to exactly Half bytes, perhaps in the middle of a line, so that whatever is appended
  // starts at offset Half.
  Lines.resize(Half);
  std::vector<std::pair<std::string, std::string>> Inputs;
  // Dropping two bytes from the second half makes up for the CR LF, so the input is exactly 2 *
  // Half long and its midpoint lies just before the CR.
  Inputs.emplace_back("CR LF across the cut", Lines + "\r\n" + Lines.substr(2));
  // The inserted piece is 11 bytes long, which puts the midpoint, Half + 5, on its CR, with blanks
  // and an escape on either side.
  Inputs.emplace_back("blanks before the cut", Lines + " \t=20\r=41 \t" + Lines);
  Inputs.emplace_back("one line", std::string(2 * Half, 'a') + "=41\t ");
  for (const auto &[Name, Input] : Inputs) {
    for (int Mask = 0; Mask < 8; ++Mask) {
      SCOPED_TRACE(Name + ", options " + std::to_string(Mask));
      const TConversionOptions Options{.UnWeb = (Mask & 1) != 0, .UnTab = (Mask & 2) != 0, .UnBlank = (Mask & 4) != 0};
      const std::string Converted = ConvertText(Input, Options);
      EXPECT_TRUE(Converted == ConvertByPasses(Input, Options));
      EXPECT_EQ(ConvertedLength(Input, Options), Converted.size());
    }
  }
}

TEST_P(ConvertTextOnEachPath, RefusesATabSizeBelowOne)
{
  for (const std::int32_t TabSize : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    // EXPECT_THROW could not look at the error code, hence the explicit try with a failure
    // recorded when nothing is thrown.
    try {
      ConvertText("a\tb", TConversionOptions{.UnTab = true, .TabSize = TabSize});
      ADD_FAILURE() << "no error for " << TabSize;
    } catch (const EInOutError &Error) {
      EXPECT_EQ(Error.ErrorCode(), ioInvalidInput);
    }
  }
  // The tab size matters only with UnTab set: here 0 is accepted and the TAB stays.
  EXPECT_EQ(ConvertText("a\tb", TConversionOptions{.TabSize = 0}), "a\tb\r\n");
}

// The wide paths take 16, 32 or 64 bytes at a time and look ahead into the
// next block for an escape's digits: escapes, broken escapes, line ends and
// TABs at every offset around the first blocks' edges give the reference's
// bytes, with every option set and tab sizes that are powers of two or not.
TEST_P(ConvertTextOnEachPath, EventsAtBlockEdgesGiveTheReferenceBytes)
{
  const std::string Patterns[] = {"=41",  "=09", "=0D=0A", "=4=41", "==41", "=4\n1", "=\r\n", "\r\n",
                                  "\n\r", "\t",  " \t \t", "=20\t", "\t=0", "=3D41", "=2",    "\t\t=09x"};
  // Going up to 132 moves the first pattern across the edges at 16, 32, 64 and 128. With "=41" and
  // a shift of 15, for example, "=" is the last byte of a 16-byte block and both digits lie in the
  // next.
  for (std::size_t Shift = 0; Shift <= 132; ++Shift) {
    for (const std::string &Pattern : Patterns) {
      // The pattern appears three times: after the shift, after a TAB that has to expand from the
      // right column, and in a last line that has no line end of its own.
      const std::string Input = std::string(Shift, 'a') + Pattern + "b\t" + Pattern + "\n" +
                                std::string(Shift % 7, ' ') + Pattern + std::string(Shift % 3, '\t');
      for (int Mask = 0; Mask < 8; ++Mask) {
        for (const std::int32_t TabSize : {1, 3, 8, 13, 31, 32}) {
          const TConversionOptions Options{
              .UnWeb = (Mask & 1) != 0, .UnTab = (Mask & 2) != 0, .UnBlank = (Mask & 4) != 0, .TabSize = TabSize};
          ASSERT_EQ(ConvertText(Input, Options),
                    Reference::ConvertText(Input, Options.UnWeb, Options.UnTab, Options.UnBlank, TabSize))
              << "input " << testing::PrintToString(Input) << ", options " << Mask << ", tab size " << TabSize;
        }
      }
    }
  }
}

// Long lines dense with TABs and escapes, every tab size from 1 to 32, and a
// line of TABs alone that outgrows the output buffer: the reference's bytes.
TEST_P(ConvertTextOnEachPath, DenseLongLinesGiveTheReferenceBytesAtEveryTabSize)
{
  // "=" stands here three times and TAB twice, which makes both frequent.
  const char Alphabet[] = "abc=0F\t \t=9g\r\n=";
  std::uint32_t Seed = 7;
  std::string Input;
  for (int Line = 0; Line < 40; ++Line) {
    const int Length = (Line * 977) % 5000;
    for (int Index = 0; Index < Length; ++Index) {
      Seed = Seed * 1664525u + 1013904223u;
      const char Byte = Alphabet[(Seed >> 16) % (sizeof Alphabet - 1)];
      Input += Line % 4 == 0 && (Byte == '\r' || Byte == '\n') ? 'x' : Byte;
    }
    Input += Line % 3 == 0 ? "\r\n" : "\n";
  }
  // With UnWeb the decoded TAB joins the run, so at tab size 32 the line grows to 70001 * 32 =
  // 2,240,032 bytes.
  Input += std::string(70000, '\t') + "=09\n";
  for (std::int32_t TabSize = 1; TabSize <= 32; ++TabSize) {
    // The four masks with the UnTab bit set. The other four follow in a loop of their own, because
    // the tab size has no effect on them and one run each is enough.
    for (const int Mask : {2, 3, 6, 7}) {
      const TConversionOptions Options{
          .UnWeb = (Mask & 1) != 0, .UnTab = (Mask & 2) != 0, .UnBlank = (Mask & 4) != 0, .TabSize = TabSize};
      ASSERT_TRUE(ConvertText(Input, Options) ==
                  Reference::ConvertText(Input, Options.UnWeb, Options.UnTab, Options.UnBlank, TabSize))
          << "options " << Mask << ", tab size " << TabSize;
    }
  }
  for (const int Mask : {0, 1, 4, 5}) {
    const TConversionOptions Options{.UnWeb = (Mask & 1) != 0, .UnBlank = (Mask & 4) != 0};
    ASSERT_TRUE(ConvertText(Input, Options) == Reference::ConvertText(Input, Options.UnWeb, false, Options.UnBlank, 8))
        << "options " << Mask;
  }
}

// Runs that reach over several blocks of the wide paths: blanks that a line
// end follows (whose removal reaches back into blocks already written), lines
// of blanks alone, chains of "=" whose escapes take one another's bytes, CR LF
// and runs of line ends, at random lengths and offsets; and a line whose
// trailing blanks outgrow the converter's output buffer.
TEST_P(ConvertTextOnEachPath, RunsAcrossBlocksGiveTheReferenceBytes)
{
  std::uint32_t Seed = 99;
  // Returns a number from 0 to Below - 1, so Below must not be 0. Every call moves the shared Seed
  // on, so an added or removed call changes all the text after it.
  const auto Random = [&Seed](std::uint32_t Below) {
    Seed = Seed * 1664525u + 1013904223u;
    return (Seed >> 8) % Below;
  };
  std::vector<std::string> Inputs;
  for (int Sample = 0; Sample < 60; ++Sample) {
    std::string Text;
    // The last piece may overrun the target. Sample 0 stays empty, and sample 59 has at least 2360
    // bytes.
    while (Text.size() < static_cast<std::size_t>(Sample) * 40) {
      switch (Random(8)) {
      case 0: // blanks, up to three blocks of them
        // Random(200) is called once, for the start value, so there are 0 to 199 blanks, about a
        // third of them TABs.
        for (std::uint32_t Count = Random(200); Count > 0; --Count)
          Text += Random(3) == 0 ? '\t' : ' ';
        break;
      case 1:
        Text += std::string(1 + Random(6), '=');
        break;
      case 2:
        // Mixes whole and broken escapes and lets them run into what follows. "=20=" is a space
        // and then an "=" that may start another escape, while in "=2==" the second "=" breaks the
        // first escape and only the third can start one.
        Text += "=2"s + "0a9="[Random(4)] + "=09"[Random(3)];
        break;
      case 3:
        Text += "\r\n";
        break;
      case 4:
        Text += std::string(1 + Random(3), "\r\n"[Random(2)]);
        break;
      case 5:
        // Starting up to three bytes in may cut the first escape: from offset 1 the piece begins
        // with the plain text "20".
        Text += "=20=09 \t=20"s.substr(Random(4));
        break;
      // Takes 6 and 7, so plain text is twice as likely as any other piece. Its letters, a to f,
      // are hex digits and can complete an "=" left by the piece before.
      default:
        Text += std::string(1 + Random(90), static_cast<char>('a' + Random(6)));
        break;
      }
    }
    Inputs.push_back(Text);
  }
  // With UnWeb and UnBlank but no UnTab, these more than 375,000 bytes shrink to the 8 bytes
  // "x\r\n\r\ny\r\n". The final blanks have no line end after them, so the end of the input has to
  // trigger their removal.
  Inputs.push_back("x" + std::string(300000, ' ') + "\t\n" + std::string(70000, '\t') + "=20\r\ny" +
                   std::string(5000, ' '));
  for (const std::string &Input : Inputs) {
    for (int Mask = 1; Mask < 8; ++Mask) {
      for (const std::int32_t TabSize : {1, 2, 3, 7, 8, 13, 31, 32}) {
        const TConversionOptions Options{
            .UnWeb = (Mask & 1) != 0, .UnTab = (Mask & 2) != 0, .UnBlank = (Mask & 4) != 0, .TabSize = TabSize};
        ASSERT_TRUE(ConvertText(Input, Options) ==
                    Reference::ConvertText(Input, Options.UnWeb, Options.UnTab, Options.UnBlank, TabSize))
            << "input " << testing::PrintToString(Input.substr(0, 300)) << ", options " << Mask << ", tab size "
            << TabSize;
        // Without UnTab the remaining tab sizes would only repeat the same conversion.
        if (!Options.UnTab)
          break;
      }
    }
  }
}

TEST(TLines, KeepsLinesOfAnyBytesInOrder)
{
  TLines Lines;
  Lines.Add("first");
  Lines.Add("");
  Lines.Add("\0\r\n"s);
  ASSERT_EQ(Lines.Count(), 3u);
  EXPECT_EQ(Lines[0], "first");
  EXPECT_EQ(Lines[1], "");
  EXPECT_EQ(Lines[2], "\0\r\n"s);
  // JoinLines puts CR LF after each line and does not look inside it, so the CR LF held by the
  // third line stays next to the one added. Unlike empty lines in a text that is split, the empty
  // line that was added is kept.
  EXPECT_EQ(JoinLines(Lines), "first\r\n\r\n\0\r\n\r\n"s);
  Lines.Clear();
  EXPECT_EQ(Lines.Count(), 0u);
  // The passes have to accept a buffer without lines, and joining it gives no bytes at all, not a
  // lone CR LF.
  UnWebLines(Lines);
  UnTabLines(Lines, 8);
  UnBlankLines(Lines);
  EXPECT_EQ(JoinLines(Lines), "");
}

using TConvertFile = TSandbox;

// The file operations give the same bytes as the in-memory conversion, both
// the fused ConvertFile and LoadLines, the passes and SaveLines.
TEST_F(TConvertFile, FileRoutesGiveTheSameBytes)
{
  for (const TTextCase &Case : TextCases()) {
    SCOPED_TRACE(Case.Name);
    const std::string Fused = MakeFile("fused", Case.Input);
    // Some cases hold NUL bytes, which only a forced run converts.
    ConvertFile(Fused, Case.Options, TFilePolicy{.Force = true});
    EXPECT_EQ(Contents(Fused), Case.Expected);

    const std::string Stepped = MakeFile("stepped", Case.Input);
    TLines Lines;
    // LoadLines fills Lines and returns the file's bytes as they were; SaveLines is given them
    // below along with the new lines.
    const std::string OldBytes = LoadLines(Stepped, Lines);
    EXPECT_EQ(OldBytes, Case.Input);
    if (Case.Options.UnWeb)
      UnWebLines(Lines);
    if (Case.Options.UnTab)
      UnTabLines(Lines, Case.Options.TabSize);
    if (Case.Options.UnBlank)
      UnBlankLines(Lines);
    SaveLines(Stepped, Lines, OldBytes);
    EXPECT_EQ(Contents(Stepped), Case.Expected);
  }
}

// A file is read in blocks of 1 MiB cut after their last CR or LF: lines
// across a block's end, a CR LF split by it, and lines longer than a block
// (which grow it) give the bytes of the conversion in memory.
TEST_F(TConvertFile, FileReadInBlocksGivesTheSameBytes)
{
  // Has to match the size of the blocks the file is read in, or the cases below miss the edges
  // they are built for.
  constexpr std::size_t Block = std::size_t{1} << 20;
  // One byte short of a block, so the CR is the last byte of the first block and the LF the first
  // byte of the second.
  std::string Straddling(Block - 1, 'x');
  Straddling += "\r\n\tnext =41 line\t \n";
  std::string Long;
  // The piece is 8 bytes long, so the loop ends at exactly 3 MiB. The "1" added next completes the
  // last "=4" into "=41" across that edge, while each earlier "=4" is broken by the TAB after it.
  while (Long.size() < 3 * Block)
    Long += "\tword =4";
  Long += "1 \r\nshort\n";
  std::string ManyLong;
  // Each round adds 524,302 bytes, so two rounds are 28 bytes longer than a block and the second
  // line does not fit into the first block.
  for (int Line = 0; Line < 5; ++Line)
    ManyLong += std::string(Block / 2 + 7, 'a') + "\t=20 \n\n";
  const std::pair<const char *, std::string> Cases[] = {
      {"CR LF split by the block's end", Straddling},
      {"a line of 3 MiB", Long},
      {"a line of 3 MiB, then a large file's second part", Long + Long},
      {"lines of half a block", ManyLong},
  };
  for (const TConversionOptions Options : {TConversionOptions{}, TConversionOptions{true, true, true, 8}}) {
    for (const auto &[Name, Input] : Cases) {
      SCOPED_TRACE(Name);
      const std::string FileName = MakeFile("f", Input);
      ConvertFile(FileName, Options);
      // ConvertText supplies the expected bytes here, so this test shows only that the file route
      // agrees with it.
      EXPECT_TRUE(Contents(FileName) == ConvertText(Input, Options));
    }
  }
}

TEST_F(TConvertFile, FailedLoadLeavesTheLinesAsTheyWere)
{
  TLines Lines;
  Lines.Add("kept");
  // LoadLines may change Lines only once the read has succeeded; clearing them first would lose
  // "kept".
  EXPECT_THROW(LoadLines(Path("missing"), Lines), EInOutError);
  ASSERT_EQ(Lines.Count(), 1u);
  EXPECT_EQ(Lines[0], "kept");
}

TEST_F(TConvertFile, BadTabSizeFailsBeforeTheFileIsTouched)
{
  const std::string FileName = MakeFile("f", "a\tb\n");
  EXPECT_THROW(ConvertFile(FileName, TConversionOptions{.UnTab = true, .TabSize = 0}), EInOutError);
  // Even a conversion without UnTab would turn the LF into CR LF, so the unchanged bytes show that
  // no result was written.
  EXPECT_EQ(Contents(FileName), "a\tb\n");
}

} // namespace
