/*
 * Waits on a UDP port for a teacher's announcement, then holds a session with a teacher over a
 * second socket. A listening thread reports the first announcement and ends. Connect queues a
 * connect packet and starts a send and a receive thread, which share the pending packets: one
 * sends and resends them, the other marks them acknowledged. An acknowledged connect starts the
 * heartbeat thread, and a lost heartbeat ends the session. To stop a thread, its flag is set
 * first, then its socket is closed to wake it, and then it is joined.
 */
#include "guardian/udp_client.h"

#include <process.h>

#include <utility>

#include "src/classroom/client_session.h"

namespace ZnLib {

namespace {

// Unlocks on every way out of the scope, exceptions included.
class ScopedPthreadLock {
 public:
  explicit ScopedPthreadLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
  ~ScopedPthreadLock() { pthread_mutex_unlock(&mutex_); }
  ScopedPthreadLock(const ScopedPthreadLock&) = delete;
  ScopedPthreadLock& operator=(const ScopedPthreadLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

}  // namespace

// Starts no thread; that is left to StartListen and Connect. `logic` must outlive the client,
// because the threads call it until the destructor has joined them.
UdpClient::UdpClient(ClientLogic* logic, int announce_port, const std::string& session_id,
                     const Timing& timing)
    : logic_(logic), timing_(timing), announce_port_(announce_port), session_id_(session_id) {
  pthread_mutex_init(&sockets_mutex_, nullptr);
  pthread_mutex_init(&packet_counter_mutex_, nullptr);
  pthread_mutex_init(&sequence_counter_mutex_, nullptr);
  // Manual reset: one SetEvent wakes both the send and the heartbeat thread, and later pauses end
  // at once until Connect resets it.
  stop_session_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  winsock_started_ = WSAStartup(MAKEWORD(2, 2), &winsock_) == 0;
}

UdpClient::~UdpClient() {
  // From here on no callback starts a thread. The first Close also waits for
  // a send thread that ended the session itself and may have started
  // listening again from its callback before it saw the flag; the second
  // Close joins that listener.
  closing_ = true;
  Close();
  Close();
  // Cleanup comes after both Close calls because the joined threads were still using Winsock, the
  // event and the mutexes.
  if (winsock_started_) WSACleanup();
  CloseHandle(stop_session_);
  pthread_mutex_destroy(&sockets_mutex_);
  pthread_mutex_destroy(&packet_counter_mutex_);
  pthread_mutex_destroy(&sequence_counter_mutex_);
}

// The handle stays open until Join closes it. A failed start gives null, which Join skips.
HANDLE UdpClient::StartThread(unsigned(__stdcall* entry)(void*)) {
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, entry, this, 0, nullptr));
}

// A thread that gets here with its own handle only closes it, since waiting for itself would never
// end.
void UdpClient::Join(HANDLE& thread) {
  if (!thread) return;
  if (GetThreadId(thread) != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  thread = nullptr;
}

// Sleeps for `ms`, or less when `stop` is set, so ending a session need not wait out an interval.
void UdpClient::Pause(HANDLE stop, int ms) { WaitForSingleObject(stop, static_cast<DWORD>(ms)); }

int32_t UdpClient::Next(pthread_mutex_t& mutex, int32_t& counter) {
  ScopedPthreadLock lock(mutex);
  return ++counter;
}

// The two counters advance separately. If they stand at 4 and 2, a connect takes ackid 5 and stamp
// 3, and a heartbeat after it takes ackid 6 and stamp 0, leaving the sequence at 3.
UdpPacket UdpClient::NewPacket(int32_t cmd, bool with_sequence) {
  UdpPacket packet;
  packet.cmd = cmd;
  packet.ackid = Next(packet_counter_mutex_, packet_counter_);
  packet.stamp = with_sequence ? Next(sequence_counter_mutex_, sequence_counter_) : 0;
  packet.SetSessionId(session_id_);
  packet.extra1 = 0;
  packet.extra2 = 1;
  packet.extra3 = cmd == UDP_CMD_CONNECT ? 1 : 0;
  return packet;
}

// Takes sockets_mutex_ itself, so the caller must not already hold it.
SOCKET UdpClient::session_socket() {
  ScopedPthreadLock lock(sockets_mutex_);
  return session_socket_;
}

// Replaces a running listener. When the socket cannot be opened or bound it returns false, and the
// old listener is already gone.
bool UdpClient::StartListen() {
  if (closing_) return false;
  HANDLE previous;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // The handle is taken out under the lock but joined outside it: the old thread may be in a
    // callback that calls Connect, which needs the same lock.
    previous = std::exchange(listen_thread_, nullptr);
  }
  stop_listen_ = true;
  {
    ScopedPthreadLock lock(sockets_mutex_);
    if (announce_socket_ != INVALID_SOCKET) closesocket(announce_socket_);
    announce_socket_ = INVALID_SOCKET;
  }
  Join(previous);

  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return false;
  const char on = 1;
  setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  // The port is read afresh at each start, so a changed port takes effect with the next
  // StartListen.
  any.sin_port = htons(static_cast<u_short>(announce_port_.load()));
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    closesocket(socket);
    return false;
  }
  logic_->DebugLog("Bind info, ip=%s, port=%d)\n", "0.0.0.0", announce_port_.load());
  {
    ScopedPthreadLock lock(sockets_mutex_);
    // Stored before the thread starts, because the thread picks its socket up from here.
    announce_socket_ = socket;
  }
  // Cleared only after the old listener was joined; any sooner, that thread could miss the stop
  // and carry on.
  stop_listen_ = false;
  std::lock_guard<std::mutex> lock(threads_mutex_);
  listen_thread_ = StartThread(&UdpClient::BoardcastRecvThread);
  return listen_thread_ != nullptr;
}

unsigned __stdcall UdpClient::BoardcastRecvThread(void* self) {
  UdpClient* client = static_cast<UdpClient*>(self);
  SOCKET socket;
  {
    ScopedPthreadLock lock(client->sockets_mutex_);
    socket = client->announce_socket_;
  }
  client->logic_->Log("接收广播线程开始");
  // An exception leaving a thread function would end the process, so one thrown in the loop or in
  // a callback ends just this thread.
  try {
    client->ListenLoop(socket);
  } catch (...) {
  }
  client->logic_->Log("接收广播线程结束");
  return 0;
}

void UdpClient::ListenLoop(SOCKET socket) {
  std::set<int32_t> seen;
  char buffer[kUdpPacketSize];
  while (!stop_listen_) {
    sockaddr_in from = {};
    int length = sizeof(from);
    int received = recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                            &length);
    // A socket closed to stop the thread also makes recvfrom fail; checking the flag first keeps a
    // normal stop out of the error log.
    if (stop_listen_) return;
    if (received == SOCKET_ERROR) {
      logic_->Log("接收广播 error(recvlen=%d,errcode=%d)", -1, WSAGetLastError());
      Sleep(10);
      continue;
    }
    UdpPacket packet = UdpPacket::FromDatagram(buffer, static_cast<size_t>(received));
    if (packet.cmd != UDP_CMD_BOARDCAST || !seen.insert(packet.ackid).second) continue;
    // One announcement is enough: stop listening so the port is free for
    // the next StartListen.
    {
      ScopedPthreadLock lock(sockets_mutex_);
      // StartListen or Close may have closed this socket already, and it must not be closed twice.
      if (announce_socket_ == socket) {
        closesocket(announce_socket_);
        announce_socket_ = INVALID_SOCKET;
      }
    }
    // Called with the lock released and the port free, so the callback can connect or listen
    // again.
    logic_->BoardcastCallback(Ipv4Text(from.sin_addr).c_str(), ntohs(from.sin_port),
                              packet.Payload().c_str());
    return;
  }
}

// True means that both threads started, not that the teacher answered; that is told later by
// BindSuccessCallback or BindErrorCallback.
bool UdpClient::Connect(const std::string& address, int port) {
  if (closing_) return false;
  EndSession();
  SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (socket == INVALID_SOCKET) return false;
  {
    ScopedPthreadLock lock(sockets_mutex_);
    session_socket_ = socket;
    server_ = sockaddr_in();
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<u_short>(port));
    server_.sin_addr.s_addr = inet_addr(address.c_str());
  }
  pending_.Clear();
  // The receive thread uses this set without a lock, so it is cleared only now that EndSession has
  // joined the old one. Ids left over would make a new teacher's packets look like duplicates.
  received_.clear();
  stop_send_ = stop_recv_ = stop_heartbeat_flag_ = false;
  ResetEvent(stop_session_);
  // Queued before the send thread starts, so its first pass already finds the connect packet.
  pending_.Queue(NewPacket(UDP_CMD_CONNECT, true), UdpMonotonicMilliseconds());

  std::lock_guard<std::mutex> lock(threads_mutex_);
  send_thread_ = StartThread(&UdpClient::SendThread);
  recv_thread_ = StartThread(&UdpClient::RecvThread);
  return send_thread_ != nullptr && recv_thread_ != nullptr;
}

// May be called from the send thread itself, and again when no session is left: closed sockets and
// null handles are skipped.
void UdpClient::EndSession() {
  stop_send_ = stop_recv_ = stop_heartbeat_flag_ = true;
  SetEvent(stop_session_);
  {
    ScopedPthreadLock lock(sockets_mutex_);
    if (session_socket_ != INVALID_SOCKET) closesocket(session_socket_);
    session_socket_ = INVALID_SOCKET;
  }
  HANDLE send = nullptr;
  HANDLE recv;
  HANDLE heartbeat;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // The send thread ending the session itself keeps its handle: it still
    // runs its callback, and the next Connect or the destructor joins it.
    if (!send_thread_ || GetThreadId(send_thread_) != GetCurrentThreadId()) {
      send = std::exchange(send_thread_, nullptr);
    }
    recv = std::exchange(recv_thread_, nullptr);
    heartbeat = std::exchange(heartbeat_thread_, nullptr);
  }
  // Joined without threads_mutex_, which the send thread may need to start the heartbeat before it
  // can end.
  Join(recv);
  Join(heartbeat);
  Join(send);
}

void UdpClient::Close() {
  stop_listen_ = true;
  {
    ScopedPthreadLock lock(sockets_mutex_);
    if (announce_socket_ != INVALID_SOCKET) closesocket(announce_socket_);
    announce_socket_ = INVALID_SOCKET;
  }
  HANDLE listen;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    listen = std::exchange(listen_thread_, nullptr);
  }
  // The listener goes first because its callback may open a session; once it is joined, EndSession
  // also ends that one.
  Join(listen);
  EndSession();
}

unsigned __stdcall UdpClient::SendThread(void* self) {
  UdpClient* client = static_cast<UdpClient*>(self);
  client->logic_->Log("发送线程结束开启");
  try {
    client->SendLoop();
  } catch (...) {
  }
  client->logic_->Log("发送线程结束");
  return 0;
}

// Runs until stopped or until a packet other than the connect is lost. BindSuccessCallback,
// BindErrorCallback and DisconnectCallback are all called on this thread.
void UdpClient::SendLoop() {
  while (!stop_send_) {
    SOCKET socket = session_socket();
    if (socket == INVALID_SOCKET) return;
    sockaddr_in server;
    {
      ScopedPthreadLock lock(sockets_mutex_);
      server = server_;
    }
    PendingPackets::PassResult result =
        pending_.RunPass(UdpMonotonicMilliseconds(), [&](const PendingPacket& entry, bool resend) {
          if (resend) {
            logic_->Log("resend:cnt[%d], ackid[%d], time_wait[%d]", entry.resend_count,
                        entry.packet.ackid, entry.wait_ms);
          } else {
            logic_->Log("send:cnt[%d], ackid[%d], cmd[%d]", entry.resend_count, entry.packet.ackid,
                        entry.packet.cmd);
          }
          sendto(socket, reinterpret_cast<const char*>(&entry.packet),
                 static_cast<int>(kUdpPacketSize), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof(server));
        });
    for (const UdpPacket& packet : result.acknowledged) {
      if (packet.cmd != UDP_CMD_CONNECT) continue;
      {
        std::lock_guard<std::mutex> lock(threads_mutex_);
        // A heartbeat thread that already exists is kept, so a session does not get two.
        if (!heartbeat_thread_) heartbeat_thread_ = StartThread(&UdpClient::HearbeatThread);
      }
      logic_->BindSuccessCallback(Ipv4Text(server.sin_addr).c_str(), ntohs(server.sin_port));
    }
    if (result.lost) {
      logic_->Log("丢包[%d]", result.lost_packet.ackid);
      if (result.lost_packet.cmd == UDP_CMD_CONNECT) {
        // An unanswered connect is only reported; the loop keeps running until the session is
        // ended.
        logic_->BindErrorCallback();
      } else {
        logic_->Log("disconnect()...\n");
        // Everything is closed before the callback, which may start listening again. The loop must
        // return right after it, since the next Connect waits for this thread before it resets the
        // session.
        Close();
        logic_->DisconnectCallback();
        return;
      }
    }
    Pause(stop_session_, timing_.send_interval_ms);
  }
}

unsigned __stdcall UdpClient::RecvThread(void* self) {
  UdpClient* client = static_cast<UdpClient*>(self);
  SOCKET socket = client->session_socket();
  client->logic_->Log("接收线程开启");
  try {
    if (socket != INVALID_SOCKET) client->ReceiveLoop(socket);
  } catch (...) {
  }
  client->logic_->Log("接收线程结束");
  return 0;
}

void UdpClient::ReceiveLoop(SOCKET socket) {
  char buffer[kUdpPacketSize];
  while (!stop_recv_) {
    sockaddr_in from = {};
    int length = sizeof(from);
    int received = recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                            &length);
    if (stop_recv_) return;
    if (received == SOCKET_ERROR) {
      logic_->Log("接收数据包 error(recvlen=%d,errcode=%d)", -1, WSAGetLastError());
      // Keeps a failing recvfrom from spinning, for instance before the first sendto has given
      // this unbound socket a port.
      Sleep(10);
      continue;
    }
    UdpPacket packet = UdpPacket::FromDatagram(buffer, static_cast<size_t>(received));
    if (packet.cmd <= 0 || packet.cmd == UDP_CMD_BOARDCAST) continue;
    // A message already taken is acknowledged again, as the first acknowledgement may have been
    // lost, but is not delivered a second time.
    if (!received_.insert(packet.ackid).second) {
      logic_->Log("重复包 cmd:%d, ackid:%d", packet.cmd, packet.ackid);
      sendAck(packet.ackid);
      continue;
    }
    // Sent before the callback, so a slow one does not delay it. Acknowledgements are not
    // themselves acknowledged on first receipt, or the two sides could answer each other
    // endlessly.
    if (packet.cmd != UDP_CMD_ACK) sendAck(packet.ackid);
    if (packet.cmd == UDP_CMD_ACK) {
      // The send thread finds the mark in its next pass and acts on it there.
      pending_.MarkAcknowledged(packet.ackid);
    } else if (packet.cmd == UDP_CMD_MESSAGE) {
      logic_->MessageCallback(packet.ackid, packet.cmd, packet.Payload().c_str());
    }
  }
}

unsigned __stdcall UdpClient::HearbeatThread(void* self) {
  UdpClient* client = static_cast<UdpClient*>(self);
  client->logic_->Log("HearbeatThread start");
  try {
    client->HeartbeatLoop();
  } catch (...) {
  }
  client->logic_->Log("心跳线程结束");
  return 0;
}

// Pauses first: at an interval of 300 ms the heartbeats are queued about 300, 600 and 900 ms after
// the thread starts. The flag is checked again because the end of the session cuts the pause
// short.
void UdpClient::HeartbeatLoop() {
  while (!stop_heartbeat_flag_) {
    Pause(stop_session_, timing_.heartbeat_interval_ms);
    if (stop_heartbeat_flag_) return;
    pending_.Queue(NewPacket(UDP_CMD_HEARTBEAT, false), 0);
  }
}

// Repeats the received ackid instead of drawing a new one and bypasses the pending packets, so an
// acknowledgement is never resent on its own.
void UdpClient::sendAck(int32_t ackid) {
  UdpPacket ack;
  ack.cmd = UDP_CMD_ACK;
  ack.ackid = ackid;
  ack.stamp = UdpWallSeconds();
  ack.SetSessionId(session_id_);
  SOCKET socket;
  sockaddr_in server;
  {
    ScopedPthreadLock lock(sockets_mutex_);
    // Socket and address are copied under one lock so that they belong to the same session. After
    // EndSession the socket is invalid, sendto fails, and the log shows a length of -1.
    socket = session_socket_;
    server = server_;
  }
  int sent = sendto(socket, reinterpret_cast<const char*>(&ack), static_cast<int>(kUdpAckSize), 0,
                    reinterpret_cast<const sockaddr*>(&server), sizeof(server));
  logic_->Log("sendAck(sendlen=%d,ip=%s,port=%d)", sent, Ipv4Text(server.sin_addr).c_str(),
              ntohs(server.sin_port));
}

}  // namespace ZnLib
