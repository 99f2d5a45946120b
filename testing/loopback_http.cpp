#include "testing/loopback_http.h"

#include <winsock2.h>

namespace qvtest {

namespace {

// A socket bound to a free loopback port; `port` gets the port.
SOCKET BindLoopback(uint16_t* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  *port = ntohs(address.sin_port);
  return s;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  uint16_t port = 0;
  SOCKET probe = BindLoopback(&port);
  if (probe != INVALID_SOCKET) closesocket(probe);
  return port;
}

SOCKET ListenOnLoopback(int backlog, uint16_t* port) {
  SOCKET s = BindLoopback(port);
  if (s != INVALID_SOCKET && listen(s, backlog) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

std::string HttpExchange(const char* host, uint16_t port, const std::string& request,
                         int timeout_ms) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr(host);
  DWORD timeout = static_cast<DWORD>(timeout_ms);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[4096];
    int got;
    while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, got);
  }
  closesocket(s);
  return reply;
}

std::string HttpGet(const char* host, uint16_t port, const std::string& path) {
  return HttpExchange(host, port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string HttpBody(const std::string& reply) {
  const size_t split = reply.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

}  // namespace qvtest
