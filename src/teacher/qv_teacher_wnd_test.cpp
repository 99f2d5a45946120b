#include "src/teacher/qv_teacher_wnd.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_file_path_utils.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/classroom/qv_port_check_manager.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_messagebox.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/testdata/standin_window_fixture.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

TEST(QVTeacherWndTest, ElapsedTimeFormats) {
  struct Case {
    int64_t seconds;
    const wchar_t* text;
  } cases[] = {
      {0, L"00:00:00"},   {59, L"00:00:59"},  {61, L"00:01:01"},
      {3599, L"00:59:59"}, {3661, L"1:01:01"}, {36000, L"10:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, QVTeacherWnd::FormatElapsedSeconds(c.seconds)) << c.seconds;
  }
}

TEST(QVTeacherWndTest, NewFeatureSlidesShowOnceForTheVersionThatBroughtThem) {
  EXPECT_TRUE(QVTeacherWnd::IsNewVersionFirstRun(L"0.0.0.0", L"1.6.4.1084"));
  EXPECT_TRUE(QVTeacherWnd::IsNewVersionFirstRun(L"", L"1.0.0.1"));
  EXPECT_FALSE(QVTeacherWnd::IsNewVersionFirstRun(L"1.0.0.1", L"1.6.4.1084"));
  EXPECT_FALSE(QVTeacherWnd::IsNewVersionFirstRun(L"1.6.4.1084", L"1.6.4.1084"));
  // Slides of a later version than the running one are not shown.
  EXPECT_FALSE(QVTeacherWnd::IsNewVersionFirstRun(L"0.0.0.0", L"1.0.0.0"));
}

using teacher_test::PumpUntil;

// The whole road on one machine: the window against the stand-in web API,
// a login with the demo account, the browser page, the local server, and the
// way out.
using QVTeacherWndStandinTest = teacher_test::StandinWindowTest;

QV_STARTS_THREADS("QVTeacherWndStandinTest.*",
                  "the main window's managers work on their worker threads");
TEST_F(QVTeacherWndStandinTest, LogsInReachesTheBrowserPageAndQuits) {
  QV_REQUIRE_DISPLAY();
  // The stand-in offers version 9.9.9.9 at start-up; taking the offer keeps
  // the program running (declining would end it).
  UITestHooks::QueueModalClick(QVMessagebox::kOkId);
  // The port check runs once per process: run it now, while the local
  // server's port is free. Later, this test program (not QVTeacher.exe)
  // holds that port and the check would rightly complain in a box.
  QVPortCheckManager::Instance().Start(1, nullptr);
  auto* window = new QVTeacherWnd();
  HWND hwnd = window->GetHWND();
  ASSERT_NE(nullptr, hwnd);
  QVTeacherWnd::SetMainWindow(window);
  window->ShowWindow(true, true);
  EXPECT_EQ(QVTeacherWnd::kLoginPage, window->GetPage());
  EXPECT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, 20000))
      << "no update offer";

  const Paneloom::UIControlState account = UITestHooks::ReadControl(hwnd, 515);
  ASSERT_TRUE(account.found);
  EXPECT_TRUE(account.visible);
  EXPECT_FALSE(UITestHooks::ReadControl(hwnd, 517).visible);
  EXPECT_FALSE(UITestHooks::ReadControl(hwnd, 502).visible) << "login page can't be maximised";
  UITestHooks::CaptureWindowToPng(hwnd, qvtest::BuildDir() + L"\\teacher_login_window.png");

  ASSERT_TRUE(UITestHooks::TypeText(hwnd, 515, L"  demo-teacher \t"));
  ASSERT_TRUE(UITestHooks::TypeText(hwnd, 516, L"secret"));
  ASSERT_TRUE(UITestHooks::Click(hwnd, 514));
  ASSERT_TRUE(PumpUntil([window] { return window->GetPage() == QVTeacherWnd::kBrowserPage; },
                        20000))
      << "login did not reach the browser page";

  EXPECT_EQ(200, QVSessionData::Instance().GetTeacherLoginRsp().code);
  EXPECT_FALSE(QVSessionData::Instance().GetTeacherLoginRsp().cookie_value.empty());
  EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 517).visible);
  EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 1007).visible);
  EXPECT_FALSE(UITestHooks::ReadControl(hwnd, 509).visible);
  const QVUserInfo user = QVDatabaseManager::Instance().GetCurrentUser();
  EXPECT_EQ(L"demo-teacher", user.UserName) << "the account is sent and kept trimmed";
  EXPECT_EQ(L"secret", user.Password);
  EXPECT_EQ(1, user.Used);
  UITestHooks::CaptureWindowToPng(hwnd, qvtest::BuildDir() + L"\\teacher_browser_window.png");

  // The local server answers the students.
  QVHttpClient client;
  std::string version;
  const std::string url = "http://127.0.0.1:" + std::to_string(local_port_) + "/svrVersion";
  int code = -1;
  PumpUntil([&] { return (code = client.Get(url, &version, 2, 5)) == 0 && !version.empty(); },
            10000);
  EXPECT_EQ(0, code);
  EXPECT_FALSE(version.empty());

  // ExitType 1: closing hides to the tray.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  UITestHooks::PumpMessages(300);
  ASSERT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));

  // The tray's quit ends it whatever ExitType says; the object deletes
  // itself with its window.
  PostMessageW(hwnd, WM_COMMAND, 5005, 0);
  EXPECT_TRUE(PumpUntil([hwnd] { return !IsWindow(hwnd); }, 20000));
  EXPECT_EQ(nullptr, QVTeacherWnd::MainWindow());
  // The quit message of the destroyed window; the test loop doesn't need it.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }

  // Stored: the password only because "remember password" was ticked? It
  // was not, so the stored row keeps none.
  QVDatabaseManager reader;
  ASSERT_TRUE(reader.Init(data_.Join(L"user.db"), sys_db_));
  EXPECT_EQ(L"demo-teacher", reader.GetCurrentUser().UserName);
  EXPECT_EQ(L"", reader.GetCurrentUser().Password);
  reader.Release();
}

}  // namespace
}  // namespace ZnLib
