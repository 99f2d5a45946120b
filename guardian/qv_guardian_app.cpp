/*
 * Sets up the guardian's process-wide state and later refreshes the shortcut. Start fixes the
 * folder mode first, then the edition, the configuration and the log, and ends with a log line
 * giving the client version and edition.
 */
#include "guardian/qv_guardian_app.h"

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "guardian/qv_desktop_shortcut.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_platform_file.h"

namespace ZnLib {

void QVGuardianApp::Start() {
  // The guardian lives in the install root itself, not in bin.
  QVPathUtils::SetUseParentDir(false);
  QVPathUtils::SetInnerPlatform(IsInnerPlatform(QVPathUtils::GetPlatformFilePath()));
  QVConfigManager::Instance().Load();

  const std::wstring log_path = QVPathUtils::GetLogFilePath();
  // Without a log path the log is not opened, yet the start-up carries on.
  if (!log_path.empty()) {
    const std::wstring log_folder = ZNFileName::GetDirectory(log_path);
    // The result of creating the folder is not checked; Init is called either way.
    if (!ZNFilePathUtils::IsExists(log_folder)) ZNFilePathUtils::CreateDirectories(log_folder);
    LogImpl::Instance().Init(log_path);
  }
  ZN_LOGF_INFO(L"QVTeacherProtect %s started, inner edition: %d",
               QVPathUtils::GetClientVersion().c_str(), QVPathUtils::IsInnerPlatform() ? 1 : 0);
}

void QVGuardianApp::KeepShortcut() {
  QVDesktopShortcut::Upkeep(QVDesktopShortcut::DesktopFolder(), QVPathUtils::GetTeacherExePath());
}

}  // namespace ZnLib
