// Crashlet: reports one crash of the teacher client, started by the guardian
// with the dump and the crash's description on its command line.
#include <windows.h>

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "crashreport/qv_crashlet_app.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_path_utils.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  using namespace ZnLib;
  SetupPathEnvironment();
  const std::wstring log_path = QVPathUtils::GetLogFilePath();
  ZNFilePathUtils::CreateDirectories(ZNFileName::GetDirectory(log_path));
  LogImpl::Instance().Init(log_path);
  ZN_LOG_DEBUG(L"崩溃程序启动");
  // The uploads run on this thread; libcurl is set up once for the process.
  QVHttpClient::GlobalInit();

  QVCrashletApp app;
  if (!app.Run(instance)) {
    curl_global_cleanup();
    LogImpl::Instance().Release();
    return 0;
  }
  Paneloom::UIPaintManager::MessageLoop();
  curl_global_cleanup();
  LogImpl::Instance().Release();
  return 1;
}
