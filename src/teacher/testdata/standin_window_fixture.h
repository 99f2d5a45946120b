#ifndef SRC_TEACHER_TESTDATA_STANDIN_WINDOW_FIXTURE_H_
#define SRC_TEACHER_TESTDATA_STANDIN_WINDOW_FIXTURE_H_

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "common/foundation/log_impl.h"
#include "common/foundation/zn_file_path_utils.h"
#include "extentions/src/webkit/client_app.h"
#include "extentions/src/webkit/client_handler.h"
#include "platform/cef/cef_testing.h"
#include "extentions/src/webkit/ui_webkit.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_command_line.h"
#include "platform/paneloom/ui_resource.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/classroom/qv_port_check_manager.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_messagebox.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/qv_teacher_wnd.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace teacher_test {

inline int FreeLoopbackPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

template <class Predicate>
bool PumpUntil(Predicate done, DWORD ms) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > ms) return false;
    Paneloom::UITestHooks::PumpMessages(50);
  }
  return true;
}

// The main window against the stand-in web API: a data folder of its own,
// config.cfg with the agent off and the local server on a free port, and a
// sys.db whose every address is the stand-in. ExtraConfig() is appended to
// config.cfg; PeerName() names the stand-in's ctest peer. The main window's
// suites and the run command's road tests share it.
class StandinWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    curl_global_init(CURL_GLOBAL_ALL);
    QVPathUtils::SetAppDataForTesting(data_.Path());
    LogImpl::Instance().Init(data_.Join(L"qv.log"));
    local_port_ = FreeLoopbackPort();
    const std::wstring config = QVPathUtils::GetConfigFilePath();
    ZNFilePathUtils::CreateDirectories(QVPathUtils::GetAppDataDir());
    const std::string text = "[SETTING]\r\nExitType=1\r\n[AGENT]\r\nEnable=0\r\n"
                             "[LOCALSERVER]\r\nPort=" + std::to_string(local_port_) +
                             "\r\n[INTRODUCT]\r\nENABLE=0\r\n" + ExtraConfig();
    ASSERT_TRUE(qvtest::WriteFileBytes(config, text));
    QVConfigManager::Instance().Load();

    api_port_ = qvtest::PeerPort(PeerName());
    ASSERT_GT(api_port_, 0) << "the stand-in web API (peer " << PeerName() << ") is not running";
    const std::wstring host = L"127.0.0.1:" + std::to_wstring(api_port_);
    const QVSysUrlHosts local = {host, host, host, host};
    sys_db_ = data_.Join(L"sys.db");
    {
      QVDatabaseManager maker;
      maker.SetSysDbPath(sys_db_);
      ASSERT_TRUE(maker.CreateSysDb(QVSysUrlDefaults::NormalRow(local),
                                    QVSysUrlDefaults::InnerRow(local, host)));
    }
    QVTeacherWnd::SetDatabasePathsForTesting(data_.Join(L"user.db"), sys_db_);
    QVSessionData::Instance().platform_kind = 1;
    Paneloom::SetResourceInstance(GetModuleHandleW(nullptr));
  }

  void TearDown() override {
    LogImpl::Instance().Release();
    if (HasFailure()) std::fputs(qvtest::ReadFileBytes(data_.Join(L"qv.log")).c_str(), stderr);
    QVTeacherWnd::SetDatabasePathsForTesting(L"", L"");
    QVPathUtils::SetAppDataForTesting(L"");
    QVSessionData::Instance().SetTeacherLoginRsp(QVTeacherLoginRsp());
    Paneloom::UITestHooks::ClearModalActions();
    curl_global_cleanup();
    WSACleanup();
  }

  virtual std::string ExtraConfig() { return std::string(); }
  virtual const char* PeerName() const { return "standin_webapi"; }

  std::wstring StandinAddress(const std::wstring& path) const {
    return L"http://127.0.0.1:" + std::to_wstring(api_port_) + path;
  }

  qvtest::ScopedTempDir data_;
  std::wstring sys_db_;
  int local_port_ = 0;
  int api_port_ = 0;
};

// The main window opened as the program opens it, with the browser runtime,
// and logged in through the login page's controls.
class LoggedInWindowTest : public StandinWindowTest {
 protected:
  // A bound, not a pace: the waits end as soon as their condition holds. A
  // paper fetched from the stand-in while every core runs Wine takes well
  // over the few seconds it takes alone.
  static constexpr DWORD kWait = 60000;

  void TearDown() override {
    if (window_ != nullptr && IsWindow(hwnd_)) {
      PostMessageW(hwnd_, WM_COMMAND, 5005, 0);
      PumpUntil([this] { return !IsWindow(hwnd_); }, kWait);
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    if (runtime_) {
      EXPECT_TRUE(ShutdownBrowserRuntime(10000));
    }
    CefCommandLine::SetGlobalCommandLineForTesting(L"");
    StandinWindowTest::TearDown();
  }

  // Creates the window, answering the update offered at start-up with
  // `offer_button`; true once the login page shows.
  bool OpenWindow(UINT offer_button = QVMessagebox::kOkId) {
    const testing::AssertionResult display = qvtest::HasDisplay();
    if (!display) {
      ADD_FAILURE() << display.message();
      return false;
    }
    // The port check would find the local server's port held by this test
    // program, and its box would stand in the way of the boxes tested here.
    QVPortCheckManager::Instance().DisableForTesting();
    Paneloom::UITestHooks::QueueModalClick(offer_button);
    window_ = new QVTeacherWnd();
    hwnd_ = window_->GetHWND();
    QVTeacherWnd::SetMainWindow(window_);
    window_->ShowWindow(true, true);
    // As the program does: the runtime starts once the window exists.
    CefCommandLine::SetGlobalCommandLineForTesting(L"QVTeacher.exe");
    runtime_ = InitBrowserRuntime();
    // The window's tests read the calls it made into the page.
    cef_testing::KeepJournals(cef_testing::kMaxJournalCapacity);
    if (!runtime_) {
      ADD_FAILURE() << "the browser runtime did not start";
      return false;
    }
    return PumpUntil([] { return Paneloom::UITestHooks::PendingModalActions() == 0; }, kWait);
  }

  // Empties an edit as a person would: select all, then backspace.
  bool ClearEdit(UINT id) {
    if (!Paneloom::UITestHooks::TypeText(hwnd_, id, L"")) return false;
    HWND edit = GetFocus();
    SendMessageW(edit, EM_SETSEL, 0, -1);
    SendMessageW(edit, WM_CHAR, L'\b', 1);
    return true;
  }

  bool LogIn(const std::wstring& account, const std::wstring& password = L"secret") {
    using Paneloom::UITestHooks;
    if (!ClearEdit(515) || !UITestHooks::TypeText(hwnd_, 515, account) || !ClearEdit(516) ||
        !UITestHooks::TypeText(hwnd_, 516, password) || !UITestHooks::Click(hwnd_, 514)) {
      return false;
    }
    return PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kBrowserPage; }, kWait);
  }

  bool OpenAndLogIn(const std::wstring& account = L"demo-teacher") {
    if (!OpenWindow()) {
      ADD_FAILURE() << "window";
      return false;
    }
    if (!LogIn(account)) {
      ADD_FAILURE() << "login, page " << window_->GetPage();
      return false;
    }
    // The browser is made at the page's first layout.
    if (PumpUntil([this] { return MainFrameUrl().size() > 0; }, kWait)) return true;
    UIWebkit* webkit = window_->GetWebkit();
    ADD_FAILURE() << "browser: webkit " << (webkit != nullptr) << " handler "
                  << (webkit && webkit->GetHandler()) << " browser "
                  << (webkit && webkit->GetHandler() && webkit->GetHandler()->GetBrowser())
                  << " home " << (webkit ? webkit->GetHomePage() : L"");
    return false;
  }

  std::wstring MainFrameUrl() {
    UIWebkit* webkit = window_->GetWebkit();
    if (webkit == nullptr || !webkit->GetHandler()) return std::wstring();
    CefRefPtr<CefBrowser> browser = webkit->GetHandler()->GetBrowser();
    if (!browser) return std::wstring();
    return browser->GetMainFrame()->GetURL().ToWString();
  }

  QVTeacherWnd* window_ = nullptr;
  HWND hwnd_ = nullptr;
  bool runtime_ = false;
};

}  // namespace teacher_test
}  // namespace ZnLib

#endif  // SRC_TEACHER_TESTDATA_STANDIN_WINDOW_FIXTURE_H_
