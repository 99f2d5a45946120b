#ifndef SRC_WEBAPI_QV_SYS_URL_DEFAULTS_H_
#define SRC_WEBAPI_QV_SYS_URL_DEFAULTS_H_

#include <string>

#include "src/webapi/qv_sys_url_info.h"

namespace ZnLib {

// The hosts ("name" or "name:port") of the four kinds of server one edition
// talks to.
struct QVSysUrlHosts {
  std::wstring api;           // the web API
  std::wstring teacher_site;  // the teacher web site
  std::wstring main_site;     // the main web site
  std::wstring upload;        // the file upload server
};

// The default rows of table SysUrl, written when sys.db is made (the shipped
// file at build time, or a missing one at run time). The hosts are deployment
// settings of the build; the paths and queries are the web API's own.
class QVSysUrlDefaults {
 public:
  QVSysUrlDefaults() = delete;

  static const wchar_t kNormalProductName[];  // "Quavera"
  static const wchar_t kInnerProductName[];   // "Quavera_Inner"

  // The build's hosts of the production and the test servers.
  static QVSysUrlHosts NormalHosts();
  static QVSysUrlHosts InnerHosts();

  // The normal edition's row on the given hosts.
  static QVSysUrlInfo NormalRow(const QVSysUrlHosts& hosts);
  // The inner edition's row: on the inner hosts, except the version check,
  // which always asks the production web API (normalApiHost).
  static QVSysUrlInfo InnerRow(const QVSysUrlHosts& hosts, const std::wstring& normalApiHost);

  // The rows on the build's hosts.
  static QVSysUrlInfo NormalRow() { return NormalRow(NormalHosts()); }
  static QVSysUrlInfo InnerRow() { return InnerRow(InnerHosts(), NormalHosts().api); }
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_SYS_URL_DEFAULTS_H_
