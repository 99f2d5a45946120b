// The harness itself: a UDP broadcast sent inside the test network namespace
// is received there. tools/broadcast-isolation-check proves it goes nowhere
// else.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace {

// The parameter is the destination address as dotted text, so each address runs as its own case
// with its own Winsock start and clean-up.
class BroadcastTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
};

// The port comes from the isolation check when it runs the test; a fixed
// default otherwise.
unsigned short TestPort() {
  const char* port = std::getenv("QV_BROADCAST_PORT");
  return static_cast<unsigned short>(port ? std::atoi(port) : 9499);
}

TEST_P(BroadcastTest, IsReceivedInsideTheNamespace) {
  QV_REQUIRE_TEST_NETNS();
  SOCKET receiver = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(INVALID_SOCKET, receiver);
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(TestPort());
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound before the send, so the datagram waits in this socket's buffer and one thread can do
  // both ends.
  ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr*>(&any), sizeof(any)))
      << WSAGetLastError();
  // Winsock takes this timeout as a DWORD of milliseconds; a lost broadcast then fails recv after
  // 3 seconds instead of blocking.
  DWORD timeout_ms = 3000;
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO,
             reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));

  SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(INVALID_SOCKET, sender);
  BOOL on = TRUE;
  // Without SO_BROADCAST, sendto refuses a broadcast address with WSAEACCES.
  ASSERT_EQ(0, setsockopt(sender, SOL_SOCKET, SO_BROADCAST,
                          reinterpret_cast<const char*>(&on), sizeof(on)));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(TestPort());
  to.sin_addr.s_addr = inet_addr(GetParam());
  const char payload[] = "qv-harness-broadcast";
  // sizeof counts the closing NUL: 20 characters make 21 bytes sent and 21 expected back.
  ASSERT_EQ(static_cast<int>(sizeof(payload)),
            sendto(sender, payload, sizeof(payload), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof(to)))
      << WSAGetLastError();

  // Zero-filled, so the text comparison stays terminated even if recv fails.
  char buffer[64] = {};
  int received = recv(receiver, buffer, sizeof(buffer), 0);
  EXPECT_EQ(static_cast<int>(sizeof(payload)), received) << WSAGetLastError();
  EXPECT_STREQ(payload, buffer);
  closesocket(sender);
  closesocket(receiver);
}

INSTANTIATE_TEST_SUITE_P(Targets, BroadcastTest,
                         ::testing::Values("192.0.2.255", "255.255.255.255"));

}  // namespace
