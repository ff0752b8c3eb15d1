/*
 * Makes benchmark input in memory, either generated or gathered from installed files. The
 * generated text takes each choice from one seeded sequence, so an added, dropped or reordered
 * draw changes the bytes after it. The gathered text lists two folders, then appends file after
 * file until the size is reached. The first ends on a whole line and may run past the size; the
 * second is cut to it.
 */
#include "SampleText.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

// A small, fast generator; the quality of its numbers does not matter here.
struct TRandom {
  // Must not be 0: the shifts and XORs in Next would then give 0 for ever.
  std::uint32_t State;
  std::uint32_t Next()
  {
    State ^= State << 13;
    State ^= State >> 17;
    State ^= State << 5;
    return State;
  }
  std::uint32_t Below(std::uint32_t N) { return Next() % N; }
};

constexpr std::array<std::string_view, 16> Words = {"the",  "quick", "brown",   "fox",   "jumps", "over",
                                                    "lazy", "dog",   "lorem",   "ipsum", "dolor", "sit",
                                                    "amet", "=3D",   "=E9t=E9", "x=4"};

} // namespace

std::string MakeSampleText(std::size_t Size, std::uint32_t Seed)
{
  TRandom Random{Seed == 0 ? 1u : Seed};
  std::string Text;
  // The longest line is 117 bytes (3 TABs, 14 words of 7, 13 separators, 2 blanks, the LF), so the
  // overshoot fits.
  Text.reserve(Size + 256);
  while (Text.size() < Size) {
    const std::uint32_t Kind = Random.Below(100);
    if (Kind < 5) { // an empty line
      Text += '\n';
      continue;
    }
    for (std::uint32_t Indent = Random.Below(4); Indent > 0; --Indent)
      Text += '\t';
    const std::uint32_t WordCount = 3 + Random.Below(12);
    for (std::uint32_t I = 0; I < WordCount; ++I) {
      if (I > 0)
        Text += Random.Below(10) == 0 ? '\t' : ' ';
      Text += Words[Random.Below(Words.size())];
    }
    // Kinds 0 to 4 have left already, so this takes 5 to 19: 15 lines in 100.
    if (Kind < 20) // trailing blanks
      Text += Random.Below(2) == 0 ? "  " : " \t";
    Text += '\n';
  }
  return Text;
}

namespace {

// The regular files under Folder, sorted, that are at most 4 MiB and whose
// names do not end in Skipped.
std::vector<std::filesystem::path> TextFiles(const std::filesystem::path &Folder, std::string_view Skipped)
{
  std::vector<std::filesystem::path> Files;
  std::error_code Error;
  for (std::filesystem::recursive_directory_iterator It(Folder, Error), End; !Error && It != End; It.increment(Error)) {
    // An unreadable size comes back as the largest value and fails the limit; increment then
    // resets Error, so one bad entry does not end the walk.
    if (It->is_regular_file(Error) && It->file_size(Error) <= (4u << 20) && !It->path().string().ends_with(Skipped))
      Files.push_back(It->path());
  }
  // Directory order is unspecified; sorting fixes it.
  std::sort(Files.begin(), Files.end());
  return Files;
}

std::string ReadText(const std::filesystem::path &File)
{
  std::ifstream In(File, std::ios::binary);
  std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  return Bytes.find('\0') == std::string::npos ? Bytes : std::string();
}

std::string WithCrLf(std::string_view Text)
{
  std::string Result;
  Result.reserve(Text.size() + Text.size() / 16);
  for (const char Byte : Text) {
    if (Byte == '\n')
      Result += '\r';
    Result += Byte;
  }
  return Result;
}

} // namespace

std::string MakeRealText(std::size_t Size)
{
  const std::vector<std::filesystem::path> Headers = TextFiles("/usr/include", ".gz");
  const std::vector<std::filesystem::path> Documents = TextFiles("/usr/share/doc", ".gz");
  std::string Text;
  Text.reserve(Size + (4u << 20));
  std::size_t Header = 0;
  std::size_t Document = 0;
  // Two headers, then one document; every third document with CR LF. Stops
  // when a whole round of files adds nothing.
  std::size_t Step = 0;
  std::size_t Idle = 0;
  // With both lists empty this ends after three idle steps.
  while (Text.size() < Size && Idle <= Headers.size() + Documents.size() + 2) {
    const std::size_t Before = Text.size();
    if (Step++ % 3 != 2 && !Headers.empty()) {
      Text += ReadText(Headers[Header++ % Headers.size()]);
    } else if (!Documents.empty()) {
      const std::string Bytes = ReadText(Documents[Document % Documents.size()]);
      // The running number decides, not the file: of 4 documents, the first gets CR LF at 0 but
      // not at 4.
      Text += Document++ % 3 == 0 ? WithCrLf(Bytes) : Bytes;
    }
    Idle = Text.size() == Before ? Idle + 1 : 0;
  }
  // The minimum keeps a short text from being padded with NUL bytes.
  Text.resize(std::min(Text.size(), Size));
  return Text;
}
