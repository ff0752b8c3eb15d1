#pragma once

#include <cstdint>
#include <string>

// The seven values the program keeps from one run to the next, in section
// "Settings" of the settings file, in the order they are read and written.
struct TSettings {
  std::int32_t TabSize = 8;     // "TabSize", integer
  bool UnTab = false;           // "UnTab", flag
  bool UnWeb = false;           // "UnWeb", flag
  bool UnBlank = false;         // "UnBlank", flag
  std::string InitDir;          // "InitDir", text
  std::int32_t FilterIndex = 0; // "FiltInd", integer
  bool FirstTime = false;       // "FstTm", flag
};

// Reads the settings file IniName. Each key that is missing, or whose text
// does not convert, keeps its value from Defaults, except FirstTime, which is
// true unless the file holds a "FstTm" that converts to 0. A missing or
// unreadable file gives the defaults. No value is checked against a range.
// Never fails (except std::bad_alloc).
TSettings ReadSettings(const std::string &IniName, const TSettings &Defaults);

// Writes all seven keys of Values into the settings file IniName in one step
// ("FstTm" always as "0"), creating the file and its folder when missing and
// keeping every other line of an existing file. On failure the file keeps the
// bytes it held and EIniFileException "Unable to write to <IniName>" is thrown.
void WriteSettings(const std::string &IniName, const TSettings &Values);
