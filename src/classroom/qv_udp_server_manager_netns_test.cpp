// The UDP manager at a login, inside the test network namespace: what it
// announces comes from config.cfg and the client version, and a second
// teacher client on the network is noticed.
#include "src/classroom/qv_udp_server_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_singleton.h"
#include "src/classroom/qv_network_manager.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

SOCKET BoundSocket(int port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<u_short>(port));
  bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  DWORD timeout_ms = 3000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof(timeout_ms));
  const char on = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  return s;
}

class QVUdpServerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TEST_NETNS();
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override {
    QVNetworkManager::Instance().Release();
    WSACleanup();
  }
};

QV_STARTS_THREADS("QVUdpServerManagerTest.*",
                  "the classroom UDP service runs on threads of its own");
TEST_F(QVUdpServerManagerTest, InnerEditionAnnouncesConfiguredPortsAndNoticesOtherTeachers) {
  QVConfigManager& config = QVConfigManager::Instance();
  config.SetIntValue(L"UDP", L"Port2", 0);  // 0 means the inner default, 9401
  config.SetIntValue(L"AGENT", L"Port1", 18080);
  QVSessionData::Instance().platform_kind = 2;
  SOCKET clients = BoundSocket(9401);

  QVNetworkManager::Instance().Init(kQVNetworkClassroom, {"192.0.2.1"});
  QVUdpServerManager& manager = ZNSingleton<QVUdpServerManager>::Instance();
  ASSERT_NE(nullptr, manager.server());

  UdpPacket packet;
  ASSERT_EQ(static_cast<int>(kUdpPacketSize),
            recv(clients, reinterpret_cast<char*>(&packet), sizeof(packet), 0));
  const std::string text = packet.Payload();
  EXPECT_NE(std::string::npos, text.find("\"agent_req_port\":\"18080\"")) << text;
  EXPECT_NE(std::string::npos,
            text.find("\"local_server_port\":\"" +
                      std::to_string(config.GetIntValue(L"LOCALSERVER", L"Port")) + "\""));
  EXPECT_NE(std::string::npos, text.find("\"server_uuid\":\"" + QVUdpServerManager::ServerUuid() + "\""));
  EXPECT_EQ(0u, text.find("\"server_version\":\"1."));

  // Its own announcements reach the teachers' port too, and are ignored.
  Sleep(1500);
  EXPECT_EQ(L"", QVNetworkManager::Instance().GetOnlineTeacherIp());

  // Another teacher announces on the same network.
  UdpPacket other;
  other.cmd = UDP_CMD_BOARDCAST;
  other.ackid = 1;
  other.SetPayload("\"server_version\":\"9\",\"server_uuid\":\"another-teacher\"");
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9402);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  SOCKET sender = BoundSocket(0);
  sendto(sender, reinterpret_cast<const char*>(&other), sizeof(other), 0,
         reinterpret_cast<sockaddr*>(&to), sizeof(to));
  EXPECT_TRUE(qvtest::WaitUntil(
      [] { return QVNetworkManager::Instance().GetOnlineTeacherIp() == L"192.0.2.1"; }, 3000));

  QVNetworkManager::Instance().Release();
  EXPECT_EQ(nullptr, manager.server());
  EXPECT_EQ(L"", QVNetworkManager::Instance().GetOnlineTeacherIp());
  closesocket(sender);
  closesocket(clients);
}

// An id that connects as a client does (twice: the first opens the session,
// the resend completes it) from a socket on `address`: true when the server
// acknowledged it, that is when it got a session.
bool ConnectsFrom(const char* address, const sockaddr_in& server, const char* id) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(address);
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  DWORD timeout_ms = 300;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof(timeout_ms));
  UdpPacket packet;
  packet.cmd = UDP_CMD_CONNECT;
  packet.ackid = 1;
  packet.extra2 = 1;
  packet.SetSessionId(id);
  bool acknowledged = false;
  // A client's retry limit: the first try and five resends.
  for (int tries = 0; tries < 6 && !acknowledged; ++tries) {
    sendto(s, reinterpret_cast<const char*>(&packet), sizeof(packet), 0,
           reinterpret_cast<const sockaddr*>(&server), sizeof(server));
    char reply[2000];
    const int got = recv(s, reply, sizeof(reply), 0);
    acknowledged = got == static_cast<int>(kUdpAckSize) &&
                   UdpPacket::FromDatagram(reply, static_cast<size_t>(got)).SessionId() == id;
  }
  closesocket(s);
  return acknowledged;
}

// The session caps come from config.cfg: [UDP] MaxSessionsPerAddress for one
// machine, MaxSessions for the whole classroom.
TEST_F(QVUdpServerManagerTest, SessionCapsComeFromTheConfiguration) {
  qvtest::ScopedTempDir data;
  QVPathUtils::SetAppDataForTesting(data.Path() + L"\\");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(QVPathUtils::GetAppDataDir()));
  ASSERT_TRUE(qvtest::WriteFileBytes(QVPathUtils::GetConfigFilePath(),
                                     "[UDP]\r\nMaxSessions=3\r\nMaxSessionsPerAddress=2\r\n"));
  QVConfigManager& config = QVConfigManager::Instance();
  ASSERT_TRUE(config.Load());
  QVSessionData::Instance().platform_kind = 2;
  SOCKET clients = BoundSocket(9401);
  QVNetworkManager::Instance().Init(kQVNetworkClassroom, {"192.0.2.1"});
  ASSERT_NE(nullptr, ZNSingleton<QVUdpServerManager>::Instance().server());
  // The announcement comes from the socket that keeps the sessions.
  UdpPacket announcement;
  sockaddr_in server = {};
  int length = sizeof(server);
  ASSERT_EQ(static_cast<int>(kUdpPacketSize),
            recvfrom(clients, reinterpret_cast<char*>(&announcement), sizeof(announcement), 0,
                     reinterpret_cast<sockaddr*>(&server), &length));

  UdpServer* engine = ZNSingleton<QVUdpServerManager>::Instance().server();
  EXPECT_TRUE(ConnectsFrom("192.0.2.1", server, "CAP-A"));
  EXPECT_TRUE(ConnectsFrom("192.0.2.1", server, "CAP-B"));
  EXPECT_FALSE(ConnectsFrom("192.0.2.1", server, "CAP-C")) << "a third from one machine";
  EXPECT_EQ(2u, engine->SessionCount());
  // The loopback address stands for a second machine; acknowledgements to it
  // do not reach the test's socket in the namespace, so sessions are counted.
  ConnectsFrom("127.0.0.1", server, "CAP-D");
  EXPECT_EQ(3u, engine->SessionCount());
  ConnectsFrom("127.0.0.1", server, "CAP-E");
  EXPECT_EQ(3u, engine->SessionCount()) << "a fourth in the classroom";

  QVNetworkManager::Instance().Release();
  QVPathUtils::ClearAppDataForTesting();
  config.Load();
  closesocket(clients);
}

}  // namespace
}  // namespace ZnLib
