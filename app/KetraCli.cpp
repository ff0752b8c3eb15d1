// ketra-cli: converts the files named on the command line in place, in order,
// with the conversion of the window program, and stops at the first that
// fails unless told to go on. All failures are turned into words here and
// nowhere else.
#include "Conversion.h"
#include "Errors.h"
#include "FileIO.h"

#ifdef _WIN32
#include "WideNames.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#endif

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view ProgramName = "ketra-cli";
constexpr std::string_view UsageLine = "Usage: ketra-cli [OPTION]... [--] FILE...\n"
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
    "The files are converted in order; the first that fails stops the run and the\n"
    "later ones stay untouched (unless --keep-going).\n"
    "Exit status: 0 when every FILE was converted (--check: when none would\n"
    "change), 1 when one failed (--check: when one would change), 2 on bad usage,\n"
    "3 with --check when one could not be checked or would be refused.\n";

// The descriptors of standard input and output.
constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;

enum : int { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitCheckFailure = 3 };
constexpr int ExitWouldChange = 1;

// Writes Text to Stream; returns false when it could not be written whole.
bool Print(std::FILE *Stream, std::string_view Text)
{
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

// Parses a tab size of 1 to 32 written in decimal digits only.
bool ParseTabSize(std::string_view Text, std::int32_t &TabSize)
{
  if (Text.empty() || Text.size() > 2)
    return false;
  std::int32_t Value = 0;
  for (const char Digit : Text) {
    if (Digit < '0' || Digit > '9')
      return false;
    Value = Value * 10 + (Digit - '0');
  }
  if (Value < 1 || Value > 32)
    return false;
  TabSize = Value;
  return true;
}

struct TCommandLine {
  TConversionOptions Options;
  TFilePolicy Policy;
  bool KeepGoing = false;
  bool Restore = false;
  std::vector<std::string> FileNames;
};

// Reads the options and file names into CommandLine. Returns -1 when the run
// is to go on, or the exit status when the command line has been answered
// (help, version) or refused (a usage error, already reported). Short options
// may be grouped ("-ck"); -t takes its value joined ("-t4") or as the next
// argument.
int ParseCommandLine(int ArgumentCount, char **Arguments, TCommandLine &CommandLine)
{
  TConversionOptions &Options = CommandLine.Options;
  bool OptionsEnded = false;
  bool ConversionOption = false;
  const auto TabSize = [&](std::string_view Value, std::string_view Option) {
    if (!ParseTabSize(Value, Options.TabSize)) {
      UsageError("invalid tab size '" + std::string(Value) + "' for '" + std::string(Option) + "' (1 to 32)");
      return false;
    }
    ConversionOption = true;
    return true;
  };
  for (int Index = 1; Index < ArgumentCount; ++Index) {
    const std::string_view Argument = Arguments[Index];
    if (OptionsEnded || Argument.size() < 2 || Argument.front() != '-') {
      CommandLine.FileNames.emplace_back(Argument);
    } else if (Argument == "--") {
      OptionsEnded = true;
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
    } else if (Argument == "--sync") {
      CommandLine.Policy.Sync = true;
    } else if (Argument == "--restore") {
      CommandLine.Restore = true;
    } else if (Argument == "--tab-size") {
      if (++Index == ArgumentCount)
        return UsageError("option '--tab-size' needs a value");
      if (!TabSize(Arguments[Index], Argument))
        return ExitUsage;
    } else if (Argument.starts_with("--tab-size=")) {
      if (!TabSize(Argument.substr(std::string_view("--tab-size=").size()), "--tab-size"))
        return ExitUsage;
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
        case 'h':
          return ShowHelp();
        case 'V':
          return ShowVersion();
        case 't':
          if (Letter + 1 < Argument.size()) {
            if (!TabSize(Argument.substr(Letter + 1), "-t"))
              return ExitUsage;
          } else if (++Index == ArgumentCount) {
            return UsageError("option '-t' needs a value");
          } else if (!TabSize(Arguments[Index], "-t")) {
            return ExitUsage;
          }
          Letter = Argument.size();
          break;
        default:
          return UsageError("unknown option '-" + std::string(1, Argument[Letter]) + "'");
        }
      }
    }
  }
  if (CommandLine.FileNames.empty())
    return UsageError("no file given");
  if (CommandLine.Restore &&
      (ConversionOption || CommandLine.Policy.CheckOnly || CommandLine.Policy.Force || CommandLine.Policy.Sync))
    return UsageError("'--restore' takes no conversion, '--check', '--force' or '--sync' option");
  for (const std::string &FileName : CommandLine.FileNames) {
    if (CommandLine.Restore && FileName == "-")
      return UsageError("'--restore' needs files, not standard input");
  }
  return -1;
}

// Does to one FILE what the command line asks. Returns its outcome; throws
// its failure.
TFileOutcome RunOne(const TCommandLine &CommandLine, const std::string &FileName)
{
  if (CommandLine.Restore) {
    RestoreFile(FileName);
    return TFileOutcome::Converted;
  }
  if (FileName == "-")
    return ConvertStream(StandardInput, StandardOutput, CommandLine.Options, CommandLine.Policy);
  return ConvertFile(FileName, CommandLine.Options, CommandLine.Policy);
}

#ifdef _WIN32
// The command line in UTF-8, from its UTF-16 form: the arguments main gets
// went through the ANSI code page, which loses every name outside it.
std::vector<std::string> Utf8Arguments()
{
  std::vector<std::string> Arguments;
  int Count = 0;
  wchar_t **Wide = ::CommandLineToArgvW(::GetCommandLineW(), &Count);
  if (Wide == nullptr)
    return Arguments;
  for (int Index = 0; Index < Count; ++Index)
    Arguments.push_back(Utf8Text(Wide[Index]));
  ::LocalFree(Wide);
  return Arguments;
}
#endif

} // namespace

int main(int ArgumentCount, char **Arguments)
{
#ifdef _WIN32
  // Bytes in, bytes out: no CR added before LF, no end at Ctrl+Z.
  ::_setmode(StandardInput, _O_BINARY);
  ::_setmode(StandardOutput, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  std::vector<std::string> Utf8 = Utf8Arguments();
  std::vector<char *> Utf8Pointers;
  for (std::string &Argument : Utf8)
    Utf8Pointers.push_back(Argument.data());
  Utf8Pointers.push_back(nullptr);
  if (!Utf8.empty()) {
    ArgumentCount = static_cast<int>(Utf8.size());
    Arguments = Utf8Pointers.data();
  }
#else
  // A file-size limit must fail the write (EFBIG), which puts the file's old
  // bytes back, instead of killing the program halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  TCommandLine CommandLine;
  if (const int Status = ParseCommandLine(ArgumentCount, Arguments, CommandLine); Status >= 0)
    return Status;
  bool Failed = false;
  bool WouldChange = false;
  for (const std::string &FileName : CommandLine.FileNames) {
    try {
      const TFileOutcome Outcome = RunOne(CommandLine, FileName);
      if (Outcome == TFileOutcome::WouldChange) {
        WouldChange = true;
        if (!Print(stdout, FileName + "\n"))
          throw EWriteError();
      }
      // What is under the name now is another program's: this FILE was not
      // converted.
      if (Outcome == TFileOutcome::ConvertedNameGone)
        throw Exception("Converted a file that no longer has this name (another program renamed a file over it or "
                        "deleted it meanwhile); what is under the name now is left as that program left it");
    } catch (const std::exception &Error) {
      Print(stderr, std::string(ProgramName) + ": " + FileName + ": " + MessageWithPeriod(Error.what()) + "\n");
      Failed = true;
      if (!CommandLine.KeepGoing)
        break;
    }
  }
  if (CommandLine.Policy.CheckOnly)
    return Failed ? ExitCheckFailure : WouldChange ? ExitWouldChange : ExitSuccess;
  return Failed ? ExitFailure : ExitSuccess;
}
