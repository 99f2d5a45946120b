/*
 * Exercises the client against a separate peer process named ipc_py, whose functions echo,
 * swallow, truncate or oversize their replies. The peer's "log" function reports the message
 * before it, which lets the tests check what actually crossed the wire. Failure cases also check
 * whether the connection survived, because that decides if the next call can be made.
 */
#include "common/hooks/zn_ipc_client.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/loopback_http.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ipc_error;
using ZnLib::ZNBuffer;
using ZnLib::ZNIpcClient;

// The length is set explicitly, since CallFunc and Text go by GetDataLength.
ZNBuffer<unsigned char> Bytes(const std::string& text) {
  ZNBuffer<unsigned char> buffer(static_cast<unsigned>(text.size()));
  std::memcpy(buffer.data(), text.data(), text.size());
  buffer.SetDataLength(static_cast<unsigned>(text.size()));
  return buffer;
}

std::string Text(const ZNBuffer<unsigned char>& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.GetDataLength());
}

// Each test gets a fresh connection, and fails in SetUp when the peer is missing.
class ZNIpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<unsigned short>(qvtest::PeerPort("ipc_py"));
    ASSERT_NE(0, port_) << "the ipc_py peer is not running";
    ASSERT_TRUE(client_.Connect(port_));
  }
  // What the server saw of the previous message: "<data size> <value> <wanted>".
  std::string LastSeen() {
    ZNBuffer<unsigned char> reply;
    client_.CallFunc(true, reply, L"log", 0, ZNBuffer<unsigned char>());
    return Text(reply);
  }
  // The exception's text, or "" when the call returned.
  std::string Failure(const std::wstring& name, unsigned value = 0) {
    ZNBuffer<unsigned char> reply(8);
    try {
      client_.CallFunc(true, reply, name, value, Bytes("x"));
    } catch (const ipc_error& error) {
      return error.what();
    }
    return "";
  }

  unsigned short port_ = 0;
  ZNIpcClient client_;
};

TEST_F(ZNIpcClientTest, CallsWithAndWithoutDataAndReplies) {
  EXPECT_TRUE(client_.IsConnected());
  ZNBuffer<unsigned char> reply;
  client_.CallFunc(true, reply, L"echo", 7, Bytes("hello"));
  EXPECT_EQ("hello", Text(reply));
  // Five bytes of "hello", value 7, reply wanted.
  EXPECT_EQ("5 7 1", LastSeen());

  // Value 0: the header announces no data and none is sent, so the stream
  // stays in step.
  ZNBuffer<unsigned char> untouched = Bytes("keep");
  client_.CallFunc(true, untouched, L"echo", 0, Bytes("ignored"));
  EXPECT_EQ("keep", Text(untouched)) << "a reply without data leaves the buffer alone";
  EXPECT_EQ("0 0 1", LastSeen());

  client_.CallFunc(true, untouched, L"empty", 3, Bytes("abc"));
  EXPECT_EQ("keep", Text(untouched));

  client_.CallFunc(false, reply, L"sink", 9, Bytes("fire and forget"));
  // The text has 15 bytes and no reply was wanted. That this answer can be read at all shows the
  // stream stayed in step.
  EXPECT_EQ("15 9 0", LastSeen());
}

TEST_F(ZNIpcClientTest, FailedExchangesThrowAndLeaveNoHalfReadStream) {
  // 255 characters is the shortest length refused; 254 still fits.
  const std::wstring tooLong(255, L'n');
  EXPECT_EQ("send message header failed", Failure(tooLong));
  EXPECT_TRUE(client_.IsConnected()) << "refused before sending anything";
  EXPECT_EQ("none", LastSeen()) << "nothing reached the server";

  client_.SetMaxReplySize(1024);
  EXPECT_EQ("recv data header failed", Failure(L"huge", 1));
  EXPECT_FALSE(client_.IsConnected()) << "the half-read reply is dropped with the connection";

  // The same client object can connect again after a failure.
  ASSERT_TRUE(client_.Connect(port_));
  EXPECT_EQ("recv message header failed", Failure(L"cut", 1));
  EXPECT_FALSE(client_.IsConnected());
  // The closed socket already fails at the first send, hence the header message.
  EXPECT_EQ("send message header failed", Failure(L"echo", 1)) << "no connection any more";

  ASSERT_TRUE(client_.Connect(port_));
  ZNBuffer<unsigned char> reply;
  client_.CallFunc(true, reply, L"echo", 1, Bytes("again"));
  EXPECT_EQ("again", Text(reply));
}

QV_STARTS_THREADS("ZNIpcClientTest.CallsFromEightThreadsNeverMix", "calls from a second thread");
// Eight threads make 40 calls each, 320 in all, over a single connection.
TEST_F(ZNIpcClientTest, CallsFromEightThreadsNeverMix) {
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Length and letter together identify the call. Thread 0 at i = 37 and thread 1 at i = 0
        // both send 137 bytes, but of 'a' and 'b'.
        const std::string payload(100 + t * 37 + i, static_cast<char>('a' + t));
        ZNBuffer<unsigned char> reply;
        try {
          client_.CallFunc(true, reply, L"echo", 1, Bytes(payload));
          if (Text(reply) != payload) ++mismatches;
        } catch (const ipc_error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mismatches.load());
}

// A refused connection must return false and leave the client unconnected, without throwing.
TEST(ZNIpcClientConnectTest, ConnectFailsWhereNothingListens) {
  ZNIpcClient client;
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Connect(qvtest::FreeLoopbackPort()));
  EXPECT_FALSE(client.IsConnected());
}

}  // namespace
