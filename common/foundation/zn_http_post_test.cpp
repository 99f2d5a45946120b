/*
 * Posts real requests over the loopback to a separate Python server, so layout, length and status
 * are judged from outside the code under test. A test builds a message, asks for the reply where
 * it needs one, posts it and compares the outcome. Later tests change a file between adding and
 * sending, cancel from a second thread and aim at a closed port. The server must already be
 * running when the tests start.
 */
#include "common/foundation/zn_http_post.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/foundation/zn_http_post_message.h"
#include "common/foundation/zn_md5_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNHttpPost;
using ZnLib::ZNHttpPostMessage;

// The peer's test data: byte i is i % 251.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // 251 shares no factor with power-of-two block sizes, so a block lost, doubled or moved shows
  // up: byte 4096 is 80, not 0.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

std::string Md5(const std::string& bytes) {
  const std::wstring hex = ZnLib::ZNMD5Utils::CalcuteMD5String(bytes);
  return std::string(hex.begin(), hex.end());
}

// Built from the data length and not as a C string, because the pattern holds a zero byte at every
// multiple of 251.
std::string Response(ZNHttpPostMessage& message) {
  return std::string(reinterpret_cast<const char*>(message.GetReponse().data()),
                     message.GetReponse().GetDataLength());
}

// Posts to the Python peer, whose own multipart parser checks the body.
class ZNHttpPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = static_cast<unsigned short>(qvtest::PeerPort("net_py"));
    // A fatal failure in SetUp keeps the test body from running, so no request goes to port 0.
    ASSERT_NE(0, port_) << "the net_py peer is not running";
  }

  bool Post(ZNHttpPost& post, ZNHttpPostMessage& message, const std::wstring& object) {
    return post.HttpPostMessage(message, L"QVTest", L"127.0.0.1", object, port_);
  }

  unsigned short port_ = 0;
  qvtest::ScopedTempDir dir_;
};

QV_STARTS_THREADS("ZNHttpPostTest.*",
                  "Wine's WinINet may start its connection collector thread");
TEST_F(ZNHttpPostTest, FieldsAndFilesReachAnIndependentParser) {
  const std::string first = Pattern(3000);
  // Holds a line that starts with two dashes, so taking any such line for a delimiter would cut
  // the file short.
  const std::string second = "second file\r\n--not a boundary\r\n";
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"first.bin"), first));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"notes.txt"), second));

  ZNHttpPostMessage message;
  ASSERT_TRUE(message.AddField(L"a", L"1"));
  ASSERT_TRUE(message.AddField(L"name", L"\u00fcber \u20ac"));
  ASSERT_TRUE(message.AddField(L"count", 1084u));
  ASSERT_TRUE(message.AddFile(L"up", dir_.Join(L"first.bin"), L"application/octet-stream",
                              L"upload.dat"));
  ASSERT_TRUE(message.AddFile(L"log", dir_.Join(L"notes.txt"), L"text/plain"));
  message.SetNeedReponse(true);

  ZNHttpPost post;
  ASSERT_TRUE(Post(post, message, L"/multipart"));
  EXPECT_EQ(200u, message.GetStatusCode());
  const std::string length = std::to_string(message.GetContentLength());
  // The announced length and the bytes received must both equal GetContentLength. The literal is
  // split after \xbc because a hex escape runs on through further hex digits and would swallow the
  // b and e of "ber".
  EXPECT_EQ("content-length " + length + "\nbody " + length +
                "\nfield a=1\nfield name=\xc3\xbc" "ber \xe2\x82\xac\nfield count=1084\n"
                "file up upload.dat application/octet-stream 3000 " + Md5(first) +
                "\nfile log notes.txt text/plain " + std::to_string(second.size()) + " " +
                Md5(second) + "\n",
            Response(message));
  // The reply is followed by a zero byte.
  ASSERT_GT(message.GetReponse().GetCapacity(), message.GetReponse().GetDataLength());
  EXPECT_EQ(0, message.GetReponse()[message.GetReponse().GetDataLength()]);
}

TEST_F(ZNHttpPostTest, BodyBytesAreExact) {
  ZNHttpPostMessage message;
  message.SetNeedReponse(true);
  ZNHttpPost post;
  ASSERT_TRUE(Post(post, message, L"/echo"));
  const std::wstring wide = message.GetBoundary();
  const std::string boundary = "--" + std::string(wide.begin(), wide.end());
  EXPECT_EQ("got:" + boundary + "--\r\n", Response(message));

  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"f.txt"), "xyz"));
  ASSERT_TRUE(message.AddField(L"a", L"1"));
  ASSERT_TRUE(message.AddFile(L"f", dir_.Join(L"f.txt"), L"text/plain"));
  ASSERT_TRUE(Post(post, message, L"/echo"));
  // The expected body is built from the first boundary, which is right only if neither new part
  // forced a redraw.
  ASSERT_EQ(wide, message.GetBoundary());
  const std::string body = boundary + "\r\n" +
                           "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n" + boundary +
                           "\r\n" +
                           "Content-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n"
                           "Content-Type: text/plain\r\n\r\nxyz\r\n" +
                           boundary + "--\r\n";
  EXPECT_EQ("got:" + body, Response(message));
  EXPECT_EQ(body.size(), message.GetContentLength());
}

TEST_F(ZNHttpPostTest, StatusAndReplyLength) {
  ZNHttpPostMessage message;
  ASSERT_TRUE(message.AddField(L"a", L"1"));
  ZNHttpPost post;
  // Without need-response any completed request is a success.
  EXPECT_TRUE(Post(post, message, L"/echo?status=500"));
  // Still the initial 0, since the status is read only on request.
  EXPECT_EQ(0u, message.GetStatusCode());

  message.SetNeedReponse(true);
  EXPECT_TRUE(Post(post, message, L"/echo?status=500"));
  EXPECT_EQ(500u, message.GetStatusCode());
  EXPECT_EQ("got:", Response(message).substr(0, 4));

  // No Content-Length: read to the end of the data, at most 1 MiB.
  EXPECT_TRUE(Post(post, message, L"/unannounced?size=5000"));
  EXPECT_EQ(Pattern(5000), Response(message));
  // 1200000 bytes are offered and 1048576 kept; the cut is no failure.
  EXPECT_TRUE(Post(post, message, L"/unannounced?size=1200000"));
  EXPECT_EQ(Pattern(1024 * 1024), Response(message));
  EXPECT_EQ(0, message.GetReponse()[1024 * 1024]);
}

TEST_F(ZNHttpPostTest, FileChangedAfterAddFile) {
  const std::wstring path = dir_.Join(L"changing.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, Pattern(1000)));
  ZNHttpPostMessage grown;
  ASSERT_TRUE(grown.AddFile(L"up", path, L"application/octet-stream"));
  // The recorded size stays 1000. Pattern(1000) is the start of Pattern(3000), so the digest below
  // matches the first 1000 bytes of the new content.
  ASSERT_TRUE(qvtest::WriteFileBytes(path, Pattern(3000)));
  grown.SetNeedReponse(true);
  ZNHttpPost post;
  // Only the announced bytes go out.
  ASSERT_TRUE(Post(post, grown, L"/multipart"));
  EXPECT_NE(std::string::npos,
            Response(grown).find("file up changing.bin application/octet-stream 1000 " +
                                 Md5(Pattern(1000))))
      << Response(grown);

  ZNHttpPostMessage shrunk;
  // Records 3000, the size left by the rewrite above; the file then shrinks to 100 bytes, so
  // reading runs dry with 2900 still owed.
  ASSERT_TRUE(shrunk.AddFile(L"up", path, L"application/octet-stream"));
  ASSERT_TRUE(qvtest::WriteFileBytes(path, Pattern(100)));
  EXPECT_FALSE(Post(post, shrunk, L"/multipart"));

  // Here 100 bytes are recorded, and the send fails at opening the file.
  ZNHttpPostMessage removed;
  ASSERT_TRUE(removed.AddFile(L"up", path, L"application/octet-stream"));
  ASSERT_TRUE(DeleteFileW(path.c_str()));
  EXPECT_FALSE(Post(post, removed, L"/multipart"));
}

TEST_F(ZNHttpPostTest, CancelFromAnotherThread) {
  ZNHttpPost post;
  EXPECT_FALSE(post.CheckCancel());
  post.CancelPost();
  EXPECT_TRUE(post.CheckCancel());

  // A cancel made before the post has no effect on it.
  ZNHttpPostMessage small;
  ASSERT_TRUE(small.AddField(L"a", L"1"));
  EXPECT_TRUE(Post(post, small, L"/echo"));
  // Posting clears the earlier cancel, which is why the canceller below has to wait until the
  // large post is under way.
  EXPECT_FALSE(post.CheckCancel());

  // The peer reads about 1.3 MB/s, so 16 MiB would take over 12 s.
  const std::wstring path = dir_.Join(L"large.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, Pattern(16 * 1024 * 1024)));
  ZNHttpPostMessage large;
  ASSERT_TRUE(large.AddFile(L"up", path, L"application/octet-stream"));
  std::thread canceller([&post] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    post.CancelPost();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool posted = Post(post, large, L"/multipart?slowread=1");
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks, because destroying a thread that is still joinable ends the process.
  canceller.join();
  EXPECT_FALSE(posted);
  EXPECT_TRUE(post.CheckCancel());
  // Well above the 500 ms at which the cancel comes and about half the time of a full send, so an
  // upload that ran to its end would not pass.
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(ZNHttpPostTest, UnreachableServerFails) {
  // One valid field, so the failure comes from the connection and not from the message.
  ZNHttpPostMessage message;
  ASSERT_TRUE(message.AddField(L"a", L"1"));
  ZNHttpPost post;
  // Nothing listens on port 1 of the loopback.
  EXPECT_FALSE(post.HttpPostMessage(message, L"QVTest", L"127.0.0.1", L"/echo", 1));
}

}  // namespace
