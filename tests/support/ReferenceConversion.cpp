/*
 * Converts text by splitting it into lines, running each enabled pass over the whole list and
 * joining the lines again, once for bytes and once for 16-bit units. The two halves mirror each
 * other but share no helpers, since bytes count one column each while a surrogate pair of units
 * counts one for both. For a UTF-16 file the bytes after the mark become units, are converted, and
 * become bytes again in the same order. No state outlives a call.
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

// C must have passed IsHexDigit: any other character falls through to the lowercase formula and
// gives a meaningless number.
int HexValue(char C)
{
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return C - 'a' + 10;
}

// The byte held back by the decoder has meaning only in AfterDigit.
enum class TDecoderState { Copying, AfterEquals, AfterDigit };

} // namespace

std::vector<std::string> LoadLines(std::string_view Bytes)
{
  std::vector<std::string> Lines;
  std::string Current;
  for (std::size_t Position = 0; Position < Bytes.size(); ++Position) {
    char Byte = Bytes[Position];
    // In a CR LF pair the CR stores the line and the LF then finds Current empty, so the pair ends
    // one line, not two.
    if (Byte == CR || Byte == LF) {
      if (!Current.empty())
        Lines.push_back(Current);
      Current.clear();
    } else {
      Current.push_back(Byte);
    }
  }
  // Text may end without a line end; its last line is kept, and SaveLines gives it CR LF like the
  // rest.
  if (!Current.empty())
    Lines.push_back(Current);
  return Lines;
}

std::string UnWebLine(std::string_view Line)
{
  std::string Out;
  TDecoderState State = TDecoderState::Copying;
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
        // Byte is copied without being looked at as a new "=", so "==41" stays "==41".
        Out.push_back('=');
        Out.push_back(Byte);
        State = TDecoderState::Copying;
      }
      break;
    case TDecoderState::AfterDigit:
      if (IsHexDigit(Byte)) {
        // "=4A" gives 4 * 16 + 10 = 74, the letter J. The result is not scanned again: "=3D41"
        // becomes "=41" and stays so.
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
  // A line that ends inside an escape still owes the characters held back; without this a final
  // "=4" would vanish.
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
    // The first space comes before the test, so a TAB already at a stop moves a full step: with
    // TabSize 4, "ab" and a TAB gets two spaces, "abcd" and a TAB gets four.
    Out.push_back(SPACE);
    while (Out.size() % static_cast<std::size_t>(TabSize) != 0)
      Out.push_back(SPACE);
  }
  return Out;
}

std::string UnBlankLine(std::string_view Line)
{
  std::string Out(Line);
  // A line of blanks alone becomes empty here but stays in the list, so it is saved as a bare CR
  // LF.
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
  // Decoding goes first so that later passes see its results: "=09" becomes a TAB that UnTab
  // expands, and "=20" at the end a space that UnBlank drops. A decoded CR or LF stays inside its
  // line, as splitting is over.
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

namespace Reference {

namespace {

// Returns -1 for a unit that is no digit, so one call serves as both test and value.
int UnitDigit(char16_t Unit)
{
  if (Unit >= u'0' && Unit <= u'9')
    return Unit - u'0';
  if (Unit >= u'A' && Unit <= u'F')
    return Unit - u'A' + 10;
  if (Unit >= u'a' && Unit <= u'f')
    return Unit - u'a' + 10;
  return -1;
}

std::u16string UnWebUnits(const std::u16string &Line)
{
  std::u16string Out;
  int State = 0; // 0 copying, 1 after "=", 2 after a digit
  char16_t Held = 0;
  for (const char16_t Unit : Line) {
    if (State == 0) {
      if (Unit == u'=')
        State = 1;
      else
        Out += Unit;
    } else if (State == 1) {
      if (UnitDigit(Unit) >= 0) {
        Held = Unit;
        State = 2;
      } else {
        Out += u'=';
        Out += Unit;
        State = 0;
      }
    } else {
      if (UnitDigit(Unit) >= 0) {
        Out += static_cast<char16_t>(UnitDigit(Held) * 16 + UnitDigit(Unit));
      } else {
        Out += u'=';
        Out += Held;
        Out += Unit;
      }
      State = 0;
    }
  }
  // State 2 passes both tests, which writes "=" and then the held digit.
  if (State >= 1)
    Out += u'=';
  if (State == 2)
    Out += Held;
  return Out;
}

std::u16string UnTabUnits(const std::u16string &Line, std::int32_t TabSize)
{
  std::u16string Out;
  // Counted apart from Out.size(), which would be one too high after each surrogate pair.
  std::int64_t Column = 0;
  for (std::size_t Index = 0; Index < Line.size(); ++Index) {
    const char16_t Unit = Line[Index];
    if (Unit == u'\t') {
      do {
        Out += u' ';
        ++Column;
      } while (Column % TabSize != 0);
      continue;
    }
    Out += Unit;
    // The high surrogate has already been counted. With TabSize 4, a pair followed by a TAB stands
    // at column 1 and gets three spaces; a low surrogate without a high one before it counts as a
    // column.
    const bool LowAfterHigh =
        Unit >= 0xDC00 && Unit <= 0xDFFF && Index > 0 && Line[Index - 1] >= 0xD800 && Line[Index - 1] <= 0xDBFF;
    if (!LowAfterHigh)
      ++Column;
  }
  return Out;
}

} // namespace

std::u16string ConvertUnits(std::u16string_view Units, bool UnWeb, bool UnTab, bool UnBlank, std::int32_t TabSize)
{
  std::vector<std::u16string> Lines;
  std::u16string Line;
  for (const char16_t Unit : Units) {
    if (Unit == u'\r' || Unit == u'\n') {
      if (!Line.empty())
        Lines.push_back(Line);
      Line.clear();
    } else {
      Line += Unit;
    }
  }
  if (!Line.empty())
    Lines.push_back(Line);
  if (UnWeb)
    for (std::u16string &Each : Lines)
      Each = UnWebUnits(Each);
  if (UnTab)
    for (std::u16string &Each : Lines)
      Each = UnTabUnits(Each, TabSize);
  if (UnBlank)
    for (std::u16string &Each : Lines)
      while (!Each.empty() && (Each.back() == u' ' || Each.back() == u'\t'))
        Each.pop_back();
  std::u16string Out;
  for (const std::u16string &Each : Lines)
    Out += Each + u"\r\n";
  return Out;
}

std::u16string Widen(std::string_view Latin1)
{
  std::u16string Units;
  // Going through unsigned char keeps bytes from 0x80 up positive; where char is signed, 0xE9
  // would otherwise widen to 0xFFE9.
  for (const char Byte : Latin1)
    Units += static_cast<char16_t>(static_cast<unsigned char>(Byte));
  return Units;
}

std::u16string UnitsOf(std::string_view Bytes, bool BigEndian)
{
  std::u16string Units;
  // Comparing Index + 1 leaves out an odd last byte and avoids subtracting from a size of zero.
  for (std::size_t Index = 0; Index + 1 < Bytes.size(); Index += 2) {
    const auto First = static_cast<unsigned char>(Bytes[Index]);
    const auto Second = static_cast<unsigned char>(Bytes[Index + 1]);
    Units += static_cast<char16_t>(BigEndian ? First * 256 + Second : Second * 256 + First);
  }
  return Units;
}

std::string BytesOf(std::u16string_view Units, bool BigEndian)
{
  std::string Bytes;
  for (const char16_t Unit : Units) {
    const auto High = static_cast<char>(Unit >> 8);
    const auto Low = static_cast<char>(Unit & 0xFF);
    Bytes += BigEndian ? High : Low;
    Bytes += BigEndian ? Low : High;
  }
  return Bytes;
}

std::string ConvertUtf16File(std::string_view File, bool UnWeb, bool UnTab, bool UnBlank, std::int32_t TabSize)
{
  // File must hold at least two bytes, as substr(2) throws std::out_of_range on less. Any start
  // other than FE FF is read as little-endian, and the two bytes are copied to the result as they
  // are.
  const bool BigEndian = File.substr(0, 2) == "\xFE\xFF";
  std::string Result(File.substr(0, 2));
  Result.append(BytesOf(ConvertUnits(UnitsOf(File.substr(2), BigEndian), UnWeb, UnTab, UnBlank, TabSize), BigEndian));
  return Result;
}

} // namespace Reference
