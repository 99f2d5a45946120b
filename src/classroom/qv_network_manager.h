#ifndef SRC_CLASSROOM_QV_NETWORK_MANAGER_H_
#define SRC_CLASSROOM_QV_NETWORK_MANAGER_H_

#include <string>
#include <vector>

namespace ZnLib {

enum QVNetworkMode {
  kQVNetworkClassroom = 0,  // the agent is enabled: run the classroom UDP service
  kQVNetworkNone = 1,
};

// The network mode chosen at login, the classroom UDP service it starts,
// and the address helpers of the web API senders.
class QVNetworkManager {
 public:
  static QVNetworkManager& Instance();

  QVNetworkManager(const QVNetworkManager&) = delete;
  QVNetworkManager& operator=(const QVNetworkManager&) = delete;

  // Starts the UDP service in classroom mode when an edition is set.
  void Init(QVNetworkMode mode, const std::vector<std::string>& addresses);
  // Stops and deletes the UDP engine and forgets the teachers heard.
  void Release();
  // The first other teacher client (by address text) heard within the last
  // five seconds; empty when none.
  std::wstring GetOnlineTeacherIp();

  // The address to use for a web request and for a resource: as given.
  std::wstring GetRequestUrl(const std::wstring& url) const { return url; }
  std::wstring GetResourceUrl(const std::wstring& url) const { return url; }
  // Where a downloaded resource lives: its path behind the host, in the
  // download folder. Empty for an address whose path holds "." or ".."
  // segments or a ":", which must not be mapped.
  std::wstring UrlToLocalPath(const std::wstring& url) const;

  QVNetworkMode mode() const { return mode_; }

 private:
  QVNetworkManager() = default;

  QVNetworkMode mode_ = kQVNetworkNone;
  bool stopped_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_NETWORK_MANAGER_H_
