#include "IniFile.h"

#include "SystemFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The file's save (TIniFile::UpdateFile) lives in IniFileWrite.cpp.

namespace {

bool IsBlank(char C)
{
  return C == ' ' || C == '\t';
}

std::string_view Trim(std::string_view S)
{
  while (!S.empty() && IsBlank(S.front()))
    S.remove_prefix(1);
  while (!S.empty() && IsBlank(S.back()))
    S.remove_suffix(1);
  return S;
}

// ASCII only: names are 8-bit byte strings, and the result must not depend on
// the locale.
char FoldCase(char C)
{
  return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

bool SameName(std::string_view A, std::string_view B)
{
  if (A.size() != B.size())
    return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (FoldCase(A[I]) != FoldCase(B[I]))
      return false;
  return true;
}

bool IsQuote(char C)
{
  return C == '"' || C == '\'';
}

bool IsComment(std::string_view Trimmed)
{
  return !Trimmed.empty() && Trimmed.front() == ';';
}

// The section name of a header line, or no value for any other line.
std::optional<std::string_view> SectionName(std::string_view Line)
{
  std::string_view T = Trim(Line);
  if (T.empty() || T.front() != '[')
    return std::nullopt;
  T.remove_prefix(1);
  const std::size_t Close = T.find(']');
  if (Close != std::string_view::npos)
    T = T.substr(0, Close);
  return Trim(T);
}

// The position of the "=" of a key line, or npos for blank lines, comments and
// lines without one.
std::size_t EqualsPos(std::string_view Line)
{
  if (IsComment(Trim(Line)))
    return std::string_view::npos;
  return Line.find('=');
}

// Where the line that starts at Start ends: its first CR or LF, or the end of
// the text.
std::size_t LineStop(std::string_view Bytes, std::size_t Start)
{
  // A plain loop over the bytes: find_first_of tests each byte against the
  // set in a call of its own, several times slower on files of many short
  // lines.
  const char *const First = Bytes.data();
  const char *const Last = First + Bytes.size();
  const char *Stop = First + Start;
  while (Stop != Last && *Stop != '\n' && *Stop != '\r')
    ++Stop;
  return static_cast<std::size_t>(Stop - First);
}

// The length of the line end at Stop: 2 for CR LF, 1 for a lone CR or LF, 0
// at the end of the text.
std::size_t LineEndLength(std::string_view Bytes, std::size_t Stop)
{
  if (Stop >= Bytes.size())
    return 0;
  return Bytes[Stop] == '\r' && Stop + 1 < Bytes.size() && Bytes[Stop + 1] == '\n' ? 2 : 1;
}

int HexDigit(char C)
{
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  return -1;
}

enum class TLoadResult { Loaded, Missing, Unreadable };

// Reads the whole file, through the file layer's system calls. Unlike the
// conversion's read it accepts a file without a write permission bit: a
// read-only settings file still loads. Anything but a regular file (a
// folder, a FIFO, a device) is refused as unreadable before it is opened.
TLoadResult LoadFile(const std::string &FileName, std::string &Bytes)
{
  Bytes.clear();
  int Handle = Sys::NoHandle;
  if (const int Error = Sys::Open(FileName, Sys::TOpenMode::Check, Handle)) {
    const Sys::TErrorKind Kind = Sys::KindOf(Error);
    return Kind == Sys::TErrorKind::FileNotFound || Kind == Sys::TErrorKind::PathNotFound ? TLoadResult::Missing
                                                                                          : TLoadResult::Unreadable;
  }
  TLoadResult Result = TLoadResult::Loaded;
  Sys::TStatus Status;
  if (Sys::StatusOf(Handle, Status) != 0 || Status.Kind != Sys::TFileKind::Regular) {
    Result = TLoadResult::Unreadable;
  } else {
    // The whole file is wanted: one allocation instead of a copy per doubling.
    if (Status.Size > 0 && Status.Size <= (std::uint64_t{1} << 30))
      Bytes.reserve(static_cast<std::size_t>(Status.Size));
    char Buffer[16384];
    for (;;) {
      std::size_t Read = 0;
      const int Error = Sys::ReadAt(Handle, Buffer, sizeof Buffer, Bytes.size(), Read);
      if (Error != 0 && Sys::KindOf(Error) == Sys::TErrorKind::Interrupted)
        continue;
      if (Error != 0) {
        Result = TLoadResult::Unreadable;
        break;
      }
      if (Read == 0)
        break;
      Bytes.append(Buffer, Read);
    }
  }
  Sys::Close(Handle);
  if (Result != TLoadResult::Loaded)
    Bytes.clear();
  return Result;
}

} // namespace

namespace {

std::string ShownFileName(std::string FileName)
{
#ifdef _WIN32
  for (char &Character : FileName) {
    if (Character == '/')
      Character = '\\';
  }
#endif
  return FileName;
}

} // namespace

EIniFileException::EIniFileException(const std::string &FileName)
    : Exception("Unable to write to " + ShownFileName(FileName))
{
}

std::optional<std::int32_t> ParseIniInteger(std::string_view Text)
{
  std::size_t I = 0;
  while (I < Text.size() && Text[I] == ' ')
    ++I;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) {
    Negative = Text[I] == '-';
    ++I;
  }
  bool Hex = false;
  if (I < Text.size() && (Text[I] == '$' || Text[I] == 'x' || Text[I] == 'X')) {
    Hex = true;
    ++I;
  } else if (I + 1 < Text.size() && Text[I] == '0' && (Text[I + 1] == 'x' || Text[I + 1] == 'X')) {
    Hex = true;
    I += 2;
  }
  if (I == Text.size())
    return std::nullopt; // no digits
  // Accumulated in 64 bits and stopped as soon as the limit is passed, so no
  // length of digits can overflow.
  std::uint64_t Value = 0;
  if (Hex) {
    for (; I < Text.size(); ++I) {
      const int D = HexDigit(Text[I]);
      if (D < 0)
        return std::nullopt;
      Value = Value * 16 + static_cast<std::uint64_t>(D);
      if (Value > 0xFFFFFFFFu)
        return std::nullopt;
    }
    auto Bits = static_cast<std::uint32_t>(Value);
    if (Negative)
      Bits = 0u - Bits;
    return static_cast<std::int32_t>(Bits); // two's complement (C++20)
  }
  const std::uint64_t Limit = Negative ? 2147483648u : 2147483647u;
  for (; I < Text.size(); ++I) {
    if (Text[I] < '0' || Text[I] > '9')
      return std::nullopt;
    Value = Value * 10 + static_cast<std::uint64_t>(Text[I] - '0');
    if (Value > Limit)
      return std::nullopt;
  }
  const auto Signed = static_cast<std::int64_t>(Value);
  return static_cast<std::int32_t>(Negative ? -Signed : Signed);
}

std::string IniValueText(std::string_view Value)
{
  const std::size_t Break = Value.find_first_of("\r\n");
  if (Break != std::string_view::npos)
    Value = Value.substr(0, Break);
  const bool NeedsQuotes =
      !Value.empty() && (IsBlank(Value.front()) || IsBlank(Value.back()) ||
                         (Value.size() >= 2 && IsQuote(Value.front()) && Value.front() == Value.back()));
  if (!NeedsQuotes)
    return std::string(Value);
  std::string Quoted;
  Quoted.reserve(Value.size() + 2);
  Quoted += '"';
  Quoted += Value;
  Quoted += '"';
  return Quoted;
}

TIniText::TIniText(std::string_view Bytes) : FBytes(Bytes)
{
  // One pass over raw bytes: a file may hold tens of millions of lines.
  const char *const First = FBytes.data();
  const char *const Last = First + FBytes.size();
  for (const char *Line = First; Line != Last;) {
    // The first byte that is no blank tells blank lines and comments apart,
    // which is all the index needs to know.
    const char *P = Line;
    while (P != Last && (*P == ' ' || *P == '\t'))
      ++P;
    if (P != Last && *P != '\n' && *P != '\r' && *P != ';')
      FMarks.push_back(static_cast<std::size_t>(Line - First));
    while (P != Last && *P != '\n' && *P != '\r')
      ++P;
    if (P != Last && *P++ == '\r' && P != Last && *P == '\n')
      ++P;
    Line = P;
  }
}

std::string_view TIniText::LineAt(std::size_t Start) const
{
  return std::string_view(FBytes).substr(Start, LineStop(FBytes, Start) - Start);
}

std::optional<std::size_t> TIniText::FindKey(std::string_view Section, std::string_view Key) const
{
  bool InSection = false;
  for (std::size_t I = 0; I < FMarks.size(); ++I) {
    const std::string_view Line = LineAt(FMarks[I]);
    if (const auto Name = SectionName(Line)) {
      InSection = SameName(*Name, Section);
      continue;
    }
    if (!InSection)
      continue;
    const std::size_t Eq = EqualsPos(Line);
    if (Eq != std::string_view::npos && SameName(Trim(Line.substr(0, Eq)), Key))
      return I;
  }
  return std::nullopt;
}

std::optional<std::string> TIniText::Value(std::string_view Section, std::string_view Key) const
{
  const auto I = FindKey(Section, Key);
  if (!I)
    return std::nullopt;
  const std::string_view Line = LineAt(FMarks[*I]);
  std::string_view V = Trim(Line.substr(EqualsPos(Line) + 1));
  if (V.size() >= 2 && IsQuote(V.front()) && V.front() == V.back())
    V = V.substr(1, V.size() - 2);
  if (V.size() > MaxIniValueLength)
    V = V.substr(0, MaxIniValueLength);
  return std::string(V);
}

std::string TIniText::NewLineEnd() const
{
  const std::size_t Stop = LineStop(FBytes, 0);
  const std::size_t Length = LineEndLength(FBytes, Stop);
  return Length != 0 ? FBytes.substr(Stop, Length) : std::string(NewIniLineEnd);
}

void TIniText::Splice(std::size_t Position, std::size_t Length, std::string_view Insert, std::size_t FirstMoved)
{
  FBytes.replace(Position, Length, Insert);
  const std::size_t Added = Insert.size(); // modular arithmetic moves back too
  for (std::size_t I = FirstMoved; I < FMarks.size(); ++I)
    FMarks[I] = FMarks[I] - Length + Added;
}

void TIniText::SetValue(std::string_view Section, std::string_view Key, std::string_view Value)
{
  const std::string Text = IniValueText(Value);
  if (const auto I = FindKey(Section, Key)) {
    const std::string_view Line = LineAt(FMarks[*I]);
    const std::size_t ValueStart = FMarks[*I] + EqualsPos(Line) + 1;
    Splice(ValueStart, FMarks[*I] + Line.size() - ValueStart, Text, *I + 1);
    return;
  }

  const std::string End = NewLineEnd();
  std::string NewLine;
  NewLine.reserve(Key.size() + 1 + Text.size() + End.size());
  NewLine.append(Key).append("=").append(Text).append(End);

  // After the header or the last line that is neither blank nor a comment, so
  // blank lines and comments that lead into the next section stay with it.
  std::optional<std::size_t> After;
  for (std::size_t I = 0; I < FMarks.size(); ++I) {
    if (const auto Name = SectionName(LineAt(FMarks[I]))) {
      if (After)
        break; // end of the first section of that name
      if (SameName(*Name, Section))
        After = I;
      continue;
    }
    if (After)
      After = I;
  }

  if (After) {
    std::size_t Position = LineStop(FBytes, FMarks[*After]);
    std::size_t LineStart = Position;
    if (const std::size_t EndLength = LineEndLength(FBytes, Position); EndLength != 0) {
      Position += EndLength;
      LineStart = Position;
    } else {
      NewLine.insert(0, End); // the last line gets its line end
      LineStart += End.size();
    }
    Splice(Position, 0, NewLine, *After + 1);
    FMarks.insert(FMarks.begin() + static_cast<std::ptrdiff_t>(*After + 1), LineStart);
    return;
  }
  if (!FBytes.empty() && FBytes.back() != '\r' && FBytes.back() != '\n')
    FBytes += End;
  FMarks.push_back(FBytes.size());
  FBytes.append("[").append(Section).append("]").append(End);
  FMarks.push_back(FBytes.size());
  FBytes += NewLine;
}

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName))
{
  const TLoadResult Result = LoadFile(FFileName, FOldBytes);
  FUnreadable = Result == TLoadResult::Unreadable;
  FMissing = Result == TLoadResult::Missing;
  FText = TIniText(FOldBytes);
}

std::string TIniFile::ReadString(std::string_view Section, std::string_view Key, const std::string &Default) const
{
  auto V = FText.Value(Section, Key);
  return V ? std::move(*V) : Default;
}

std::int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Key, std::int32_t Default) const
{
  const auto V = FText.Value(Section, Key);
  if (!V)
    return Default;
  return ParseIniInteger(*V).value_or(Default);
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Key, bool Default) const
{
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view Section, std::string_view Key, std::string_view Value)
{
  FText.SetValue(Section, Key, Value);
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Key, std::int32_t Value)
{
  FText.SetValue(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Key, bool Value)
{
  FText.SetValue(Section, Key, Value ? "1" : "0");
}
