// The main window's message table, driven as its senders drive it: messages
// posted to the logged-in window (the request thread's, the page bridge's,
// the online-install window's), downloads and requests against the stand-in
// web API, and what the window then shows: boxes, pages and the page calls
// the browser ran.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_guid.h"
#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_singleton.h"
#include "extentions/src/webkit/client_app.h"
#include "extentions/src/webkit/ui_webkit.h"
#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_command_line.h"
#include "platform/cef/cef_testing.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/classroom/qv_http_local_server.h"
#include "src/classroom/qv_network_manager.h"
#include "src/classroom/qv_port_check_manager.h"
#include "src/client/qv_messagebox.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/qv_installer_check.h"
#include "src/teacher/qv_log_sender.h"
#include "src/teacher/qv_teacher_dialogs.h"
#include "src/teacher/qv_teacher_pages.h"
#include "src/teacher/qv_teacher_wnd.h"
#include "src/teacher/testdata/standin_window_fixture.h"
#include "src/webapi/download_task.h"
#include "src/webapi/upload_task.h"
#include "src/webapi/qv_client_service_rsp.h"
#include "src/client/qv_url_host.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_session_data.h"
#include "src/webapi/qv_start_exam_param.h"
#include "src/webapi/qv_window_message.h"
#include "testing/loopback_http.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;
using teacher_test::PumpUntil;

// Page calls the browser ran since the journal was last cleared, as text.
std::vector<std::wstring> PageCalls() {
  std::vector<std::wstring> calls;
  for (const cef_testing::ScriptRecord& record : cef_testing::ScriptJournal()) {
    calls.push_back(record.code.ToWString());
  }
  return calls;
}

bool PageCalled(const std::wstring& part) {
  for (const std::wstring& call : PageCalls()) {
    if (call.find(part) != std::wstring::npos) return true;
  }
  return false;
}

// The texts of clientLoadPaper('loading', ...) in order.
std::vector<std::wstring> LoadingSteps() {
  std::vector<std::wstring> steps;
  const std::wstring marker = L"clientLoadPaper('loading', '";
  for (const std::wstring& call : PageCalls()) {
    const size_t at = call.find(marker);
    if (at == std::wstring::npos) continue;
    const size_t start = at + marker.size();
    steps.push_back(call.substr(start, call.find(L'\'', start) - start));
  }
  return steps;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Answers the box that says `text` with `button`. A box that opens before it
// (one the case does not look at) takes no answer meant for another: it is
// noted and answered OK, and the watch waits on for its own. An action goes
// to whichever box starts its loop next, and runs once that loop takes its
// message; a box opened meanwhile inside the first (the window's close
// handled in its loop) has started without one, so the action looks for
// its own box among all that are open.
class PromptWatch {
 public:
  PromptWatch(const std::wstring& text, UINT button) : state_(std::make_shared<State>()) {
    Queue(state_, text, button);
  }
  bool answered() const { return state_->answered; }
  // The texts of the other boxes met meanwhile.
  std::wstring others() const {
    std::wstring all;
    for (const std::wstring& text : state_->others) all += L"[" + text + L"] ";
    return all;
  }

 private:
  struct State {
    bool answered = false;
    std::vector<std::wstring> others;
  };
  // A named function: the 32-bit callback is stdcall, which no lambda
  // converts to.
  static BOOL CALLBACK AddIfBox(HWND window, LPARAM found) {
    wchar_t name[32] = {};
    GetClassNameW(window, name, 32);
    if (std::wstring(name) == L"QVMessagebox" && IsWindowVisible(window)) {
      reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
    }
    return TRUE;
  }
  static std::vector<HWND> OpenBoxes() {
    std::vector<HWND> boxes;
    EnumThreadWindows(GetCurrentThreadId(), &PromptWatch::AddIfBox, reinterpret_cast<LPARAM>(&boxes));
    return boxes;
  }
  static void Queue(const std::shared_ptr<State>& state, const std::wstring& want, UINT button) {
    UITestHooks::QueueModalAction([state, want, button](HWND box) {
      if (state->answered) return;
      const std::wstring text = UITestHooks::ReadControl(box, QVMessagebox::kTextId).text;
      if (text == want) {
        state->answered = true;
        UITestHooks::Click(box, button);
        return;
      }
      state->others.push_back(text);
      for (HWND open : OpenBoxes()) {
        if (open != box && UITestHooks::ReadControl(open, QVMessagebox::kTextId).text == want) {
          state->answered = true;
          UITestHooks::Click(open, button);
        }
      }
      // Before the click: a box its answer opens is the next.
      if (!state->answered) Queue(state, want, button);
      UITestHooks::Click(box, QVMessagebox::kOkId);
    });
  }
  std::shared_ptr<State> state_;
};

// The text of the next message box, answered with `button`.
struct BoxWatch {
  std::shared_ptr<std::wstring> text = std::make_shared<std::wstring>();
  explicit BoxWatch(UINT button) {
    auto seen = text;
    UITestHooks::QueueModalAction([seen, button](HWND box) {
      *seen = UITestHooks::ReadControl(box, QVMessagebox::kTextId).text;
      UITestHooks::Click(box, button);
    });
  }
};

// The scanning tool's registry key under HKLM, removed again at the end.
class ScanToolKey {
 public:
  ScanToolKey() {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_,
                    nullptr);
  }
  ~ScanToolKey() {
    if (key_ != nullptr) RegCloseKey(key_);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPath);
  }
  ScanToolKey(const ScanToolKey&) = delete;
  ScanToolKey& operator=(const ScanToolKey&) = delete;
  bool SetRunPath(const std::wstring& path) {
    return key_ != nullptr &&
           RegSetValueExW(key_, L"RunPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                          static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }

 private:
  static constexpr const wchar_t* kPath = L"Software\\RORideDoda";
  HKEY key_ = nullptr;
};

class QVTeacherWndMessagesTest : public teacher_test::LoggedInWindowTest {
 protected:
  void TearDown() override {
    LoggedInWindowTest::TearDown();
    SetTeacherDialogHooks(QVTeacherDialogHooks());
  }

  // The address the browser shows, as it shows it ("http://h/?" reads as
  // "http://h/").
  bool Shows(const std::wstring& address) {
    std::wstring want = address;
    if (!want.empty() && want.back() == L'?') want.pop_back();
    std::wstring shown = MainFrameUrl();
    if (!shown.empty() && shown.back() == L'?') shown.pop_back();
    return shown == want;
  }

  DownloadTask Resource(const std::string& query, const std::wstring& name) {
    DownloadTask task;
    task.kind = kQVDownloadExamResource;
    task.url = StandinAddress(L"/files/") + std::wstring(query.begin(), query.end());
    task.save_path = data_.Join(name);
    // The part file's name carries this text, and the client takes only
    // letters and digits there, as a real digest is.
    task.md5 = L"PART" + std::to_wstring(GetTickCount());
    for (wchar_t c : name) {
      if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z')) task.md5 += c;
    }
    task.window = hwnd_;
    return task;
  }

  // What the request thread posts for a paper: 1062 with heap tasks.
  void PostPaper(const std::vector<DownloadTask>& tasks, WPARAM error = 0) {
    auto* list = new std::vector<DownloadTask*>();
    for (const DownloadTask& task : tasks) list->push_back(new DownloadTask(task));
    ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_PAPER_REPLY, error, reinterpret_cast<LPARAM>(list)));
  }

  void PostStartExam(int paper_id, const std::string& text) {
    auto* param = new QVStartExamParam();
    param->paper_id = paper_id;
    param->text = text;
    ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_JS_START_EXAM, reinterpret_cast<WPARAM>(param), 0));
  }

  bool ExamStarted(int paper_id) {
    return PageCalled(L"startExamJump('" + std::to_wstring(paper_id) + L"'");
  }

  // One result of paper 9 still queued keeps its row and its recording;
  // once the queue is given up by hand, the exam's data goes with the next
  // clean-up.
  void ExpectKeptUntilGivenUp(const std::wstring& recording) {
    QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
    QVDatabaseManager& db = QVDatabaseManager::Instance();
    EXPECT_EQ(1u, server.GetResultTaskCount()) << "a result not yet forwarded was dropped";
    std::vector<QVStudentAnswer> rows;
    ASSERT_TRUE(db.SelectStudentAnswer(9, rows));
    EXPECT_EQ(1u, rows.size()) << "a result not yet forwarded lost its stored copy";
    EXPECT_TRUE(Exists(recording)) << "a recording not yet forwarded was deleted";

    server.ClearTaskList();
    EXPECT_TRUE(PumpUntil([&] { return !Exists(recording); }, kWait));
    rows.clear();
    ASSERT_TRUE(db.SelectStudentAnswer(9, rows));
    EXPECT_TRUE(rows.empty());
  }

  // A student's result for paper 9, the stand-in's testResult with `query`,
  // stored and queued for forwarding, with a recording `name` in the exam's
  // result folder; `recording` is its path.
  void QueueResultWithRecording(const std::wstring& query, const std::wstring& name, std::wstring* recording) {
    const std::wstring result = StandinAddress(L"/api2/testResult") + query;
    QVStudentAnswer answer;
    answer.PaperId = 9;
    answer.AnswerParam = result;
    ASSERT_TRUE(QVDatabaseManager::Instance().InsertStudentAnswer(answer));
    const std::wstring folder = QVPathUtils::GetExamResultDir();
    ASSERT_FALSE(folder.empty());
    ZNFilePathUtils::CreateDirectories(folder);
    *recording = folder + name;
    ASSERT_TRUE(qvtest::WriteFileBytes(*recording, "RIFF"));
    ZNSingleton<QVHttpLocalServer>::Instance().AddResultTask(result);
  }

  // A recording as the local server keeps one it received (ExamResult\<GUID>.wav),
  // queued for the stand-in file store at "/api2" plus `query`; its GUID.
  std::string UploadRecording(const std::wstring& query) {
    const std::string guid = ZNGuid::CreateGUIDA();
    const std::wstring folder = QVPathUtils::GetExamResultDir();
    if (guid.empty() || folder.empty()) return std::string();
    ZNFilePathUtils::CreateDirectories(folder);
    const std::wstring path = RecordingPath(guid);
    if (!qvtest::WriteFileBytes(path, "RIFF")) return std::string();
    HttpLocalUploadTask task;
    task.guid = guid;
    task.local_path = std::string(path.begin(), path.end());
    const std::wstring url = StandinAddress(L"/api2") + query;
    task.url = std::string(url.begin(), url.end());
    ZNSingleton<QVHttpLocalServer>::Instance().AddUploadTask(task);
    return guid;
  }

  std::wstring RecordingPath(const std::string& guid) {
    return QVPathUtils::GetExamResultDir() + std::wstring(guid.begin(), guid.end()) + L".wav";
  }

  // The net path the upload of `guid` got; empty while it is not uploaded.
  std::string NetPathOf(const std::string& guid) {
    QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
    for (const HttpLocalUploadTask& task : server.GetUploadTasks()) {
      if (task.guid == guid && task.uploaded == 1) return task.net_path;
    }
    return std::string();
  }

  // A text no other result the stand-in was sent carries.
  static std::string Tag() {
    std::string tag = ZNGuid::CreateGUIDA();
    tag.erase(std::remove(tag.begin(), tag.end(), '-'), tag.end());
    return tag;
  }

  // A student client posting its result to the local server; true when it
  // was answered as received. A login starts the server again on a thread
  // of its own: the result is posted once, when the server answers, as a
  // client would find it (posted before, it would meet a closed port).
  bool PostStudentResult(const std::string& body) {
    const uint16_t port = static_cast<uint16_t>(local_port_);
    if (!PumpUntil([port] { return !qvtest::HttpGet("127.0.0.1", port, "/svrVersion").empty(); },
                   kWait)) {
      return false;
    }
    const std::string reply = qvtest::HttpExchange(
        "127.0.0.1", port,
        "POST /api2/testResult HTTP/1.0\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    return reply.find(" 200 ") != std::string::npos;
  }

  // The bodies of the results forwarded to the stand-in that contain `tag`.
  std::vector<std::string> ForwardedResults(const std::string& tag) {
    ZNJsonValue root;
    std::vector<std::string> bodies;
    const std::string reply = qvtest::HttpBody(qvtest::HttpGet(
        "127.0.0.1", static_cast<uint16_t>(api_port_),
        "/_standin/requests?path=/api2/testResult&contains=" + tag));
    if (!ZNJsonReader().Parse(reply, root, false) || !root.IsObject()) return bodies;
    ZNJsonValue data = root["data"];
    for (unsigned int i = 0; i < data.Size(); ++i) bodies.push_back(data[i]["body"].AsString());
    return bodies;
  }
};

QV_STARTS_THREADS("QVTeacherWndMessagesTest.*",
                  "the main window's managers work on their worker threads");
// 1062 with three files: 0%, 33%, 66%, 100%, then the exam starts; a second
// reply while they load is dropped. Then the page's own road: 1042 asks the
// stand-in for paper 9, whose one resource is fetched before the exam starts.
TEST_F(QVTeacherWndMessagesTest, PaperReplyReportsEachFileAndStartsTheExamAfterTheLast) {
  ASSERT_TRUE(OpenAndLogIn());
  cef_testing::ClearScriptJournal();
  const std::vector<DownloadTask> files = {Resource("small.bin?k=p1", L"p1.bin"),
                                           Resource("mid.bin?slow=1&k=p2", L"p2.bin"),
                                           Resource("small.bin?k=p3", L"p3.bin")};
  PostPaper(files);
  PostPaper({Resource("small.bin?k=dropped", L"dropped.bin")});
  ASSERT_TRUE(PumpUntil([] { return PageCalled(L"startExamJump("); }, kWait));
  EXPECT_EQ((std::vector<std::wstring>{L"0%", L"33%", L"66%", L"100%"}), LoadingSteps());
  EXPECT_FALSE(Exists(data_.Join(L"dropped.bin"))) << "a reply during loading is dropped";
  EXPECT_TRUE(PageCalled(L"clientLoadPaper('success', '')"));
  EXPECT_FALSE(window_->GetExamPreparation().IsLoading());

  cef_testing::ClearScriptJournal();
  PostStartExam(9, "{\"name\":\"期中\"}");
  ASSERT_TRUE(PumpUntil([this] { return ExamStarted(9); }, kWait));
  EXPECT_EQ((std::vector<std::wstring>{L"0%", L"100%"}), LoadingSteps());
  EXPECT_TRUE(Exists(QVNetworkManager::Instance().UrlToLocalPath(
      StandinAddress(L"/files/res/a/b.mp3"))));
  EXPECT_TRUE(PumpUntil([this] { return UITestHooks::ReadControl(hwnd_, 1004).visible; }, 5000))
      << "the exam clock runs";
}

// A paper that is given up while its files load (1046 asks for it again,
// 1043 ends the exam) leaves the preparation idle, so the next reply is
// prepared and started instead of being dropped for good.
TEST_F(QVTeacherWndMessagesTest, RequestingThePaperAgainOrStoppingNeverLocksThePreparation) {
  ASSERT_TRUE(OpenAndLogIn());
  PostStartExam(9, "{}");
  ASSERT_TRUE(PumpUntil([this] { return ExamStarted(9); }, kWait));

  struct Case {
    UINT message;
    const wchar_t* what;
  } cases[] = {{WM_QV_JS_RES_DOWNLOAD, L"1046"}, {WM_QV_JS_STOP_EXAM, L"1043"}};
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    cef_testing::ClearScriptJournal();
    // Two files: the first still downloading, the second queued behind it
    // when the page gives the paper up. The first is held back a few seconds,
    // so the preparation surely loads while this thread looks (a busy machine
    // once kept it from looking during a two-second download).
    PostPaper({Resource("mid.bin?slow=1&hold=8&k=lock" + std::to_string(n), L"lock-a.bin"),
               Resource("small.bin?k=lock-b" + std::to_string(n), L"lock-b.bin")});
    ASSERT_TRUE(PumpUntil([this] { return window_->GetExamPreparation().IsLoading(); }, kWait));
    ASSERT_TRUE(PostMessageW(hwnd_, c.message, 0, 0));
    ASSERT_TRUE(PumpUntil([this] { return !window_->GetExamPreparation().IsLoading(); }, kWait))
        << c.what << " left the preparation waiting";
    if (c.message == WM_QV_JS_STOP_EXAM) PostStartExam(9, "{}");
    EXPECT_TRUE(PumpUntil([this] { return ExamStarted(9); }, kWait))
        << "after " << c.what << " the paper's reply was dropped";
  }
}

// A file that fails, or that got no local path, fails the paper visibly.
TEST_F(QVTeacherWndMessagesTest, FailedOrRefusedFilesFailThePaper) {
  ASSERT_TRUE(OpenAndLogIn());
  struct Case {
    const char* name;
    DownloadTask task;
  } cases[] = {
      {"refused address", Resource("small.bin?k=refused", L"")},
      {"failed download", Resource("small.bin?fail=9&mode=404&k=gone", L"gone.bin")},
  };
  cases[0].task.save_path.clear();
  for (const Case& c : cases) {
    cef_testing::ClearScriptJournal();
    PostPaper({c.task});
    EXPECT_TRUE(PumpUntil([] { return PageCalled(L"clientLoadPaper('failed', "); }, kWait))
        << c.name;
    EXPECT_FALSE(window_->GetExamPreparation().IsLoading()) << c.name;
  }
}

// The download and upload queues' messages (1026-1031) in turn, as the
// queues post them, while a two-file paper loads (its files held back by the
// stand-in) and then with the log sending of the program's dialogs: what the
// page, the preparation and the boxes show after each.
TEST_F(QVTeacherWndMessagesTest, QueueMessagesReachThePageAndTheLogSending) {
  ASSERT_TRUE(OpenAndLogIn());
  // After the start-up offer, which the updater launch would otherwise take.
  RegisterTeacherPages();
  cef_testing::ClearScriptJournal();
  const DownloadTask first = Resource("small.bin?hold=60&k=queue-a", L"queue-a.bin");
  const DownloadTask second = Resource("small.bin?hold=60&k=queue-b", L"queue-b.bin");
  PostPaper({first, second});
  ASSERT_TRUE(PumpUntil([this] { return window_->GetExamPreparation().IsLoading(); }, kWait));

  auto download = [](const DownloadTask& task, int kind) {
    return [task, kind] {
      auto* payload = new DownloadTask(task);
      payload->kind = kind;
      return reinterpret_cast<WPARAM>(payload);
    };
  };
  auto upload = [](int kind, const std::wstring& result) {
    return [kind, result] {
      auto* payload = new UploadTask();
      payload->kind = kind;
      payload->result = result;
      return reinterpret_cast<WPARAM>(payload);
    };
  };
  DownloadTask stranger = first;
  stranger.save_path = data_.Join(L"not-of-the-paper.bin");
  const std::vector<std::wstring> started = {L"0%"}, half = {L"0%", L"50%"};
  struct Row {
    const char* what;
    UINT message;
    std::function<WPARAM()> wparam;
    LPARAM lparam;
    std::vector<std::wstring> steps;  // the page's loading steps after
    bool failed;                      // the page heard that the paper failed
    bool loading;                     // the preparation still waits
    const wchar_t* box;               // the box that came up, or none
  } rows[] = {
      {"1028 progress", WM_QV_DOWNLOAD_PROGRESS, [] { return WPARAM{50}; }, 0, started, false,
       true, nullptr},
      {"1027 a file of the paper", WM_QV_DOWNLOAD_DONE, download(first, kQVDownloadExamResource),
       0, half, false, true, nullptr},
      {"1027 a file of no paper", WM_QV_DOWNLOAD_DONE, download(stranger, kQVDownloadExamResource),
       0, half, false, true, nullptr},
      {"1026 a head image", WM_QV_DOWNLOAD_FAILED, download(stranger, kQVDownloadHeadImage), 0,
       half, false, true, nullptr},
      {"1026 a file of an earlier paper", WM_QV_DOWNLOAD_FAILED,
       download(stranger, kQVDownloadExamResource), 0, half, false, true, nullptr},
      {"1026 a file of the paper", WM_QV_DOWNLOAD_FAILED,
       download(second, kQVDownloadExamResource), 0, half, true, false, nullptr},
      {"1031 log package progress", WM_QV_UPLOAD_PROGRESS, upload(kQVUploadLogPackage, L""), 40,
       half, true, false, nullptr},
      {"1029 a student's file", WM_QV_UPLOAD_DONE, upload(kQVUploadFile, L"/uploads/x"), 0, half,
       true, false, nullptr},
      {"1029 the log package", WM_QV_UPLOAD_DONE,
       upload(kQVUploadLogPackage, StandinAddress(L"/uploads/logs.zip")), 0, half, true, false,
       QVLogSender::kSuccessText},
      {"1030 a student's file", WM_QV_UPLOAD_FAILED, upload(kQVUploadFile, L""), 0, half, true,
       false, nullptr},
      {"1030 the log package", WM_QV_UPLOAD_FAILED, upload(kQVUploadLogPackage, L""), 0, half,
       true, false, QVLogSender::kFailureText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    BoxWatch box(QVMessagebox::kOkId);
    ASSERT_TRUE(PostMessageW(hwnd_, row.message, row.wparam(), row.lparam));
    if (row.box != nullptr) {
      ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait))
          << "no box";
      EXPECT_EQ(row.box, *box.text);
    } else {
      UITestHooks::PumpMessages(500);
      EXPECT_EQ(1u, UITestHooks::PendingModalActions()) << "a box: " << *box.text;
      UITestHooks::ClearModalActions();
    }
    EXPECT_TRUE(PumpUntil([&] { return LoadingSteps() == row.steps; }, 5000));
    EXPECT_EQ(row.failed, PageCalled(L"clientLoadPaper('failed', "));
    EXPECT_EQ(row.loading, window_->GetExamPreparation().IsLoading());
  }
  EXPECT_FALSE(PageCalled(L"startExamJump(")) << "a failed paper started";
}

// The page's and the request thread's messages that end in a box: each
// shows its text, and those that end the login go back to the login page.
TEST_F(QVTeacherWndMessagesTest, PageRequestsAndRequestFailuresShowTheirBoxes) {
  ASSERT_TRUE(OpenAndLogIn());
  struct Case {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    const wchar_t* text;  // null: no box
    int page;
  } cases[] = {
      {WM_QV_REQUEST_FAILED, 4, 7, L"请求发送失败，错误码：7，请检查网络是否正常。", 5},
      {WM_QV_REQUEST_FAILED, 5, 28, L"请求发送失败，错误码：28，请检查网络是否正常。", 5},
      {WM_QV_REQUEST_FAILED, 6, 6, L"请求发送失败，错误码：6，请检查网络是否正常。", 5},
      {WM_QV_REQUEST_FAILED, 7, 7, L"请求发送失败，错误码：7，请检查网络是否正常。", 5},
      {WM_QV_REQUEST_FAILED, 18, 35, L"请求发送失败，错误码：35，请检查网络是否正常。", 5},
      {WM_QV_REQUEST_FAILED, 12, 7, nullptr, 5},
      {WM_QV_REQUEST_FAILED, 13, 7, nullptr, 5},
      {WM_QV_JS_RELOGIN, 0, 0, L"无效的登录信息，请重新登录！", 4},
      {WM_QV_JS_PASSWORD_CHANGED, 0, 0, L"密码修改成功，请重新登录！", 4},
  };
  for (const Case& c : cases) {
    if (window_->GetPage() != QVTeacherWnd::kBrowserPage) {
      ASSERT_TRUE(LogIn(L"demo-teacher"));
    }
    BoxWatch box(QVMessagebox::kOkId);
    ASSERT_TRUE(PostMessageW(hwnd_, c.message, c.wParam, c.lParam));
    if (c.text != nullptr) {
      ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait))
          << c.message << "/" << c.wParam << ": no box";
      EXPECT_EQ(c.text, *box.text) << c.message << "/" << c.wParam;
    } else {
      UITestHooks::PumpMessages(500);
      EXPECT_EQ(1u, UITestHooks::PendingModalActions()) << c.message << "/" << c.wParam;
      UITestHooks::ClearModalActions();
    }
    EXPECT_EQ(c.page, window_->GetPage()) << c.message << "/" << c.wParam;
  }
  EXPECT_TRUE(window_->IsLoggedOut()) << "after the password change";

  // 1047: the page's user information call gets the account and password.
  ASSERT_TRUE(LogIn(L"demo-teacher"));
  cef_testing::ClearScriptJournal();
  ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_JS_USER_INFO,
                           reinterpret_cast<WPARAM>(new std::wstring(L"{\"to\":\"veltra\"}")), 0));
  EXPECT_TRUE(PumpUntil(
      [] { return PageCalled(L"jumpVeltra('demo-teacher', 'secret', '{"); },
      kWait));
  // With any other document in the main frame they go nowhere; the page's
  // other calls still run there.
  const std::wstring elsewhere = L"data:text/html,<p>elsewhere";
  window_->GetWebkit()->GetHandler()->GetBrowser()->GetMainFrame()->LoadURL(elsewhere);
  ASSERT_TRUE(PumpUntil([&] { return MainFrameUrl() == elsewhere; }, kWait));
  cef_testing::ClearScriptJournal();
  ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_JS_USER_INFO,
                           reinterpret_cast<WPARAM>(new std::wstring(L"{\"to\":\"veltra\"}")), 0));
  window_->GetWebkit()->NewClientMsg(L"after", L"127.0.0.9");
  EXPECT_TRUE(PumpUntil([] { return PageCalled(L"new_client_msg('after'"); }, kWait));
  EXPECT_FALSE(PageCalled(L"jumpVeltra(")) << "the password went to " << elsewhere;
}

// A page calling the bridge in a loop (client.SetWindowState('1') three
// thousand times) has its requests arrive while the box the first one
// opened waits, since the box's loop runs the window's messages: those of
// the box's kind are dropped instead of each opening a box inside the last.
TEST_F(QVTeacherWndMessagesTest, APageRepeatingARequestWhileItsBoxIsOpenOpensNoMoreBoxes) {
  ASSERT_TRUE(OpenAndLogIn());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\RORideDoda");
  auto post = [this](UINT message) {
    WPARAM payload = 0;
    if (message == WM_QV_JS_SCAN_TOOL) {
      payload = reinterpret_cast<WPARAM>(
          new std::wstring(L"{\"scan_url\":\"http://downloads.example.net/setup.exe\"}"));
    }
    return PostMessageW(hwnd_, message, payload, 0) != FALSE;
  };
  for (UINT message : {WM_QV_JS_RELOGIN, WM_QV_JS_PASSWORD_CHANGED, WM_QV_JS_SCAN_TOOL}) {
    if (window_->GetPage() != QVTeacherWnd::kBrowserPage) {
      ASSERT_TRUE(LogIn(L"demo-teacher"));
    }
    auto nested = std::make_shared<int>(0);
    // The first box: more of the same request come in while it waits.
    UITestHooks::QueueModalAction([&post, message](HWND box) {
      for (int i = 0; i < 20; ++i) post(message);
      UITestHooks::PumpMessages(500);
      UITestHooks::Click(box, QVMessagebox::kOkId);
    });
    for (int i = 0; i < 20; ++i) {
      UITestHooks::QueueModalAction([nested](HWND box) {
        ++*nested;
        UITestHooks::Click(box, QVMessagebox::kOkId);
      });
    }
    ASSERT_TRUE(post(message));
    ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() <= 20; }, kWait))
        << message << ": no box";
    UITestHooks::PumpMessages(500);
    EXPECT_EQ(0, *nested) << message << ": boxes opened inside the first";
    UITestHooks::ClearModalActions();
  }
}

// Declining an update asked for from the menu (1069) goes on; with no newer
// version it says so; declining the one offered at start-up (1068) ends the
// program.
TEST_F(QVTeacherWndMessagesTest, DecliningTheStartUpUpdateEndsTheProgram) {
  ASSERT_TRUE(OpenWindow());
  auto reply = [](bool has_update) {
    auto* rsp = new QVUpdateCheckRsp();
    rsp->code = 0;
    rsp->has_update = has_update;
    rsp->number = L"9.9.9.9";
    return reinterpret_cast<WPARAM>(rsp);
  };
  BoxWatch latest(QVMessagebox::kOkId);
  ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_UPDATE_REPLY_MANUAL, reply(false), 0));
  ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait));
  EXPECT_EQ(L"当前版本已是最新版本。", *latest.text);

  BoxWatch manual(QVMessagebox::kCancelId);
  ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_UPDATE_REPLY_MANUAL, reply(true), 0));
  ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait));
  EXPECT_EQ(L"发现新版本，是否立即升级？", *manual.text);
  UITestHooks::PumpMessages(500);
  EXPECT_TRUE(IsWindow(hwnd_)) << "declining from the menu goes on";

  BoxWatch startup(QVMessagebox::kCancelId);
  ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_UPDATE_REPLY, reply(true), 0));
  EXPECT_TRUE(PumpUntil([this] { return !IsWindow(hwnd_); }, kWait))
      << "declining at start-up ends the program";
  EXPECT_EQ(L"发现新版本，是否立即升级？", *startup.text);
}

// A second login after "switch account" opens the new login's start page
// (the exam monitor for a room with an exam running) and keeps or clears the
// classroom's answers and downloads as that login says.
TEST_F(QVTeacherWndMessagesTest, SecondLoginOpensItsOwnStartPage) {
  ASSERT_TRUE(OpenAndLogIn(L"demo-teacher"));
  const QVSysUrlInfo urls = QVDatabaseManager::Instance().GetSysUrl();
  ASSERT_TRUE(PumpUntil([&] { return Shows(urls.HomepageUrl); }, kWait))
      << MainFrameUrl();
  EXPECT_FALSE(UITestHooks::ReadControl(hwnd_, 1004).visible) << "no exam, no clock";

  // Answers still waiting for the central server, downloads older than 15
  // days.
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  // The stand-in closes the connection on it, so it stays queued.
  QVStudentAnswer answer;
  answer.PaperId = 9;
  answer.AnswerParam = StandinAddress(L"/api2/testResult") +
                       L"?school_id=s&classroom_id=r&paper_id=9&student_id=1&fault=close";
  ASSERT_TRUE(db.InsertStudentAnswer(answer));
  QVUserInfo user = db.GetCurrentUser();
  user.ClearTimestamp = static_cast<int64_t>(time(nullptr)) - 16 * 24 * 3600;
  ASSERT_TRUE(db.SaveUser(user));
  const std::wstring old_download = QVPathUtils::GetDownloadDir() + L"old.bin";
  ZNFilePathUtils::CreateDirectories(QVPathUtils::GetDownloadDir());
  ASSERT_TRUE(qvtest::WriteFileBytes(old_download, "old"));

  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, 5008, 0));  // 切换帐号
  ASSERT_TRUE(PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kLoginPage; }, kWait));
  ASSERT_TRUE(LogIn(L"demo-exam"));
  EXPECT_TRUE(PumpUntil([&] { return Shows(urls.ExamMonitorUrl); }, kWait))
      << "still showing " << MainFrameUrl();
  EXPECT_TRUE(PumpUntil([this] { return UITestHooks::ReadControl(hwnd_, 1004).visible; }, 5000))
      << "room_state 1 starts the exam clock";
  std::vector<QVStudentAnswer> kept;
  ASSERT_TRUE(db.SelectStudentAnswer(9, kept));
  EXPECT_EQ(1u, kept.size()) << "an exam still running keeps its answers";
  EXPECT_FALSE(Exists(old_download)) << "downloads older than 15 days are purged";
  EXPECT_EQ(L"音乐教室", window_->GetSchoolInfo().ClassroomName);
  EXPECT_EQ(L"第一中学", window_->GetSchoolInfo().SchoolName);

  // And a login without an exam clears them, once they have gone.
  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, 5008, 0));
  ASSERT_TRUE(PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kLoginPage; }, kWait));
  ASSERT_TRUE(LogIn(L"demo-teacher"));
  EXPECT_TRUE(PumpUntil([&] { return Shows(urls.HomepageUrl); }, kWait));
  ZNSingleton<QVHttpLocalServer>::Instance().ClearTaskList();
  EXPECT_TRUE(PumpUntil(
      [&] {
        kept.clear();
        return db.SelectStudentAnswer(9, kept) && kept.empty();
      },
      kWait));
}

// A change of account while a result waits to be forwarded: the next login,
// with no exam running, keeps the result queued, its row and its recording
// until it has gone, and clears the last exam's data after that.
TEST_F(QVTeacherWndMessagesTest, ALoginAfterAChangeOfAccountKeepsWhatIsNotForwardedYet) {
  ASSERT_TRUE(OpenAndLogIn(L"demo-teacher"));
  // The stand-in closes the connection on it, so it stays queued.
  std::wstring recording;
  ASSERT_NO_FATAL_FAILURE(QueueResultWithRecording(
      L"?school_id=s&classroom_id=r&paper_id=9&student_id=7&result=relogin&fault=close",
      L"relogin-recording.wav", &recording));

  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, 5008, 0));  // 切换帐号
  ASSERT_TRUE(PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kLoginPage; }, kWait));
  ASSERT_TRUE(LogIn(L"demo-teacher"));
  ASSERT_TRUE(
      PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kBrowserPage; }, kWait));
  ExpectKeptUntilGivenUp(recording);
}

// A result of another exam left only in the database (an earlier run folded
// it from its spool and quit before it was forwarded): a login with no exam
// running queues it under its own ids and keeps its row until it has gone,
// instead of deleting a result nothing ever forwarded.
TEST_F(QVTeacherWndMessagesTest, ALoginForwardsAStoredResultOfAnotherExamBeforeClearing) {
  ASSERT_TRUE(OpenAndLogIn(L"demo-teacher"));
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  // The stand-in closes the connection on it, so it stays queued once queued.
  const std::wstring result =
      StandinAddress(L"/api2/testResult") +
      L"?school_id=s&classroom_id=r&paper_id=31&student_id=7&result=left&fault=close";
  QVStudentAnswer answer;
  answer.PaperId = 31;  // not the login's record
  answer.AnswerParam = result;
  ASSERT_TRUE(db.InsertStudentAnswer(answer));
  ASSERT_EQ(0u, server.GetResultTaskCount());

  ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, 5008, 0));  // 切换帐号
  ASSERT_TRUE(PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kLoginPage; }, kWait));
  ASSERT_TRUE(LogIn(L"demo-teacher"));
  ASSERT_TRUE(
      PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kBrowserPage; }, kWait));
  const std::vector<std::wstring> queued = server.GetResultTasks();
  EXPECT_EQ(std::vector<std::wstring>{result}, queued) << "a stored result was not queued";
  std::vector<QVStudentAnswer> rows;
  ASSERT_TRUE(db.SelectStudentAnswer(31, rows));
  EXPECT_EQ(1u, rows.size()) << "a stored result never forwarded was deleted";

  server.ClearTaskList();
  EXPECT_TRUE(PumpUntil(
      [&] {
        rows.clear();
        return db.SelectStudentAnswer(31, rows) && rows.empty();
      },
      kWait));
}

// The tray menu offers the account's entries only while someone is logged in.
// The menu is read and answered as it opens: it closes whenever this program
// loses the foreground, which other programs on a shared desktop may take.
TEST_F(QVTeacherWndMessagesTest, TrayMenuBeforeAndAfterLogin) {
  ASSERT_TRUE(OpenWindow());
  const UINT account_entries[] = {5000, 5001, 5003, 5008};
  const UINT always[] = {5004, 5005};
  for (bool logged_in : {false, true}) {
    SCOPED_TRACE(logged_in ? "after login" : "before login");
    if (logged_in) {
      ASSERT_TRUE(LogIn(L"demo-teacher"));
    }
    struct Seen {
      std::vector<Paneloom::UIControlState> account, always;
      bool chosen = false;
    };
    auto seen = std::make_shared<Seen>();
    UITestHooks::QueueMenuAction([seen, account_entries, always](HWND menu) {
      for (UINT id : account_entries) seen->account.push_back(UITestHooks::ReadControl(menu, id));
      for (UINT id : always) seen->always.push_back(UITestHooks::ReadControl(menu, id));
      seen->chosen = UITestHooks::Click(menu, 5004);  // 显示主界面
    });
    ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_TRAY_ICON, 1, WM_RBUTTONDOWN));
    // The menu is refused while the window is disabled (a box is up): say so
    // when it does not come.
    ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingMenuActions() == 0; }, kWait))
        << "no menu; window enabled " << IsWindowEnabled(hwnd_) << ", boxes waiting "
        << UITestHooks::PendingModalActions();
    ASSERT_EQ(std::size(account_entries), seen->account.size());
    for (size_t i = 0; i < seen->account.size(); ++i) {
      EXPECT_TRUE(seen->account[i].found) << account_entries[i];
      EXPECT_EQ(logged_in, seen->account[i].visible) << account_entries[i];
    }
    for (size_t i = 0; i < seen->always.size(); ++i) {
      EXPECT_TRUE(seen->always[i].visible) << always[i];
    }
    ASSERT_TRUE(seen->chosen);
    ASSERT_TRUE(PumpUntil([] { return UITestHooks::CurrentMenu() == nullptr; }, kWait));
    EXPECT_TRUE(IsWindowVisible(hwnd_));
  }
}

// Quitting while students' results still wait to be forwarded asks first:
// Cancel keeps the program, OK ends it.
TEST_F(QVTeacherWndMessagesTest, QuittingWithResultsStillPendingAsksFirst) {
  ASSERT_TRUE(OpenAndLogIn());
  // The stand-in (the web API's address now) closes the connection on this
  // one, so it stays queued.
  ZNSingleton<QVHttpLocalServer>::Instance().AddResultTask(L"?paper_id=9&fault=close");
  ASSERT_NE(0u, ZNSingleton<QVHttpLocalServer>::Instance().GetResultTaskCount());
  const std::wstring prompt = L"考试数据正在提交中，是否确认关闭？";
  // Each answer goes to the prompt itself, whatever box opens first; the
  // window's close has run its course once the prompt's answer is taken.
  PromptWatch stay(prompt, QVMessagebox::kCancelId);
  ASSERT_TRUE(PostMessageW(hwnd_, WM_CLOSE, QVTeacherWnd::kQuitCode, 0));
  ASSERT_TRUE(PumpUntil([&] { return stay.answered(); }, kWait))
      << "no prompt; other boxes: " << stay.others();
  ASSERT_TRUE(IsWindow(hwnd_)) << "Cancel keeps the program";

  PromptWatch quit(prompt, QVMessagebox::kOkId);
  ASSERT_TRUE(PostMessageW(hwnd_, WM_CLOSE, QVTeacherWnd::kQuitCode, 0));
  EXPECT_TRUE(PumpUntil([this] { return !IsWindow(hwnd_); }, kWait))
      << "other boxes: " << quit.others();
  EXPECT_TRUE(quit.answered()) << "the program ended without asking";
}

// A result the web API refused with its own 4xx is kept on disk but owed to
// no one: quitting then asks nothing, and the program ends.
TEST_F(QVTeacherWndMessagesTest, QuittingWithOnlyARefusedResultAsksNothing) {
  ASSERT_TRUE(OpenAndLogIn());
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  // The stand-in answers this one 400 with an answer of the web API's own.
  server.AddResultTask(L"?school_id=s&classroom_id=r&paper_id=9&student_id=&result=r1"
                       L"&fault=refused");
  ASSERT_TRUE(PumpUntil([&] { return server.GetResultTaskCount() == 0; }, kWait))
      << "a refused result is counted as still being sent";
  BoxWatch stay(QVMessagebox::kCancelId);  // taken only if the prompt comes
  ASSERT_TRUE(PostMessageW(hwnd_, WM_CLOSE, QVTeacherWnd::kQuitCode, 0));
  EXPECT_TRUE(PumpUntil([this] { return !IsWindow(hwnd_); }, kWait))
      << "the quit asked: " << *stay.text;
  EXPECT_EQ(L"", *stay.text);
  UITestHooks::ClearModalActions();
}

// Ending the exam while a student's result is still on its way to the web
// API keeps the result, its row and the exam's files until it has gone; the
// exam's local data is cleared after that.
TEST_F(QVTeacherWndMessagesTest, StoppingAnExamKeepsWhatIsNotForwardedYet) {
  ASSERT_TRUE(OpenAndLogIn());
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  // The stand-in holds this result's forwarding for a few seconds.
  std::wstring recording;
  ASSERT_NO_FATAL_FAILURE(QueueResultWithRecording(
      L"?school_id=s&classroom_id=r&paper_id=9&student_id=7&result=r1&fault=slow&slow_seconds=6",
      L"pending-recording.wav", &recording));

  ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_JS_STOP_EXAM, 0, 0));
  UITestHooks::PumpMessages(300);
  EXPECT_TRUE(Exists(recording)) << "a recording not yet forwarded was deleted";
  std::vector<QVStudentAnswer> rows;
  ASSERT_TRUE(db.SelectStudentAnswer(9, rows));
  EXPECT_EQ(1u, rows.size()) << "a result not yet forwarded lost its stored copy";
  EXPECT_EQ(1u, server.GetResultTaskCount()) << "a result not yet forwarded was dropped";

  // Once it has gone, the exam's data is cleared.
  EXPECT_TRUE(PumpUntil([&] { return server.GetResultTaskCount() == 0 && !Exists(recording); },
                        kWait))
      << "left: " << server.GetResultTaskCount() << " results, recording " << Exists(recording);
  rows.clear();
  ASSERT_TRUE(db.SelectStudentAnswer(9, rows));
  EXPECT_TRUE(rows.empty());
}

// A paper reply (1062) or the page asking for the paper again (1046) during
// an exam leaves the local server's queues as they are: a result and a
// recording not yet forwarded are still queued, and ending the exam after
// that keeps them, their row and their file.
TEST_F(QVTeacherWndMessagesTest, APaperDuringAnExamKeepsWhatIsNotForwardedYet) {
  ASSERT_TRUE(OpenAndLogIn());
  PostStartExam(9, "{}");
  ASSERT_TRUE(PumpUntil([this] { return ExamStarted(9); }, kWait));
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  ASSERT_FALSE(folder.empty());

  // The paper reply first: a late reply of 1046's request would otherwise
  // find the preparation loading and be dropped before it reached the queues.
  struct Case {
    UINT message;
    const wchar_t* what;
  } cases[] = {{WM_QV_PAPER_REPLY, L"1062"}, {WM_QV_JS_RES_DOWNLOAD, L"1046"}};
  for (const Case& c : cases) {
    const std::wstring what = c.what;
    SCOPED_TRACE(std::string(what.begin(), what.end()));
    // The stand-in closes the connection on both, so they stay queued.
    const std::wstring result = StandinAddress(L"/api2/testResult") +
                                L"?school_id=s&classroom_id=r&paper_id=9&student_id=7&result=r" +
                                what + L"&fault=close";
    QVStudentAnswer answer;
    answer.PaperId = 9;
    answer.AnswerParam = result;
    ASSERT_TRUE(db.InsertStudentAnswer(answer));
    ZNFilePathUtils::CreateDirectories(folder);
    const std::wstring recording = folder + L"recording-" + what + L".wav";
    ASSERT_TRUE(qvtest::WriteFileBytes(recording, "RIFF"));
    HttpLocalUploadTask upload;
    upload.guid = "recording-" + std::string(what.begin(), what.end());
    upload.local_path = std::string(recording.begin(), recording.end());
    const std::wstring url = StandinAddress(L"/api2?fault=close");
    upload.url = std::string(url.begin(), url.end());
    server.AddUploadTask(upload);
    server.AddResultTask(result);

    LPARAM paper = 0;
    if (c.message == WM_QV_PAPER_REPLY) {
      auto* list = new std::vector<DownloadTask*>();
      list->push_back(new DownloadTask(Resource("small.bin?k=again", L"again.bin")));
      paper = reinterpret_cast<LPARAM>(list);
    }
    SendMessageW(hwnd_, c.message, 0, paper);
    SendMessageW(hwnd_, WM_QV_JS_STOP_EXAM, 0, 0);

    EXPECT_EQ(1u, server.GetUploadTasks().size()) << "a recording not yet forwarded was dropped";
    ExpectKeptUntilGivenUp(recording);
  }
}

// A student's recording reaches the file store before the student posts the
// result that refers to it. Ending the exam (1043) or a login with no exam
// running, while the recording still uploads or once it has been uploaded,
// keeps its task (its net path) and its file: the result that follows goes
// with the net path, and the exam's data is cleared after it has gone.
TEST_F(QVTeacherWndMessagesTest, ARecordingIsKeptForTheResultThatFollowsIt) {
  ASSERT_TRUE(OpenAndLogIn());
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  enum Trigger { kStopExam, kLogin };
  const struct Case {
    const char* name;
    bool uploaded_first;
    Trigger trigger;
  } cases[] = {
      {"still uploading when the exam ends", false, kStopExam},
      {"uploaded when the exam ends", true, kStopExam},
      {"uploaded at a login with no exam", true, kLogin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in holds the upload a few seconds when it is to be under way.
    const std::string guid =
        UploadRecording(c.uploaded_first ? L"" : L"?fault=slow&slow_seconds=6");
    ASSERT_FALSE(guid.empty());
    const std::wstring recording = RecordingPath(guid);
    if (c.uploaded_first) {
      ASSERT_TRUE(PumpUntil([&] { return !NetPathOf(guid).empty(); }, kWait));
    }

    if (c.trigger == kStopExam) {
      SendMessageW(hwnd_, WM_QV_JS_STOP_EXAM, 0, 0);
    } else {
      ASSERT_TRUE(PostMessageW(hwnd_, WM_COMMAND, 5008, 0));  // 切换帐号
      ASSERT_TRUE(
          PumpUntil([this] { return window_->GetPage() == QVTeacherWnd::kLoginPage; }, kWait));
      ASSERT_TRUE(LogIn(L"demo-teacher"));
    }
    EXPECT_TRUE(Exists(recording)) << "a recording whose result is still to come was deleted";
    EXPECT_EQ(1u, server.GetUploadTasks().size())
        << "a recording whose result is still to come was dropped";

    ASSERT_TRUE(PumpUntil([&] { return !NetPathOf(guid).empty(); }, kWait))
        << "the upload did not end";
    const std::string net_path = NetPathOf(guid);
    const std::string tag = Tag();
    const std::string body = "school_id=s&classroom_id=r&paper_id=9&student_id=7&result=1:" +
                             guid + "|2&tag=" + tag;
    ASSERT_TRUE(PostStudentResult(body));
    std::vector<std::string> forwarded;
    ASSERT_TRUE(PumpUntil([&] { return !(forwarded = ForwardedResults(tag)).empty(); }, kWait));
    EXPECT_EQ(std::vector<std::string>{"school_id=s&classroom_id=r&paper_id=9&student_id=7&"
                                       "result=1:" + net_path + "|2&tag=" + tag},
              forwarded)
        << "the result did not go with the recording's net path";

    // Once it has gone, the exam's data is cleared.
    EXPECT_TRUE(PumpUntil(
        [&] {
          std::vector<QVStudentAnswer> rows;
          return !Exists(recording) && server.GetUploadTasks().empty() &&
                 server.GetResultTaskCount() == 0 &&
                 QVDatabaseManager::Instance().SelectStudentAnswer(9, rows) && rows.empty();
        },
        kWait))
        << "recording " << Exists(recording) << ", uploads " << server.GetUploadTasks().size()
        << ", results " << server.GetResultTaskCount();
  }
}

// A recording whose result never comes (its student left) holds up the
// clean-up only until the next exam starts: that exam's end clears it.
TEST_F(QVTeacherWndMessagesTest, ARecordingWhoseResultNeverComesIsGivenUpAtTheNextExam) {
  ASSERT_TRUE(OpenAndLogIn());
  QVHttpLocalServer& server = ZNSingleton<QVHttpLocalServer>::Instance();
  const std::string guid = UploadRecording(L"");
  ASSERT_FALSE(guid.empty());
  const std::wstring recording = RecordingPath(guid);
  ASSERT_TRUE(PumpUntil([&] { return !NetPathOf(guid).empty(); }, kWait));
  SendMessageW(hwnd_, WM_QV_JS_STOP_EXAM, 0, 0);
  EXPECT_TRUE(Exists(recording)) << "a recording whose result is still to come was deleted";

  PostStartExam(9, "{}");
  ASSERT_TRUE(PumpUntil([this] { return ExamStarted(9); }, kWait));
  EXPECT_TRUE(Exists(recording)) << "deleted before the new exam's end";
  EXPECT_EQ(guid, server.GetUploadTasks().empty() ? "" : server.GetUploadTasks()[0].guid);
  SendMessageW(hwnd_, WM_QV_JS_STOP_EXAM, 0, 0);
  EXPECT_FALSE(Exists(recording)) << "a recording given up still holds up the clean-up";
  EXPECT_TRUE(server.GetUploadTasks().empty());
}

// A forwarded result (1037) takes the stored rows of the recordings it
// names with its own, whatever the case of their GUIDs: the next start
// neither uploads them again nor holds up the clean-up for a result that
// came. A recording it does not name keeps its row. The result is recorded
// as forwarded in the same step.
TEST_F(QVTeacherWndMessagesTest, AForwardedResultTakesItsRecordingsRowsWithIt) {
  ASSERT_TRUE(OpenAndLogIn());
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  const std::wstring named = L"ABCDEF01-2222-3333-4444-555555555555";
  const std::wstring other = L"ABCDEF02-2222-3333-4444-555555555555";
  ASSERT_TRUE(db.InsertFileUpload({named, L"C:\\named.wav"}));
  ASSERT_TRUE(db.InsertFileUpload({other, L"C:\\other.wav"}));
  auto* forwarded = new QVStudentAnswer;
  forwarded->PaperId = 9;
  forwarded->AnswerParam = StandinAddress(L"/api2/testResult") +
                           L"?school_id=s&classroom_id=r&paper_id=9&student_id=7&"
                           L"result=1:abcdef01-2222-3333-4444-555555555555|2";
  SendMessageW(hwnd_, WM_QV_DB_DELETE_ANSWER, 9, reinterpret_cast<LPARAM>(forwarded));
  QVFileUploadInfo row;
  ASSERT_TRUE(db.SelectFileUpload(named, row));
  EXPECT_TRUE(row.first.empty()) << "the row of a recording whose result went is kept";
  row = QVFileUploadInfo();
  ASSERT_TRUE(db.SelectFileUpload(other, row));
  EXPECT_EQ(other, row.first) << "a recording no forwarded result names lost its row";
  // And it is recorded as its student's, for the server after a restart.
  std::vector<QVForwardedResult> record;
  ASSERT_TRUE(db.SelectForwardedResults(record));
  EXPECT_EQ(1u, record.size()) << "the forwarded result was not recorded";
}

TEST_F(QVTeacherWndMessagesTest, RejectedLoginShowsTheServersMessage) {
  ASSERT_TRUE(OpenWindow());
  BoxWatch box(QVMessagebox::kOkId);
  ASSERT_TRUE(UITestHooks::TypeText(hwnd_, 515, L"demo-teacher"));
  ASSERT_TRUE(UITestHooks::TypeText(hwnd_, 516, L"wrong"));
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 514));
  ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait));
  EXPECT_EQ(L"账号或密码错误", *box.text);
  EXPECT_EQ(QVTeacherWnd::kLoginPage, window_->GetPage());
}

// The scanning tool: started with the page's members, the teacher's
// nickname and every quote as &quot; when it is installed; otherwise its
// installer, which is fetched only from the web application's hosts and
// started only when a listed signer signed it.
class QVTeacherWndScanToolTest : public QVTeacherWndMessagesTest {
 protected:
  std::string ExtraConfig() override {
    return "[SCANTOOL]\r\nTrustedSigners=QV Installer Test Signer\r\n";
  }

  // Puts a copy of a built installer fixture at `path` and hands it to the
  // window as a finished download of the scanning tool.
  testing::AssertionResult OpenDownloadedInstaller(const wchar_t* fixture,
                                                   const std::wstring& path) {
    const std::wstring built = qvtest::BuildDir() + L"\\tests\\installer_check\\" + fixture;
    if (!CopyFileW(built.c_str(), path.c_str(), FALSE)) {
      return testing::AssertionFailure() << "signed installers not built";
    }
    auto* task = new DownloadTask();
    task->kind = kQVDownloadScanTool;
    task->save_path = path;
    if (!PostMessageW(hwnd_, WM_QV_OPEN_FILE, reinterpret_cast<WPARAM>(task), 0)) {
      delete task;
      return testing::AssertionFailure() << "the download was not posted";
    }
    return testing::AssertionSuccess();
  }
};

QV_STARTS_THREADS("QVTeacherWndScanToolTest.*",
                  "the main window's managers work on their worker threads");
TEST_F(QVTeacherWndScanToolTest, ToolGetsThePageMembersAndTheEdition) {
  ASSERT_TRUE(OpenAndLogIn());
  const std::wstring tool = data_.Join(L"ScanTool.exe");
  ASSERT_TRUE(CopyFileW((qvtest::BuildDir() + L"\\tests\\qv_updater_recorder.exe").c_str(),
                        tool.c_str(), FALSE));
  ScanToolKey key;
  ASSERT_TRUE(key.SetRunPath(tool));
  struct Case {
    int platform_kind;
    const wchar_t* type;
  } cases[] = {{1, L"-type=\"WakeUp\""}, {2, L"-type=\"WakeUpInner\""}};
  for (const Case& c : cases) {
    const std::wstring record = data_.Join(L"commandline.txt");
    DeleteFileW(record.c_str());
    QVSessionData::Instance().platform_kind = c.platform_kind;
    ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_JS_SCAN_TOOL,
                             reinterpret_cast<WPARAM>(new std::wstring(L"{\"school\":\"一中\",\"n\":1}")),
                             0));
    ASSERT_TRUE(PumpUntil([&] { return Exists(record); }, kWait)) << c.type;
    UITestHooks::PumpMessages(200);
    const std::string bytes = qvtest::ReadFileBytes(record);
    const std::wstring line(reinterpret_cast<const wchar_t*>(bytes.data()),
                            bytes.size() / sizeof(wchar_t));
    EXPECT_NE(std::wstring::npos, line.find(std::wstring(c.type) + L" -svrinfo=\"{&quot;school&quot;:&quot;一中&quot;,&quot;n&quot;:1,&quot;account&quot;:&quot;王老师&quot;}\""))
        << line;
  }
}

TEST_F(QVTeacherWndScanToolTest, InstallerComesOnlyFromTheWebApplicationAndASignerItTrusts) {
  ASSERT_TRUE(OpenAndLogIn());
  // Not installed: the address the page names must be on the URL table's
  // hosts.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"Software\\RORideDoda");
  // The download would come from the host after the backslash (libcurl reads
  // the web application's host in front of it as user info).
  const std::wstring home = QVDatabaseManager::Instance().GetSysUrl().HomepageUrl;
  const std::wstring behind_a_backslash =
      L"http://" + QVUrlHost::AuthorityOf(home) + L"\\\\@downloads.example.net/setup.exe";
  ASSERT_FALSE(QVUrlHost::AuthorityOf(home).empty()) << home;
  for (const std::wstring& address : {std::wstring(L"http://downloads.example.net/setup.exe"),
                                      std::wstring(L"file:///C:/windows/system32/calc.exe"),
                                      behind_a_backslash}) {
    BoxWatch box(QVMessagebox::kOkId);
    const std::wstring members = std::wstring(L"{\"scan_url\":\"") + address + L"\"}";
    ASSERT_TRUE(PostMessageW(hwnd_, WM_QV_JS_SCAN_TOOL,
                             reinterpret_cast<WPARAM>(new std::wstring(members)), 0));
    ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait))
        << address;
    EXPECT_EQ(L"扫描工具的下载地址不在本系统的网站上，已拒绝下载。", *box.text) << address;
  }

  // Downloaded (1038): only a listed signer's installer is started and kept.
  struct Case {
    const wchar_t* fixture;
    bool started;
  } cases[] = {
      {L"unsigned.exe", false},
      {L"other_signed.exe", false},
      {L"changed_after_signing.exe", false},
      {L"listed_signed.exe", true},
  };
  for (const Case& c : cases) {
    const std::wstring path = data_.Join(std::wstring(L"dl-") + c.fixture);
    BoxWatch box(QVMessagebox::kOkId);
    ASSERT_TRUE(OpenDownloadedInstaller(c.fixture, path)) << c.fixture;
    if (c.started) {
      UITestHooks::PumpMessages(1000);
      EXPECT_EQ(1u, UITestHooks::PendingModalActions()) << c.fixture << ": refused";
      UITestHooks::ClearModalActions();
      EXPECT_TRUE(Exists(path)) << c.fixture;
    } else {
      ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait))
          << c.fixture << ": started";
      EXPECT_EQ(L"Lumora扫描工具安装程序未通过签名校验，已拒绝安装。", *box.text);
      EXPECT_FALSE(Exists(path)) << c.fixture << ": a refused installer is deleted";
    }
  }
}

// Windows' verification refusing the listed signer's own installer, in the
// ways Wine's never does: the window neither starts nor keeps it.
long g_refusal_code = 0;

QVInstallerCheck::Verification ListedSignerRefused(const std::wstring&) {
  QVInstallerCheck::Verification verification;
  verification.trust_code = g_refusal_code;
  verification.signer = L"QV Installer Test Signer";
  return verification;
}

TEST_F(QVTeacherWndScanToolTest, AnInstallerWhoseSignatureWindowsRefusesIsNotStarted) {
  ASSERT_TRUE(OpenAndLogIn());
  QVInstallerCheck::SetVerifierForTesting(&ListedSignerRefused);
  struct ResetVerifier {
    ~ResetVerifier() { QVInstallerCheck::SetVerifierForTesting(nullptr); }
  } reset;
  for (const HRESULT code : {CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CERT_E_REVOKED,
                             TRUST_E_BAD_DIGEST, TRUST_E_NOSIGNATURE}) {
    g_refusal_code = code;
    const std::wstring path = data_.Join(L"dl-refused.exe");
    BoxWatch box(QVMessagebox::kOkId);
    ASSERT_TRUE(OpenDownloadedInstaller(L"listed_signed.exe", path)) << std::hex << code;
    ASSERT_TRUE(PumpUntil([] { return UITestHooks::PendingModalActions() == 0; }, kWait))
        << std::hex << code << ": started";
    EXPECT_EQ(L"Lumora扫描工具安装程序未通过签名校验，已拒绝安装。", *box.text) << std::hex << code;
    EXPECT_FALSE(Exists(path)) << std::hex << code << ": a refused installer is deleted";
  }
}

}  // namespace
}  // namespace ZnLib
