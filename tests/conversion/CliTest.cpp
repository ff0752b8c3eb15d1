// ketra-cli run as a subprocess: exit statuses, messages, and a run that
// stops at the first file that fails.
#include "Errors.h"
#include "FileIO.h"
#include "RunProgram.h"
#include "Sandbox.h"

#include <string>
#include <vector>

namespace {

using TCli = TSandbox;

// Drives the command-line program from outside: a test makes small files in its sandbox, runs the
// program with a list of arguments, and compares the exit status, both output streams and the
// bytes left on disk with exact expectations. RunCli serves the runs that need no standard input;
// the test of "-" calls RunProgram itself to supply it. The tables reuse file names between cases,
// so a file that a run converts must be made afresh before the next run. Status 2 is bad usage; a
// file that fails gives 1, or 3 under --check, where 1 means that something would change.
TProgramRun RunCli(const std::vector<std::string> &Arguments)
{
  return RunProgram(KETRA_CLI, Arguments);
}

// Matched in two ways: help must begin with this line, while a usage error may print its own
// message before it.
const std::string Usage = "Usage: ketra-cli [OPTION]... [--] FILE...\n";

// The file is written again for each case, because the run before has converted it in place.
// Successful runs must also be silent on both streams.
TEST_F(TCli, ConvertsWithTheOptionsGiven)
{
  struct TCase {
    const char *Name;
    std::vector<std::string> Options;
    std::string Expected;
    // Puts the file name before the options, to show that options are still recognised after a
    // file.
    bool FileFirst = false;
  };
  // One input exercises every option: "=41" decodes to "A" and "=20" to a space, the TAB follows
  // three characters, and a space ends the first line. The two LFs in a row come out as a single
  // CR LF, so no case expects an empty line between the two texts.
  const std::string Input = "=41\tb \n\n=20\n";
  // The TAB after "=41" stands at column 3: tab size 8 gives five spaces, while 4 and 2 both give
  // one. With all three options, decoding comes first: "A" leaves the TAB at column 1, hence seven
  // spaces, and the space decoded from "=20" is then trimmed away, which leaves an empty last
  // line.
  const TCase Cases[] = {
      {"no option", {}, "=41\tb \r\n=20\r\n"},
      {"unweb", {"--unweb"}, "A\tb \r\n \r\n"},
      {"untab", {"--untab"}, "=41     b \r\n=20\r\n"},
      {"tab size", {"--untab", "--tab-size", "4"}, "=41 b \r\n=20\r\n"},
      {"tab size joined", {"--untab", "--tab-size=2"}, "=41 b \r\n=20\r\n"},
      {"all three", {"--unweb", "--untab", "--unblank"}, "A       b\r\n\r\n"},
      {"options after the file", {"--unblank"}, "=41\tb\r\n=20\r\n", true},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string FileName = MakeFile("f.txt", Input);
    std::vector<std::string> Arguments = Case.Options;
    if (Case.FileFirst)
      Arguments.insert(Arguments.begin(), FileName);
    else
      Arguments.push_back(FileName);
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Contents(FileName), Case.Expected);
  }
}

// With -v a UTF-16 file converted names its form, as the window does; an
// 8-bit file and a UTF-16 file already converted do not.
TEST_F(TCli, VerboseNamesTheFormOfAUtf16File)
{
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes inside the literal; converted from a plain character pointer,
  // the string would end at the first one.
  const std::string Le = MakeFile("le.txt", "\xFF\xFEh\0\n\0"s);
  const std::string Be = MakeFile("be.txt", "\xFE\xFF\0h\0\n"s);
  const std::string Bytes = MakeFile("bytes.txt", "h\n");
  // Its line end is already CR LF in 16-bit units, so the run reports it as unchanged and names no
  // form.
  const std::string Done = MakeFile("done.txt", "\xFF\xFEh\0\r\0\n\0"s);
  const TProgramRun Run = RunCli({"-v", Le, Be, Bytes, Done});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Run.Err, "ketra-cli: " + Le + ": converted (UTF-16 LE)\n" + "ketra-cli: " + Be +
                         ": converted (UTF-16 BE)\n" + "ketra-cli: " + Bytes + ": converted\n" + "ketra-cli: " + Done +
                         ": unchanged\n");
  EXPECT_EQ(Contents(Be), "\xFE\xFF\0h\0\r\0\n"s);
}

// Each case must fail before a file is converted, even the last one, where a valid file name
// precedes the faulty option. The unchanged "a\n" shows it, since a conversion would have made it
// "a\r\n".
TEST_F(TCli, BadUsageTouchesNothing)
{
  const std::string FileName = MakeFile("f.txt", "a\n");
  // In "-ct" the t takes the next argument as its value, so the file name is read as a tab size.
  // The sizes 0 and 33 are refused as numbers, "+8" for its sign, and "--tab-size=" for its empty
  // value. "--check=yes" gives a value to an option that takes none.
  const std::vector<std::vector<std::string>> Cases = {
      {},
      {"--unweb"},
      {"--bogus", FileName},
      {"-x", FileName},
      {"-t", "0", FileName},
      {"-ct", FileName},
      {"--check=yes", FileName},
      {"--tab-size", "0", FileName},
      {"--tab-size", "33", FileName},
      {"--tab-size", "+8", FileName},
      {"--tab-size=", FileName},
      {FileName, "--tab-size"},
  };
  for (const std::vector<std::string> &Arguments : Cases) {
    SCOPED_TRACE(testing::PrintToString(Arguments));
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 2);
    EXPECT_EQ(Run.Out, "");
    EXPECT_NE(Run.Err.find(Usage), std::string::npos) << Run.Err;
    EXPECT_EQ(Contents(FileName), "a\n");
  }
}

TEST_F(TCli, HelpAndVersion)
{
  for (const char *Option : {"--help", "-h"}) {
    // The extra argument names no file that was made, so status 0 shows that help is answered
    // before file names are looked at.
    const TProgramRun Help = RunCli({Option, "ignored"});
    EXPECT_EQ(Help.Status, 0);
    // A search backwards from position 0 can match only at the very start, so this tests that the
    // help begins with the usage line.
    EXPECT_EQ(Help.Out.rfind(Usage, 0), 0u);
    EXPECT_EQ(Help.Err, "");
    // Every option is in the help.
    for (const char *Named :
         {"--unweb", "--untab", "-t, --tab-size", "--unblank", "-c, --check", "-k, --keep-going", "-f, --force",
          "--restore", "--files-from=LIST", "-0, --null", "-h, --help", "-V, --version", "--  "})
      EXPECT_NE(Help.Out.find(Named), std::string::npos) << Named;
  }
  for (const char *Option : {"--version", "-V"}) {
    const TProgramRun Version = RunCli({Option});
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Out, "ketra-cli 1.1.1.0\n");
  }
}

TEST_F(TCli, ShortOptions)
{
  const std::string Input = "=41\tb \n";
  // The length is given because the text holds a NUL byte. Without -f such input is refused as not
  // being text.
  const std::string Binary = std::string("a\0b\n", 4);
  struct TCase {
    std::vector<std::string> Options;
    std::string Input;
    std::string Expected;
  };
  // A value may follow -t as its own argument or be joined to it, and flags may share one dash, as
  // in "-kf". For the binary input only the line end changes, four bytes becoming five, since it
  // holds no "=" code for --unweb to decode.
  const TCase Cases[] = {
      {{"-t", "4", "--untab"}, Input, "=41 b \r\n"},
      {{"-t2", "--untab"}, Input, "=41 b \r\n"},
      {{"-f"}, Binary, std::string("a\0b\r\n", 5)},
      {{"-kf", "--unweb"}, Binary, std::string("a\0b\r\n", 5)},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(testing::PrintToString(Case.Options));
    const std::string FileName = MakeFile("f.txt", Case.Input);
    std::vector<std::string> Arguments = Case.Options;
    Arguments.push_back(FileName);
    const TProgramRun Run = RunCli(Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Contents(FileName), Case.Expected);
  }
}

// --check writes nothing: it names every file that would change on standard
// output, reports refused and unreadable files as failures, and says which
// by its exit status.
TEST_F(TCli, CheckWritesNothingAndTellsByItsStatus)
{
  const std::string Done = MakeFile("done", "one\r\n");
  const std::string Changes = MakeFile("changes", "one\n");
  // Nine bytes, the last of them NUL. The lone LF near the end is what makes a forced check report
  // that the file would change.
  const std::string Binary = MakeFile("binary", std::string("\x89PNG\r\n\x1A\n\0", 9));
  // Read-only: a check reads it and says that a conversion would refuse it.
  const std::string ReadOnly = MakeFile("readonly", "one\n");
  const std::string ReadOnlyDone = MakeFile("readonly-done", "one\r\n");
  ASSERT_TRUE(MakeReadOnly(ReadOnly));
  ASSERT_TRUE(MakeReadOnly(ReadOnlyDone));
  struct TCase {
    const char *Name;
    std::vector<std::string> Arguments;
    int Status;
    std::string Out;
    std::string Err;
  };
  // A failure outranks a change: with -k the changing file is still listed, yet the status is 3.
  // Without -k the refused file comes first, so the changing file after it is not listed at all.
  // Being read-only is no failure here: it adds a note on standard error and leaves the status at
  // 1.
  const TCase Cases[] = {
      {"nothing would change", {"--check", Done}, 0, "", ""},
      {"one would change", {"-c", Done, Changes, Done}, 1, Changes + "\n", ""},
      {"a refused file stops the check",
       {"--check", Binary, Changes},
       3,
       "",
       "ketra-cli: " + Binary + ": Not a text file (a PNG image)\n"},
      {"with --keep-going it goes on",
       {"-ck", Path("missing"), Binary, Changes},
       3,
       Changes + "\n",
       "ketra-cli: " + Path("missing") + ": File not found.\n" + "ketra-cli: " + Binary +
           ": Not a text file (a PNG image)\n"},
      {"forced, a binary file is measured as text", {"--check", "--force", Binary}, 1, Binary + "\n", ""},
      {"a read-only file that would change",
       {"--check", ReadOnly, ReadOnlyDone},
       1,
       ReadOnly + "\n",
       "ketra-cli: " + ReadOnly + ": would change; would be refused: read-only\n"},
      {"a read-only file that would not", {"--check", ReadOnlyDone}, 0, "", ""},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TProgramRun Run = RunCli(Case.Arguments);
    EXPECT_EQ(Run.Status, Case.Status);
    EXPECT_EQ(Run.Out, Case.Out);
    EXPECT_EQ(Run.Err, Case.Err);
  }
  // Checked once after all the cases, which is enough because no run may write: a single write in
  // any of them would show here.
  EXPECT_EQ(Contents(Done), "one\r\n");
  EXPECT_EQ(Contents(Changes), "one\n");
  EXPECT_EQ(Contents(Binary), std::string("\x89PNG\r\n\x1A\n\0", 9));
  EXPECT_EQ(Contents(ReadOnly), "one\n");
}

// A file already in its converted form is not written: its time stays.
TEST_F(TCli, FilesAlreadyConvertedKeepTheirTime)
{
  const std::string Done = MakeFile("done", "one\r\n");
  const std::string Changes = MakeFile("changes", "one\n");
  // Both files get the same old time, so that a changed time can only come from the run.
  for (const std::string &Name : {Done, Changes})
    ASSERT_TRUE(MakeOld(Name));
  const TProgramRun Run = RunCli({Done, Changes});
  EXPECT_EQ(Run.Status, 0);
  // The bytes alone could not tell an untouched file from one rewritten with equal contents; the
  // time can.
  EXPECT_EQ(ModificationTime(Done), PastTime);
  EXPECT_NE(ModificationTime(Changes), PastTime);
  EXPECT_EQ(Contents(Changes), "one\r\n");
}

// --keep-going converts every file it can, reports each failure as it meets
// it, and fails at the end.
TEST_F(TCli, KeepGoingConvertsEveryFileItCan)
{
  const std::string First = MakeFile("first", "1\n");
  // UTF-32 little-endian: the mark, "h" and LF in four bytes each. Its first two bytes equal the
  // UTF-16 LE mark, so the longer mark has to be recognised for this message to appear.
  const std::string Binary = MakeFile("binary", std::string("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12));
  const std::string Last = MakeFile("last", "3\n");
  const TProgramRun Run = RunCli({"--keep-going", First, Path("missing"), Binary, Last});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Run.Err, "ketra-cli: " + Path("missing") + ": File not found.\n" + "ketra-cli: " + Binary +
                         ": Not a text file (UTF-32 byte-order mark)\n");
  EXPECT_EQ(Contents(First), "1\r\n");
  EXPECT_EQ(Contents(Binary), std::string("\xFF\xFE\0\0h\0\0\0\n\0\0\0", 12));
  EXPECT_EQ(Contents(Last), "3\r\n");
}

// "-" is standard input, converted to standard output, with the checks of a
// file; "./-" is a file of that name.
TEST_F(TCli, DashIsStandardInputToStandardOutput)
{
  std::string Large;
  std::string LargeConverted;
  // Adds 9-byte lines until 5 MiB is reached, which gives 582543 lines. Each becomes 13 bytes: the
  // TAB turns into seven spaces, "=41" into "A", the last space goes and LF becomes CR LF. Both
  // strings grow in the same loop, so they stay in step.
  while (Large.size() < (std::size_t{5} << 20)) {
    Large += "a\tb =41 \n";
    LargeConverted += "a       b A\r\n";
  }
  struct TCase {
    const char *Name;
    std::vector<std::string> Arguments;
    std::string Input;
    int Status;
    std::string Out;
    std::string Err;
  };
  // The case "converted" also shows that a last line without a line end gets one. In the UTF-16 BE
  // input the literal is split after NUL bytes that precede a digit, because "\04" or "\01" would
  // be read as one octal escape.
  const TCase Cases[] = {
      {"converted", {"--unweb", "-"}, "=41\n\nb", 0, "A\r\nb\r\n", ""},
      {"already converted", {"-"}, "a\r\n", 0, "a\r\n", ""},
      {"empty", {"-"}, "", 0, "", ""},
      {"large, in two parts, in order", {"--untab", "--unweb", "--unblank", "-"}, Large, 0, LargeConverted, ""},
      {"binary is refused",
       {"-"},
       std::string("a\0\n", 3),
       1,
       "",
       "ketra-cli: -: Not a text file (it holds NUL bytes)\n"},
      {"binary forced", {"-f", "-"}, std::string("a\0\n", 3), 0, std::string("a\0\r\n", 4), ""},
      {"UTF-16 BE in its units",
       {"--unweb", "-"},
       std::string("\xFE\xFF\0=\0"
                   "4\0"
                   "1\0\n\0\n\0b",
                   14),
       0,
       std::string("\xFE\xFF\0A\0\r\0\n\0b\0\r\0\n", 14),
       ""},
      {"UTF-16 of an odd number of bytes",
       {"-"},
       std::string("\xFF\xFEh\0\n", 5),
       1,
       "",
       "ketra-cli: -: Not a text file (UTF-16 byte-order mark, but an odd number of bytes: damaged)\n"},
      {"check, would change", {"--check", "-"}, "a\n", 1, "-\n", ""},
      {"check, would not", {"--check", "-"}, "a\r\n", 0, "", ""},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TProgramRun Run = RunProgram(KETRA_CLI, Case.Arguments, Case.Input);
    EXPECT_EQ(Run.Status, Case.Status);
    // Compared as a plain condition, so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(Run.Out == Case.Out) << Run.Out.size() << " bytes out";
    EXPECT_EQ(Run.Err, Case.Err);
  }
  const std::string Dash = MakeFile("-", "x\n");
  const std::filesystem::path Before = std::filesystem::current_path();
  // The program inherits the current folder, and "./-" is found only from there. The old folder is
  // restored before the checks, so that a failing one cannot leave later tests in the sandbox.
  std::filesystem::current_path(FFolder);
  const TProgramRun Run = RunProgram(KETRA_CLI, {"./-"}, "ignored\n");
  std::filesystem::current_path(Before);
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Run.Out, "");
  EXPECT_EQ(Contents(Dash), "x\r\n");
}

// A journal left beside a file blocks normal conversion until --restore has used it. The test
// makes one through the converter's own classes, then runs the program against it.
TEST_F(TCli, RestorePutsTheJournalBack)
{
  // The journal a run killed halfway leaves: the old bytes, the file torn.
  const std::string FileName = MakeFile("notes.txt", "old\n");
  const std::string JournalName = Path(".notes.txt.ketra-journal");
  {
    // Both objects live in an inner block, so they are destroyed before the file is overwritten
    // and the program runs.
    const TConvertibleFile File(FileName);
    TJournal Journal;
    ASSERT_TRUE(Journal.Prepare(File, File.Size()));
    ASSERT_NO_THROW(Journal.Publish(File, FileName, false));
  }
  MakeFile("notes.txt", "new\r\n");
  TProgramRun Run = RunCli({FileName});
  EXPECT_EQ(Run.Status, 1);
  // The message must give the whole command to type, with the file's full name quoted for the
  // shell.
  EXPECT_NE(Run.Err.find("ketra-cli --restore " + ShellQuoted(ExpandFileName(FileName))), std::string::npos) << Run.Err;
  Run = RunCli({"--restore", FileName});
  EXPECT_EQ(Run.Status, 0) << Run.Err;
  EXPECT_EQ(Contents(FileName), "old\n");
  EXPECT_FALSE(std::filesystem::exists(JournalName));
  // The first restore removed the journal, so a second one has nothing to use and must fail, not
  // report success.
  Run = RunCli({"--restore", FileName});
  EXPECT_EQ(Run.Status, 1);
  EXPECT_EQ(Run.Err, "ketra-cli: " + FileName + ": No journal \"" + JournalName + "\" to restore from.\n");
  // The first list spells out its type because the element type of the outer list cannot be
  // deduced from nested braces. Restoring combines neither with these options nor with standard
  // input.
  for (const std::vector<std::string> &Wrong : {std::vector<std::string>{"--restore", "--unweb", FileName},
                                                {"--restore", "--check", FileName},
                                                {"--restore", "--sync", FileName},
                                                {"--restore", "-"}}) {
    const TProgramRun Refused = RunCli(Wrong);
    EXPECT_EQ(Refused.Status, 2) << Wrong[1] << ": " << Refused.Err;
  }
}

TEST_F(TCli, DoubleDashEndsTheOptions)
{
  const std::string FileName = MakeFile("--unweb", "=41\n");
  const std::filesystem::path Before = std::filesystem::current_path();
  std::filesystem::current_path(FFolder);
  // The name is given relative to the sandbox because a full path would not begin with dashes.
  // "=41" staying undecoded shows that the argument was not also taken as the option.
  const TProgramRun Run = RunCli({"--", "--unweb"});
  std::filesystem::current_path(Before);
  EXPECT_EQ(Run.Status, 0);
  EXPECT_EQ(Contents(FileName), "=41\r\n");
}

// The run stops at the first file that fails: the earlier ones stay
// converted, the later ones untouched, and the failure is named.
TEST_F(TCli, StopsAtTheFirstFailure)
{
  const std::string First = MakeFile("first", "1\n");
  const std::string Last = MakeFile("last", "3\n");
  const std::string ReadOnly = MakeFile("readonly", "2\n");
  ASSERT_TRUE(MakeReadOnly(ReadOnly));
  struct TCase {
    std::string Failing;
    std::string Message;
  };
  // A missing file and a missing folder above it give different messages, so both are tried.
  const TCase Cases[] = {
      {Path("missing"), "File not found."},
      {Path("nofolder/missing"), "Invalid filename."},
      {ReadOnly, "File access denied."},
      {FolderName(), "This is a folder; -r (--recursive) converts the files in it."},
  };
  for (const TCase &Case : Cases) {
    SCOPED_TRACE(Case.Failing);
    // Each run converts this file before it meets the failure, so it is reset to show the next
    // conversion. The last file is never reached and needs no reset.
    MakeFile("first", "1\n");
    const TProgramRun Run = RunCli({First, Case.Failing, Last});
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(Run.Err, "ketra-cli: " + Case.Failing + ": " + Case.Message + "\n");
    EXPECT_EQ(Contents(First), "1\r\n");
    EXPECT_EQ(Contents(Last), "3\n");
  }
  EXPECT_EQ(Contents(ReadOnly), "2\n");
}

} // namespace
