#ifndef SRC_CLASSROOM_UDP_SERVER_H_
#define SRC_CLASSROOM_UDP_SERVER_H_

#include <winsock2.h>
#include <windows.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "src/classroom/client_session.h"
#include "src/classroom/server_logic.h"
#include "src/classroom/udp_announce_info.h"
#include "src/classroom/udp_packet.h"

namespace ZnLib {

// The teacher's side of the classroom datagram protocol: announces the
// machine every second to the clients' port P and to P+1 (where teacher
// clients hear each other), keeps client sessions with acknowledgements,
// and drops sessions that fall silent.
//
// Threads: one receive thread per local IPv4 address, plus announce,
// monitor (P+1), activity check, processing and sending.
// The protocol's timing and the engine's limits; tests shorten the times.
struct UdpServerTiming {
  int announce_interval_ms = 1000;
  int check_interval_ms = 3000;
  int idle_limit_ms = 10000;  // a session silent for longer is dropped
  int send_interval_ms = 100;
  int monitor_pause_ms = 100;
  // Every receive gives up after this long, so the receive threads see a
  // stop without relying on a closed socket to wake them; it bounds Stop.
  int receive_timeout_ms = 250;
  // At most this many sessions at once. Any host on the network can open
  // one with a fresh id, so while the map is full new ids are refused: the
  // students already connected keep their sessions, and a flood's sessions
  // fall silent and go after the idle limit like any other.
  size_t max_sessions = 512;
  // At most this many of them from one source address: a classroom has one
  // student per machine, so one host's flood of fresh ids cannot fill the
  // map and keep out the students who connect or reconnect meanwhile.
  size_t max_sessions_per_address = 4;
};

class UdpServer {
 public:
  using Timing = UdpServerTiming;

  UdpServer(std::vector<std::string> addresses, int port, const UdpAnnounceInfo& info,
            ServerLogic* logic, const Timing& timing = Timing());
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;
  ~UdpServer();

  // Starts the five engine threads; starts none when P+1 cannot be bound.
  void Start();
  // One receive thread per local address.
  void StartRecvThreads();
  // Stops every thread and frees all sessions and queued datagrams. Every
  // thread notices within the receive time-out, so Stop returns within about
  // that plus the end of a callback that is running.
  void Stop();

  size_t SessionCount();

  ServerLogic* logic() const { return logic_; }

 private:
  struct Received {
    SOCKET socket;
    UdpPacket packet;
    sockaddr_in from;
  };

  static unsigned __stdcall RecvPacketThread(void* self);
  static unsigned __stdcall BoardcastThread(void* self);
  static unsigned __stdcall BoardcastMonitorThread(void* self);
  static unsigned __stdcall CheckActiveThread(void* self);
  static unsigned __stdcall DataProcessThread(void* self);
  static unsigned __stdcall SendPacketThread(void* self);

  void ReceiveLoop();
  void AnnounceLoop();
  void MonitorLoop();
  void CheckLoop();
  void ProcessLoop();
  void SendLoop();
  void Process(const Received& record);
  int32_t NextCounter(pthread_mutex_t& mutex, int32_t& counter);
  // Sleeps `ms` or until Stop, whichever comes first.
  void Pause(int ms);
  HANDLE StartThread(unsigned(__stdcall* entry)(void*));

  ServerLogic* const logic_;
  const Timing timing_;
  const std::vector<std::string> addresses_;
  size_t next_address_ = 0;
  const int port_;
  const UdpAnnounceInfo info_;
  sockaddr_in clients_target_ = {};
  sockaddr_in teachers_target_ = {};
  SOCKET monitor_socket_ = INVALID_SOCKET;
  bool winsock_started_ = false;

  std::map<std::string, ClientSession*> sessions_;
  std::deque<Received*> queue_;
  std::vector<SOCKET> sockets_;
  std::vector<HANDLE> recv_threads_;
  HANDLE announce_thread_ = nullptr;
  HANDLE monitor_thread_ = nullptr;
  HANDLE check_thread_ = nullptr;
  HANDLE process_thread_ = nullptr;
  HANDLE send_thread_ = nullptr;
  HANDLE stop_event_ = nullptr;

  size_t refused_sessions_ = 0;  // under the session-map mutex
  size_t refused_for_address_ = 0;  // likewise
  size_t foreign_datagrams_ = 0;  // likewise
  // Sessions opened from `address`; under the session-map mutex.
  size_t SessionsFrom(const in_addr& address) const;
  int32_t packet_counter_ = 0;
  int32_t sequence_counter_ = 0;
  pthread_mutex_t packet_counter_mutex_;
  pthread_mutex_t sequence_counter_mutex_;
  pthread_mutex_t sessions_mutex_;
  pthread_mutex_t queue_mutex_;
  pthread_mutex_t address_mutex_;
  pthread_mutex_t sockets_mutex_;
  pthread_cond_t queue_signal_;

  std::atomic<bool> stop_receive_{false};
  std::atomic<bool> stop_announce_{false};
  std::atomic<bool> stop_send_{false};
  std::atomic<bool> stop_process_{false};
  std::atomic<bool> stop_check_{false};
  std::atomic<bool> stop_monitor_{false};
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_UDP_SERVER_H_
