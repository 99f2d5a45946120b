/*
 * Handles the UDP traffic of one client session in both directions. Outgoing packets wait in
 * pending_: sendData sends those a pass selects, and OnAck removes one when its acknowledgement
 * comes. For incoming packets, MarkReceived tells new ids from repeated ones and ReplyAck sends
 * the answer. Logging goes through logic_, a plain pointer that must stay valid as long as the
 * session is used.
 */
#include "src/classroom/client_session.h"

#include "src/classroom/server_logic.h"

namespace ZnLib {

// An in_addr is in network order, so its bytes in memory already read left to right: C0 A8 01 05
// gives 192.168.1.5.
std::string Ipv4Text(const in_addr& address) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

ClientSession::ClientSession(const std::string& id, const sockaddr_in& address, SOCKET socket,
                             ServerLogic* logic)
    : id_(id), address_(address), socket_(socket), logic_(logic) {}

void ClientSession::ReplyAck(int32_t ackid, const sockaddr_in& to) {
  UdpPacket ack;
  ack.cmd = UDP_CMD_ACK;
  ack.ackid = ackid;
  ack.stamp = UdpWallSeconds();
  ack.SetSessionId(id_);
  sendto(socket_, reinterpret_cast<const char*>(&ack), static_cast<int>(kUdpAckSize), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

bool ClientSession::MarkReceived(int32_t ackid) {
  std::lock_guard<std::mutex> lock(received_mutex_);
  // The insertion is the test itself, under one lock: id 7 gives true the first time and false
  // after that, even with two threads asking at once.
  return received_.insert(ackid).second;
}

void ClientSession::OnAck(int32_t ackid) {
  if (pending_.Remove(ackid)) logic_->Log("收到确认包 ackid:%d", ackid);
}

void ClientSession::sendData() {
  const std::string address_text = Ipv4Text(address_.sin_addr);
  const int port = ntohs(address_.sin_port);
  PendingPackets::PassResult result =
      pending_.RunPass(UdpMonotonicMilliseconds(), [&](const PendingPacket& entry, bool resend) {
        if (resend) {
          logic_->Log("resend:cnt[%d], ackid[%d], time_wait[%d]", entry.resend_count,
                      entry.packet.ackid, entry.wait_ms);
        } else {
          logic_->Log("send:cnt[%d], ackid[%d], cmd[%d]", entry.resend_count, entry.packet.ackid,
                      entry.packet.cmd);
        }
        int sent = sendto(socket_, reinterpret_cast<const char*>(&entry.packet),
                          static_cast<int>(kUdpPacketSize), 0,
                          reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
        logic_->Log("sendData(id=%d,sendlen=%d,ip=%s,port=%d)", entry.packet.ackid, sent,
                    address_text.c_str(), port);
      });
  if (result.lost) logic_->Log("丢包[%d]", result.lost_packet.ackid);
}

}  // namespace ZnLib
