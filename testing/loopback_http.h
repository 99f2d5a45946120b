#ifndef TESTING_LOOPBACK_HTTP_H_
#define TESTING_LOOPBACK_HTTP_H_

#include <cstdint>
#include <string>

namespace qvtest {

// A TCP port on 127.0.0.1 that nobody holds right now. Needs Winsock started.
uint16_t FreeLoopbackPort();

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
