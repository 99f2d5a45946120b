/*
 * Checks one WinINet request at a time: one that can't open, a ranged GET with header queries, a
 * slow GET that exercises the speed figures, and a POST. The GET tests open a session first and
 * keep it alive for as long as the request uses it, while the POST needs none. The tests that need
 * a reply talk to local peers and first assert that the peer has a port.
 */
#include "common/foundation/zn_internet_file.h"

#include <windows.h>
#include <wininet.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_internet_info.h"
#include "common/foundation/zn_internet_session.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNInternetFile;
using ZnLib::ZNInternetInfo;
using ZnLib::ZNInternetSession;

// The peers' test data: byte i is i % 251.
std::string Pattern(size_t from, size_t size) {
  // `from` is the offset in the served file, so Pattern(10, 10) gives the bytes 10 to 19 that a
  // range request returns.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((from + i) % 251);
  return bytes;
}

std::wstring PeerUrl(const char* peer, const std::wstring& path) {
  return L"http://127.0.0.1:" + std::to_wstring(qvtest::PeerPort(peer)) + path;
}

QV_STARTS_THREADS("ZNInternetFileTest.*",
                  "Wine's WinINet may start its connection collector thread");
TEST(ZNInternetFileTest, RequestThatFailedToOpen) {
  ZNInternetSession session;
  ASSERT_TRUE(session.IsOpen());
  // WinINet doesn't know this scheme, so no handle comes back and nothing goes over the network.
  // The calls below must then fail on their own check for a missing request.
  ZNInternetFile file(session.GetHandle(), L"notascheme://nowhere", nullptr, 0, 0);
  EXPECT_FALSE(file.IsOpen());
  unsigned long number = 0;
  unsigned long long big = 0;
  SYSTEMTIME time = {};
  wchar_t text[16];
  unsigned long length = sizeof(text);
  EXPECT_FALSE(file.QueryInfo(HTTP_QUERY_STATUS_CODE, number));
  EXPECT_FALSE(file.QueryInfo(HTTP_QUERY_CONTENT_LENGTH, big));
  EXPECT_FALSE(file.QueryInfo(HTTP_QUERY_DATE, time));
  EXPECT_FALSE(file.QueryInfo(HTTP_QUERY_CONTENT_TYPE, text, &length));
  ZNInternetInfo info;
  char buffer[8];
  EXPECT_EQ(0xFFFFFFFFul, file.Read(buffer, sizeof(buffer), info));
  // A failed read must not count its 0xFFFFFFFF as bytes received.
  EXPECT_EQ(0u, info.GetTotalRead());
  EXPECT_EQ(0xFFFFFFFFul, file.SetFilePointer(0, FILE_BEGIN));
}

TEST(ZNInternetFileTest, HeadersQueriesAndRead) {
  ASSERT_NE(0, qvtest::PeerPort("net_nginx")) << "the net_nginx peer is not running";
  ZNInternetSession session;
  // The caller's headers go out as given: a range of the file.
  const wchar_t kRange[] = L"Range: bytes=10-19\r\n";
  // The header length is in characters without the closing NUL.
  ZNInternetFile file(session.GetHandle(), PeerUrl("net_nginx", L"/static/data5000.bin").c_str(),
                      kRange, static_cast<unsigned long>(wcslen(kRange)), INTERNET_FLAG_RELOAD);
  ASSERT_TRUE(file.IsOpen());
  unsigned long status = 0;
  ASSERT_TRUE(file.QueryInfo(HTTP_QUERY_STATUS_CODE, status));
  // 206 is the status for partial content, which proves that the Range header reached the peer.
  EXPECT_EQ(206u, status);
  unsigned long length = 0;
  unsigned long long length64 = 0;
  ASSERT_TRUE(file.QueryInfo(HTTP_QUERY_CONTENT_LENGTH, length));
  ASSERT_TRUE(file.QueryInfo(HTTP_QUERY_CONTENT_LENGTH, length64));
  // Bytes 10 to 19 inclusive make 10, not the file's 5000. The numeric and the text form of the
  // query must agree on it.
  EXPECT_EQ(10u, length);
  EXPECT_EQ(10u, length64);
  SYSTEMTIME date = {};
  ASSERT_TRUE(file.QueryInfo(HTTP_QUERY_DATE, date));
  EXPECT_GE(date.wYear, 2024);
  wchar_t type[64] = {};
  unsigned long typeSize = sizeof(type);
  ASSERT_TRUE(file.QueryInfo(HTTP_QUERY_CONTENT_TYPE, type, &typeSize));
  EXPECT_STREQ(L"application/octet-stream", type);
  EXPECT_FALSE(file.QueryInfo(HTTP_QUERY_CONTENT_DISPOSITION, type, &typeSize));
  // The raw query leaves WinINet's error code in place, so a caller can tell an absent header from
  // other failures.
  EXPECT_EQ(static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND), GetLastError());

  ZNInternetInfo info(10);
  char buffer[64] = {};
  EXPECT_EQ(10u, file.Read(buffer, sizeof(buffer), info));
  EXPECT_EQ(Pattern(10, 10), std::string(buffer, 10));
  // The end of the data reads as 0, distinct from the failure value, and leaves the total at 10.
  EXPECT_EQ(0u, file.Read(buffer, sizeof(buffer), info));
  EXPECT_EQ(10u, info.GetTotalRead());
}

TEST(ZNInternetFileTest, ReadKeepsSpeeds) {
  ASSERT_NE(0, qvtest::PeerPort("net_py")) << "the net_py peer is not running";
  ZNInternetSession session;
  // 3000 bytes in three pieces 700 ms apart: the speed window of a second
  // closes once during the transfer.
  ZNInternetFile file(session.GetHandle(),
                      PeerUrl("net_py", L"/slow?size=3000&chunk=1000&delay=700").c_str(), nullptr,
                      0, INTERNET_FLAG_RELOAD);
  ASSERT_TRUE(file.IsOpen());
  ZNInternetInfo info(3000);
  EXPECT_EQ(0.0, info.GetSpeed());
  EXPECT_EQ(0.0, info.GetAverageSpeed());
  EXPECT_EQ(info.GetStartTime(), info.GetLastTime());
  EXPECT_EQ(0u, info.GetHttpResponseCode());
  char buffer[4096];
  // The loop ends on 0 only. The ASSERT is needed because a failure value is not 0 and would
  // otherwise keep it running.
  unsigned long got = 0;
  while ((got = file.Read(buffer, sizeof(buffer), info)) != 0) ASSERT_NE(0xFFFFFFFFul, got);
  EXPECT_EQ(3000u, info.GetTotalRead());
  EXPECT_GT(info.GetLastTime(), info.GetStartTime());
  // The pieces arrive at about 0, 700 and 1400 ms. At 700 ms the window of more than 1000 ms is
  // still open; a read near 1400 ms closes it and moves this time past the start.
  EXPECT_GT(info.GetLastCalcTime(), info.GetStartTime());
  EXPECT_GT(info.GetIncrementRead(), 0u);
  EXPECT_LE(info.GetIncrementRead(), 3000u);
  // Bytes per millisecond, whole numbers for the window.
  EXPECT_EQ(std::floor(info.GetSpeed()), info.GetSpeed());
  EXPECT_GT(info.GetAverageSpeed(), 0.0);
  // 3000 bytes over at least 1400 ms is about 2.1 bytes per millisecond, so 3.0 leaves some room
  // and still catches a wrong unit.
  EXPECT_LT(info.GetAverageSpeed(), 3.0);
}

TEST(ZNInternetFileTest, PostOfATextBody) {
  const int port = qvtest::PeerPort("net_py");
  ASSERT_NE(0, port) << "the net_py peer is not running";
  const wchar_t kBody[] = L"a=1&b=\u00e9t\u00e9";
  // Only the given number of characters go out.
  ZNInternetFile file(L"127.0.0.1", L"/echo", kBody, 3, 2000, static_cast<unsigned short>(port));
  ASSERT_TRUE(file.IsOpen());
  unsigned long status = 0;
  ASSERT_TRUE(file.QueryInfo(HTTP_QUERY_STATUS_CODE, status));
  EXPECT_EQ(200u, status);
  ZNInternetInfo info;
  char buffer[64] = {};
  // Four characters of `got:` plus the three sent.
  EXPECT_EQ(7u, file.Read(buffer, sizeof(buffer), info));
  EXPECT_EQ("got:a=1", std::string(buffer, 7));

  // No body: nothing is sent, so no reply has a status. (Wine answers the
  // query with a status of its own making, Windows fails it.)
  ZNInternetFile empty(L"127.0.0.1", L"/echo", kBody, 0, 2000, static_cast<unsigned short>(port));
  status = 0;
  if (empty.QueryInfo(HTTP_QUERY_STATUS_CODE, status)) {
    // Whatever the platform answers, it must not look like a successful reply.
    EXPECT_NE(200u, status);
  }
}

}  // namespace
