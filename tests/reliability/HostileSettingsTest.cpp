// Settings files nobody meant to write: huge, binary, with a line of 100 KB,
// with sections and keys twice, without any section. Each loads (the values
// it holds, or the defaults), and a save then changes only the settings'
// lines and reads back as saved.
#include "Reliability.h"

#include <random>

namespace {

using THostileSettings = TReliability;

// TabSize 5 occurs in no case's old file and is not the default 8, so a save that left the old
// value in place would show.
TSettings Saved()
{
  TSettings Values;
  Values.TabSize = 5;
  Values.UnTab = true;
  Values.UnBlank = true;
  Values.InitDir = "/srv/data/";
  Values.FilterIndex = 3;
  return Values;
}

// The settings lines a save of Saved() writes, each ended by End.
std::string SavedLines(const std::string &End)
{
  // FstTm is 0 although Saved() leaves FirstTime at its default, true: a save writes 0 whatever
  // the value holds. The section header is left to the caller.
  return "TabSize=5" + End + "UnTab=1" + End + "UnWeb=0" + End + "UnBlank=1" + End + "InitDir=/srv/data/" + End +
         "FiltInd=3" + End + "FstTm=0" + End;
}

std::string RandomBytes(std::size_t Size)
{
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 Generator(20240611);
  std::string Bytes(Size, '\0');
  for (char &Byte : Bytes)
    Byte = static_cast<char>(Generator() & 0xFF);
  return Bytes;
}

std::string Repeated(const std::string &Line, std::size_t Size)
{
  std::string Text;
  Text.reserve(Size + Line.size());
  // Adds whole lines only, so the result can pass Size by less than one line: 25 MiB of the
  // 12-byte comment line come to 26214408 bytes, 8 too many. An empty Line would never end the
  // loop.
  while (Text.size() < Size)
    Text += Line;
  return Text;
}

TSettings Loaded(std::int32_t TabSize, bool UnTab, bool UnWeb, bool UnBlank, std::string InitDir,
                 std::int32_t FilterIndex, bool FirstTime)
{
  // The braces fill TSettings by position, so the parameters must keep the order of its fields;
  // two swapped flags would still compile.
  return {TabSize, UnTab, UnWeb, UnBlank, std::move(InitDir), FilterIndex, FirstTime};
}

TEST_F(THostileSettings, LoadsAndSavesKeepingEveryOtherByte)
{
  constexpr std::size_t MiB = std::size_t{1} << 20;
  const std::string Section = "[Settings]\nTabSize=9\nUnTab=0\nUnWeb=1\nUnBlank=0\nInitDir=/old/\nFiltInd=1\nFstTm=0\n";
  const std::string Head = Repeated("Key12345=a value of some length\n", 25 * MiB);
  const std::string Tail = Repeated("; a comment\n", 25 * MiB);
  const std::string Binary = RandomBytes(MiB);
  const std::string LongValue(100 * 1024, 'd');
  const std::string LongOther(100 * 1024, 'x');

  struct TCase {
    std::string Name;
    std::string Old;
    TSettings Expected; // what loads, with the defaults of TSettings{}
    std::string New;    // the file after a save of Saved(), "" when it only has to start with Old
  };
  // In the case with everything twice, the first match wins: TabSize loads as 3, not 6 or 7, and
  // the 9 under [Other] does not count. UnWeb comes from [SETTINGS], so section names match in any
  // case and a repeated section is searched too. The save changes those same lines, adds the
  // missing keys at the end of the first section and keeps the CRLF ends. The 100 KB value loads
  // cut to 2047 bytes.
  const TCase Cases[] = {
      {"50 MB around the section", "[Other]\n" + Head + Section + Tail,
       Loaded(9, false, true, false, "/old/", 1, false), "[Other]\n" + Head + "[Settings]\n" + SavedLines("\n") + Tail},
      {"50 MB of line ends", std::string(50 * MiB, '\n'), Loaded(8, false, false, false, "", 0, true),
       std::string(50 * MiB, '\n') + "[Settings]\n" + SavedLines("\n")},
      {"binary, no section", Binary, Loaded(8, false, false, false, "", 0, true), ""},
      {"binary around the section", Binary + "\n" + Section + Binary, Loaded(9, false, true, false, "/old/", 1, false),
       Binary + "\n[Settings]\n" + SavedLines("\n") + Binary},
      {"100 KB value", "[Settings]\nInitDir=" + LongValue + "\nTabSize=4\n[Other]\nLong=" + LongOther + "\n",
       Loaded(4, false, false, false, LongValue.substr(0, 2047), 0, true),
       "[Settings]\nInitDir=/srv/data/\nTabSize=5\nUnTab=1\nUnWeb=0\nUnBlank=1\nFiltInd=3\nFstTm=0\n[Other]\nLong=" +
           LongOther + "\n"},
      {"100 KB comment without a line end", ";" + LongOther, Loaded(8, false, false, false, "", 0, true),
       ";" + LongOther + "\n[Settings]\n" + SavedLines("\n")},
      {"sections and keys twice",
       "[Settings]\r\nTabSize=3\r\ntabsize=6\r\nUnTab=1\r\n[Other]\r\nTabSize=9\r\n[SETTINGS]\r\nUnTab=0\r\nUnWeb=1\r\n"
       "TabSize=7\r\n",
       Loaded(3, true, true, false, "", 0, true),
       "[Settings]\r\nTabSize=5\r\ntabsize=6\r\nUnTab=1\r\nUnBlank=1\r\nInitDir=/srv/data/\r\nFiltInd=3\r\nFstTm=0\r\n"
       "[Other]\r\nTabSize=9\r\n[SETTINGS]\r\nUnTab=0\r\nUnWeb=0\r\nTabSize=7\r\n"},
      {"no section at all", "TabSize=3\nUnTab=1\n; note", Loaded(8, false, false, false, "", 0, true),
       "TabSize=3\nUnTab=1\n; note\n[Settings]\n" + SavedLines("\n")},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string IniName = MakeFile("Ketra.INI", Case.Old);
    const TSettings Read = ReadSettings(IniName, TSettings{});
    EXPECT_TRUE(SameSettings(Read, Case.Expected)) << Read.TabSize << Read.UnTab << Read.UnWeb << Read.UnBlank << " "
                                                   << Read.InitDir.size() << " " << Read.FilterIndex << Read.FirstTime;

    WriteSettings(IniName, Saved());
    const std::string New = Contents(IniName);
    if (Case.New.empty()) {
      EXPECT_TRUE(New.starts_with(Case.Old));
      // The new section takes 84 bytes with LF ends, well within the limit. Had the file shrunk,
      // the unsigned difference would wrap to a huge number and fail here too.
      EXPECT_LT(New.size() - Case.Old.size(), 200u);
    } else {
      // Comparing inside EXPECT_TRUE prints the two sizes on a failure, not 50 MB of text.
      EXPECT_TRUE(New == Case.New) << "sizes " << New.size() << " and " << Case.New.size();
    }
    TSettings Expected = Saved();
    Expected.FirstTime = false;
    EXPECT_TRUE(SameSettings(ReadSettings(IniName, TSettings{}), Expected));
  }
}

} // namespace
