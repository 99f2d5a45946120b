// The run command's road without a person, in this process: the teacher
// client's main window against the stand-in web API (started without the
// update offer, as `tools/run-teacher.sh` does by default), the "-exam"
// account's login through the UI test hooks, the exam-monitor page with the
// demo application, the demo paper's preparation, the student-class
// simulator's students and their results forwarded to the stand-in.
// Screenshots of the login window and the browser page are kept in
// <build>\screenshots. The update road runs the real programs: update_road.sh.

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "extentions/src/webkit/client_app.h"
#include "extentions/src/webkit/client_handler.h"
#include "extentions/src/webkit/ui_webkit.h"
#include "platform/cef/cef_command_line.h"
#include "platform/cef/cef_testing.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/classroom/qv_port_check_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_http_client.h"
#include "src/teacher/qv_teacher_wnd.h"
#include "src/teacher/testdata/standin_window_fixture.h"
#include "testing/host_program.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

// Skin ids of the main window.
constexpr UINT kLoginButton = 514, kAccountEdit = 515, kPasswordEdit = 516, kExamClock = 1004;
// The tray menu's quit command.
constexpr WPARAM kTrayQuit = 5005;
// The demo exam of the stand-in (tools/standin-webapi/demo.py).
constexpr char kDemoPaper[] = "12";
constexpr int kStudents = 4;

using teacher_test::PumpUntil;

std::string StandinBase() {
  return "http://127.0.0.1:" + std::to_string(qvtest::PeerPort("road_standin"));
}

// What the tests read of one request in the stand-in's journal.
struct Received {
  std::string cookie;
  std::string paper_id;     // a value of the query or body
  std::string upload_name;  // the file name of a "userfile" part
};

// The stand-in's journal: the requests to `path` that contain `marker`.
std::vector<Received> Journal(const std::string& path, const std::string& marker = "") {
  QVHttpClient client;
  std::string reply;
  std::vector<Received> out;
  if (client.Get(StandinBase() + "/_standin/requests?path=" + QVHttpClient::Escape(path) +
                     "&contains=" + QVHttpClient::Escape(marker),
                 &reply, 5, 10) != 0) {
    ADD_FAILURE() << "the stand-in's journal can't be read";
    return out;
  }
  ZNJsonValue root;
  ZNJsonReader reader;
  if (!reader.Parse(reply, root, false)) return out;
  const ZNJsonValue data = root["data"];
  for (unsigned i = 0; i < data.Size(); ++i) {
    const ZNJsonValue entry = data[i];
    Received r;
    if (entry.IsMember("cookie")) r.cookie = entry["cookie"].AsString();
    if (entry["values"].IsMember("paper_id")) r.paper_id = entry["values"]["paper_id"].AsString();
    if (entry["files"].IsMember("userfile")) {
      r.upload_name = entry["files"]["userfile"]["filename"].AsString();
    }
    out.push_back(r);
  }
  return out;
}

// Top-level windows of this thread that show, besides `main`: an update
// offer or any other box.
struct VisibleWindows {
  HWND main;
  std::vector<HWND> others;
};

BOOL CALLBACK CollectVisible(HWND window, LPARAM param) {
  auto* found = reinterpret_cast<VisibleWindows*>(param);
  if (window != found->main && IsWindowVisible(window)) found->others.push_back(window);
  return TRUE;
}

std::vector<HWND> OtherVisibleWindows(HWND main) {
  VisibleWindows found{main, {}};
  EnumThreadWindows(GetCurrentThreadId(), CollectVisible, reinterpret_cast<LPARAM>(&found));
  return found.others;
}

std::wstring ScreenshotPath(const std::wstring& name) {
  const std::wstring folder = qvtest::BuildDir() + L"\\screenshots";
  CreateDirectoryW(folder.c_str(), nullptr);
  return folder + L"\\" + name;
}

// "... 00:05:02 ..." or "... 1:05:02 ..." -> the seconds; -1 without one.
int64_t ElapsedSeconds(const std::wstring& text) {
  for (size_t colon = text.find(L':'); colon != std::wstring::npos;
       colon = text.find(L':', colon + 1)) {
    size_t start = colon;
    while (start > 0 && iswdigit(text[start - 1])) --start;
    if (start == colon || colon + 6 > text.size() || text[colon + 3] != L':') continue;
    const std::wstring m = text.substr(colon + 1, 2), s = text.substr(colon + 4, 2);
    if (!iswdigit(m[0]) || !iswdigit(m[1]) || !iswdigit(s[0]) || !iswdigit(s[1])) continue;
    return std::stoll(text.substr(start, colon - start)) * 3600 + std::stoi(m) * 60 +
           std::stoi(s);
  }
  return -1;
}

// The run command's first configuration: no agent, no UDP service; here
// also a local server port of its own and no introduction slides.
class RunRoadTest : public teacher_test::StandinWindowTest {
 protected:
  const char* PeerName() const override { return "road_standin"; }

  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    ASSERT_NO_FATAL_FAILURE(teacher_test::StandinWindowTest::SetUp());
    CefCommandLine::SetGlobalCommandLineForTesting(L"QVTeacher.exe");
    ASSERT_TRUE(InitBrowserRuntime());
    runtime_ = true;
    cef_testing::KeepJournals(cef_testing::kMaxJournalCapacity);
    // The port check runs once per process; here, while the port is free.
    QVPortCheckManager::Instance().Start(1, nullptr);
  }

  void TearDown() override {
    if (window_ != nullptr && IsWindow(window_)) {
      PostMessageW(window_, WM_COMMAND, kTrayQuit, 0);
      EXPECT_TRUE(PumpUntil([this] { return !IsWindow(window_); }, 20000));
      MSG msg;
      while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
      }
    }
    if (runtime_) {
      EXPECT_TRUE(ShutdownBrowserRuntime(10000));
    }
    CefCommandLine::SetGlobalCommandLineForTesting(L"");
    teacher_test::StandinWindowTest::TearDown();
  }

  // Opens the main window as the program does and logs in with the account
  // through the login page's controls; the browser page loads its start
  // address. `login_shot` keeps a screenshot of the login window.
  void OpenAndLogIn(const std::wstring& account, const wchar_t* login_shot = nullptr) {
    auto* window = new QVTeacherWnd();
    window_ = window->GetHWND();
    ASSERT_NE(nullptr, window_);
    QVTeacherWnd::SetMainWindow(window);
    window->ShowWindow(true, true);
    ASSERT_EQ(QVTeacherWnd::kLoginPage, window->GetPage());
    if (login_shot != nullptr) {
      EXPECT_TRUE(UITestHooks::CaptureWindowToPng(window_, ScreenshotPath(login_shot)));
    }

    ASSERT_TRUE(UITestHooks::TypeText(window_, kAccountEdit, account));
    ASSERT_TRUE(UITestHooks::TypeText(window_, kPasswordEdit, L"secret"));
    ASSERT_TRUE(UITestHooks::Click(window_, kLoginButton));
    ASSERT_TRUE(PumpUntil([window] { return window->GetPage() == QVTeacherWnd::kBrowserPage; },
                          20000))
        << "the login did not reach the browser page";
    ASSERT_TRUE(PumpUntil(
        [this] {
          CefRefPtr<CefBrowser> browser = Browser();
          return browser != nullptr && !browser->IsLoading() &&
                 cef_testing::GetTitle(browser).length() > 0;
        },
        20000))
        << "the browser page did not load";
  }

  CefRefPtr<CefBrowser> Browser() {
    QVTeacherWnd* window = QVTeacherWnd::MainWindow();
    UIWebkit* webkit = window != nullptr ? window->GetWebkit() : nullptr;
    CefRefPtr<ClientHandler> handler = webkit != nullptr ? webkit->GetHandler() : nullptr;
    return handler ? handler->GetBrowser() : nullptr;
  }

  // A value of the demo application's state, read in the frame "container"
  // where the top page holds it; empty when the frame or the value is missing.
  std::wstring AppValue(const wchar_t* expression) {
    CefRefPtr<CefV8Value> value = cef_testing::EvaluateScript(
        Browser()->GetIdentifier(), L"container", L"String(" + std::wstring(expression) + L")");
    return value != nullptr && value->IsString() ? value->GetStringValue().ToWString() : L"";
  }

  // Scripts the client ran in the page that contain `text`.
  int ScriptsContaining(const std::wstring& text) {
    int count = 0;
    for (const auto& record : cef_testing::ScriptJournal()) {
      if (record.code.ToWString().find(text) != std::wstring::npos) ++count;
    }
    return count;
  }

  HWND window_ = nullptr;
  bool runtime_ = false;
};

QV_STARTS_THREADS("RunRoadTest.*", "the whole client runs, with its worker threads");
TEST_F(RunRoadTest, ExamAccountReachesTheExamMonitorWithoutAnUpdateOffer) {
  cef_testing::ClearScriptJournal();
  const size_t checks_before = Journal("/api2/getClientVersion").size();
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(L"road-exam", L"road_login_window.png"));

  // The exam started a few minutes before the login. Read first: once the
  // page's application has the demo paper ready (a second after its last
  // file), the demo exam starts and the clock counts from 0 again.
  ASSERT_TRUE(PumpUntil([this] { return UITestHooks::ReadControl(window_, kExamClock).visible; },
                        5000));
  const std::wstring clock = UITestHooks::ReadControl(window_, kExamClock).text;
  const int64_t elapsed = ElapsedSeconds(clock);
  EXPECT_GE(elapsed, 4 * 60) << clock;
  EXPECT_LE(elapsed, 10 * 60) << clock;

  // The update check was answered (with the client's own version) and no
  // box came up.
  EXPECT_TRUE(PumpUntil(
      [&] { return Journal("/api2/getClientVersion").size() > checks_before; }, 10000));
  UITestHooks::PumpMessages(500);
  EXPECT_TRUE(OtherVisibleWindows(window_).empty()) << "a box came up: an update offer?";

  // The exam-monitor page, with the login cookie, holds the application in
  // the frame "container".
  EXPECT_EQ(L"考试监控", cef_testing::GetTitle(Browser()).ToWString());
  // The stand-in is shared with the other road tests running beside this
  // one, so its journal holds their page loads too: this login's load is the
  // one with this account's session.
  const std::vector<Received> monitor = Journal("/index/index", "monitor");
  ASSERT_FALSE(monitor.empty());
  EXPECT_TRUE(std::any_of(monitor.begin(), monitor.end(), [](const Received& request) {
    return request.cookie.find("qv_session=c0ffee-road-exam") != std::string::npos;
  })) << "no exam-monitor load carried this login's session cookie";
  EXPECT_TRUE(UITestHooks::CaptureWindowToPng(window_, ScreenshotPath(L"road_browser_page.png")));
}

TEST_F(RunRoadTest, MonitorPageStartsTheDemoPaperThroughTheBridge) {
  cef_testing::ClearScriptJournal();
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(L"page-exam"));
  // The application in the frame asks for the version and the waiting
  // results, and the monitor view starts the demo paper on its own; the
  // client answers through the page functions, which update the page.
  EXPECT_TRUE(PumpUntil([this] { return ScriptsContaining(L"startExamJump('12', 'demo')") == 1; },
                        30000))
      << "the demo exam did not start";
  EXPECT_EQ(1, ScriptsContaining(L"clientLoadPaper('success'"));
  EXPECT_EQ(L"monitor", AppValue(L"demo.view"));
  EXPECT_EQ(L"1", AppValue(L"demo.started"));
  EXPECT_EQ(L"12", AppValue(L"demo.exam"));
  EXPECT_EQ(L"success", AppValue(L"demo.paper"));
  EXPECT_EQ(QVPathUtils::GetClientVersion(), AppValue(L"demo.version"));
  EXPECT_EQ(L"0", AppValue(L"demo.waiting"));
  // The stand-in's journal is shared with the other tests: at least this one.
  EXPECT_FALSE(Journal("/api/getExamQuestionByPaper", "paper_id=12").empty());
}

// Runs a program of the host (outside Wine) and waits for the file it
// writes when it is done: Wine does not report a host program's end.
bool RunHostProgram(const std::wstring& command_line, const std::wstring& done_file, DWORD ms) {
  if (!qvtest::StartHostProgram(command_line)) {
    ADD_FAILURE() << "could not start " << std::string(command_line.begin(), command_line.end())
                  << " (" << GetLastError() << ")";
    return false;
  }
  return PumpUntil([&] { return GetFileAttributesW(done_file.c_str()) != INVALID_FILE_ATTRIBUTES; },
                   ms);
}

std::wstring WindowsPath(const std::string& unix_path) {
  std::wstring path = L"Z:";
  for (char c : unix_path) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

TEST_F(RunRoadTest, StudentsResultsReachTheWebApiOnceAndTheQueueEmpties) {
  const char* source = std::getenv("QV_SOURCE_DIR");
  const char* build = std::getenv("QV_BUILD_DIR");
  ASSERT_TRUE(source != nullptr && build != nullptr) << "run through the build's wine-run";
  cef_testing::ClearScriptJournal();
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(L"class-exam"));

  // The monitor page's application starts the demo paper.
  const int browser_id = Browser()->GetIdentifier();
  ASSERT_TRUE(PumpUntil([this] { return ScriptsContaining(L"startExamJump('12', 'demo')") == 1; },
                        30000))
      << "the demo paper was not prepared";
  EXPECT_EQ(1, ScriptsContaining(L"clientLoadPaper('success'"));

  // The simulator's students: the cached paper, a recording and a result
  // each; it waits for the results to reach the stand-in.
  const std::string report = std::string(build) + "/road-students-" +
                             std::to_string(GetCurrentProcessId()) + ".json";
  DeleteFileW(WindowsPath(report).c_str());
  const std::string command = "Z:\\usr\\bin\\python3 " + std::string(source) +
                              "/tools/student-class.py --students " + std::to_string(kStudents) +
                              " --local-port " + std::to_string(local_port_) +
                              " --standin-port " +
                              std::to_string(qvtest::PeerPort("road_standin")) +
                              " --wait 60 --report " + report;
  // The students run meanwhile: the main window keeps taking its messages.
  ASSERT_TRUE(RunHostProgram(std::wstring(command.begin(), command.end()), WindowsPath(report),
                             120000))
      << "the simulator wrote no report";
  const std::string text = qvtest::ReadFileBytes(WindowsPath(report));
  DeleteFileW(WindowsPath(report).c_str());
  ZNJsonValue summary;
  ZNJsonReader reader;
  ASSERT_TRUE(reader.Parse(text, summary, false)) << text;
  EXPECT_TRUE(summary["served"].AsBool()) << text;
  EXPECT_EQ(0, summary["waiting"].AsInt()) << text;
  EXPECT_EQ(kStudents, summary["forwarded"].AsInt()) << "every result once: " << text;
  EXPECT_EQ(kStudents, summary["linked"].AsInt())
      << "each result names the uploaded copies of its recordings: " << text;

  // Each result went to the web API once, and each recording was uploaded.
  const ZNJsonValue students = summary["students"];
  ASSERT_EQ(static_cast<unsigned>(kStudents), students.Size());
  for (unsigned i = 0; i < students.Size(); ++i) {
    const ZNJsonValue uploads = students[i]["uploads"];
    ASSERT_LT(0u, uploads.Size()) << text;
    const std::vector<Received> results = Journal("/api2/testResult", uploads[0u].AsString());
    ASSERT_EQ(1u, results.size()) << uploads[0u].AsString();
    EXPECT_EQ(kDemoPaper, results[0].paper_id);
    for (unsigned j = 0; j < uploads.Size(); ++j) {
      const std::string guid = uploads[j].AsString();
      ASSERT_FALSE(guid.empty());
      EXPECT_TRUE(PumpUntil(
          [&] {
            for (const Received& upload : Journal("/api2")) {
              if (upload.upload_name.find(guid) == 0) return true;
            }
            return false;
          },
          30000))
          << "the recording " << guid << " was not uploaded";
    }
  }

  // The page's count of waiting results is 0 again.
  CefRefPtr<CefV8Value> waiting = cef_testing::CallPageFunction(
      browser_id, {CefString(L"client"), CefString(L"GetTaskListSize")}, {});
  ASSERT_TRUE(waiting != nullptr && waiting->IsInt());
  EXPECT_EQ(0, waiting->GetIntValue());
}

}  // namespace
}  // namespace ZnLib
