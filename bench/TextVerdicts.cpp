// The "is it text" verdict of every file named on standard input (names
// ended by NUL bytes, as find -print0 gives them), before and after the
// checks of the first block beyond the byte-order marks and NUL bytes: one
// line per file whose verdict (text or not) differs,
// "NAME<TAB>BEFORE<TAB>AFTER", and the counts at the end, with those of the
// files refused before and after whose message now names their format. A file that cannot be read is counted and left
// out.
#include "TextForm.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// The verdict before (a UTF-16 or UTF-32 byte-order mark, or a NUL byte
// anywhere) and after (NotTextReason, UTF-16 of whole units being text).
// Reads the file until it knows; false when it cannot be read.
bool ReadVerdicts(const std::string &Name, std::string &Before, std::string &After)
{
  std::ifstream File(Name, std::ios::binary);
  if (!File)
    return false;
  std::vector<char> Block(TextHeadSize);
  File.read(Block.data(), static_cast<std::streamsize>(Block.size()));
  if (File.bad())
    return false;
  const std::string_view Head(Block.data(), static_cast<std::size_t>(File.gcount()));
  const char *Reason = NotTextReason(Head);
  After = Reason != nullptr ? Reason : "text";
  // A UTF-16 file of whole units is converted in them now.
  File.clear();
  File.seekg(0, std::ios::end);
  if (TextFormOf(Head) != TTextForm::Bytes && File.tellg() % 2 == 0)
    After = "text";
  File.seekg(static_cast<std::streamoff>(Head.size()));
  if (Head.starts_with("\xFF\xFE") || Head.starts_with("\xFE\xFF") ||
      Head.starts_with(std::string_view("\0\0\xFE\xFF", 4))) {
    Before = Reason; // a byte-order mark: the same reason
    return true;
  }
  Before = "text";
  std::string_view Part = Head;
  for (;;) {
    if (std::memchr(Part.data(), '\0', Part.size()) != nullptr) {
      Before = NulBytesReason;
      break;
    }
    if (!File)
      break;
    File.read(Block.data(), static_cast<std::streamsize>(Block.size()));
    if (File.bad())
      return false;
    Part = std::string_view(Block.data(), static_cast<std::size_t>(File.gcount()));
  }
  if (Before == NulBytesReason && After == "text")
    After = NulBytesReason; // a NUL beyond the first block: found while converting
  return true;
}

} // namespace

int main()
{
  std::size_t Files = 0;
  std::size_t Unreadable = 0;
  std::size_t TextBefore = 0;
  std::map<std::string, std::size_t> Changes;
  // Refused before and after, now with the format named.
  std::map<std::string, std::size_t> Renamed;
  std::string Name;
  while (std::getline(std::cin, Name, '\0')) {
    std::string Before;
    std::string After;
    if (!ReadVerdicts(Name, Before, After)) {
      ++Unreadable;
      continue;
    }
    ++Files;
    TextBefore += Before == "text";
    if ((Before == "text") != (After == "text")) {
      ++Changes[Before + " -> " + After];
      std::cout << Name << '\t' << Before << '\t' << After << '\n';
    } else if (Before != After) {
      ++Renamed[After];
    }
  }
  std::cout << "files: " << Files << ", unreadable: " << Unreadable << ", text before: " << TextBefore << '\n';
  for (const auto &[Change, Count] : Changes)
    std::cout << "changed: " << Change << ": " << Count << '\n';
  for (const auto &[Reason, Count] : Renamed)
    std::cout << "named: " << Reason << " (refused before for its NUL bytes): " << Count << '\n';
  return 0;
}
