#ifndef SRC_CLASSROOM_QV_UDP_SERVER_MANAGER_H_
#define SRC_CLASSROOM_QV_UDP_SERVER_MANAGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_mutex.h"
#include "src/client/log_throttle.h"
#include "src/classroom/server_logic.h"
#include "src/classroom/udp_announce_info.h"
#include "src/classroom/udp_server.h"

namespace ZnLib {

// Owns the classroom UDP engine between a login and its logout, supplies what
// it announces, and remembers every other teacher client it hears, so the
// main window can warn of a second teacher on the same network. Reached
// through ZNSingleton<QVUdpServerManager>::Instance().
//
// Announcements can carry any source address, so what they cost is bounded:
// the seen-teacher map keeps the kMaxTeachers addresses heard most recently
// (a teacher that keeps announcing stays while fewer than that many other
// addresses come between two of its announcements), and the log line of a
// new address is thinned out per address (LogThrottle) and holds at most
// kLoggedPayloadChars of the datagram.
class QVUdpServerManager : public ServerLogic {
 public:
  static constexpr size_t kMaxTeachers = 256;
  static constexpr size_t kLoggedPayloadChars = 256;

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
  // Address text of the other teacher clients heard most recently (at most
  // kMaxTeachers), with the _time64 of each one's latest announcement.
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
  // The clock of the new-teacher log lines' throttle (milliseconds).
  void SetLogClockForTesting(std::function<uint64_t()> clock) {
    new_teacher_log_.SetClockForTesting(std::move(clock));
  }

  void Log(const char* format, ...) override;
  void DebugLog(const char* format, ...) override;
  void BindSuccessCallback(ClientSession* session, const char* address) override;
  void DisconnectCallback(ClientSession* session) override;
  void MessageCallback(ClientSession* session, int ackid, int cmd, const char* payload) override;
  void MonitorCallback(const char* address, int port, const char* payload) override;

 private:
  struct HeardTeacher {
    int64_t time = 0;
    std::list<std::wstring>::iterator recency;
  };
  // Records `address` as heard at `time`, in place of the address heard
  // longest ago when the map is full; true when it was not in the map.
  bool NoteTeacherLocked(const std::wstring& address, int64_t time);

  UdpServer* server_ = nullptr;
  UdpAnnounceInfo announce_;
  UdpServerTiming timing_;
  ZNMutex map_mutex_;
  std::map<std::wstring, HeardTeacher> teachers_;
  // The addresses of teachers_, heard longest ago first. In the order heard,
  // not by time, so a clock set back evicts no teacher that still announces.
  std::list<std::wstring> recency_;
  LogThrottle new_teacher_log_;
  bool stopped_ = false;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_UDP_SERVER_MANAGER_H_
