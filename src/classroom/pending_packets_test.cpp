/*
 * Drives the pending-packet map with made-up clock values, so no test sleeps. Each test queues
 * packets, runs passes at chosen times and records what the send callback was given. Together they
 * cover the resend schedule up to the loss, both ways to acknowledge, and the exact moment a wait
 * has passed.
 */
#include "src/classroom/pending_packets.h"

#include <vector>

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

UdpPacket Packet(int32_t ackid, int32_t cmd) {
  UdpPacket packet;
  packet.ackid = ackid;
  packet.cmd = cmd;
  return packet;
}

TEST(PendingPacketsTest, UnacknowledgedPacketIsSentSixTimesWithGrowingWaitsThenLost) {
  PendingPackets pending;
  pending.Queue(Packet(1, UDP_CMD_HEARTBEAT), 0);
  std::vector<int64_t> sends;
  int64_t now = 1000;
  bool lost = false;
  // Passes every 100 ms, as the server runs them.
  for (; now < 10000 && !lost; now += 100) {
    auto result = pending.RunPass(now, [&](const PendingPacket&, bool) { sends.push_back(now); });
    lost = result.lost;
    if (lost) {
      EXPECT_EQ(1, result.lost_packet.ackid);
    }
  }
  // The resend at 3900 brings resend_count to 5, so the pass at 4000 gives the packet up without
  // sending it.
  ASSERT_TRUE(lost);
  // The first send keeps last-send time 0, so the first resend follows at once.
  const std::vector<int64_t> expected = {1000, 1100, 1500, 2100, 2900, 3900};
  EXPECT_EQ(expected, sends);
  EXPECT_EQ(0u, pending.size());
}

TEST(PendingPacketsTest, AcknowledgementsEndResends) {
  PendingPackets pending;
  pending.Queue(Packet(1, UDP_CMD_CONNECT), 5000);
  pending.Queue(Packet(2, UDP_CMD_HEARTBEAT), 0);
  int sends = 0;
  auto count = [&](const PendingPacket&, bool) { ++sends; };
  pending.RunPass(5000, count);
  EXPECT_EQ(2, sends);

  // Server side: removed at once.
  EXPECT_TRUE(pending.Remove(2));
  EXPECT_FALSE(pending.Remove(2));
  // Client side: marked, and the next pass reports and drops it unsent.
  EXPECT_TRUE(pending.MarkAcknowledged(1));
  // Packet 1 was sent at 5000 with a wait of 200, so at 9000 only the mark keeps it from being
  // resent.
  auto result = pending.RunPass(9000, count);
  EXPECT_EQ(2, sends);
  ASSERT_EQ(1u, result.acknowledged.size());
  EXPECT_EQ(UDP_CMD_CONNECT, result.acknowledged[0].cmd);
  EXPECT_FALSE(result.lost);
  EXPECT_EQ(0u, pending.size());
}

TEST(PendingPacketsTest, OnePassResendsOnlyPacketsWhoseWaitPassed) {
  PendingPackets pending;
  pending.Queue(Packet(1, UDP_CMD_HEARTBEAT), 1000);
  pending.Queue(Packet(2, UDP_CMD_HEARTBEAT), 1000);
  pending.RunPass(1000, [](const PendingPacket&, bool) {});
  std::vector<int32_t> resent;
  pending.RunPass(1150, [&](const PendingPacket& entry, bool resend) {
    if (resend) resent.push_back(entry.packet.ackid);
  });
  // 150 ms have gone by, short of the first wait of 200; at 1200 the difference is exactly 200,
  // which counts as passed.
  EXPECT_TRUE(resent.empty());
  pending.RunPass(1200, [&](const PendingPacket& entry, bool resend) {
    if (resend) resent.push_back(entry.packet.ackid);
  });
  EXPECT_EQ((std::vector<int32_t>{1, 2}), resent);
}

}  // namespace
}  // namespace ZnLib
