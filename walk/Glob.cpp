#include "Glob.h"

#include <cstddef>

namespace {

// MatchSet's answer for a set that names a class it does not know: then the
// pattern matches nothing, as in git.
constexpr std::size_t MalformedSet = std::string_view::npos;

// Whether Byte is in the character class Name ("alpha", "digit", ...), as
// git's own byte classes have them: ASCII only, and "space" is the space,
// TAB, LF and CR. False in Known for a name that is no class.
bool InClass(std::string_view Name, unsigned char Byte, bool &Known) noexcept
{
  const bool Upper = Byte >= 'A' && Byte <= 'Z';
  const bool Lower = Byte >= 'a' && Byte <= 'z';
  const bool Digit = Byte >= '0' && Byte <= '9';
  const bool Print = Byte >= 0x20 && Byte <= 0x7E;
  Known = true;
  if (Name == "alnum")
    return Upper || Lower || Digit;
  if (Name == "alpha")
    return Upper || Lower;
  if (Name == "blank")
    return Byte == ' ' || Byte == '\t';
  if (Name == "cntrl")
    return Byte < 0x20 || Byte == 0x7F;
  if (Name == "digit")
    return Digit;
  if (Name == "graph")
    return Print && Byte != ' ';
  if (Name == "lower")
    return Lower;
  if (Name == "print")
    return Print;
  if (Name == "punct")
    return Print && Byte != ' ' && !Upper && !Lower && !Digit;
  if (Name == "space")
    return Byte == ' ' || Byte == '\t' || Byte == '\n' || Byte == '\r';
  if (Name == "upper")
    return Upper;
  if (Name == "xdigit")
    return Digit || (Byte >= 'a' && Byte <= 'f') || (Byte >= 'A' && Byte <= 'F');
  Known = false;
  return false;
}

// Matches the set that starts at Pattern[Open] ("[") against Byte. Returns
// the index just after its "]", 0 when the set has no "]" (then "[" is a
// plain byte), or MalformedSet.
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
    // A class, "[:alpha:]": its name runs to the first "]", after a ":".
    if (Pattern[At] == '[' && At + 1 < Pattern.size() && Pattern[At + 1] == ':') {
      const std::size_t Close = Pattern.find(']', At + 2);
      if (Close != std::string_view::npos && Close >= At + 3 && Pattern[Close - 1] == ':') {
        bool Known = false;
        if (InClass(Pattern.substr(At + 2, Close - 1 - (At + 2)), Byte, Known))
          Found = true;
        if (!Known)
          return MalformedSet;
        At = Close + 1;
        continue;
      }
    }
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
  Matched = Found != Negated && Byte != '/';
  return At + 1;
}

// How a part of the pattern fared against a part of the text. Beyond a
// plain miss, a miss that no later start can mend: the text ran out (no
// star before can help by taking more), a single "*" met a "/" (only a "**"
// before can help), or the pattern names a class that does not exist
// (nothing can help).
enum class TMatch { Yes, No, TextEnded, SlashMet, Malformed };

TMatch MatchFrom(std::string_view Pattern, std::size_t P, std::string_view Text, std::size_t T) noexcept
{
  for (; P < Pattern.size(); ++P, ++T) {
    const char Next = Pattern[P];
    if (T == Text.size() && Next != '*')
      return TMatch::TextEnded;
    switch (Next) {
    case '?':
      if (Text[T] == '/')
        return TMatch::No;
      continue;
    case '[': {
      bool Matched = false;
      const std::size_t After = MatchSet(Pattern, P, static_cast<unsigned char>(Text[T]), Matched);
      if (After == MalformedSet)
        return TMatch::Malformed;
      if (After == 0) {
        if (Text[T] != '[')
          return TMatch::No;
        continue;
      }
      if (!Matched)
        return TMatch::No;
      P = After - 1;
      continue;
    }
    case '*': {
      bool AnyNames = false;
      if (P + 1 < Pattern.size() && Pattern[P + 1] == '*') {
        const std::size_t First = P;
        while (P + 1 < Pattern.size() && Pattern[P + 1] == '*')
          ++P;
        // A "**" that is a whole name.
        const std::size_t After = P + 1;
        AnyNames = (First == 0 || Pattern[First - 1] == '/') &&
                   (After == Pattern.size() || Pattern[After] == '/' ||
                    (Pattern[After] == '\\' && After + 1 < Pattern.size() && Pattern[After + 1] == '/'));
        // "**/" stands for no folder as well.
        if (AnyNames && After < Pattern.size() && Pattern[After] == '/' &&
            MatchFrom(Pattern, After + 1, Text, T) == TMatch::Yes)
          return TMatch::Yes;
      }
      ++P;
      if (P == Pattern.size())
        return AnyNames || Text.find('/', T) == std::string_view::npos ? TMatch::Yes : TMatch::No;
      if (!AnyNames && Pattern[P] == '/') {
        // One "*" before a "/": the rest of this name.
        const std::size_t Slash = Text.find('/', T);
        if (Slash == std::string_view::npos)
          return TMatch::No;
        T = Slash;
        continue;
      }
      for (; T < Text.size(); ++T) {
        const TMatch Rest = MatchFrom(Pattern, P, Text, T);
        if (Rest != TMatch::No) {
          if (!AnyNames || Rest != TMatch::SlashMet)
            return Rest;
        } else if (!AnyNames && Text[T] == '/') {
          return TMatch::SlashMet;
        }
      }
      return TMatch::TextEnded;
    }
    case '\\':
      if (P + 1 < Pattern.size())
        ++P;
      [[fallthrough]];
    default:
      if (Pattern[P] != Text[T])
        return TMatch::No;
      continue;
    }
  }
  return T == Text.size() ? TMatch::Yes : TMatch::No;
}

} // namespace

bool GlobMatches(std::string_view Pattern, std::string_view Text) noexcept
{
  return MatchFrom(Pattern, 0, Text, 0) == TMatch::Yes;
}

bool IsPathGlob(std::string_view Pattern) noexcept
{
  return Pattern.find('/') != std::string_view::npos;
}

std::string_view PathGlob(std::string_view Pattern) noexcept
{
  return Pattern.starts_with('/') ? Pattern.substr(1) : Pattern;
}
