#pragma once

// What the fault tests of both platforms share: a text large enough to be
// converted in several pieces, the message of a failure, and whether a
// journal was left.

#include "Sandbox.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>

// Text of several MiB, so that the file is converted in several pieces.
inline std::string LargeText()
{
  std::string Text;
  for (int Line = 0; Text.size() < (std::size_t{6} << 20); ++Line)
    Text += "line " + std::to_string(Line) + "\tof text\n\n";
  return Text;
}

// The message of the exception that Action raises, or "" when it raises none.
template <class TAction> std::string MessageOf(TAction &&Action)
{
  try {
    Action();
  } catch (const std::exception &Error) {
    return Error.what();
  }
  return "";
}

// True when no journal, and no temporary one, is left in Folder.
inline bool NoJournalIn(const std::filesystem::path &Folder)
{
  for (const auto &Entry : std::filesystem::directory_iterator(Folder)) {
    if (NameOf(Entry.path().filename()).find(".ketra-journal") != std::string::npos)
      return false;
  }
  return true;
}
