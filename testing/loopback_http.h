#ifndef TESTING_LOOPBACK_HTTP_H_
#define TESTING_LOOPBACK_HTTP_H_

#include <winsock2.h>

#include <cstdint>
#include <string>

namespace qvtest {

// A TCP port on 127.0.0.1 that nobody holds right now, outside the range
// the system hands out to outgoing connections where it can tell that range
// (`EphemeralPortRange`). Needs Winsock started.
uint16_t FreeLoopbackPort();

// The ports the system picks by itself (outgoing connections, a bind to
// port 0), from the host's /proc. False where it cannot tell.
bool EphemeralPortRange(unsigned* low, unsigned* high);

// A TCP socket bound to a free port on 127.0.0.1 and listening with
// `backlog`; `port` gets its port. INVALID_SOCKET when that fails. Needs
// Winsock started.
SOCKET ListenOnLoopback(int backlog, uint16_t* port);

// Sends raw request bytes to host:port and returns the whole reply (the
// server closes after an HTTP/1.0 exchange); empty when nobody answers.
std::string HttpExchange(const char* host, uint16_t port, const std::string& request,
                         int timeout_ms = 15000);
// One GET over HTTP/1.0.
std::string HttpGet(const char* host, uint16_t port, const std::string& path);
// The reply's body: everything after the blank line.
std::string HttpBody(const std::string& reply);

}  // namespace qvtest

#endif  // TESTING_LOOPBACK_HTTP_H_
