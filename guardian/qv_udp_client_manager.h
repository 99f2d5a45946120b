#ifndef GUARDIAN_QV_UDP_CLIENT_MANAGER_H_
#define GUARDIAN_QV_UDP_CLIENT_MANAGER_H_

#include <atomic>
#include <memory>
#include <string>

#include "common/foundation/zn_mutex.h"
#include "guardian/client_logic.h"
#include "guardian/udp_client.h"

namespace ZnLib {

// The guardian's classroom client: finds a teacher machine by its
// announcement, keeps the ports the teacher announced, and tells the local
// routes whom to talk to. One per process, ZNSingleton<QVUdpClientManager>.
//
// Until an announcement is heard every getter answers the defaults: an
// empty server version and the ports 9183 (local server), 9500, 9501 and
// 9502 (agent). Nothing in the guardian creates the engine, so there the
// defaults are all it ever answers; every operation tolerates the missing
// engine.
//
// Getters and the route's update run on any thread; the engine's callbacks
// run on its threads.
class QVUdpClientManager : public ClientLogic {
 public:
  // Reads the announcement ports from QVConfigManager::Instance().
  QVUdpClientManager();
  QVUdpClientManager(const QVUdpClientManager&) = delete;
  QVUdpClientManager& operator=(const QVUdpClientManager&) = delete;
  ~QVUdpClientManager() override;

  // Brings the client to life: creates the engine for the port of the
  // current client type with `session_id` (12 bytes travel; unique among
  // the clients of one teacher) and starts listening. StartEngine and
  // StopEngine belong to one controlling thread, never to a callback.
  bool StartEngine(const std::string& session_id,
                   const UdpClient::Timing& timing = UdpClient::Timing());
  // Closes and deletes the engine; no callback runs afterwards.
  void StopEngine();

  // Listens again for an announcement on the port of the current client
  // type (UDP/Port2 when it is not 0, else UDP/Port1).
  void Reconnect();

  // What "/udpConnect" asks: the values present (null when absent) replace
  // the stored ones; when any was present and the client type differs from
  // the last one seen, the manager reconnects and remembers the type.
  void UpdateClient(const int* client_type, const int* agent_enable, const std::string* agent_ip);
  // 0 when the agent is disabled, else 1 when an agent address is set,
  // else whether a session with a teacher is established.
  int GetConnectState();

  // The agent address when one is set, else the connected teacher's
  // address; empty when neither.
  std::string GetServerIp();
  std::string GetBoardcastText();
  int GetAgentReqPort();
  int GetAgentDownloadPort();
  int GetAgentUploadPort();
  int GetLocalServerPort();
  std::wstring GetServerVersion();

  void Log(const char* format, ...) override;
  void DebugLog(const char* format, ...) override;
  void BindErrorCallback() override;
  void BindSuccessCallback(const char* address, int port) override;
  void DisconnectCallback() override;
  void MessageCallback(int ackid, int cmd, const char* payload) override;
  void BoardcastCallback(const char* address, int port, const char* payload) override;

 private:
  int AnnouncePort();
  // Reads `key` of the last announcement into `*member` when present;
  // returns the member.
  int ReadAnnouncedPort(const wchar_t* key, int* member);

  std::atomic<UdpClient*> engine_{nullptr};  // owned
  const int announce_port1_;
  const int announce_port2_;

  ZNMutex mutex_;  // everything below
  std::string server_address_;
  int server_port_ = 0;
  bool connected_ = false;
  int client_type_ = 0;
  int last_client_type_ = 0;
  int agent_enabled_ = 1;
  std::string agent_address_;
  int agent_req_port_ = 9500;
  int agent_download_port_ = 9501;
  int agent_upload_port_ = 9502;
  int local_server_port_ = 9183;
  std::wstring server_version_;
  std::string boardcast_text_;
};

}  // namespace ZnLib

#endif  // GUARDIAN_QV_UDP_CLIENT_MANAGER_H_
