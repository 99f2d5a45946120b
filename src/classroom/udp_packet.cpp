/*
 * Fills and reads the fixed-size datagram in place and supplies the clocks. The setters clear a
 * text field before copying, so nothing of a longer earlier value stays behind, and the getters
 * look for a NUL only within the field. Received bytes are laid over a zeroed packet.
 */
#include "src/classroom/udp_packet.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace ZnLib {

// Clearing the object bytewise works only while every member is plain data; a std::string or a
// virtual method here would be destroyed by it.
UdpPacket::UdpPacket() { std::memset(this, 0, sizeof(*this)); }

void UdpPacket::SetSessionId(const std::string& id) {
  std::memset(session_id, 0, sizeof(session_id));
  std::memcpy(session_id, id.data(), std::min(id.size(), sizeof(session_id)));
}

std::string UdpPacket::SessionId() const {
  const char* end = static_cast<const char*>(std::memchr(session_id, 0, sizeof(session_id)));
  return std::string(session_id, end ? end : session_id + sizeof(session_id));
}

void UdpPacket::SetPayload(const std::string& text) {
  std::memset(payload, 0, sizeof(payload));
  // The last byte is left out of the copy and keeps the zero just written, which is the terminator
  // of a cut text.
  std::memcpy(payload, text.data(), std::min(text.size(), sizeof(payload) - 1));
}

std::string UdpPacket::Payload() const {
  const char* end = static_cast<const char*>(std::memchr(payload, 0, sizeof(payload)));
  return std::string(payload, end ? end : payload + sizeof(payload));
}

UdpPacket UdpPacket::FromDatagram(const char* data, size_t length) {
  UdpPacket packet;
  if (data != nullptr) std::memcpy(&packet, data, std::min(length, sizeof(packet)));
  return packet;
}

namespace {

// Seconds from 1970-01-01 00:00 to the current local time, and its millisecond.
void LocalWallClock(int64_t& seconds, int& millisecond) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  FILETIME as_file_time;
  SystemTimeToFileTime(&local, &as_file_time);
  ULARGE_INTEGER ticks;
  ticks.LowPart = as_file_time.dwLowDateTime;
  ticks.HighPart = as_file_time.dwHighDateTime;
  constexpr uint64_t kEpochTicks = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  // No time zone is applied on the way, so the count follows the local clock: 08:00 on 1970-01-01
  // gives 28800 in every zone.
  seconds = static_cast<int64_t>((ticks.QuadPart - kEpochTicks) / 10000000ULL);
  millisecond = local.wMilliseconds;
}

}  // namespace

int32_t UdpWallSeconds() {
  int64_t seconds;
  int millisecond;
  LocalWallClock(seconds, millisecond);
  return static_cast<int32_t>(seconds);
}

int64_t UdpWallMilliseconds() {
  int64_t seconds;
  int millisecond;
  LocalWallClock(seconds, millisecond);
  return seconds * 1000 + millisecond;
}

int64_t UdpMonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }

}  // namespace ZnLib
