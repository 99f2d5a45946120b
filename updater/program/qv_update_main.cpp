// QVUpdate.exe: fetches the new version's changed files, installs them and
// starts the teacher client again.
#include <windows.h>

#include <curl/curl.h>

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "src/client/qv_path_utils.h"
#include "updater/qv_http_request_manager.h"
#include "updater/qv_update_app.h"
#include "updater/qv_update_installer.h"
#include "updater/qv_update_runner.h"

namespace {

// A deployment may point the version statistics elsewhere (a test server
// for one) with [UPDATE] StatisticsUrl in config.cfg.
void ApplyStatisticsSetting() {
  const std::wstring config = ZnLib::QVPathUtils::GetConfigFilePath();
  if (config.empty()) return;
  wchar_t value[2048] = {};
  GetPrivateProfileStringW(L"UPDATE", L"StatisticsUrl", L"", value, 2048, config.c_str());
  if (value[0] != L'\0') ZnLib::updater::GetHttpRequestManager().SetStatisticsUrl(value);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  ZnLib::SetupPathEnvironment();

  const std::wstring log_file = ZnLib::QVPathUtils::GetLogFilePath();
  const size_t slash = log_file.rfind(L'\\');
  if (slash != std::wstring::npos) {
    ZnLib::ZNFilePathUtils::CreateDirectories(log_file.substr(0, slash + 1));
  }
  ZnLib::LogImpl::Instance().Init(log_file);
  ZN_LOG_INFO(L"升级程序启动");

  // The work is done by a copy of this program outside bin\, which it
  // replaces: see qv_update_runner.h.
  if (ZnLib::updater::HandToUpdateRunner(ZnLib::updater::QVUpdatePaths::FromSystem(),
                                         ZnLib::updater::ArgumentsOf(GetCommandLineW()))) {
    ZnLib::LogImpl::Instance().Release();
    return 0;
  }

  curl_global_init(CURL_GLOBAL_ALL);
  ApplyStatisticsSetting();

  int result = 0;
  {
    ZnLib::updater::QVUpdateApp app;
    if (app.Run(instance)) {
      result = 1;
    }
  }
  ZnLib::updater::GetHttpRequestManager().Stop();
  curl_global_cleanup();
  if (result == 1) ZnLib::LogImpl::Instance().Release();
  return result;
}
