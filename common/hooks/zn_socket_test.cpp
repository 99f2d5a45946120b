/*
 * Runs ZNSocket against real sockets on the loopback address: data exchange, detection of a closed
 * peer, refusals, name lookup, ownership of the handle, time-outs and options. LoopbackListener
 * plays the server, and the tests hold the accepted raw socket themselves, so they decide when the
 * peer goes away. The system completes a connection before it is accepted, which lets one thread
 * connect first and accept afterwards.
 */
#include "common/hooks/zn_socket.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "testing/loopback_http.h"
#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNSocket;

// A plain listening socket on 127.0.0.1 and a free port, for the wrapper to
// connect to.
class LoopbackListener {
 public:
  LoopbackListener() {
    // The listener may be created before any ZNSocket, so it starts Winsock itself. The destructor
    // takes back exactly this one start, after closing the socket that needs it.
    ZNSocket::InitEnvironment();
    uint16_t port = 0;
    listener_ = qvtest::ListenOnLoopback(4, &port);
    port_ = port;
  }
  ~LoopbackListener() {
    closesocket(listener_);
    ZNSocket::UnInitEnvironment();
  }
  // A copy would close the same socket and take back the same start twice.
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  unsigned short port() const { return port_; }
  // Blocks until a connection is waiting, so the tests call it after connect. The caller has to
  // close the returned socket.
  SOCKET Accept() { return accept(listener_, nullptr, nullptr); }

 private:
  SOCKET listener_;
  unsigned short port_ = 0;
};

TEST(ZNSocketTest, ExchangesDataAndTellsWhetherThePeerIsStillThere) {
  ZNSocket client;
  EXPECT_FALSE(client.IsConnected()) << "no socket yet";
  LoopbackListener listener;
  ASSERT_TRUE(client.init(ZNSocket::kStream, 0));
  // Bounds the receives below, so that a failure ends the test instead of hanging it.
  client.settimeout(5000);
  ASSERT_EQ(0, client.connect("127.0.0.1", listener.port()));
  SOCKET server = listener.Accept();
  ASSERT_NE(INVALID_SOCKET, server);
  EXPECT_TRUE(client.IsConnected()) << "idle connection";

  EXPECT_EQ(5, client.send("hello", 5, 0));
  char buffer[16] = {};
  EXPECT_EQ(5, recv(server, buffer, sizeof(buffer), 0));
  EXPECT_EQ("hello", std::string(buffer, 5));

  send(server, "abc", 3, 0);
  closesocket(server);
  // Gives the three bytes and the close time to reach the client before its state is checked.
  Sleep(100);
  EXPECT_TRUE(client.IsConnected()) << "unread data is still pending";
  // All three bytes arrive, which shows that the IsConnected check before only peeked. The next
  // receive reports the close as 0.
  EXPECT_EQ(3, client.recv(buffer, sizeof(buffer), 0));
  EXPECT_EQ(0, client.recv(buffer, sizeof(buffer), 0)) << "orderly close";
  EXPECT_FALSE(client.IsConnected()) << "peer closed, all data read";
}

TEST(ZNSocketTest, ConnectRefusesATextThatIsNoAddressAndReportsRefusals) {
  ZNSocket client;
  ASSERT_TRUE(client.init(ZNSocket::kStream, 0));
  EXPECT_EQ(SOCKET_ERROR, client.connect("not-an-address", 80));
  // The address is refused before the system's connect is called, so this error comes from the
  // wrapper itself.
  EXPECT_EQ(WSAEADDRNOTAVAIL, WSAGetLastError());

  // A port that was just free: nothing listens there.
  unsigned short freePort;
  {
    LoopbackListener gone;
    freePort = gone.port();
  }
  ZNSocket refused;
  ASSERT_TRUE(refused.init(ZNSocket::kStream, 0));
  EXPECT_EQ(SOCKET_ERROR, refused.connect("127.0.0.1", freePort));
}

TEST(ZNSocketTest, ResolvesNamesToDottedText) {
  ZNSocket socketUser;  // starts Winsock
  const char* loopback = ZNSocket::gethostbyname("127.0.0.1");
  ASSERT_NE(nullptr, loopback);
  EXPECT_STREQ("127.0.0.1", loopback);
  // The .invalid ending is reserved and never names a real host, so the lookup fails on any
  // network.
  EXPECT_EQ(nullptr, ZNSocket::gethostbyname("no-such-host.invalid"));
  EXPECT_EQ(nullptr, ZNSocket::gethostbyname(nullptr));
}

TEST(ZNSocketTest, ASecondCloseOrTheDestructorLeavesOtherSocketsAlone) {
  LoopbackListener listener;
  auto first = std::make_unique<ZNSocket>();
  ASSERT_TRUE(first->init(ZNSocket::kStream, 0));
  first->close();
  // The system may hand the same handle value out again right away.
  ZNSocket second;
  ASSERT_TRUE(second.init(ZNSocket::kStream, 0));
  // Had the first close kept the handle value, this call or the destructor below could close the
  // socket of `second`, and the connect that follows would fail.
  first->close();
  first.reset();
  EXPECT_EQ(0, second.connect("127.0.0.1", listener.port()));
  SOCKET server = listener.Accept();
  EXPECT_EQ(2, second.send("ok", 2, 0));

  // Moving hands the socket over: the moved-from object owns nothing.
  ZNSocket moved(std::move(second));
  // Using the moved-from object is intended here: it must answer as one without a socket.
  EXPECT_FALSE(second.IsConnected());
  EXPECT_TRUE(moved.IsConnected());
  closesocket(server);
}

QV_STARTS_THREADS("ZNSocketTest.ATimeOutEndsAReceiveThatGetsNothing", "calls from a second thread");
// A receive with nothing to read gives up after the time-out. Should the
// time-out not hold, the peer closes after ten seconds: the receive then
// ends with 0 instead of hanging the test.
TEST(ZNSocketTest, ATimeOutEndsAReceiveThatGetsNothing) {
  LoopbackListener listener;
  ZNSocket client;
  ASSERT_TRUE(client.init(ZNSocket::kStream, 0));
  // Far below the ten seconds of the fallback, so the two ways for the receive to end can't be
  // confused.
  client.settimeout(200);
  ASSERT_EQ(0, client.connect("127.0.0.1", listener.port()));
  SOCKET server = listener.Accept();
  ASSERT_NE(INVALID_SOCKET, server);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread closer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a `done` set before the wait begins, as well as wake-ups without cause.
    // The shutdown ends the connection but keeps the handle valid for the closesocket at the end.
    if (!finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      shutdown(server, SD_BOTH);
    }
  });
  char buffer[4];
  const int received = client.recv(buffer, sizeof(buffer), 0);
  // Read straight after the receive, before the locking and thread calls can replace the thread's
  // last error.
  const int error = WSAGetLastError();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_all();
  // Joined before the socket is closed, because the thread may still use it, and because
  // destroying a thread that was not joined ends the program.
  closer.join();
  EXPECT_EQ(SOCKET_ERROR, received);
  EXPECT_EQ(WSAETIMEDOUT, error);
  closesocket(server);
}

TEST(ZNSocketTest, DatagramSocketsAndOptions) {
  ZNSocket udp;
  ASSERT_TRUE(udp.init(ZNSocket::kDatagram, 0));
  const DWORD size = 65536;
  // Options need only a created socket, so the datagram socket is neither bound nor connected
  // here.
  EXPECT_EQ(0, udp.setsockopt(SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
                              sizeof(size)));
}

}  // namespace
