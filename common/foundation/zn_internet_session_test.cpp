/*
 * Checks that the agent name given to a session, first by the constructor and then by an option,
 * is the one an HTTP peer on the local machine receives.
 */
#include "common/foundation/zn_internet_session.h"

#include <windows.h>
#include <wininet.h>

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_internet_download.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNInternetSession;

// The User-Agent the peer saw for a GET on the session.
std::string AgentSeen(const ZNInternetSession& session, int port) {
  ZnLib::ZNBuffer<unsigned char> buffer;
  unsigned length = 0;
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/agent";
  // INTERNET_FLAG_RELOAD makes WinINet ask the server again; a cached reply to the same URL could
  // otherwise repeat the first agent name.
  if (!ZnLib::ZNInternetDownload::DownloadToBufferSameSession(session, url, buffer, length,
                                                              INTERNET_FLAG_RELOAD, nullptr, 0)) {
    // Equals neither agent name, so a failed download fails the expectation and shows why.
    return "(failed)";
  }
  return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

QV_STARTS_THREADS("ZNInternetSessionTest.*",
                  "Wine's WinINet may start its connection collector thread");
TEST(ZNInternetSessionTest, AgentFromConstructorAndOption) {
  const int port = qvtest::PeerPort("net_py");
  ASSERT_NE(0, port) << "the net_py peer is not running";
  ZNInternetSession session(L"QVTest-A", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_TRUE(session.IsOpen());
  EXPECT_EQ("QVTest-A", AgentSeen(session, port));
  // Set on the session already used once, to show that later requests pick it up.
  session.SetOption(INTERNET_OPTION_USER_AGENT, L"QVTest-B");
  session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, 5000ul);
  EXPECT_EQ("QVTest-B", AgentSeen(session, port));
}

}  // namespace
