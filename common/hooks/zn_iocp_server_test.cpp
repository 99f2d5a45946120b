/*
 * Runs the server against real loopback clients and checks echoing, the connection count, partial
 * sends, the choice of a port from a range and how overlapped calls are posted. Blocking client
 * sockets play the peers, while a derived server and hooks on the two Winsock calls expose
 * behaviour a client cannot see. Since workers act on their own threads, changes in the connection
 * count are polled with a time limit.
 */
#include "common/hooks/zn_iocp_server.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_api_hook.h"
#include "testing/loopback_http.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace {

using ZnLib::ZNClientContext;
using ZnLib::ZNIocpServer;

// Gives the test its own Winsock reference, since its client sockets must work independently of
// the server's start-up. Declared first in each test, it is destroyed last, after the server.
class Winsock {
 public:
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};

// Returns a blocking socket that the caller closes, or INVALID_SOCKET when the connection fails.
SOCKET ConnectTo(unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr("127.0.0.1");
  // Ten seconds in milliseconds: a missing echo then fails the test instead of hanging it.
  DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// TCP may deliver one message in several pieces, so this reads until the count is reached. On a
// close, error or time-out it returns the shorter text, which the caller's comparison reports.
std::string ReceiveExactly(SOCKET s, size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    // Asking for no more than the remainder leaves any later bytes in the socket.
    const int n = recv(s, buffer, static_cast<int>(std::min(sizeof(buffer), count - out.size())), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Sends the first 4 bytes of every receive alone; the base class then sends
// the rest as the remainder of a partial send.
class PartialSendServer : public ZNIocpServer {
 protected:
  void OnRecvComplete(ZNClientContext* context, DWORD bytes) override {
    context->SetTotalBytes(static_cast<int>(bytes));
    context->SetSentBytes(0);
    context->SetOpCode(ZNClientContext::kSend);
    context->GetWSABUFPtr()->buf = context->GetRawBuffer();
    // For 10 received bytes the total stays 10 while only 4 are submitted, so OnSendComplete finds
    // 4 of 10 sent and posts the other 6. The minimum keeps a receive shorter than 4 bytes from
    // sending past its end.
    context->SetWSABUFLength(std::min<int>(4, static_cast<int>(bytes)));
    PostSend(context);
  }
};

QV_STARTS_THREADS("ZNIocpServerTest.*", "the completion-port server runs worker threads");
TEST(ZNIocpServerTest, EchoesTenBytesManyConnectionsAndCountsCloses) {
  Winsock winsock;
  ZNIocpServer server;
  ASSERT_TRUE(server.Init(0));
  server.SetListenIp("127.0.0.1");
  const unsigned short port = qvtest::FreeLoopbackPort();
  ASSERT_TRUE(server.Start(port));
  EXPECT_EQ(port, server.GetPort());

  std::vector<SOCKET> clients;
  for (int i = 0; i < 20; ++i) {
    SOCKET s = ConnectTo(port);
    ASSERT_NE(INVALID_SOCKET, s);
    clients.push_back(s);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    // Each client gets a different text, 11 bytes for the first ten and 12 for the others, so an
    // echo delivered to the wrong connection would show.
    const std::string message = "0123456789" + std::to_string(i);
    send(clients[i], message.data(), static_cast<int>(message.size()), 0);
    EXPECT_EQ(message, ReceiveExactly(clients[i], message.size()));
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return server.GetConnectionsCount() == 20; }, 5000));
  // The server learns of this close through a zero-byte receive on a worker, hence the polling
  // below.
  closesocket(clients.back());
  clients.pop_back();
  EXPECT_TRUE(qvtest::WaitUntil([&] { return server.GetConnectionsCount() == 19; }, 5000))
      << "a closed client leaves the list";

  // Clean-up with live connections: every one is closed and freed.
  server.CleanUp();
  EXPECT_EQ(0, server.GetConnectionsCount());
  char byte;
  EXPECT_LE(recv(clients[0], &byte, 1, 0), 0) << "the server closed its side";
  for (SOCKET s : clients) closesocket(s);
}

// If the remainder were never posted, the client would get "abcd" and then run into its receive
// time-out.
TEST(ZNIocpServerTest, APartialSendIsFollowedByTheRest) {
  Winsock winsock;
  PartialSendServer server;
  ASSERT_TRUE(server.Init(2));
  server.SetListenIp("127.0.0.1");
  const unsigned short port = qvtest::FreeLoopbackPort();
  ASSERT_TRUE(server.Start(port));
  SOCKET client = ConnectTo(port);
  ASSERT_NE(INVALID_SOCKET, client);
  send(client, "abcdefghij", 10, 0);
  EXPECT_EQ("abcdefghij", ReceiveExactly(client, 10));
  closesocket(client);
}

// Binds a loopback port for as long as it lives.
class PortHolder {
 public:
  // Another process may own the port, so callers check held() before relying on it.
  explicit PortHolder(unsigned short port) {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    held_ = bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(socket_, 1) == 0;
  }
  ~PortHolder() { closesocket(socket_); }
  bool held() const { return held_; }

 private:
  SOCKET socket_;
  bool held_ = false;
};

// Holds three neighbouring ports, expects Start to fail, then frees the upper two and expects the
// second to be chosen. With first at 50000, that is 50001.
TEST(ZNIocpServerTest, StartTakesTheNextFreePortOfARange) {
  Winsock winsock;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const unsigned short first = qvtest::FreeLoopbackPort();
    // Keeps first + 2 within the range of a port number.
    if (first > 65000) continue;
    PortHolder taken(first);
    // The port was free when asked for but may have been taken since; another attempt is made.
    if (!taken.held()) continue;
    ZNIocpServer server;
    ASSERT_TRUE(server.Init(1));
    server.SetListenIp("127.0.0.1");
    {
      // These two holders end with the block and release their ports, while the first stays taken
      // for the second Start.
      PortHolder second(first + 1);
      PortHolder third(first + 2);
      if (!second.held() || !third.held()) continue;  // someone else's port: another range
      EXPECT_FALSE(server.Start(first, first + 2)) << "all three taken";
    }
    // The same server object is used again, which also shows that a failed Start leaves it able to
    // start.
    EXPECT_TRUE(server.Start(first, first + 2));
    EXPECT_EQ(first + 1, server.GetPort()) << "the first is taken";
    return;
  }
  FAIL() << "found no three free loopback ports in a row";
}

// Counts overlapped receives and sends that also ask for the byte count.
// When such an operation completes at once, its completion is queued as
// well: another worker can take it, post the next operation or destroy the
// context before the posting call returns, and the system then reads the
// count from that reused or freed record (a crash seen under load).
class CountOutOfOverlappedCalls {
 public:
  CountOutOfOverlappedCalls()
      : recv_(L"ws2_32.dll", L"WSARecv", reinterpret_cast<PROC>(reinterpret_cast<void*>(&Recv)), true, false),
        send_(L"ws2_32.dll", L"WSASend", reinterpret_cast<PROC>(reinterpret_cast<void*>(&Send)), true, false) {
    // Set before hooking, because the replacement functions use it from their first call, on
    // whatever thread makes it.
    current_ = this;
    recv_.Hook();
    send_.Hook();
  }
  ~CountOutOfOverlappedCalls() {
    recv_.UnHook();
    send_.UnHook();
  }
  // Both original functions must be known, since the replacements forward to them.
  bool hooked() const { return recv_.GetOrgProc() != nullptr && send_.GetOrgProc() != nullptr; }
  int overlapped() const { return overlapped_; }
  int withCount() const { return withCount_; }

 private:
  using RecvFunction = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, LPDWORD, LPWSAOVERLAPPED,
                                    LPWSAOVERLAPPED_COMPLETION_ROUTINE);
  using SendFunction = int(WSAAPI*)(SOCKET, LPWSABUF, DWORD, LPDWORD, DWORD, LPWSAOVERLAPPED,
                                    LPWSAOVERLAPPED_COMPLETION_ROUTINE);
  void Note(LPDWORD count, LPWSAOVERLAPPED overlapped) {
    // A call without an overlapped record finishes before it returns and may well ask for its
    // count, so it is not of interest.
    if (overlapped == nullptr) return;
    ++overlapped_;
    if (count != nullptr) ++withCount_;
  }
  // Static, because it must have the exact signature of WSARecv and so has no object of its own;
  // current_ supplies it. The call is passed on unchanged, so the server behaves as it does
  // without the hook.
  static int WSAAPI Recv(SOCKET s, LPWSABUF buffers, DWORD n, LPDWORD count, LPDWORD flags,
                         LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
    current_->Note(count, overlapped);
    return reinterpret_cast<RecvFunction>(reinterpret_cast<void*>(current_->recv_.GetOrgProc()))(s, buffers, n, count,
                                                                         flags, overlapped, done);
  }
  static int WSAAPI Send(SOCKET s, LPWSABUF buffers, DWORD n, LPDWORD count, DWORD flags,
                         LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE done) {
    current_->Note(count, overlapped);
    return reinterpret_cast<SendFunction>(reinterpret_cast<void*>(current_->send_.GetOrgProc()))(s, buffers, n, count,
                                                                         flags, overlapped, done);
  }

  static CountOutOfOverlappedCalls* current_;
  ZnLib::ZNAPIHook recv_;
  ZnLib::ZNAPIHook send_;
  // Atomic, since the accept thread and the workers post operations at the same time.
  std::atomic<int> overlapped_{0};
  std::atomic<int> withCount_{0};
};
CountOutOfOverlappedCalls* CountOutOfOverlappedCalls::current_ = nullptr;

TEST(ZNIocpServerTest, OperationsLeaveTheByteCountToTheirCompletion) {
  Winsock winsock;
  CountOutOfOverlappedCalls calls;
  ASSERT_TRUE(calls.hooked());
  {
    // The server lives in an inner block, so its threads have ended before the counts are read and
    // the hooks removed.
    ZNIocpServer server;
    ASSERT_TRUE(server.Init(2));
    server.SetListenIp("127.0.0.1");
    const unsigned short port = qvtest::FreeLoopbackPort();
    ASSERT_TRUE(server.Start(port));
    SOCKET client = ConnectTo(port);
    ASSERT_NE(INVALID_SOCKET, client);
    const std::string message(10000, 'q');
    send(client, message.data(), static_cast<int>(message.size()), 0);
    EXPECT_EQ(message, ReceiveExactly(client, message.size()));
    closesocket(client);
    server.CleanUp();
  }
  // One echo takes at least three operations: the first receive, a send and the receive after it.
  // Without this check, a hook that saw nothing would let the next expectation pass.
  EXPECT_GT(calls.overlapped(), 2) << "the receives and sends went through the hook";
  EXPECT_EQ(0, calls.withCount())
      << "a receive or send posted with an overlapped record also asked for its byte count";
}

}  // namespace
