// For the HTTP server's tests only: a handler that answers how many bytes
// of body it got, a server whose bounds a crowd of connections reaches in a
// few steps, and the connections a holding machine and a classmate open to
// it from addresses of their own. Shared by the
// crowd cases of http_server_test.cpp and the seeded search of
// http_server_crowd_search_test.cpp, so both hold the server to the same
// bounds.

#ifndef SRC_CLASSROOM_HTTP_SERVER_CROWD_TEST_UTIL_H_
#define SRC_CLASSROOM_HTTP_SERVER_CROWD_TEST_UTIL_H_

#include <winsock2.h>

#include <cstdint>
#include <string>

#include <event2/buffer.h>
#include <event2/http.h>

#include "src/classroom/http_server.h"
#include "testing/loopback_http.h"

namespace ZnLib {
namespace crowd_test {

// A route's handler that answers 200 with how many bytes of body it got
// ("got N"), whatever the method.
inline void AnswerTheBytesGot(evhttp_request* request, void*) {
  evbuffer* body = evbuffer_new();
  evbuffer_add_printf(body, "got %u",
                      static_cast<unsigned>(evbuffer_get_length(evhttp_request_get_input_buffer(request))));
  evhttp_send_reply(request, 200, "OK", body);
  evbuffer_free(body);
}

// 16 connections an address, 40 in all, bodies of 256 KiB an address and
// 512 KiB in all, heads of 2 s; with `body_timeout`, bodies of a second and
// one more for every 256 KiB they may hold. /up takes bodies of up to 1 MiB
// and says how many bytes it got.
class CrowdServer : public HttpServer {
 public:
  static constexpr size_t kPerAddress = 16;
  static constexpr size_t kTotal = 40;
  static constexpr uint64_t kBodyPerAddress = 256u << 10;
  static constexpr uint64_t kBodies = 512u << 10;
  static constexpr int kHeadSeconds = 2;
  static constexpr int kBodySeconds = 1;
  static constexpr uint64_t kBodyBytesPerSecond = 256u << 10;
  explicit CrowdServer(bool body_timeout = false) {
    SetConnectionLimits(kPerAddress, kTotal);
    SetBodyLimits(kBodyPerAddress, kBodies);
    SetHeadTimeout(kHeadSeconds);
    if (body_timeout) SetBodyTimeout(kBodySeconds, kBodyBytesPerSecond);
  }

 protected:
  void RegisterCallbacks(evhttp* http) override {
    AddRoute(http, "/up", AnswerTheBytesGot, nullptr);
  }
  BodyBound BodyBoundFor(const std::string& address, const std::string& path) override {
    if (path != "/up") return HttpServer::BodyBoundFor(address, path);
    BodyBound bound;
    bound.largest = bound.room = 1u << 20;
    return bound;
  }
};

// A connection from `from` to the server on loopback `port`, its sends and
// receives never waiting once it is made; INVALID_SOCKET where it is not.
// Linux (and Wine on it) routes all of 127/8 to the loopback device: a
// socket bound to 127.0.0.5 reaches the server from that address.
inline SOCKET ConnectNonBlocking(const std::string& from, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(from.c_str());
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  return s;
}

// A classmate from an address of its own (127.0.0.9): a real request to
// /up gets its real reply (HTTP/1.0, so the reply ends with the
// connection), its receives bounded in time.
inline bool ClassmateAnswered(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const DWORD timeout_ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("127.0.0.9");
  bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    const std::string request = "GET /up HTTP/1.0\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[1024];
    int got;
    while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, static_cast<size_t>(got));
  }
  closesocket(s);
  return reply.compare(0, 13, "HTTP/1.0 200 ") == 0 && qvtest::HttpBody(reply) == "got 0";
}

}  // namespace crowd_test
}  // namespace ZnLib

#endif  // SRC_CLASSROOM_HTTP_SERVER_CROWD_TEST_UTIL_H_
