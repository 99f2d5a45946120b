#include "src/classroom/qv_network_manager.h"

#include <ctime>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_singleton.h"
#include "common/foundation/zn_string_utils.h"
#include "src/classroom/qv_udp_server_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"

namespace ZnLib {

namespace {

constexpr int64_t kRecentSeconds = 5;

}  // namespace

QVNetworkManager& QVNetworkManager::Instance() {
  static QVNetworkManager instance;
  return instance;
}

void QVNetworkManager::Init(QVNetworkMode mode, const std::vector<std::string>& addresses) {
  ZN_LOG_DEBUG(L"QVNetworkManager::Init()");
  mode_ = mode;
  stopped_ = false;
  const int kind = QVSessionData::Instance().platform_kind;
  if (mode == kQVNetworkClassroom && (kind == 1 || kind == 2)) {
    ZNSingleton<QVUdpServerManager>::Instance().Init(kind == 2, addresses);
  }
}

void QVNetworkManager::Release() {
  stopped_ = true;
  QVUdpServerManager& udp = ZNSingleton<QVUdpServerManager>::Instance();
  udp.DeleteServer();
  udp.Release();
  ZN_LOG_DEBUG(L"QVNetworkManager::Release()");
}

std::wstring QVNetworkManager::GetOnlineTeacherIp() {
  const std::map<std::wstring, int64_t> teachers =
      ZNSingleton<QVUdpServerManager>::Instance().GetTeacherMap();
  const int64_t now = _time64(nullptr);
  for (const auto& teacher : teachers) {
    // A clock set back gives a negative age, which still counts as recent.
    if (now - teacher.second < kRecentSeconds) return teacher.first;
  }
  return std::wstring();
}

std::wstring QVNetworkManager::UrlToLocalPath(const std::wstring& url) const {
  std::wstring path;
  const std::wstring::size_type com = ZNStringUtils::FindNoCase(url, L".com");
  if (com != std::wstring::npos) {
    // Behind ".com" and the "/" or ":" that ends the host.
    path = com + 5 <= url.size() ? url.substr(com + 5) : std::wstring();
  } else {
    // Other hosts: the path behind the host part, so the file still lands
    // inside the download folder.
    std::wstring::size_type start = url.find(L"://");
    start = start == std::wstring::npos ? 0 : start + 3;
    const std::wstring::size_type slash = url.find(L'/', start);
    path = slash == std::wstring::npos ? std::wstring() : url.substr(slash + 1);
  }
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  // A resource address must never place a file outside the download folder
  // nor name a stream or a drive: "." and ".." segments and ":" refuse the
  // whole address (the empty path makes its download fail).
  if (path.find(L':') != std::wstring::npos) return std::wstring();
  std::wstring local;
  std::wstring::size_type start = 0;
  while (true) {
    const std::wstring::size_type end = path.find(L'/', start);
    const std::wstring segment =
        path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (segment == L"." || segment == L"..") return std::wstring();
    local += segment;
    if (end == std::wstring::npos) break;
    local += L'\\';
    start = end + 1;
  }
  return QVPathUtils::GetDownloadDir() + local;
}

}  // namespace ZnLib
