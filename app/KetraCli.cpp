// ketra-cli: converts the files named on the command line in place, in order,
// with the conversion of the window program, and stops at the first that
// fails unless told to go on. With -r a folder named is walked (Walk.h) and
// its files go to workers on every processor, while the results are
// reported in the walk's order. All failures are turned into words here and
// nowhere else.
//
// A run has three parts: the producer (one thread) turns the FILEs into
// items, walking folders; the workers convert the items; the reporter (the
// main thread) prints each result in order, the progress line and the
// summary. At most a fixed window of items is in hand at once, so memory
// stays bounded whatever the tree. With one job the producer converts and
// reports each item itself, and the main thread keeps the progress line.
// A termination request (SIGINT, SIGTERM ...) halts the run once the files
// in work are whole, then ends the program by that signal; a walk is not
// waited for (it may be held in a system call by what another user put in
// the tree), so it ends wherever it is.
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"
#include "GroupedNumber.h"
#include "JournalRecord.h"
#include "PathNames.h"
#include "Stores.h"
#include "Walk.h"

#ifdef _WIN32
#include "WideNames.h"

#include <cstdint>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#ifndef _WIN32
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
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
    "                      --files-from one per processor, otherwise 1)\n"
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

// The processors this process may run on (taskset, a container's share),
// at least one: more workers than that only wait for each other.
std::int32_t ProcessorsToRunOn()
{
#ifndef _WIN32
  cpu_set_t Set;
  CPU_ZERO(&Set);
  if (::sched_getaffinity(0, sizeof Set, &Set) == 0)
    return std::max(1, CPU_COUNT(&Set));
#endif
  return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
}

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
    CommandLine.Jobs = CommandLine.Recursive || CommandLine.FilesFrom ? ProcessorsToRunOn() : 1;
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

// One thing to do, in the order of the command line and its walks.
struct TItem {
  // Gone and Folder: a name of --files-from that leads to nothing, or to a
  // folder without -r; skipped.
  enum class TKind { File, Stream, Link, Special, Failed, Gone, Folder };
  TItem(TKind Kind, std::string Name, bool Walked = false, std::exception_ptr Error = nullptr,
        TGitTextRule GitText = TGitTextRule::None)
      : Kind(Kind), Name(std::move(Name)), Walked(Walked), Error(std::move(Error)), GitText(GitText)
  {
  }
  TKind Kind;
  std::string Name;
  // Found by a walk (not named): a file that is not text is skipped.
  bool Walked = false;
  std::exception_ptr Error;
  // What git's attributes say of a file found: not text, or kept as LF;
  // or the rules to ask, and the file's path in their work tree.
  TGitTextRule GitText = TGitTextRule::None;
  std::shared_ptr<const TGitRules> GitRules;
  std::string GitPath;
  // A file a walk found: where and what it was found (null Folder: a file
  // named, opened by its name).
  TListedFile Listed;
};

// What became of an item.
enum class TResult {
  Converted,
  Unchanged,
  WouldChange,
  WouldBeRefused, // would change, but a conversion would refuse it: read-only
  NotText,
  Link,
  Special,
  Failed,
  Restored,
  Gone,
  Folder,
  NotTextByAttributes, // counted as not text
  KeptLf,
  NotReached, // the run stopped before the item's turn: not reported
};

struct TSlot {
  explicit TSlot(TItem Item) : Item(std::move(Item)) {}
  TItem Item;
  enum class TState { Waiting, InWork, Done } State = TState::Waiting;
  TResult Result = TResult::NotReached;
  std::string Message;
  // The form of a file converted: a UTF-16 file's is named in its outcome.
  TTextForm Form = TTextForm::Bytes;
};

// The run over every FILE of a command line (see the top of this file).
class TRun {
public:
  explicit TRun(const TCommandLine &CommandLine)
      : FLine(CommandLine), FPolicy(CommandLine.Policy), FTerminal(IsTerminal(StandardError)),
        FOutTerminal(IsTerminal(StandardOutput)), FWindow(static_cast<std::size_t>(8 * CommandLine.Jobs + 32)),
        FInWork(CommandLine.Jobs)
  {
    FPolicy.Stop = &FHalt;
  }

  // Runs every item and reports it; returns the exit status.
  int Execute();

  // Ends the run as a termination request does: no further file is begun.
  void Halt()
  {
    FHalt = true;
    const std::lock_guard Lock(FMutex);
    FRoom.notify_all();
    FWork.notify_all();
    FDone.notify_all();
  }

  // True when the run ended without waiting for its walk, which another
  // thread may still be in: the program must end without returning.
  bool LeftTheWalk()
  {
    const std::lock_guard Lock(FMutex);
    return FLeftTheWalk;
  }

  // Takes the progress line away, for a program about to end.
  void EraseProgressNow()
  {
    const std::lock_guard Lock(FPrintMutex);
    EraseProgress();
  }

private:
  void Produce();
  void ProduceWalk(const std::string &FolderName);
  void ProduceList();
  void TakeListed(const std::string &Name);
  TGitTextRule ListedTextRule(const std::string &Folder, const std::string &LastName);
  void Push(TItem Item);
  // Hands the items of FFound over to the workers.
  void HandOver();
  void Work(std::size_t Worker);
  void Process(TSlot &Slot, std::size_t Worker);
  void Report(const TSlot &Slot);
  // The summary; returns the exit status.
  int Finish();
  void ShowProgress();
  void EraseProgress();
  void PrintError(const std::string &Line);

  const TCommandLine &FLine;
  TFilePolicy FPolicy;
  // Standard error, standard output is a terminal.
  const bool FTerminal;
  const bool FOutTerminal;
  const std::size_t FWindow;
  std::atomic<bool> FHalt = false;
  // The producer is in the walk's own work (listing a folder, reading git's
  // rules), with no file in hand: once halted, the run does not wait for it.
  std::atomic<bool> FWalking = false;

  // One mutex; a condition for each kind of waiter, so that a change wakes
  // only the thread it concerns: the producer waits for room in the window,
  // the workers for an item, the reporter (and a termination request) for
  // an item done.
  std::mutex FMutex;
  std::condition_variable FRoom;
  std::condition_variable FWork;
  std::condition_variable FDone;
  std::deque<TSlot> FSlots;
  // The number of the first slot held, and of the next one to take.
  std::uint64_t FFirst = 0;
  std::uint64_t FNextToTake = 0;
  // The workers waiting for an item (under FMutex; read by the producer
  // without it, to hand over what it holds at once).
  std::atomic<std::size_t> FIdle = 0;
  // The items the producer found and has not handed over yet (the
  // producer's alone): handed over a batch at a time while every worker is
  // busy.
  std::vector<TItem> FFound;
  static constexpr std::size_t HandOverMost = 16;
  bool FProduced = false;
  // Every FILE was gone through to its end (not halted on the way).
  bool FAllProduced = false;
  bool FLeftTheWalk = false;

  // For the progress line.
  std::uint64_t FFilesFound = 0;
  std::uint64_t FFilesDone = 0;
  std::atomic<std::uint64_t> FBytesDone = 0;
  // Each worker's file in work: its bytes converted so far and, while its
  // journal is copied (before the file's first byte changes, seconds for a
  // large file), the bytes copied and the bytes to copy (0: none).
  struct TInWork {
    std::atomic<std::uint64_t> Converted = 0;
    std::atomic<std::uint64_t> Secured = 0;
    std::atomic<std::uint64_t> Securing = 0;

    void Clear() noexcept
    {
      Securing = 0;
      Secured = 0;
      Converted = 0;
    }
  };
  std::vector<TInWork> FInWork;
  std::chrono::steady_clock::time_point FStart = std::chrono::steady_clock::now();
  std::size_t FProgressLength = 0;
  std::mutex FPrintMutex;

  // The git rules of each folder that names of --files-from lie in, and
  // the folder's place in their work tree (the producer's alone).
  std::map<std::string, std::pair<std::shared_ptr<const TGitRules>, std::string>> FListedRules;

  bool FWalked = false;
  bool FFailed = false;
  bool FWouldChange = false;
  std::uint64_t FCounts[static_cast<int>(TResult::NotReached)] = {};
};

// The folder that Name lies in ("." for a bare name) and its last name.
std::pair<std::string, std::string> FolderAndLastName(const std::string &Name)
{
  const std::string Trimmed = WithoutEndSeparators(Name);
  return {FolderNameOf(Trimmed), std::string(LastNameOf(Trimmed))};
}

// True when the globs of Rules leave out the name Name of --files-from (a
// folder when Folder), judged as a walk from the current folder judges what
// it finds: each folder on the way, then the name itself. Their paths have
// "/" between names, without "." steps, empty names or a leading separator.
bool ListedLeftOut(const TWalkRules &Rules, const std::string &Name, bool Folder)
{
  if (Rules.Include.empty() && Rules.Exclude.empty())
    return false;
  std::string Relative;
  bool AfterUp = false; // the last name so far is "..", no folder a walk finds
  for (std::size_t At = 0; At <= Name.size();) {
    const std::size_t End = std::min(Name.find_first_of(PathSeparators, At), Name.size());
    const std::string_view Part = std::string_view(Name).substr(At, End - At);
    At = End + 1;
    if (Part.empty() || Part == ".")
      continue;
    if (!Relative.empty()) {
      if (!AfterUp && GlobsLeaveOut(Rules, Relative, true))
        return true;
      Relative += '/';
    }
    Relative += Part;
    AfterUp = Part == "..";
  }
  return !Relative.empty() && !AfterUp && GlobsLeaveOut(Rules, Relative, Folder);
}

void TRun::Push(TItem Item)
{
  if (FLine.Jobs == 1) {
    // One job: the producer's thread does each item and reports it at once;
    // no other thread is woken for it.
    if (FHalt)
      return;
    TSlot Slot(std::move(Item));
    if (Slot.Item.Kind == TItem::TKind::File) {
      const std::lock_guard Lock(FMutex);
      ++FFilesFound;
    }
    Process(Slot, 0);
    Report(Slot);
    return;
  }
  if (FHalt)
    return;
  FFound.push_back(std::move(Item));
  if (FFound.size() >= HandOverMost || FIdle != 0)
    HandOver();
}

void TRun::HandOver()
{
  std::unique_lock Lock(FMutex);
  std::size_t Taken = 0;
  while (Taken < FFound.size()) {
    FRoom.wait(Lock, [&] { return FSlots.size() < FWindow || FHalt; });
    if (FHalt)
      break;
    for (; Taken < FFound.size() && FSlots.size() < FWindow; ++Taken) {
      if (FFound[Taken].Kind == TItem::TKind::File)
        ++FFilesFound;
      FSlots.emplace_back(std::move(FFound[Taken]));
    }
    if (FIdle > 1)
      FWork.notify_all();
    else
      FWork.notify_one();
  }
  FFound.clear();
}

void TRun::Produce()
{
  for (const std::string &FileName : FLine.FileNames) {
    if (FHalt)
      break;
#ifdef _WIN32
    if (std::binary_search(FLine.Unmatched.begin(), FLine.Unmatched.end(),
                           static_cast<std::size_t>(&FileName - FLine.FileNames.data()))) {
      Push({TItem::TKind::Failed, FileName, false, std::make_exception_ptr(Exception("No file matches this pattern"))});
      continue;
    }
#endif
    if (FileName == "-") {
      Push({TItem::TKind::Stream, FileName});
      continue;
    }
    if (FLine.Restore || !IsFolderName(FileName)) {
      try {
        // A journal that a run left in a store may still be put back.
        if (!FLine.Restore)
          RefuseStore(FileName);
      } catch (...) {
        Push({TItem::TKind::Failed, FileName, false, std::current_exception()});
        continue;
      }
      // Converted as named; with -v its outcome says when git's attributes
      // would keep it as LF.
      TGitTextRule GitText = TGitTextRule::None;
      if (!FLine.Restore && FLine.Verbose) {
        const auto [Folder, LastName] = FolderAndLastName(FileName);
        try {
          GitText = ListedTextRule(Folder, LastName);
        } catch (const Exception &) {
          // Only a note: attributes that cannot be read safely give none.
        }
      }
      Push({TItem::TKind::File, FileName, false, nullptr, GitText});
      continue;
    }
    if (!FLine.Recursive) {
      Push({TItem::TKind::Failed, FileName, false,
            std::make_exception_ptr(Exception("This is a folder; -r (--recursive) converts the files in it"))});
      continue;
    }
    ProduceWalk(FileName);
  }
  if (FLine.FilesFrom && !FHalt)
    ProduceList();
  HandOver();
  const std::lock_guard Lock(FMutex);
  FAllProduced = !FHalt;
  FProduced = true;
  FWork.notify_all();
  FDone.notify_all();
}

void TRun::ProduceWalk(const std::string &FolderName)
{
  {
    const std::lock_guard Lock(FMutex);
    FWalked = true;
  }
  // Each step of the walk under FWalking; false when the run was halted
  // before it. FWalking is set before FHalt is looked at, so that a halt
  // either is seen here or sees the walk.
  const auto Walking = [this](const auto &Step) {
    struct TMark {
      std::atomic<bool> &Walking;
      ~TMark() { Walking = false; }
    } Mark{FWalking};
    FWalking = true;
    return !FHalt && Step();
  };
  std::optional<TFolderWalk> Walk;
  try {
    if (!Walking([&] { return Walk.emplace(FolderName, FLine.Rules), true; }))
      return;
    TFound Found;
    while (Walking([&] { return Walk->Next(Found); })) {
      switch (Found.Kind) {
      case TFound::TKind::File: {
        TItem Item(TItem::TKind::File, Found.Name, true, nullptr, Found.GitText);
        Item.GitRules = std::move(Found.GitRules);
        Item.GitPath = std::move(Found.GitPath);
        Item.Listed = std::move(Found.Listed);
        Push(std::move(Item));
        break;
      }
      case TFound::TKind::Link:
        Push({TItem::TKind::Link, Found.Name, true});
        break;
      case TFound::TKind::Special:
        Push({TItem::TKind::Special, Found.Name, true});
        break;
      case TFound::TKind::Failed:
        Push({TItem::TKind::Failed, Found.Name, true, Found.Error});
        break;
      }
    }
  } catch (...) {
    Push({TItem::TKind::Failed, FolderName, true, std::current_exception()});
  }
  // The walk's end is its own work too: a walk left halfway waits for the
  // folders its threads list ahead, which a halted run does not wait for.
  FWalking = true;
  if (FHalt) {
    // Halted before: the reporter is told that the walk is in work now.
    const std::lock_guard Lock(FMutex);
    FDone.notify_all();
  }
  Walk.reset();
  FWalking = false;
}

// The names of --files-from, read as they come (a list on a pipe is worked
// on before it ends), each ending at a line end or, with -0, a NUL.
void TRun::ProduceList()
{
  {
    const std::lock_guard Lock(FMutex);
    FWalked = true;
  }
  const std::string &ListName = *FLine.FilesFrom;
  std::FILE *const List = ListName == "-" ? stdin
#ifdef _WIN32
                                          : ::_wfopen(WideText(ListName).c_str(), L"rb");
#else
                                          : std::fopen(ListName.c_str(), "rb");
#endif
  if (List == nullptr) {
    const int Error = errno;
    Push({TItem::TKind::Failed, ListName, false,
          std::make_exception_ptr(Error == ENOENT                     ? EInOutError(ioFileNotFound)
                                  : Error == ENOTDIR                  ? EInOutError(ioPathNotFound)
                                  : Error == EACCES || Error == EPERM ? EInOutError(ioAccessDenied)
                                                                      : EInOutError::Unnamed(Error))});
    return;
  }
  const char End = FLine.Null ? '\0' : '\n';
  std::string Name;
  char Buffer[64 * 1024];
  while (!FHalt) {
    const std::size_t Count = std::fread(Buffer, 1, sizeof Buffer, List);
    for (std::size_t At = 0; At < Count && !FHalt; ++At) {
      if (Buffer[At] != End) {
        Name.push_back(Buffer[At]);
        continue;
      }
      TakeListed(Name);
      Name.clear();
    }
    if (Count < sizeof Buffer) {
      if (std::ferror(List))
        Push({TItem::TKind::Failed, ListName, false, std::make_exception_ptr(EInOutError::Unnamed(errno))});
      break;
    }
  }
  if (!FHalt)
    TakeListed(Name);
  if (List != stdin)
    std::fclose(List);
}

// A name of --files-from, taken as a walk takes what it finds: its last name
// looked at in its folder, never through a link.
void TRun::TakeListed(const std::string &Listed)
{
  std::string Name = Listed;
#ifdef _WIN32
  // A list written with CR LF line ends; no Windows name ends in a CR.
  if (!FLine.Null && !Name.empty() && Name.back() == '\r')
    Name.pop_back();
#endif
  if (Name.empty())
    return;
  if (FLine.Restore) {
    Push({TItem::TKind::File, Name});
    return;
  }
  const auto [Folder, LastName] = FolderAndLastName(Name);
  std::optional<TEntryKind> Kind;
  // A file is converted as it was found here: in this folder, held.
  std::optional<TFolderList> List;
  std::optional<TEntryIdentity> Identity;
  if (LastName == "." || LastName == ".." || LastName.empty() || LastName.ends_with(':')) {
    if (IsFolderName(Name))
      Kind = TEntryKind::Folder;
  } else {
    try {
      List.emplace(Folder);
      Identity = List->IdentityOfEntry(LastName);
      if (Identity)
        Kind = Identity->Kind;
    } catch (const EInOutError &) {
    }
  }
  if (ListedLeftOut(FLine.Rules, Name, Kind == TEntryKind::Folder))
    return;
  if (!Kind) {
    Push({TItem::TKind::Gone, Name, true});
    return;
  }
  switch (*Kind) {
  case TEntryKind::Link:
    Push({TItem::TKind::Link, Name, true});
    return;
  case TEntryKind::Other:
    Push({TItem::TKind::Special, Name, true});
    return;
  case TEntryKind::Folder:
    if (FLine.Recursive)
      ProduceWalk(Name);
    else
      Push({TItem::TKind::Folder, Name, true});
    return;
  case TEntryKind::File:
    break;
  }
  // A journal is the file layer's own, as in a walk.
  if (IsJournalLastName(LastName))
    return;
  TGitTextRule GitText = TGitTextRule::None;
  TListedFile Found;
  try {
    RefuseStore(Name);
    GitText = ListedTextRule(Folder, LastName);
    const std::string FolderName = Name.substr(0, Name.size() - LastName.size());
    Found = {List->Held(FolderName.empty() ? "./" : FolderName), LastName, Identity->Device, Identity->Inode};
  } catch (...) {
    Push({TItem::TKind::Failed, Name, true, std::current_exception()});
    return;
  }
  TItem Item(TItem::TKind::File, Name, true, nullptr, GitText);
  Item.Listed = std::move(Found);
  Push(std::move(Item));
}

TGitTextRule TRun::ListedTextRule(const std::string &Folder, const std::string &LastName)
{
  if (!FLine.Rules.GitAttributes)
    return TGitTextRule::None;
  auto Known = FListedRules.find(Folder);
  if (Known == FListedRules.end()) {
    std::string PathInTree;
    std::string RealName;
    std::shared_ptr<const TGitRules> Rules = TGitRules::Enclosing(Folder, PathInTree, RealName);
    if (Rules && !Rules->AttributesMayApply(PathInTree))
      Rules = nullptr;
    Known = FListedRules.emplace(Folder, std::make_pair(std::move(Rules), std::move(PathInTree))).first;
  }
  const auto &[Rules, PathInTree] = Known->second;
  if (!Rules)
    return TGitTextRule::None;
  // As they are now: a FIFO put there would hold the look-up for good.
  Rules->CheckAttributesFiles(PathInTree);
  return Rules->TextRule(PathInTree + LastName);
}

void TRun::Work(std::size_t Worker)
{
  // A worker takes a run of waiting slots at once, its share of those
  // waiting (at most RunMost), so that the one mutex is taken twice a run,
  // not twice a file: with small files the hand-off, not the files, was the
  // cost.
  constexpr std::size_t RunMost = 8;
  const std::size_t Jobs = static_cast<std::size_t>(FLine.Jobs);
  TSlot *Run[RunMost];
  std::unique_lock Lock(FMutex);
  for (;;) {
    ++FIdle;
    FWork.wait(Lock, [&] { return FNextToTake < FFirst + FSlots.size() || FProduced || FLeftTheWalk; });
    --FIdle;
    const std::size_t Waiting = static_cast<std::size_t>(FFirst + FSlots.size() - FNextToTake);
    if (Waiting == 0)
      return;
    const std::size_t Count = std::clamp<std::size_t>(Waiting / Jobs, 1, RunMost);
    for (std::size_t At = 0; At < Count; ++At) {
      Run[At] = &FSlots[static_cast<std::size_t>(FNextToTake++ - FFirst)];
      Run[At]->State = TSlot::TState::InWork;
    }
    Lock.unlock();
    for (std::size_t At = 0; At < Count; ++At) {
      TSlot &Slot = *Run[At];
      // Not begun once the run halts: after a termination request or a
      // failure, even one not reported yet.
      if (FHalt)
        continue;
      Process(Slot, Worker);
      if (Slot.Result == TResult::Failed && !FLine.KeepGoing)
        FHalt = true;
    }
    Lock.lock();
    bool First = false;
    for (std::size_t At = 0; At < Count; ++At) {
      Run[At]->State = TSlot::TState::Done;
      First = First || Run[At] == &FSlots.front();
    }
    if (FHalt)
      FRoom.notify_all();
    // The reporter waits for the first slot only.
    if (First || FHalt)
      FDone.notify_all();
  }
}

// Converts (checks, restores) one item into its slot; never throws.
void TRun::Process(TSlot &Slot, std::size_t Worker)
{
  const TItem &Item = Slot.Item;
  try {
    switch (Item.Kind) {
    case TItem::TKind::Link:
      Slot.Result = TResult::Link;
      return;
    case TItem::TKind::Special:
      Slot.Result = TResult::Special;
      return;
    case TItem::TKind::Gone:
      Slot.Result = TResult::Gone;
      return;
    case TItem::TKind::Folder:
      Slot.Result = TResult::Folder;
      return;
    case TItem::TKind::Failed:
      std::rethrow_exception(Item.Error);
    case TItem::TKind::Stream:
      Slot.Result = ConvertStream(StandardInput, StandardOutput, FLine.Options, FPolicy) == TFileOutcome::Unchanged
                        ? TResult::Unchanged
                    : FPolicy.CheckOnly ? TResult::WouldChange
                                        : TResult::Converted;
      return;
    case TItem::TKind::File:
      break;
    }
    const TGitTextRule GitText = Item.GitRules ? Item.GitRules->TextRule(Item.GitPath) : Item.GitText;
    if (Item.Walked && GitText == TGitTextRule::NotText) {
      Slot.Result = TResult::NotTextByAttributes;
      return;
    }
    if (Item.Walked && GitText == TGitTextRule::KeptLf) {
      Slot.Result = TResult::KeptLf;
      return;
    }
    if (FLine.Restore) {
      RestoreFile(Item.Name);
      Slot.Result = TResult::Restored;
      return;
    }
    TFilePolicy Policy = FPolicy;
    TInWork &InWork = FInWork[Worker];
    std::atomic<std::uint64_t> Size = 0;
    if (FTerminal) {
      // The bytes converted never go back while the journal is copied: the
      // copy is shown apart (", journal 45 %").
      Policy.Progress = [&](TProgressPhase Phase, std::uint64_t Done, std::uint64_t Whole) {
        Size = Whole;
        if (Phase == TProgressPhase::Securing) {
          InWork.Secured = Done;
          InWork.Securing = Whole;
          return;
        }
        InWork.Securing = 0;
        InWork.Converted = Done;
      };
    }
    TFileOutcome Outcome;
    try {
      Outcome = Item.Listed.Folder ? ConvertFile(Item.Listed, Item.Name, FLine.Options, Policy, &Slot.Form)
                                   : ConvertFile(Item.Name, FLine.Options, Policy, &Slot.Form);
    } catch (const ENotText &) {
      InWork.Clear();
      if (!Item.Walked)
        throw;
      Slot.Result = TResult::NotText;
      return;
    } catch (...) {
      InWork.Clear();
      throw;
    }
    FBytesDone += Size;
    InWork.Clear();
    switch (Outcome) {
    case TFileOutcome::Unchanged:
      Slot.Result = TResult::Unchanged;
      break;
    case TFileOutcome::Converted:
      Slot.Result = TResult::Converted;
      break;
    case TFileOutcome::WouldChange:
      Slot.Result = TResult::WouldChange;
      break;
    case TFileOutcome::WouldBeRefused:
      Slot.Result = TResult::WouldBeRefused;
      break;
    case TFileOutcome::Stopped:
      Slot.Result = TResult::NotReached;
      break;
    case TFileOutcome::ConvertedNameGone:
      // What is under the name now is another program's: this FILE was not
      // converted.
      throw Exception("Converted a file that no longer has this name (another program renamed a file over it or "
                      "deleted it meanwhile); what is under the name now is left as that program left it");
    }
  } catch (const std::exception &Error) {
    Slot.Result = TResult::Failed;
    Slot.Message = MessageWithPeriod(Error.what());
  } catch (...) {
    Slot.Result = TResult::Failed;
    Slot.Message = MessageWithPeriod(Exception("Unknown failure").what());
  }
}

void TRun::EraseProgress()
{
  if (FProgressLength == 0)
    return;
  std::string Blank(FProgressLength + 2, ' ');
  Blank.front() = '\r';
  Blank.back() = '\r';
  Print(stderr, Blank);
  FProgressLength = 0;
}

void TRun::PrintError(const std::string &Line)
{
  const std::lock_guard Lock(FPrintMutex);
  EraseProgress();
  Print(stderr, Line);
}

void TRun::ShowProgress()
{
  if (!FTerminal || std::chrono::steady_clock::now() - FStart < std::chrono::seconds(1))
    return;
  std::uint64_t Bytes = FBytesDone;
  std::uint64_t Secured = 0;
  std::uint64_t Securing = 0;
  for (const TInWork &InWork : FInWork) {
    Bytes += InWork.Converted;
    if (const std::uint64_t Whole = InWork.Securing; Whole != 0) {
      Secured += std::min<std::uint64_t>(InWork.Secured, Whole);
      Securing += Whole;
    }
  }
  std::string Line;
  {
    const std::lock_guard Lock(FMutex);
    // The total only once it is known: every FILE named when none is walked
    // and no list is read, else once the walks and the list are over.
    const bool Known = FProduced || (!FLine.Recursive && !FLine.FilesFrom);
    const std::uint64_t Total = FProduced ? FFilesFound : FLine.FileNames.size();
    Line = std::string(ProgramName) + ": " + GroupedNumber(FFilesDone) + (Known ? " of " + GroupedNumber(Total) : "") +
           " files, " + InUnits(Bytes);
  }
  if (Securing != 0)
    Line += ", journal " + std::to_string(Secured * 100 / Securing) + " %";
  const std::lock_guard Lock(FPrintMutex);
  const std::size_t Length = Line.size();
  if (Length < FProgressLength)
    Line += std::string(FProgressLength - Length, ' ');
  Print(stderr, "\r" + Line);
  FProgressLength = std::max(Length, FProgressLength);
}

void TRun::Report(const TSlot &Slot)
{
  // A terminal is given names quoted and messages escaped, so that no byte
  // of a name acts on it; a pipe or a file gets the bytes as they are.
  const std::string &Name = Slot.Item.Name;
  const std::string Prefix = std::string(ProgramName) + ": " + (FTerminal ? TerminalName(Name) : Name) + ": ";
  TResult Result = Slot.Result;
  std::string Message = FTerminal ? TerminalText(Slot.Message) : Slot.Message;
  if (Result == TResult::WouldChange || Result == TResult::WouldBeRefused) {
    const std::lock_guard Lock(FPrintMutex);
    EraseProgress();
    if (!Print(stdout, (FOutTerminal && !FLine.Null ? TerminalName(Name) : Name) + (FLine.Null ? '\0' : '\n'))) {
      Result = TResult::Failed;
      Message = MessageWithPeriod(EWriteError().what());
    }
  }
  if (Result == TResult::NotReached)
    return;
  ++FCounts[static_cast<int>(Result)];
  if (Slot.Item.Kind == TItem::TKind::File) {
    const std::lock_guard Lock(FMutex);
    ++FFilesDone;
  }
  if (Result == TResult::Failed) {
    FFailed = true;
    PrintError(Prefix + Message + "\n");
    if (!FLine.KeepGoing)
      Halt();
    return;
  }
  FWouldChange = FWouldChange || Result == TResult::WouldChange || Result == TResult::WouldBeRefused;
  // Said whether verbose or not: a conversion of this file would fail.
  if (!FLine.Verbose && Result != TResult::WouldBeRefused)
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
      !Slot.Item.Walked && Slot.Item.GitText == TGitTextRule::KeptLf &&
      (Result == TResult::Converted || Result == TResult::Unchanged || Result == TResult::WouldChange);
  // A UTF-16 file's form named, as the window names it.
  const std::string FormWords = Result == TResult::Converted && Slot.Form != TTextForm::Bytes
                                    ? " (" + std::string(TextFormName(Slot.Form)) + ")"
                                    : "";
  PrintError(Prefix + Words[static_cast<int>(Result)] + FormWords +
             (AgainstLf ? " (named; .gitattributes says eol=lf)" : "") + "\n");
}

int TRun::Execute()
{
  if (FLine.Jobs == 1) {
    // Items are done and reported on the producer's thread (Push); this one
    // only keeps the progress line.
    std::thread Producer([this] { Produce(); });
    std::unique_lock Lock(FMutex);
    while (!FDone.wait_for(Lock, std::chrono::milliseconds(FTerminal ? 100 : 1000 * 3600),
                           [&] { return FProduced || (FHalt && FWalking); })) {
      Lock.unlock();
      ShowProgress();
      Lock.lock();
    }
    FLeftTheWalk = !FProduced;
    Lock.unlock();
    if (FLeftTheWalk)
      Producer.detach();
    else
      Producer.join();
    return Finish();
  }
  std::thread Producer([this] { Produce(); });
  std::vector<std::thread> Workers;
  for (std::size_t Worker = 0; Worker < static_cast<std::size_t>(FLine.Jobs); ++Worker)
    Workers.emplace_back([this, Worker] { Work(Worker); });
  std::vector<TSlot> Reported;
  std::unique_lock Lock(FMutex);
  for (;;) {
    // With every slot reported no file is in work: a halted run that waits
    // only for its walk ends.
    const auto Ready = [&] {
      return (!FSlots.empty() && FSlots.front().State == TSlot::TState::Done) ||
             (FSlots.empty() && (FProduced || (FHalt && FWalking)));
    };
    if (FTerminal) {
      if (!FDone.wait_for(Lock, std::chrono::milliseconds(100), Ready)) {
        Lock.unlock();
        ShowProgress();
        Lock.lock();
        continue;
      }
    } else {
      FDone.wait(Lock, Ready);
    }
    if (FSlots.empty())
      break;
    // Every slot done at the front, taken at once and reported in order.
    Reported.clear();
    const bool Full = FSlots.size() > FWindow / 2;
    while (!FSlots.empty() && FSlots.front().State == TSlot::TState::Done) {
      Reported.push_back(std::move(FSlots.front()));
      FSlots.pop_front();
      ++FFirst;
    }
    // The producer is woken once the window is half empty, not at every
    // slot.
    if (Full && FSlots.size() <= FWindow / 2)
      FRoom.notify_one();
    Lock.unlock();
    for (const TSlot &Slot : Reported)
      Report(Slot);
    Lock.lock();
  }
  FLeftTheWalk = !FProduced;
  FWork.notify_all();
  Lock.unlock();
  if (FLeftTheWalk)
    Producer.detach();
  else
    Producer.join();
  for (std::thread &Worker : Workers)
    Worker.join();
  return Finish();
}

int TRun::Finish()
{
  EraseProgressNow();
  if (FWalked && (FTerminal || FLine.Verbose)) {
    const auto Count = [&](TResult Result) { return GroupedNumber(FCounts[static_cast<int>(Result)]); };
    std::string Summary = FPolicy.CheckOnly ? GroupedNumber(FCounts[static_cast<int>(TResult::WouldChange)] +
                                                            FCounts[static_cast<int>(TResult::WouldBeRefused)]) +
                                                  " would change, "
                                            : Count(TResult::Converted) + " converted, ";
    if (FCounts[static_cast<int>(TResult::WouldBeRefused)] != 0)
      Summary += Count(TResult::WouldBeRefused) + " would be refused: read-only, ";
    Summary += Count(TResult::Unchanged) + " unchanged, ";
    if (FCounts[static_cast<int>(TResult::KeptLf)] != 0)
      Summary += Count(TResult::KeptLf) + " kept as LF by .gitattributes, ";
    Summary += GroupedNumber(FCounts[static_cast<int>(TResult::NotText)] +
                             FCounts[static_cast<int>(TResult::NotTextByAttributes)]) +
               " not text, " + Count(TResult::Link) + " skipped links, ";
    if (FCounts[static_cast<int>(TResult::Special)] != 0)
      Summary += Count(TResult::Special) + " skipped special files, ";
    if (FCounts[static_cast<int>(TResult::Folder)] != 0)
      Summary += Count(TResult::Folder) + " skipped folders, ";
    if (FCounts[static_cast<int>(TResult::Gone)] != 0)
      Summary += Count(TResult::Gone) + " not found, ";
    Summary += Count(TResult::Failed) + " failed";
    if (FHalt) {
      // Stopped (a termination request, a failure): what was found and not
      // done, and whether the walks had more to find.
      std::uint64_t NotReached = 0;
      bool WalkOver = false;
      {
        const std::lock_guard Lock(FMutex);
        NotReached = FFilesFound - FFilesDone;
        WalkOver = FProduced && FAllProduced;
      }
      Summary = "stopped, " + Summary + ", " + GroupedNumber(NotReached) + " not reached" +
                (WalkOver ? "" : " (and the files the walk had not found yet)");
    }
    Print(stderr, std::string(ProgramName) + ": " + Summary + "\n");
  }
  if (FPolicy.CheckOnly)
    return FFailed ? ExitCheckFailure : FWouldChange ? ExitWouldChange : ExitSuccess;
  return FFailed ? ExitFailure : ExitSuccess;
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
  void Serve(TRun &Run)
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
  void EndByRequest(TRun &Run)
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
  TRun Run(CommandLine);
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
