/*
 * Pins down the datagram's byte layout, the limits of its text fields and the announcement's exact
 * text. The expected values are written out as bytes or literals instead of being computed by the
 * code under test, so a change to the wire form fails here. The packet tests go through both ways
 * in: the setters, and raw bytes as they would be received.
 */
#include "src/classroom/udp_packet.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "src/classroom/udp_announce_info.h"

namespace ZnLib {
namespace {

TEST(UdpPacketTest, FieldsSitWhereClassroomClientsReadThem) {
  UdpPacket packet;
  packet.cmd = UDP_CMD_CONNECT;
  packet.ackid = 0x01020304;
  packet.stamp = -2;
  packet.SetSessionId("abc");
  packet.extra2 = 1;
  packet.SetPayload("hi");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&packet);
  const unsigned char expected_header[] = {
      0xEC, 0x03, 0, 0,        // 1004, little-endian
      0x04, 0x03, 0x02, 0x01,  // ackid
      0xFE, 0xFF, 0xFF, 0xFF,  // stamp -2
      'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(expected_header, bytes, sizeof(expected_header)));
  EXPECT_EQ('h', bytes[36]);
  EXPECT_EQ('i', bytes[37]);
  // Everything behind "hi" must be zero, terminator included. ASSERT stops at the first wrong
  // byte, where EXPECT could report up to 1362 of them.
  for (size_t i = 38; i < kUdpPacketSize; ++i) ASSERT_EQ(0, bytes[i]) << i;
}

TEST(UdpPacketTest, SessionIdsUseAllTwelveBytesAndEndAtTheFirstNul) {
  UdpPacket packet;
  packet.SetSessionId("ABCDEFGHIJKLMNOP");
  EXPECT_EQ(0, std::memcmp(packet.session_id, "ABCDEFGHIJKL", 12));
  EXPECT_EQ("ABCDEFGHIJKL", packet.SessionId());
  EXPECT_EQ(0, packet.extra1) << "a full id has no terminator and leaves the next field alone";

  // Copied straight into the field because a std::string made from this literal would end at the
  // NUL. The bytes behind it must not show up in the id.
  std::memcpy(packet.session_id, "ab\0xyzuvwrst", 12);
  EXPECT_EQ("ab", packet.SessionId());
}

TEST(UdpPacketTest, PayloadIsCutSoItsTerminatorFits) {
  UdpPacket packet;
  packet.SetPayload(std::string(5000, 'x'));
  EXPECT_EQ(kUdpPayloadSize - 1, packet.Payload().size());
  EXPECT_EQ(0, packet.payload[kUdpPayloadSize - 1]);
}

TEST(UdpPacketTest, ReceivedDatagramsAreZeroFilledAndBounded) {
  // A full-size datagram without any NUL in its payload still reads to the
  // end of the packet and no further.
  std::string full(kUdpPacketSize + 50, 'y');
  int32_t cmd = UDP_CMD_MESSAGE;
  // Only the command is made readable; the other header fields and the whole payload stay 'y'.
  std::memcpy(&full[0], &cmd, sizeof(cmd));
  UdpPacket packet = UdpPacket::FromDatagram(full.data(), full.size());
  EXPECT_EQ(UDP_CMD_MESSAGE, packet.cmd);
  // 1364 characters, one more than SetPayload can store, since here no byte is taken by a
  // terminator.
  EXPECT_EQ(kUdpPayloadSize, packet.Payload().size());

  // A short one leaves the rest zero.
  const char shorter[6] = {0x03, 0x04, 0, 0, 7, 0};
  // The six bytes end in the middle of ackid: its low half comes from the datagram (7, 0), its
  // high half from the zeroed packet, which together give 7.
  packet = UdpPacket::FromDatagram(shorter, sizeof(shorter));
  EXPECT_EQ(0x0403, packet.cmd);
  EXPECT_EQ(7, packet.ackid);
  EXPECT_EQ("", packet.SessionId());
  EXPECT_EQ("", packet.Payload());
}

TEST(UdpAnnounceInfoTest, TextIsTheFlatQuotedList) {
  UdpAnnounceInfo info;
  info.server_version = "1.2.3.4";
  info.local_server_port = 9183;
  info.agent_req_port = 8080;
  info.agent_download_port = 8081;
  // A zero port must still be listed, as "0".
  info.agent_upload_port = 0;
  info.server_uuid = "1B4E28BA-2FA1-11d2-883F-0016D3CCA427";
  EXPECT_EQ(
      "\"server_version\":\"1.2.3.4\",\"local_server_port\":\"9183\","
      "\"agent_req_port\":\"8080\",\"agent_download_port\":\"8081\","
      "\"agent_upload_port\":\"0\",\"server_uuid\":\"1B4E28BA-2FA1-11d2-883F-0016D3CCA427\"",
      info.ToText());
}

}  // namespace
}  // namespace ZnLib
