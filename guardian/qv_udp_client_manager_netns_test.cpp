// The guardian's classroom client brought to life against the teacher's UDP
// server inside the test network namespace, and its routes seen from the
// namespace's outward address.
#include "guardian/qv_udp_client_manager.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "guardian/qv_http_local_server.h"
#include "src/classroom/server_logic.h"
#include "src/classroom/udp_server.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// The teacher binds to this address, the manager must report it as the server's, and the last test
// uses it as a host other than loopback.
constexpr char kAddress[] = "192.0.2.1";

// Counts the sessions the teacher accepts and ignores the rest. The counter is atomic because the
// server's threads raise it while the test thread reads it.
class QuietServerLogic : public ServerLogic {
 public:
  void Log(const char*, ...) override {}
  void DebugLog(const char*, ...) override {}
  void BindSuccessCallback(ClientSession*, const char*) override { ++sessions; }
  void DisconnectCallback(ClientSession*) override {}
  void MessageCallback(ClientSession*, int, int, const char*) override {}
  void MonitorCallback(const char*, int, const char*) override {}
  std::atomic<int> sessions{0};
};

// The agent ports 9600 to 9602 differ from the manager's defaults 9500 to 9502, as 9283 does from
// 9183, so a matching getter proves that the value came from the announcement.
UdpAnnounceInfo Announcement(const char* version, int local_port) {
  UdpAnnounceInfo info;
  info.server_version = version;
  info.local_server_port = local_port;
  info.agent_req_port = 9600;
  info.agent_download_port = 9601;
  info.agent_upload_port = 9602;
  info.server_uuid = "teacher-uuid";
  return info;
}

// A send pass about every 100 ms and a heartbeat every 300 ms keep the session well inside the 10
// second waits below.
UdpClient::Timing FastClient() {
  UdpClient::Timing timing;
  timing.send_interval_ms = 100;
  timing.heartbeat_interval_ms = 300;
  return timing;
}

QV_STARTS_THREADS("QVUdpClientManagerNetnsTest.*",
                  "the classroom UDP service runs on threads of its own");
TEST(QVUdpClientManagerNetnsTest, FindsTheTeacherAndTakesItsAnnouncedPorts) {
  QV_REQUIRE_TEST_NETNS();
  QuietServerLogic logic;
  UdpServer server({kAddress}, 9400, Announcement("3.1.0.7", 9283), &logic);
  server.Start();
  server.StartRecvThreads();

  QVUdpClientManager manager;
  ASSERT_TRUE(manager.StartEngine("GUARDMGR0001", FastClient()));
  // No agent address is set in this test, so 1 can only mean an established session.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return manager.GetConnectState() == 1; }, 10000));
  EXPECT_EQ(kAddress, manager.GetServerIp());
  EXPECT_EQ(L"3.1.0.7", manager.GetServerVersion());
  EXPECT_EQ(9283, manager.GetLocalServerPort());
  EXPECT_EQ(9600, manager.GetAgentReqPort());
  EXPECT_EQ(9601, manager.GetAgentDownloadPort());
  EXPECT_EQ(9602, manager.GetAgentUploadPort());
  // The teacher must see one client as one session, even if the connect packet had to be resent.
  EXPECT_EQ(1, logic.sessions.load());
  manager.StopEngine();
  EXPECT_EQ(0, manager.GetConnectState());
}

// Client type 1 listens on UDP/Port2 (9401), where an inner-edition teacher
// announces; type 0 on UDP/Port1 (9400) hears nothing of it.
TEST(QVUdpClientManagerNetnsTest, ANewClientTypeListensOnItsOwnPort) {
  QV_REQUIRE_TEST_NETNS();
  QuietServerLogic logic;
  UdpServer inner({kAddress}, 9401, Announcement("2.0", 9283), &logic);
  inner.Start();
  inner.StartRecvThreads();

  QVUdpClientManager manager;
  ASSERT_TRUE(manager.StartEngine("GUARDMGR0002", FastClient()));
  Sleep(2500);  // two announcements go by on 9401
  EXPECT_EQ(0, manager.GetConnectState());
  // The empty text shows that no announcement was heard at all, not merely that no session
  // followed one.
  EXPECT_EQ("", manager.GetBoardcastText());

  const int type1 = 1;
  // The type changes from 0 to 1, which makes the manager listen again on the other port; the null
  // arguments leave the agent settings alone.
  manager.UpdateClient(&type1, nullptr, nullptr);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return manager.GetConnectState() == 1; }, 10000));
  EXPECT_EQ(L"2.0", manager.GetServerVersion());
  EXPECT_EQ(9283, manager.GetLocalServerPort());
  manager.StopEngine();
}

QV_STARTS_THREADS("QVHttpLocalServerNetnsTest.RoutesAnswerOnlyThisMachine",
                  "calls from a second thread");
TEST(QVHttpLocalServerNetnsTest, RoutesAnswerOnlyThisMachine) {
  QV_REQUIRE_TEST_NETNS();
  QVUdpClientManager manager;
  guardian::QVHttpLocalServer server(&manager);
  const uint16_t port = 9390;
  bool started = false;
  // Start gets a thread of its own because it serves until ExitLoop. Its result is read only after
  // the join.
  std::thread thread([&] { started = server.Start(port, 0, ""); });
  auto reachable = [port](const char* host) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(host);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(s);
    return ok;
  };
  EXPECT_TRUE(qvtest::WaitUntil([&] { return reachable("127.0.0.1"); }, 10000));
  // Checked after loopback has answered; earlier, a refusal could just mean that the server was
  // not listening yet.
  EXPECT_FALSE(reachable(kAddress));
  // Must come before the join, which would otherwise wait for a loop nobody ends.
  server.ExitLoop();
  thread.join();
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace ZnLib
