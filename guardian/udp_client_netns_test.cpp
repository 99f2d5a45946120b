// The classroom client engine against the teacher's UDP server, both real,
// inside the test network namespace.
#include "guardian/udp_client.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/classroom/udp_server.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

constexpr int kPort = 9400;
constexpr char kAddress[] = "192.0.2.1";

// Counts what each side reports; the client side reacts as the guardian's
// manager does: connect on an announcement, listen again after a lost session.
class Recorder : public ServerLogic, public ClientLogic {
 public:
  UdpClient* client = nullptr;

  void Log(const char*, ...) override {}
  void DebugLog(const char*, ...) override {}
  // Server side.
  void BindSuccessCallback(ClientSession*, const char*) override { Add("server bind"); }
  void DisconnectCallback(ClientSession*) override { Add("server disconnect"); }
  void MessageCallback(ClientSession*, int, int, const char*) override {}
  void MonitorCallback(const char*, int, const char*) override {}
  // Client side.
  void BindErrorCallback() override { Add("client bind error"); }
  void BindSuccessCallback(const char* address, int) override {
    Add(std::string("client bind ") + address);
  }
  void DisconnectCallback() override {
    Add("client disconnect");
    client->StartListen();
  }
  void MessageCallback(int, int, const char*) override {}
  void BoardcastCallback(const char* address, int port, const char* payload) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      announcement_ = payload;
    }
    Add("client heard");
    client->Connect(address, port);
  }

  int Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  std::string announcement() {
    std::lock_guard<std::mutex> lock(mutex_);
    return announcement_;
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::string announcement_;
};

class UdpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_TEST_NETNS();
    info_.server_version = "3.1.0.7";
    info_.server_uuid = "uuid-1";
    server_timing_.check_interval_ms = 100;
    server_timing_.idle_limit_ms = 1500;
    client_timing_.send_interval_ms = 100;
    client_timing_.heartbeat_interval_ms = 300;
  }
  void StartServer() {
    server_.reset(new UdpServer({kAddress}, kPort, info_, &recorder_, server_timing_));
    server_->Start();
    server_->StartRecvThreads();
  }
  void StartClient() {
    client_.reset(new UdpClient(&recorder_, kPort, "GUARD0000001", client_timing_));
    recorder_.client = client_.get();
    ASSERT_TRUE(client_->StartListen());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  UdpAnnounceInfo info_;
  UdpServer::Timing server_timing_;
  UdpClient::Timing client_timing_;
  Recorder recorder_;
  std::unique_ptr<UdpServer> server_;
  std::unique_ptr<UdpClient> client_;
};

// Bounds, not paces: each wait ends as soon as its event is recorded. Two
// cores running the whole suite under Wine took over 5 s for a first bind.
constexpr int kBound = 30000;

QV_STARTS_THREADS("UdpClientTest.*", "the classroom UDP service runs on threads of its own");
TEST_F(UdpClientTest, FindsTheTeacherAndKeepsItsSessionWithHeartbeats) {
  StartServer();
  StartClient();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.Count("server bind") == 1; }, kBound));
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return recorder_.Count(std::string("client bind ") + kAddress) == 1; }, kBound));
  EXPECT_EQ(info_.ToText(), recorder_.announcement());

  // Longer than the server's idle limit: the heartbeats keep the session.
  Sleep(2500);
  EXPECT_EQ(0, recorder_.Count("server disconnect"));
  EXPECT_EQ(0, recorder_.Count("client disconnect"));
  EXPECT_EQ(1, recorder_.Count("server bind"));
}

TEST_F(UdpClientTest, LostServerEndsTheSessionAndTheClientFindsTheNextOne) {
  StartServer();
  StartClient();
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return recorder_.Count(std::string("client bind ") + kAddress) == 1; }, kBound));
  server_.reset();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return recorder_.Count("client disconnect") == 1; }, kBound));

  StartServer();
  EXPECT_TRUE(qvtest::WaitUntil(
      [&] { return recorder_.Count(std::string("client bind ") + kAddress) == 2; }, kBound));
  EXPECT_EQ(2, recorder_.Count("client heard"));
}

TEST_F(UdpClientTest, UnansweredConnectReportsBindError) {
  StartClient();
  ASSERT_TRUE(client_->Connect(kAddress, 9));  // nobody listens there
  EXPECT_TRUE(qvtest::WaitUntil([&] { return recorder_.Count("client bind error") == 1; }, kBound));
  EXPECT_EQ(0, recorder_.Count("client disconnect"));
}

}  // namespace
}  // namespace ZnLib
