// Drives QVConfigManager for config_host_check.sh, which reads and edits the
// results with tools from outside Wine (crudini, reg).
//
//   qv_config_probe save <application-data folder>
//   qv_config_probe load <application-data folder>
//   qv_config_probe autorun on|off <Run value name>
#include <windows.h>

#include <cstdio>
#include <string>

#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"

namespace {

using ZnLib::QVConfigManager;
using ZnLib::QVPathUtils;

void Print(const std::wstring& line) {
  // With length -1 the count includes the terminating null: "AB" gives size 3 and a text of two
  // characters. A failed conversion gives 0 and prints as an empty line.
  const int size = WideCharToMultiByte(CP_ACP, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) WideCharToMultiByte(CP_ACP, 0, line.c_str(), -1, &text[0], size, nullptr, nullptr);
  fputs((text + "\n").c_str(), stdout);
}

int Save(QVConfigManager& config) {
  // Loading comes first, so it can't replace the values set below before they are saved.
  config.Load();
  config.SetStringValue(L"VERSION", L"CurVersion", L"2.3.4.5");
  config.SetStringValue(L"AGENT", L"Version", L"1.2.3.4");
  config.SetBoolValue(L"SETTING", L"AutoUpdate", false);
  config.SetBoolValue(L"AGENT", L"Enable", false);
  config.SetBoolValue(L"AGENT", L"NeedUpdate", true);
  config.SetIntValue(L"SETTING", L"ExitType", 2);
  config.SetIntValue(L"AGENT", L"Port1", 9600);
  config.SetIntValue(L"AGENT", L"Port2", 9601);
  config.SetIntValue(L"AGENT", L"Port3", 9602);
  config.SetIntValue(L"AGENT", L"Port", 9200);
  config.Save();
  Print(QVPathUtils::GetConfigFilePath());
  return 0;
}

int Load(QVConfigManager& config) {
  config.Load();
  Print(L"VERSION/CurVersion=" + config.GetStringValue(L"VERSION", L"CurVersion"));
  Print(L"AGENT/Version=" + config.GetStringValue(L"AGENT", L"Version"));
  const wchar_t* bools[][2] = {{L"SETTING", L"AutoUpdate"}, {L"SETTING", L"Topmost"},
                               {L"DEVTOOLS", L"Enable"}, {L"AGENT", L"Enable"}};
  for (const auto& b : bools) {
    Print(std::wstring(b[0]) + L"/" + b[1] + L"=" +
          (config.GetBoolValue(b[0], b[1]) ? L"1" : L"0"));
  }
  // NeedUpdate is read as a number although Save writes it with SetBoolValue. The LOCALSERVER and
  // UDP ports are not among the values Save sets.
  const wchar_t* ints[][2] = {{L"SETTING", L"ExitType"}, {L"AGENT", L"NeedUpdate"},
                              {L"AGENT", L"Port1"},      {L"AGENT", L"Port2"},
                              {L"AGENT", L"Port3"},      {L"LOCALSERVER", L"Port"},
                              {L"UDP", L"Port1"},        {L"UDP", L"Port2"}};
  for (const auto& i : ints) {
    Print(std::wstring(i[0]) + L"/" + i[1] + L"=" + std::to_wstring(config.GetIntValue(i[0], i[1])));
  }
  return 0;
}

}  // namespace

// Exits with 0 when the verb ran, 1 when the autorun change failed and 2 for a wrong argument
// count or an unknown verb.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::wstring verb = argv[1];
  QVConfigManager config;
  if (verb == L"autorun" && argc == 4) {
    // Must precede SetAutoRun, so that the change goes to the caller's value name.
    config.SetRunValueNameForTesting(argv[3]);
    const bool on = std::wstring(argv[2]) == L"on";
    if (!config.SetAutoRun(on)) return 1;
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    // The quotes keep a path with spaces in one piece; the line is printed for off as well.
    Print(L"\"" + std::wstring(module) + L"\"");
    return 0;
  }
  // Set before Save or Load runs, so that both work in the caller's folder.
  QVPathUtils::SetAppDataForTesting(argv[2]);
  // Save applies AutoRun: keep the real value name out of it.
  config.SetRunValueNameForTesting(L"QVTeacher.exe.probe-" + std::to_wstring(GetCurrentProcessId()));
  if (verb == L"save") return Save(config);
  if (verb == L"load") return Load(config);
  // An autorun call with one argument too few also ends here: with argc 3 it passes the branch
  // above.
  return 2;
}
