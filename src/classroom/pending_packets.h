#ifndef SRC_CLASSROOM_PENDING_PACKETS_H_
#define SRC_CLASSROOM_PENDING_PACKETS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "src/classroom/udp_packet.h"

namespace ZnLib {

// A reliable packet waiting for its acknowledgement.
struct PendingPacket {
  int64_t last_send_ms = 0;  // kAcknowledged once the acknowledgement arrived (client side)
  int32_t resend_count = 0;
  int32_t wait_ms = 0;       // 0 until the first send
  UdpPacket packet;
};

// The sender's map of unacknowledged packets, keyed by ackid, and the send
// pass that sends, resends and gives them up: a packet is sent once and
// resent at most five times, after waits of 200, 400, 600, 800 and 1000 ms.
class PendingPackets {
 public:
  static constexpr int64_t kAcknowledged = -1;  // all ones
  static constexpr int32_t kMaxResends = 5;
  static constexpr int32_t kWaitStepMs = 200;

  // What one pass saw. `lost` holds the packet given up (the pass ends there).
  struct PassResult {
    std::vector<UdpPacket> acknowledged;
    bool lost = false;
    UdpPacket lost_packet;
  };
  // Called for every packet sent in a pass; `resend` is false for the first send.
  using SendFunction = std::function<void(const PendingPacket& entry, bool resend)>;

  PendingPackets() = default;
  PendingPackets(const PendingPackets&) = delete;
  PendingPackets& operator=(const PendingPackets&) = delete;

  void Queue(const UdpPacket& packet, int64_t last_send_ms);
  // The server drops an acknowledged packet at once; false when unknown.
  bool Remove(int32_t ackid);
  // The client marks it and lets the next pass report it.
  bool MarkAcknowledged(int32_t ackid);
  size_t size() const;
  void Clear();

  PassResult RunPass(int64_t now_ms, const SendFunction& send);

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, PendingPacket> packets_;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_PENDING_PACKETS_H_
