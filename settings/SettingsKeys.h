#pragma once

#include <string_view>

// The section and key names of the settings file, byte for byte.
inline constexpr std::string_view SettingsSection = "Settings";
inline constexpr std::string_view KeyTabSize = "TabSize";
inline constexpr std::string_view KeyUnTab = "UnTab";
inline constexpr std::string_view KeyUnWeb = "UnWeb";
inline constexpr std::string_view KeyUnBlank = "UnBlank";
inline constexpr std::string_view KeyInitDir = "InitDir";
inline constexpr std::string_view KeyFiltInd = "FiltInd";
inline constexpr std::string_view KeyFstTm = "FstTm";
