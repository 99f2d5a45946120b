// The guardian's routes served for real on a loopback port, asked over a
// plain socket so the status line and headers can be read.
#include "guardian/qv_http_local_server.h"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"

#include "guardian/qv_udp_client_manager.h"
#include "src/client/qv_path_utils.h"
#include "testing/captured_log.h"
#include "testing/loopback_http.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace guardian {
namespace {

// Runs the server on its own thread against a manager the test holds, so a test can change the
// state directly and read it back over HTTP. The manager is declared before the server, which
// keeps a pointer to it, and is therefore destroyed after it.
class QVHttpLocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the port search, which needs Winsock running.
    server_.reset(new QVHttpLocalServer(&manager_));  // starts Winsock
    port_ = qvtest::FreeLoopbackPort();
    ASSERT_NE(0, port_);
    // Start blocks until ExitLoop, hence the thread. The plain bool is enough because TearDown
    // reads it only after the join.
    thread_ = std::thread([this] { started_ = server_->Start(port_, 0, ""); });
    // The probe carries no parameters, so the handler passes three nulls to UpdateClient.
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return !qvtest::HttpGet("127.0.0.1", port_, "/udpConnect").empty(); }, 10000))
        << "the server did not answer";
  }
  void TearDown() override {
    // Must precede the join, which would otherwise wait for a loop that nobody ends.
    server_->ExitLoop();
    thread_.join();
    EXPECT_TRUE(started_);
  }

  QVUdpClientManager manager_;
  uint16_t port_ = 0;
  std::unique_ptr<QVHttpLocalServer> server_;
  std::thread thread_;
  bool started_ = false;
};

QV_STARTS_THREADS("QVHttpLocalServerTest.*",
                  "the local server runs its event loop on a thread of its own");
TEST_F(QVHttpLocalServerTest, UdpConnectAnswersTheManagersState) {
  // Supplies the announcement text that ends each expected body; the sender's address is not taken
  // as the connected one, as the empty "ip" in the first case shows.
  manager_.BoardcastCallback("10.0.0.5", 50000, "\"server_version\":\"2.0\"");
  const struct {
    const char* query;
    const char* body;
  } cases[] = {
      {"/udpConnect", "\"connect\":\"0\",\"ip\":\"\",\"server_version\":\"2.0\""},
      {"/udpConnect?agent_ip=10.1.2.3", "\"connect\":\"1\",\"ip\":\"10.1.2.3\",\"server_version\":\"2.0\""},
      {"/udpConnect?agent_enable=0", "\"connect\":\"0\",\"ip\":\"10.1.2.3\",\"server_version\":\"2.0\""},
      {"/udpConnect?agent_enable=1&agent_ip=", "\"connect\":\"0\",\"ip\":\"\",\"server_version\":\"2.0\""},
  };
  for (const auto& c : cases) {
    const std::string reply = qvtest::HttpGet("127.0.0.1", port_, c.query);
    EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << c.query << "\n" << reply;
    EXPECT_EQ(c.body, qvtest::HttpBody(reply)) << c.query;
  }
  // A successful bind connects to the teacher's own address, and repeating client type 0 leaves
  // that in place.
  manager_.BindSuccessCallback("10.0.0.5", 50000);
  EXPECT_EQ("\"connect\":\"1\",\"ip\":\"10.0.0.5\",\"server_version\":\"2.0\"",
            qvtest::HttpBody(qvtest::HttpGet("127.0.0.1", port_, "/udpConnect?client_type=0")));
  // A new client type starts the search for a teacher over.
  EXPECT_EQ("\"connect\":\"0\",\"ip\":\"\",\"server_version\":\"2.0\"",
            qvtest::HttpBody(qvtest::HttpGet("127.0.0.1", port_, "/udpConnect?client_type=1")));
}

TEST(QVHttpLocalServerArgumentsTest, OnlyDigitsReachTheCommandLine) {
  // The rejected ids include ones that would add a second option or close a quotation. The leading
  // zeros of 007 survive because the id is handled as text, and the last case expects the
  // 99-character limit minus the 12-character prefix.
  const struct {
    std::string id;
    std::wstring arguments;
  } cases[] = {
      {"123", L"-role=3 -id=123"},
      {"007", L"-role=3 -id=007"},
      {"", L""},
      {"12a", L""},
      {"-1", L""},
      {"1 -role=1", L""},
      {"1\" -x", L""},
      {std::string(200, '9'), L"-role=3 -id=" + std::wstring(99 - 12, L'9')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arguments, QVHttpLocalServer::RunClientArguments(c.id)) << c.id;
  }
}

using qvtest::CapturedLog;

// Test messages are narrow streams, so wide paths and log lines are turned into UTF-8 first.
std::string Narrow(const std::wstring& text) {
  return ZNStringConvert::UnicodeStringToMultiByte(text, CP_UTF8);
}

// The teacher client is started once per numeric id; the stand-in at
// bin\QVTeacher.exe under the test program's folder records how.
class QVHttpLocalServerRunClientTest : public QVHttpLocalServerTest {
 protected:
  void SetUp() override {
    // The shared pointer on the next line takes ownership; log_ is only a typed view for reading
    // the messages and is valid while attached_ holds the object.
    log_ = new CapturedLog;
    attached_ = log4cplus::SharedAppenderPtr(log_);
    ZN_ROOT_LOGGER().addAppender(attached_);
    QVPathUtils::SetUseParentDir(false);
    bin_ = QVPathUtils::GetRootDir() + L"bin";
    // True only when this call made the folder, so TearDown leaves one that was already there.
    created_bin_ = CreateDirectoryW(bin_.c_str(), nullptr) != FALSE;
    teacher_ = QVPathUtils::GetTeacherExePath();
    // FALSE lets the copy replace a file left by an earlier run.
    ASSERT_TRUE(CopyFileW((qvtest::BuildDir() + L"\\tests\\qv_args_recorder.exe").c_str(),
                          teacher_.c_str(), FALSE));
    QVHttpLocalServerTest::SetUp();
  }
  void TearDown() override {
    // Stops the server first, so no further start can happen while the files are removed. The
    // folder goes after its files because RemoveDirectoryW takes only an empty one.
    QVHttpLocalServerTest::TearDown();
    for (const std::wstring& file : Records()) DeleteFileW(file.c_str());
    DeleteFileW(teacher_.c_str());
    if (created_bin_) RemoveDirectoryW(bin_.c_str());
    QVPathUtils::SetUseParentDir(true);
    ZN_ROOT_LOGGER().removeAppender(attached_);
  }
  // What a missing record leaves to see: the server's log, the folder's
  // files (a .part is a stand-in that could not finish its record) and the
  // stand-ins still running (started, but slow).
  std::string Situation() {
    std::string text = "logged:";
    for (const log4cplus::tstring& message : log_->Messages()) text += "\n  " + Narrow(message);
    text += "\nin " + Narrow(bin_) + ":";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((bin_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        text += " " + Narrow(found.cFileName);
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    int running = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W entry = {};
      // Process32FirstW fails unless the size is filled in beforehand.
      entry.dwSize = sizeof(entry);
      for (BOOL more = Process32FirstW(snapshot, &entry); more;
           more = Process32NextW(snapshot, &entry)) {
        // Compares the file name alone, so a process of that name from any folder is counted.
        if (_wcsicmp(entry.szExeFile, L"QVTeacher.exe") == 0) ++running;
      }
      CloseHandle(snapshot);
    }
    return text + "\nQVTeacher.exe processes running: " + std::to_string(running);
  }
  std::vector<std::wstring> Records() {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((bin_ + L"\\QVTeacher.*.args").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
      files.push_back(bin_ + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
  }
  std::wstring bin_;
  std::wstring teacher_;
  bool created_bin_ = false;
  CapturedLog* log_ = nullptr;
  log4cplus::SharedAppenderPtr attached_;
};

QV_STARTS_THREADS("QVHttpLocalServerRunClientTest.*",
                  "the local server runs its event loop on a thread of its own");
TEST_F(QVHttpLocalServerRunClientTest, StartsTheTeacherClientForEachNumericId) {
  // Five parameters, two starts: 123 is taken as it is and %37%38 decodes to 78. 45%3Brm decodes
  // to "45;rm" and is refused with a warning, the empty id is passed over without one, and "other"
  // is a different key.
  const std::string reply = qvtest::HttpGet(
      "127.0.0.1", port_,
      "/runClient?question_id=123&question_id=45%3Brm&question_id=&other=9&question_id=%37%38");
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\r\nAccess-Control-Allow-Origin: *\r\n")) << reply;
  EXPECT_EQ("", qvtest::HttpBody(reply));

  // The reply does not wait for the started programs to write their records, so these are polled
  // for.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Records().size() >= 2; }, 20000)) << Situation();
  Sleep(1500);  // time for a third start, which must not come
  // A set, because the two processes may finish in either order.
  std::set<std::wstring> command_lines;
  for (const std::wstring& file : Records()) {
    const std::string bytes = qvtest::ReadFileBytes(file);
    const std::wstring record(reinterpret_cast<const wchar_t*>(bytes.data()),
                              bytes.size() / sizeof(wchar_t));
    // The record is wide text whose first part, up to the null character, is the command line.
    command_lines.insert(record.substr(0, record.find(L'\0')));
  }
  EXPECT_EQ((std::set<std::wstring>{L"\"" + teacher_ + L"\" -role=3 -id=123",
                                     L"\"" + teacher_ + L"\" -role=3 -id=78"}),
            command_lines);
  // Looks for this phrase only, since the refused id has rightly left a warning in the same log.
  for (const log4cplus::tstring& message : log_->Messages()) {
    EXPECT_EQ(log4cplus::tstring::npos, message.find(L"did not start")) << Narrow(message);
  }
}

// A start that fails is answered as usual and logged with Windows' reason,
// the one hint left when a teacher client never comes up.
TEST_F(QVHttpLocalServerRunClientTest, AStartThatFailsIsLoggedWithItsReason) {
  ASSERT_TRUE(DeleteFileW(teacher_.c_str()));
  const std::string reply = qvtest::HttpGet("127.0.0.1", port_, "/runClient?question_id=5");
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n")) << reply;
  // Needs no wait: the handler logs the failure before it sends the reply.
  const std::vector<log4cplus::tstring> messages = log_->Messages();
  const log4cplus::tstring expected = L"QVHttpLocalServer: the teacher client did not start (" +
                                      std::to_wstring(ERROR_FILE_NOT_FOUND) + L")";
  // An exact match also proves that the error code was read before logging could change it, and
  // the count of 1 that a single failed start is logged once.
  EXPECT_EQ(1, std::count(messages.begin(), messages.end(), expected)) << Situation();
}

}  // namespace
}  // namespace guardian
}  // namespace ZnLib
