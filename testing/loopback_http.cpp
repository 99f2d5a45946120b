#include "testing/loopback_http.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>

namespace qvtest {

namespace {

// A socket bound to loopback port `requested`, or to one the system picks
// for 0; `port` gets the port.
SOCKET BindLoopback(uint16_t requested, uint16_t* port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(requested);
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

bool EphemeralPortRange(unsigned* low, unsigned* high) {
  HANDLE file = CreateFileW(L"Z:\\proc\\sys\\net\\ipv4\\ip_local_port_range", GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char text[64] = {};
  DWORD got = 0;
  const BOOL read = ReadFile(file, text, sizeof(text) - 1, &got, nullptr);
  CloseHandle(file);
  return read && std::sscanf(text, "%u %u", low, high) == 2 && *low <= *high && *high <= 65535;
}

uint16_t FreeLoopbackPort() {
  // A port the system picks itself comes from the range it also hands to
  // outgoing connections: on a busy machine one of those can take it between
  // this probe and the caller's bind. A free port below that range can only
  // be taken by another explicit bind. The search starts at a place of this
  // process's own, so that tests beside it seldom probe the same ports.
  constexpr unsigned kLowest = 10000;
  unsigned low = 0, high = 0;
  if (EphemeralPortRange(&low, &high) && low > kLowest) {
    const unsigned span = low - kLowest;
    const unsigned start = (GetCurrentProcessId() * 2654435761u + GetTickCount()) % span;
    for (unsigned i = 0; i < span; ++i) {
      uint16_t port = 0;
      SOCKET probe = BindLoopback(static_cast<uint16_t>(kLowest + (start + i) % span), &port);
      if (probe == INVALID_SOCKET) continue;
      closesocket(probe);
      return port;
    }
  }
  uint16_t port = 0;
  SOCKET probe = BindLoopback(0, &port);
  if (probe != INVALID_SOCKET) closesocket(probe);
  return port;
}

SOCKET ListenOnLoopback(int backlog, uint16_t* port) {
  SOCKET s = BindLoopback(0, port);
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
