#include "Settings.h"

#include "IniFile.h"
#include "SettingsKeys.h"

// Kept apart from the read so that a program that only reads settings does
// not pull in the file writer.

void WriteSettings(const std::string &IniName, const TSettings &Values)
{
  TIniFile Ini(IniName);
  Ini.WriteInteger(SettingsSection, KeyTabSize, Values.TabSize);
  Ini.WriteBool(SettingsSection, KeyUnTab, Values.UnTab);
  Ini.WriteBool(SettingsSection, KeyUnWeb, Values.UnWeb);
  Ini.WriteBool(SettingsSection, KeyUnBlank, Values.UnBlank);
  Ini.WriteString(SettingsSection, KeyInitDir, Values.InitDir);
  Ini.WriteInteger(SettingsSection, KeyFiltInd, Values.FilterIndex);
  // Written as false on every save: only the very first start, or a flag set
  // by hand, opens on the explanation page.
  Ini.WriteBool(SettingsSection, KeyFstTm, false);
  Ini.UpdateFile();
}
