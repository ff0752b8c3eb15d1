// ketra-cli: converts the files named on the command line in place, in order,
// with the conversion of the window program, and stops at the first that
// fails. All failures are turned into words here and nowhere else.
#include "Conversion.h"
#include "Errors.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view ProgramName = "ketra-cli";
constexpr std::string_view UsageLine = "Usage: ketra-cli [--unweb] [--untab] [--tab-size N] [--unblank] FILE...\n";
constexpr std::string_view HelpText =
    "Rewrites each FILE in place: every CR and LF ends a line, empty lines are\n"
    "dropped, and every line is written back followed by CR LF. There is no\n"
    "backup copy.\n"
    "\n"
    "  --unweb       decode every \"=XX\" hexadecimal escape into its byte\n"
    "  --untab       replace every TAB by spaces up to the next tab stop\n"
    "  --tab-size N  columns between tab stops, 1 to 32 (default 8)\n"
    "  --unblank     strip trailing spaces and TABs from every line\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "  --            end of options; every later argument is a FILE\n"
    "\n"
    "The options apply in the order UnWeb, UnTab, UnBlank. The files are converted\n"
    "in order; the first that fails stops the run and the later ones stay untouched.\n"
    "Exit status: 0 when every file was converted, 1 when one failed, 2 on bad usage.\n";

enum : int { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2 };

// Writes Text to Stream; returns false when it could not be written whole.
bool Print(std::FILE *Stream, std::string_view Text)
{
  return std::fwrite(Text.data(), 1, Text.size(), Stream) == Text.size() && std::fflush(Stream) == 0;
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
  std::vector<std::string> FileNames;
};

// Reads the options and file names into CommandLine. Returns -1 when the run
// is to go on, or the exit status when the command line has been answered
// (help, version) or refused (a usage error, already reported).
int ParseCommandLine(int ArgumentCount, char **Arguments, TCommandLine &CommandLine)
{
  TConversionOptions &Options = CommandLine.Options;
  std::vector<std::string> &FileNames = CommandLine.FileNames;
  bool OptionsEnded = false;
  for (int Index = 1; Index < ArgumentCount; ++Index) {
    const std::string_view Argument = Arguments[Index];
    if (OptionsEnded || Argument.size() < 2 || Argument.front() != '-') {
      FileNames.emplace_back(Argument);
    } else if (Argument == "--") {
      OptionsEnded = true;
    } else if (Argument == "--unweb") {
      Options.UnWeb = true;
    } else if (Argument == "--untab") {
      Options.UnTab = true;
    } else if (Argument == "--unblank") {
      Options.UnBlank = true;
    } else if (Argument == "--tab-size" || Argument.starts_with("--tab-size=")) {
      std::string_view Value;
      if (Argument == "--tab-size") {
        if (++Index == ArgumentCount)
          return UsageError("option '--tab-size' needs a value");
        Value = Arguments[Index];
      } else {
        Value = Argument.substr(std::string_view("--tab-size=").size());
      }
      if (!ParseTabSize(Value, Options.TabSize))
        return UsageError("invalid tab size '" + std::string(Value) + "' (1 to 32)");
    } else if (Argument == "--help") {
      return Print(stdout, std::string(UsageLine) + std::string(HelpText)) ? ExitSuccess : ExitFailure;
    } else if (Argument == "--version") {
      return Print(stdout, std::string(ProgramName) + " " KETRA_VERSION "\n") ? ExitSuccess : ExitFailure;
    } else {
      return UsageError("unknown option '" + std::string(Argument) + "'");
    }
  }
  if (FileNames.empty())
    return UsageError("no file given");
  return -1;
}

} // namespace

int main(int ArgumentCount, char **Arguments)
{
  // A file-size limit must fail the write (EFBIG), which puts the file's old
  // bytes back, instead of killing the program halfway through it.
  std::signal(SIGXFSZ, SIG_IGN);
  TCommandLine CommandLine;
  const std::string *Current = nullptr;
  try {
    if (const int Status = ParseCommandLine(ArgumentCount, Arguments, CommandLine); Status >= 0)
      return Status;
    for (const std::string &FileName : CommandLine.FileNames) {
      Current = &FileName;
      ConvertFile(FileName, CommandLine.Options);
    }
    return ExitSuccess;
  } catch (const std::exception &Error) {
    const std::string Where = Current != nullptr ? *Current + ": " : std::string();
    Print(stderr, std::string(ProgramName) + ": " + Where + MessageWithPeriod(Error.what()) + "\n");
    return ExitFailure;
  }
}
