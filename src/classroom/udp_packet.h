#ifndef SRC_CLASSROOM_UDP_PACKET_H_
#define SRC_CLASSROOM_UDP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZnLib {

// Command ids of the classroom datagram protocol. Classroom clients know
// these numbers; they never change.
enum UdpCommand : int32_t {
  UDP_CMD_BOARDCAST = 1000,
  UDP_CMD_HEARTBEAT = 1002,
  UDP_CMD_ACK = 1003,
  UDP_CMD_CONNECT = 1004,
  UDP_CMD_MESSAGE = 1005,
  UDP_CMD_LOGIN = 1006,
};

constexpr size_t kUdpPacketSize = 1400;
constexpr size_t kUdpAckSize = 24;  // an acknowledgement travels as the header's first 24 bytes
constexpr size_t kUdpHeaderSize = 36;
constexpr size_t kUdpPayloadSize = kUdpPacketSize - kUdpHeaderSize;
constexpr size_t kUdpSessionIdSize = 12;

// One datagram as it travels: little-endian 32-bit fields (the machine's
// order; no network byte order is applied) and a NUL-terminated payload.
#pragma pack(push, 1)
struct UdpPacket {
  int32_t cmd;
  int32_t ackid;
  int32_t stamp;
  char session_id[kUdpSessionIdSize];  // no terminator when all 12 bytes are used
  int32_t extra1;
  int32_t extra2;
  int32_t extra3;
  char payload[kUdpPayloadSize];

  // A zeroed packet: the bytes behind the payload's terminator stay zero.
  UdpPacket();

  // Up to 12 bytes of `id`, the rest NUL.
  void SetSessionId(const std::string& id);
  // The id up to its first NUL, at most 12 characters.
  std::string SessionId() const;
  // Cut to 1363 characters so the terminator always fits.
  void SetPayload(const std::string& text);
  // The payload up to its terminator; never reads past the packet.
  std::string Payload() const;

  // A received datagram of `length` bytes. Short datagrams are zero-filled
  // and anything beyond 1400 bytes is dropped, so a payload without a NUL
  // still ends inside the packet.
  static UdpPacket FromDatagram(const char* data, size_t length);
};
#pragma pack(pop)

static_assert(sizeof(UdpPacket) == kUdpPacketSize, "the datagram layout is fixed");
static_assert(offsetof(UdpPacket, session_id) == 12, "the datagram layout is fixed");
static_assert(offsetof(UdpPacket, extra1) == 24, "the datagram layout is fixed");
static_assert(offsetof(UdpPacket, payload) == kUdpHeaderSize, "the datagram layout is fixed");

// The protocol's clocks: whole seconds and milliseconds from 1970-01-01 of
// the local wall time. Only the wire's `stamp` uses them; time-outs run on
// the monotonic clock so that a clock change cannot drop every session.
int32_t UdpWallSeconds();
int64_t UdpWallMilliseconds();
// Milliseconds since an arbitrary start; never goes backwards.
int64_t UdpMonotonicMilliseconds();

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_UDP_PACKET_H_
