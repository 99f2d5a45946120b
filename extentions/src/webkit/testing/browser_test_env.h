#ifndef EXTENTIONS_SRC_WEBKIT_TESTING_BROWSER_TEST_ENV_H_
#define EXTENTIONS_SRC_WEBKIT_TESTING_BROWSER_TEST_ENV_H_

// What the browser host's tests share: the loopback page server, a plain
// main window that records the load-state messages, and a running runtime.

#include <windows.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "extentions/src/webkit/binding_handler.h"
#include "extentions/src/webkit/client_app.h"
#include "extentions/src/webkit/qv_browser_messages.h"
#include "platform/cef/cef_testing.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace browser_test {

inline std::string PageUrl(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(::qvtest::PeerPort("cef_pages")) + path;
}

inline size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Requests the page server has seen.
struct SeenRequest {
  std::string path;
  std::string cookie;
  std::string user_agent;
};

inline std::vector<SeenRequest> ServerLog() {
  std::vector<SeenRequest> seen;
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string url = PageUrl("/log");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    SeenRequest request;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    request.path = line.substr(0, tab1);
    request.cookie = line.substr(tab1 + 1, tab2 - tab1 - 1);
    request.user_agent = line.substr(tab2 + 1);
    seen.push_back(request);
  }
  return seen;
}

inline std::vector<SeenRequest> RequestsFor(const std::string& path) {
  std::vector<SeenRequest> matching;
  for (const SeenRequest& request : ServerLog()) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

// A unique query so that parallel tests tell their requests apart.
inline std::string UniquePath(const std::string& base, const std::string& tag) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + tag + "-" +
         std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

// A top-level window standing in for the main window: it keeps every
// WM_QV_BROWSER_LOAD_STATE it receives.
class MainWindow {
 public:
  struct LoadState {
    WPARAM state;
    LPARAM handler;
  };

  MainWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QVWebkitTestMain";
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, L"QVWebkitTestMain", L"main", WS_OVERLAPPEDWINDOW | WS_VISIBLE |
                              WS_CLIPCHILDREN, 50, 50, 800, 600, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
  }
  ~MainWindow() {
    if (IsWindow(window_)) DestroyWindow(window_);
  }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND get() const { return window_; }
  std::vector<LoadState> states;

  std::vector<WPARAM> StateValues() const {
    std::vector<WPARAM> values;
    for (const LoadState& s : states) values.push_back(s.state);
    return values;
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(
                                                 reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_QV_BROWSER_LOAD_STATE && self != nullptr) {
      self->states.push_back({wParam, lParam});
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }

  HWND window_;
};

inline bool PumpUntil(const std::function<bool()>& done, unsigned ms = 15000) {
  return cef_testing::PumpUntil(done, ms);
}

// Starts the runtime as the program does and shuts it down at the end,
// after closing what the test left open.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::qvtest::HasDisplay());
    ASSERT_NE(0, ::qvtest::PeerPort("cef_pages")) << "the page server is not running";
    CefCommandLine::SetGlobalCommandLineForTesting(L"QVTeacher.exe");
    ASSERT_TRUE(InitBrowserRuntime());
    ASSERT_NE(0u, cef_testing::UserAgent().length());
    // The host's tests read what the runtime carried and ran.
    cef_testing::KeepJournals(cef_testing::kMaxJournalCapacity);
  }
  void TearDown() override {
    // A browser's render side was started with the command line the client
    // completed, and carried the page bridge's settings on it.
    CefRefPtr<CefCommandLine> render = cef_testing::RenderProcessCommandLine();
    if (render) {
      binding_handler::BridgeConfig carried;
      EXPECT_EQ(L"renderer", render->GetSwitchValue(L"type").ToWString());
      EXPECT_TRUE(binding_handler::ReadBridgeSwitches(render, &carried));
    }
    EXPECT_TRUE(ShutdownBrowserRuntime(10000));
    cef_testing::KeepJournals(0);
    CefCommandLine::SetGlobalCommandLineForTesting(L"");
  }
};

}  // namespace browser_test
}  // namespace ZnLib

#endif  // EXTENTIONS_SRC_WEBKIT_TESTING_BROWSER_TEST_ENV_H_
