// The UDP server against a classroom client made of plain sockets, inside the
// test network namespace (192.0.2.1), where broadcasts reach nothing else.
#include "src/classroom/udp_server.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

constexpr int kPort = 9400;
constexpr char kAddress[] = "192.0.2.1";

class RecordingLogic : public ServerLogic {
 public:
  void Log(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  void DebugLog(const char*, ...) override {}
  void BindSuccessCallback(ClientSession* session, const char* address) override {
    Record("bind " + session->id() + " " + address);
  }
  void DisconnectCallback(ClientSession* session) override { Record("disconnect " + session->id()); }
  void MessageCallback(ClientSession* session, int ackid, int cmd, const char* payload) override {
    Record("message " + session->id() + " " + std::to_string(ackid) + " " + std::to_string(cmd) +
           " " + payload);
  }
  void MonitorCallback(const char* address, int port, const char* payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    monitor_.push_back(std::string(address) + " " + payload);
  }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> monitor() {
    std::lock_guard<std::mutex> lock(mutex_);
    return monitor_;
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_, monitor_, lines_;
};

// A datagram socket with a receive time-out.
class TestSocket {
 public:
  explicit TestSocket(int port = 0, const char* address = nullptr) {
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<u_short>(port));
    if (address) any.sin_addr.s_addr = inet_addr(address);
    bound_ = bind(socket_, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
    DWORD timeout_ms = 300;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof(timeout_ms));
  }
  ~TestSocket() { closesocket(socket_); }
  bool bound() const { return bound_; }

  void Send(const UdpPacket& packet, const sockaddr_in& to) {
    sendto(socket_, reinterpret_cast<const char*>(&packet), sizeof(packet), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // The next datagram within `ms`, or an empty text.
  std::string Receive(int ms, sockaddr_in* from = nullptr) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    char buffer[2000];
    while (GetTickCount64() < deadline) {
      sockaddr_in source = {};
      int length = sizeof(source);
      int got = recvfrom(socket_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source),
                         &length);
      if (got > 0) {
        if (from) *from = source;
        return std::string(buffer, got);
      }
    }
    return std::string();
  }

 private:
  SOCKET socket_;
  bool bound_ = false;
};

UdpPacket ClientPacket(int32_t cmd, int32_t ackid, const std::string& id,
                       const std::string& payload = "") {
  UdpPacket packet;
  packet.cmd = cmd;
  packet.ackid = ackid;
  packet.SetSessionId(id);
  packet.extra2 = 1;
  packet.SetPayload(payload);
  return packet;
}

class UdpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TEST_NETNS();
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    info_.server_version = "3.1.0.7";
    info_.local_server_port = 9183;
    info_.agent_req_port = 18080;
    info_.agent_download_port = 18081;
    info_.agent_upload_port = 18082;
    info_.server_uuid = "0A1B2C3D-0000-11d2-883F-0016D3CCA427";
  }
  void TearDown() override {
    server_.reset();
    WSACleanup();
  }
  void StartServer(const UdpServer::Timing& timing = UdpServer::Timing()) {
    server_.reset(new UdpServer({kAddress}, kPort, info_, &logic_, timing));
    server_->Start();
    server_->StartRecvThreads();
  }
  // Waits for an announcement on P and gives the server's session address.
  sockaddr_in ServerAddress(TestSocket& listener) {
    sockaddr_in from = {};
    EXPECT_EQ(kUdpPacketSize, listener.Receive(3000, &from).size());
    return from;
  }

  UdpAnnounceInfo info_;
  RecordingLogic logic_;
  std::unique_ptr<UdpServer> server_;
};

QV_STARTS_THREADS("UdpServerTest.*", "the classroom UDP service runs on threads of its own");
TEST_F(UdpServerTest, AnnouncesToClientsAndHearsItselfOnTheTeachersPort) {
  TestSocket listener(kPort);
  ASSERT_TRUE(listener.bound());
  StartServer();

  sockaddr_in from = {};
  std::string first = listener.Receive(3000, &from);
  std::string second = listener.Receive(3000);
  ASSERT_EQ(kUdpPacketSize, first.size());
  ASSERT_EQ(kUdpPacketSize, second.size());
  EXPECT_EQ(kAddress, Ipv4Text(from.sin_addr));
  UdpPacket a = UdpPacket::FromDatagram(first.data(), first.size());
  UdpPacket b = UdpPacket::FromDatagram(second.data(), second.size());
  EXPECT_EQ(UDP_CMD_BOARDCAST, a.cmd);
  EXPECT_EQ(a.ackid + 1, b.ackid);
  EXPECT_EQ(a.stamp + 1, b.stamp);
  EXPECT_EQ("", a.SessionId());
  EXPECT_EQ(0, a.extra1);
  EXPECT_EQ(1, a.extra2);
  EXPECT_EQ(1, a.extra3);
  EXPECT_EQ(info_.ToText(), a.Payload());

  ASSERT_TRUE(qvtest::WaitUntil([&] { return !logic_.monitor().empty(); }, 3000));
  EXPECT_EQ(std::string(kAddress) + " " + info_.ToText(), logic_.monitor()[0]);
}

TEST_F(UdpServerTest, ConnectCompletesOnTheResendAndRepeatsAreAcknowledgedButReportedOnce) {
  TestSocket listener(kPort);
  StartServer();
  const sockaddr_in server = ServerAddress(listener);
  TestSocket client;
  const std::string id = "STUDENT-0001";  // twelve characters: no terminator on the wire

  client.Send(ClientPacket(UDP_CMD_CONNECT, 1, id), server);
  EXPECT_EQ("", client.Receive(400)) << "the first connect is not acknowledged";
  client.Send(ClientPacket(UDP_CMD_CONNECT, 1, id), server);
  std::string ack = client.Receive(2000);
  ASSERT_EQ(kUdpAckSize, ack.size());
  UdpPacket ack_packet = UdpPacket::FromDatagram(ack.data(), ack.size());
  EXPECT_EQ(UDP_CMD_ACK, ack_packet.cmd);
  EXPECT_EQ(1, ack_packet.ackid);
  EXPECT_EQ(id, ack_packet.SessionId());
  EXPECT_NEAR(UdpWallSeconds(), ack_packet.stamp, 2);

  // The same message twice: two acknowledgements, one report.
  for (int i = 0; i < 2; ++i) {
    client.Send(ClientPacket(UDP_CMD_MESSAGE, 2, id, "hello"), server);
    std::string again = client.Receive(2000);
    ASSERT_EQ(kUdpAckSize, again.size());
    EXPECT_EQ(2, UdpPacket::FromDatagram(again.data(), again.size()).ackid);
  }
  // An id that differs only behind a NUL is the same session.
  UdpPacket heartbeat = ClientPacket(UDP_CMD_HEARTBEAT, 3, "");
  std::memcpy(heartbeat.session_id, "STUDENT-0001", 12);
  client.Send(heartbeat, server);
  EXPECT_EQ(kUdpAckSize, client.Receive(2000).size());

  ASSERT_TRUE(qvtest::WaitUntil([&] { return logic_.events().size() >= 2; }, 3000));
  Sleep(200);
  const std::vector<std::string> expected = {"bind " + id + " " + kAddress,
                                             "message " + id + " 2 1005 hello"};
  EXPECT_EQ(expected, logic_.events());
}

TEST_F(UdpServerTest, DatagramsOfUnknownSessionsAreDroppedUnanswered) {
  TestSocket listener(kPort);
  StartServer();
  const sockaddr_in server = ServerAddress(listener);
  TestSocket client;
  client.Send(ClientPacket(UDP_CMD_HEARTBEAT, 7, "nobody"), server);
  client.Send(ClientPacket(0, 8, "nobody"), server);
  EXPECT_EQ("", client.Receive(500));
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return logic_.Logged("服务端主动断开，客户端仍在发包[nobody]"); }, 2000));
  EXPECT_TRUE(logic_.events().empty());
}

TEST_F(UdpServerTest, SilentSessionIsDroppedOnce) {
  TestSocket listener(kPort);
  UdpServer::Timing fast;
  fast.check_interval_ms = 100;
  fast.idle_limit_ms = 600;
  StartServer(fast);
  const sockaddr_in server = ServerAddress(listener);
  TestSocket client;
  client.Send(ClientPacket(UDP_CMD_CONNECT, 1, "quiet"), server);
  client.Send(ClientPacket(UDP_CMD_CONNECT, 1, "quiet"), server);
  ASSERT_EQ(kUdpAckSize, client.Receive(2000).size());

  ASSERT_TRUE(qvtest::WaitUntil([&] { return logic_.events().size() >= 2; }, 3000));
  Sleep(500);
  const std::vector<std::string> expected = {std::string("bind quiet ") + kAddress,
                                             "disconnect quiet"};
  EXPECT_EQ(expected, logic_.events());
  // Gone for good: its heartbeat is no longer answered.
  client.Send(ClientPacket(UDP_CMD_HEARTBEAT, 2, "quiet"), server);
  EXPECT_EQ("", client.Receive(400));
}

// Sends `packet` and waits for its acknowledgement as a client does: resent
// after 200, 400, ... ms, at most five times. The number of resends it took,
// or -1 when it was lost.
int SendReliably(TestSocket& client, const UdpPacket& packet, const sockaddr_in& server) {
  for (int resends = 0; resends <= 5; ++resends) {
    client.Send(packet, server);
    const ULONGLONG deadline = GetTickCount64() + 200 * (resends + 1);
    while (GetTickCount64() < deadline) {
      const std::string ack = client.Receive(static_cast<int>(deadline - GetTickCount64()));
      if (ack.size() == kUdpAckSize &&
          UdpPacket::FromDatagram(ack.data(), ack.size()).ackid == packet.ackid) {
        return resends;
      }
    }
  }
  return -1;
}

TEST_F(UdpServerTest, AFloodOfFreshIdsNeitherGrowsTheSessionsNorDelaysAStudent) {
  TestSocket listener(kPort);
  // The flood comes from this machine, as the student does: only the cap
  // of the whole map holds it here.
  UdpServer::Timing timing;
  timing.max_sessions_per_address = timing.max_sessions + 1;
  StartServer(timing);
  const sockaddr_in server = ServerAddress(listener);
  TestSocket student;
  const std::string id = "STUDENT-REAL";
  student.Send(ClientPacket(UDP_CMD_CONNECT, 1, id), server);
  ASSERT_EQ(0, SendReliably(student, ClientPacket(UDP_CMD_CONNECT, 1, id), server));

  // Any host can open sessions: thousands of fresh ids, each connecting
  // twice as a client would, while the student keeps its heartbeats going.
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::thread flood([&] {
    TestSocket attacker;
    char fake[16];
    for (int i = 0; i < 6000 && flooding; ++i) {
      std::snprintf(fake, sizeof(fake), "F%011d", i);
      attacker.Send(ClientPacket(UDP_CMD_CONNECT, 1, fake), server);
      attacker.Send(ClientPacket(UDP_CMD_CONNECT, 1, fake), server);
      sent += 2;
      if (i % 50 == 0) Sleep(1);
    }
  });
  int worst = 0;
  size_t most_sessions = 0;
  for (int ackid = 2; ackid < 22; ++ackid) {
    const int resends = SendReliably(student, ClientPacket(UDP_CMD_HEARTBEAT, ackid, id), server);
    ASSERT_LE(0, resends) << "heartbeat " << ackid << " lost during the flood (" << sent
                          << " datagrams sent)";
    worst = std::max(worst, resends);
    most_sessions = std::max(most_sessions, server_->SessionCount());
    Sleep(200);
  }
  flooding = false;
  flood.join();
  std::printf("flood: %d datagrams, at most %u sessions, worst heartbeat took %d resends\n",
              sent.load(), static_cast<unsigned>(most_sessions), worst);
  EXPECT_LE(server_->SessionCount(), UdpServer::Timing().max_sessions);
  EXPECT_EQ(UdpServer::Timing().max_sessions, most_sessions) << "the flood filled the map";

  // Stop is bounded by the receive time-out, flood or not.
  const ULONGLONG before = GetTickCount64();
  server_->Stop();
  EXPECT_LT(GetTickCount64() - before, 1500u);
}

// A host that floods fresh ids from its own address holds only a few
// sessions: a student on another address who connects for the first time
// meanwhile is acknowledged within its retry limit, although the flood sends
// far more ids than the whole map holds.
TEST_F(UdpServerTest, AFloodFromOneHostLeavesRoomForAStudentWhoConnectsMeanwhile) {
  TestSocket listener(kPort);
  UdpServer::Timing timing;
  timing.max_sessions = 32;
  StartServer(timing);
  const sockaddr_in server = ServerAddress(listener);

  std::atomic<bool> flooding{true};
  std::atomic<int> ids{0};
  std::thread flood([&] {
    TestSocket attacker(0, "127.0.0.1");
    char fake[16];
    for (int i = 0; flooding && i < 100000; ++i) {
      std::snprintf(fake, sizeof(fake), "F%011d", i);
      attacker.Send(ClientPacket(UDP_CMD_CONNECT, 1, fake), server);
      attacker.Send(ClientPacket(UDP_CMD_CONNECT, 1, fake), server);
      ++ids;
      Sleep(2);
    }
  });
  // The flood has sent far more ids than the map holds before the student
  // comes, and goes on while it connects.
  const bool flooded = qvtest::WaitUntil(
      [&] { return ids >= static_cast<int>(4 * timing.max_sessions); }, 60000);
  TestSocket student;
  const std::string id = "STUDENT-LATE";
  student.Send(ClientPacket(UDP_CMD_CONNECT, 1, id), server);
  const int resends = SendReliably(student, ClientPacket(UDP_CMD_CONNECT, 1, id), server);
  const size_t sessions = server_->SessionCount();
  flooding = false;
  flood.join();
  ASSERT_TRUE(flooded);
  EXPECT_LE(0, resends) << "the student was kept out by a flood of " << ids.load() << " ids";
  EXPECT_LE(sessions, timing.max_sessions_per_address + 1) << "the flood's few and the student";
  const std::string bound = "bind " + id + " " + kAddress;
  EXPECT_TRUE(qvtest::WaitUntil([&] {
    const std::vector<std::string> events = logic_.events();
    return std::find(events.begin(), events.end(), bound) != events.end();
  }, 3000));
}

// Sessions opened with a classmate's address (forged connects, played here
// by sockets on that address that fall silent) and then fed heartbeats from
// another source (another port here: the namespace's one address is the
// only one the server's acknowledgements reach): those heartbeats keep
// nothing alive and get no acknowledgement, so the sessions go at the idle
// limit and the classmate, kept out by the per-address cap meanwhile, gets in.
TEST_F(UdpServerTest, OnlyASessionsOwnAddressAndPortKeepItAlive) {
  TestSocket listener(kPort);
  UdpServer::Timing fast;
  fast.check_interval_ms = 100;
  fast.idle_limit_ms = 600;
  StartServer(fast);
  const sockaddr_in server = ServerAddress(listener);
  const char* const kClassmate = kAddress;
  std::vector<std::string> taken;
  {
    std::vector<std::unique_ptr<TestSocket>> forged;
    for (size_t i = 0; i < fast.max_sessions_per_address; ++i) {
      forged.emplace_back(new TestSocket(0, kClassmate));
      taken.push_back("FORGED-" + std::to_string(i));
      forged.back()->Send(ClientPacket(UDP_CMD_CONNECT, 1, taken.back()), server);
      ASSERT_EQ(0, SendReliably(*forged.back(), ClientPacket(UDP_CMD_CONNECT, 1, taken.back()),
                                server));
    }
  }
  std::atomic<bool> feeding{true};
  std::atomic<int> acknowledged{0};
  std::thread attacker([&] {
    TestSocket own(0, kAddress);
    for (int ackid = 2; feeding; ++ackid) {
      for (const std::string& fake : taken) {
        own.Send(ClientPacket(UDP_CMD_HEARTBEAT, ackid, fake), server);
      }
      if (own.Receive(100).size() == kUdpAckSize) ++acknowledged;
    }
  });
  TestSocket classmate(0, kClassmate);
  const std::string id = "CLASSMATE-01";
  int resends = -1;
  for (int attempt = 1; attempt < 6 && resends < 0; ++attempt) {
    classmate.Send(ClientPacket(UDP_CMD_CONNECT, attempt, id), server);
    resends = SendReliably(classmate, ClientPacket(UDP_CMD_CONNECT, attempt, id), server);
  }
  feeding = false;
  attacker.join();
  EXPECT_LE(0, resends) << "heartbeats from another address kept the forged sessions alive";
  EXPECT_EQ(0, acknowledged.load()) << "datagrams from another address were acknowledged";
}

TEST_F(UdpServerTest, BusyTeachersPortMeansNoAnnouncementsAndStopStillReturns) {
  TestSocket listener(kPort);
  TestSocket squatter(kPort + 1);
  ASSERT_TRUE(squatter.bound());
  StartServer();
  EXPECT_EQ("", listener.Receive(1500));
  const ULONGLONG before = GetTickCount64();
  server_->Stop();
  EXPECT_LT(GetTickCount64() - before, 2000u);
}

}  // namespace
}  // namespace ZnLib
