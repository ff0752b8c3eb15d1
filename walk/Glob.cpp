#include "Glob.h"

#include <cstddef>

namespace {

// Matches the set that starts at Pattern[Open] ("[") against Byte. Returns
// the index just after its "]", or 0 when the set has no "]" (then "[" is a
// plain byte).
std::size_t MatchSet(std::string_view Pattern, std::size_t Open, unsigned char Byte, bool &Matched) noexcept
{
  std::size_t At = Open + 1;
  const bool Negated = At < Pattern.size() && (Pattern[At] == '!' || Pattern[At] == '^');
  if (Negated)
    ++At;
  bool Found = false;
  bool First = true;
  while (At < Pattern.size() && (Pattern[At] != ']' || First)) {
    First = false;
    unsigned char Low = static_cast<unsigned char>(Pattern[At]);
    if (Low == '\\' && At + 1 < Pattern.size())
      Low = static_cast<unsigned char>(Pattern[++At]);
    unsigned char High = Low;
    if (At + 2 < Pattern.size() && Pattern[At + 1] == '-' && Pattern[At + 2] != ']') {
      At += 2;
      High = static_cast<unsigned char>(Pattern[At]);
      if (High == '\\' && At + 1 < Pattern.size())
        High = static_cast<unsigned char>(Pattern[++At]);
    }
    if (Low <= Byte && Byte <= High)
      Found = true;
    ++At;
  }
  if (At >= Pattern.size())
    return 0;
  Matched = Found != Negated;
  return At + 1;
}

} // namespace

bool GlobMatches(std::string_view Pattern, std::string_view Text) noexcept
{
  std::size_t P = 0;
  std::size_t T = 0;
  // Where to go on after the last "*": the pattern just after it, and the
  // text position it is to swallow one more byte from.
  std::size_t StarPattern = std::string_view::npos;
  std::size_t StarText = 0;
  while (T < Text.size()) {
    if (P < Pattern.size()) {
      const char Next = Pattern[P];
      if (Next == '*') {
        StarPattern = ++P;
        StarText = T;
        continue;
      }
      if (Next == '?') {
        ++P;
        ++T;
        continue;
      }
      if (Next == '[') {
        bool Matched = false;
        const std::size_t After = MatchSet(Pattern, P, static_cast<unsigned char>(Text[T]), Matched);
        if (After != 0) {
          if (Matched) {
            P = After;
            ++T;
            continue;
          }
        } else if (Text[T] == '[') {
          ++P;
          ++T;
          continue;
        }
      } else {
        const std::size_t Literal = Next == '\\' && P + 1 < Pattern.size() ? P + 1 : P;
        if (Pattern[Literal] == Text[T]) {
          P = Literal + 1;
          ++T;
          continue;
        }
      }
    }
    if (StarPattern == std::string_view::npos)
      return false;
    P = StarPattern;
    T = ++StarText;
  }
  while (P < Pattern.size() && Pattern[P] == '*')
    ++P;
  return P == Pattern.size();
}

bool IsPathGlob(std::string_view Pattern) noexcept
{
  return Pattern.find('/') != std::string_view::npos;
}
