// The harness itself: the loopback helpers the server tests share.
#include "testing/loopback_http.h"

#include <winsock2.h>

#include <gtest/gtest.h>

namespace {

// A test takes a free port and its server binds it a moment later. A port
// the system may hand to an outgoing connection meanwhile (any process's,
// on a busy machine) makes the server fail to bind now and then.
TEST(LoopbackHttpTest, AFreePortIsOneNoOutgoingConnectionIsGiven) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  unsigned low = 0, high = 0;
  ASSERT_TRUE(qvtest::EphemeralPortRange(&low, &high)) << "no port range from the host";
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = qvtest::FreeLoopbackPort();
    ASSERT_NE(0, port);
    EXPECT_TRUE(port < low || port > high)
        << port << " is in the range " << low << "-" << high << " given to connections";
    // Free for a server that listens on every address, as ours do.
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
        << port << ": " << WSAGetLastError();
    closesocket(s);
  }
  WSACleanup();
}

}  // namespace
