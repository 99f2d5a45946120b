#ifndef CRASHREPORT_QV_CRASHLET_ADDRESSES_H_
#define CRASHREPORT_QV_CRASHLET_ADDRESSES_H_

#include <string>

namespace ZnLib {

// Where one crash report goes: the file store's upload address (dump and log)
// and the web API's crash record address. The paths are the web API's own and
// differ by edition (the normal edition records under "/api/", the inner one
// under "/api2/"); the hosts are settings.
//
// Settings: the build's deployment hosts, each replaced by a value in the
// section [Server] of crashlet.ini beside the program when it is there and
// not empty: UploadHost and ApiHost for the normal edition, InnerUploadHost
// and InnerApiHost for the inner one; a host is "name" or "name:port". The
// file belongs to the installation, so only whoever may change the program
// may point the reports elsewhere.
struct QVCrashletAddresses {
  std::wstring upload_url;
  std::wstring record_url;

  // The addresses of the edition on the given hosts.
  static QVCrashletAddresses OnHosts(bool inner, const std::wstring& upload_host,
                                     const std::wstring& api_host);
  // The addresses of the edition, from the build's hosts and the settings
  // file `settings_path` (missing file or keys: the build's hosts).
  static QVCrashletAddresses FromSettings(bool inner, const std::wstring& settings_path);
  // crashlet.ini in the running program's folder.
  static std::wstring SettingsPath();
};

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_CRASHLET_ADDRESSES_H_
