// Writes the agent's working configuration from a template as the teacher
// client does for a first login, with the default ports (the settings are
// read from an empty data folder beside the target):
//   qv_agent_conf_probe <template> <target>
#include <windows.h>

#include <string>

#include "src/classroom/qv_agent_control.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 1;
  std::wstring data = argv[2];
  data = data.substr(0, data.rfind(L'\\') + 1) + L"appdata";
  ZnLib::QVPathUtils::SetAppDataForTesting(data);
  ZnLib::QVConfigManager::Instance().Load();
  ZnLib::QVAgentControl& agent = ZnLib::AgentControlInstance();
  if (!agent.LocalizeAgentConfigPaths(argv[1], argv[2])) return 2;
  return agent.SetAgentListenPorts(argv[2]) ? 0 : 3;
}
