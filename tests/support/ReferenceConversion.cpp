/*
 * Converts text in whole-line passes that share no state: each function takes its input and
 * returns a new value. Between LoadLines and SaveLines the line ends are gone, so the passes see
 * bare lines. Decoding has to come first, because =09 yields a TAB for UnTabLine to expand and =20
 * may yield a trailing space for UnBlankLine to drop.
 */
#include "ReferenceConversion.h"

namespace Reference {

namespace {

const char CR = '\r';
const char LF = '\n';
const char TAB = '\t';
const char SPACE = ' ';

bool IsHexDigit(char C)
{
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f');
}

// Needs a character that IsHexDigit accepts; anything outside the first two ranges is taken as a
// to f.
int HexValue(char C)
{
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return C - 'a' + 10;
}

enum class TDecoderState { Copying, AfterEquals, AfterDigit };

} // namespace

std::vector<std::string> LoadLines(std::string_view Bytes)
{
  std::vector<std::string> Lines;
  std::string Current;
  for (std::size_t Position = 0; Position < Bytes.size(); ++Position) {
    char Byte = Bytes[Position];
    if (Byte == CR || Byte == LF) {
      // The LF of a CR LF pair finds Current empty, so the pair ends one line, not two.
      if (!Current.empty())
        Lines.push_back(Current);
      Current.clear();
    } else {
      Current.push_back(Byte);
    }
  }
  if (!Current.empty())
    Lines.push_back(Current);
  return Lines;
}

std::string UnWebLine(std::string_view Line)
{
  std::string Out;
  TDecoderState State = TDecoderState::Copying;
  // Holds the first digit of an escape and has meaning only in AfterDigit.
  char Held = 0;
  for (char Byte : Line) {
    switch (State) {
    case TDecoderState::Copying:
      if (Byte == '=') {
        State = TDecoderState::AfterEquals;
      } else {
        Out.push_back(Byte);
      }
      break;
    case TDecoderState::AfterEquals:
      if (IsHexDigit(Byte)) {
        Held = Byte;
        State = TDecoderState::AfterDigit;
      } else {
        // The byte that breaks an escape is copied without being examined again, so a second
        // equals sign starts nothing: "==41" stays "==41".
        Out.push_back('=');
        Out.push_back(Byte);
        State = TDecoderState::Copying;
      }
      break;
    case TDecoderState::AfterDigit:
      if (IsHexDigit(Byte)) {
        // For "=4A" this is 4 * 16 + 10 = 74, the letter J.
        Out.push_back(static_cast<char>(HexValue(Held) * 16 + HexValue(Byte)));
      } else {
        Out.push_back('=');
        Out.push_back(Held);
        Out.push_back(Byte);
      }
      State = TDecoderState::Copying;
      break;
    }
  }
  // A line that ends inside an escape still owes the bytes held back.
  if (State == TDecoderState::AfterEquals) {
    Out.push_back('=');
  } else if (State == TDecoderState::AfterDigit) {
    Out.push_back('=');
    Out.push_back(Held);
  }
  return Out;
}

std::string UnTabLine(std::string_view Line, std::int32_t TabSize)
{
  std::string Out;
  for (char Byte : Line) {
    if (Byte != TAB) {
      Out.push_back(Byte);
      continue;
    }
    // The first space is unconditional, so a TAB already on a stop moves a full step: with TabSize
    // 4, "ab" grows to 4 bytes and "abcd" to 8.
    Out.push_back(SPACE);
    while (Out.size() % static_cast<std::size_t>(TabSize) != 0)
      Out.push_back(SPACE);
  }
  return Out;
}

std::string UnBlankLine(std::string_view Line)
{
  std::string Out(Line);
  // A line of blanks becomes empty but stays in the list, so SaveLines still writes its CR LF.
  while (!Out.empty() && (Out.back() == SPACE || Out.back() == TAB))
    Out.pop_back();
  return Out;
}

std::string SaveLines(const std::vector<std::string> &Lines)
{
  std::string Out;
  for (const std::string &Line : Lines) {
    Out += Line;
    Out.push_back(CR);
    Out.push_back(LF);
  }
  return Out;
}

std::string ConvertText(std::string_view Bytes, bool UnWeb, bool UnTab, bool UnBlank, std::int32_t TabSize)
{
  std::vector<std::string> Lines = LoadLines(Bytes);
  if (UnWeb) {
    for (std::string &Line : Lines)
      Line = UnWebLine(Line);
  }
  if (UnTab) {
    for (std::string &Line : Lines)
      Line = UnTabLine(Line, TabSize);
  }
  if (UnBlank) {
    for (std::string &Line : Lines)
      Line = UnBlankLine(Line);
  }
  return SaveLines(Lines);
}

} // namespace Reference
