#include "src/client/qv_http_client.h"

#include <windows.h>
#include <io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "testing/ansi_code_page.h"
#include "testing/captured_log.h"
#include "testing/loopback_http.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// The peers (src/client/peers) serve big.bin made from this sequence; see
// client_peer_data.py.
constexpr size_t kBigSize = 1024 * 1024 + 123;

const std::string& BigBytes() {
  static const std::string bytes = [] {
    std::string out(kBigSize, '\0');
    uint32_t x = 1;
    for (size_t i = 0; i < kBigSize; ++i) {
      x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
      out[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return out;
  }();
  return bytes;
}

const char kSampleText[] = "first line\r\nsecond line\r\n\0 after a NUL\r\n";
const std::string kSample(kSampleText, sizeof(kSampleText) - 1);

std::wstring Md5(const std::string& bytes) { return ZNMD5Utils::CalcuteMD5String(bytes); }

// As the peers print digests.
std::string LowerMd5(const std::string& bytes) {
  std::string text = ZNStringConvert::UnicodeStringToMultiByte(Md5(bytes), CP_ACP);
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Ansi(const std::wstring& path) {
  return ZNStringConvert::UnicodeStringToMultiByte(path, CP_ACP);
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Without opening the file, so a download appending to it is undisturbed.
int64_t SizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

class QVHttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, QVHttpClient::GlobalInit()); }

  // "http://127.0.0.1:<port><path>" of a ctest peer.
  static std::string Url(const char* peer, const std::string& path) {
    const int port = qvtest::PeerPort(peer);
    EXPECT_NE(0, port) << "peer " << peer << " is not running";
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // The part file Download keeps beside `target`.
  std::wstring PartOf(const std::wstring& name, const std::string& md5) {
    const std::wstring base = name.substr(0, name.rfind(L'.'));
    return dir_.Join(base + L"_" + ZNStringConvert::MultiByteToUnicodeString(md5, CP_ACP) +
                     L".dl");
  }

  qvtest::ScopedTempDir dir_;
  QVHttpClient client_;
};

TEST_F(QVHttpClientTest, GetAppendsTheBodyWhateverTheStatus) {
  std::string reply = "kept:";
  EXPECT_EQ(0, client_.Get(Url("client_nginx", "/files/sample.txt"), &reply, 5, 10));
  EXPECT_EQ("kept:" + kSample, reply);

  // Get leaves the status to its caller.
  std::string missing;
  EXPECT_EQ(0, client_.Get(Url("client_nginx", "/files/none.txt"), &missing, 5, 10));
  EXPECT_NE(std::string::npos, missing.find("404"));
}

TEST_F(QVHttpClientTest, FailuresComeBackAsLibcurlCodes) {
  std::string reply;
  int64_t length = 5;
  EXPECT_EQ(2, client_.Get("", &reply, 5, 10));
  EXPECT_EQ(2, client_.Post("", "a=1", &reply, 5, 10));
  EXPECT_EQ(2, client_.PostJson("", "{}", &reply));
  EXPECT_EQ(2, client_.GetContentLength("", 5, 10, &length));
  EXPECT_EQ(-1, length);
  EXPECT_EQ(2, client_.Download("", Ansi(dir_.Join(L"x.bin")), "m", nullptr));
  EXPECT_EQ(2, client_.Download(Url("client_nginx", "/files/big.bin"), "", "m", nullptr));
  EXPECT_EQ(2, client_.Upload("", Ansi(dir_.Join(L"x.bin")), &reply, nullptr));
  EXPECT_EQ(2, client_.Upload(Url("client_pyserver", "/upload"), "", &reply, nullptr));

  // Port 1 on the loopback has no listener.
  EXPECT_EQ(CURLE_COULDNT_CONNECT, client_.Get("http://127.0.0.1:1/", &reply, 5, 10));
  // The request thread hands a reply string to every call; a null one fails
  // the transfer instead of crashing it.
  EXPECT_EQ(CURLE_WRITE_ERROR, client_.Get(Url("client_nginx", "/files/sample.txt"), nullptr, 5, 10));
}

// A worker retrying against a server that is down: the first failure of
// each operation and code is logged, those within the interval after it are
// counted, and the first after the interval says how many there were.
TEST_F(QVHttpClientTest, RepeatedFailuresCostALinePerInterval) {
  qvtest::CapturedLog* log = new qvtest::CapturedLog;
  log4cplus::SharedAppenderPtr attached(log);
  ZN_ROOT_LOGGER().addAppender(attached);
  std::shared_ptr<void> detach(nullptr,
                               [&](void*) { ZN_ROOT_LOGGER().removeAppender(attached); });
  auto now = std::make_shared<std::atomic<uint64_t>>(1000);
  client_.SetLogClockForTesting([now] { return now->load(); });
  const auto lines_with = [&](const wchar_t* text) {
    const std::vector<log4cplus::tstring> messages = log->Messages();
    return std::count_if(messages.begin(), messages.end(), [&](const log4cplus::tstring& m) {
      return m.find(text) != log4cplus::tstring::npos;
    });
  };
  // Port 1 on the loopback has no listener.
  const std::string down = "http://127.0.0.1:1/testResult";
  std::string reply;
  const int kTries = 30;
  for (int i = 0; i < kTries; ++i) {
    ASSERT_EQ(CURLE_COULDNT_CONNECT, client_.Post(down, "a=1", &reply, 5, 10));
    *now += QVHttpClient::kFailureLogIntervalMs / (2 * kTries);
  }
  EXPECT_EQ(1, lines_with(L"QVHttpClient::Post failed (7)")) << "lines for " << kTries << " tries";
  EXPECT_EQ(CURLE_COULDNT_CONNECT, client_.Get(down, &reply, 5, 10));
  EXPECT_EQ(1, lines_with(L"QVHttpClient::Get failed (7)")) << "another operation's first";

  *now += QVHttpClient::kFailureLogIntervalMs;
  EXPECT_EQ(CURLE_COULDNT_CONNECT, client_.Post(down, "a=1", &reply, 5, 10));
  EXPECT_EQ(1, lines_with(L"QVHttpClient::Post failed (7)"));
  EXPECT_EQ(1, lines_with(L"QVHttpClient Post: 30 more like this from code 7"));
  EXPECT_EQ(3u, log->Messages().size());
}

TEST_F(QVHttpClientTest, PostSendsTheWholeBodyAsAForm) {
  const char kBody[] = "name=a&blob=\0\x01\xff&end=1";
  const std::string body(kBody, sizeof(kBody) - 1);
  std::string reply;
  ASSERT_EQ(0, client_.Post(Url("client_pyserver", "/echo"), body, &reply, 5, 10));
  EXPECT_NE(std::string::npos, reply.find("\"method\": \"POST\""));
  EXPECT_NE(std::string::npos,
            reply.find("\"content_type\": \"application/x-www-form-urlencoded\""));
  EXPECT_NE(std::string::npos, reply.find("\"length\": " + std::to_string(body.size()) + ",")) << reply;
  EXPECT_NE(std::string::npos, reply.find(LowerMd5(body))) << reply;

  std::string empty_reply;
  ASSERT_EQ(0, client_.Post(Url("client_pyserver", "/echo"), "", &empty_reply, 5, 10));
  EXPECT_NE(std::string::npos, empty_reply.find("\"method\": \"POST\""));
  EXPECT_NE(std::string::npos, empty_reply.find("\"length\": 0,")) << empty_reply;
}

TEST_F(QVHttpClientTest, PostJsonNamesItsContentType) {
  std::string reply;
  ASSERT_EQ(0, client_.PostJson(Url("client_pyserver", "/echo"), "{\"a\":1}", &reply));
  EXPECT_NE(std::string::npos,
            reply.find("\"content_type\": \"application/json;charset=UTF-8\""))
      << reply;
  EXPECT_NE(std::string::npos, reply.find("\"length\": 7,")) << reply;
}

// The TLS peer's certificate is self-signed: only its own file vouches for
// it. libcurl's Schannel back end matches DNS names only, hence "localhost".
class QVHttpClientHttpsTest : public QVHttpClientTest {
 protected:
  std::string TlsUrl() {
    const int port = qvtest::PeerPort("client_nginx_tls");
    EXPECT_NE(0, port) << "peer client_nginx_tls is not running";
    return "https://localhost:" + std::to_string(port) + "/files/sample.txt";
  }
  std::string PeerFile(const wchar_t* name) {
    return Ansi(qvtest::BuildDir() + L"\\peers\\client_peers.d\\" + name);
  }
};

TEST_F(QVHttpClientHttpsTest, CaFileDecidesWhomToTrust) {
  std::string reply;
  EXPECT_EQ(0, client_.GetHttps(TlsUrl(), &reply, PeerFile(L"cert.pem"), 5, 10));
  EXPECT_EQ(kSample, reply);
  reply.clear();
  EXPECT_EQ(0, client_.PostHttps(TlsUrl(), "a=1", &reply, PeerFile(L"cert.pem"), 5, 10));
  EXPECT_FALSE(reply.empty());

  reply.clear();
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION,
            client_.GetHttps(TlsUrl(), &reply, PeerFile(L"other.pem"), 5, 10));
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION,
            client_.PostHttps(TlsUrl(), "a=1", &reply, PeerFile(L"other.pem"), 5, 10));
  EXPECT_TRUE(reply.empty());

  // Turned off on purpose, any certificate passes.
  client_.SetVerifyPeer(false);
  EXPECT_EQ(0, client_.GetHttps(TlsUrl(), &reply, PeerFile(L"other.pem"), 5, 10));
  EXPECT_EQ(kSample, reply);
}

TEST_F(QVHttpClientHttpsTest, EmptyCaPathMeansTheSystemStore) {
  std::string reply;
  const int code = client_.GetHttps(TlsUrl(), &reply, "", 5, 10);
  if (code == 0) {
    QV_WINE_SHORTFALL("Schannel doesn't check the server's chain against the system store");
  }
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, code);
  EXPECT_NE(0, client_.PostHttps(TlsUrl(), "a=1", &reply, "", 5, 10));
  EXPECT_TRUE(reply.empty());
}

TEST_F(QVHttpClientTest, ContentLengthIsMinusOneWithoutALength) {
  // The console stays quiet: libcurl draws no meter of its own.
  const std::wstring console = dir_.Join(L"stderr.txt");
  fflush(stderr);
  const int saved = _dup(2);
  FILE* capture = _wfopen(console.c_str(), L"wb");
  ASSERT_NE(nullptr, capture);
  _dup2(_fileno(capture), 2);

  int64_t length = 0;
  const int known = client_.GetContentLength(Url("client_nginx", "/files/big.bin"), 5, 10, &length);
  const int64_t known_length = length;
  // gunzip on: the reply is made on the fly and chunked.
  const int chunked = client_.GetContentLength(Url("client_nginx", "/gz/big.bin"), 5, 10, &length);

  fflush(stderr);
  _dup2(saved, 2);
  _close(saved);
  fclose(capture);
  ASSERT_EQ(0, known);
  EXPECT_EQ(static_cast<int64_t>(kBigSize), known_length);
  ASSERT_EQ(0, chunked);
  EXPECT_EQ(-1, length);
  EXPECT_EQ("", qvtest::ReadFileBytes(console));
}

// A server that refuses HEAD (405, 501, 403 as signed object-store addresses
// answer, or 404) announces the length of its error page, not of the file:
// the length is unknown then and the download takes the whole file.
TEST_F(QVHttpClientTest, ARefusedLengthRequestMeansTheLengthIsUnknown) {
  for (const std::string status : {"405", "501", "403", "404"}) {
    SCOPED_TRACE(status);
    const std::string url = Url("client_pyserver", "/nohead/" + status + "/big.bin");
    int64_t length = 0;
    EXPECT_EQ(0, client_.GetContentLength(url, 5, 10, &length));
    EXPECT_EQ(-1, length);
    const std::wstring target = dir_.Join(L"nohead" + std::wstring(status.begin(), status.end()) +
                                          L".bin");
    EXPECT_EQ(0, client_.Download(url, Ansi(target), "nohead", nullptr));
    EXPECT_EQ(BigBytes(), qvtest::ReadFileBytes(target));
  }
}

QV_STARTS_THREADS("QVHttpClientTest.AbortEndsALengthRequestThatGetsNoAnswer",
                  "calls from a second thread");
// A stop must not wait for the length request's time-out when the server
// never answers it.
TEST_F(QVHttpClientTest, AbortEndsALengthRequestThatGetsNoAnswer) {
  QVHttpClient probe;
  auto held = [&] {
    std::string count;
    probe.Get(Url("client_pyserver", "/stalled"), &count, 5, 10);
    return atoi(count.c_str());
  };
  const int before = held();
  std::atomic<int> code{-1};
  std::thread worker([&] {
    code = client_.Download(Url("client_pyserver", "/stall/big.bin"),
                            Ansi(dir_.Join(L"stall.bin")), "stall", nullptr);
  });
  const bool asked = qvtest::WaitUntil([&] { return held() > before || code != -1; }, 20000);
  client_.SetAbort(true);
  worker.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, code.load()) << "the time-out ended it, not the stop";
}

TEST_F(QVHttpClientTest, DownloadReplacesTheTargetAndLeavesNoPartFile) {
  const std::wstring target = dir_.Join(L"sub\\big.bin");
  // The folder is made on the way, an old target is replaced.
  ASSERT_TRUE(CreateDirectoryW(dir_.Join(L"sub").c_str(), nullptr));
  ASSERT_TRUE(qvtest::WriteFileBytes(target, "old contents"));
  client_.SetUserData(0);
  const QVHttpProgressFunc progress = [](void* client, double total, double now) {
    QVHttpClient* self = static_cast<QVHttpClient*>(client);
    self->SetUserData(self->GetUserData() + 1);
    return 0;
  };
  ASSERT_EQ(0, client_.Download(Url("client_nginx", "/files/big.bin"), Ansi(target), "abc",
                                progress));
  EXPECT_GT(client_.GetUserData(), 0) << "the progress function was never called";
  EXPECT_EQ(Md5(BigBytes()), Md5(qvtest::ReadFileBytes(target)));
  EXPECT_FALSE(Exists(dir_.Join(L"sub\\big_abc.dl")));
}

TEST_F(QVHttpClientTest, DownloadResumesAfterACutConnection) {
  const std::wstring target = dir_.Join(L"big.bin");
  const std::wstring part = PartOf(L"big.bin", "f00d");

  // The first server announces the whole file and hangs up half-way.
  const int cut = client_.Download(Url("client_pyserver", "/cut/big.bin"), Ansi(target), "f00d",
                                   nullptr);
  EXPECT_EQ(CURLE_PARTIAL_FILE, cut);
  EXPECT_FALSE(Exists(target));
  const std::string half = qvtest::ReadFileBytes(part);
  ASSERT_EQ(kBigSize / 2, half.size());
  EXPECT_EQ(BigBytes().substr(0, half.size()), half);

  // nginx continues from the part file's size.
  const std::string url = Url("client_nginx", "/files/big.bin?resume");
  ASSERT_EQ(0, client_.Download(url, Ansi(target), "f00d", nullptr));
  EXPECT_EQ(Md5(BigBytes()), Md5(qvtest::ReadFileBytes(target)));
  EXPECT_FALSE(Exists(part));

  const std::wstring log = qvtest::BuildDir() + L"\\peers\\client_peers.d\\logs\\access.log";
  const std::string range_line = "\"GET /files/big.bin?resume HTTP/1.1\" 206 " +
                                 std::to_string(kBigSize - half.size());
  EXPECT_TRUE(qvtest::WaitUntil(
      [&] { return qvtest::ReadFileBytes(log).find(range_line) != std::string::npos; }, 5000))
      << "no ranged request in the nginx log";
}

TEST_F(QVHttpClientTest, ServerWithoutRangesEndsInSizeMismatchThenSucceeds) {
  const std::wstring target = dir_.Join(L"big.bin");
  const std::wstring part = PartOf(L"big.bin", "md5");
  ASSERT_TRUE(qvtest::WriteFileBytes(part, BigBytes().substr(0, 1000)));

  // http.server answers the range request with the whole file: too many
  // bytes for what was asked, and the mixed part file must go.
  const std::string url = Url("client_pyhttp", "/files/big.bin");
  EXPECT_EQ(CURLE_FILESIZE_EXCEEDED, client_.Download(url, Ansi(target), "md5", nullptr));
  EXPECT_FALSE(Exists(part));
  EXPECT_FALSE(Exists(target));

  // The retry starts clean.
  ASSERT_EQ(0, client_.Download(url, Ansi(target), "md5", nullptr));
  EXPECT_EQ(Md5(BigBytes()), Md5(qvtest::ReadFileBytes(target)));
}

TEST_F(QVHttpClientTest, ChunkedRepliesDownloadWhole) {
  const struct {
    const char* peer;
    const char* path;
  } servers[] = {{"client_nginx", "/gz/big.bin"}, {"client_pyserver", "/chunked/big.bin"}};
  for (const auto& server : servers) {
    SCOPED_TRACE(server.path);
    const std::wstring target = dir_.Join(L"big.bin");
    const std::wstring part = PartOf(L"big.bin", "c");
    // Without a length a stale part file can't be continued.
    ASSERT_TRUE(qvtest::WriteFileBytes(part, "stale bytes"));
    ASSERT_EQ(0, client_.Download(Url(server.peer, server.path), Ansi(target), "c", nullptr));
    EXPECT_EQ(Md5(BigBytes()), Md5(qvtest::ReadFileBytes(target)));
    EXPECT_FALSE(Exists(part));
    DeleteFileW(target.c_str());
  }
}

TEST_F(QVHttpClientTest, CompletePartFileIsMovedWithoutATransfer) {
  const std::wstring target = dir_.Join(L"big.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(target, "old"));
  ASSERT_TRUE(qvtest::WriteFileBytes(PartOf(L"big.bin", "done"), BigBytes()));
  // A GET here would be cut short: only the length request may happen.
  ASSERT_EQ(0, client_.Download(Url("client_pyserver", "/cut/big.bin"), Ansi(target), "done",
                                nullptr));
  EXPECT_EQ(Md5(BigBytes()), Md5(qvtest::ReadFileBytes(target)));
  EXPECT_FALSE(Exists(PartOf(L"big.bin", "done")));
}

// The MD5 text names the part file: one that is no plain name must not
// lead the part file (created, appended to, moved or deleted) elsewhere.
TEST_F(QVHttpClientTest, AnMd5TextThatIsNoPlainNameTouchesNothing) {
  const std::wstring folder = dir_.Join(L"in");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring target = folder + L"\\big.bin";
  const std::wstring victim = dir_.Join(L"victim.dl");
  for (const char* md5 : {"\\..\\..\\victim", "/../../victim", "..", "C:victim", "a.b",
                          "0123456789abcdef0123456789abcde\\"}) {
    SCOPED_TRACE(md5);
    ASSERT_TRUE(qvtest::WriteFileBytes(victim, "precious"));
    EXPECT_EQ(2, client_.Download(Url("client_nginx", "/files/big.bin"), Ansi(target), md5,
                                  nullptr));
    EXPECT_EQ("precious", qvtest::ReadFileBytes(victim));
    EXPECT_FALSE(Exists(target));
  }
}

TEST_F(QVHttpClientTest, AResponseLimitStopsALongerReply) {
  client_.SetResponseLimit(1000);
  std::string reply = "kept:";
  EXPECT_EQ(CURLE_FILESIZE_EXCEEDED,
            client_.Get(Url("client_nginx", "/files/big.bin"), &reply, 5, 10));
  EXPECT_LE(reply.size(), 1005u);
  EXPECT_EQ(0u, reply.find("kept:"));
  // A reply within the limit is whole.
  reply.clear();
  client_.SetResponseLimit(kSample.size());
  EXPECT_EQ(0, client_.Get(Url("client_nginx", "/files/sample.txt"), &reply, 5, 10));
  EXPECT_EQ(kSample, reply);
}

TEST_F(QVHttpClientTest, ErrorStatusDeletesThePartFile) {
  const std::wstring target = dir_.Join(L"none.bin");
  const std::wstring part = PartOf(L"none.bin", "x");
  ASSERT_TRUE(qvtest::WriteFileBytes(part, "a"));
  EXPECT_EQ(CURLE_HTTP_RETURNED_ERROR,
            client_.Download(Url("client_nginx", "/files/none.bin"), Ansi(target), "x", nullptr));
  EXPECT_FALSE(Exists(part));
  EXPECT_FALSE(Exists(target));
}

TEST_F(QVHttpClientTest, UnmovableTargetIsAnErrorAndKeepsThePartFile) {
  // A folder in the target's place can't be replaced by a file.
  const std::wstring target = dir_.Join(L"sample.txt");
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  EXPECT_EQ(CURLE_WRITE_ERROR, client_.Download(Url("client_nginx", "/files/sample.txt"),
                                                Ansi(target), "m", nullptr));
  EXPECT_EQ(kSample, qvtest::ReadFileBytes(PartOf(L"sample.txt", "m")));
}

QV_STARTS_THREADS("QVHttpClientTest.AbortFromAnotherThreadStopsADownloadAndKeepsThePart",
                  "calls from a second thread");
TEST_F(QVHttpClientTest, AbortFromAnotherThreadStopsADownloadAndKeepsThePart) {
  const std::wstring target = dir_.Join(L"big.bin");
  const std::wstring part = PartOf(L"big.bin", "slow");
  std::atomic<int> code{-1};
  // /slow/ sends 64 KiB a second: the transfer is running when the flag
  // goes up.
  std::thread worker([&] {
    code = client_.Download(Url("client_nginx", "/slow/big.bin"), Ansi(target), "slow", nullptr);
  });
  const bool started = qvtest::WaitUntil(
      [&] { return SizeOf(part) > 0 || code != -1; }, 20000);
  client_.SetAbort(true);
  worker.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR) << code;
  EXPECT_TRUE(Exists(part));
  EXPECT_FALSE(Exists(target));

  // The flag stays up: the next transfer ends before it sends anything.
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK,
            client_.Download(Url("client_nginx", "/slow/big.bin"), Ansi(target), "slow", nullptr));
  std::string reply;
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK,
            client_.Upload(Url("client_nginx", "/files/sample.txt"), Ansi(part), &reply, nullptr));
  EXPECT_EQ("", reply);
  EXPECT_TRUE(Exists(part));
  client_.SetAbort(false);

  // A progress function that answers non-zero stops the transfer too.
  const QVHttpProgressFunc stop = [](void*, double, double now) { return now > 0 ? 1 : 0; };
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK,
            client_.Download(Url("client_nginx", "/slow/big.bin"), Ansi(target), "slow", stop));
}

TEST_F(QVHttpClientTest, UploadMatchesTheRealCurlsForm) {
  // The peer ran `curl -F userfile=@sample.txt` at start-up and kept what its
  // multipart parser (Python's email package) made of it.
  std::string reference;
  ASSERT_EQ(0, client_.Get(Url("client_pyserver", "/reference"), &reference, 5, 10));
  ASSERT_NE(std::string::npos, reference.find("userfile")) << reference;

  const std::wstring sample = dir_.Join(L"sample.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(sample, kSample));
  std::string reply;
  ASSERT_EQ(0, client_.Upload(Url("client_pyserver", "/upload"), Ansi(sample), &reply, nullptr));
  EXPECT_EQ(reference, reply);

  // A binary file arrives intact, under its own name.
  const std::wstring big = dir_.Join(L"big.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(big, BigBytes()));
  reply.clear();
  ASSERT_EQ(0, client_.Upload(Url("client_pyserver", "/upload"), Ansi(big), &reply, nullptr));
  EXPECT_NE(std::string::npos, reply.find("\"filename\": \"big.bin\"")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"size\": " + std::to_string(kBigSize))) << reply;
  EXPECT_NE(std::string::npos, reply.find(LowerMd5(BigBytes()))) << reply;

  reply.clear();
  EXPECT_NE(0, client_.Upload(Url("client_pyserver", "/upload"), Ansi(dir_.Join(L"none.bin")),
                              &reply, nullptr));
}

// A recording kept under a folder whose name the ANSI code page cannot
// spell (a student's or a teacher's name) is uploaded whole through its
// wide path, under its own name and typed as libcurl types a file it reads
// itself; a narrow path would name another folder.
TEST_F(QVHttpClientTest, AFileUnderAFolderTheCodePageCannotSpellIsUploaded) {
  const std::wstring name = qvtest::FolderNameTheAnsiCodePageLacks();
  if (name.empty()) GTEST_SKIP() << "the ANSI code page spells every folder name tried";
  const std::wstring folder = dir_.Join(name);
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring file = folder + L"\\answer.mp3";
  ASSERT_TRUE(qvtest::WriteFileBytes(file, BigBytes()));
  std::string reply;
  ASSERT_EQ(0, client_.Upload(Url("client_pyserver", "/upload"), file, &reply, nullptr)) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"filename\": \"answer.mp3\"")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"content_type\": \"application/octet-stream\"")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"size\": " + std::to_string(kBigSize))) << reply;
  EXPECT_NE(std::string::npos, reply.find(LowerMd5(BigBytes()))) << reply;
}

// What another program does to the file the first time some of it has
// gone: cut it to a tenth, or add to its end.
struct UploadChange {
  std::wstring path;
  bool grow;
  bool done;
};
UploadChange* g_upload_change = nullptr;

// A recording another program cuts or extends while it is being uploaded
// (a recorder still writing it, a student's tool): the part libcurl was
// told holds the size taken before the read, so a file that no longer has
// it fails the upload at once. Neither a short part left waiting for bytes
// that never come, nor more bytes than the request declared (its end read
// as the next request, the part's bytes not the file's) reported as sent.
TEST_F(QVHttpClientTest, AFileThatChangesWhileItIsReadFailsTheUpload) {
  // Read in many pieces (libcurl's are 64 KiB); small enough for the
  // emulated 32-bit run.
  const std::string large = BigBytes() + BigBytes();
  for (const bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "grown" : "cut");
    const std::wstring file = dir_.Join(grow ? L"grown.mp3" : L"cut.mp3");
    ASSERT_TRUE(qvtest::WriteFileBytes(file, large));
    UploadChange change{file, grow, false};
    g_upload_change = &change;
    const QVHttpProgressFunc change_once = [](void*, double, double now) {
      UploadChange& c = *g_upload_change;
      if (now <= 0 || c.done) return 0;
      c.done = true;
      HANDLE h = CreateFileW(c.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 0;
      LARGE_INTEGER at;
      at.QuadPart = c.grow ? SizeOf(c.path) + (1 << 20) : SizeOf(c.path) / 10;
      SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
      SetEndOfFile(h);
      CloseHandle(h);
      return 0;
    };
    client_.SetUploadTimeLimit(2, 1 << 20);
    std::string reply;
    const DWORD start = GetTickCount();
    const int code = client_.Upload(Url("client_pyserver", "/upload"), file, &reply, change_once);
    const DWORD took = GetTickCount() - start;
    g_upload_change = nullptr;
    ASSERT_TRUE(change.done) << "the file was never changed while it was read";
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, code) << "after " << took << " ms: " << reply;
    EXPECT_LT(took, 5000u);
  }
}

struct UploadAbort {
  QVHttpClient* client;
  HANDLE started;
  HANDLE aborted;
};
UploadAbort* g_upload_abort = nullptr;

QV_STARTS_THREADS("QVHttpClientTest.AbortFromAnotherThreadStopsAnUpload",
                  "calls from a second thread");
TEST_F(QVHttpClientTest, AbortFromAnotherThreadStopsAnUpload) {
  const std::wstring file = dir_.Join(L"large.bin");
  std::string large;
  for (int i = 0; i < 8; ++i) large += BigBytes();
  ASSERT_TRUE(qvtest::WriteFileBytes(file, large));

  UploadAbort state{&client_, CreateEventW(nullptr, TRUE, FALSE, nullptr),
                    CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  g_upload_abort = &state;
  // The first progress tick with bytes sent holds the transfer until the
  // other thread has raised the flag.
  const QVHttpProgressFunc hold = [](void*, double, double now) {
    if (now > 0 && WaitForSingleObject(g_upload_abort->started, 0) != WAIT_OBJECT_0) {
      SetEvent(g_upload_abort->started);
      WaitForSingleObject(g_upload_abort->aborted, 10000);
    }
    return 0;
  };
  std::thread aborter([&] {
    if (WaitForSingleObject(state.started, 20000) == WAIT_OBJECT_0) client_.SetAbort(true);
    SetEvent(state.aborted);
  });
  std::string reply;
  const int code = client_.Upload(Url("client_pyserver", "/upload"), Ansi(file), &reply, hold);
  SetEvent(state.started);
  aborter.join();
  CloseHandle(state.started);
  CloseHandle(state.aborted);
  g_upload_abort = nullptr;
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, code);
}

// A server on the loopback for one upload: it reads the request whole
// (its head, then as many bytes as its Content-Length says), then answers
// 200 without a length and writes `piece` every `pause_ms` until the
// client goes, `most` bytes have gone or `seconds` have passed (a client
// without bounds then gets a reply that ends).
class EndlessReplier {
 public:
  EndlessReplier(std::string piece, DWORD pause_ms, uint64_t most, DWORD seconds)
      : piece_(std::move(piece)), pause_ms_(pause_ms), most_(most), seconds_(seconds) {
    listener_ = qvtest::ListenOnLoopback(1, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EndlessReplier() {
    closesocket(listener_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  uint64_t Sent() const { return sent_.load(); }

 private:
  void Serve() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    std::string request;
    char buffer[4096];
    size_t end = std::string::npos;
    size_t length = 0;
    for (;;) {
      if (end == std::string::npos && (end = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        if (at < end) length = std::strtoul(request.c_str() + at + 16, nullptr, 10);
      }
      if (end != std::string::npos && request.size() >= end + 4 + length) break;
      const int got = recv(s, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"img_path\": \"";
    send(s, head.data(), static_cast<int>(head.size()), 0);
    const DWORD start = GetTickCount();
    while (sent_ < most_ && GetTickCount() - start < seconds_ * 1000) {
      if (send(s, piece_.data(), static_cast<int>(piece_.size()), 0) <= 0) break;
      sent_ += piece_.size();
      if (pause_ms_) Sleep(pause_ms_);
    }
    closesocket(s);
  }

  std::string piece_;
  DWORD pause_ms_;
  uint64_t most_;
  DWORD seconds_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

QV_STARTS_THREADS("QVHttpClientTest.AnUploadWhoseReplyNeverEndsFailsWithinItsBounds",
                  "the upload server runs on a thread of its own");
// An upload server that takes the file and then answers without end, at
// full speed or trickling just fast enough for the low-speed check: the
// upload fails once the reply passes the response limit (63), or once the
// time its file's size allows has passed (28), holding no more than the
// limit of the reply.
TEST_F(QVHttpClientTest, AnUploadWhoseReplyNeverEndsFailsWithinItsBounds) {
  WSADATA data;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
  std::shared_ptr<void> cleanup(nullptr, [](void*) { WSACleanup(); });
  const std::wstring file = dir_.Join(L"answer.mp3");
  ASSERT_TRUE(qvtest::WriteFileBytes(file, std::string(20000, 'a')));
  const size_t kLimit = 64u << 10;
  const struct {
    const char* what;
    std::string piece;
    DWORD pause_ms;
    int code;
  } cases[] = {
      {"a reply at full speed", std::string(64u << 10, ' '), 0, CURLE_FILESIZE_EXCEEDED},
      {"a reply trickled", std::string(300, ' '), 250, CURLE_OPERATION_TIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A client without bounds gets 256 MiB, or a reply that ends after 20 s.
    EndlessReplier server(c.piece, c.pause_ms, 256u << 20, 20);
    client_.SetResponseLimit(kLimit);
    client_.SetUploadTimeLimit(2, 1 << 20);
    std::string reply;
    const DWORD start = GetTickCount();
    const int code = client_.Upload(server.Url(), Ansi(file), &reply, nullptr);
    const DWORD took = GetTickCount() - start;
    std::printf("%s: %d after %lu ms, %zu bytes kept of %llu sent\n", c.what, code,
                static_cast<unsigned long>(took), reply.size(),
                static_cast<unsigned long long>(server.Sent()));
    EXPECT_EQ(c.code, code);
    EXPECT_LE(reply.size(), kLimit);
    EXPECT_LT(took, 10000u);
  }
}

TEST_F(QVHttpClientTest, EscapeAndUnescapeKeepEveryByte) {
  EXPECT_EQ("a%20b%26c%2Fd", QVHttpClient::Escape("a b&c/d"));
  const std::string decoded = QVHttpClient::Unescape("%41%00b");
  EXPECT_EQ(std::string("A\0b", 3), decoded);
  const std::string bytes("\x00\x01 \xe4\xb8\xad=&", 8);
  EXPECT_EQ(bytes, QVHttpClient::Unescape(QVHttpClient::Escape(bytes)));
}

}  // namespace
}  // namespace ZnLib
