#include "src/classroom/http_server.h"
#include "src/classroom/http_server_crowd_test_util.h"

#include <winsock2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include "testing/loopback_http.h"
#include "testing/process_memory.h"
#include "testing/resource_meter.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

// The HTTP layer's own reader of a request's header lines (libevent's
// http-internal.h): reads every whole line of `input` into the request's
// headers.
extern "C" int evhttp_parse_headers_(evhttp_request* request, evbuffer* input);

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
 public:
  std::atomic<uint64_t> refused_bytes{0};  // what the last body refused had brought

 protected:
  void OnBodyRefused(const RefusedBody& body) override { refused_bytes = body.bytes; }
  void RegisterCallbacks(evhttp* http) override {
    AddRoute(http, "/hello", [](evhttp_request* request, void*) {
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

QV_STARTS_THREADS("HttpServerTest.AnEndlessRequestHeadIsRefusedAndLeavesNoMemoryTaken",
                  "the server's loop and the sending machine run on threads of their own");
// One machine sends a request whose head never ends: header line after
// header line, or a first line without its end. The connection is refused
// (answered 400 and closed) long before the process's memory has grown by
// the goal, a classmate is answered meanwhile, and once the connection has
// gone the memory it took is given back.
TEST_F(HttpServerTest, AnEndlessRequestHeadIsRefusedAndLeavesNoMemoryTaken) {
  HelloServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::thread loop([&] { server.Start(port, 0, ""); });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/hello").empty(); }));

  struct Case {
    const char* what;
    std::string start;
    std::string piece;  // sent again and again
  };
  const Case cases[] = {
      {"endless header lines", "GET /hello HTTP/1.1\r\nHost: a\r\n",
       "X-Endless: " + std::string(16, 'v') + "\r\n"},
      {"an endless first line", "GET /hello?q=", std::string(4096, 'q')},
  };
  const uint64_t kGoal = 16u << 20;
  // Far more than the sockets between the two ends can hold, so a sender
  // that the server does not refuse keeps sending.
  const uint64_t kMostSent = 256u << 20;
  // What a connection from a thread of its own costs once (the thread's
  // first start, the socket's buffers) is paid before anything is measured.
  std::thread([&] { qvtest::HttpGet("127.0.0.1", port, "/hello"); }).join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = qvtest::HeldPrivateBytes();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const DWORD timeout_ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof(timeout_ms));
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof(timeout_ms));
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)));

    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> sent{0};
    bool refused = false;  // the server ended the connection: a send failed
    std::thread sender([&] {
      send(s, c.start.data(), static_cast<int>(c.start.size()), 0);
      while (!stop && sent < kMostSent) {
        const int n = send(s, c.piece.data(), static_cast<int>(c.piece.size()), 0);
        if (n <= 0) {
          refused = WSAGetLastError() != WSAETIMEDOUT;
          break;
        }
        sent += static_cast<uint64_t>(n);
      }
      done = true;
    });
    // Watches the process's memory meanwhile; a server that keeps what it
    // is sent is stopped at twice the goal or after half a minute.
    uint64_t peak = before;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done) {
      peak = std::max(peak, qvtest::HeldPrivateBytes());
      if (peak > before + 2 * kGoal || std::chrono::steady_clock::now() > give_up) stop = true;
      Sleep(5);
    }
    sender.join();
    const std::string classmate = qvtest::HttpGet("127.0.0.1", port, "/hello");
    std::string reply;
    char buffer[4096];
    int got;
    while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, got);
    closesocket(s);
    const uint64_t after_close = [&] {
      uint64_t held = qvtest::HeldPrivateBytes();
      qvtest::WaitUntil([&] { return (held = qvtest::HeldPrivateBytes()) <= before + (1u << 20); });
      return held;
    }();
    const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
    std::printf("%s: %.1f MiB sent; private memory %.1f MiB before, %.1f MiB at most while "
                "it sent, %.1f MiB after it closed\n",
                c.what, mib(sent), mib(before), mib(peak), mib(after_close));
    EXPECT_TRUE(refused) << "the server took " << sent << " bytes of head without refusing them";
    EXPECT_TRUE(reply.empty() || reply.find(" 400 ") != std::string::npos) << reply;
    EXPECT_EQ(0u, classmate.find("HTTP/1.0 200 OK")) << classmate;
    EXPECT_LT(peak, before + kGoal) << "memory grew by " << (peak - before) << " bytes";
    EXPECT_LE(after_close, before + (1u << 20)) << "kept after the connection closed";
  }
  server.ExitLoop();
  loop.join();
}

// Takes bodies of up to 1000 bytes at /echo and answers with the length it
// got, whatever the method, as the local server's routes do (a HEAD's reply
// is the server's to keep to its head); two machines' worth of bodies in
// all. /big answers
// more than the sockets between two machines hold, so its reply is still
// being written while its peer reads nothing.
class BodyServer : public HttpServer {
 public:
  BodyServer() { SetBodyLimits(1500, 2500); }
  static constexpr size_t kBigReply = 8u << 20;
  std::atomic<int> big_replies{0};  // /big requests answered (their reply begun)

 protected:
  void RegisterCallbacks(evhttp* http) override {
    AddRoute(http, "/big", [](evhttp_request* request, void* server) {
      evbuffer* body = evbuffer_new();
      const std::string part(1u << 20, 'B');
      for (size_t i = 0; i < kBigReply / part.size(); ++i) evbuffer_add(body, part.data(), part.size());
      evhttp_send_reply(request, 200, "OK", body);
      evbuffer_free(body);
      static_cast<BodyServer*>(server)->big_replies += 1;
    }, this);
    AddRoute(http, "/echo", crowd_test::AnswerTheBytesGot, nullptr);
  }
  BodyBound BodyBoundFor(const std::string& address, const std::string& path) override {
    ++heads;
    if (path != "/echo") return HttpServer::BodyBoundFor(address, path);
    BodyBound bound;
    bound.largest = bound.room = 1000;
    return bound;
  }
  void OnBodyRefused(const RefusedBody& body) override {
    std::lock_guard<std::mutex> lock(mutex_);
    refused[body.status] += 1;
  }

 public:
  // Refusals told to the server, by status. Told before the peer gets its
  // status, so a test that has read the status finds it counted.
  int Refused(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused[status];
  }
  // Heads whose body was weighed: a body is counted against the bounds
  // before the loop turns to anything else, so once this has moved the
  // head's body holds its bytes.
  std::atomic<int> heads{0};

 private:
  std::mutex mutex_;
  std::map<int, int> refused;
};

// A connection from `from` to the server, its receives bounded in time;
// with `receive_buffer`, what it takes in before it reads is that small.
SOCKET Connect(const char* from, uint16_t port, int receive_buffer = 0) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const DWORD timeout_ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof(timeout_ms));
  if (receive_buffer > 0) {
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof(receive_buffer));
  }
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(from);
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to))) << from;
  return s;
}

void SendAll(SOCKET s, const std::string& text) {
  send(s, text.data(), static_cast<int>(text.size()), 0);
}

// Reads replies from `s` until `count` whole ones (each with its
// Content-Length) have come or the peer ends; their statuses and bodies.
// A reply to a HEAD request (`to_head[i]` for the i-th) has no body whatever
// its Content-Length says.
std::vector<std::pair<int, std::string>> Replies(SOCKET s, size_t count,
                                                 const std::vector<bool>& to_head = {}) {
  std::vector<std::pair<int, std::string>> out;
  std::string data;
  char buffer[4096];
  while (out.size() < count) {
    const size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = data.find("Content-Length: ");
      const bool head = out.size() < to_head.size() && to_head[out.size()];
      const size_t length =
          at < end && !head ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
      if (data.size() >= end + 4 + length) {
        out.emplace_back(std::atoi(data.c_str() + 9), data.substr(end + 4, length));
        data.erase(0, end + 4 + length);
        continue;
      }
    }
    const int got = recv(s, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    data.append(buffer, got);
  }
  return out;
}

std::string Post(size_t length, const char* extra = "") {
  return "POST /echo HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "Content-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Runs `server`'s loop on a thread of its own and waits until it answers
// `path`; the loop ends and its thread is joined when `running` goes, also
// when a step of the case fails first.
void StartLoop(HttpServer& server, uint16_t port, const char* path, std::shared_ptr<void>& running) {
  running.reset(new std::thread([&server, port] { server.Start(port, 0, ""); }), [&server](std::thread* loop) {
    server.ExitLoop();
    loop->join();
    delete loop;
  });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, path).empty(); }));
}

QV_STARTS_THREADS("HttpServerTest.AnEndlessLineInAChunkedBodyIsRefusedAtOnce",
                  "the server's loop and the sending machine run on threads of their own");
// One machine sends a chunked body whose size line (or trailer line) never
// ends. The HTTP layer would look for the line's end from its start on
// every read, while the bytes count against the machine's share alone
// (tens of MiB); the connection is refused 400 after a few KiB instead, and
// a classmate is answered meanwhile.
TEST_F(HttpServerTest, AnEndlessLineInAChunkedBodyIsRefusedAtOnce) {
  HelloServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/hello", end_loop));
  const std::string head = "POST /hello HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string start;
    char piece;  // sent again and again
  } cases[] = {
      {"an endless size line", head, '0'},
      {"an endless size line after a chunk", head + "5\r\nhello\r\n", 'a'},
      {"an endless trailer line", head + "5\r\nhello\r\n0\r\nX-Trailer: ", 'v'},
  };
  // Far more than a refusal after a few KiB lets through, far less than the
  // machine's share.
  const uint64_t kMostSent = 8u << 20;
  const uint64_t kRefusedWithin = 64u << 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.refused_bytes = 0;
    SOCKET s = Connect("127.0.0.2", port);
    const DWORD timeout_ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
    SendAll(s, c.start);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread sender([&] {
      const std::string piece(16u << 10, c.piece);
      while (!stop && sent < kMostSent) {
        const int n = send(s, piece.data(), static_cast<int>(piece.size()), 0);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
    });
    const std::string classmate = qvtest::HttpGet("127.0.0.1", port, "/hello");
    // The refusal is told to the server before it is sent.
    const auto replies = Replies(s, 1);
    const uint64_t refused_after = server.refused_bytes.load();
    stop = true;
    sender.join();
    closesocket(s);
    std::printf("%s: refused after %.1f KiB of its body (%.1f KiB sent in all)\n", c.what,
                refused_after / 1024.0, sent.load() / 1024.0);
    std::vector<int> statuses;
    for (const auto& r : replies) statuses.push_back(r.first);
    EXPECT_EQ(std::vector<int>{400}, statuses) << sent.load() << " bytes sent";
    EXPECT_GT(refused_after, 0u) << "no refusal told to the server";
    EXPECT_LT(refused_after, kRefusedWithin);
    EXPECT_EQ(0u, classmate.find("HTTP/1.0 200 OK")) << classmate;
  }
}

QV_STARTS_THREADS("HttpServerTest.ABodyIsTakenOnlyWhenItsHeadFitsTheBounds",
                  "the server's loop runs on a thread of its own");
// Bodies are counted from their heads: a declared length beyond the route
// is refused 413, beyond what its machine may still have in flight 429,
// beyond what all may have 503, each before any of the body is sent. A
// chunked body is counted as it comes. What a body held is given back once
// its route ran, so one connection carries request after request, also
// sent back to back.
TEST_F(HttpServerTest, ABodyIsTakenOnlyWhenItsHeadFitsTheBounds) {
  BodyServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::thread loop([&] { server.Start(port, 0, ""); });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/echo").empty(); }));

  {
    SCOPED_TRACE("one connection, request after request, and two sent at once");
    SOCKET s = Connect("127.0.0.2", port);
    for (int i = 0; i < 3; ++i) {
      SendAll(s, Post(900) + std::string(900, 'a'));
      const auto replies = Replies(s, 1);
      ASSERT_EQ(1u, replies.size());
      EXPECT_EQ(200, replies[0].first);
      EXPECT_EQ("got 900", replies[0].second);
    }
    SendAll(s, Post(700) + std::string(700, 'b') + Post(800) + std::string(800, 'c'));
    const auto replies = Replies(s, 2);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ("got 700", replies[0].second);
    EXPECT_EQ("got 800", replies[1].second);
    SendAll(s, "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 6; ++i) SendAll(s, "64\r\n" + std::string(100, 'd') + "\r\n");
    SendAll(s, "0\r\n\r\n");
    const auto chunked = Replies(s, 1);
    ASSERT_EQ(1u, chunked.size());
    EXPECT_EQ("got 600", chunked[0].second);
    closesocket(s);
  }
  {
    SCOPED_TRACE("bounds");
    // Two bodies held half sent: 1000 from .2, 1000 from .3.
    SOCKET held_a = Connect("127.0.0.2", port);
    SendAll(held_a, Post(1000) + "x");
    SOCKET held_b = Connect("127.0.0.3", port);
    SendAll(held_b, Post(1000) + "y");
    Sleep(0);
    const struct {
      const char* from;
      std::string head;
      int status;
    } cases[] = {
        {"127.0.0.4", Post(1001), 413},  // beyond the route
        {"127.0.0.2", Post(501), 429},   // beyond .2's 1500 with 1000 held
        {"127.0.0.4", Post(501), 503},   // beyond the 2500 of all
        {"127.0.0.4", Post(20) + std::string(20, 'z'), 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.head);
      // The held bodies' heads are read before this one's. The probe sends
      // its body too: taken before those heads were read, it is answered at
      // once rather than waited for until the receive times out.
      ASSERT_TRUE(qvtest::WaitUntil([&] {
        SOCKET probe = Connect("127.0.0.5", port);
        SendAll(probe, Post(600) + std::string(600, 'p'));
        const auto replies = Replies(probe, 1);
        closesocket(probe);
        return !replies.empty() && replies[0].first == 503;
      }));
      SOCKET s = Connect(c.from, port);
      SendAll(s, c.head);
      const auto replies = Replies(s, 1);
      ASSERT_EQ(1u, replies.size());
      EXPECT_EQ(c.status, replies[0].first);
      closesocket(s);
    }
    // A chunked body from .2 is refused once it passes .2's share.
    SOCKET chunked = Connect("127.0.0.2", port);
    SendAll(chunked, "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 6; ++i) SendAll(chunked, "64\r\n" + std::string(100, 'e') + "\r\n");
    const auto refused = Replies(chunked, 1);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(429, refused[0].first);
    closesocket(chunked);
    // Once a held body has gone, its bytes are free again.
    closesocket(held_a);
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      SOCKET s = Connect("127.0.0.2", port);
      SendAll(s, Post(900) + std::string(900, 'f'));
      const auto replies = Replies(s, 1);
      closesocket(s);
      return !replies.empty() && replies[0].second == "got 900";
    }));
    closesocket(held_b);
  }
  server.ExitLoop();
  loop.join();
  EXPECT_GE(server.Refused(413), 1);
  EXPECT_GE(server.Refused(429), 2);
  EXPECT_GE(server.Refused(503), 1);
}

// A connection from `from` that holds a body of 1000 bytes half sent, once
// the server has counted it; `Release` sends the rest and reads its answer,
// which gives the bytes back before it is sent.
struct HeldBody {
  HeldBody(BodyServer& server, const char* from, uint16_t port) {
    const int before = server.heads.load();
    s = Connect(from, port);
    SendAll(s, Post(1000) + "h");
    EXPECT_TRUE(qvtest::WaitUntil([&] { return server.heads.load() > before; })) << from;
  }
  bool Release() {
    SendAll(s, std::string(999, 'h'));
    const auto replies = Replies(s, 1);
    closesocket(s);
    return replies.size() == 1 && replies[0].second == "got 1000";
  }
  SOCKET s = INVALID_SOCKET;
};

// Whether the server ends the connection (rather than waiting for more),
// whatever it still writes before it does.
bool EndedByServer(SOCKET s) {
  char buffer[4096];
  int got;
  while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) {
  }
  return got == 0 || WSAGetLastError() != WSAETIMEDOUT;
}

QV_STARTS_THREADS("HttpServerTest.RequestsSentBackToBackAreEachAnsweredAsTheirOwnHeadDeserves",
                  "the server's loop runs on a thread of its own");
// A request that comes in the same write as the one before it is weighed
// when that one reaches its route. Refused, it gets its own status (not
// the HTTP layer's 413 for all), after the reply before it, and is told to
// the server like any refusal; the connection then closes. A HEAD sends no
// body whatever length it declares, so its head is no refusal and the
// connection carries bodies after it; nor does its reply carry one. A
// chunked body counts its own bytes alone, not the requests behind it,
// wherever the reads cut them.
TEST_F(HttpServerTest, RequestsSentBackToBackAreEachAnsweredAsTheirOwnHeadDeserves) {
  BodyServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::thread loop([&] { server.Start(port, 0, ""); });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/echo").empty(); }));

  typedef std::vector<std::pair<int, std::string>> Statuses;
  const std::string first = Post(10) + "0123456789";
  const std::string head_5000 = "HEAD /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n";
  const std::string chunked_head = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string post_1000 = Post(1000) + std::string(1000, 'p');
  const struct {
    const char* what;
    std::vector<const char*> held;  // bodies of 1000 held from these meanwhile
    const char* from;
    std::string sent;          // in one write
    std::vector<bool> to_head;
    Statuses expected;
    int refusal;               // the status told to the server, or 0
    std::string then;          // sent next on the same connection, when it stays
    std::string later;         // sent once the server has weighed the first head
  } cases[] = {
      {"beyond the route", {}, "127.0.0.2", first + Post(5000) + std::string(5000, 'x'), {},
       {{200, "got 10"}, {413, ""}}, 413, "", ""},
      {"beyond the machine's share", {"127.0.0.3"}, "127.0.0.3", first + Post(600) + std::string(600, 'x'),
       {}, {{200, "got 10"}, {429, ""}}, 429, "", ""},
      {"beyond all bodies", {"127.0.0.3", "127.0.0.4"}, "127.0.0.2",
       first + Post(600) + std::string(600, 'x'), {}, {{200, "got 10"}, {503, ""}}, 503, "", ""},
      {"a HEAD's length behind another request", {}, "127.0.0.2", first + head_5000 + first,
       {false, true, false}, {{200, "got 10"}, {200, ""}, {200, "got 10"}}, 0, first, ""},
      {"a HEAD's length first", {}, "127.0.0.2", head_5000 + first, {true, false},
       {{200, ""}, {200, "got 10"}}, 0, first, ""},
      // Two bodies of 1000 behind a chunked one fit the machine's share one
      // after the other: none of them is the chunked body's.
      {"bodies behind a chunked one", {}, "127.0.0.2", chunked_head + "5\r\nhello\r\n0\r\n\r\n" +
       post_1000 + post_1000, {}, {{200, "got 5"}, {200, "got 1000"}, {200, "got 1000"}}, 0, first, ""},
      {"bodies behind a chunked one whose end comes with them", {}, "127.0.0.2",
       chunked_head + "5\r\nhel", {}, {{200, "got 5"}, {200, "got 1000"}, {200, "got 1000"}}, 0, first,
       "lo\r\n0\r\n\r\n" + post_1000 + post_1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HeldBody> held;
    for (const char* from : c.held) held.emplace_back(server, from, port);
    const int refused_before = c.refusal ? server.Refused(c.refusal) : 0;
    const int heads_before = server.heads.load();
    SOCKET s = Connect(c.from, port);
    SendAll(s, c.sent);
    if (!c.later.empty()) {
      ASSERT_TRUE(qvtest::WaitUntil([&] { return server.heads.load() > heads_before; }));
      SendAll(s, c.later);
    }
    EXPECT_EQ(c.expected, Replies(s, c.expected.size(), c.to_head));
    if (c.refusal) {
      EXPECT_EQ(refused_before + 1, server.Refused(c.refusal)) << "the refusal is not told";
    }
    if (!c.then.empty()) {
      SendAll(s, c.then);
      EXPECT_EQ(Statuses({{200, "got 10"}}), Replies(s, 1));
    } else {
      EXPECT_TRUE(EndedByServer(s)) << "the refused connection stays open";
    }
    closesocket(s);
    for (HeldBody& h : held) EXPECT_TRUE(h.Release());
  }
  server.ExitLoop();
  loop.join();
}

QV_STARTS_THREADS("HttpServerTest.ABodyWhoseConnectionTheServerEndedNoLongerCounts",
                  "the server's loop runs on a thread of its own");
// A machine's body held half sent counts against its share until its
// connection ends; once the server has ended it (its timeout), the
// machine's next body on a connection it already had open fits again, at
// once, not only after the server's next pass over its connections.
TEST_F(HttpServerTest, ABodyWhoseConnectionTheServerEndedNoLongerCounts) {
  BodyServer server;
  server.SetIdleTimeout(1);
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/echo", end_loop));
  const int heads = server.heads.load();
  SOCKET held = Connect("127.0.0.2", port);
  SendAll(held, Post(1000) + "h");
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.heads.load() > heads; }));
  // Opened while the body is held; its head goes on line by line, each
  // sooner than the timeout, until the held body's connection has ended.
  SOCKET next = Connect("127.0.0.2", port);
  SendAll(next, "POST /echo HTTP/1.1\r\nHost: a\r\n");
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(held, &readable);
    timeval pause = {0, 100 * 1000};
    char byte;
    ended = select(0, &readable, nullptr, nullptr, &pause) == 1 && recv(held, &byte, 1, 0) == 0;
    if (!ended) SendAll(next, "X-Waiting: " + std::to_string(i) + "\r\n");
  }
  ASSERT_TRUE(ended) << "the server's timeout does not end the held body's connection";
  SendAll(next, "Content-Length: 600\r\n\r\n" + std::string(600, 'n'));
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{200, "got 600"}}), Replies(next, 1));
  closesocket(next);
  closesocket(held);
}

QV_STARTS_THREADS("HttpServerTest.ARequestRefusedWhileTheReplyBeforeItIsWrittenWaitsForThatReply",
                  "the server's loop runs on a thread of its own");
// The network cuts a peer's writes where it likes: a head that arrives
// while the reply to the request before it is still being written (the
// peer reads slowly) is refused after that reply, whole, not by cutting it.
TEST_F(HttpServerTest, ARequestRefusedWhileTheReplyBeforeItIsWrittenWaitsForThatReply) {
  BodyServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::thread loop([&] { server.Start(port, 0, ""); });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/echo").empty(); }));

  const std::string big = "GET /big HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string refused = Post(5000);
  const struct {
    const char* what;
    std::string first;  // sent, then the reply to /big begins
    std::string then;   // sent while that reply is being written
  } cases[] = {
      {"the refused head after the reply began", big, refused},
      {"the refused head cut across the two writes", big + refused.substr(0, 20), refused.substr(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int big_before = server.big_replies.load();
    const size_t refused_before = server.RefusedBodies();
    const int told_before = server.Refused(413);
    SOCKET s = Connect("127.0.0.2", port, 8192);
    SendAll(s, c.first);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.big_replies.load() > big_before; }));
    SendAll(s, c.then);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.RefusedBodies() > refused_before; }));
    const auto replies = Replies(s, 2);
    std::vector<std::pair<int, size_t>> got;
    for (const auto& r : replies) got.emplace_back(r.first, r.second.size());
    EXPECT_EQ((std::vector<std::pair<int, size_t>>{{200, BodyServer::kBigReply}, {413, 0}}), got)
        << "statuses and body sizes";
    EXPECT_EQ(told_before + 1, server.Refused(413)) << "the refusal is not told";
    EXPECT_TRUE(EndedByServer(s)) << "the refused connection stays open";
    closesocket(s);
  }
  server.ExitLoop();
  loop.join();
}

QV_STARTS_THREADS("HttpServerTest.APeerThatSendsBehindItsUnreadReplyIsHeldBackAndGivesAllBackAsItEnds",
                  "the server's loop runs on a thread of its own");
// A machine asks for a large reply, reads none of it and keeps sending.
// What it sends waits in the sockets, not in the process's memory, and
// classmates are answered meanwhile. However its connection ends (the
// machine goes, the server's timeout, the server stops), the memory comes
// back and so does the machine's place: with one place per machine, its
// next connection is served.
TEST_F(HttpServerTest, APeerThatSendsBehindItsUnreadReplyIsHeldBackAndGivesAllBackAsItEnds) {
  enum class End { kPeerGoes, kTimeout, kServerStops };
  const struct {
    const char* what;
    End end;
  } cases[] = {
      {"the machine goes", End::kPeerGoes},
      {"the server's timeout", End::kTimeout},
      {"the server stops", End::kServerStops},
  };
  const uint64_t kGoal = 16u << 20;
  const uint64_t kMostSent = 128u << 20;
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BodyServer server;
    server.SetConnectionLimits(1, 16);
    if (c.end == End::kTimeout) server.SetIdleTimeout(1);
    const uint16_t port = qvtest::FreeLoopbackPort();
    std::thread loop([&] { server.Start(port, 0, ""); });
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/echo").empty(); }));
    const auto served_from = [&](const char* from) {
      SOCKET t = Connect(from, port);
      SendAll(t, "GET /echo HTTP/1.0\r\n\r\n");
      const auto replies = Replies(t, 1);
      closesocket(t);
      return replies.size() == 1 && replies[0].first == 200;
    };
    ASSERT_TRUE(served_from("127.0.0.2"));
    const uint64_t idle = qvtest::HeldPrivateBytes();

    SOCKET s = Connect("127.0.0.2", port, 8192);
    const DWORD timeout_ms = 2000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof(timeout_ms));
    const int big_before = server.big_replies.load();
    SendAll(s, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.big_replies.load() > big_before; }));
    const uint64_t before = qvtest::HeldPrivateBytes();
    uint64_t peak = before;
    uint64_t sent = 0;
    const std::string piece(64u << 10, 'g');
    // Until the sockets are full (a send waits in vain) or the connection
    // ends; a server that keeps what it is sent is stopped at twice the goal.
    while (sent < kMostSent && peak < before + 2 * kGoal) {
      const int n = send(s, piece.data(), static_cast<int>(piece.size()), 0);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
      peak = std::max(peak, qvtest::HeldPrivateBytes());
    }
    EXPECT_LT(peak, before + kGoal) << "memory grew by " << (peak - before) << " bytes";
    EXPECT_TRUE(served_from("127.0.0.3")) << "a classmate is not answered";
    switch (c.end) {
      case End::kPeerGoes:
        closesocket(s);
        break;
      case End::kTimeout:
        break;  // the sender stays, silent
      case End::kServerStops:
        server.ExitLoop();
        loop.join();
        break;
    }
    if (c.end != End::kServerStops) {
      EXPECT_TRUE(qvtest::WaitUntil([&] { return served_from("127.0.0.2"); }, 20000))
          << "the machine's place is not given back";
    }
    uint64_t after = qvtest::HeldPrivateBytes();
    qvtest::WaitUntil([&] { return (after = qvtest::HeldPrivateBytes()) <= idle + (1u << 20); });
    std::printf("%s: %.1f MiB sent behind an unread reply; private memory %.1f MiB idle, %.1f MiB "
                "with the reply begun, %.1f MiB at most while it sent, %.1f MiB after it ended\n",
                c.what, mib(sent), mib(idle), mib(before), mib(peak), mib(after));
    EXPECT_LE(after, idle + (1u << 20)) << "kept after the connection ended";
    if (c.end != End::kPeerGoes) closesocket(s);
    if (c.end != End::kServerStops) {
      server.ExitLoop();
      loop.join();
    }
  }
}

// A BodyServer whose /fill answers kFill bytes on a connection whose
// sending side (this machine's socket) is then made as small as it goes,
// once that answer has left the process: whatever the server writes next on
// it waits until the peer reads. Its loop looks at that connection when
// woken (WakeLoop).
class FillServer : public BodyServer {
 public:
  static constexpr size_t kFill = 256u << 10;
  std::atomic<bool> shrunk{false};          // the /fill answer has left, the socket is small
  std::atomic<size_t> input_kept{0};        // what the connection's input held at the last wake
  std::atomic<int> wakes{0};

 protected:
  void RegisterCallbacks(evhttp* http) override {
    BodyServer::RegisterCallbacks(http);
    AddRoute(http, "/fill", [](evhttp_request* request, void* server) {
      bufferevent* bev = evhttp_connection_get_bufferevent(evhttp_request_get_connection(request));
      // Room for the whole answer, so it is written while its peer reads none.
      const int room = 4 * static_cast<int>(kFill);
      setsockopt(bufferevent_getfd(bev), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&room),
                 sizeof(room));
      evbuffer* body = evbuffer_new();
      const std::string part(kFill, 'F');
      evbuffer_add(body, part.data(), part.size());
      evhttp_send_reply(request, 200, "OK", body);
      evbuffer_free(body);
      static_cast<FillServer*>(server)->filled_ = bev;
    }, this);
  }
  void OnLoopWake() override {
    if (!filled_) return;
    if (!shrunk && evbuffer_get_length(bufferevent_get_output(filled_)) == 0) {
      const int least = 1;
      setsockopt(bufferevent_getfd(filled_), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&least),
                 sizeof(least));
      shrunk = true;
    }
    input_kept = evbuffer_get_length(bufferevent_get_input(filled_));
    ++wakes;
  }

 private:
  bufferevent* filled_ = nullptr;  // loop thread only; the test keeps the connection open
};

// A FillServer with a machine's default shares and a route that takes a
// large body, as the recordings' route does.
class WideFillServer : public FillServer {
 public:
  static constexpr uint64_t kLarge = 32u << 20;
  WideFillServer() { SetBodyLimits(kDefaultBodyBytesPerAddress, kDefaultBodyBytes); }

 protected:
  void RegisterCallbacks(evhttp* http) override {
    FillServer::RegisterCallbacks(http);
    AddRoute(http, "/up", crowd_test::AnswerTheBytesGot, nullptr);
  }
  BodyBound BodyBoundFor(const std::string& address, const std::string& path) override {
    if (path != "/up") return FillServer::BodyBoundFor(address, path);
    BodyBound bound;
    bound.largest = bound.room = kLarge;
    return bound;
  }
};

QV_STARTS_THREADS("HttpServerTest.APeerThatSendsBehindTheHttpLayersOwnAnswerIsHeldBack",
                  "the server's loop runs on a thread of its own");
// The HTTP layer answers some requests by itself, with no route: one it
// cannot read (a bad first line), and one whose head was granted a body
// when it meets an expectation it does not meet (before the body), a chunk
// size it cannot read or a chunk past the grant (partway). A machine that
// leaves that answer unread (the sockets are full of an answer before it)
// and keeps sending has what it sends wait in the sockets, not in the
// process's memory, whatever the grant or its share; classmates are
// answered meanwhile, and both answers reach the machine once it reads.
TEST_F(HttpServerTest, APeerThatSendsBehindTheHttpLayersOwnAnswerIsHeldBack) {
  char beyond[32];
  std::snprintf(beyond, sizeof(beyond), "%llx\r\n", static_cast<unsigned long long>(WideFillServer::kLarge + 1));
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a chunk past the grant",
       std::string("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n") + beyond, 413},
      {"an expectation the layer does not meet",
       "POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(WideFillServer::kLarge) +
           "\r\nExpect: something\r\n\r\n",
       417},
      {"a chunk size the layer cannot read",
       "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", 413},
      {"a first line the layer cannot read", "NOT A REQUEST\r\n\r\n", 400},
  };
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
  // The first case's growth is seen in the process's memory; later ones
  // reuse what the heap kept, and are seen by what their input holds.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WideFillServer server;
    const uint16_t port = qvtest::FreeLoopbackPort();
    std::shared_ptr<void> end_loop;
    ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/echo", end_loop));
    const uint64_t kGoal = 16u << 20;
    const uint64_t kMostSent = 128u << 20;
    SOCKET s = Connect("127.0.0.2", port, 4096);
    const DWORD timeout_ms = 2000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
    SendAll(s, "GET /fill HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.WakeLoop() && server.shrunk.load(); }))
        << "the answer to /fill is not written while its peer reads none";
    const uint64_t before = qvtest::HeldPrivateBytes();
    SendAll(s, c.request);
    uint64_t peak = before;
    uint64_t sent = 0;
    const std::string piece(64u << 10, 'g');
    while (sent < kMostSent && peak < before + 2 * kGoal) {
      const int n = send(s, piece.data(), static_cast<int>(piece.size()), 0);
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
      peak = std::max(peak, qvtest::HeldPrivateBytes());
    }
    const int wakes = server.wakes.load();
    ASSERT_TRUE(qvtest::WaitUntil([&] { return server.WakeLoop() && server.wakes.load() > wakes; }));
    const size_t kept = server.input_kept.load();
    std::printf("%s: %.1f MiB sent behind the layer's unread answer; %.1f KiB kept in its input; "
                "private memory %.1f MiB before, %.1f MiB at most while it sent\n",
                c.what, mib(sent), kept / 1024.0, mib(before), mib(peak));
    EXPECT_LE(kept, 128u << 10) << "the connection's input holds what its peer sends";
    EXPECT_LT(peak, before + kGoal) << "memory grew by " << (peak - before) << " bytes";
    SOCKET classmate = Connect("127.0.0.3", port);
    SendAll(classmate, Post(10) + "0123456789");
    EXPECT_EQ((std::vector<std::pair<int, std::string>>{{200, "got 10"}}), Replies(classmate, 1));
    closesocket(classmate);
    const auto replies = Replies(s, 2);
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(200, replies[0].first);
    EXPECT_EQ(FillServer::kFill, replies[0].second.size());
    EXPECT_EQ(c.status, replies[1].first);
    EXPECT_TRUE(EndedByServer(s)) << "the connection stays open after the HTTP layer's answer";
    closesocket(s);
  }
}

bool ClosedByServer(SOCKET s);

// The crowd server (http_server_crowd_test_util.h): its bounds a crowd of
// connections reaches in a few steps; heads of 2 s, no body time.
using crowd_test::CrowdServer;

// What one connection of a crowd may hold beside the bodies counted for it,
// as the heap lays its blocks out: a head within its bound as the HTTP
// layer keeps it, the server's copy of it, and the blocks a read fills.
constexpr uint64_t kCrowdConnectionBound = 32u << 10;
// The most a crowd may hold at once: every place at that, and the bodies
// of all machines in blocks of up to twice their bytes, and some slack.
constexpr uint64_t kCrowdBound =
    CrowdServer::kTotal * kCrowdConnectionBound + 2 * CrowdServer::kBodies + (512u << 10);

// One machine with `addresses` addresses opens every connection each may,
// and a few more, each sending a shape that costs the server most per byte
// it counts: heads of lone colons or continued values, as many lines as
// the HTTP layer alone would take or fewer, a long line, chunked bodies of
// one-byte chunks, declared bodies left unfinished. Meanwhile a classmate
// from an address of its own is answered; what the process holds stays
// within kCrowdBound; once the machine lets go nothing is kept. `why` says
// what went wrong.
bool CrowdKeepsTheClassServed(CrowdServer& server, uint16_t port, size_t addresses,
                              std::mt19937& random, qvtest::ResourceMeter& meter, std::string* why) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Its answer ends with the connection (HTTP/1.0).
  const auto classmate_answered = [port] { return crowd_test::ClassmateAnswered(port); };
  if (!classmate_answered()) {
    *why = "the classmate is not answered before the crowd";
    return false;
  }
  meter.Reset();
  std::vector<SOCKET> crowd;
  std::string shapes;
  for (size_t a = 0; a < addresses; ++a) {
    const std::string from = "127.0.1." + std::to_string(2 + a);
    for (size_t i = 0; i < CrowdServer::kPerAddress + 2; ++i) {
      std::string text;
      switch (pick(5)) {
        case 0: {
          // Often as many as the HTTP layer's own count lets through.
          const size_t lines = pick(2) ? 8000 : 1 + pick(8000);
          text = "GET /up HTTP/1.1\r\n";
          for (size_t l = 0; l < lines; ++l) text += pick(2) ? ":\r\n" : ":\n";
          shapes += "colons " + std::to_string(lines) + " | ";
          break;
        }
        case 1: {
          const size_t lines = 1 + pick(4000);
          text = "GET /up HTTP/1.1\r\nX-A: b\r\n";
          for (size_t l = 0; l < lines; ++l) text += " c\r\n";
          shapes += "continued " + std::to_string(lines) + " | ";
          break;
        }
        case 2: {
          const size_t chunks = 1 + pick(60000);
          text = "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
          for (size_t c = 0; c < chunks; ++c) text += "1\r\nx\r\n";
          shapes += "chunks " + std::to_string(chunks) + " | ";
          break;
        }
        case 3: {
          const size_t lengths[] = {1000, 200u << 10, 300u << 10};
          const size_t length = lengths[pick(3)];
          text = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
                 std::string(pick(length), 'd');
          shapes += "declared " + std::to_string(length) + " | ";
          break;
        }
        default:
          text = "GET /up HTTP/1.1\r\nX-Long: " + std::string(pick(12000), 'v');
          shapes += "long line | ";
          break;
      }
      const SOCKET s = crowd_test::ConnectNonBlocking(from, port);
      if (s == INVALID_SOCKET) continue;
      // What goes at once: a server that stops reading leaves the rest.
      send(s, text.data(), static_cast<int>(text.size()), 0);
      crowd.push_back(s);
    }
  }
  bool answered = true;
  for (int i = 0; i < 3; ++i) answered = classmate_answered() && answered;
  const uint64_t peak = meter.PeakLaidOut();
  for (SOCKET s : crowd) closesocket(s);
  int64_t kept = 0;
  qvtest::WaitUntil([&] { return (kept = meter.HeldSinceReset()) <= (256 << 10); }, 20000);
  std::printf("a crowd of %zu connections from %zu addresses: %.2f MiB laid out at once (bound "
              "%.2f), %.2f MiB kept after\n",
              crowd.size(), addresses, peak / 1048576.0, kCrowdBound / 1048576.0, kept / 1048576.0);
  if (!answered) {
    *why = "the classmate was not answered while a crowd held " + std::to_string(crowd.size()) +
           " connections from " + std::to_string(addresses) + " addresses";
  } else if (peak >= kCrowdBound) {
    *why = "a crowd held " + std::to_string(peak) + " bytes at once (laid out): " + shapes;
  } else if (kept > (256 << 10)) {
    *why = "a crowd left " + std::to_string(kept) + " bytes held after it went";
  }
  return why->empty();
}

// Sends `piece` on `s` whenever 300 ms pass without a word from the
// server, at most `most_pieces` times, until the server ends the
// connection or `most_ms` have passed since the call; what the server sent
// is added to `reply`. True once the server ended it.
bool TrickledUntilEnded(SOCKET s, const std::string& piece, size_t most_pieces, DWORD most_ms,
                        std::string* reply) {
  const DWORD start = GetTickCount();
  bool ended = false;
  size_t sent = 0;
  while (!ended && GetTickCount() - start < most_ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval pause = {0, 300 * 1000};
    if (select(0, &readable, nullptr, nullptr, &pause) == 1) {
      char buffer[512];
      const int got = recv(s, buffer, sizeof(buffer), 0);
      if (got > 0) reply->append(buffer, got);
      ended = got <= 0;
    } else if (sent < most_pieces) {
      SendAll(s, piece);
      ++sent;
    }
  }
  return ended;
}

// A head that comes a byte every 300 ms is answered 408 and closed once
// the crowd server's head time has passed, within a second or two of it.
bool ASlowHeadIsEndedInTime(uint16_t port, std::string* why) {
  SOCKET s = Connect("127.0.0.8", port);
  SendAll(s, "GET /up HTTP/1.1\r\nX-Slow: ");
  const DWORD start = GetTickCount();
  const DWORD most = (CrowdServer::kHeadSeconds + 3) * 1000;
  std::string reply;
  const bool ended = TrickledUntilEnded(s, "v", SIZE_MAX, most, &reply);
  closesocket(s);
  if (!ended || reply.find(" 408 ") == std::string::npos) {
    *why = "a head a byte every 300 ms still open after " + std::to_string(GetTickCount() - start) +
           " ms (" + reply.substr(0, 40) + ")";
  }
  return why->empty();
}

QV_STARTS_THREADS("HttpServerTest.RandomRequestsInOneWriteAreAnsweredInOrderAsTheirHeadsDeserve",
                  "the server's loop runs on a thread of its own");
// Random runs of requests sent in one write: methods with and without a
// body, declared lengths at and past each bound, chunked bodies, paths with
// and without a route, while other machines hold bodies half sent. A model
// of its own says what each request's head deserves, from the bounds alone:
// the replies come in order, each with that status, a refusal or a reply
// that closes ends the connection, each refusal is told to the server, and
// what the process holds stays small. Beside them, chunked bodies whose
// size line runs up to and past the head bound, and crowds from one
// machine of one or more addresses filling every place with the shapes
// that cost most per byte counted (CrowdKeepsTheClassServed), and heads
// sent a byte at a time. QV_HTTP_SERVER_SEED replays a run,
// QV_HTTP_SERVER_STEPS makes it longer.
TEST_F(HttpServerTest, RandomRequestsInOneWriteAreAnsweredInOrderAsTheirHeadsDeserve) {
  const char* more = std::getenv("QV_HTTP_SERVER_STEPS");
  const int steps = more ? std::atoi(more) : 60;
  qvtest::SearchSeeds seeds("http-server-requests", "QV_HTTP_SERVER_SEED", 1217008, 1,
                            "runs of " + std::to_string(steps) + " steps");
  // Each run has servers of its own, as a run replayed alone has.
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    BodyServer server;
    const uint16_t port = qvtest::FreeLoopbackPort();
    // A failed step ends the case: the loop ends with it.
    std::shared_ptr<void> end_loop;
    ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/echo", end_loop));
    // With a machine's default share, where a long line of a chunked body's
    // framing is weighed by its length before its bytes fill the share, and
    // bodies larger than what a connection's input holds besides them are
    // granted.
    WideFillServer wide;
    const uint16_t wide_port = qvtest::FreeLoopbackPort();
    std::shared_ptr<void> end_wide_loop;
    ASSERT_NO_FATAL_FAILURE(StartLoop(wide, wide_port, "/up", end_wide_loop));
    // Where crowds of connections reach every bound in a few steps.
    CrowdServer crowd;
    const uint16_t crowd_port = qvtest::FreeLoopbackPort();
    std::shared_ptr<void> end_crowd_loop;
    ASSERT_NO_FATAL_FAILURE(StartLoop(crowd, crowd_port, "/up", end_crowd_loop));

    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };

    // The bounds BodyServer sets: a route's largest body, a machine's and all
    // machines' bodies in flight.
    const uint64_t kEcho = 1000;
    const uint64_t kOther = 64u * 1024u;
    const uint64_t kMachine = 1500;
    const uint64_t kAll = 2500;
    const char* machines[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    std::map<std::string, HeldBody> held;  // one body of 1000 at most per machine
    qvtest::ResourceMeter meter;
    if (!meter.Active()) {
      std::printf("what the process holds is not measured here: %s\n", qvtest::kNoOwnModuleList);
    }

    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      if (pick(3) == 0) {
        const std::string machine = machines[pick(3)];
        auto it = held.find(machine);
        if (it != held.end()) {
          ASSERT_TRUE(it->second.Release()) << "the held body from " << machine;
          held.erase(it);
        } else if (held.size() < 2) {
          held.emplace(machine, HeldBody(server, machine.c_str(), port));
        }
      }
      const std::string from = machines[pick(3)];
      const uint64_t same = held.count(from) ? 1000 : 0;
      const uint64_t all = 1000 * held.size();

      std::string sent;
      std::vector<bool> to_head;
      std::vector<int> expected;            // statuses, in order
      std::vector<std::string> bodies;      // what /echo says it got, for a 200
      std::map<int, int> refusals;
      bool closed = false;                  // a reply before ends the connection
      const size_t count = 1 + pick(4);
      std::string told;                     // the requests, for the failure message
      for (size_t i = 0; i < count; ++i) {
        const char* methods[] = {"POST", "POST", "GET", "PUT", "DELETE", "HEAD", "HEAD", "TRACE", "OPTIONS"};
        const std::string method = methods[pick(9)];
        const bool body_read = method != "HEAD" && method != "TRACE";
        const bool echo = pick(5) != 0;
        std::string request = method + (echo ? " /echo" : " /other") + " HTTP/1.1\r\nHost: a\r\n";
        uint64_t length = 0;
        std::string body;
        if (pick(5) == 0) {
          const size_t payloads[] = {0, 50, 300};
          length = payloads[pick(3)];
          request += "Transfer-Encoding: chunked\r\n\r\n";
          if (length) {
            char size[16];
            std::snprintf(size, sizeof(size), "%x\r\n", static_cast<unsigned>(length));
            body = size + std::string(length, 'c') + "\r\n";
          }
          body += "0\r\n\r\n";
        } else {
          const uint64_t lengths[] = {0, 1, 10, 499, 501, 999, 1000, 1001, 5000, 70000};
          const size_t which = pick(11);
          if (which < 10) {
            length = lengths[which];
            request += "Content-Length: " + std::to_string(length) + "\r\n";
          }
          request += "\r\n";
          body = std::string(length, 'b');
        }
        if (!body_read) length = 0;  // a client sends none whatever it declares
        else request += body;
        sent += request;
        told += request.substr(0, request.find("\r\n\r\n")) + " | ";
        if (closed) continue;
        // The model: the route's bound, then what the machine and all may
        // still have in flight, then the route's own answer.
        const uint64_t bound = echo ? kEcho : kOther;
        int status = 0;
        if (length > bound) {
          status = 413;
        } else if (length > kMachine - same) {
          status = 429;
        } else if (length > kAll - all) {
          status = 503;
        }
        if (status) {
          refusals[status] += 1;
          closed = true;
        } else if (method == "TRACE" || method == "OPTIONS") {
          status = 501;
          closed = true;
        } else if (!echo) {
          status = 404;
          closed = true;
        } else {
          status = 200;
        }
        expected.push_back(status);
        bodies.push_back(status == 200 && method != "HEAD" ? "got " + std::to_string(length) : "");
        to_head.push_back(method == "HEAD");
      }
      SCOPED_TRACE(told);
      std::map<int, int> before;
      for (const auto& r : refusals) before[r.first] = server.Refused(r.first);
      meter.Reset();
      SOCKET s = Connect(from.c_str(), port);
      SendAll(s, sent);
      const auto replies = Replies(s, expected.size(), to_head);
      std::vector<int> statuses;
      std::vector<std::string> got;
      for (size_t i = 0; i < replies.size(); ++i) {
        statuses.push_back(replies[i].first);
        got.push_back(replies[i].first == 200 ? replies[i].second : "");
      }
      ASSERT_EQ(expected, statuses) << "from " << from << " with " << same << " of its own and "
                                    << all << " in all held";
      ASSERT_EQ(bodies, got);
      if (closed) {
        EXPECT_TRUE(EndedByServer(s)) << "the connection stays open after its last reply";
      }
      closesocket(s);
      for (const auto& r : refusals) {
        EXPECT_EQ(before[r.first] + r.second, server.Refused(r.first)) << r.first << " not told";
      }
      if (meter.Active()) {
        EXPECT_LT(meter.PeakHeld(), 1u << 20) << "held at once";
      }
      // A chunk size written with leading zeros, as the HTTP layer reads it,
      // in a line around the head bound: within it the body is taken, beyond
      // it the body is refused 400 before the line ends.
      if (pick(3) == 0) {
        const size_t kHead = HttpServer::kDefaultMaxHeadSize;
        const size_t lines[] = {1, 100, kHead - 1, kHead, kHead + 1, kHead + 900, 3 * kHead};
        const size_t line = lines[pick(7)];
        const std::string request = "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                    std::string(line - 1, '0') + "5\r\nhello\r\n0\r\n\r\n";
        SCOPED_TRACE("a chunk size line of " + std::to_string(line) + " bytes");
        const size_t cut = pick(request.size());
        SOCKET w = Connect(machines[pick(3)], wide_port);
        SendAll(w, request.substr(0, cut));
        SendAll(w, request.substr(cut));
        const auto replies = Replies(w, 1);
        closesocket(w);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(line > kHead ? 400 : 200, replies[0].first);
      }
      // Bodies around and past what a connection's input holds besides a
      // body, declared or chunked, one after another on a connection kept
      // open, sent in one write cut at random points: each is granted, so
      // each is read whole and answered with its length, in order.
      if (pick(3) == 0) {
        const size_t kAround = HttpServer::kDefaultMaxHeadSize + 4096 + (64u << 10);
        const size_t lengths[] = {0, 10, kAround - 1, kAround, kAround + 1, 200000, 1u << 20};
        std::string run;
        std::string what;
        std::vector<std::pair<int, std::string>> deserved;
        const size_t count = 1 + pick(3);
        for (size_t i = 0; i < count; ++i) {
          const size_t length = lengths[pick(7)];
          const bool chunked = pick(2) == 0;
          run += std::string(length ? "POST" : "GET") + " /up HTTP/1.1\r\nHost: a\r\n";
          if (chunked) {
            run += "Transfer-Encoding: chunked\r\n\r\n";
            for (size_t left = length; left > 0;) {
              const size_t chunk = std::min(left, 1 + pick(length));
              char size[16];
              std::snprintf(size, sizeof(size), "%x\r\n", static_cast<unsigned>(chunk));
              run += size + std::string(chunk, 'u') + "\r\n";
              left -= chunk;
            }
            run += "0\r\n\r\n";
          } else {
            run += "Content-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'u');
          }
          what += (chunked ? "chunked " : "declared ") + std::to_string(length) + " | ";
          deserved.emplace_back(200, "got " + std::to_string(length));
        }
        SCOPED_TRACE("bodies of " + what);
        SOCKET w = Connect(machines[pick(3)], wide_port);
        const DWORD send_ms = 10000;
        setsockopt(w, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof(send_ms));
        size_t at = 0;
        bool whole = true;
        for (int cut = 0; cut < 3 && at < run.size(); ++cut) {
          const size_t next = cut == 2 ? run.size() : at + pick(run.size() - at + 1);
          if (next > at) whole = send(w, run.data() + at, static_cast<int>(next - at), 0) == static_cast<int>(next - at) && whole;
          at = next;
        }
        EXPECT_TRUE(whole) << "the server stops reading what it granted";
        EXPECT_EQ(deserved, Replies(w, count));
        closesocket(w);
      }
      // A crowd from one machine of one to three addresses (three fill
      // every place), and now and then a head sent a byte at a time.
      if (pick(4) == 0) {
        std::string why;
        EXPECT_TRUE(CrowdKeepsTheClassServed(crowd, crowd_port, 1 + pick(3), random, meter, &why))
            << why;
      }
      if (pick(12) == 0) {
        std::string why;
        EXPECT_TRUE(ASlowHeadIsEndedInTime(crowd_port, &why)) << why;
      }
    }
    for (auto& h : held) EXPECT_TRUE(h.second.Release());
  }
}

QV_STARTS_THREADS("HttpServerTest.ARefusedPeerThatKeepsSendingIsClosedInSeconds",
                  "the server's loop runs on a thread of its own");
// After a refusal the server reads and drops what the peer still sends for
// a little while only: a peer that sends a byte now and then does not keep
// the socket (and its machine's connection place) for days.
TEST_F(HttpServerTest, ARefusedPeerThatKeepsSendingIsClosedInSeconds) {
  BodyServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::thread loop([&] { server.Start(port, 0, ""); });
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.base() != nullptr; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::HttpGet("127.0.0.1", port, "/echo").empty(); }));
  SOCKET s = Connect("127.0.0.6", port);
  SendAll(s, Post(1001));
  const auto replies = Replies(s, 1);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(413, replies[0].first);
  bool closed = false;
  const DWORD start = GetTickCount();
  while (!closed && GetTickCount() - start < 15000) {
    if (send(s, "z", 1, 0) != 1) {
      closed = true;
      break;
    }
    // The server's end of the reply (its sending side shut) is no close:
    // only a send that the peer's socket resets is.
    Sleep(500);
  }
  const DWORD held_ms = GetTickCount() - start;
  closesocket(s);
  EXPECT_TRUE(closed) << "still open after " << held_ms << " ms of a byte every 500 ms";
  EXPECT_LT(held_ms, 8000u);
  server.ExitLoop();
  loop.join();
}


// The C library's heap in use: the bytes of its blocks, each with a
// header of two pointers and rounded up to that size, as the heap lays
// them out. Read by walking the heap, so it needs no patched module.
uint64_t CrtHeapInUse() {
  const size_t granule = 2 * sizeof(void*);
  _HEAPINFO info = {};
  uint64_t total = 0;
  while (_heapwalk(&info) == _HEAPOK) {
    if (info._useflag == _USEDENTRY) total += (info._size + 2 * granule - 1) / granule * granule;
  }
  return total;
}

// What the HTTP layer keeps of each header line it reads (a record and two
// strings, or a continued value grown) is within what the server counts for
// the line: its bytes with its end and kHeadLineCost. Lines as short as a
// lone colon first, where the record weighs most against the line; in both
// builds, the 32-bit one under emulation too.
TEST_F(HttpServerTest, WhatTheHttpLayerKeepsOfAHeadLineIsWithinItsCount) {
  const struct {
    const char* what;
    std::string first;  // read once before the lines
    std::string line;
  } shapes[] = {
      {"a lone colon and CR LF", "", ":\r\n"},
      {"a lone colon and LF", "", ":\n"},
      {"a name and a colon", "", "a:\n"},
      {"a value continued", "X-A: b\n", " c\n"},
      {"a line of 100 bytes", "", "X-Long: " + std::string(90, 'v') + "\r\n"},
  };
  const size_t kLines = 1000;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::string text = shape.first;
    for (size_t i = 0; i < kLines; ++i) text += shape.line;
    evhttp_request* request = evhttp_request_new(nullptr, nullptr);
    ASSERT_NE(nullptr, request);
    evbuffer* input = evbuffer_new();
    ASSERT_NE(nullptr, input);
    // Referred to, not copied: the input's own block is a few bytes.
    evbuffer_add_reference(input, text.data(), text.size(), nullptr, nullptr);
    const uint64_t before = CrtHeapInUse();
    evhttp_parse_headers_(request, input);
    const uint64_t after = CrtHeapInUse();
    EXPECT_EQ(0u, evbuffer_get_length(input)) << "a line was left unread";
    const uint64_t kept = after > before ? after - before : 0;
    const size_t lines = kLines + (shape.first.empty() ? 0 : 1);
    const uint64_t counted = text.size() + lines * HttpServer::kHeadLineCost;
    std::printf("%s: the layer keeps %.1f bytes a line; the server counts %.1f\n", shape.what,
                static_cast<double>(kept) / lines, static_cast<double>(counted) / lines);
    EXPECT_GT(kept, 0u) << "the heap walk saw nothing kept";
    EXPECT_LE(kept, counted);
    evbuffer_free(input);
    evhttp_request_free(request);
  }
}

// Whether the server has ended `s`: what it sent is read and the end
// seen, without waiting.
bool ClosedByServer(SOCKET s) {
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now = {0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1) return false;
    char buffer[4096];
    if (recv(s, buffer, sizeof(buffer), 0) <= 0) return true;
  }
}

// The shapes of head that cost the HTTP layer most against what it counts
// itself (a line's bytes without their end), each sent as many times as
// that count lets through an 8 KiB bound.
struct CostlyHead {
  const char* what;
  std::string first;   // the first line, and a header a continued line needs
  std::string line;    // sent again and again
  size_t layer_counts;  // what the HTTP layer counts of `line`
};
std::vector<CostlyHead> CostlyHeads() {
  return {
      {"lone colons, CR LF", "GET /hello HTTP/1.1\r\n", ":\r\n", 1},
      {"lone colons, LF", "GET /hello HTTP/1.1\n", ":\n", 1},
      {"one value continued", "GET /hello HTTP/1.1\r\nX-A: b\r\n", " c\r\n", 2},
      {"long lines", "GET /hello HTTP/1.1\r\n", "X-Long: " + std::string(1000, 'v') + "\r\n", 1008},
  };
}
// The head of `shape` with `lines` lines, not ended.
std::string CostlyHeadText(const CostlyHead& shape, size_t lines) {
  std::string text = shape.first;
  text.reserve(text.size() + lines * shape.line.size());
  for (size_t i = 0; i < lines; ++i) text += shape.line;
  return text;
}
// As many lines as the HTTP layer's own count lets through the bound.
size_t LinesTheLayerTakes(const CostlyHead& shape) {
  return (HttpServer::kDefaultMaxHeadSize - shape.first.size()) / shape.layer_counts;
}
// As many lines as the server's count lets through the bound: the most a
// head can hold and stay open.
size_t LinesTheServerTakes(const CostlyHead& shape) {
  const size_t first_lines = static_cast<size_t>(std::count(shape.first.begin(), shape.first.end(), '\n'));
  const size_t first = shape.first.size() + first_lines * HttpServer::kHeadLineCost;
  return (HttpServer::kDefaultMaxHeadSize - first) / (shape.line.size() + HttpServer::kHeadLineCost);
}

QV_STARTS_THREADS("HttpServerTest.CostlyHeadsOnEveryConnectionOfAnAddressHoldLittleAndKeepNothing",
                  "the server's loop runs on a thread of its own");
// One machine holds every connection its address may with a head of the
// shapes that cost most per byte counted: lines as short as a lone colon,
// a value continued again and again, long lines. Heads as long as the HTTP
// layer's own count lets through are refused (400); heads just within the
// server's bound stay open, and what they hold at once stays small. A
// classmate is answered meanwhile, and once the machine lets go nothing is
// kept. QV_HEAD_FIGURE_ADDRESSES=8 gives the machine eight addresses, every
// place the server has (a figure, not run by the suite): the classmate then
// takes the place of one of them.
TEST_F(HttpServerTest, CostlyHeadsOnEveryConnectionOfAnAddressHoldLittleAndKeepNothing) {
  HelloServer server;
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/hello", end_loop));
  qvtest::ResourceMeter meter;
  if (!meter.Active()) GTEST_SKIP() << qvtest::kNoOwnModuleList;
  const char* figure = std::getenv("QV_HEAD_FIGURE_ADDRESSES");
  const size_t addresses = figure ? std::max(1, std::atoi(figure)) : 1;
  const size_t kConnections = addresses * HttpServer::kDefaultConnectionsPerAddress;
  const uint64_t kGoal = addresses * (16u << 20);
  // The server's table of connections keeps its room once they go.
  const int64_t kKept = static_cast<int64_t>(addresses) * (256 << 10);
  const auto mib = [](double bytes) { return bytes / (1u << 20); };
  const auto classmate_answered = [&] {
    SOCKET s = Connect("127.0.0.3", port);
    SendAll(s, "GET /hello HTTP/1.0\r\n\r\n");
    const auto replies = Replies(s, 1);
    closesocket(s);
    return replies.size() == 1 && replies[0].first == 200;
  };
  // The first connection from a thread of its own, and the server's table
  // of connections grown, are paid before anything is measured.
  ASSERT_TRUE(classmate_answered());
  for (const CostlyHead& shape : CostlyHeads()) {
    for (const bool within : {false, true}) {
      const size_t lines = within ? LinesTheServerTakes(shape) : LinesTheLayerTakes(shape);
      SCOPED_TRACE(std::string(shape.what) + ", " + std::to_string(lines) + " lines");
      const std::string head = CostlyHeadText(shape, lines);
      const size_t refused_before = server.RefusedHeads();
      const size_t evicted_before = server.EvictedConnections();
      meter.Reset();
      std::vector<SOCKET> held;
      const uint64_t read_before = server.HeadBytesRead();
      const uint64_t heap_before = CrtHeapInUse();
      for (size_t i = 0; i < kConnections; ++i) {
        const std::string from = "127.0.2." + std::to_string(2 + i / HttpServer::kDefaultConnectionsPerAddress);
        held.push_back(Connect(from.c_str(), port));
        SendAll(held.back(), head);
      }
      // Each head read up to its refusal, or whole.
      const uint64_t most_read = within ? kConnections * head.size()
                                        : kConnections * HttpServer::kDefaultMaxHeadSize;
      EXPECT_TRUE(qvtest::WaitUntil([&] {
        return server.HeadBytesRead() - read_before >= most_read ||
               server.RefusedHeads() >= refused_before + kConnections;
      }, 20000)) << server.HeadBytesRead() - read_before << " bytes of heads read";
      // The heap's blocks with their headers, read while nothing else runs.
      const double heap = static_cast<double>(CrtHeapInUse()) - static_cast<double>(heap_before);
      const bool answered = classmate_answered();
      const bool refused = qvtest::WaitUntil(
          [&] { return server.RefusedHeads() >= refused_before + kConnections; },
          within ? 0 : 20000);
      const uint64_t peak = meter.PeakHeld();
      const uint64_t laid = meter.PeakLaidOut();
      const size_t evicted = server.EvictedConnections() - evicted_before;
      size_t open = 0;
      for (SOCKET s : held) open += ClosedByServer(s) ? 0 : 1;
      for (SOCKET s : held) closesocket(s);
      int64_t kept = 0;
      qvtest::WaitUntil([&] { return (kept = meter.HeldSinceReset()) <= kKept; }, 20000);
      std::printf("%s, %s: %zu connections from %zu addresses, %zu bytes of head each; %.2f MiB "
                  "held at once, %.2f MiB laid out (%.2f MiB by a walk of the heap), %.2f MiB "
                  "kept after they closed; %zu left open, %zu gave their place\n",
                  shape.what, within ? "within the server's bound" : "as the layer counts",
                  kConnections, addresses, head.size(), mib(static_cast<double>(peak)),
                  mib(static_cast<double>(laid)), mib(heap), mib(static_cast<double>(kept)), open,
                  evicted);
      if (within) {
        EXPECT_EQ(kConnections, open + evicted) << "a head within the bound was refused";
      } else {
        EXPECT_TRUE(refused) << server.RefusedHeads() - refused_before << " of " << kConnections
                             << " heads refused";
        EXPECT_EQ(0u, open);
      }
      EXPECT_LT(laid, kGoal) << "laid out at once";
      EXPECT_LE(kept, kKept) << "kept after the connections closed";
      EXPECT_TRUE(answered) << "a classmate was not answered";
    }
  }
}

QV_STARTS_THREADS("HttpServerTest.AHeadSentAByteNowAndThenIsEndedWithinItsTime",
                  "the server's loop runs on a thread of its own");
// The idle time starts again with every byte: a head that comes a byte now
// and then, each sooner than that, is answered 408 and its connection
// closed once its own time has passed, whatever its bytes.
TEST_F(HttpServerTest, AHeadSentAByteNowAndThenIsEndedWithinItsTime) {
  HelloServer server;
  server.SetHeadTimeout(2);
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/hello", end_loop));
  SOCKET s = Connect("127.0.0.2", port);
  SendAll(s, "GET /hello HTTP/1.1\r\nX-Slow: ");
  const DWORD start = GetTickCount();
  std::string reply;
  const bool ended = TrickledUntilEnded(s, "v", SIZE_MAX, 15000, &reply);
  const DWORD took = GetTickCount() - start;
  closesocket(s);
  EXPECT_TRUE(ended) << "a head a byte every 300 ms still open after " << took << " ms";
  EXPECT_EQ(0u, reply.find("HTTP/1.1 408 ")) << reply;
  EXPECT_LT(took, 8000u);
  EXPECT_EQ(1u, server.RefusedHeads());
}

QV_STARTS_THREADS("HttpServerTest.ABodySentAByteNowAndThenIsEndedWithinItsTime",
                  "the server's loop runs on a thread of its own");
// The idle time starts again with every byte, and a body has no head time:
// a body that comes a byte now and then, declared or chunked, is answered
// 408 and its connection closed once its own time has passed (a second,
// and a second for every 1000 of its bytes that came here), not kept for
// ever with its share of bodies.
TEST_F(HttpServerTest, ABodySentAByteNowAndThenIsEndedWithinItsTime) {
  BodyServer server;
  server.SetBodyTimeout(1, 1000);
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/echo", end_loop));
  const struct {
    const char* what;
    std::string head;
    const char* piece;  // sent every 300 ms
  } cases[] = {
      {"a declared body", Post(1000), "b"},
      {"a chunked body of one-byte chunks",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
  };
  // A second, and a millisecond for each of the few bytes that came.
  const DWORD kTime = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int refused_before = server.Refused(408);
    SOCKET s = Connect("127.0.0.2", port);
    SendAll(s, c.head);
    const DWORD start = GetTickCount();
    std::string reply;
    // Never a whole body: 999 pieces at the most.
    const bool ended = TrickledUntilEnded(s, c.piece, 999, 15000, &reply);
    const DWORD took = GetTickCount() - start;
    closesocket(s);
    EXPECT_TRUE(ended) << "a body a byte every 300 ms still open after " << took << " ms";
    EXPECT_EQ(0u, reply.find("HTTP/1.1 408 ")) << reply;
    // Never before its time, whatever the machine's load.
    EXPECT_GE(took + 50, kTime);
    EXPECT_EQ(refused_before + 1, server.Refused(408));
  }
  // The bodies' share is given back: a whole body is taken.
  SOCKET s = Connect("127.0.0.2", port);
  SendAll(s, Post(1000) + std::string(1000, 'b'));
  const auto replies = Replies(s, 1);
  closesocket(s);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(200, replies[0].first);
  EXPECT_EQ("got 1000", replies[0].second);
}

QV_STARTS_THREADS("HttpServerTest.ABodyEarnsItsTimeByWhatComesNotByWhatItDeclares",
                  "the server's loop runs on a thread of its own");
// A body's time grows with what has come, not with what it declares: one
// that declares much and sends a byte now and then is cut after about its
// base time, not after the time its declared size would take at the
// slowest rate (41 s here); one sent faster than that rate is never cut,
// however long it takes in all.
TEST_F(HttpServerTest, ABodyEarnsItsTimeByWhatComesNotByWhatItDeclares) {
  BodyServer server;
  server.SetBodyTimeout(1, 25);  // a second, and one more for every 25 bytes
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/echo", end_loop));
  const struct {
    const char* what;
    size_t piece;  // bytes sent every 300 ms
    int status;
  } cases[] = {
      {"1000 bytes declared, a byte at a time", 1, 408},
      {"1000 bytes declared, sent at six times the slowest rate", 50, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SOCKET s = Connect("127.0.0.2", port);
    SendAll(s, Post(1000, "Connection: close\r\n"));
    std::string reply;
    const DWORD start = GetTickCount();
    // Well short of the 41 s the declared size alone would give.
    const bool ended = TrickledUntilEnded(s, std::string(c.piece, 'b'), 1000 / c.piece, 15000, &reply);
    const DWORD took = GetTickCount() - start;
    closesocket(s);
    EXPECT_TRUE(ended) << "a body still open after " << took << " ms";
    EXPECT_EQ(0u, reply.find("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply;
    if (c.status == 200) EXPECT_NE(std::string::npos, reply.find("got 1000")) << reply;
  }
}

QV_STARTS_THREADS("HttpServerTest.ABodyWhoseHeadCameDuringAReplyHasItsTimeFromThatReplysEnd",
                  "the server's loop runs on a thread of its own");
// A head that comes while a reply is being written is not read until that
// reply has gone, nor is its body: the body's time starts then. A body held
// back by a reply its peer reads slowly and then sent faster than the
// slowest rate is not cut for the time it was held.
TEST_F(HttpServerTest, ABodyWhoseHeadCameDuringAReplyHasItsTimeFromThatReplysEnd) {
  BodyServer server;
  server.SetBodyTimeout(1, 100);  // a second, and one more for every 100 bytes
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/echo", end_loop));
  SOCKET s = Connect("127.0.0.2", port, 8192);
  std::shared_ptr<void> close_socket(nullptr, [&](void*) { closesocket(s); });
  SendAll(s, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n" + Post(1000));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.big_replies.load() == 1; }));
  // The peer reads nothing for three seconds, more than the body's base
  // time: the reply, and with it the body, waits.
  Sleep(3000);
  const auto first = Replies(s, 1);
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ(200, first[0].first);
  // Twice the slowest rate: 50 bytes every 250 ms.
  for (int i = 0; i < 20; ++i) {
    SendAll(s, std::string(50, 'b'));
    Sleep(250);
  }
  const auto second = Replies(s, 1);
  ASSERT_EQ(1u, second.size());
  EXPECT_EQ(200, second[0].first) << "the body was cut for the time its head waited";
  EXPECT_EQ("got 1000", second[0].second);
  EXPECT_EQ(0, server.Refused(408));
}

QV_STARTS_THREADS("HttpServerTest.AddressesHoldingAllTheConnectionsKeepNoClassmateOut",
                  "the server's loop runs on a thread of its own");
// One machine takes several addresses, each holding as many connections as
// one address may, together all the server takes. A classmate's address
// still gets in, in the place of one of theirs that has sent nothing; the
// machine's addresses get no place from each other, nor one beyond their
// bound.
TEST_F(HttpServerTest, AddressesHoldingAllTheConnectionsKeepNoClassmateOut) {
  HelloServer server;
  server.SetConnectionLimits(4, 12);
  const uint16_t port = qvtest::FreeLoopbackPort();
  std::shared_ptr<void> end_loop;
  ASSERT_NO_FATAL_FAILURE(StartLoop(server, port, "/hello", end_loop));
  std::vector<SOCKET> machine;
  std::shared_ptr<void> close_all(nullptr, [&](void*) {
    for (SOCKET s : machine) closesocket(s);
  });
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  for (const char* from : addresses) {
    for (int i = 0; i < 4; ++i) machine.push_back(Connect(from, port));
  }
  // One more from an address that holds its bound: refused, once every
  // connection before it has been counted.
  machine.push_back(Connect("127.0.0.2", port));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server.RefusedConnections() == 1; }));
  const auto closed = [&] {
    return std::count_if(machine.begin(), machine.end(), ClosedByServer);
  };
  ASSERT_TRUE(qvtest::WaitUntil([&] { return closed() == 1; }));

  // Classmates keep their connection open after their answer, as a
  // student client does: each holds a place from then on.
  std::vector<SOCKET> classmates;
  std::shared_ptr<void> close_classmates(nullptr, [&](void*) {
    for (SOCKET s : classmates) closesocket(s);
  });
  const auto served = [&](const char* from) {
    classmates.push_back(Connect(from, port));
    SendAll(classmates.back(), "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n");
    const auto replies = Replies(classmates.back(), 1);
    return replies.size() == 1 && replies[0].first == 200;
  };
  EXPECT_TRUE(served("127.0.0.5")) << "a classmate's address is kept out";
  EXPECT_EQ(1u, server.EvictedConnections());
  EXPECT_TRUE(qvtest::WaitUntil([&] { return closed() == 2; })) << "no connection gave its place";
  EXPECT_TRUE(served("127.0.0.6")) << "a second classmate's address is kept out";
  EXPECT_EQ(2u, server.EvictedConnections());
  EXPECT_TRUE(qvtest::WaitUntil([&] { return closed() == 3; }));
  // The machine's addresses now hold 3, 3 and 4: none takes a place from
  // another, nor from a classmate.
  for (const char* from : addresses) {
    const size_t refused = server.RefusedConnections();
    machine.push_back(Connect(from, port));
    EXPECT_TRUE(qvtest::WaitUntil([&] { return server.RefusedConnections() == refused + 1; }))
        << from << " took a place";
  }
  EXPECT_EQ(2u, server.EvictedConnections());
  EXPECT_TRUE(qvtest::WaitUntil([&] { return closed() == 6; }));
  for (SOCKET s : classmates) EXPECT_FALSE(ClosedByServer(s)) << "a classmate lost its place";
}

}  // namespace
}  // namespace ZnLib
