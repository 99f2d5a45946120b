// QVTeacher.exe: the teacher client's program entry.

#include <windows.h>

#include <curl/curl.h>

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_base_event.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "extentions/src/webkit/client_app.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_pending_install.h"
#include "src/client/qv_platform_file.h"
#include "src/teacher/qv_crash_handler.h"
#include "src/teacher/qv_teacher_classroom.h"
#include "src/teacher/qv_teacher_pages.h"
#include "src/teacher/qv_teacher_startup.h"
#include "src/teacher/qv_teacher_wnd.h"
#include "src/webapi/qv_session_data.h"

using namespace ZnLib;

namespace {

constexpr UINT kTitleString = 1000;
// How long the way out waits for browsers still closing.
constexpr DWORD kBrowserShutdownMs = 5000;

ZNBaseEvent g_single_instance;

bool ActivateOrCreateMainWindow(HINSTANCE instance) {
  const unsigned long error = g_single_instance.Create(false, false, L"QVTeacher");
  if (error == 0 && GetLastError() == ERROR_ALREADY_EXISTS) {
    ActivateRunningInstance(Paneloom::LoadStr(kTitleString));
    return false;
  }
  // The edition was read from platform.txt once, at start-up.
  QVSessionData::Instance().platform_kind = QVPathUtils::IsInnerPlatform() ? 2 : 1;
  Paneloom::SetResourceInstance(instance);
  auto* window = new QVTeacherWnd();
  QVTeacherWnd::SetMainWindow(window);
  window->ShowWindow(true, true);
  return true;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  // Browser sub-processes (renderer, GPU, ...) end here, before the search
  // path or the log are touched.
  if (ExecuteBrowserSubProcess(instance) >= 0) return 0;

  SetupEnvironmentPath();
  // The log comes first: the crash handler and the guardian watch log as
  // they start, and a line sent before the log exists is lost (log4cplus
  // only complains on the console). The log file's place does not depend on
  // the edition or the configuration read below.
  const std::wstring log_path = QVPathUtils::GetLogFilePath();
  const std::wstring log_dir = ZNFileName::GetDirectory(log_path);
  if (!ZNFilePathUtils::IsExists(log_dir)) ZNFilePathUtils::CreateDirectories(log_dir);
  LogImpl::Instance().Init(log_path);
  ZN_LOG_INFO(L"QVTeacher " << QVPathUtils::GetClientVersion() << L" starting");

  // Before the guardian starts from files an update may have left half
  // replaced: the settler ends this program and starts it again.
  if (QVPendingInstall::HandToSettler(QVPathUtils::GetRootDir(), GetCommandLineW())) {
    ZN_LOG_INFO(L"QVTeacher: a stopped update is being settled; ending");
    LogImpl::Instance().Release();
    return 0;
  }

  StartGuardianWatch();
  InstallCrashHandler();
  QVPathUtils::SetInnerPlatform(IsInnerPlatform(QVPathUtils::GetPlatformFilePath()));
  QVConfigManager::Instance().Load();

  // The dialogs, the updater launch and the log sending, as the main
  // window's hooks.
  RegisterTeacherPages();

  // libcurl's global set-up is not thread-safe: it runs before the main
  // window starts the web API's workers.
  curl_global_init(CURL_GLOBAL_ALL);

  if (!ActivateOrCreateMainWindow(instance)) {
    curl_global_cleanup();
    StopGuardianWatch();
    return 0;
  }

  InitBrowserRuntime();
  Paneloom::UIPaintManager::MessageLoop();
  ZN_LOG_INFO(L"QVTeacher: message loop ended");

  StopGuardianWatch();
  ZN_LOG_INFO(L"QVTeacher: guardian watch stopped");
  curl_global_cleanup();
  ShutdownBrowserRuntime(kBrowserShutdownMs);
  ZN_LOG_INFO(L"QVTeacher: browser runtime shut down");
  LogImpl::Instance().Release();
  RemoveCrashHandler();
  return 1;
}
