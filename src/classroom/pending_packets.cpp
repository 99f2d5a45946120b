/*
 * Keeps outgoing packets by ackid, under one mutex, until they are acknowledged or given up. Queue
 * only stores; the sending happens in RunPass, which has to be called again and again with the
 * current time and sends through a callback. An acknowledgement either erases its entry or marks
 * it for the next pass.
 */
#include "src/classroom/pending_packets.h"

namespace ZnLib {

void PendingPackets::Queue(const UdpPacket& packet, int64_t last_send_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  PendingPacket& entry = packets_[packet.ackid];
  entry = PendingPacket();
  entry.packet = packet;
  entry.last_send_ms = last_send_ms;
}

bool PendingPackets::Remove(int32_t ackid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.erase(ackid) != 0;
}

bool PendingPackets::MarkAcknowledged(int32_t ackid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = packets_.find(ackid);
  if (it == packets_.end()) return false;
  it->second.last_send_ms = kAcknowledged;
  return true;
}

size_t PendingPackets::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

void PendingPackets::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
}

PendingPackets::PassResult PendingPackets::RunPass(int64_t now_ms, const SendFunction& send) {
  PassResult result;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = packets_.begin(); it != packets_.end();) {
    PendingPacket& entry = it->second;
    if (entry.last_send_ms == kAcknowledged) {
      result.acknowledged.push_back(entry.packet);
      it = packets_.erase(it);
      continue;
    }
    if (entry.resend_count >= kMaxResends) {
      result.lost = true;
      result.lost_packet = entry.packet;
      packets_.erase(it);
      break;
    }
    if (entry.wait_ms == 0) {
      // The mutex is held during the callback, so the callback must not call into this object.
      send(entry, false);
      entry.wait_ms = kWaitStepMs;
    } else if (now_ms - entry.last_send_ms >= entry.wait_ms) {
      // wait_ms grows with each resend: after a resend at 1100 with the wait now 400, the next is
      // due at 1500.
      send(entry, true);
      entry.wait_ms += kWaitStepMs;
      entry.resend_count += 1;
      entry.last_send_ms = now_ms;
    }
    ++it;
  }
  return result;
}

}  // namespace ZnLib
