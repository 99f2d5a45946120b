#include "src/classroom/http_server.h"

#include <winsock2.h>

#include <atomic>
#include <string>
#include <thread>

#include <event2/buffer.h>
#include <event2/http.h>
#include <gtest/gtest.h>

#include "testing/loopback_http.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  }
  void TearDown() override { WSACleanup(); }
};

class HelloServer : public HttpServer {
 protected:
  void RegisterCallbacks(evhttp* http) override {
    evhttp_set_cb(http, "/hello", [](evhttp_request* request, void*) {
      evbuffer* body = evbuffer_new();
      evbuffer_add_printf(body, "hi from %s", HttpServer::HandlerFolder().c_str());
      evhttp_send_reply(request, 200, "OK", body);
      evbuffer_free(body);
    }, nullptr);
  }
};

QV_STARTS_THREADS("HttpServerTest.ServesRegisteredRoutesUntilAnotherThreadEndsTheLoop",
                  "calls from a second thread");
TEST_F(HttpServerTest, ServesRegisteredRoutesUntilAnotherThreadEndsTheLoop) {
  HelloServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::atomic<int> result{-1};
  std::thread loop([&] { result = server.Start(port, 0, "C:\\results") ? 1 : 0; });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));

  std::string reply;
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !(reply = qvtest::HttpGet("127.0.0.1", port, "/hello")).empty(); }));
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\r\n\r\nhi from C:\\results")) << reply;
  const std::string missing = qvtest::HttpGet("127.0.0.1", port, "/nothing-here");
  EXPECT_EQ(9u, missing.find("404 ")) << missing;

  server.ExitLoop();  // no wake-up request needed
  loop.join();
  EXPECT_EQ(1, result);
  EXPECT_EQ(nullptr, server.base());
  EXPECT_EQ("", qvtest::HttpGet("127.0.0.1", port, "/hello"));

  // And it can serve again.
  std::thread again([&] { result = server.Start(port, 0, "") ? 1 : 0; });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/hello").empty(); }));
  server.ExitLoop();
  again.join();
  EXPECT_EQ(1, result);
}

TEST_F(HttpServerTest, TakenPortFailsAtOnce) {
  SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(holder, 1));
  int length = sizeof(address);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  HelloServer server;
  EXPECT_FALSE(server.Start(ntohs(address.sin_port), 0, ""));
  EXPECT_EQ(nullptr, server.base());
  closesocket(holder);
}

QV_STARTS_THREADS("HttpServerTest.ExitRequestedBeforeTheLoopRunsStillEndsIt",
                  "calls from a second thread");
TEST_F(HttpServerTest, ExitRequestedBeforeTheLoopRunsStillEndsIt) {
  HelloServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::atomic<bool> done{false};
  std::thread loop([&] {
    server.Start(port, 0, "");
    done = true;
  });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  server.ExitLoop();
  EXPECT_TRUE(qvtest::WaitUntil([&] { return done.load(); }, 5000));
  loop.join();
}

}  // namespace
}  // namespace ZnLib
