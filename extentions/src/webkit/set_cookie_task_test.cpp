/*
 * Tests the cookie hand-over at two levels: the record alone, with fixed times and no runtime, and
 * the whole way through the IO thread into the store, with the runtime that the fixture starts.
 * The store tests post first and then pump messages until the store holds the expected number of
 * cookies, because posting returns before the task has run. The last test also loads a page
 * through a redirect and reads from the page server's log which cookie arrived.
 */
#include "extentions/src/webkit/set_cookie_task.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "extentions/src/webkit/testing/browser_test_env.h"
#include "platform/cef/cef_testing.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

using browser_test::MainWindow;
using browser_test::PumpUntil;

TEST(SetCookieTaskTest, RecordIsAHostCookieForEveryPathWithItsExpiryInUtc) {
  // 1700000000: Tuesday, 14 November 2023, 22:13:20 UTC.
  const CefCookie cookie = SetCookieTask::BuildCookie(L"sid", L"v", 1700000000, 1600000000);
  EXPECT_EQ(L"sid", cookie.name.ToWString());
  EXPECT_EQ(L"v", cookie.value.ToWString());
  // The empty domain is what makes this a host cookie: the host comes from the address given to
  // SetCookie.
  EXPECT_TRUE(cookie.domain.empty());
  EXPECT_EQ(L"/", cookie.path.ToWString());
  EXPECT_EQ(0, cookie.secure);
  EXPECT_EQ(0, cookie.httponly);
  EXPECT_EQ(0, cookie.creation.year);
  EXPECT_EQ(0, cookie.last_access.year);
  EXPECT_EQ(1, cookie.has_expires);
  EXPECT_EQ(2023, cookie.expires.year);
  EXPECT_EQ(11, cookie.expires.month);
  // CEF counts weekdays from Sunday as 0, so Tuesday is 2.
  EXPECT_EQ(2, cookie.expires.day_of_week);
  EXPECT_EQ(14, cookie.expires.day_of_month);
  EXPECT_EQ(22, cookie.expires.hour);
  EXPECT_EQ(13, cookie.expires.minute);
  EXPECT_EQ(20, cookie.expires.second);
  EXPECT_EQ(0, cookie.expires.millisecond);
}

TEST(SetCookieTaskTest, AnExpiryNotInTheFutureMakesASessionCookie) {
  // No expiry, one equal to now and one a second before it; the equal case pins the strict
  // comparison in BuildCookie.
  for (int64_t expiry : {int64_t{0}, int64_t{1600000000}, int64_t{1599999999}}) {
    EXPECT_EQ(0, SetCookieTask::BuildCookie(L"sid", L"v", expiry, 1600000000).has_expires)
        << expiry;
  }
}

class SetCookieTaskStoreTest : public browser_test::RuntimeTest {
 protected:
  // The result of PumpUntil is dropped, so after a timeout this returns what the last poll found.
  // Callers must check the size before they index the vector.
  std::vector<CefCookie> WaitForCookies(const std::wstring& url, size_t count) {
    std::vector<CefCookie> cookies;
    PumpUntil([&] {
      cookies = cef_testing::GetCookies(url);
      return cookies.size() == count;
    }, 5000);
    return cookies;
  }
};

QV_STARTS_THREADS("SetCookieTaskStoreTest.*",
                  "the browser runtime runs its tasks on threads of its own");
TEST_F(SetCookieTaskStoreTest, TheLaterHandOverWinsAndEveryPathOfTheHostSeesIt) {
  const int64_t later = static_cast<int64_t>(time(nullptr)) + 3600;
  PostSetCookieTask(L"http://school.test/teacher/index.html", L"sid", L"first", later);
  PostSetCookieTask(L"http://school.test/teacher/index.html", L"sid", L"second", later);
  auto cookies = WaitForCookies(L"http://school.test/", 1);
  ASSERT_EQ(1u, cookies.size());
  EXPECT_EQ(L"second", cookies[0].value.ToWString());
  EXPECT_EQ(1, cookies[0].has_expires);
  EXPECT_EQ(1u, cef_testing::GetCookies(L"http://school.test/any/deep/path?q=1").size());
  EXPECT_TRUE(cef_testing::GetCookies(L"http://other.test/").empty());
  // A host cookie matches its host exactly, so even a subdomain does not get it.
  EXPECT_TRUE(cef_testing::GetCookies(L"http://sub.school.test/").empty());
}

TEST_F(SetCookieTaskStoreTest, AStaleExpiryStillLogsTheBrowserIn) {
  // An expiry of 1000 is in the first hour of 1970, long past on a real clock.
  PostSetCookieTask(L"http://school.test/", L"sid", L"stale", 1000);
  auto cookies = WaitForCookies(L"http://school.test/", 1);
  ASSERT_EQ(1u, cookies.size());
  EXPECT_EQ(0, cookies[0].has_expires);
}

// The server gives the login cookie no Secure attribute. Handed over for an
// https address it goes only over https: a redirect onto the same host over
// http (here localhost's chain sending the load to 127.0.0.1) carries none
// of it. One handed over for an http address still goes over http.
TEST_F(SetCookieTaskStoreTest, ACookieHandedOverForHttpsNeverGoesOverHttp) {
  const int64_t later = static_cast<int64_t>(time(nullptr)) + 3600;
  const std::wstring port = std::to_wstring(::qvtest::PeerPort("cef_pages"));
  // The upper-case scheme also takes the case folding in IsHttps through the real path.
  PostSetCookieTask(L"HTTPS://127.0.0.1:" + port + L"/home", L"sid", L"secret", later);
  PostSetCookieTask(L"http://plain.school.test/", L"plain", L"p", later);
  // Both cookies must be in the store before the checks go on: an empty result for the http
  // address proves nothing while the task is still queued.
  ASSERT_EQ(1u, WaitForCookies(L"https://127.0.0.1:" + port + L"/", 1).size());
  ASSERT_EQ(1u, WaitForCookies(L"http://plain.school.test/", 1).size());
  EXPECT_TRUE(cef_testing::GetCookies(L"http://127.0.0.1:" + port + L"/").empty());

  // Process id and tick count make the path this run's own, so the log lines of other tests are
  // not counted.
  const std::string tag = "downgrade" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64());
  MainWindow main;
  CefRefPtr<ClientHandler> handler = new ClientHandler();
  handler->SetMainWindow(main.get());
  CefWindowInfo info;
  info.SetAsChild(main.get(), RECT{0, 0, 300, 200});
  const std::string start = "http://localhost:" + std::to_string(::qvtest::PeerPort("cef_pages")) +
                            "/chain/" + tag + "/1.0";
  ASSERT_TRUE(
      CefBrowserHost::CreateBrowser(info, handler.get(), start, CefBrowserSettings(), nullptr));
  // The last step of the chain. RequestsFor compares whole paths, so the first request, which ends
  // in /1.0, is not matched.
  const std::string last = "/chain/" + tag + "/0";
  std::vector<browser_test::SeenRequest> seen;
  EXPECT_TRUE(PumpUntil([&] {
    seen = browser_test::RequestsFor(last);
    return !seen.empty();
  }));
  handler->CloseAllBrowsers(true);
  // Messages are pumped until the browser count is zero, so that the parent window, destroyed at
  // the end of the scope, outlives its browser.
  EXPECT_TRUE(PumpUntil([] { return ClientHandler::GetBrowserCount() == 0; }));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("", seen[0].cookie);
}

}  // namespace
}  // namespace ZnLib
