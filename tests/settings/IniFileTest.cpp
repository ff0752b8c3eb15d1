#include "IniFile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ParseIniInteger, ConvertsOnlyWholeDecimalAndHexadecimal32BitNumbers)
{
  struct TCase {
    const char *Text;
    std::optional<std::int32_t> Expected;
  };
  const TCase Cases[] = {
      {"16", 16},
      {"0x10", 16},
      {"0X10", 16},
      {"$10", 16},
      {"x10", 16},
      {"X10", 16},
      {"$ff", 255},
      {"  16", 16},
      {"+7", 7},
      {"-7", -7},
      {"0008", 8},
      {"0", 0},
      {"-0", 0},
      {"12abc", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"\t16", std::nullopt}, // only spaces are skipped
      {"16 ", std::nullopt},  // nothing may follow the digits
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"$G", std::nullopt},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"$FFFFFFFF", -1},
      {"$80000000", -2147483647 - 1},
      {"$7FFFFFFF", 2147483647},
      {"-$1", -1},
      {"-$FFFFFFFF", 1},
      {"-$80000000", -2147483647 - 1},
      {"$000000000010", 16},
      {"$100000000", std::nullopt},
      {"true", std::nullopt},
      {"yes", std::nullopt},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(std::string("text \"") + C.Text + "\"");
    EXPECT_EQ(ParseIniInteger(C.Text), C.Expected);
  }
}

TEST(IniTextRead, FollowsTheCommonConventions)
{
  const TIniText Ini(std::string("; leading comment\r\n"
                                 "Outside=1\r\n"
                                 "[Other]\r\n"
                                 "TabSize=3\r\n"
                                 "  [ sEtTiNgS ]  \r\n"
                                 "; TabSize=99\r\n"
                                 "  tabsize  =  4  \r\n"
                                 "TabSize=5\r\n"
                                 "Quoted=\" a b \"\r\n"
                                 "Single='x'\r\n"
                                 "Mixed=\"x'\r\n"
                                 "Empty=\r\n"
                                 "NoEquals\r\n"
                                 "Eq=a=b\r"
                                 "LoneCr=6\n"
                                 "Last=7"));
  struct TCase {
    const char *Section;
    const char *Key;
    std::optional<std::string> Expected;
  };
  const TCase Cases[] = {
      {"Settings", "TABSIZE", "4"}, // case folded, trimmed, first occurrence wins
      {"settings", "Quoted", " a b "},
      {"Settings", "Single", "x"},
      {"Settings", "Mixed", "\"x'"},
      {"Settings", "Empty", ""},
      {"Settings", "Eq", "a=b"},
      {"Settings", "LoneCr", "6"},
      {"Settings", "Last", "7"},
      {"Other", "TabSize", "3"},
      {"Settings", "Outside", std::nullopt},
      {"Settings", "NoEquals", std::nullopt},
      {"Settings", "Missing", std::nullopt},
      {"Missing", "TabSize", std::nullopt},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(std::string(C.Section) + "/" + C.Key);
    EXPECT_EQ(Ini.Value(C.Section, C.Key), C.Expected);
  }
}

TEST(IniTextRead, CutsLongValues)
{
  const std::string Long(5000, 'v');
  const TIniText Ini("[S]\nK=" + Long + "\n");
  EXPECT_EQ(Ini.Value("S", "K"), Long.substr(0, MaxIniValueLength));
}

TEST(IniTextWrite, ChangesOnlyTheValueAndKeepsEveryOtherByte)
{
  struct TCase {
    const char *Name;
    const char *Before;
    const char *Section;
    const char *Key;
    const char *Value;
    const char *After;
  };
  const TCase Cases[] = {
      {"existing key, CR LF kept", "; c\r\n[A]\r\nk = old \r\nx=1\r\n[S]\r\nK=2\r\n", "s", "k", "9",
       "; c\r\n[A]\r\nk = old \r\nx=1\r\n[S]\r\nK=9\r\n"},
      {"new key after the section's last key, before blanks and comments", "[S]\r\na=1\r\n\r\n; next\r\n[T]\r\n", "S",
       "b", "2", "[S]\r\na=1\r\nb=2\r\n\r\n; next\r\n[T]\r\n"},
      {"new key in an empty section", "[S]\n[T]\nx=1\n", "S", "b", "2", "[S]\nb=2\n[T]\nx=1\n"},
      {"new section at the end, with the file's line ends", "[T]\r\nx=1\r\n", "S", "K", "v",
       "[T]\r\nx=1\r\n[S]\r\nK=v\r\n"},
      {"last line without a line end gets one", "[S]\na=1", "S", "b", "2", "[S]\na=1\nb=2\n"},
      {"new text gets the system's line ends", "", "Settings", "InitDir", "",
#ifdef _WIN32
       "[Settings]\r\nInitDir=\r\n"},
#else
       "[Settings]\nInitDir=\n"},
#endif
      {"empty value keeps the key", "[S]\nK=abc\n", "S", "K", "", "[S]\nK=\n"},
      {"value that would be trimmed is quoted", "[S]\nK=1\n", "S", "K", " /a b/ ", "[S]\nK=\" /a b/ \"\n"},
      {"value inside quotes is quoted again", "[S]\nK=1\n", "S", "K", "'q'", "[S]\nK=\"'q'\"\n"},
      {"line break cut from the value", "[S]\nK=1\n", "S", "K", "a\nTabSize=1", "[S]\nK=a\n"},
      {"key in a comment is not the key", "[S]\n;K=1\n", "S", "K", "2", "[S]\nK=2\n;K=1\n"},
  };
  for (const TCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    TIniText Ini(C.Before);
    Ini.SetValue(C.Section, C.Key, C.Value);
    EXPECT_EQ(Ini.Bytes(), C.After);
  }
}

TEST(IniTextWrite, WhatIsWrittenReadsBackTheSame)
{
  const char *Values[] = {"",       "plain", " lead",           "trail\t",         "\"both\"", "'both'",
                          "\"left", "a=b",   "; not a comment", "[not a section]", "\xff\x01"};
  for (const char *V : Values) {
    SCOPED_TRACE(std::string("value \"") + V + "\"");
    TIniText Ini;
    Ini.SetValue("S", "K", V);
    EXPECT_EQ(TIniText(Ini.Bytes()).Value("S", "K"), V);
  }
}

} // namespace
