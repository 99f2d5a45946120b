#ifndef GUARDIAN_UDP_CLIENT_H_
#define GUARDIAN_UDP_CLIENT_H_

#include <winsock2.h>
#include <windows.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "guardian/client_logic.h"
#include "src/classroom/pending_packets.h"

namespace ZnLib {

struct UdpClientTiming {
  int send_interval_ms = 1000;
  int heartbeat_interval_ms = 3000;
};

// The classroom client's side of the datagram protocol: waits for a
// teacher's announcement, connects to the announcing machine and keeps the
// session alive with heartbeats.
class UdpClient {
 public:
  using Timing = UdpClientTiming;

  // `session_id` must be unique among the clients of one teacher machine;
  // 12 bytes travel.
  UdpClient(ClientLogic* logic, int announce_port, const std::string& session_id,
            const Timing& timing = Timing());
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  ~UdpClient();

  void set_announce_port(int port) { announce_port_ = port; }
  int announce_port() const { return announce_port_; }

  // Listens for the next announcement; false when the port cannot be bound
  // (or the engine is being destroyed).
  bool StartListen();
  // Opens a session with the teacher's server; false without a socket (or
  // while the engine is being destroyed).
  bool Connect(const std::string& address, int port);
  // Closes the sockets and stops the threads (the send thread ends by itself
  // when Close runs on it).
  void Close();

 private:
  static unsigned __stdcall BoardcastRecvThread(void* self);
  static unsigned __stdcall SendThread(void* self);
  static unsigned __stdcall RecvThread(void* self);
  static unsigned __stdcall HearbeatThread(void* self);

  void ListenLoop(SOCKET socket);
  void SendLoop();
  void ReceiveLoop(SOCKET socket);
  void HeartbeatLoop();
  void sendAck(int32_t ackid);
  // Closes the session socket and ends the receive and heartbeat threads,
  // and the send thread too unless it is the caller.
  void EndSession();
  SOCKET session_socket();
  UdpPacket NewPacket(int32_t cmd, bool with_sequence);
  int32_t Next(pthread_mutex_t& mutex, int32_t& counter);
  void Pause(HANDLE stop, int ms);
  HANDLE StartThread(unsigned(__stdcall* entry)(void*));
  static void Join(HANDLE& thread);

  ClientLogic* const logic_;
  const Timing timing_;
  std::atomic<int> announce_port_;
  std::string session_id_;
  WSADATA winsock_ = {};
  bool winsock_started_ = false;

  pthread_mutex_t sockets_mutex_;  // the two sockets and the server address
  SOCKET announce_socket_ = INVALID_SOCKET;
  SOCKET session_socket_ = INVALID_SOCKET;
  sockaddr_in server_ = {};

  PendingPackets pending_;
  std::set<int32_t> received_;  // receive thread only
  pthread_mutex_t packet_counter_mutex_;
  pthread_mutex_t sequence_counter_mutex_;
  int32_t packet_counter_ = 0;
  int32_t sequence_counter_ = 0;

  std::mutex threads_mutex_;  // the handles below: threads start each other
  HANDLE listen_thread_ = nullptr;
  HANDLE send_thread_ = nullptr;
  HANDLE recv_thread_ = nullptr;
  HANDLE heartbeat_thread_ = nullptr;
  HANDLE stop_session_ = nullptr;    // manual-reset: ends send and heartbeat waits
  std::atomic<bool> stop_listen_{false};
  std::atomic<bool> stop_send_{false};
  std::atomic<bool> stop_recv_{false};
  std::atomic<bool> stop_heartbeat_flag_{false};
  std::atomic<bool> closing_{false};  // set by the destructor: nothing starts any more
};

}  // namespace ZnLib

#endif  // GUARDIAN_UDP_CLIENT_H_
