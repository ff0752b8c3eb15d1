// ketra-cli: converts the files named on the command line in place, in order,
// with the conversion of the window program, and stops at the first that
// fails unless told to go on. With -r a folder named is walked and its files
// go to workers on every processor, while the results are reported in the
// walk's order. The run itself is the run room's (Run.h); this file holds
// the command line, and shows what the run reports: each outcome, the
// progress line on a terminal, the summary and the exit status. All
// failures are turned into words here and nowhere else.
//
// A termination request (SIGINT, SIGTERM ...) halts the run once the files
// in work are whole, then ends the program by that signal; a walk is not
// waited for (it may be held in a system call by what another user put in
// the tree), so it ends wherever it is.
#include "Errors.h"
#include "FileIO.h"
#include "GroupedNumber.h"
#include "Run.h"

#ifdef _WIN32
#include "WideNames.h"

#include <cstdint>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view ProgramName = "ketra-cli";
constexpr std::string_view UsageLine = "Usage: ketra-cli [OPTION]... [--] FILE...\n"
                                       "  or:  ketra-cli [OPTION]... --files-from=LIST [--] [FILE]...\n"
                                       "  or:  ketra-cli --restore [--keep-going] [--] FILE...\n";
constexpr std::string_view HelpText =
    "Rewrites each FILE in place: every CR and LF ends a line, empty lines are\n"
    "dropped, and every line is written back followed by CR LF. A FILE of \"-\"\n"
    "is standard input, converted to standard output.\n"
    "\n"
    "      --unweb         decode every \"=XX\" hexadecimal escape into its byte\n"
    "      --untab         replace every TAB by spaces up to the next tab stop\n"
    "  -t, --tab-size=N    columns between tab stops, 1 to 32 (default 8)\n"
    "      --unblank       strip trailing spaces and TABs from every line\n"
    "  -c, --check         write nothing; print the name of every FILE that would\n"
    "                      change\n"
    "  -k, --keep-going    go on after a FILE that fails, and report each failure\n"
    "  -f, --force         convert files that do not look like text as well\n"
    "  -r, --recursive     convert the files in each FILE that is a folder, and in\n"
    "                      the folders under it\n"
    "      --no-ignore     with -r: take the files that git ignores as well, and\n"
    "                      read no .gitattributes\n"
    "      --no-attributes with -r or --files-from: read no .gitattributes\n"
    "      --include=GLOB  with -r or --files-from: take only the files that match\n"
    "                      GLOB (repeatable)\n"
    "      --exclude=GLOB  with -r or --files-from: leave out the files and folders\n"
    "                      that match GLOB (repeatable)\n"
    "      --files-from=LIST\n"
    "                      take the files to work on from the file LIST (\"-\":\n"
    "                      standard input), one name a line, as a walk takes what\n"
    "                      it finds: files that are not text, links, special\n"
    "                      files, folders (unless -r) and names no longer there\n"
    "                      are skipped, stores of version control refused\n"
    "  -0, --null          the names of --files-from end with a NUL byte, not a line\n"
    "                      end, and so do those that --check prints\n"
    "  -j, --jobs=N        convert N files at once, 1 to 256 (default: with -r or\n"
    "                      --files-from one per processor up to 8, otherwise 1)\n"
    "  -v, --verbose       name every file and its outcome on standard error\n"
    "      --sync          flush each FILE's journal to the disk before the FILE\n"
    "                      changes and the FILE before its journal goes, so that\n"
    "                      a power cut also leaves it restorable (slower)\n"
    "      --restore       put back the original bytes of each FILE from the journal\n"
    "                      an interrupted run left beside it\n"
    "  -h, --help          show this help and exit\n"
    "  -V, --version       show the version and exit\n"
    "      --              end of options; every later argument is a FILE\n"
    "\n"
    "The options apply in the order UnWeb, UnTab, UnBlank. A FILE whose conversion\n"
    "equals its bytes is not written. A FILE that starts with a UTF-16 or UTF-32\n"
    "byte-order mark or holds a NUL byte is refused (unless --force). While a FILE\n"
    "is rewritten, its original bytes are kept in the journal .NAME.ketra-journal\n"
    "beside it; a run that is killed leaves the journal, and --restore puts the\n"
    "bytes back. A FILE that another run is converting is left to that run.\n"
    "Ctrl+C ends a run only between two files.\n"
    "\n"
    "With -r a folder is walked in name order, depth first. Left out: the stores\n"
    "of version control (.git, .hg, .svn, .bzr, _darcs, CVS, .jj, .pijul, Fossil's\n"
    ".fslckout and _FOSSIL_, a bare git repository under any name), which are\n"
    "refused when named; in a git work tree what git ignores; journals; symbolic\n"
    "links and special files (counted, never followed). A GLOB with a \"/\" matches\n"
    "the path inside the folder named (a leading \"/\" anchors it there), one\n"
    "without the last name at any depth; \"*\", \"?\" and \"[...]\" never match a\n"
    "\"/\", \"**/\" matches any run of folders and \"/**\" all below, as in git's glob\n"
    "pathspecs. In a git work tree a file that .gitattributes says is no text\n"
    "(binary, -text) is skipped, and one it gives LF line ends (eol=lf) is kept as\n"
    "it is. Files found that are not text are skipped (unless --force). On a\n"
    "terminal a run shows its progress, and a walk ends with a summary line.\n"
    "\n"
    "The files are converted in order; the first that fails stops the run and the\n"
    "later ones stay untouched (unless --keep-going; with several jobs the files\n"
    "already in work end whole).\n"
    "Exit status: 0 when every FILE was converted (--check: when none would\n"
    "change), 1 when one failed (--check: when one would change), 2 on bad usage,\n"
    "3 with --check when one could not be checked or would be refused. Files\n"
    "skipped change no exit status, so that\n"
    "  git diff --cached --name-only -z | ketra-cli --check --files-from - -0\n"
    "serves as a hook before a commit.\n";

// The descriptors of standard input, output and error.
constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

enum : int { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitCheckFailure = 3 };
constexpr int ExitWouldChange = 1;

// Writes Text to Stream; returns false when it could not be written whole.
bool Print(std::FILE *Stream, std::string_view Text)
{
#ifdef _WIN32
  // A console is given the text in UTF-16, which it shows whatever its code
  // page; a pipe or a file gets the UTF-8 bytes as they are.
  const HANDLE Handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(Stream)));
  DWORD Mode = 0;
  if (Handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(Handle, &Mode)) {
    if (std::fflush(Stream) != 0)
      return false;
    const std::wstring Wide = WideText(Text);
    // In pieces, as a console takes no unbounded write; a pair of surrogates
    // is never split.
    constexpr std::size_t Piece = 8192;
    for (std::size_t At = 0; At < Wide.size();) {
      std::size_t Length = std::min(Piece, Wide.size() - At);
      if (At + Length < Wide.size() && IS_HIGH_SURROGATE(Wide[At + Length - 1]))
        --Length;
      DWORD Written = 0;
      if (!::WriteConsoleW(Handle, Wide.data() + At, static_cast<DWORD>(Length), &Written, nullptr) || Written == 0)
        return false;
      At += Written;
    }
    return true;
  }
#endif
  return std::fwrite(Text.data(), 1, Text.size(), Stream) == Text.size() && std::fflush(Stream) == 0;
}

int ShowHelp()
{
  return Print(stdout, std::string(UsageLine) + std::string(HelpText)) ? ExitSuccess : ExitFailure;
}

int ShowVersion()
{
  return Print(stdout, std::string(ProgramName) + " " KETRA_VERSION "\n") ? ExitSuccess : ExitFailure;
}

int UsageError(const std::string &Problem)
{
  Print(stderr, std::string(ProgramName) + ": " + Problem + "\n" + std::string(UsageLine) +
                    "Try 'ketra-cli --help' for more information.\n");
  return ExitUsage;
}

// Parses a number from Lowest to Highest written in decimal digits only.
bool ParseNumber(std::string_view Text, std::int32_t Lowest, std::int32_t Highest, std::int32_t &Number)
{
  if (Text.empty() || Text.size() > 3)
    return false;
  std::int32_t Value = 0;
  for (const char Digit : Text) {
    if (Digit < '0' || Digit > '9')
      return false;
    Value = Value * 10 + (Digit - '0');
  }
  if (Value < Lowest || Value > Highest)
    return false;
  Number = Value;
  return true;
}

struct TCommandLine {
  TConversionOptions Options;
  TFilePolicy Policy;
  bool KeepGoing = false;
  bool Restore = false;
  bool Recursive = false;
  bool Verbose = false;
  TWalkRules Rules;
  // The file of names to work on (--files-from; "-": standard input), and
  // whether its names, and the names --check prints, end with a NUL.
  std::optional<std::string> FilesFrom;
  bool Null = false;
  // Files converted at once; 0 until chosen.
  std::int32_t Jobs = 0;
  std::vector<std::string> FileNames;
#ifdef _WIN32
  // The FILEs named before "--", which may be patterns (ExpandWildcards).
  std::size_t NamedBeforeEnd = SIZE_MAX;
  // The positions in FileNames of the patterns that matched nothing, in
  // ascending order.
  std::vector<std::size_t> Unmatched;
#endif
};

// Reads the options and file names into CommandLine. Returns -1 when the run
// is to go on, or the exit status when the command line has been answered
// (help, version) or refused (a usage error, already reported). Short options
// may be grouped ("-ck"); -t and -j take their value joined ("-t4") or as the
// next argument, the long options with a value joined by "=" or as the next
// argument.
int ParseCommandLine(int ArgumentCount, char **Arguments, TCommandLine &CommandLine)
{
  TConversionOptions &Options = CommandLine.Options;
  bool OptionsEnded = false;
  bool ConversionOption = false;
  bool WalkOption = false;
  // --no-ignore and --no-attributes, which --files-from takes too.
  bool RulesOption = false;
  const auto TabSize = [&](std::string_view Value, std::string_view Option) {
    if (!ParseNumber(Value, 1, 32, Options.TabSize)) {
      UsageError("invalid tab size '" + std::string(Value) + "' for '" + std::string(Option) + "' (1 to 32)");
      return false;
    }
    ConversionOption = true;
    return true;
  };
  const auto Jobs = [&](std::string_view Value, std::string_view Option) {
    if (!ParseNumber(Value, 1, 256, CommandLine.Jobs)) {
      UsageError("invalid number of jobs '" + std::string(Value) + "' for '" + std::string(Option) + "' (1 to 256)");
      return false;
    }
    return true;
  };
  const auto Glob = [&](std::string_view Value, std::string_view Option) {
    if (Value.empty()) {
      UsageError("option '" + std::string(Option) + "' needs a pattern");
      return false;
    }
    (Option == "--include" ? CommandLine.Rules.Include : CommandLine.Rules.Exclude).emplace_back(Value);
    WalkOption = true;
    return true;
  };
  // The options that take a value, and what takes it.
  struct TValued {
    std::string_view Name;
    std::function<bool(std::string_view, std::string_view)> Take;
  };
  const auto FilesFrom = [&](std::string_view Value, std::string_view Option) {
    if (Value.empty()) {
      UsageError("option '" + std::string(Option) + "' needs a file");
      return false;
    }
    CommandLine.FilesFrom = std::string(Value);
    return true;
  };
  const TValued Valued[] = {
      {"--tab-size", TabSize}, {"--jobs", Jobs}, {"--include", Glob}, {"--exclude", Glob}, {"--files-from", FilesFrom}};
  for (int Index = 1; Index < ArgumentCount; ++Index) {
    const std::string_view Argument = Arguments[Index];
    if (OptionsEnded || Argument.size() < 2 || Argument.front() != '-') {
      CommandLine.FileNames.emplace_back(Argument);
      continue;
    }
    const auto Option = std::find_if(std::begin(Valued), std::end(Valued), [&](const TValued &Candidate) {
      return Argument == Candidate.Name ||
             (Argument.starts_with(Candidate.Name) && Argument.size() > Candidate.Name.size() &&
              Argument[Candidate.Name.size()] == '=');
    });
    if (Option != std::end(Valued)) {
      if (Argument.size() > Option->Name.size()) {
        if (!Option->Take(Argument.substr(Option->Name.size() + 1), Option->Name))
          return ExitUsage;
      } else if (++Index == ArgumentCount) {
        return UsageError("option '" + std::string(Option->Name) + "' needs a value");
      } else if (!Option->Take(Arguments[Index], Option->Name)) {
        return ExitUsage;
      }
    } else if (Argument == "--") {
      OptionsEnded = true;
#ifdef _WIN32
      CommandLine.NamedBeforeEnd = CommandLine.FileNames.size();
#endif
    } else if (Argument == "--unweb") {
      Options.UnWeb = ConversionOption = true;
    } else if (Argument == "--untab") {
      Options.UnTab = ConversionOption = true;
    } else if (Argument == "--unblank") {
      Options.UnBlank = ConversionOption = true;
    } else if (Argument == "--check") {
      CommandLine.Policy.CheckOnly = true;
    } else if (Argument == "--keep-going") {
      CommandLine.KeepGoing = true;
    } else if (Argument == "--force") {
      CommandLine.Policy.Force = true;
    } else if (Argument == "--recursive") {
      CommandLine.Recursive = true;
    } else if (Argument == "--no-ignore") {
      CommandLine.Rules.GitIgnore = false;
      CommandLine.Rules.GitAttributes = false;
      RulesOption = true;
    } else if (Argument == "--no-attributes") {
      CommandLine.Rules.GitAttributes = false;
      RulesOption = true;
    } else if (Argument == "--verbose") {
      CommandLine.Verbose = true;
    } else if (Argument == "--null") {
      CommandLine.Null = true;
    } else if (Argument == "--sync") {
      CommandLine.Policy.Sync = true;
    } else if (Argument == "--restore") {
      CommandLine.Restore = true;
    } else if (Argument == "--help") {
      return ShowHelp();
    } else if (Argument == "--version") {
      return ShowVersion();
    } else if (Argument.starts_with("--")) {
      return UsageError("unknown option '" + std::string(Argument) + "'");
    } else {
      for (std::size_t Letter = 1; Letter < Argument.size(); ++Letter) {
        switch (Argument[Letter]) {
        case 'c':
          CommandLine.Policy.CheckOnly = true;
          break;
        case 'k':
          CommandLine.KeepGoing = true;
          break;
        case 'f':
          CommandLine.Policy.Force = true;
          break;
        case 'r':
          CommandLine.Recursive = true;
          break;
        case 'v':
          CommandLine.Verbose = true;
          break;
        case '0':
          CommandLine.Null = true;
          break;
        case 'h':
          return ShowHelp();
        case 'V':
          return ShowVersion();
        case 't':
        case 'j': {
          const std::string Name = std::string("-") + Argument[Letter];
          std::function<bool(std::string_view, std::string_view)> Take = Jobs;
          if (Argument[Letter] == 't')
            Take = TabSize;
          if (Letter + 1 < Argument.size()) {
            if (!Take(Argument.substr(Letter + 1), Name))
              return ExitUsage;
          } else if (++Index == ArgumentCount) {
            return UsageError("option '" + Name + "' needs a value");
          } else if (!Take(Arguments[Index], Name)) {
            return ExitUsage;
          }
          Letter = Argument.size();
          break;
        }
        default:
          return UsageError("unknown option '-" + std::string(1, Argument[Letter]) + "'");
        }
      }
    }
  }
  if (CommandLine.FileNames.empty() && !CommandLine.FilesFrom)
    return UsageError("no file given");
  if (CommandLine.Restore && (ConversionOption || CommandLine.Policy.CheckOnly || CommandLine.Policy.Force ||
                              CommandLine.Policy.Sync || CommandLine.Recursive))
    return UsageError("'--restore' takes no conversion, '--check', '--force', '--sync' or '--recursive' option");
  if ((WalkOption || RulesOption) && !CommandLine.Recursive && !CommandLine.FilesFrom)
    return UsageError("'--include', '--exclude' and '--no-ignore' need '--recursive' or '--files-from'");
  if (CommandLine.Restore && WalkOption)
    return UsageError("'--restore' takes no '--include' or '--exclude' option");
  const bool StandardStreams =
      std::find(CommandLine.FileNames.begin(), CommandLine.FileNames.end(), "-") != CommandLine.FileNames.end();
  if (CommandLine.Restore && StandardStreams)
    return UsageError("'--restore' needs files, not standard input");
  if (StandardStreams && CommandLine.FilesFrom == "-")
    return UsageError("standard input is either a FILE or the list of '--files-from', not both");
  // Standard input is read by one file at a time.
  if (StandardStreams)
    CommandLine.Jobs = 1;
  else if (CommandLine.Jobs == 0)
    CommandLine.Jobs = CommandLine.Recursive || CommandLine.FilesFrom ? DefaultJobs() : 1;
  // With several jobs the workers ask git's attributes, not the walk.
  CommandLine.Rules.GitAttributesLater = CommandLine.Jobs > 1;
  return -1;
}

// "35.2 MiB": Bytes in the largest binary unit that keeps one digit before
// the point.
std::string InUnits(std::uint64_t Count)
{
  static constexpr const char *Units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (Count < 1024)
    return std::to_string(Count) + " bytes";
  double Value = static_cast<double>(Count);
  std::size_t Unit = 0;
  while (Value >= 1024 && Unit + 1 < std::size(Units)) {
    Value /= 1024;
    ++Unit;
  }
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.1f %s", Value, Units[Unit]);
  return Text;
}

// The length of the UTF-8 sequence at Text[At] of a character that a
// terminal shows as it is (no control character, C1 included), or 0.
std::size_t PrintableAt(std::string_view Text, std::size_t At)
{
  const auto Byte = [&](std::size_t Index) { return static_cast<unsigned char>(Text[Index]); };
  const unsigned char Lead = Byte(At);
  if (Lead < 0x80)
    return Lead >= 0x20 && Lead != 0x7F ? 1 : 0;
  std::size_t Length = 0;
  std::uint32_t Code = 0;
  if (Lead >= 0xC2 && Lead <= 0xDF) {
    Length = 2;
    Code = Lead & 0x1Fu;
  } else if (Lead >= 0xE0 && Lead <= 0xEF) {
    Length = 3;
    Code = Lead & 0x0Fu;
  } else if (Lead >= 0xF0 && Lead <= 0xF4) {
    Length = 4;
    Code = Lead & 0x07u;
  } else {
    return 0;
  }
  if (At + Length > Text.size())
    return 0;
  for (std::size_t Index = 1; Index < Length; ++Index) {
    if ((Byte(At + Index) & 0xC0) != 0x80)
      return 0;
    Code = Code << 6 | (Byte(At + Index) & 0x3Fu);
  }
  // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
  static constexpr std::uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Code < Least[Length] || (Code >= 0xD800 && Code <= 0xDFFF) || Code > 0x10FFFF || Code < 0xA0)
    return 0;
  return Length;
}

// A byte a terminal is not given as it is, written as C's escapes write it.
std::string Escaped(unsigned char Byte)
{
  switch (Byte) {
  case '\a':
    return "\\a";
  case '\b':
    return "\\b";
  case '\t':
    return "\\t";
  case '\n':
    return "\\n";
  case '\v':
    return "\\v";
  case '\f':
    return "\\f";
  case '\r':
    return "\\r";
  default: {
    char Octal[8];
    std::snprintf(Octal, sizeof Octal, "\\%03o", static_cast<unsigned>(Byte));
    return Octal;
  }
  }
}

// A name as ls shows it on a terminal: as it is when nothing in it needs
// quoting, else in single quotes for the shell, with each control byte and
// each byte of invalid UTF-8 in $'...' (a\nb: 'a'$'\n''b'); pasted into a
// shell it gives the name back.
std::string TerminalName(std::string_view Name)
{
  constexpr std::string_view Special = " \t\"'\\$`!*?[]{}()<>|&;#~=^";
  bool Plain = !Name.empty();
  for (std::size_t At = 0; At < Name.size() && Plain;) {
    const std::size_t Length = PrintableAt(Name, At);
    Plain = Length != 0 && (Length > 1 || Special.find(Name[At]) == std::string_view::npos);
    At += Length;
  }
  if (Plain)
    return std::string(Name);
  std::string Quoted = "'";
  bool InQuotes = true;
  for (std::size_t At = 0; At < Name.size();) {
    const std::size_t Length = PrintableAt(Name, At);
    if (Length == 0) {
      if (InQuotes)
        Quoted += "'";
      Quoted += "$'";
      for (; At < Name.size() && PrintableAt(Name, At) == 0; ++At)
        Quoted += Escaped(static_cast<unsigned char>(Name[At]));
      Quoted += "'";
      InQuotes = false;
      continue;
    }
    if (!InQuotes) {
      Quoted += "'";
      InQuotes = true;
    }
    if (Name[At] == '\'')
      Quoted += "'\\''";
    else
      Quoted.append(Name.substr(At, Length));
    At += Length;
  }
  if (InQuotes)
    Quoted += "'";
  return Quoted;
}

// A message as a terminal is given it: each control byte and each byte of
// invalid UTF-8 (of a name inside it) as a C escape ("\033"), so that no
// byte of a name can act on the terminal.
std::string TerminalText(std::string_view Text)
{
  std::string Shown;
  for (std::size_t At = 0; At < Text.size();) {
    const std::size_t Length = PrintableAt(Text, At);
    if (Length == 0) {
      Shown += Escaped(static_cast<unsigned char>(Text[At++]));
      continue;
    }
    Shown.append(Text.substr(At, Length));
    At += Length;
  }
  return Shown;
}

bool IsTerminal(int Handle)
{
#ifdef _WIN32
  return ::_isatty(Handle) != 0;
#else
  return ::isatty(Handle) != 0;
#endif
}

// The run over every FILE of a command line (Run.h), shown on the terminal:
// each outcome as the run reports it, the progress line and the summary.
class TCliRun final : public TRunReport {
public:
  explicit TCliRun(const TCommandLine &CommandLine)
      : FLine(CommandLine), FTerminal(IsTerminal(StandardError)), FOutTerminal(IsTerminal(StandardOutput)),
        FRun(Input(CommandLine), Settings(CommandLine, FTerminal), *this)
  {
  }

  // Runs every item and reports it; returns the exit status.
  int Execute()
  {
    FRun.Execute();
    return Finish();
  }

  // Ends the run as a termination request does: no further file is begun.
  void Halt() { FRun.Halt(); }

  // True when the run ended without waiting for its walk, which another
  // thread may still be in: the program must end without returning.
  bool LeftTheWalk() { return FRun.LeftTheWalk(); }

  // Takes the progress line away, for a program about to end.
  void EraseProgressNow()
  {
    const std::lock_guard Lock(FPrintMutex);
    EraseProgress();
  }

  void Outcome(TRunOutcome &Outcome) override;
  void Tick() override { ShowProgress(); }

private:
  static TRunInput Input(const TCommandLine &CommandLine)
  {
    TRunInput Input;
    Input.FileNames = CommandLine.FileNames;
#ifdef _WIN32
    Input.Unmatched = CommandLine.Unmatched;
#endif
    Input.FilesFrom = CommandLine.FilesFrom;
    Input.Null = CommandLine.Null;
    Input.Recursive = CommandLine.Recursive;
    Input.Restore = CommandLine.Restore;
    Input.Rules = CommandLine.Rules;
    // With -v the outcome of a file named says when git's attributes would
    // keep it as LF.
    Input.NamedTextRule = CommandLine.Verbose;
    return Input;
  }

  static TRunSettings Settings(const TCommandLine &CommandLine, bool Terminal)
  {
    TRunSettings Settings;
    Settings.Options = CommandLine.Options;
    Settings.Policy = CommandLine.Policy;
    Settings.KeepGoing = CommandLine.KeepGoing;
    Settings.Jobs = CommandLine.Jobs;
    Settings.TrackProgress = Terminal;
    Settings.TickInterval = std::chrono::milliseconds(Terminal ? 100 : 0);
    return Settings;
  }

  // The summary; returns the exit status.
  int Finish();
  void ShowProgress();
  void EraseProgress();
  void PrintError(const std::string &Line);

  const TCommandLine &FLine;
  // Standard error, standard output is a terminal.
  const bool FTerminal;
  const bool FOutTerminal;
  TRun FRun;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::size_t FProgressLength = 0;
  std::mutex FPrintMutex;
};

void TCliRun::EraseProgress()
{
  if (FProgressLength == 0)
    return;
  std::string Blank(FProgressLength + 2, ' ');
  Blank.front() = '\r';
  Blank.back() = '\r';
  Print(stderr, Blank);
  FProgressLength = 0;
}

void TCliRun::PrintError(const std::string &Line)
{
  const std::lock_guard Lock(FPrintMutex);
  EraseProgress();
  Print(stderr, Line);
}

void TCliRun::ShowProgress()
{
  if (!FTerminal || std::chrono::steady_clock::now() - FStart < std::chrono::seconds(1))
    return;
  const TRunProgress Progress = FRun.Progress();
  // The total only once it is known: every FILE named when none is walked
  // and no list is read, else once the walks and the list are over.
  const bool Known = Progress.Produced || (!FLine.Recursive && !FLine.FilesFrom);
  const std::uint64_t Total = Progress.Produced ? Progress.FilesFound : FLine.FileNames.size();
  std::string Line = std::string(ProgramName) + ": " + GroupedNumber(Progress.FilesDone) +
                     (Known ? " of " + GroupedNumber(Total) : "") + " files, " + InUnits(Progress.Bytes);
  if (Progress.Securing != 0)
    Line += ", journal " + std::to_string(Progress.Secured * 100 / Progress.Securing) + " %";
  const std::lock_guard Lock(FPrintMutex);
  const std::size_t Length = Line.size();
  if (Length < FProgressLength)
    Line += std::string(FProgressLength - Length, ' ');
  Print(stderr, "\r" + Line);
  FProgressLength = std::max(Length, FProgressLength);
}

void TCliRun::Outcome(TRunOutcome &Outcome)
{
  // A terminal is given names quoted and messages escaped, so that no byte
  // of a name acts on it; a pipe or a file gets the bytes as they are.
  const std::string &Name = Outcome.Item.Name;
  const std::string Prefix = std::string(ProgramName) + ": " + (FTerminal ? TerminalName(Name) : Name) + ": ";
  if (Outcome.Result == TRunResult::WouldChange || Outcome.Result == TRunResult::WouldBeRefused) {
    const std::lock_guard Lock(FPrintMutex);
    EraseProgress();
    if (!Print(stdout, (FOutTerminal && !FLine.Null ? TerminalName(Name) : Name) + (FLine.Null ? '\0' : '\n'))) {
      Outcome.Result = TRunResult::Failed;
      Outcome.Error = std::make_exception_ptr(EWriteError());
      Outcome.Message = MessageWithPeriod(EWriteError().what());
    }
  }
  const TRunResult Result = Outcome.Result;
  // A file the run left untouched when it halted is not reported.
  if (Result == TRunResult::Stopped)
    return;
  if (Result == TRunResult::Failed) {
    PrintError(Prefix + (FTerminal ? TerminalText(Outcome.Message) : Outcome.Message) + "\n");
    return;
  }
  // Said whether verbose or not: a conversion of this file would fail.
  if (!FLine.Verbose && Result != TRunResult::WouldBeRefused)
    return;
  static constexpr const char *Words[] = {
      "converted",
      "unchanged",
      "would change",
      "would change; would be refused: read-only",
      "not text, skipped",
      "symbolic link, skipped",
      "special file, skipped",
      "",
      "restored",
      "not found, skipped",
      "folder, skipped",
      "not text, skipped (.gitattributes)",
      "kept as LF by .gitattributes",
  };
  const bool AgainstLf =
      !Outcome.Item.Walked && Outcome.Item.GitText == TGitTextRule::KeptLf &&
      (Result == TRunResult::Converted || Result == TRunResult::Unchanged || Result == TRunResult::WouldChange);
  // A UTF-16 file's form named, as the window names it.
  const std::string FormWords = Result == TRunResult::Converted && Outcome.Form != TTextForm::Bytes
                                    ? " (" + std::string(TextFormName(Outcome.Form)) + ")"
                                    : "";
  PrintError(Prefix + Words[static_cast<int>(Result)] + FormWords +
             (AgainstLf ? " (named; .gitattributes says eol=lf)" : "") + "\n");
}

int TCliRun::Finish()
{
  EraseProgressNow();
  const TRunCounts Counts = FRun.Counts();
  const bool CheckOnly = FLine.Policy.CheckOnly;
  if (Counts.Walked && (FTerminal || FLine.Verbose)) {
    const auto Count = [&](TRunResult Result) { return GroupedNumber(Counts[Result]); };
    std::string Summary =
        CheckOnly
            ? GroupedNumber(Counts[TRunResult::WouldChange] + Counts[TRunResult::WouldBeRefused]) + " would change, "
            : Count(TRunResult::Converted) + " converted, ";
    if (Counts[TRunResult::WouldBeRefused] != 0)
      Summary += Count(TRunResult::WouldBeRefused) + " would be refused: read-only, ";
    Summary += Count(TRunResult::Unchanged) + " unchanged, ";
    if (Counts[TRunResult::KeptLf] != 0)
      Summary += Count(TRunResult::KeptLf) + " kept as LF by .gitattributes, ";
    Summary += GroupedNumber(Counts[TRunResult::NotText] + Counts[TRunResult::NotTextByAttributes]) + " not text, " +
               Count(TRunResult::Link) + " skipped links, ";
    if (Counts[TRunResult::Special] != 0)
      Summary += Count(TRunResult::Special) + " skipped special files, ";
    if (Counts[TRunResult::Folder] != 0)
      Summary += Count(TRunResult::Folder) + " skipped folders, ";
    if (Counts[TRunResult::Gone] != 0)
      Summary += Count(TRunResult::Gone) + " not found, ";
    Summary += Count(TRunResult::Failed) + " failed";
    if (Counts.Halted) {
      // Stopped (a termination request, a failure): what was found and not
      // done, and whether the walks had more to find.
      Summary = "stopped, " + Summary + ", " + GroupedNumber(Counts.FilesFound - Counts.FilesDone) + " not reached" +
                (Counts.AllProduced ? "" : " (and the files the walk had not found yet)");
    }
    Print(stderr, std::string(ProgramName) + ": " + Summary + "\n");
  }
  const bool WouldChange = Counts[TRunResult::WouldChange] + Counts[TRunResult::WouldBeRefused] != 0;
  if (CheckOnly)
    return Counts.Failed() ? ExitCheckFailure : WouldChange ? ExitWouldChange : ExitSuccess;
  return Counts.Failed() ? ExitFailure : ExitSuccess;
}

#ifndef _WIN32
// The termination requests a user makes (Ctrl+C, kill, the end of the
// session), held from every thread of the run and taken by a thread of
// their own: the run begins no further file, and the program ends with the
// request once no file is in work, so that each file ends whole (the file
// layer's TTerminationHold alone holds only the thread that converts). A
// request that the program was started to ignore stays ignored.
class TTerminationRequests {
public:
  TTerminationRequests()
  {
    sigemptyset(&FSignals);
    for (const int Signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
      struct sigaction Action {};
      if (::sigaction(Signal, nullptr, &Action) == 0 && Action.sa_handler != SIG_IGN)
        sigaddset(&FSignals, Signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &FSignals, nullptr);
  }

  // From here on a request halts Run: no further file is begun.
  void Serve(TCliRun &Run)
  {
    std::thread([this, &Run] {
      int Signal = 0;
      if (::sigwait(&FSignals, &Signal) != 0)
        return;
      FSignal = Signal;
      Run.Halt();
    }).detach();
  }

  // Once the run is over: ends the program by the request that halted it,
  // if one did, as that signal would have (never with a status of success).
  void EndByRequest(TCliRun &Run)
  {
    const int Signal = FSignal;
    if (Signal == 0)
      return;
    Run.EraseProgressNow();
    ::EndBySignal(Signal);
  }

private:
  sigset_t FSignals;
  std::atomic<int> FSignal = 0;
};
#endif

#ifdef _WIN32
// Whether the command line asks for the help as Windows programs do: "/?"
// before any "--".
bool AsksForHelp(const std::vector<std::string> &Arguments)
{
  for (std::size_t Index = 1; Index < Arguments.size() && Arguments[Index] != "--"; ++Index) {
    if (Arguments[Index] == "/?")
      return true;
  }
  return false;
}

// Replaces each FILE named before "--" that is a pattern (WildcardMatches)
// by the names it matches, as a Windows program expands its own command
// line. A pattern that matches nothing stays, listed in Unmatched, to fail in
// its turn.
void ExpandWildcards(TCommandLine &CommandLine)
{
  std::vector<std::string> Names;
  for (std::size_t Index = 0; Index < CommandLine.FileNames.size(); ++Index) {
    std::string &Name = CommandLine.FileNames[Index];
    const std::optional<std::vector<std::string>> Matches =
        Index < CommandLine.NamedBeforeEnd ? WildcardMatches(Name) : std::nullopt;
    if (!Matches) {
      Names.push_back(std::move(Name));
    } else if (Matches->empty()) {
      CommandLine.Unmatched.push_back(Names.size());
      Names.push_back(std::move(Name));
    } else {
      // A file named "-" found is that file, not standard input.
      for (const std::string &Match : *Matches)
        Names.push_back(Match == "-" ? ".\\-" : Match);
    }
  }
  CommandLine.FileNames = std::move(Names);
}
#endif

} // namespace

int main(int ArgumentCount, char **Arguments)
{
#ifdef _WIN32
  // Bytes in, bytes out: no CR added before LF, no end at Ctrl+Z.
  ::_setmode(StandardInput, _O_BINARY);
  ::_setmode(StandardOutput, _O_BINARY);
  ::_setmode(StandardError, _O_BINARY);
  std::vector<std::string> Utf8 = CommandLineArguments(::GetCommandLineW());
  std::vector<char *> Utf8Pointers;
  for (std::string &Argument : Utf8)
    Utf8Pointers.push_back(Argument.data());
  Utf8Pointers.push_back(nullptr);
  if (!Utf8.empty()) {
    ArgumentCount = static_cast<int>(Utf8.size());
    Arguments = Utf8Pointers.data();
  }
  if (AsksForHelp(Utf8))
    return ShowHelp();
#else
  // A file-size limit must fail the write (EFBIG), which puts the file's old
  // bytes back, instead of killing the program halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
  TTerminationRequests Requests;
#endif
  TCommandLine CommandLine;
  if (const int Status = ParseCommandLine(ArgumentCount, Arguments, CommandLine); Status >= 0)
    return Status;
#ifdef _WIN32
  ExpandWildcards(CommandLine);
#endif
  TCliRun Run(CommandLine);
#ifndef _WIN32
  Requests.Serve(Run);
  const int Status = Run.Execute();
  Requests.EndByRequest(Run);
  if (Run.LeftTheWalk()) {
    // The walk's thread may still use the run: the program ends here.
    std::fflush(nullptr);
    std::_Exit(Status);
  }
  return Status;
#else
  return Run.Execute();
#endif
}
