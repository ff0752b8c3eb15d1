// Fuzz target for the INI layer and the integer conversion.
//
// The whole input is taken both as the bytes of a settings file and as the
// text of an integer key. For the file: the seven settings are read from the
// in-memory INI text and through ReadSettings (the two must agree), written
// back over the same text in memory and through WriteSettings (the two must
// give the same bytes), and read again: the values must be those written.
// For the integer text: ParseIniInteger must agree with a plain restatement
// of the rules below, and a value it returns must survive its decimal form.

#include "FuzzCommon.h"
#include "IniFile.h"
#include "Settings.h"
#include "SettingsKeys.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

const std::uint8_t *GData = nullptr;
std::size_t GSize = 0;

[[noreturn]] void Fail(const char *Message)
{
  Fuzz::Fail(Message, GData, GSize);
}

// The integer rules restated as plainly as possible: leading spaces, one
// sign, a hexadecimal form ("$", "x", "X", "0x", "0X" and digits worth at
// most FFFFFFFF, taken in 32-bit two's complement) or a decimal form within
// the signed 32-bit range, and nothing after the digits.
std::optional<std::int32_t> ReferenceInteger(std::string_view Text)
{
  std::size_t I = 0;
  while (I < Text.size() && Text[I] == ' ')
    ++I;
  bool Negative = false;
  if (I < Text.size() && (Text[I] == '-' || Text[I] == '+')) {
    Negative = Text[I] == '-';
    ++I;
  }
  std::string_view Rest = Text.substr(I);
  bool Hex = false;
  if (!Rest.empty() && (Rest[0] == '$' || Rest[0] == 'x' || Rest[0] == 'X')) {
    Hex = true;
    Rest.remove_prefix(1);
  } else if (Rest.size() >= 2 && Rest[0] == '0' && (Rest[1] == 'x' || Rest[1] == 'X')) {
    Hex = true;
    Rest.remove_prefix(2);
  }
  if (Rest.empty())
    return std::nullopt;
  std::uint64_t Value = 0;
  for (char C : Rest) {
    int Digit;
    if (C >= '0' && C <= '9')
      Digit = C - '0';
    else if (Hex && C >= 'A' && C <= 'F')
      Digit = C - 'A' + 10;
    else if (Hex && C >= 'a' && C <= 'f')
      Digit = C - 'a' + 10;
    else
      return std::nullopt;
    Value = Value * (Hex ? 16 : 10) + static_cast<std::uint64_t>(Digit);
    if (Value > 0xFFFFFFFFu)
      return std::nullopt;
  }
  if (Hex) {
    std::uint32_t Bits = static_cast<std::uint32_t>(Value);
    if (Negative)
      Bits = 0u - Bits;
    return static_cast<std::int32_t>(Bits);
  }
  if (Negative) {
    if (Value > 2147483648u)
      return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(Value));
  }
  if (Value > 2147483647u)
    return std::nullopt;
  return static_cast<std::int32_t>(Value);
}

void CheckInteger(std::string_view Text)
{
  std::optional<std::int32_t> Got = ParseIniInteger(Text);
  std::optional<std::int32_t> Expected = ReferenceInteger(Text);
  if (Got != Expected) {
    std::fprintf(stderr, "ParseIniInteger: %s%lld, rules: %s%lld\n", Got ? "" : "none ", Got ? (long long)*Got : 0LL,
                 Expected ? "" : "none ", Expected ? (long long)*Expected : 0LL);
    Fuzz::PrintEscaped("text", Text);
    Fail("ParseIniInteger differs from the integer rules");
  }
  if (Got) {
    std::string Decimal = std::to_string(*Got);
    if (ParseIniInteger(Decimal) != Got) {
      Fuzz::PrintEscaped("text", Text);
      Fuzz::PrintEscaped("decimal", Decimal);
      Fail("ParseIniInteger does not read back the decimal form of its own value");
    }
  }
}

const TSettings StartDefaults{}; // tab size 8, options off, no folder, filter 0

// The reads of ReadSettings, done on an in-memory text.
TSettings ReadFromText(const TIniText &Text)
{
  auto Integer = [&Text](std::string_view Key, std::int32_t Default) {
    std::optional<std::string> V = Text.Value(SettingsSection, Key);
    if (!V)
      return Default;
    CheckInteger(*V);
    return ParseIniInteger(*V).value_or(Default);
  };
  auto Flag = [&Integer](std::string_view Key, bool Default) { return Integer(Key, Default ? 1 : 0) != 0; };
  TSettings S;
  S.TabSize = Integer(KeyTabSize, StartDefaults.TabSize);
  S.UnTab = Flag(KeyUnTab, StartDefaults.UnTab);
  S.UnWeb = Flag(KeyUnWeb, StartDefaults.UnWeb);
  S.UnBlank = Flag(KeyUnBlank, StartDefaults.UnBlank);
  S.InitDir = Text.Value(SettingsSection, KeyInitDir).value_or(StartDefaults.InitDir);
  S.FilterIndex = Integer(KeyFiltInd, StartDefaults.FilterIndex);
  S.FirstTime = Flag(KeyFstTm, true);
  return S;
}

// The writes of WriteSettings, done on an in-memory text.
void WriteToText(TIniText &Text, const TSettings &S)
{
  Text.SetValue(SettingsSection, KeyTabSize, std::to_string(S.TabSize));
  Text.SetValue(SettingsSection, KeyUnTab, S.UnTab ? "1" : "0");
  Text.SetValue(SettingsSection, KeyUnWeb, S.UnWeb ? "1" : "0");
  Text.SetValue(SettingsSection, KeyUnBlank, S.UnBlank ? "1" : "0");
  Text.SetValue(SettingsSection, KeyInitDir, S.InitDir);
  Text.SetValue(SettingsSection, KeyFiltInd, std::to_string(S.FilterIndex));
  Text.SetValue(SettingsSection, KeyFstTm, "0");
}

void PrintSettings(const char *Label, const TSettings &S)
{
  std::fprintf(stderr, "%s: TabSize=%d UnTab=%d UnWeb=%d UnBlank=%d FiltInd=%d FstTm=%d\n", Label,
               static_cast<int>(S.TabSize), S.UnTab, S.UnWeb, S.UnBlank, static_cast<int>(S.FilterIndex), S.FirstTime);
  Fuzz::PrintEscaped("  InitDir", S.InitDir);
}

bool Same(const TSettings &A, const TSettings &B)
{
  return A.TabSize == B.TabSize && A.UnTab == B.UnTab && A.UnWeb == B.UnWeb && A.UnBlank == B.UnBlank &&
         A.InitDir == B.InitDir && A.FilterIndex == B.FilterIndex && A.FirstTime == B.FirstTime;
}

void ExpectSame(const char *Message, const TSettings &Got, const TSettings &Expected)
{
  if (!Same(Got, Expected)) {
    PrintSettings("got     ", Got);
    PrintSettings("expected", Expected);
    Fail(Message);
  }
}

std::string ReadWholeFile(const std::string &Name)
{
  std::ifstream In(Name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteWholeFile(const std::string &Name, std::string_view Bytes)
{
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out.flush()) {
    std::fprintf(stderr, "fuzz_ini: cannot write %s\n", Name.c_str());
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  Fuzz::ScratchFile("KETRA.INI");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *Data, std::size_t Size)
{
  GData = Data;
  GSize = Size;
  std::string_view Bytes(reinterpret_cast<const char *>(Data), Size);

  CheckInteger(Bytes);

  // Read, in memory and from a file.
  const TIniText Text(Bytes);
  TSettings Read = ReadFromText(Text);
  const std::string &IniName = Fuzz::ScratchFile("KETRA.INI");
  WriteWholeFile(IniName, Bytes);
  ExpectSame("ReadSettings differs from the INI text's values", ReadSettings(IniName, StartDefaults), Read);

  // Save what was read over the same text, and read it back.
  TIniText Saved(Bytes);
  WriteToText(Saved, Read);
  TSettings Expected = Read;
  Expected.FirstTime = false;
  ExpectSame("a save of what was read reads back to other values (in memory)", ReadFromText(TIniText(Saved.Bytes())),
             Expected);
  WriteSettings(IniName, Read);
  std::string File = ReadWholeFile(IniName);
  if (File != Saved.Bytes())
    Fuzz::FailDiff("WriteSettings wrote other bytes than the INI text's writes", Data, Size, File, Saved.Bytes());
  ExpectSame("a save of what was read reads back to other values (file)", ReadSettings(IniName, StartDefaults),
             Expected);

  // The same values written into a text of their own.
  TIniText Fresh;
  WriteToText(Fresh, Read);
  ExpectSame("the values written into an empty text read back to other values", ReadFromText(TIniText(Fresh.Bytes())),
             Expected);
  return 0;
}
