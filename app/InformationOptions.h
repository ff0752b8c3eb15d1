#pragma once

// What the window program answers to --help and --version without making a
// window, the same on Linux and Windows. No toolkit.

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view WindowHelpText =
    "Usage: ketra [--] [FILE]...\n"
    "Opens the Ketra window, which rewrites text files in place with CR LF line\n"
    "ends. The FILEs, when given, are the files of the first run; a FILE that\n"
    "is a folder stands for the files under it, found as ketra-cli -r finds them.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "  --             every later argument is a FILE\n"
    "\n"
    "ketra-cli does the same conversion without a window.\n";

// The text of the answer that Arguments (the program's own name left out)
// ask for: the help for the first "-h" or "--help", the version line
// ("ketra <Version>") for the first "-V" or "--version", whichever comes
// first before a "--"; empty when they ask for neither.
inline std::string InformationAnswer(const std::vector<std::string_view> &Arguments, std::string_view Version)
{
  for (const std::string_view Argument : Arguments) {
    if (Argument == "--")
      break;
    if (Argument == "-h" || Argument == "--help")
      return std::string(WindowHelpText);
    if (Argument == "-V" || Argument == "--version")
      return "ketra " + std::string(Version) + "\n";
  }
  return std::string();
}
