#include "SampleText.h"

#include <array>
#include <string_view>

namespace {

// A small, fast generator; the quality of its numbers does not matter here.
struct TRandom {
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

constexpr std::array<std::string_view, 16> Words = {
    "the",   "quick", "brown", "fox", "jumps", "over", "lazy",   "dog",
    "lorem", "ipsum", "dolor", "sit", "amet",  "=3D",  "=E9t=E9", "x=4"};

} // namespace

std::string MakeSampleText(std::size_t Size, std::uint32_t Seed)
{
  TRandom Random{Seed == 0 ? 1u : Seed};
  std::string Text;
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
    if (Kind < 20) // trailing blanks
      Text += Random.Below(2) == 0 ? "  " : " \t";
    Text += '\n';
  }
  return Text;
}
