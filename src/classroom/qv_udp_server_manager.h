#ifndef SRC_CLASSROOM_QV_UDP_SERVER_MANAGER_H_
#define SRC_CLASSROOM_QV_UDP_SERVER_MANAGER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/foundation/zn_mutex.h"
#include "src/classroom/server_logic.h"
#include "src/classroom/udp_announce_info.h"
#include "src/classroom/udp_server.h"

namespace ZnLib {

// Owns the classroom UDP engine between a login and its logout, supplies what
// it announces, and remembers every other teacher client it hears, so the
// main window can warn of a second teacher on the same network. Reached
// through ZNSingleton<QVUdpServerManager>::Instance().
class QVUdpServerManager : public ServerLogic {
 public:
  QVUdpServerManager() = default;
  QVUdpServerManager(const QVUdpServerManager&) = delete;
  QVUdpServerManager& operator=(const QVUdpServerManager&) = delete;
  ~QVUdpServerManager() override;

  // Reads the ports from config.cfg and starts the engine on `addresses`.
  // UI thread only.
  void Init(bool inner, const std::vector<std::string>& addresses);
  // Empties the seen-teacher map; the engine is stopped by the network
  // manager before this.
  void Release();
  // Address text of every other teacher client heard, with the _time64 of
  // its latest announcement.
  std::map<std::wstring, int64_t> GetTeacherMap();

  // The engine, null outside a login. The network manager stops and deletes it.
  UdpServer* server() const { return server_; }
  void DeleteServer();

  const UdpAnnounceInfo& announce_info() const { return announce_; }
  // The identity every announcement of this process carries.
  static const std::string& ServerUuid();
  // Shortens the engine's timing (tests).
  void SetTimingForTesting(const UdpServerTiming& timing) { timing_ = timing; }
  // Records a teacher heard at `time` (tests of the age rule).
  void SetTeacherForTesting(const std::wstring& address, int64_t time);

  void Log(const char* format, ...) override;
  void DebugLog(const char* format, ...) override;
  void BindSuccessCallback(ClientSession* session, const char* address) override;
  void DisconnectCallback(ClientSession* session) override;
  void MessageCallback(ClientSession* session, int ackid, int cmd, const char* payload) override;
  void MonitorCallback(const char* address, int port, const char* payload) override;

 private:
  UdpServer* server_ = nullptr;
  UdpAnnounceInfo announce_;
  UdpServerTiming timing_;
  ZNMutex map_mutex_;
  std::map<std::wstring, int64_t> teachers_;
  bool stopped_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_UDP_SERVER_MANAGER_H_
