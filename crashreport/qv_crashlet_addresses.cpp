/*
 * Turns an edition flag and a pair of hosts into the two addresses a crash report is sent to.
 * FromSettings picks the edition's pair of keys, ReadSetting resolves each key to a host, and
 * OnHosts puts the hosts into the fixed paths. Nothing is cached, so each call reads the settings
 * file again.
 */
#include "crashreport/qv_crashlet_addresses.h"

#include <windows.h>

#include <iterator>

#include "common/foundation/zn_string_utils.h"
#include "src/client/qv_path_utils.h"

// The hosts are deployment values of the build (crashreport/CMakeLists.txt).
#if !defined(QV_CRASHLET_UPLOAD_HOST) || !defined(QV_CRASHLET_UPLOAD_HOST_INNER) || \
    !defined(QV_CRASHLET_API_HOST) || !defined(QV_CRASHLET_API_HOST_INNER)
#error "the crash report hosts are build settings: configure through CMake"
#endif

namespace ZnLib {

namespace {

std::wstring ReadSetting(const std::wstring& path, const wchar_t* key, const wchar_t* fallback) {
  wchar_t value[1024] = {};
  // The default passed here is empty, so a missing file, section or key gives the same result as
  // an empty value, and one test below covers them all. A value longer than 1023 characters is
  // cut.
  GetPrivateProfileStringW(L"Server", key, L"", value, static_cast<DWORD>(std::size(value)),
                           path.c_str());
  std::wstring text(value);
  ZNStringUtils::Trim(text, L" \t");
  return text.empty() ? std::wstring(fallback) : text;
}

}  // namespace

QVCrashletAddresses QVCrashletAddresses::OnHosts(bool inner, const std::wstring& upload_host,
                                                 const std::wstring& api_host) {
  QVCrashletAddresses addresses;
  addresses.upload_url = L"http://" + upload_host + L"/api2?c=file&m=upFile&dataType=json";
  // Only this path depends on the edition; the upload path is the same for both.
  addresses.record_url = L"http://" + api_host +
                         (inner ? L"/api2/clientUploadBreakdown?" : L"/api/clientUploadBreakdown?");
  return addresses;
}

QVCrashletAddresses QVCrashletAddresses::FromSettings(bool inner,
                                                      const std::wstring& settings_path) {
  if (inner) {
    return OnHosts(true,
                   ReadSetting(settings_path, L"InnerUploadHost", QV_CRASHLET_UPLOAD_HOST_INNER),
                   ReadSetting(settings_path, L"InnerApiHost", QV_CRASHLET_API_HOST_INNER));
  }
  return OnHosts(false, ReadSetting(settings_path, L"UploadHost", QV_CRASHLET_UPLOAD_HOST),
                 ReadSetting(settings_path, L"ApiHost", QV_CRASHLET_API_HOST));
}

std::wstring QVCrashletAddresses::SettingsPath() {
  return QVPathUtils::GetModuleDir() + L"crashlet.ini";
}

}  // namespace ZnLib
