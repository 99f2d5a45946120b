// The UDP manager at a login, inside the test network namespace: what it
// announces comes from config.cfg and the client version, and a second
// teacher client on the network is noticed.
#include "src/classroom/qv_udp_server_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_singleton.h"
#include "src/classroom/qv_network_manager.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_session_data.h"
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

}  // namespace
}  // namespace ZnLib
