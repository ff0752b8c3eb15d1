// UTF-16 text, converted in 16-bit units and written back in its byte order
// with its byte-order mark: the converter against the plain model of the
// test tree (units in, units out) on every path, in both byte orders, with
// every option, on inputs whose surrogate pairs, escapes, TABs and runs of
// line ends fall across the edges of blocks and pieces; and the files: their
// outcome, what stays refused, checks and forced runs.
#include "Conversion.h"
#include "Converter.h"
#include "Errors.h"
#include "Pipeline.h"
#include "ReferenceConversion.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

using namespace std::string_literals;

class TUtf16OnEachPath : public testing::TestWithParam<TConverterPath> {
protected:
  void SetUp() override { SelectConverterPath(GetParam()); }
  void TearDown() override { SelectConverterPath(FSaved); }

private:
  TConverterPath FSaved = SelectedConverterPath();
};

INSTANTIATE_TEST_SUITE_P(Paths, TUtf16OnEachPath, testing::ValuesIn(AvailableConverterPaths()),
                         [](const testing::TestParamInfo<TConverterPath> &Info) {
                           return std::string(ConverterPathName(Info.param));
                         });

// Every option alone and together, with tab sizes that are and are not
// powers of two.
std::vector<TConversionOptions> EveryOption()
{
  std::vector<TConversionOptions> Options;
  for (int Bits = 0; Bits < 8; ++Bits)
    Options.push_back({.UnWeb = (Bits & 1) != 0, .UnTab = (Bits & 2) != 0, .UnBlank = (Bits & 4) != 0});
  Options.push_back({.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 1});
  Options.push_back({.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 5});
  Options.push_back({.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 32});
  return Options;
}

std::string Describe(const TConversionOptions &Options)
{
  return std::string(Options.UnWeb ? "unweb " : "") + (Options.UnTab ? "untab " : "") +
         (Options.UnBlank ? "unblank " : "") + "tab " + std::to_string(Options.TabSize);
}

std::string Model(std::string_view Units, bool BigEndian, const TConversionOptions &Options)
{
  return Reference::BytesOf(Reference::ConvertUnits(Reference::UnitsOf(Units, BigEndian), Options.UnWeb, Options.UnTab,
                                                    Options.UnBlank, Options.TabSize),
                            BigEndian);
}

// Count units drawn from what the rules look at, dense: line ends and runs
// of them, TABs, blanks, "=" with digits and broken escapes, surrogate
// pairs and lone halves, the units whose bytes are a CR, LF, TAB or "=" in
// the other byte order or in either half (U+0D00, U+0A0A, U+3D09), NUL and
// Latin-1; Seed makes it repeatable.
std::u16string DenseUnits(std::size_t Count, std::uint32_t Seed);

// The same, with every unit from U+0100 on replaced by "x": units that the
// converter may take as bytes.
std::u16string LatinUnits(std::size_t Count, std::uint32_t Seed)
{
  std::u16string Units = DenseUnits(Count, Seed);
  for (char16_t &Unit : Units) {
    if (Unit >= 0x100)
      Unit = u'x';
  }
  return Units;
}

std::u16string DenseUnits(std::size_t Count, std::uint32_t Seed)
{
  static const char16_t Alphabet[] = {u'\r',  u'\n',  u'\t',  u' ',   u'=',   u'4',   u'1',
                                      u'a',   u'F',   u'g',   u'x',   0x00E9, 0x0D00, 0x0A00,
                                      0x0A0A, 0x3D09, 0x0020, 0x2000, 0x0000, 0x4E2D, 0xFEFF};
  std::mt19937 Random(Seed);
  std::u16string Units;
  while (Units.size() < Count) {
    const unsigned Pick = Random() % 32;
    if (Pick < std::size(Alphabet)) {
      Units += Alphabet[Pick];
    } else if (Pick < 26) {
      Units += static_cast<char16_t>(0xD800 + Random() % 0x400); // a pair
      Units += static_cast<char16_t>(0xDC00 + Random() % 0x400);
    } else if (Pick < 27) {
      Units += static_cast<char16_t>(0xD800 + Random() % 0x800); // a lone half
    } else if (Pick < 29) {
      Units += u"=3D=09=0D=0A=20"[Random() % 15];
    } else {
      Units += static_cast<char16_t>(u'a' + Random() % 26);
    }
  }
  Units.resize(Count);
  return Units;
}

TEST_P(TUtf16OnEachPath, TheConverterGivesTheModelsUnits)
{
  struct TCase {
    const char *Name;
    std::u16string Units;
  };
  const TCase Cases[] = {
      {"line ends of every kind", u"a\nb\r\nc\n\rd\r\r\n\ne"},
      {"line ends first and last", u"\r\n\r\nx\r\n\r\n"},
      {"a TAB after a surrogate pair", u"\xD83D\xDE00\tx"},
      {"a TAB after lone halves", u"\xDE00\xD83D\tx\xD83D"},
      {"escapes decode to U+00XX", u"=41=e9=FF=3D41==41=4=41=4G=G1 abc= x=4"},
      {"a decoded TAB expands, decoded blanks go", u"=09x abc=20=09 \t"},
      {"blanks only", u" \t \r\nx \t"},
      {"NUL, U+0D00 and U+0A00 are content", u"a\0b\x0D00\x0A00"s},
      {"empty", u""},
  };
  for (const bool BigEndian : {false, true}) {
    const TTextForm Form = BigEndian ? TTextForm::Utf16Be : TTextForm::Utf16Le;
    for (const TConversionOptions &Options : EveryOption()) {
      for (const TCase &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Name) + ", " + Describe(Options) + (BigEndian ? ", BE" : ", LE"));
        const std::string Input = Reference::BytesOf(Case.Units, BigEndian);
        std::string Output;
        TOutput Out(Input.size() + StepRoom, [&](std::string_view Piece) { Output.append(Piece); });
        TConverter(Options, true, Form).Run(Input, Out);
        Out.Flush();
        EXPECT_TRUE(Output == Model(Input, BigEndian, Options));
      }
    }
  }
}

// Dense units of every length up to a few blocks of the widest path, with
// every option and a tab size past the block path's TABs: each rule's units
// fall on every offset of a block and across its edge.
TEST_P(TUtf16OnEachPath, DenseUnitsOfEveryLengthGiveTheModelsUnits)
{
  std::vector<TConversionOptions> Options = EveryOption();
  Options.push_back({.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 40});
  for (const bool BigEndian : {false, true}) {
    const TTextForm Form = BigEndian ? TTextForm::Utf16Be : TTextForm::Utf16Le;
    for (const TConversionOptions &Option : Options) {
      for (std::size_t Count = 0; Count < 400; ++Count) {
        for (const bool Latin : {false, true}) {
          const auto Seed = static_cast<std::uint32_t>(Count * 2 + BigEndian);
          const std::string Input =
              Reference::BytesOf(Latin ? LatinUnits(Count, Seed) : DenseUnits(Count, Seed), BigEndian);
          std::string Output;
          TOutput Out(Input.size() + StepRoom, [&](std::string_view Piece) { Output.append(Piece); });
          TConverter(Option, true, Form).Run(Input, Out);
          Out.Flush();
          ASSERT_TRUE(Output == Model(Input, BigEndian, Option))
              << Describe(Option) << (BigEndian ? ", BE, " : ", LE, ") << Count << (Latin ? " Latin units" : " units");
        }
      }
    }
  }
}

// Multi-MiB inputs through the pipeline, cut into pieces and blocks on
// every processor: lines of every length cross their edges.
TEST_P(TUtf16OnEachPath, LargeInputsInPiecesGiveTheModelsUnits)
{
  for (const bool BigEndian : {false, true}) {
    const TTextForm Form = BigEndian ? TTextForm::Utf16Be : TTextForm::Utf16Le;
    std::u16string Units = DenseUnits(std::size_t{3} << 20, BigEndian ? 7 : 8);
    // A long line that spans pieces, and a long run of line ends.
    Units += std::u16string(std::size_t{900} << 10, u'x') + u"\t=41 " + std::u16string(5000, u'\n') + u"end";
    // Units below U+0100 that the converter may take as bytes, with a line
    // of a unit from U+0100 on now and then, and a surrogate pair after a
    // TAB.
    std::u16string Latin = LatinUnits(std::size_t{3} << 20, BigEndian ? 9 : 10);
    for (std::size_t At = 1000; At < Latin.size(); At += 40000 + At % 7777)
      Latin[At] = At % 2 == 0 ? u'\x4E2D' : u'\xD83D';
    Units += Latin + u"\t\xD83D\xDE00\tx";
    const std::string Input = Reference::BytesOf(Units, BigEndian);
    for (const TConversionOptions &Options :
         {TConversionOptions{}, TConversionOptions{.UnWeb = true, .UnTab = true, .UnBlank = true, .TabSize = 3}}) {
      SCOPED_TRACE(Describe(Options) + (BigEndian ? ", BE" : ", LE"));
      std::string Output;
      const std::uint64_t Length = ConvertInPieces(
          Input.size(),
          [&](std::uint64_t Offset, std::size_t Count, char *) {
            return std::string_view(Input).substr(Offset, Count);
          },
          Options, false,
          [&](std::string_view Piece, std::uint64_t Offset) {
            EXPECT_EQ(Offset, Output.size());
            Output.append(Piece);
          },
          {}, Form);
      EXPECT_EQ(Length, Output.size());
      EXPECT_TRUE(Output == Model(Input, BigEndian, Options));
    }
  }
}

class TUtf16File : public TSandbox {};

const TConversionOptions AllOptions{.UnWeb = true, .UnTab = true, .UnBlank = true};

// A file with a byte-order mark converts after its mark, in its byte order,
// small (read whole) or large (in pieces from the file); the outcome names
// the form.
TEST_F(TUtf16File, ConvertsInItsByteOrderWithItsMark)
{
  for (const bool BigEndian : {false, true}) {
    for (const std::size_t Units : {std::size_t{40}, std::size_t{3} << 20}) {
      SCOPED_TRACE(std::to_string(Units) + " units" + (BigEndian ? ", BE" : ", LE"));
      const std::string Input =
          (BigEndian ? "\xFE\xFF"s : "\xFF\xFE"s) + Reference::BytesOf(DenseUnits(Units, 3), BigEndian);
      const std::string Expected = Reference::ConvertUtf16File(Input, true, true, true, 8);
      const std::string FileName = MakeFile("u.txt", Input);
      TTextForm Form = TTextForm::Bytes;
      EXPECT_EQ(ConvertFile(FileName, AllOptions, {.CheckOnly = true}, &Form), TFileOutcome::WouldChange);
      EXPECT_TRUE(Contents(FileName) == Input);
      EXPECT_EQ(ConvertFile(FileName, AllOptions, {}, &Form), TFileOutcome::Converted);
      EXPECT_EQ(Form, BigEndian ? TTextForm::Utf16Be : TTextForm::Utf16Le);
      EXPECT_TRUE(Contents(FileName) == Expected);
    }
  }
}

// A PowerShell 5 "Out-File" of two lines, and a .reg export: LE with CR LF.
TEST_F(TUtf16File, WindowsFilesOfUtf16)
{
  const std::string PowerShell = "\xFF\xFE" + Reference::BytesOf(u"Name\tValue \r\n\r\nK\x00F6ln\r\n", false);
  const std::string FileName = MakeFile("out.txt", PowerShell);
  EXPECT_EQ(ConvertFile(FileName, AllOptions), TFileOutcome::Converted);
  EXPECT_EQ(Contents(FileName), "\xFF\xFE" + Reference::BytesOf(u"Name    Value\r\nK\x00F6ln\r\n", false));
}

TEST_F(TUtf16File, WhatStaysRefusedAndWhatForceDoes)
{
  struct TCase {
    const char *Name;
    std::string Input;
    const char *Reason;
  };
  const TCase Cases[] = {
      {"odd number of bytes",
       "\xFF\xFE"
       "a\0\n\0b"s,
       "UTF-16 byte-order mark, but an odd number of bytes: damaged"},
      {"UTF-32 LE", "\xFF\xFE\0\0a\0\0\0"s, "UTF-32 byte-order mark"},
      {"UTF-16 without a mark", "a\0\n\0"s, "it holds NUL bytes"},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f.txt", Case.Input);
    try {
      ConvertFile(FileName, AllOptions);
      ADD_FAILURE() << "not refused";
    } catch (const ENotText &Error) {
      EXPECT_EQ(Error.what(), "Not a text file ("s + Case.Reason + ")");
    }
    EXPECT_TRUE(Contents(FileName) == Case.Input);
    // Forced, bytewise.
    TTextForm Form = TTextForm::Utf16Le;
    ConvertFile(FileName, AllOptions, {.Force = true}, &Form);
    EXPECT_EQ(Form, TTextForm::Bytes);
    EXPECT_TRUE(Contents(FileName) == ConvertText(Case.Input, AllOptions));
  }
  // A mark alone is an empty UTF-16 file: already converted.
  const std::string MarkOnly = MakeFile("m.txt", "\xFE\xFF");
  EXPECT_EQ(ConvertFile(MarkOnly, AllOptions), TFileOutcome::Unchanged);
  EXPECT_EQ(Contents(MarkOnly), "\xFE\xFF");
}

} // namespace
