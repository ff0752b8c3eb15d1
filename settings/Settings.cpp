/*
 * Loads the file into a TIniFile once, then fills a fresh TSettings key by key, each lookup
 * carrying its own fallback.
 */
#include "Settings.h"

#include "IniFile.h"
#include "SettingsKeys.h"

TSettings ReadSettings(const std::string &IniName, const TSettings &Defaults)
{
  const TIniFile Ini(IniName);
  TSettings S;
  S.TabSize = Ini.ReadInteger(SettingsSection, KeyTabSize, Defaults.TabSize);
  S.UnTab = Ini.ReadBool(SettingsSection, KeyUnTab, Defaults.UnTab);
  S.UnWeb = Ini.ReadBool(SettingsSection, KeyUnWeb, Defaults.UnWeb);
  S.UnBlank = Ini.ReadBool(SettingsSection, KeyUnBlank, Defaults.UnBlank);
  S.InitDir = Ini.ReadString(SettingsSection, KeyInitDir, Defaults.InitDir);
  S.FilterIndex = Ini.ReadInteger(SettingsSection, KeyFiltInd, Defaults.FilterIndex);
  // The fallback is a literal true, so Defaults.FirstTime has no effect here.
  S.FirstTime = Ini.ReadBool(SettingsSection, KeyFstTm, true);
  return S;
}
