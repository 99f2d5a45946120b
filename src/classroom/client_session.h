#ifndef SRC_CLASSROOM_CLIENT_SESSION_H_
#define SRC_CLASSROOM_CLIENT_SESSION_H_

#include <winsock2.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "src/classroom/pending_packets.h"

namespace ZnLib {

class ServerLogic;

// Dotted text of an IPv4 address.
std::string Ipv4Text(const in_addr& address);

// One classroom client's session on the teacher's UDP server, from its first
// connect until it falls silent or the server stops.
class ClientSession {
 public:
  ClientSession(const std::string& id, const sockaddr_in& address, SOCKET socket,
                ServerLogic* logic);
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const std::string& id() const { return id_; }
  const sockaddr_in& address() const { return address_; }
  SOCKET socket() const { return socket_; }
  int64_t last_activity_ms() const { return last_activity_ms_; }
  void set_last_activity_ms(int64_t ms) { last_activity_ms_ = ms; }
  PendingPackets& pending() { return pending_; }

  // Sends the 24-byte acknowledgement of `ackid` to `to` through the socket
  // on which the session's connect arrived.
  void ReplyAck(int32_t ackid, const sockaddr_in& to);
  // True when `ackid` was not taken in before.
  bool MarkReceived(int32_t ackid);
  void OnAck(int32_t ackid);
  // One send pass over the packets waiting for acknowledgement.
  void sendData();

 private:
  const std::string id_;
  const sockaddr_in address_;
  const SOCKET socket_;
  ServerLogic* const logic_;
  int64_t last_activity_ms_ = 0;
  std::mutex received_mutex_;
  std::set<int32_t> received_;
  PendingPackets pending_;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_CLIENT_SESSION_H_
