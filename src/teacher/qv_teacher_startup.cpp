/*
 * Prepares the process before the main window exists: SetupEnvironmentPath puts the program's
 * folders ahead of the inherited search path, for this process and those it starts later, and
 * ActivateRunningInstance lets a second instance hand over to the first.
 */
#include "src/teacher/qv_teacher_startup.h"

#include <vector>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_environment_variable.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
std::wstring BuildSearchPath(const std::wstring& root, const std::wstring& module_dir,
                             const std::wstring& old_path) {
  return root + L"\\oss" + L";" + root + L";" + module_dir + L";" + old_path;
}

void SetupEnvironmentPath() {
  const std::wstring old_path = ZNEnvironmentVariable::GetEnvironmentVar(L"path");
  const std::wstring path =
      BuildSearchPath(QVPathUtils::GetRootDir(), QVPathUtils::GetModuleDir(), old_path);
  SetEnvironmentVariableW(L"path", path.c_str());
}

bool ActivateRunningInstance(const std::wstring& title) {
  HWND window = FindWindowW(nullptr, title.c_str());
  if (window == nullptr) return false;
  if (!IsWindowVisible(window)) ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  // SetForegroundWindow leaves a minimized window minimized; TRUE switches as Alt+Tab does, which
  // restores it.
  SwitchToThisWindow(window, TRUE);
  return true;
}

}  // namespace ZnLib
