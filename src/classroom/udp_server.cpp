/*
 * Runs a classroom server over UDP: it broadcasts an announcement, takes datagrams from clients
 * and turns them into sessions and ServerLogic callbacks. Receive threads put datagrams on a
 * bounded queue; a single processing thread takes them off, matches them to a session by id,
 * acknowledges them and reports new ones. The announcements leave through the receive threads' own
 * sockets, so a client can answer to the source address it sees. The processing, checking and
 * sending loops share the session map under one mutex, which is also held during session
 * callbacks. Stop raises the flags, wakes and joins the threads, and only then closes sockets and
 * frees sessions and queued records.
 */
#include "src/classroom/udp_server.h"

#include <process.h>

#include <cstring>
#include <utility>

namespace ZnLib {

namespace {

// While nothing processes the queue (the engine failed to start) the receive
// threads still run; this keeps their backlog bounded.
constexpr size_t kMaxQueuedDatagrams = 4096;

// Holds a mutex for the length of a scope, so the early returns, `continue`s and exceptions in the
// loops below cannot leave it locked.
class ScopedPthreadLock {
 public:
  explicit ScopedPthreadLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~ScopedPthreadLock() { pthread_mutex_unlock(&mutex_); }
  ScopedPthreadLock(const ScopedPthreadLock&) = delete;
  ScopedPthreadLock& operator=(const ScopedPthreadLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

sockaddr_in BroadcastTarget(int port) {
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<u_short>(port));
  target.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return target;
}

// Without this option Winsock refuses a sendto to the broadcast address.
void EnableBroadcast(SOCKET socket) {
  const char on = 1;
  setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

// Winsock expects this time-out as a DWORD of milliseconds, not as a timeval. When it runs out,
// recvfrom fails with WSAETIMEDOUT, which the loops treat as a chance to check their stop flag.
void SetReceiveTimeout(SOCKET socket, int ms) {
  const DWORD timeout = static_cast<DWORD>(ms);
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
             sizeof(timeout));
}

// Runs one engine loop; nothing may leave a thread's entry.
template <typename Loop>
unsigned RunGuarded(UdpServer* server, const char* name, Loop loop) {
  server->logic()->Log("%s start", name);
  try {
    loop();
  } catch (...) {
    // The loop is not started again: this thread ends while the others carry on without it.
    server->logic()->Log("%s failed", name);
  }
  server->logic()->Log("%s stop", name);
  return 0;
}

}  // namespace

UdpServer::UdpServer(std::vector<std::string> addresses, int port, const UdpAnnounceInfo& info,
                     ServerLogic* logic, const Timing& timing)
    : logic_(logic),
      timing_(timing),
      addresses_(std::move(addresses)),
      port_(port),
      info_(info) {
  for (pthread_mutex_t* mutex : {&packet_counter_mutex_, &sequence_counter_mutex_,
                                 &sessions_mutex_, &queue_mutex_, &address_mutex_,
                                 &sockets_mutex_}) {
    pthread_mutex_init(mutex, nullptr);
  }
  pthread_cond_init(&queue_signal_, nullptr);
  // Manual reset and initially unset: once Stop sets it, it stays set and ends the Pause of every
  // thread, not just one. Nothing resets it or the stop flags, so an object serves for one run.
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Stop has to come first, because running threads still use the mutexes, the condition and the
// event destroyed below. It may already have been called: the second time it finds null handles
// and empty containers.
UdpServer::~UdpServer() {
  Stop();
  if (winsock_started_) WSACleanup();
  CloseHandle(stop_event_);
  pthread_cond_destroy(&queue_signal_);
  for (pthread_mutex_t* mutex : {&packet_counter_mutex_, &sequence_counter_mutex_,
                                 &sessions_mutex_, &queue_mutex_, &address_mutex_,
                                 &sockets_mutex_}) {
    pthread_mutex_destroy(mutex);
  }
}

// _beginthreadex returns 0 on failure, which becomes a null handle that Stop skips. On success the
// handle is ours until Stop closes it.
HANDLE UdpServer::StartThread(unsigned(__stdcall* entry)(void*)) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, entry, this, 0, nullptr));
}

void UdpServer::Start() {
  WSADATA data;
  // Start and StartRecvThreads both need Winsock; the flag lets the first of them start it once,
  // matching the single WSACleanup in the destructor.
  if (!winsock_started_ && WSAStartup(MAKEWORD(2, 2), &data) == 0) winsock_started_ = true;
  clients_target_ = BroadcastTarget(port_);
  teachers_target_ = BroadcastTarget(port_ + 1);
  logic_->Log("Boardcast port:%d", port_);
  logic_->Log("Boardcast monitor send port:%d", port_ + 1);
  logic_->Log("Boardcast monitor recv port:%d", port_ + 1);

  monitor_socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (monitor_socket_ == INVALID_SOCKET) return;
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<u_short>(port_ + 1));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(monitor_socket_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    closesocket(monitor_socket_);
    // Marks the socket as gone, so that Stop does not close the same handle again.
    monitor_socket_ = INVALID_SOCKET;
    return;
  }
  logic_->DebugLog("Bind info, ip=%s, port=%d)\n", "0.0.0.0", port_ + 1);
  EnableBroadcast(monitor_socket_);
  SetReceiveTimeout(monitor_socket_, timing_.receive_timeout_ms);

  // The threads come last because they read the targets and the monitor socket without a lock;
  // those must be final by now.
  announce_thread_ = StartThread(&UdpServer::BoardcastThread);
  monitor_thread_ = StartThread(&UdpServer::BoardcastMonitorThread);
  check_thread_ = StartThread(&UdpServer::CheckActiveThread);
  process_thread_ = StartThread(&UdpServer::DataProcessThread);
  send_thread_ = StartThread(&UdpServer::SendPacketThread);
}

void UdpServer::StartRecvThreads() {
  WSADATA data;
  if (!winsock_started_ && WSAStartup(MAKEWORD(2, 2), &data) == 0) winsock_started_ = true;
  // The index only counts threads. Each thread claims its own address in ReceiveLoop, so it does
  // not matter which one runs first.
  for (size_t i = 0; i < addresses_.size(); ++i) {
    HANDLE thread = StartThread(&UdpServer::RecvPacketThread);
    if (thread) recv_threads_.push_back(thread);
  }
}

// Must not be called from a ServerLogic callback: those run on engine threads, and the join would
// wait for the very thread it runs on.
void UdpServer::Stop() {
  stop_receive_ = stop_announce_ = stop_send_ = true;
  stop_process_ = stop_check_ = stop_monitor_ = true;
  SetEvent(stop_event_);
  {
    // The processing thread tests its flag under this mutex. Taking it here means that thread
    // either sees the flag or is already waiting when the broadcast comes; without the lock the
    // wake-up could fall between its test and its wait, and the join would hang.
    ScopedPthreadLock lock(queue_mutex_);
    pthread_cond_broadcast(&queue_signal_);
  }
  // Every thread wakes by itself: the receives time out, the others wait on
  // the stop event or the queue's condition. The sockets close only once no
  // thread uses them, so no receive runs on a handle that was closed (and
  // perhaps reused).
  auto join = [](HANDLE& thread) {
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  };
  for (HANDLE& thread : recv_threads_) join(thread);
  recv_threads_.clear();
  join(announce_thread_);
  join(check_thread_);
  join(process_thread_);
  join(send_thread_);
  join(monitor_thread_);
  {
    ScopedPthreadLock lock(sockets_mutex_);
    for (SOCKET socket : sockets_) closesocket(socket);
    sockets_.clear();
    if (monitor_socket_ != INVALID_SOCKET) closesocket(monitor_socket_);
    monitor_socket_ = INVALID_SOCKET;
  }

  {
    ScopedPthreadLock lock(sessions_mutex_);
    // Sessions still open at this point are freed without a DisconnectCallback.
    for (auto& entry : sessions_) delete entry.second;
    sessions_.clear();
  }
  ScopedPthreadLock lock(queue_mutex_);
  for (Received* record : queue_) delete record;
  queue_.clear();
}

// Not for use inside a session callback, which already runs with this non-recursive mutex held.
size_t UdpServer::SessionCount() {
  ScopedPthreadLock lock(sessions_mutex_);
  return sessions_.size();
}

// A value of -1 would become INFINITE and wait until Stop.
void UdpServer::Pause(int ms) { WaitForSingleObject(stop_event_, static_cast<DWORD>(ms)); }

// Increments first, so the first number handed out is 1.
int32_t UdpServer::NextCounter(pthread_mutex_t& mutex, int32_t& counter) {
  ScopedPthreadLock lock(mutex);
  return ++counter;
}

unsigned __stdcall UdpServer::RecvPacketThread(void* self) {
  UdpServer* server = static_cast<UdpServer*>(self);
  try {
    server->ReceiveLoop();
  } catch (...) {
    server->logic_->Log("RecvPacketThread failed");
  }
  return 0;
}

// Serves one local address: claims it, binds a socket to it, offers that socket to AnnounceLoop,
// then queues what arrives until Stop.
void UdpServer::ReceiveLoop() {
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) {
    logic_->Log("create socket failed!");
    return;
  }
  std::string address;
  {
    ScopedPthreadLock lock(address_mutex_);
    if (next_address_ < addresses_.size()) address = addresses_[next_address_++];
  }
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  // Port 0 lets the system pick a free port. Clients learn it from the source of an announcement.
  local.sin_port = 0;
  local.sin_addr.s_addr = inet_addr(address.c_str());
  // The address is empty when there was none left to claim.
  if (address.empty() || bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    logic_->Log("Boardcast bind socket failed! ip:%s, port:%d", address.c_str(), 0);
    closesocket(socket);
    return;
  }
  EnableBroadcast(socket);
  SetReceiveTimeout(socket, timing_.receive_timeout_ms);
  {
    // Stop closes what is in the list once this thread has ended; a socket
    // that arrives after that is closed here.
    ScopedPthreadLock lock(sockets_mutex_);
    if (stop_receive_) {
      closesocket(socket);
      return;
    }
    // From here on the announcements also go out through this socket, and Stop is the one to close
    // it.
    sockets_.push_back(socket);
  }
  logic_->Log("Boardcast bind info, ip:%s, port:%d", address.c_str(), 0);

  char buffer[kUdpPacketSize];
  while (!stop_receive_) {
    sockaddr_in from = {};
    int from_length = sizeof(from);
    int received = recvfrom(socket, buffer, sizeof(buffer), 0,
                            reinterpret_cast<sockaddr*>(&from), &from_length);
    if (stop_receive_) break;
    // Must be tested before the cast below, which would turn -1 into a huge length. A datagram
    // larger than the buffer also ends up here, as an error, and is dropped.
    if (received == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      // The time-out only lets the loop look at its stop flag.
      if (error != WSAETIMEDOUT) logic_->Log("接收数据包 error(recvlen=%d,errcode=%d)", -1, error);
      continue;
    }
    UdpPacket packet = UdpPacket::FromDatagram(buffer, static_cast<size_t>(received));
    // Announcements are left to MonitorLoop; the queue gets only other commands above zero.
    if (packet.cmd <= 0 || packet.cmd == UDP_CMD_BOARDCAST) continue;
    // The queue owns the record until ProcessLoop takes it out or Stop frees it. It carries the
    // socket so that a session opened from it gets the one its client wrote to.
    Received* record = new Received{socket, packet, from};
    ScopedPthreadLock lock(queue_mutex_);
    // When full, the newest datagram is dropped and the older ones keep their place.
    if (queue_.size() >= kMaxQueuedDatagrams) {
      delete record;
      continue;
    }
    queue_.push_back(record);
    pthread_cond_signal(&queue_signal_);
  }
}

unsigned __stdcall UdpServer::BoardcastThread(void* self) {
  UdpServer* server = static_cast<UdpServer*>(self);
  return RunGuarded(server, "BoardcastThread", [server] { server->AnnounceLoop(); });
}

void UdpServer::AnnounceLoop() {
  const std::string text = info_.ToText();
  while (!stop_announce_) {
    UdpPacket packet;
    packet.cmd = UDP_CMD_BOARDCAST;
    // One pair of numbers serves a whole round: with two sockets, four datagrams carry the same
    // ackid and stamp. The stamp is a running number here, whereas acknowledgements carry a time
    // in it.
    packet.ackid = NextCounter(packet_counter_mutex_, packet_counter_);
    packet.stamp = NextCounter(sequence_counter_mutex_, sequence_counter_);
    packet.extra1 = 0;
    packet.extra2 = 1;
    packet.extra3 = 1;
    packet.SetPayload(text);
    {
      // The list may still be empty in the first rounds; the counters advance all the same, so the
      // first announcement a client sees need not be number 1.
      ScopedPthreadLock lock(sockets_mutex_);
      for (SOCKET socket : sockets_) {
        if (stop_announce_) break;
        for (const sockaddr_in* target : {&clients_target_, &teachers_target_}) {
          // Sends the full fixed size however short the text is. A failed send is not retried,
          // since the next round follows after the interval.
          sendto(socket, reinterpret_cast<const char*>(&packet), static_cast<int>(kUdpPacketSize),
                 0, reinterpret_cast<const sockaddr*>(target), sizeof(*target));
        }
      }
    }
    Pause(timing_.announce_interval_ms);
  }
}

unsigned __stdcall UdpServer::BoardcastMonitorThread(void* self) {
  UdpServer* server = static_cast<UdpServer*>(self);
  return RunGuarded(server, "BoardcastMonitorThread", [server] { server->MonitorLoop(); });
}

// Reports announcements heard on the second port, this server's own among them.
void UdpServer::MonitorLoop() {
  SOCKET socket = monitor_socket_;
  char buffer[kUdpPacketSize];
  while (!stop_monitor_) {
    sockaddr_in from = {};
    int from_length = sizeof(from);
    int received = recvfrom(socket, buffer, sizeof(buffer), 0,
                            reinterpret_cast<sockaddr*>(&from), &from_length);
    if (stop_monitor_) break;
    if (received == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error != WSAETIMEDOUT) logic_->Log("接收广播 error(recvlen=%d,errcode=%d)", -1, error);
      continue;
    }
    UdpPacket packet = UdpPacket::FromDatagram(buffer, static_cast<size_t>(received));
    if (packet.cmd > 0) {
      if (packet.cmd == UDP_CMD_BOARDCAST) {
        logic_->MonitorCallback(Ipv4Text(from.sin_addr).c_str(), ntohs(from.sin_port),
                                packet.Payload().c_str());
      }
      // Limits the loop to about ten packets a second at the default 100 ms; others wait in the
      // socket's buffer meanwhile.
      Pause(timing_.monitor_pause_ms);
    }
  }
}

unsigned __stdcall UdpServer::CheckActiveThread(void* self) {
  UdpServer* server = static_cast<UdpServer*>(self);
  return RunGuarded(server, "CheckActiveThread", [server] { server->CheckLoop(); });
}

void UdpServer::CheckLoop() {
  while (!stop_check_) {
    {
      ScopedPthreadLock lock(sessions_mutex_);
      const int64_t now = UdpMonotonicMilliseconds();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        ClientSession* session = it->second;
        // Strictly greater: at the default limit 10000 ms of silence is kept and 10001 is not.
        // With a check every 3000 ms, a session goes roughly 10 to 13 seconds after its last
        // datagram.
        if (now - session->last_activity_ms() > timing_.idle_limit_ms) {
          logic_->Log("client disconnect %s", session->id().c_str());
          // Called before the delete, so the session is valid during the callback but not after
          // it. A session whose connect was never resent is reported here too, without an earlier
          // BindSuccessCallback.
          logic_->DisconnectCallback(session);
          delete session;
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    Pause(timing_.check_interval_ms);
  }
}

unsigned __stdcall UdpServer::DataProcessThread(void* self) {
  UdpServer* server = static_cast<UdpServer*>(self);
  return RunGuarded(server, "DataProcessThread", [server] { server->ProcessLoop(); });
}

void UdpServer::ProcessLoop() {
  while (true) {
    Received* record = nullptr;
    {
      // Released before Process runs, so receive threads can go on queueing while a callback takes
      // its time.
      ScopedPthreadLock lock(queue_mutex_);
      while (queue_.empty() && !stop_process_) pthread_cond_wait(&queue_signal_, &queue_mutex_);
      // Stopping wins over a queue that still has records; Stop frees those.
      if (stop_process_) return;
      record = queue_.front();
      queue_.pop_front();
    }
    Process(*record);
    delete record;
  }
}

// Compares the address without the port, so several sockets on one host count together.
size_t UdpServer::SessionsFrom(const in_addr& address) const {
  size_t count = 0;
  for (const auto& entry : sessions_) {
    if (entry.second->address().sin_addr.s_addr == address.s_addr) ++count;
  }
  return count;
}

void UdpServer::Process(const Received& record) {
  const UdpPacket& packet = record.packet;
  const std::string id = packet.SessionId();
  // Held to the end, callbacks included, so CheckLoop cannot delete the session in use. The price
  // is that a slow callback also holds up the checks and the sending.
  ScopedPthreadLock lock(sessions_mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    if (packet.cmd == UDP_CMD_CONNECT) {
      if (sessions_.size() >= timing_.max_sessions) {
        // Refused, not evicting: a flood of fresh ids must not push out the
        // students who are connected. The client retries and gets in once
        // silent sessions have gone.
        if (refused_sessions_++ % 1000 == 0) {
          logic_->DebugLog("UdpServer: %u sessions, new session refused [%s] (%u refused so far)",
                           static_cast<unsigned>(sessions_.size()), id.c_str(),
                           static_cast<unsigned>(refused_sessions_));
        }
        return;
      }
      // With the default of 4, an address that has four sessions is refused a fifth.
      if (SessionsFrom(record.from.sin_addr) >= timing_.max_sessions_per_address) {
        if (refused_for_address_++ % 1000 == 0) {
          logic_->DebugLog("UdpServer: %s has %u sessions, new session refused [%s] (%u refused "
                           "so far)",
                           Ipv4Text(record.from.sin_addr).c_str(),
                           static_cast<unsigned>(timing_.max_sessions_per_address), id.c_str(),
                           static_cast<unsigned>(refused_for_address_));
        }
        return;
      }
      // The first connect only opens the session; the client's resend of it
      // completes the connect.
      ClientSession* session = new ClientSession(id, record.from, record.socket, logic_);
      // This path returns before the update further down, so the idle time has to start here.
      session->set_last_activity_ms(UdpMonotonicMilliseconds());
      // The ackid is not marked as received. If connect 1 opens the session, its resend with ackid
      // 1 therefore still counts as new and reaches BindSuccessCallback; a third copy is only
      // acknowledged.
      sessions_[id] = session;
    } else {
      logic_->Log("服务端主动断开，客户端仍在发包[%s]", id.c_str());
    }
    return;
  }
  ClientSession* session = found->second;
  // A session belongs to the address and port its connect came from: a
  // datagram from anywhere else that carries its id (a forged or stale
  // sender) neither keeps it alive nor is acknowledged or reported.
  if (record.from.sin_addr.s_addr != session->address().sin_addr.s_addr ||
      record.from.sin_port != session->address().sin_port) {
    if (foreign_datagrams_++ % 1000 == 0) {
      logic_->DebugLog("UdpServer: a datagram for session [%s] came from %s:%d, not from its "
                       "client (%u so far)",
                       id.c_str(), Ipv4Text(record.from.sin_addr).c_str(),
                       static_cast<int>(ntohs(record.from.sin_port)),
                       static_cast<unsigned>(foreign_datagrams_));
    }
    return;
  }
  session->set_last_activity_ms(UdpMonotonicMilliseconds());
  // Comes before the duplicate test because a repeat may mean that the earlier acknowledgement was
  // lost. Acknowledgements get none themselves, or both sides could go on answering each other.
  if (packet.cmd != UDP_CMD_ACK) session->ReplyAck(packet.ackid, record.from);
  if (!session->MarkReceived(packet.ackid)) return;
  switch (packet.cmd) {
    case UDP_CMD_ACK:
      session->OnAck(packet.ackid);
      break;
    case UDP_CMD_CONNECT:
      logic_->Log("新用户连接, session_id:%s", id.c_str());
      logic_->BindSuccessCallback(session, Ipv4Text(record.from.sin_addr).c_str());
      break;
    case UDP_CMD_MESSAGE:
      // The payload text is a temporary that dies when the call returns, so a callback that needs
      // it later must copy it.
      logic_->MessageCallback(session, packet.ackid, packet.cmd, packet.Payload().c_str());
      break;
    case UDP_CMD_LOGIN:
      logic_->Log("用户登录");
      break;
    // Heartbeats end here: refreshing the activity time and acknowledging them, done above, is all
    // they need.
    default:
      break;
  }
}

unsigned __stdcall UdpServer::SendPacketThread(void* self) {
  UdpServer* server = static_cast<UdpServer*>(self);
  return RunGuarded(server, "SendPacketThread", [server] { server->SendLoop(); });
}

void UdpServer::SendLoop() {
  while (!stop_send_) {
    {
      ScopedPthreadLock lock(sessions_mutex_);
      // The lock keeps CheckLoop from deleting a session during its sendData, and keeps the map
      // unchanged under the iteration.
      for (auto& entry : sessions_) entry.second->sendData();
    }
    Pause(timing_.send_interval_ms);
  }
}

}  // namespace ZnLib
