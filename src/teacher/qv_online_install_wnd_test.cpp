/*
 * Runs the install dialog against the real download manager and a small HTTP server on the
 * loopback address. FileServer answers on its own thread, Receiver plays the window that gets the
 * finished task, and the fixture points the data folder at a temporary one before starting the
 * manager. Install covers the common path up to the outcome; its callers then check the task
 * handed over and that the dialog is gone. The last test needs no window and checks file naming
 * alone.
 */
#include "src/teacher/qv_online_install_wnd.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/paneloom/ui_test_hooks.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/download_task.h"
#include "src/webapi/qv_download_manager.h"
#include "src/webapi/qv_window_message.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/loopback_http.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

// Serves one body to every request on a loopback port until it dies.
class FileServer {
 public:
  explicit FileServer(std::string body) : body_(std::move(body)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    uint16_t port = 0;
    listener_ = qvtest::ListenOnLoopback(8, &port);
    port_ = port;
    // Started last, because the thread reads listener_ and body_ without a lock; neither is
    // reassigned afterwards.
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET peer = accept(listener_, nullptr, nullptr);
        // Closing the listener in the destructor makes accept fail, which is how this thread ends.
        if (peer == INVALID_SOCKET) return;
        char buffer[4096];
        std::string request;
        // A request can arrive in pieces; the blank line marks the end of its headers. The loop
        // also stops when the peer closes or recv fails.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int got = recv(peer, buffer, sizeof(buffer), 0);
          if (got <= 0) break;
          request.append(buffer, got);
        }
        // A HEAD reply announces the same Content-Length but must carry no body.
        const bool head = request.compare(0, 4, "HEAD") == 0;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(body_.size()) +
                                  "\r\nConnection: close\r\n\r\n" + (head ? "" : body_);
        send(peer, reply.data(), static_cast<int>(reply.size()), 0);
        closesocket(peer);
      }
    });
  }
  // The order matters: closing the socket releases accept, join waits for the thread, and only
  // then may Winsock be shut down. Destroying thread_ while it is still joinable would end the
  // process.
  ~FileServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  int port() const { return port_; }

 private:
  std::string body_;
  SOCKET listener_;
  int port_ = 0;
  std::thread thread_;
};

// The main window: keeps the tasks handed over with 1038 and 1039.
class Receiver {
 public:
  Receiver() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QVOnlineInstallTestMain";
    // The fixture makes a Receiver for each test. When tests share a process, later registrations
    // of the same name fail and the window uses the class already registered.
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"main", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200,
                              nullptr, nullptr, wc.hInstance, this);
  }
  ~Receiver() { DestroyWindow(window_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  HWND get() const { return window_; }

  struct Got {
    UINT id;
    DownloadTask task;
  };
  std::vector<Got> got;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // The object pointer arrives through lpCreateParams and is stored for later messages. Messages
    // sent before this one find a null self and go to DefWindowProcW.
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(
                            reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Receiver*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr && (msg == WM_QV_OPEN_FILE || msg == WM_QV_INSTALL_FAILED)) {
      auto* task = reinterpret_cast<DownloadTask*>(wParam);
      // The task is copied before the delete because the handed-over pointer belongs to this
      // window.
      self->got.push_back({msg, *task});
      delete task;
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  HWND window_;
};

class QVOnlineInstallWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    // Set before the folder is created and the manager started, so downloads land in the temporary
    // folder and not in the user's own.
    QVPathUtils::SetAppDataForTesting(appdata_.Path());
    CreateDirectoryW(QVPathUtils::GetDownloadDir().c_str(), nullptr);
    QVDownloadManager::Instance().Init();
  }
  void TearDown() override {
    QVDownloadManager::Instance().Release();
    QVPathUtils::ClearAppDataForTesting();
  }

  // Opens the window on `address`, clicks install and waits for the outcome.
  HWND Install(const std::wstring& address) {
    // The dialog deletes itself once its window is gone, so there is no matching delete and only
    // the handle is returned; window must not be touched after the wait below.
    auto* window = new QVOnlineInstallWnd(main_.get(), address);
    const HWND hwnd = window->GetHWND();
    window->ShowWindow(true);
    UITestHooks::PumpMessages(50);
    EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 5501).visible);
    EXPECT_FALSE(UITestHooks::ReadControl(hwnd, 5502).visible);
    EXPECT_TRUE(UITestHooks::Click(hwnd, 5505));
    EXPECT_EQ(1, window->GetState());
    EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 5502).visible);
    EXPECT_FALSE(UITestHooks::ReadControl(hwnd, 5505).enabled);
    EXPECT_EQ(L"0%", UITestHooks::ReadControl(hwnd, 5507).text);
    // Waits up to 60 seconds. On a timeout got stays empty and the caller's size check fails.
    const ULONGLONG start = GetTickCount64();
    while (main_.got.empty() && GetTickCount64() - start < 60000) UITestHooks::PumpMessages(50);
    return hwnd;
  }

  qvtest::ScopedTempDir appdata_;
  Receiver main_;
};

QV_STARTS_THREADS("QVOnlineInstallWndTest.*", "the installer's download runs on a worker thread");
TEST_F(QVOnlineInstallWndTest, DownloadsFromTheAddressAndHandsTheFileOn) {
  FileServer server("MZ-installer-bytes");
  const std::wstring address =
      L"http://127.0.0.1:" + std::to_wstring(server.port()) + L"/tools/ScanSetup.exe?v=2";
  const HWND hwnd = Install(address);
  ASSERT_EQ(1u, main_.got.size());
  EXPECT_EQ(static_cast<UINT>(WM_QV_OPEN_FILE), main_.got[0].id);
  const DownloadTask& task = main_.got[0].task;
  EXPECT_EQ(3, task.kind);
  EXPECT_EQ(address, task.url);
  EXPECT_EQ(QVOnlineInstallWnd::SavePathFor(QVPathUtils::GetDownloadDir(), address),
            task.save_path);
  EXPECT_EQ(L".exe", task.save_path.substr(task.save_path.size() - 4));
  EXPECT_EQ("MZ-installer-bytes", qvtest::ReadFileBytes(task.save_path));
  // The task can arrive before the dialog has finished closing, so let the remaining messages run.
  UITestHooks::PumpMessages(50);
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(QVOnlineInstallWndTest, AFailedDownloadIsReportedAndClosesTheWindow) {
  int port;
  { FileServer closed(""); port = closed.port(); }  // nobody listens there any more
  const HWND hwnd = Install(L"http://127.0.0.1:" + std::to_wstring(port) + L"/setup.exe");
  ASSERT_EQ(1u, main_.got.size());
  EXPECT_EQ(static_cast<UINT>(WM_QV_INSTALL_FAILED), main_.got[0].id);
  // All three allowed tries were used before the failure was reported.
  EXPECT_EQ(3, main_.got[0].task.tries);
  UITestHooks::PumpMessages(50);
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(QVOnlineInstallWndTest, ProgressOnlyGrowsAndCancelGoesBackToIdle) {
  auto* window = new QVOnlineInstallWnd(main_.get(), L"http://127.0.0.1:1/a.exe");
  const HWND hwnd = window->GetHWND();
  window->ShowWindow(true);
  ASSERT_TRUE(UITestHooks::Click(hwnd, 5505));
  // Sent by hand instead of waiting for a download to report; SendMessageW returns after the
  // handler has run.
  SendMessageW(hwnd, WM_QV_DOWNLOAD_PROGRESS, 50, 0);
  SendMessageW(hwnd, WM_QV_DOWNLOAD_PROGRESS, 30, 0);
  EXPECT_EQ(L"50%", UITestHooks::ReadControl(hwnd, 5507).text);
  EXPECT_EQ(50, UITestHooks::ReadControl(hwnd, 5504).value);
  ASSERT_TRUE(UITestHooks::Click(hwnd, 5506));
  EXPECT_EQ(0, window->GetState());
  EXPECT_EQ(L"0%", UITestHooks::ReadControl(hwnd, 5507).text);
  EXPECT_TRUE(UITestHooks::ReadControl(hwnd, 5505).enabled);
  ASSERT_TRUE(UITestHooks::Click(hwnd, 5506));  // idle: closes
  UITestHooks::PumpMessages(50);
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(QVOnlineInstallSavePathTest, SameAddressSameNameExtensionFromThePath) {
  const std::wstring dir = L"C:\\data\\Download\\";
  const std::wstring a = QVOnlineInstallWnd::SavePathFor(dir, L"http://h/x/Setup.msi?file=a.exe");
  EXPECT_EQ(a, QVOnlineInstallWnd::SavePathFor(dir, L"http://h/x/Setup.msi?file=a.exe"));
  EXPECT_EQ(L".msi", a.substr(a.size() - 4));
  // 32 hexadecimal digits of MD5 plus the four characters of .msi.
  EXPECT_EQ(dir.size() + 32 + 4, a.size());
  const std::wstring b = QVOnlineInstallWnd::SavePathFor(dir, L"http://h/setup");
  EXPECT_EQ(dir.size() + 32, b.size());
  // Compares the digests alone; the different extensions would make the whole paths differ anyway.
  EXPECT_NE(a.substr(dir.size(), 32), b.substr(dir.size(), 32));
}

}  // namespace
}  // namespace ZnLib
