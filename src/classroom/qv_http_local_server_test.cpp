#include "src/classroom/qv_http_local_server.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_sqlite.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_http_request_manager.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "src/webapi/qv_window_message.h"
#include "testing/host_program.h"
#include "testing/captured_log.h"
#include "testing/loopback_http.h"
#include "testing/process_memory.h"
#include "testing/resource_meter.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string Md5Hex(const std::string& bytes) {
  std::string hex = Narrow(ZNMD5Utils::CalcuteMD5String(bytes));
  for (char& c : hex) c = static_cast<char>(tolower(c));
  return hex;
}

std::string UnixPath(const std::wstring& path) {
  using UnixFileName = char*(CDECL*)(LPCWSTR);
  const auto unixName = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unixName) return std::string();
  char* name = unixName(path.c_str());
  if (!name) return std::string();
  std::string out = name;
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Runs a shell command of this machine (curl, python3: student clients that
// are not ours) and returns its standard output. Wine does not wait for Unix
// children reliably, so the shell leaves a done-marker that is polled for.
std::string RunUnix(const qvtest::ScopedTempDir& dir, const std::string& command,
                    int seconds = 60) {
  static int serial = 0;
  const std::wstring base = dir.Join(L"unix" + std::to_wstring(++serial));
  const std::string out = UnixPath(base + L".out");
  const std::string done = UnixPath(base + L".done");
  const std::string script = UnixPath(base + L".sh");
  qvtest::WriteFileBytes(base + L".sh", command + " >'" + out + "' 2>'" + out + ".err'; touch '" +
                                            done + "'\n");
  if (!qvtest::StartHostProgram(L"Z:\\bin\\sh \"" + Wide(script) + L"\"")) {
    ADD_FAILURE() << "cannot start /bin/sh";
    return std::string();
  }
  const std::wstring done_path = base + L".done";
  if (!qvtest::WaitUntil([&] {
        return GetFileAttributesW(done_path.c_str()) != INVALID_FILE_ATTRIBUTES;
      }, seconds * 1000)) {
    ADD_FAILURE() << "did not finish: " << command;
  }
  const std::string err = qvtest::ReadFileBytes(base + L".out.err");
  if (!err.empty()) std::printf("[%s] stderr: %s\n", command.c_str(), err.c_str());
  return qvtest::ReadFileBytes(base + L".out");
}

using qvtest::CapturedLog;

// How many files (not folders) `folder`, ending in a backslash, holds.
size_t FilesIn(const std::wstring& folder) {
  size_t count = 0;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((folder + L"*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return count;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++count;
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return count;
}

// What the main window receives, payloads copied and freed as it would.
struct Posted {
  UINT message;
  WPARAM wparam;
  std::wstring first;   // 1035 GUID, 1036 and 1037 the result text
  std::wstring second;  // 1035 path
  int64_t paper_id = 0;
  uint64_t entry = 0;  // 1036 and 1037: the copy's spool entry
};

class MessageSink {
 public:
  MessageSink() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &MessageSink::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QVLocalServerTestSink";
    RegisterClassW(&wc);
    window_ = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            wc.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~MessageSink() {
    Pump();
    DestroyWindow(window_);
  }
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  HWND window() const { return window_; }
  // Handles 1037 as the teacher's window does: the forwarded result is
  // marked in the database, on this (the databases') thread.
  void StoreForwardedResults() { store_forwarded_ = true; }
  // Forgets what was posted so far, as a new case's sink knows nothing.
  void Forget() {
    Pump();
    posted_.clear();
  }
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  std::vector<Posted> Of(UINT message) {
    Pump();
    std::vector<Posted> out;
    for (const Posted& p : posted_) {
      if (p.message == message) out.push_back(p);
    }
    return out;
  }

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* sink = reinterpret_cast<MessageSink*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!sink || message < WM_QV_DB_SAVE_UPLOAD || message > WM_QV_DB_DELETE_ANSWER) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    Posted p{message, wparam, std::wstring(), std::wstring(), 0};
    if (message == WM_QV_DB_SAVE_UPLOAD) {
      std::unique_ptr<QVFileUploadInfo> info(reinterpret_cast<QVFileUploadInfo*>(wparam));
      p.first = info->first;
      p.second = info->second;
    } else if (message == WM_QV_DB_SAVE_ANSWER) {
      std::unique_ptr<QVStudentAnswer> answer(reinterpret_cast<QVStudentAnswer*>(wparam));
      p.first = answer->AnswerParam;
      p.paper_id = answer->PaperId;
      p.entry = answer->Entry;
    } else {
      std::unique_ptr<QVStudentAnswer> row(reinterpret_cast<QVStudentAnswer*>(lparam));
      p.first = row->AnswerParam;
      p.paper_id = row->PaperId;
      p.entry = row->Entry;
      if (sink->store_forwarded_) {
        QVHttpLocalServer::StoreForwardedResult(*row);
      }
    }
    sink->posted_.push_back(p);
    return 0;
  }

  HWND window_ = nullptr;
  std::vector<Posted> posted_;
  bool store_forwarded_ = false;
};

// The student's answer file: NUL bytes, CR LF pairs and boundary-like text
// inside, so only a parser that reads by length gets it whole.
std::string AnswerBytes(size_t size) {
  std::string bytes;
  const std::string tricky("\r\n--\0\r\n------\r\n", 15);
  for (size_t i = 0; bytes.size() < size; ++i) {
    bytes += static_cast<char>(i % 251);
    if (i % 1000 == 0) bytes += tricky;
  }
  bytes.resize(size);
  return bytes;
}

// Binds `s` to `from`: any 127.x.y.z address is this machine, and another
// one stands for another student machine. 0 or bind's error result.
int BindFrom(SOCKET s, const char* from) {
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(from);
  return bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local));
}

// Connects `s` to the server's `port` on this machine; 0 or connect's error
// result.
int ConnectToServer(SOCKET s, uint16_t port) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// A new TCP socket whose receives give up after `timeout_ms`, so a reply
// that never ends fails the test instead of hanging it.
SOCKET SocketWithTimeout(DWORD timeout_ms) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
             sizeof(timeout_ms));
  return s;
}

// All `s` receives until the reply ends; closes `s`.
std::string ReplyOf(SOCKET s) {
  std::string reply;
  char buffer[4096];
  int got;
  while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) reply.append(buffer, got);
  closesocket(s);
  return reply;
}

// An HTTP exchange from a socket bound to `from`. `half_close` ends the
// sending side after the request, so a request cut short ends there.
std::string ExchangeFrom(const char* from, uint16_t port, const std::string& request,
                         bool half_close = false) {
  // A give-up bound, not a measure: a 1 MB result on a loaded machine took
  // more than 15 s to be answered, and no case waits for it to pass.
  SOCKET s = SocketWithTimeout(60000);
  if (BindFrom(s, from) != 0 || ConnectToServer(s, port) != 0) {
    closesocket(s);
    return std::string();
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const int piece = send(s, request.data() + sent,
                           static_cast<int>(std::min<size_t>(request.size() - sent, 1 << 20)), 0);
    if (piece <= 0) break;
    sent += static_cast<size_t>(piece);
  }
  if (half_close) shutdown(s, SD_SEND);
  return ReplyOf(s);
}

std::string ResultRequest(const std::string& body) {
  return "POST /api2/testResult HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A POST of `body` to the upload route, a multipart form whose boundary is XyZ.
std::string UploadPost(const std::string& body) {
  return "POST /api2 HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An upload of `content` as the one file a.mp3.
std::string UploadRequest(const std::string& content) {
  return UploadPost(
      "--XyZ\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a.mp3\"\r\n"
      "Content-Type: audio/mpeg\r\n\r\n" + content + "\r\n--XyZ--\r\n");
}

// The status of a reply, 0 when there is none.
int StatusOf(const std::string& reply) {
  return reply.compare(0, 5, "HTTP/") == 0 && reply.size() > 12 ? atoi(reply.c_str() + 9) : 0;
}

// A request for the paper of school s1, classroom c1 and `record`.
std::string PaperRequest(int record) {
  return "GET /api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=" +
         std::to_string(record) + " HTTP/1.0\r\n\r\n";
}

// A request sent from `from` and left waiting on a socket of its own; its
// reply is read with ReplyOf, which closes the socket.
SOCKET SendFrom(const char* from, uint16_t port, const std::string& text) {
  SOCKET s = SocketWithTimeout(60000);
  EXPECT_EQ(0, BindFrom(s, from)) << from;
  EXPECT_EQ(0, ConnectToServer(s, port)) << from;
  EXPECT_EQ(static_cast<int>(text.size()), send(s, text.data(), static_cast<int>(text.size()), 0));
  return s;
}

class QVHttpLocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    QVHttpClient::GlobalInit();
    QVHttpRequestManager::Instance().Init();
  }
  static void TearDownTestSuite() {
    QVHttpRequestManager::Instance().Release();
    WSACleanup();
  }

  void SetUp() override {
    StartWebApi();
    ASSERT_NE(0, webapi_port_) << "the stand-in web API did not start: "
                               << qvtest::ReadFileBytes(dir_.Join(L"webapi.log"));
    QVPathUtils::SetAppDataForTesting(dir_.Path() + L"\\");
    MakeDatabases(L"");
    port_ = qvtest::FreeLoopbackPort();
    // The port comes from config.cfg, as in the program.
    ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(QVPathUtils::GetAppDataDir()));
    ASSERT_TRUE(qvtest::WriteFileBytes(QVPathUtils::GetConfigFilePath(),
                                       "[LOCALSERVER]\r\nPort=" + std::to_string(port_) + "\r\n"));
    ASSERT_TRUE(QVConfigManager::Instance().Load());
    ASSERT_EQ(port_, QVConfigManager::Instance().GetIntValue(L"LOCALSERVER", L"Port"));
    server_.reset(new QVHttpLocalServer);
  }
  void TearDown() override {
    if (server_) server_->Quit();
    server_.reset();
    if (!webapi_pid_.empty()) RunUnix(dir_, "kill " + webapi_pid_);
    QVDatabaseManager::Instance().Release();
    QVPathUtils::ClearAppDataForTesting();
  }

  // A search runs each of its seeds as a case of its own would: the server,
  // the stand-in web API and the databases start again in an empty folder.
  void StartAgainForNextSeed() {
    TearDown();
    dir_.Empty();
    journals_.clear();
    sink_.Forget();
    SetUp();
  }

  // A stand-in web API of this test's own, so its journal holds only what
  // this test sent while other tests run beside it.
  void StartWebApi() {
    const std::string server =
        UnixPath(qvtest::SourceDir() + L"\\tools\\standin-webapi\\server.py");
    const std::wstring port_file = dir_.Join(L"webapi.port");
    const std::wstring pid_file = dir_.Join(L"webapi.pid");
    RunUnix(dir_, "(timeout 600 python3 '" + server + "' --port-file '" + UnixPath(port_file) +
                      "' >'" + UnixPath(dir_.Join(L"webapi.log")) + "' 2>&1 & echo $! >'" +
                      UnixPath(pid_file) + "')");
    webapi_pid_ = qvtest::ReadFileBytes(pid_file);
    while (!webapi_pid_.empty() && isspace(static_cast<unsigned char>(webapi_pid_.back()))) {
      webapi_pid_.pop_back();
    }
    std::string port;
    qvtest::WaitUntil([&] { return !(port = qvtest::ReadFileBytes(port_file)).empty(); }, 60000);
    webapi_port_ = static_cast<uint16_t>(atoi(port.c_str()));
  }

  // Databases whose URL rows point at the stand-in; `uploadQuery` is added
  // to the upload address (the stand-in's reply switches).
  void MakeDatabases(const std::wstring& uploadQuery, std::wstring host = std::wstring()) {
    QVDatabaseManager& db = QVDatabaseManager::Instance();
    db.Release();
    if (host.empty()) host = L"127.0.0.1:" + std::to_wstring(webapi_port_);
    QVSysUrlHosts hosts = {host, host, host, host};
    QVSysUrlInfo row = QVSysUrlDefaults::NormalRow(hosts);
    row.FileUploadUrl += uploadQuery;
    const std::wstring sys = dir_.Join(L"sys" + std::to_wstring(++databases_) + L".db");
    db.SetSysDbPath(sys);
    ASSERT_TRUE(db.CreateSysDb(row, QVSysUrlDefaults::InnerRow(hosts, host)));
    db.Release();
    ASSERT_TRUE(db.Init(dir_.Join(L"user.db"), sys));
  }

  // Runs `statements` on the user database with the manager's hold on it
  // released, as an older or damaged database would be on disk; the manager
  // opens it again with MakeDatabases.
  void AlterUserDatabase(std::initializer_list<const char*> statements) {
    QVDatabaseManager& db = QVDatabaseManager::Instance();
    db.Release();
    ZNSqlite raw;
    const std::string key = db.GetPageKey();
    ASSERT_EQ(0, raw.Open(ZNStringConvert::ToUtf8(dir_.Join(L"user.db")).c_str(), key.data(),
                          static_cast<int>(key.size())));
    for (const char* sql : statements) ASSERT_EQ(0, raw.ExecSQL(sql)) << sql;
  }

  void StartServer(int64_t recordId = 77) {
    server_->Start(L"s1", L"c1", recordId, sink_.window());
    ASSERT_TRUE(qvtest::WaitUntil([&] { return !Fetch("/svrVersion").empty(); }));
  }

  std::string Fetch(const std::string& path, uint16_t port = 0) {
    return qvtest::HttpBody(qvtest::HttpExchange("127.0.0.1", port ? port : port_,
                           "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  }

  // The stand-in's journal of one path. Handles point into their root's
  // tree, so the roots live as long as the test.
  ZNJsonValue Journal(const std::string& path) {
    journals_.emplace_back();
    ZNJsonValue& root = journals_.back();
    ZNJsonReader().Parse(Fetch("/_standin/requests?path=" + path, webapi_port_), root, false);
    return root["data"];
  }

  // When the stand-in received each request of one path, in seconds, oldest
  // first.
  std::vector<double> ReceivedTimes(const std::string& path) {
    const std::string text = Fetch("/_standin/requests?path=" + path, webapi_port_);
    std::vector<double> times;
    const std::string key = "\"received_at\":";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      times.push_back(std::strtod(text.c_str() + at + key.size(), nullptr));
    }
    return times;
  }

  // What waits in the server's queues and what the stand-in took, for a
  // wait that ran out.
  std::string QueuesAndJournal() {
    std::string text = "results waiting:";
    for (const std::wstring& result : server_->GetResultTasks()) {
      text += " [" + ZNStringConvert::ToUtf8(result.substr(result.find(L'?') + 1)) + "]";
    }
    text += "; uploads:";
    for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
      text += " [" + task.guid + " uploaded " + std::to_string(task.uploaded) + " failures " +
              std::to_string(task.server_failures) + "/" + std::to_string(task.tries) +
              (task.set_aside ? " set aside" : "") + "]";
    }
    ZNJsonValue all = Journal("");
    text += "; the stand-in took:";
    for (unsigned i = 0; i < all.Size(); ++i) {
      text += " [" + all[i]["method"].AsString() + " " + all[i]["path"].AsString() +
              (all[i]["answered"].IsBool() && !all[i]["answered"].AsBool() ? " unanswered" : "") +
              "]";
    }
    return text;
  }

  // How the stand-in's addresses of uploaded files begin.
  std::string UploadAddressStart() const {
    return "http://127.0.0.1:" + std::to_string(webapi_port_) + "/uploads/";
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Uploads with the real curl; returns the reply body.
  std::string CurlUpload(const std::wstring& file, const std::string& name) {
    return RunUnix(dir_, "curl -sS -F 'userfile=@" + UnixPath(file) + ";filename=" + name + "' '" +
                             Url("/api2") + "'");
  }

  // A student's recording uploaded with the real curl as a.mp3; `guid` is
  // the GUID the server answered with.
  void UploadRecording(std::string& guid) {
    const std::wstring source = dir_.Join(L"source.bin");
    ASSERT_TRUE(qvtest::WriteFileBytes(source, AnswerBytes(100)));
    guid = GuidOf(CurlUpload(source, "a.mp3"));
    ASSERT_EQ(36u, guid.size());
  }

  std::string GuidOf(const std::string& reply) {
    ZNJsonValue root;
    if (!ZNJsonReader().Parse(reply, root, false) || !root.IsObject()) return std::string();
    return root["img_path"].AsString();
  }

  qvtest::ScopedTempDir dir_;
  MessageSink sink_;
  uint16_t port_ = 0;
  uint16_t webapi_port_ = 0;
  std::string webapi_pid_;
  int databases_ = 0;
  std::unique_ptr<QVHttpLocalServer> server_;
  std::deque<ZNJsonValue> journals_;
};

QV_STARTS_THREADS("QVHttpLocalServerTest.*",
                  "the local server runs its event loop on a thread of its own");
TEST_F(QVHttpLocalServerTest, UploadsStoreTheExactBytesUnderANewGuidInExamResult) {
  StartServer();
  const std::string bytes = AnswerBytes(300000);
  const std::wstring source = dir_.Join(L"source.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(source, bytes));
  const std::wstring folder = QVPathUtils::GetExamResultDir();

  struct Case {
    const char* sent_name;
    const wchar_t* extension;
  };
  const Case cases[] = {
      {"answer.mp3", L".mp3"},
      {"a.b.wav", L".b.wav"},
      {"noextension", L""},
      {"..\\\\..\\\\evil.exe", L""},
      {"x.mp3 .exe", L""},
      {"a.", L""},
  };
  std::vector<std::string> guids;
  for (const Case& c : cases) {
    const std::string reply = CurlUpload(source, c.sent_name);
    const std::string guid = GuidOf(reply);
    ASSERT_EQ(36u, guid.size()) << c.sent_name << ": " << reply;
    EXPECT_EQ("{\"img_path\":\"" + guid + "\"}", reply);
    const std::wstring stored = folder + Wide(guid) + c.extension;
    EXPECT_TRUE(bytes == qvtest::ReadFileBytes(stored)) << c.sent_name;
    guids.push_back(guid);
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  int files = 0;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(6, files) << "every file lies in ExamResult, nothing elsewhere";

  // Each file is queued for upload and handed to the window for storing.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_SAVE_UPLOAD).size() == 6; }));
  const std::vector<Posted> saved = sink_.Of(WM_QV_DB_SAVE_UPLOAD);
  EXPECT_EQ(Wide(guids[0]), saved[0].first);
  EXPECT_EQ(folder + Wide(guids[0]) + L".mp3", saved[0].second);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2").Size() == 6; }));
  ZNJsonValue journal = Journal("/api2");
  EXPECT_EQ(Md5Hex(bytes),
            journal[0u]["files"]["userfile"]["md5"].AsString())
      << Fetch("/_standin/requests?path=/api2", webapi_port_);
}

TEST_F(QVHttpLocalServerTest, RepliesAreByteExact) {
  StartServer();
  struct Case {
    std::string request;
    std::string reply;
  };
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=4294967301&student_id=8&result=1:x";
  const Case cases[] = {
      {"GET /svrVersion HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Connection: close\r\n\r\n1.6.4.1084"},
      {"GET /getTaskSize?x=1 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n0"},
      {"POST /api2/testResult HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body,
       "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n\r\n"
       "{\"code\":0,\"data\":false}"},
  };
  for (const Case& c : cases) {
    std::string reply = qvtest::HttpExchange("127.0.0.1", port_, c.request);
    // The date header is the HTTP layer's own.
    const size_t date = reply.find("Date: ");
    if (date != std::string::npos) reply.erase(date, reply.find("\r\n", date) + 2 - date);
    EXPECT_EQ(c.reply, reply);
  }
  EXPECT_EQ(9u, qvtest::HttpExchange("127.0.0.1", port_, "GET /api3 HTTP/1.0\r\n\r\n").find("404"));
}

TEST_F(QVHttpLocalServerTest, ResultsAreQueuedStoredAndCounted) {
  // A web API nobody listens on keeps the results waiting.
  MakeDatabases(L"", L"127.0.0.1:9");
  StartServer();
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=4294967301&student_id=8&result=1:a";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ("{\"code\":0,\"data\":false}",
              RunUnix(dir_, "curl -sS -d '" + body + "' '" + Url("/api2/testResult") + "'"));
  }
  RunUnix(dir_, "curl -sS -d 'school_id=s1&result=1:b' '" + Url("/api2/testResult") + "'");
  EXPECT_EQ("2", Fetch("/getTaskSize"));  // the repeat waits once

  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_SAVE_ANSWER).size() == 1; }));
  const Posted stored = sink_.Of(WM_QV_DB_SAVE_ANSWER)[0];
  EXPECT_EQ(4294967301LL, stored.paper_id);
  EXPECT_EQ(L"http://127.0.0.1:9/api2/testResult?" + Wide(body), stored.first);
  // Failed sends move results behind the others, so it is found, not read
  // at the front.
  const std::vector<std::wstring> queued = server_->GetResultTasks();
  EXPECT_NE(queued.end(), std::find(queued.begin(), queued.end(), stored.first));
  server_->ClearTaskList();
  EXPECT_EQ("0", Fetch("/getTaskSize"));
}

// The root logger's messages while it lives.
class RootLogCapture {
 public:
  RootLogCapture() : log_(new CapturedLog), attached_(log_) {
    ZN_ROOT_LOGGER().addAppender(attached_);
  }
  ~RootLogCapture() { ZN_ROOT_LOGGER().removeAppender(attached_); }
  RootLogCapture(const RootLogCapture&) = delete;
  RootLogCapture& operator=(const RootLogCapture&) = delete;

  std::vector<log4cplus::tstring> Messages() { return log_->Messages(); }

 private:
  CapturedLog* log_;  // owned by attached_
  log4cplus::SharedAppenderPtr attached_;
};

// One machine's results wait within its bounds, count and bytes; beyond
// them it is refused with a status of its own while other machines go on.
// Whatever a route throws (an allocation failing for a large body in the
// 32-bit client) is answered 503 and logged; nothing of the request is kept
// and the server serves on.
TEST_F(QVHttpLocalServerTest, ARouteThatThrowsAnswers503AndTheServerServesOn) {
  RootLogCapture log;
  StartServer();
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:x";
  const struct {
    std::function<void(size_t)> hook;
    const wchar_t* logged;
  } cases[] = {
      {[](size_t) { throw std::bad_alloc(); }, L"/api2/testResult\" (16 bytes) failed: out of memory"},
      {[](size_t) { throw std::length_error("body too long"); },
       L"/api2/testResult\" (16 bytes) failed: body too long"},
      {[](size_t) { throw 7; }, L"/api2/testResult\" (16 bytes) failed: unknown"},
  };
  for (const auto& c : cases) {
    server_->SetResultBodyHookForTesting(c.hook);
    EXPECT_EQ(503, StatusOf(qvtest::HttpExchange("127.0.0.1", port_, ResultRequest(body))))
        << Narrow(c.logged);
    const std::vector<log4cplus::tstring> messages = log.Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const log4cplus::tstring& m) {
                              return m.find(c.logged) != log4cplus::tstring::npos;
                            }))
        << "not logged: " << Narrow(c.logged);
    EXPECT_EQ(0u, server_->GetResultTaskCount());
    EXPECT_TRUE(sink_.Of(WM_QV_DB_SAVE_ANSWER).empty());
  }
  server_->SetResultBodyHookForTesting(nullptr);
  EXPECT_EQ(200, StatusOf(qvtest::HttpExchange("127.0.0.1", port_, ResultRequest(body))));
  EXPECT_EQ(1u, server_->GetResultTaskCount());
  EXPECT_FALSE(Fetch("/svrVersion").empty());
}

// A machine whose requests are refused at full speed costs the log a line
// now and then, not one per request: its first refusal of a kind is logged
// as ever, those within the interval after it are counted, and the next one
// after the interval is a summary saying how many lines it stands for.
// Another machine still gets its own first line meanwhile.
TEST_F(QVHttpLocalServerTest, RefusedRequestsCostTheLogALineNowAndThen) {
  RootLogCapture log;
  auto now = std::make_shared<std::atomic<uint64_t>>(1000);
  server_->SetLogClockForTesting([now] { return now->load(); });
  server_->SetResultQuota(3, 200);
  server_->SetUploadQuota(2, 200);
  StartServer();
  const auto lines_with = [&](const std::wstring& text) {
    const std::vector<log4cplus::tstring> messages = log.Messages();
    return std::count_if(messages.begin(), messages.end(), [&](const log4cplus::tstring& m) {
      return m.find(text) != log4cplus::tstring::npos;
    });
  };
  const struct {
    std::string request;
    int status;
    const wchar_t* line;  // what the line of each refusal holds
    const wchar_t* kind;  // what its summary names
  } cases[] = {
      {ResultRequest(std::string(300, 'r')), 413, L"refused a result of 300 bytes from ",
       L"refused a result (too large)"},
      {UploadRequest(std::string(300, 'f')), 413, L"refused a file of 300 bytes from ",
       L"refused a file"},
      {"POST /api2 HTTP/1.0\r\nContent-Length: 5\r\n\r\njunk!", 200,
       L"recv file failed, body length:5", L"recv file failed"},
  };
  const int kTimes = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.kind));
    for (int i = 0; i < kTimes; ++i) {
      ASSERT_EQ(c.status, StatusOf(ExchangeFrom("127.0.0.2", port_, c.request)));
    }
    EXPECT_EQ(1, lines_with(c.line)) << "lines for " << kTimes << " refusals from one machine";
    ASSERT_EQ(c.status, StatusOf(ExchangeFrom("127.0.0.3", port_, c.request)));
    EXPECT_EQ(2, lines_with(c.line)) << "another machine's first refusal";
    // The interval has passed: the next refusal is the summary.
    *now += LogThrottle::kDefaultIntervalMs;
    ASSERT_EQ(c.status, StatusOf(ExchangeFrom("127.0.0.2", port_, c.request)));
    EXPECT_EQ(2, lines_with(c.line));
    const std::wstring summary = std::wstring(L"HttpLocalServer ") + c.kind + L": " +
                                 std::to_wstring(kTimes) + L" more like this from 127.0.0.2";
    EXPECT_EQ(1, lines_with(summary)) << "no line \"" << Narrow(summary) << "\"";
  }
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
}

// A connection to the server from `from`, or INVALID_SOCKET.
SOCKET ConnectFrom(const char* from, uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  if (BindFrom(s, from) != 0 || ConnectToServer(s, port) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Whether the server has closed `s` (it reads as ended at once).
bool ClosedByServer(SOCKET s) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval now = {0, 0};
  if (select(0, &readable, nullptr, nullptr, &now) != 1) return false;
  char byte;
  return recv(s, &byte, 1, MSG_PEEK) <= 0;
}

// A connection that sends nothing is closed once the idle time has passed;
// the class is answered meanwhile.
TEST_F(QVHttpLocalServerTest, AnIdleConnectionIsClosedAfterTheIdleTime) {
  server_->SetIdleTimeout(2);
  StartServer();
  std::vector<SOCKET> idle;
  std::shared_ptr<void> close_all(nullptr, [&](void*) {
    for (SOCKET s : idle) closesocket(s);
  });
  for (int i = 0; i < 8; ++i) {
    idle.push_back(ConnectFrom("127.0.0.1", port_));
    ASSERT_NE(INVALID_SOCKET, idle.back());
  }
  EXPECT_FALSE(Fetch("/svrVersion").empty());
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    return std::all_of(idle.begin(), idle.end(), [](SOCKET s) { return ClosedByServer(s); });
  }, 20000)) << "idle connections are still open";
  EXPECT_FALSE(Fetch("/svrVersion").empty());
}

// One machine that opens connections and sends nothing holds no more than
// its share of them: the rest are closed as they come, classmates are
// served, and a closed connection gives its place back. Past the total, an
// address holding fewer takes the place of a silent connection of the
// address holding most, until they hold alike: a second address of the
// machine gets no more than that, and a classmate is still served.
TEST_F(QVHttpLocalServerTest, OneMachineHoldsAtMostItsShareOfConnections) {
  server_->SetConnectionLimits(8, 12);
  StartServer();
  std::vector<SOCKET> first, second;
  std::shared_ptr<void> close_all(nullptr, [&](void*) {
    for (SOCKET s : first) closesocket(s);
    for (SOCKET s : second) closesocket(s);
  });
  const auto closed = [](const std::vector<SOCKET>& sockets) {
    return static_cast<size_t>(std::count_if(sockets.begin(), sockets.end(), ClosedByServer));
  };
  const auto served_from = [&](const char* from) {
    return qvtest::HttpBody(ExchangeFrom(from, port_, "GET /svrVersion HTTP/1.0\r\n\r\n")) ==
           "1.6.4.1084";
  };
  for (int i = 0; i < 30; ++i) {
    first.push_back(ConnectFrom("127.0.0.3", port_));
    ASSERT_NE(INVALID_SOCKET, first.back());
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return closed(first) == 22; }, 20000))
      << closed(first) << " of 30 idle connections of one machine closed, not the 22 past 8";
  EXPECT_EQ(22u, server_->RefusedConnections());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(served_from("127.0.0.2")) << i;

  // A second address fills the total with 4 of its 8, then takes 2 places
  // of the first's: 6 each, and its last 2 go.
  for (int i = 0; i < 8; ++i) {
    second.push_back(ConnectFrom("127.0.0.4", port_));
    ASSERT_NE(INVALID_SOCKET, second.back());
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return closed(second) == 2; }, 20000)) << closed(second);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return closed(first) == 24; }, 20000)) << closed(first);
  EXPECT_EQ(2u, server_->EvictedConnections());
  EXPECT_TRUE(served_from("127.0.0.2")) << "a classmate is kept out by a full table";
  EXPECT_EQ(3u, server_->EvictedConnections());
  EXPECT_TRUE(qvtest::WaitUntil([&] { return closed(first) == 25; }, 20000)) << closed(first);

  // The first machine lets go: its places come back to the class and to it.
  for (SOCKET s : first) closesocket(s);
  first.clear();
  EXPECT_TRUE(qvtest::WaitUntil([&] { return served_from("127.0.0.2"); }, 20000));
  EXPECT_TRUE(served_from("127.0.0.3"));
  EXPECT_EQ(2u, closed(second));
}

TEST_F(QVHttpLocalServerTest, OneMachineCannotHoldUpTheResultQueue) {
  MakeDatabases(L"", L"127.0.0.1:9");  // nothing is forwarded: results wait
  server_->SetResultQuota(3, 600);
  StartServer();
  const auto body = [](int student, size_t padding) {
    return "school_id=s1&classroom_id=c1&paper_id=77&student_id=" + std::to_string(student) +
           "&result=1:x" + std::string(padding, 'p');
  };
  struct Case {
    const char* from;
    std::string body;
    int status;
    size_t waiting;
  };
  const Case cases[] = {
      {"127.0.0.2", body(1, 0), 200, 1},
      {"127.0.0.2", body(2, 0), 200, 2},
      {"127.0.0.2", body(1, 0), 200, 2},  // an exact repeat waits once
      {"127.0.0.2", body(3, 0), 200, 3},
      {"127.0.0.2", body(4, 0), 429, 3},  // one machine's fourth
      {"127.0.0.3", body(5, 250), 200, 4},  // another machine goes on
      {"127.0.0.3", body(6, 250), 429, 4},  // its bytes would pass 600
      {"127.0.0.4", body(7, 600), 413, 4},  // more than the bound alone
      {"127.0.0.4", body(8, 8 << 20), 413, 4},
      {"127.0.0.4", body(9, 0), 200, 5},
  };
  for (const Case& c : cases) {
    const std::string reply = ExchangeFrom(c.from, port_, ResultRequest(c.body));
    EXPECT_EQ(c.status, StatusOf(reply)) << c.from << " " << c.body.substr(0, 80);
    if (c.status == 200) {
      EXPECT_EQ("{\"code\":0,\"data\":false}", qvtest::HttpBody(reply));
    }
    EXPECT_EQ(c.waiting, server_->GetResultTaskCount()) << c.from << " " << c.body.substr(0, 80);
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_SAVE_ANSWER).size() == 5; }));
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
}

// The machines' shares bound what each keeps, not what all keep together (a
// machine with many addresses has a share for each): a file that would
// leave the drive of ExamResult with less than its reserve free is refused
// before anything is written, from whatever address it comes.
TEST_F(QVHttpLocalServerTest, TheExamFolderLeavesTheDrivesReserveFree) {
  MakeDatabases(L"");
  StartServer();
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  const size_t stored_before = FilesIn(folder);
  ULARGE_INTEGER room = {};
  ASSERT_TRUE(GetDiskFreeSpaceExW(folder.substr(0, 3).c_str(), &room, nullptr, nullptr)) << Narrow(folder);
  const struct {
    const char* what;
    uint64_t reserve;
    int status;
  } cases[] = {
      {"more than the drive has", room.QuadPart + (1ull << 40), 507},
      {"none", 0, 200},
  };
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->SetUploadDiskReserve(c.reserve);
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      const std::string reply = ExchangeFrom(from, port_, UploadRequest("a recording of " + std::string(from)));
      EXPECT_EQ(c.status, StatusOf(reply)) << from;
      if (StatusOf(reply) == 200) ++accepted;
      EXPECT_EQ(stored_before + accepted, FilesIn(folder)) << "a refused file was written, from " << from;
    }
  }
  EXPECT_EQ(3u, accepted);
}

// Uploads are bounded per machine as results are, and the upload worker
// takes the machines in turn: a machine sending file after file neither
// fills the disk nor keeps its classmates' files waiting behind its own. A
// file counts for its machine until the exam's clean-up, uploaded or not:
// it stays on disk until then.
TEST_F(QVHttpLocalServerTest, OneMachineCannotHoldUpTheUploads) {
  MakeDatabases(L"");
  server_->SetUploadQuota(2, 1000);
  // The web API answers nothing until released: the first file is being
  // forwarded and every later one waits.
  Fetch("/_standin/hold?on=1", webapi_port_);
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
  StartServer();
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  const auto stored = [&folder]() { return FilesIn(folder); };
  const size_t stored_before = stored();
  const std::string first = "the abuser's first";
  const std::string second = "the abuser's second";
  const std::string classmate = "a classmate's" + std::string(600, 'c');
  struct Case {
    const char* from;
    std::string content;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.2", first, 200},
      {"127.0.0.2", second, 200},
      {"127.0.0.2", "the abuser's third", 429},  // a third file waiting
      {"127.0.0.3", classmate, 200},               // another machine goes on
      {"127.0.0.3", std::string(400, 'd'), 429},   // its bytes would pass 1000
      {"127.0.0.4", std::string(1001, 'e'), 413},  // more than the bound alone
      {"127.0.0.4", "a third machine's", 200},
  };
  size_t accepted = 0;
  for (const Case& c : cases) {
    const std::string reply = ExchangeFrom(c.from, port_, UploadRequest(c.content));
    EXPECT_EQ(c.status, StatusOf(reply)) << c.from << " " << c.content.substr(0, 40);
    if (c.status == 200) {
      ++accepted;
      EXPECT_EQ(36u, GuidOf(qvtest::HttpBody(reply)).size()) << reply;
    } else {
      EXPECT_EQ(std::string::npos, reply.find("img_path")) << reply;
    }
    EXPECT_EQ(stored_before + accepted, stored()) << "a refused file was written: " << c.content.substr(0, 40);
    EXPECT_EQ(accepted, server_->GetUploadTasks().size()) << c.content.substr(0, 40);
    if (accepted == 1) {  // the worker holds the first file at the web API
      ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2").Size() == 1; }, 20000));
    }
  }

  release.reset();
  const auto all_uploaded = [&] {
    for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
      if (task.uploaded != 1) return false;
    }
    return true;
  };
  ASSERT_TRUE(qvtest::WaitUntil(all_uploaded, 30000));
  // The classmates' files went before the abuser's second, which waited
  // longer; a retried first may appear twice, so first sightings count.
  ZNJsonValue sent = Journal("/api2");
  std::vector<std::string> order;
  for (unsigned i = 0; i < sent.Size(); ++i) {
    const std::string md5 = sent[i]["files"]["userfile"]["md5"].AsString();
    if (std::find(order.begin(), order.end(), md5) == order.end()) order.push_back(md5);
  }
  ASSERT_EQ(4u, order.size());
  EXPECT_EQ(Md5Hex(first), order[0]);
  EXPECT_EQ(Md5Hex(second), order[3]) << "one machine's backlog went ahead of its classmates";

  // Uploaded, its files are still in ExamResult until the exam's clean-up:
  // they still count, and the machine may send again only after it.
  EXPECT_EQ(429, StatusOf(ExchangeFrom("127.0.0.2", port_, UploadRequest("the abuser's third"))))
      << "an uploaded file left the machine's share while it stays on disk";
  EXPECT_EQ(stored_before + accepted, stored());
  server_->ReleaseAwaitedUploads();
  ASSERT_TRUE(server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); }));
  EXPECT_EQ(200, StatusOf(ExchangeFrom("127.0.0.2", port_, UploadRequest("the abuser's third"))));
}

// One machine's connections each send a body without end: results and
// uploads far larger than a result or than the machine's share, declared
// or chunked. Each body is refused by its head or, chunked, once the
// machine's share is spent; the server holds no more than that share at
// once (measured as the process's private memory, whatever the server
// thinks it holds), a classmate is answered meanwhile, and a further body
// from the machine is refused by its head alone.
TEST_F(QVHttpLocalServerTest, BodiesSentWithoutEndFromOneMachineHoldOnlyItsShare) {
  MakeDatabases(L"", L"127.0.0.1:9");
  StartServer();
  ASSERT_EQ("1.6.4.1084", Fetch("/svrVersion"));
  struct Sender {
    const char* what;
    std::string head;
    std::string piece;   // sent again and again
    uint64_t most;       // stops short of a whole body, which would go to its route
    SOCKET socket = INVALID_SOCKET;
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> done{false};
    std::thread thread;
  };
  const uint64_t kResult = 48ull << 20;
  const uint64_t kUpload = 24ull << 20;
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  std::deque<Sender> senders;
  const auto add = [&](const char* what, const std::string& head, const std::string& piece,
                       uint64_t most) {
    senders.emplace_back();
    Sender& sender = senders.back();
    sender.what = what;
    sender.head = head;
    sender.piece = piece;
    sender.most = most;
  };
  for (int i = 0; i < 3; ++i) {
    add("a result", "POST /api2/testResult HTTP/1.1\r\nContent-Length: " +
                        std::to_string(kResult) + "\r\n\r\n", std::string(0x10000, 'r'), kResult - 1);
  }
  for (int i = 0; i < 4; ++i) {
    add("an upload", "POST /api2 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                     "Content-Length: " + std::to_string(kUpload) + "\r\n\r\n",
        std::string(0x10000, 'u'), kUpload - 1);
  }
  for (int i = 0; i < 2; ++i) {
    add("a chunked upload", "POST /api2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
        1ull << 30);
  }

  // What the threads and sockets cost once is paid before anything is measured.
  std::thread([&] { ExchangeFrom("127.0.0.3", port_, "GET /svrVersion HTTP/1.0\r\n\r\n"); }).join();
  const uint64_t kShare = HttpServer::kDefaultBodyBytesPerAddress;
  // The HTTP layer keeps bodies in blocks of up to twice their bytes.
  const uint64_t kGoal = 2 * kShare + (16u << 20);
  qvtest::ResourceMeter meter;
  ASSERT_TRUE(meter.Active());
  std::atomic<bool> stop{false};
  for (Sender& sender : senders) {
    sender.socket = SocketWithTimeout(5000);
    const DWORD timeout_ms = 3000;
    setsockopt(sender.socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout_ms),
               sizeof(timeout_ms));
    ASSERT_EQ(0, BindFrom(sender.socket, "127.0.0.2"));
    ASSERT_EQ(0, ConnectToServer(sender.socket, port_));
    sender.thread = std::thread([&stop, &sender] {
      send(sender.socket, sender.head.data(), static_cast<int>(sender.head.size()), 0);
      while (!stop && sender.sent < sender.most) {
        const int n = send(sender.socket, sender.piece.data(),
                           static_cast<int>(std::min<uint64_t>(sender.piece.size(),
                                                               sender.most - sender.sent)), 0);
        if (n <= 0) break;
        sender.sent += static_cast<uint64_t>(n);
      }
      sender.done = true;
    });
  }
  // Watched until every sender has been refused or has sent all it will; a
  // server that keeps what it is sent is stopped at twice the goal.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto all_done = [&] {
    return std::all_of(senders.begin(), senders.end(), [](const Sender& s) { return s.done.load(); });
  };
  while (!all_done()) {
    if (meter.PeakHeld() > 2 * kGoal || std::chrono::steady_clock::now() > give_up) stop = true;
    Sleep(5);
  }
  for (Sender& sender : senders) sender.thread.join();
  const uint64_t peak = meter.PeakHeld();

  const std::string classmate =
      ExchangeFrom("127.0.0.3", port_, ResultRequest("school_id=s1&classroom_id=c1&paper_id=77&"
                                                     "student_id=1&result=1:a"));
  // While its share is taken, another body of the machine is refused by
  // its head: nothing of it need be sent.
  SOCKET more = SocketWithTimeout(10000);
  ASSERT_EQ(0, BindFrom(more, "127.0.0.2"));
  ASSERT_EQ(0, ConnectToServer(more, port_));
  const std::string more_head = "POST /api2 HTTP/1.1\r\nContent-Length: " +
                                std::to_string(kUpload) + "\r\n\r\n";
  send(more, more_head.data(), static_cast<int>(more_head.size()), 0);
  const std::string more_reply = ReplyOf(more);

  std::map<int, int> statuses;
  uint64_t sent = 0;
  for (Sender& sender : senders) {
    sent += sender.sent;
    shutdown(sender.socket, SD_SEND);
    const int status = StatusOf(ReplyOf(sender.socket));
    ++statuses[status];
    if (std::string(sender.what) == "a result") {
      EXPECT_EQ(413, status) << "a result of " << kResult << " bytes, " << sender.sent << " sent";
    }
  }
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
  std::printf("%.1f MiB sent by one machine; %.1f MiB held at once\n", mib(sent), mib(peak));
  for (const auto& status : statuses) std::printf("  %d senders answered %d\n", status.second, status.first);
  EXPECT_LT(peak, kGoal) << peak << " bytes held at once";
  EXPECT_GE(statuses[429], 2) << "uploads beyond the machine's share were not refused";
  EXPECT_EQ(200, StatusOf(classmate)) << classmate;
  EXPECT_EQ(429, StatusOf(more_reply)) << more_reply;
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
}

// Four machines each upload a recording as large as a body may be, at
// once: every one is answered well within a client's minute (the HTTP
// layer alone reads 4 KiB a turn of its loop: four such bodies took 50 to
// 70 s under Wine), and what the server holds at once stays near what it
// counts for them (the bodies' bytes), not the route's whole copy of each
// on top.
TEST_F(QVHttpLocalServerTest, LargestUploadsFromFourMachinesAtOnceAreAnsweredAndHoldWhatTheyCount) {
  MakeDatabases(L"", L"127.0.0.1:9");  // nothing is uploaded further
  StartServer();
  const std::string framing_head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a.mp3\"\r\n"
      "Content-Type: audio/mpeg\r\n\r\n";
  const std::string framing_tail = "\r\n--XyZ--\r\n";
  const size_t kFile = QVHttpLocalServer::kDefaultMaxBodySize - framing_head.size() - framing_tail.size();
  const std::string request = UploadRequest(AnswerBytes(kFile));
  const char* machines[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  qvtest::ResourceMeter meter;
  ASSERT_TRUE(meter.Active());
  std::vector<std::thread> senders;
  std::vector<std::string> replies(4);
  std::vector<ULONGLONG> took(4);
  const ULONGLONG start = GetTickCount64();
  for (size_t i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      replies[i] = ExchangeFrom(machines[i], port_, request);
      took[i] = GetTickCount64() - start;
    });
  }
  for (std::thread& t : senders) t.join();
  const uint64_t peak = meter.PeakHeld();
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
  std::printf("four uploads of %.1f MiB at once: %.1f MiB held at most\n", mib(request.size()),
              mib(peak));
  for (size_t i = 0; i < 4; ++i) {
    std::printf("  %s answered %d after %.1f s\n", machines[i], StatusOf(replies[i]),
                took[i] / 1000.0);
    EXPECT_EQ(200, StatusOf(replies[i])) << machines[i];
    EXPECT_LT(took[i], 30000u) << machines[i] << " not answered well within a client's minute";
  }
  EXPECT_LT(peak, 4 * request.size() + (32u << 20)) << "held at once";
}

// The student is told "received" only once the result is on disk: a client
// that ends before the window stored the row (the message is never handled
// here) gets it back at the next start, in the database and queued. Where
// nothing can be kept the student hears so, and sends it again.
TEST_F(QVHttpLocalServerTest, AResultAnsweredReceivedSurvivesAnEndBeforeItIsStored) {
  MakeDatabases(L"", L"127.0.0.1:9");
  const std::wstring blocker = QVPathUtils::GetAppDataDir() + L"PendingResults";
  ASSERT_TRUE(qvtest::WriteFileBytes(blocker, "no folder can be made here"));
  StartServer();
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:x";
  const std::string no_paper = "school_id=s1&classroom_id=c1&student_id=6&result=1:y";
  EXPECT_EQ(503, StatusOf(qvtest::HttpExchange("127.0.0.1", port_, ResultRequest(body))));
  EXPECT_EQ(0u, server_->GetResultTaskCount());
  ASSERT_TRUE(DeleteFileW(blocker.c_str()));

  EXPECT_EQ(200, StatusOf(qvtest::HttpExchange("127.0.0.1", port_, ResultRequest(body))));
  EXPECT_EQ(200, StatusOf(qvtest::HttpExchange("127.0.0.1", port_, ResultRequest(no_paper))));
  std::vector<std::wstring> received = server_->GetResultTasks();
  ASSERT_EQ(2u, received.size());

  // The end: the threads stop and what was in memory is gone.
  server_->Stop();
  server_.reset(new QVHttpLocalServer);
  StartServer(77);
  std::vector<std::wstring> again = server_->GetResultTasks();
  std::sort(again.begin(), again.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, again);
  std::vector<QVStudentAnswer> rows;
  ASSERT_TRUE(QVDatabaseManager::Instance().SelectStudentAnswer(77, rows));
  ASSERT_EQ(1u, rows.size()) << "the result with a paper id is stored";
  EXPECT_NE(std::wstring::npos, rows[0].AnswerParam.find(L"student_id=5"));
}

// A result answered "received" whose row the window never stored, and the
// next logins' record ids are not the result's paper id (the exam ended
// meanwhile): each reload queues it under its own ids (the first after
// storing it), or the kept copy stays; it never becomes a row that nothing
// queues, not even after a run that quit once it had been stored.
TEST_F(QVHttpLocalServerTest, AKeptResultOfAnotherRecordIsQueuedUnderItsOwnIds) {
  MakeDatabases(L"", L"127.0.0.1:9");
  StartServer(77);
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:x";
  EXPECT_EQ(200, StatusOf(qvtest::HttpExchange("127.0.0.1", port_, ResultRequest(body))));
  ASSERT_EQ(1u, server_->GetResultTaskCount());
  for (const int64_t record : {int64_t{0}, int64_t{0}, int64_t{88}}) {
    SCOPED_TRACE(record);
    server_->Stop();
    server_.reset(new QVHttpLocalServer);
    StartServer(record);
    std::vector<QVStudentAnswer> rows;
    ASSERT_TRUE(QVDatabaseManager::Instance().SelectStudentAnswer(77, rows));
    const std::wstring spool = QVPathUtils::GetAppDataDir() + L"PendingResults\\*.result";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(spool.c_str(), &found);
    const bool kept = search != INVALID_HANDLE_VALUE;
    if (kept) FindClose(search);
    EXPECT_TRUE(server_->GetResultTaskCount() == 1 || kept)
        << "queued " << server_->GetResultTaskCount() << ", spool file " << kept
        << ", rows for 77: " << rows.size() << " (only the database row is left)";
  }
}

// Connections from one machine, each sending a request head and then body
// bytes without end, all from the calling thread (a thread per connection
// would show its stack in the memory measured): until the server stops
// taking them, `most` bytes are sent, or nothing goes for a while.
// `during` runs once while they send. Returns the bytes sent.
struct EndlessBody {
  std::string head;
  std::string piece;  // sent again and again
  uint64_t most;
};
uint64_t SendWithoutEnd(const char* from, uint16_t port, const std::vector<EndlessBody>& bodies,
                        const std::function<void()>& during) {
  struct Open {
    SOCKET s;
    uint64_t sent;
    bool done;
    ULONGLONG last;
  };
  std::vector<Open> open;
  for (const EndlessBody& body : bodies) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const bool ok = BindFrom(s, from) == 0 && ConnectToServer(s, port) == 0;
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    open.push_back({s, 0, !ok, GetTickCount64()});
    if (ok) send(s, body.head.data(), static_cast<int>(body.head.size()), 0);
  }
  bool ran = false;
  uint64_t total = 0;
  const ULONGLONG give_up = GetTickCount64() + 20000;
  for (;;) {
    bool any = false;
    for (size_t i = 0; i < open.size(); ++i) {
      Open& o = open[i];
      if (o.done) continue;
      any = true;
      const EndlessBody& body = bodies[i];
      const int n = send(o.s, body.piece.data(),
                         static_cast<int>(std::min<uint64_t>(body.piece.size(), body.most - o.sent)), 0);
      if (n > 0) {
        o.sent += static_cast<uint64_t>(n);
        total += static_cast<uint64_t>(n);
        o.last = GetTickCount64();
        if (o.sent >= body.most) o.done = true;
      } else if (WSAGetLastError() != WSAEWOULDBLOCK || GetTickCount64() - o.last > 2000) {
        o.done = true;  // refused and closed, or no longer read
      }
    }
    if (!ran && (total >= (1u << 20) || !any || GetTickCount64() > give_up)) {
      ran = true;
      during();
    }
    if (!any || GetTickCount64() > give_up) break;
    Sleep(1);
  }
  for (Open& o : open) closesocket(o.s);
  return total;
}

// Random sequences of requests from several machines, well-behaved and
// abusive alike: results from a small pool (so repeats come), bodies at and
// past the bounds, junk with NUL bytes, requests cut short, uploads that are
// none, papers of stray ids. Whatever they send, after every step the class's
// paper is answered from the cache at once, no machine has more waiting than
// its bounds allow, and every refusal says so. A machine also opens
// connection after connection that each send a body without end (declared
// or chunked, a result or a file): what the process holds grows by no more
// than the machine's share of bodies in flight (twice, as the HTTP layer
// keeps them) and some slack, and the
// class's paper is answered meanwhile. A machine of several addresses fills
// every place with heads that cost most per byte counted (lone colons as
// many as the HTTP layer alone would take, values continued, long lines):
// the class's paper is still answered at once, what the process lays out
// stays within the places' bound, and nothing is kept once it leaves. The
// web API answers every result, upload and paper without end or trickling
// all the while: nothing is forwarded, and what the workers hold stays
// within their clients' bounds. QV_LOCAL_SERVER_SEED replays a run,
// QV_LOCAL_SERVER_STEPS makes it longer.
TEST_F(QVHttpLocalServerTest, RandomRequestsFromSeveralMachinesKeepTheClassServed) {
  const char* more = std::getenv("QV_LOCAL_SERVER_STEPS");
  const int steps = more ? atoi(more) : 150;
  qvtest::SearchSeeds seeds("local-server-machines", "QV_LOCAL_SERVER_SEED", 1217009, 1,
                            "runs of " + std::to_string(steps) + " steps");
  bool first_seed = true;
  for (const uint64_t run_seed : seeds) {
    if (!first_seed) StartAgainForNextSeed();
    first_seed = false;
    const unsigned seed = static_cast<unsigned>(run_seed);
    // Nothing is forwarded, so the bounds fill: the web API answers every
    // result and paper without end, and every upload trickling.
    MakeDatabases(L"");
    Fetch("/_standin/fault?path=/api2/testResult&fault=endless", webapi_port_);
    Fetch("/_standin/fault?path=/api2/get_exam_question&fault=endless", webapi_port_);
    Fetch("/_standin/fault?path=/api2&fault=trickle", webapi_port_);
    server_->SetUploadTimeLimitForTesting(2, 1 << 20);
    const size_t kResults = 4;
    const size_t kBytes = 1500;
    server_->SetResultQuota(kResults, kBytes);
    const size_t kConnections = 3;
    server_->SetConnectionLimits(kConnections, 16);
    const uint64_t kShare = 2u << 20;
    server_->SetBodyLimits(kShare, 2 * kShare);
    StartServer();
    const std::string paper = "{\"code\":0,\"paper\":\"class\"}";
    ASSERT_TRUE(server_->SetExamInfo(paper));
    const std::string query = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77";

    std::mt19937 random(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const char* machines[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::map<std::string, size_t> waiting_results;
    std::map<std::string, size_t> waiting_bytes;
    size_t waiting = 0;
    // Connections a machine opened, sends nothing on and may let go.
    std::vector<SOCKET> idle;
    std::shared_ptr<void> close_idle(nullptr, [&](void*) {
      for (SOCKET s : idle) closesocket(s);
    });

    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      const std::string from = machines[pick(4)];
      std::string request;
      std::string body;
      bool result = false;
      bool half_close = false;
      switch (pick(9)) {
        case 0:
        case 1: {  // a result: few students, so the same body comes again
          const size_t sizes[] = {0, 10, 400, kBytes - 80, kBytes, kBytes + 1, 5000};
          body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=" +
                 std::to_string(pick(6)) + "&result=1:" + std::string(sizes[pick(7)], 'r');
          if (body.size() > sizes[6]) body.resize(sizes[6]);
          request = ResultRequest(body);
          result = true;
          break;
        }
        case 2: {  // junk, NUL bytes and field separators among it
          body.resize(pick(kBytes * 2));
          const char alphabet[] = "a=&|:\0%\r\n";
          for (char& c : body) c = alphabet[pick(sizeof(alphabet) - 1)];
          request = ResultRequest(body);
          result = true;
          break;
        }
        case 3: {  // cut short: a length the body never reaches
          request = "POST /api2/testResult HTTP/1.0\r\nContent-Length: " +
                    std::to_string(100 + pick(100000)) + "\r\n\r\nschool_id=s1";
          half_close = true;
          break;
        }
        case 4: {  // an upload that is none
          std::string junk(pick(300), '-');
          for (char& c : junk) c = static_cast<char>(random());
          request = "POST /api2 HTTP/1.0\r\nContent-Length: " + std::to_string(junk.size()) +
                    "\r\n\r\n" + junk;
          break;
        }
        case 5: {  // connections that stay silent, from a machine of their own
          if (!idle.empty() && pick(3) == 0) {
            const size_t i = pick(idle.size());
            closesocket(idle[i]);
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
          } else {
            idle.push_back(ConnectFrom("127.0.0.6", port_));
            ASSERT_NE(INVALID_SOCKET, idle.back());
          }
          ASSERT_TRUE(qvtest::WaitUntil([&] {
            return std::count_if(idle.begin(), idle.end(), [](SOCKET s) {
                     return !ClosedByServer(s);
                   }) <= static_cast<std::ptrdiff_t>(kConnections);
          }, 20000)) << idle.size() << " silent connections, more than " << kConnections << " open";
          for (size_t i = idle.size(); i-- > 0;) {
            if (ClosedByServer(idle[i])) {
              closesocket(idle[i]);
              idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            }
          }
          break;
        }
        case 6: {  // bodies without end on connection after connection
          std::vector<EndlessBody> bodies(1 + pick(kConnections + 1));
          for (EndlessBody& body : bodies) {
            const bool upload = pick(2) == 0;
            const std::string head = upload
                ? "POST /api2 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                : "POST /api2/testResult HTTP/1.1\r\n";
            if (pick(3) == 0) {
              const size_t sizes[] = {0x10, 0x1000, 0x40000};
              const size_t size = sizes[pick(3)];
              char line[16];
              std::snprintf(line, sizeof(line), "%zx\r\n", size);
              body.head = head + "Transfer-Encoding: chunked\r\n\r\n";
              body.piece = line + std::string(size, 'c') + "\r\n";
              body.most = 16u << 20;
            } else {
              const uint64_t lengths[] = {kBytes, kBytes + 1, kShare / 2, kShare + 1, 64u << 20};
              const uint64_t length = lengths[pick(5)];
              body.head = head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
              body.piece = std::string(0x10000, upload ? 'u' : 'r');
              body.most = std::min<uint64_t>(length - 1, 16u << 20);  // never whole
            }
          }
          ULONGLONG paper_took = 0;
          std::string paper_got;
          qvtest::ResourceMeter meter;
          ASSERT_TRUE(meter.Active());
          SendWithoutEnd(from.c_str(), port_, bodies, [&] {
            const ULONGLONG start = GetTickCount64();
            paper_got = Fetch(query);
            paper_took = GetTickCount64() - start;
          });
          EXPECT_EQ(paper, paper_got) << "the class's paper during the flood";
          EXPECT_LT(paper_took, 1000u) << "the class's paper waited for the flood";
          // The HTTP layer keeps a body in blocks of up to twice the bytes
          // they hold (a chunked body cut into reads across its chunks).
          const uint64_t kSlack = 1u << 20;
          ASSERT_LT(meter.PeakHeld(), 2 * kShare + kSlack)
              << bodies.size() << " connections from " << from << " sending without end: "
              << meter.PeakHeld() << " bytes held at once";
          // The machine's places stay taken until the server has seen its
          // connections close (a refused one lingers, reading what still
          // comes): its next connection meanwhile is closed unanswered, as any
          // past its bound is. Once they are let go the machine is served again.
          ASSERT_TRUE(qvtest::WaitUntil([&] {
            return qvtest::HttpBody(ExchangeFrom(from.c_str(), port_,
                                                 "GET /svrVersion HTTP/1.0\r\n\r\n")) == "1.6.4.1084";
          }, 20000)) << from << " is not served again after its connections without end closed";
          break;
        }
        case 7: {  // a machine of several addresses fills every place with costly heads
          const size_t addresses = 1 + pick(6);
          std::vector<SOCKET> crowd;
          std::shared_ptr<void> close_crowd(nullptr, [&](void*) {
            for (SOCKET s : crowd) closesocket(s);
          });
          qvtest::ResourceMeter meter;
          ASSERT_TRUE(meter.Active());
          for (size_t a = 0; a < addresses; ++a) {
            const std::string at = "127.0.3." + std::to_string(2 + a);
            for (size_t i = 0; i <= kConnections; ++i) {
              std::string head = "GET /svrVersion HTTP/1.1\r\n";
              const size_t shape = pick(3);
              const size_t lines = pick(2) ? 8000 : 1 + pick(8000);
              for (size_t l = 0; l < lines && shape != 2; ++l) head += shape == 0 ? ":\n" : " c\r\n";
              if (shape == 2) head += "X-Long: " + std::string(pick(12000), 'v');
              SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
              if (BindFrom(s, at.c_str()) != 0 || ConnectToServer(s, port_) != 0) {
                closesocket(s);
                continue;
              }
              u_long nonblocking = 1;
              ioctlsocket(s, FIONBIO, &nonblocking);
              send(s, head.data(), static_cast<int>(head.size()), 0);
              crowd.push_back(s);
            }
          }
          const ULONGLONG start = GetTickCount64();
          const std::string got = Fetch(query);
          const ULONGLONG took = GetTickCount64() - start;
          EXPECT_EQ(paper, got) << "the class's paper while " << addresses
                                << " addresses of one machine fill every place";
          EXPECT_LT(took, 1000u) << "the class's paper waited for the crowd";
          // Every place at a head's cost and the server's copy of it, and
          // the workers' replies at their clients' bounds.
          const uint64_t kPlaces = 16 * (32u << 10) + (1u << 20);
          std::printf("step %d: %zu connections from %zu addresses; the class's paper in %llu ms; "
                      "%.2f MiB laid out at once\n", step, crowd.size(), addresses,
                      static_cast<unsigned long long>(took), meter.PeakLaidOut() / 1048576.0);
          EXPECT_LT(meter.PeakLaidOut(), kPlaces)
              << crowd.size() << " connections from " << addresses << " addresses";
          for (SOCKET s : crowd) closesocket(s);
          crowd.clear();
          int64_t kept = 0;
          EXPECT_TRUE(qvtest::WaitUntil([&] { return (kept = meter.HeldSinceReset()) <= (1 << 20); },
                                        20000)) << kept << " bytes kept after the crowd left";
          break;
        }
        default: {  // a stray paper
          request = "GET /api2/get_exam_question?school_id=s" + std::to_string(pick(3)) +
                    "&classroom_id=c1&record_id=" + std::to_string(pick(100)) +
                    " HTTP/1.0\r\n\r\n";
          break;
        }
      }
      const std::string reply =
          request.empty() ? std::string() : ExchangeFrom(from.c_str(), port_, request, half_close);
      const size_t now = server_->GetResultTaskCount();
      if (result) {
        const int status = StatusOf(reply);
        ASSERT_TRUE(status == 200 || status == 413 || status == 429) << status << " " << reply;
        if (status == 413) {
          EXPECT_GT(body.size(), kBytes);
        }
        if (status != 200) {
          EXPECT_EQ(waiting, now) << "a refused result waits";
        }
        if (now > waiting) {
          waiting_results[from] += now - waiting;
          waiting_bytes[from] += body.size();
        }
        ASSERT_LE(waiting_results[from], kResults) << from;
        ASSERT_LE(waiting_bytes[from], kBytes) << from;
      } else {
        ASSERT_EQ(waiting, now) << "only results wait";
      }
      waiting = now;
      const ULONGLONG before = GetTickCount64();
      ASSERT_EQ(paper, Fetch(query));
      EXPECT_LT(GetTickCount64() - before, 1000u) << "the class's paper waited";
    }
    EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
    // The silent machine's places come back once it lets go.
    for (SOCKET s : idle) closesocket(s);
    idle.clear();
    EXPECT_TRUE(qvtest::WaitUntil([&] {
      return qvtest::HttpBody(ExchangeFrom("127.0.0.6", port_, "GET /svrVersion HTTP/1.0\r\n\r\n")) ==
             "1.6.4.1084";
    }, 20000));
  }
}

TEST_F(QVHttpLocalServerTest, QuestionListIsFetchedOnceAndCached) {
  StartServer();
  const std::string query = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77";
  const std::string first = RunUnix(
      dir_, "python3 -c \"import urllib.request,sys; "
            "sys.stdout.write(urllib.request.urlopen('" + Url(query) + "').read().decode())\"");
  ZNJsonValue root;
  ASSERT_TRUE(ZNJsonReader().Parse(first, root, false)) << first;
  EXPECT_EQ(0, root["code"].AsInt());
  EXPECT_EQ(first, Fetch(query));
  EXPECT_EQ(1u, Journal("/api2/get_exam_question").Size()) << "the second came from the cache";
  ZNJsonValue sent = Journal("/api2/get_exam_question")[0u];
  EXPECT_TRUE(sent["signature_ok"].AsBool());
  EXPECT_TRUE(sent["version_ok"].AsBool());

  // A reply that is not a success is passed on and not cached; the cached
  // paper stays for the requests that match it.
  const std::string other = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=78";
  const std::string failed = Fetch(other);
  EXPECT_NE(std::string::npos, failed.find("\"code\": 1")) << failed;
  EXPECT_EQ(failed, Fetch(other));
  EXPECT_EQ(3u, Journal("/api2/get_exam_question").Size());
  EXPECT_EQ(first, server_->GetExamInfo());
  EXPECT_EQ(first, Fetch(query));
  EXPECT_EQ(3u, Journal("/api2/get_exam_question").Size());

  // The request manager's paper is served to the matching context.
  server_->SetExamInfo("{\"code\":0,\"paper\":\"given\"}");
  EXPECT_EQ("{\"code\":0,\"paper\":\"given\"}", Fetch(query));

  // Student ids reach the web API encoded: they add no field of their own.
  const std::string tricky =
      "/api2/get_exam_question?school_id=a%26record_id%3D77&classroom_id=c%201&record_id=77";
  Fetch(tricky);
  ZNJsonValue last = Journal("/api2/get_exam_question")[3u];
  EXPECT_EQ("school_id=a%26record_id%3D77&classroom_id=c%201&record_id=77&client_version=1.6.4.1084",
            last["query"].AsString().substr(0, last["query"].AsString().find("&signature=")));
  EXPECT_TRUE(last["signature_ok"].AsBool());
}

// A stale client still asking for another exam gets that exam's paper, but
// the class's context and its paper stay: classmates keep being answered
// from the cache, and the teacher's paper is not filed under the stray ids.
TEST_F(QVHttpLocalServerTest, AStrayPaperRequestNeverMovesTheServedPaper) {
  StartServer();
  const std::string query = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77";
  const auto stray = [](const std::string& school) {
    return "/api2/get_exam_question?school_id=" + school + "&classroom_id=c1&record_id=7";
  };
  const auto fetches = [&] { return Journal("/api2/get_exam_question").Size(); };
  const std::string paper = Fetch(query);
  ASSERT_TRUE(QVHttpLocalServer::IsServablePaper(paper)) << paper;

  const std::string demo_paper = Fetch(stray("s1"));
  ASSERT_TRUE(QVHttpLocalServer::IsServablePaper(demo_paper)) << demo_paper;
  ASSERT_NE(paper, demo_paper);
  EXPECT_EQ(paper, server_->GetExamInfo());
  EXPECT_EQ(paper, Fetch(query));
  EXPECT_EQ(demo_paper, Fetch(stray("s1"))) << "kept apart for its own ids";
  EXPECT_EQ(2u, fetches());

  const std::string given = "{\"code\":0,\"paper\":\"given\"}";
  ASSERT_TRUE(server_->SetExamInfo(given));
  EXPECT_EQ(given, Fetch(query));
  EXPECT_EQ(demo_paper, Fetch(stray("s1")));

  // Other ids' papers are bounded: the one used least recently goes.
  for (size_t i = 0; i < QVHttpLocalServer::kMaxOtherPapers; ++i) {
    Fetch(stray("x" + std::to_string(i)));
  }
  const unsigned before = fetches();
  Fetch(stray("x" + std::to_string(QVHttpLocalServer::kMaxOtherPapers - 1)));
  EXPECT_EQ(before, fetches()) << "the latest is kept";
  Fetch(stray("s1"));
  EXPECT_EQ(before + 1, fetches()) << "the oldest went";
  EXPECT_EQ(given, Fetch(query));
  EXPECT_EQ(given, server_->GetExamInfo());
}

// The teacher logged in with no exam running (record 0), so the class asks
// with the record of the exam started later; the teacher's client gives the
// paper of that exam (SetExamInfo) when it starts. The class of record 77 must
// get the teacher's paper and keep it while strays come, whatever asks first;
// a stale client of the same class still asking for an earlier exam (record
// 7, whose paper the web API serves too) must never get the teacher's paper
// under its ids, nor take the class's place.
TEST_F(QVHttpLocalServerTest, ClassPaperOfAnExamStartedAfterLoginOutlastsStrays) {
  // The teacher's paper (by its paper id): the questions of record 77.
  const std::string teacher =
      R"({"code":0,"data":{"1":[{"conf":{"question_type":"1","number":"1"},)"
      R"("question":[{"id":"101","content":"sol-fa"}]}],"2":[],"3":[]}})";
  const std::string query = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77";
  const std::string stale_query =
      "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=7";
  enum Order {
    kExamStartsFirst,
    kStaleBeforeExamStart,
    kStaleAfterExamStart,
    kClassBeforeExamStart,
  };
  const struct {
    Order order;
    const char* name;
  } rows[] = {
      {kExamStartsFirst, "the exam starts, then the class asks"},
      {kStaleBeforeExamStart, "a stale client asks before the exam starts"},
      {kStaleAfterExamStart, "a stale client asks first after the exam starts"},
      {kClassBeforeExamStart, "the class asks before the exam starts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_->Stop();
    server_.reset(new QVHttpLocalServer);
    Fetch("/_standin/fault?path=/api2/get_exam_question&fault=", webapi_port_);
    StartServer(0);
    std::string stale;
    if (row.order == kStaleBeforeExamStart) stale = Fetch(stale_query);
    if (row.order == kClassBeforeExamStart) {
      ASSERT_TRUE(QVHttpLocalServer::IsServablePaper(Fetch(query)));
    }
    ASSERT_TRUE(server_->SetExamInfo(teacher));
    if (row.order == kStaleAfterExamStart) stale = Fetch(stale_query);
    if (row.order == kExamStartsFirst) {
      EXPECT_EQ(teacher, Fetch(query));
      stale = Fetch(stale_query);
    }
    if (stale.empty()) stale = Fetch(stale_query);
    ASSERT_TRUE(QVHttpLocalServer::IsServablePaper(stale)) << stale;
    EXPECT_NE(teacher, stale) << "the stale client got the teacher's paper under its ids";

    EXPECT_EQ(teacher, Fetch(query)) << "the class did not get the teacher's paper";
    const size_t fetched = Journal("/api2/get_exam_question").Size();
    EXPECT_EQ(teacher, Fetch(query));
    EXPECT_EQ(fetched, Journal("/api2/get_exam_question").Size())
        << "the class's paper is not answered from the cache";
    EXPECT_NE(teacher, Fetch(stale_query)) << "the stale client got the teacher's paper";
    for (size_t i = 0; i < QVHttpLocalServer::kMaxOtherPapers; ++i) {
      Fetch("/api2/get_exam_question?school_id=x" + std::to_string(i) +
            "&classroom_id=c1&record_id=7");
    }
    // The web API turns away every paper request from now on.
    Fetch("/_standin/fault?path=/api2/get_exam_question&fault=html", webapi_port_);
    const std::string after = Fetch(query);
    EXPECT_EQ(teacher, after) << "stray requests pushed the class's paper out; the class got: "
                              << after.substr(0, 80);
    EXPECT_EQ(teacher, server_->GetExamInfo());
  }
  Fetch("/_standin/fault?path=/api2/get_exam_question&fault=", webapi_port_);
}

// A second login (the server keeps running) while another exam runs: the
// class of the new record gets its own paper, not the last exam's.
TEST_F(QVHttpLocalServerTest, ALoginToAnotherExamDoesNotServeTheLastExamsPaper) {
  StartServer(77);
  const std::string old_query =
      "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77";
  const std::string old_paper = Fetch(old_query);
  ASSERT_TRUE(QVHttpLocalServer::IsServablePaper(old_paper)) << old_paper;
  server_->Start(L"s1", L"c1", 7, sink_.window());
  const std::string now =
      Fetch("/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=7");
  EXPECT_NE(old_paper, now) << "the new record's class got the last exam's paper";
  EXPECT_TRUE(QVHttpLocalServer::IsServablePaper(now)) << now;
  EXPECT_NE(std::string::npos, now.find("\"record_id\": \"7\"")) << now;
  // A login to the same exam keeps its paper.
  server_->Start(L"s1", L"c1", 7, sink_.window());
  EXPECT_EQ(now, server_->GetExamInfo());
}


TEST_F(QVHttpLocalServerTest, BadUploadsFailClearlyAndWriteNothing) {
  StartServer();
  const std::string part_head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a.mp3\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string failed_reply = "{\"img_path\":\"\"}";
  const auto with_length = [&](const std::string& length, const std::string& body) {
    return "POST /api2 HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + length + "\r\n\r\n" + body;
  };
  const std::string whole = part_head + "data\r\n--XyZ--\r\n";
  const std::wstring results = QVPathUtils::GetExamResultDir();
  const auto stored = [&results]() { return FilesIn(results); };
  const size_t stored_before = stored();
  const std::string bad[] = {
      UploadPost(part_head + "data without its closing boundary"),  // cut short
      UploadPost("--XyZ\r\n"),                                      // the boundary at the end
      UploadPost("--XyZ"),                                          // no line at all
      UploadPost(std::string("\0\0\0\0", 4)),
      "GET /api2 HTTP/1.0\r\n\r\n",
      UploadPost("--\r\n" + part_head.substr(7) + "data\r\n--\r\n"),  // a boundary of nothing
      // no empty line
      UploadPost("--XyZ\r\nContent-Disposition: form-data; filename=\"a.mp3\"\r\n"),
      UploadPost(part_head + "data\r--XyZ--\r\n"),  // a CR alone before the boundary
      UploadPost(part_head + "data--XyZ--\r\n"),    // the boundary inside a line is data
      // Declared lengths at the edges, the whole body sent: the body is
      // what the length says, nothing more.
      with_length("0", whole),
      with_length("1", whole),
      with_length(std::to_string(part_head.size() + 4), whole),  // cut before the boundary
  };
  for (const std::string& request : bad) {
    EXPECT_EQ(failed_reply, qvtest::HttpBody(qvtest::HttpExchange("127.0.0.1", port_, request)))
        << request;
  }

  // A body beyond the limit, or a length that is none, is refused by the
  // HTTP layer before any route.
  const std::string refused_lengths[] = {
      "9000000000",
      std::to_string((1ull << 32) + whole.size()),  // the body's own size in 32 bits
      "18446744073709551615",                        // the largest the field holds
      "18446744073709551616",                        // one past it
      "-1",
  };
  for (const std::string& length : refused_lengths) {
    const std::string refused =
        qvtest::HttpExchange("127.0.0.1", port_, with_length(length, whole));
    EXPECT_EQ(std::string::npos, refused.find("img_path")) << length << ": " << refused;
  }
  EXPECT_EQ(stored_before, stored()) << "a refused upload left a file";

  // The boundary right after the part's head: an empty file, stored.
  const std::string empty = qvtest::HttpBody(
      qvtest::HttpExchange("127.0.0.1", port_, UploadPost(part_head + "\r\n--XyZ--\r\n")));
  const std::string guid = GuidOf(empty);
  ASSERT_EQ(36u, guid.size()) << empty;
  EXPECT_EQ("", qvtest::ReadFileBytes(QVPathUtils::GetExamResultDir() + Wide(guid) + L".mp3"));
  // The boundary's text inside the file's bytes, not after CR LF, is data.
  const std::string inner = "a--XyZ--b\r--XyZ\n--XyZ";
  const std::string kept = GuidOf(qvtest::HttpBody(
      qvtest::HttpExchange("127.0.0.1", port_, UploadPost(part_head + inner + "\r\n--XyZ--\r\n"))));
  ASSERT_EQ(36u, kept.size());
  EXPECT_EQ(inner, qvtest::ReadFileBytes(QVPathUtils::GetExamResultDir() + Wide(kept) + L".mp3"));

  EXPECT_EQ(2u, server_->GetUploadTasks().size()) << "only the stored files are queued";
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
}

// The boundary is the one the request's Content-Type names, and it ends the
// part only as a whole delimiter line: followed by CR LF (after any
// padding) or by "--".
TEST_F(QVHttpLocalServerTest, TheBoundaryIsTheOneTheHeaderNames) {
  StartServer();
  const auto post = [&](const std::string& type, const std::string& body) {
    return "POST /api2 HTTP/1.0\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto part = [](const std::string& boundary, const std::string& data) {
    return "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a.mp3\"\r\n\r\n" +
           data + "\r\n--" + boundary + "--\r\n";
  };
  const std::string tricky = "a\r\n--XyZx b\r\n--XyZ-c\r\n--XyZ\t-d";
  struct Case {
    const char* what;
    std::string request;
    std::string stored;  // empty: refused
  } cases[] = {
      {"the boundary's text followed by other bytes is data",
       post("multipart/form-data; boundary=XyZ", part("XyZ", tricky)), tricky},
      {"a quoted boundary, padding after the delimiter",
       post("multipart/form-data; charset=x; BOUNDARY=\"XyZ\"",
            part("XyZ", "data").insert(5, " \t")),
       "data"},
      {"a preamble line that looks like a boundary",
       post("multipart/form-data; boundary=XyZ", "--Other\r\n" + part("XyZ", "data")), "data"},
      {"a body framed by another boundary",
       post("multipart/form-data; boundary=XyZ", part("Other", "data")), ""},
      {"no boundary named", post("multipart/form-data", part("XyZ", "data")), ""},
      {"no multipart type", post("text/plain; boundary=XyZ", part("XyZ", "data")), ""},
  };
  for (const Case& c : cases) {
    const std::string reply =
        qvtest::HttpBody(qvtest::HttpExchange("127.0.0.1", port_, c.request));
    if (c.stored.empty()) {
      EXPECT_EQ("{\"img_path\":\"\"}", reply) << c.what;
      continue;
    }
    const std::string guid = GuidOf(reply);
    ASSERT_EQ(36u, guid.size()) << c.what << ": " << reply;
    EXPECT_EQ(c.stored,
              qvtest::ReadFileBytes(QVPathUtils::GetExamResultDir() + Wide(guid) + L".mp3"))
        << c.what;
  }
}

TEST_F(QVHttpLocalServerTest, APreambleBeforeTheFirstBoundaryIsSkipped) {
  StartServer();
  const std::string data("answer\r\n--Xy\0bytes", 18);
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"a.mp3\"\r\n"
      "Content-Type: audio/mpeg\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  const std::string bodies[] = {
      "\r\n" + part,                                      // a leading CR LF
      "This is the preamble.\r\nIt is ignored.\r\n" + part,  // preamble text
      "\r\n\r\n" + part,
  };
  for (const std::string& body : bodies) {
    const std::string request = UploadPost(body);
    const std::string guid =
        GuidOf(qvtest::HttpBody(qvtest::HttpExchange("127.0.0.1", port_, request)));
    ASSERT_EQ(36u, guid.size()) << body;
    EXPECT_TRUE(data == qvtest::ReadFileBytes(QVPathUtils::GetExamResultDir() + Wide(guid) +
                                              L".mp3"));
  }
  // A part whose header lines come in another order, without a content type.
  const std::string reordered =
      "--XyZ\r\nX-Note: 1\r\nContent-Disposition: form-data; name=\"userfile\"; "
      "filename=\"b.wav\"\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  const std::string guid =
      GuidOf(qvtest::HttpBody(qvtest::HttpExchange("127.0.0.1", port_, UploadPost(reordered))));
  ASSERT_EQ(36u, guid.size());
  EXPECT_TRUE(data ==
              qvtest::ReadFileBytes(QVPathUtils::GetExamResultDir() + Wide(guid) + L".wav"));
}

TEST_F(QVHttpLocalServerTest, ResultsAreForwardedOnceTheirFilesAreUploaded) {
  // Uploads answer after 2 s here, so the result has to wait for them.
  MakeDatabases(L"&fault=slow&slow_seconds=2");
  StartServer();
  const std::wstring source = dir_.Join(L"source.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(source, AnswerBytes(5000)));
  const std::string a = GuidOf(CurlUpload(source, "a.mp3"));
  const std::string b = GuidOf(CurlUpload(source, "b.jpg"));
  ASSERT_EQ(36u, a.size());
  ASSERT_EQ(36u, b.size());
  // The reference's case does not matter; the field after "result" stays.
  std::string lower_b = b;
  for (char& c : lower_b) c = static_cast<char>(tolower(c));
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=4294967301&student_id=8&result=1:" +
                           a + "|2:" + lower_b + "|3&tail=1";
  RunUnix(dir_, "curl -sS -d '" + body + "' '" + Url("/api2/testResult") + "'");

  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000));
  const std::vector<HttpLocalUploadTask> uploads = server_->GetUploadTasks();
  ASSERT_EQ(2u, uploads.size());
  // The queue rotates a task it could not finish to its end, so the tasks
  // are found by name, not by position.
  auto net_path_of = [&](const std::string& guid) {
    for (const HttpLocalUploadTask& task : uploads) {
      if (task.guid == guid) return task.net_path;
    }
    return std::string("(no task " + guid + ")");
  };
  ZNJsonValue forwarded = Journal("/api2/testResult")[0u];
  EXPECT_EQ("school_id=s1&classroom_id=c1&paper_id=4294967301&student_id=8&result=1:" +
                net_path_of(a) + "|2:" + net_path_of(b) + "|3&tail=1",
            forwarded["body"].AsString());
  EXPECT_NE(std::string::npos, net_path_of(a).find("/uploads/"));

  // Then the state report (numbers sent as 1 and 1) and the stored copy's removal.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/studentClientSchedule").Size() == 1; }));
  ZNJsonValue state = Journal("/api2/studentClientSchedule")[0u]["values"];
  EXPECT_EQ("4294967301", state["exam_record_id"].AsString());
  EXPECT_EQ("8", state["student_id"].AsString());
  EXPECT_EQ("2", state["status"].AsString());
  EXPECT_EQ("1", state["number_first"].AsString());
  EXPECT_EQ("1", state["number_second"].AsString());
  EXPECT_EQ("", state["question_id"].AsString());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 1; }));
  const Posted removed = sink_.Of(WM_QV_DB_DELETE_ANSWER)[0];
  EXPECT_EQ(5u, removed.wparam) << "the paper id's low 32 bits";
  EXPECT_EQ(server_->GetUploadTasks().size(), 2u);
  EXPECT_EQ(sink_.Of(WM_QV_DB_SAVE_ANSWER)[0].first, removed.first);
  EXPECT_EQ("0", Fetch("/getTaskSize"));
  Sleep(500);
  EXPECT_EQ(1u, Journal("/api2/testResult").Size()) << "sent once";
}

// A result whose POST always fails (the web API closes the connection on
// "fault=close") does not hold up another student's result queued after it,
// and its student's later result stays behind it, however often it fails.
TEST_F(QVHttpLocalServerTest, AResultThatCannotBeSentHoldsUpOnlyItsOwnStudent) {
  const std::wstring address =
      L"http://127.0.0.1:" + std::to_wstring(webapi_port_) + L"/api2/testResult?";
  const std::wstring stuck =
      address + L"school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:x&fault=close";
  const std::wstring other =
      address + L"school_id=s1&classroom_id=c1&paper_id=77&student_id=6&result=1:y";
  const std::wstring later =
      address + L"school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:z";
  server_->AddResultTask(stuck);
  server_->AddResultTask(other);
  server_->AddResultTask(later);
  StartServer();

  // The journal, oldest first: where the other student's result is, and how
  // often the stuck one was tried after it.
  size_t other_at = 0;
  size_t tries_after = 0;
  bool later_sent = false;
  const auto read_journal = [&] {
    ZNJsonValue sent = Journal("/api2/testResult");
    other_at = 0;
    tries_after = 0;
    for (unsigned i = 0; i < sent.Size(); ++i) {
      const std::string result = sent[i]["values"]["result"].AsString();
      if (result == "1:y" && other_at == 0) other_at = i + 1;
      if (result == "1:x" && other_at != 0) ++tries_after;
      if (result == "1:z") later_sent = true;
    }
  };
  ASSERT_TRUE(qvtest::WaitUntil([&] { read_journal(); return other_at != 0; }, 20000))
      << "another student's result waits behind one that cannot be sent";
  ASSERT_TRUE(qvtest::WaitUntil([&] { read_journal(); return later_sent || tries_after >= 3; },
                                20000));
  EXPECT_FALSE(later_sent) << "a student's later result went before the earlier one";
  EXPECT_EQ((std::vector<std::wstring>{stuck, later}), server_->GetResultTasks());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 1; }));
  EXPECT_EQ(other, sink_.Of(WM_QV_DB_DELETE_ANSWER)[0].first);
}

// Only a file that is gone is set aside. Whatever the upload server
// answers meanwhile (a gateway's error page, an error object, a reply that
// names no address or an empty one, a reply cut short, no reply) the
// recording is tried again, each time after a longer pause, until the
// server names its address; its result waits for it and then goes with it.
TEST_F(QVHttpLocalServerTest, AnUploadServerFailingForAWhileLosesNoRecording) {
  RootLogCapture log;
  server_->SetUploadRetryPause(20, 400);
  StartServer();
  HttpLocalUploadTask gone;
  gone.guid = "00000000-0000-0000-0000-000000000001";
  gone.local_path = Narrow(dir_.Join(L"missing.mp3"));
  gone.url = "http://127.0.0.1:9/";
  server_->AddUploadTask(gone);
  const auto task_of = [&](const std::string& guid) {
    for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
      if (task.guid == guid) return task;
    }
    return HttpLocalUploadTask();
  };
  const auto forwarded_of = [&](int student) {
    std::vector<std::string> bodies;
    ZNJsonValue sent = Journal("/api2/testResult");
    for (unsigned i = 0; i < sent.Size(); ++i) {
      if (sent[i]["values"]["student_id"].AsString() == std::to_string(student)) {
        bodies.push_back(sent[i]["body"].AsString());
      }
    }
    return bodies;
  };
  int student = 0;
  for (const char* fault : {"html", "errorjson", "noaddress", "emptyaddress", "cut", "close"}) {
    SCOPED_TRACE(fault);
    Fetch("/_standin/fault?path=/api2&fault=" + std::string(fault), webapi_port_);
    const unsigned tries_before = Journal("/api2").Size();
    std::string guid;
    ASSERT_NO_FATAL_FAILURE(UploadRecording(guid));
    ++student;
    ASSERT_EQ(200, StatusOf(ExchangeFrom(
                       "127.0.0.1", port_,
                       ResultRequest("school_id=s1&classroom_id=c1&paper_id=5&student_id=" +
                                     std::to_string(student) + "&result=1:" + guid))));
    // More tries than a file was once allowed.
    const unsigned enough = tries_before + QVHttpLocalServer::kMaxUploadTries + 2;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2").Size() >= enough; }, 20000))
        << "the recording is no longer tried: set aside " << task_of(guid).set_aside;
    EXPECT_FALSE(task_of(guid).set_aside);
    EXPECT_EQ(0, task_of(guid).uploaded);
    EXPECT_TRUE(forwarded_of(student).empty()) << "the result went without its recording";
    // Paced: the sixth try came at least the fifth failure's pause (320 ms)
    // after the fifth.
    const std::vector<double> at = ReceivedTimes("/api2");
    ASSERT_GE(at.size(), enough);
    EXPECT_GE(at[enough - 2] - at[enough - 3], 0.3) << "tried again at once";

    Fetch("/_standin/fault?path=/api2&fault=", webapi_port_);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return forwarded_of(student).size() == 1; }, 20000));
    const std::string body = forwarded_of(student)[0];
    EXPECT_NE(std::string::npos, body.find("result=1:" + UploadAddressStart())) << body;
    EXPECT_EQ(1, task_of(guid).uploaded);
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return task_of(gone.guid).set_aside; }, 20000))
      << "a file that is gone is tried for ever";
  // The failures cost the log one bounded line per kind and minute.
  size_t lines = 0;
  size_t bytes = 0;
  for (const log4cplus::tstring& m : log.Messages()) {
    if (m.find(L"HttpLocalServer upload") == log4cplus::tstring::npos) continue;
    if (m.find(L"successfully") != log4cplus::tstring::npos) continue;
    ++lines;
    bytes += m.size();
    EXPECT_LT(m.size(), 600u) << Narrow(m);
  }
  std::printf("failed uploads logged: %s lines, %s characters\n", std::to_string(lines).c_str(),
              std::to_string(bytes).c_str());
  EXPECT_LE(lines, 3u) << "upload failures logged one by one";
}

// A new recording is often held for a while by another program (a virus
// scanner opens a new .wav without sharing it). Such a file is still there:
// it is tried again, paced, however long it is held, and goes once released.
TEST_F(QVHttpLocalServerTest, ARecordingHeldByAnotherProgramIsUploadedOnceReleased) {
  server_->SetUploadRetryPause(20, 100);
  StartServer();
  const std::string guid = "00000000-0000-0000-0000-0000000000a1";
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(QVPathUtils::GetExamResultDir()));
  const std::wstring path = QVPathUtils::GetExamResultDir() + Wide(guid) + L".wav";
  ASSERT_TRUE(qvtest::WriteFileBytes(path, AnswerBytes(100)));
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  std::shared_ptr<void> release(held, [](void* h) { if (h) CloseHandle(h); });
  HttpLocalUploadTask task;
  task.guid = guid;
  task.local_path = Narrow(path);
  task.url = Narrow(QVDatabaseManager::Instance().GetSysUrl().FileUploadUrl);
  server_->AddUploadTask(task);
  ASSERT_EQ(200, StatusOf(ExchangeFrom(
                     "127.0.0.1", port_,
                     ResultRequest("school_id=s1&classroom_id=c1&paper_id=5&student_id=7"
                                   "&result=1:" + guid))));
  const auto now = [&] {
    for (const HttpLocalUploadTask& t : server_->GetUploadTasks()) {
      if (t.guid == guid) return t;
    }
    return HttpLocalUploadTask();
  };
  // Held for more failed opens than a file that is gone is allowed.
  const int enough = QVHttpLocalServer::kMaxUploadTries + 2;
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return now().set_aside || now().server_failures >= enough; }, 20000));
  ASSERT_FALSE(now().set_aside) << "a held recording was set aside after " << now().tries
                                << " failed opens";
  release.reset();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000));
  const std::string body = Journal("/api2/testResult")[0u]["body"].AsString();
  EXPECT_NE(std::string::npos, body.find("result=1:" + UploadAddressStart())) << body;
  EXPECT_EQ(1, now().uploaded);
}

// A seeded search of a bad day for the upload server: machines upload
// recordings and send the results that name them while the server answers
// at random with its address, an error page, an error object, a reply
// naming no address or an empty one, a cut reply, no reply or garbage; now
// and then a received file is lost from the disk (the one fault a file has
// of its own), the clean-up runs, or the worker is let try a few more
// times under the fault of the moment. Checked against what the test itself
// did and the web API received: no task is set aside while its file is
// there, and in the end every result has gone once, naming its recording's
// uploaded address unless the test had taken that file away.
// QV_UPLOAD_SEED replays a run, QV_UPLOAD_STEPS runs longer.
TEST_F(QVHttpLocalServerTest, RandomUploadServerFaultsLoseNoRecording) {
  const char* more = std::getenv("QV_UPLOAD_STEPS");
  const int steps = more ? atoi(more) : 40;
  qvtest::SearchSeeds seeds("local-server-upload-faults", "QV_UPLOAD_SEED", 1217010, 1,
                            "runs of " + std::to_string(steps) + " steps");
  bool first_seed = true;
  for (const uint64_t run_seed : seeds) {
    if (!first_seed) StartAgainForNextSeed();
    first_seed = false;
    const unsigned seed = static_cast<unsigned>(run_seed);
    server_->SetUploadRetryPause(10, 80);
    StartServer();
    std::mt19937 random(seed);
    auto pick = [&](unsigned n) { return static_cast<int>(random() % n); };
    const char* const kFaults[] = {"",      "",           "html",         "errorjson", "noaddress",
                                   "emptyaddress", "cut", "close",        "notjson",   "empty"};
    std::shared_ptr<void> clear(nullptr, [this](void*) {
      Fetch("/_standin/fault?path=/api2&fault=", webapi_port_);
    });
    const std::wstring folder = QVPathUtils::GetExamResultDir();
    std::map<int, std::vector<std::string>> sent;  // per student, the GUIDs its results name
    std::set<std::string> lost;                    // files the test took away
    std::string steps_taken;
    const auto check_tasks = [&] {
      for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
        if (task.set_aside) {
          EXPECT_TRUE(lost.count(task.guid) != 0 || !ZNFilePathUtils::IsExistsFile(Wide(task.local_path)))
              << "a recording still on the disk was set aside: " << task.guid;
        }
      }
    };
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", steps " +
                   steps_taken);
      const int what = pick(12);
      if (what >= 10) {
        // The day goes on: the worker tries a few more files (or the same
        // again) under the fault of the moment.
        const auto tried = [&] {
          int n = 0;
          for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
            n += task.server_failures + task.tries + task.uploaded;
          }
          return n;
        };
        const int target = tried() + 1 + pick(6);
        qvtest::WaitUntil([&] { return tried() >= target; }, 3000);
        steps_taken += "wait ";
      } else if (what < 5) {
        const int machine = pick(3);
        const std::string from = "127.0.0." + std::to_string(2 + machine);
        const std::string guid = GuidOf(qvtest::HttpBody(
            ExchangeFrom(from.c_str(), port_, UploadRequest(AnswerBytes(100 + step)))));
        ASSERT_EQ(36u, guid.size());
        ASSERT_EQ(200, StatusOf(ExchangeFrom(
                           from.c_str(), port_,
                           ResultRequest("school_id=s1&classroom_id=c1&paper_id=5&student_id=" +
                                         std::to_string(machine) + "&result=1:" + guid + "|2:x"))));
        sent[machine].push_back(guid);
        steps_taken += "m" + std::to_string(machine) + " ";
      } else if (what < 8) {
        const std::string fault = kFaults[pick(sizeof(kFaults) / sizeof(kFaults[0]))];
        Fetch("/_standin/fault?path=/api2&fault=" + fault, webapi_port_);
        steps_taken += (fault.empty() ? std::string("ok") : fault) + " ";
      } else if (what == 8) {
        std::vector<HttpLocalUploadTask> waiting;
        for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
          if (task.uploaded == 0 && !task.set_aside && lost.count(task.guid) == 0) {
            waiting.push_back(task);
          }
        }
        if (waiting.empty()) continue;
        const HttpLocalUploadTask& victim = waiting[pick(static_cast<unsigned>(waiting.size()))];
        lost.insert(victim.guid);
        DeleteFileA(victim.local_path.c_str());
        steps_taken += "lose ";
      } else {
        server_->ClearTaskListIfForwarded([&] {
          WIN32_FIND_DATAW found;
          HANDLE find = FindFirstFileW((folder + L"*").c_str(), &found);
          if (find == INVALID_HANDLE_VALUE) return;
          do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
              DeleteFileW((folder + found.cFileName).c_str());
            }
          } while (FindNextFileW(find, &found));
          FindClose(find);
        });
        steps_taken += "clean ";
      }
      Sleep(static_cast<DWORD>(pick(60)));
      check_tasks();
    }
    Fetch("/_standin/fault?path=/api2&fault=", webapi_port_);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", steps " + steps_taken);
    size_t posted = 0;
    for (const auto& student : sent) posted += student.second.size();
    std::vector<std::string> bodies;
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      bodies.clear();
      ZNJsonValue forwarded = Journal("/api2/testResult");
      for (unsigned i = 0; i < forwarded.Size(); ++i) bodies.push_back(forwarded[i]["body"].AsString());
      return Fetch("/getTaskSize") == "0" && bodies.size() >= posted;
    }, 60000)) << posted << " results sent, " << bodies.size() << " forwarded";
    check_tasks();
    std::map<int, std::vector<std::string>> got;
    for (const std::string& body : bodies) {
      const size_t at = body.find("student_id=");
      ASSERT_NE(std::string::npos, at) << body;
      got[atoi(body.c_str() + at + 11)].push_back(body);
    }
    for (const auto& student : sent) {
      const std::vector<std::string>& forwarded = got[student.first];
      ASSERT_EQ(student.second.size(), forwarded.size()) << "student " << student.first;
      for (size_t i = 0; i < forwarded.size(); ++i) {
        const std::string& guid = student.second[i];
        const bool named_upload =
            forwarded[i].find("result=1:" + UploadAddressStart()) != std::string::npos;
        EXPECT_TRUE(named_upload || lost.count(guid) != 0)
            << "a result went without its recording's address: " << forwarded[i];
      }
    }
  }
}

// The clean-up's step: the queues are emptied only once nothing in them is
// owed to the web API. A file uploaded before its result came keeps its task
// (its net path) until that result has been forwarded with it, or until a new
// exam releases it.
TEST_F(QVHttpLocalServerTest, QueuesAreEmptiedOnlyOnceNothingInThemIsOwed) {
  StartServer();
  const std::wstring source = dir_.Join(L"source.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(source, AnswerBytes(100)));
  auto uploaded = [&](const std::string& guid) {
    for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
      if (task.guid == guid) return task.uploaded == 1;
    }
    return false;
  };
  enum End { kResultForwarded, kNewExam };
  for (End end : {kResultForwarded, kNewExam}) {
    SCOPED_TRACE(end == kResultForwarded ? "its result forwarded" : "a new exam");
    const std::string guid = GuidOf(CurlUpload(source, "a.mp3"));
    ASSERT_EQ(36u, guid.size());
    ASSERT_TRUE(qvtest::WaitUntil([&] { return uploaded(guid); }, 20000));
    EXPECT_FALSE(server_->ClearTaskListIfForwarded()) << "a file awaiting its result was dropped";
    ASSERT_EQ(1u, server_->GetUploadTasks().size());

    if (end == kNewExam) {
      server_->ReleaseAwaitedUploads();
    } else {
      const std::string body = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:" +
                               guid;
      RunUnix(dir_, "curl -sS -d '" + body + "' '" + Url("/api2/testResult") + "'");
      ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000));
    }
    EXPECT_TRUE(server_->ClearTaskListIfForwarded());
    EXPECT_TRUE(server_->GetUploadTasks().empty());
  }
}

// A recording uploaded before the teacher client quit, whose result comes
// only after the next login: that login (no exam running) keeps its file
// for it, and the result goes with the recording's net path, not the bare
// GUID the student knows it by.
TEST_F(QVHttpLocalServerTest, ARecordingUploadedBeforeAQuitWaitsForItsResult) {
  StartServer();
  std::string guid;
  ASSERT_NO_FATAL_FAILURE(UploadRecording(guid));
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    const std::vector<HttpLocalUploadTask> tasks = server_->GetUploadTasks();
    return tasks.size() == 1 && tasks[0].uploaded == 1;
  }, 20000));
  // The window stores what 1035 tells it.
  const std::vector<Posted> saved = sink_.Of(WM_QV_DB_SAVE_UPLOAD);
  ASSERT_EQ(1u, saved.size());
  ASSERT_TRUE(QVDatabaseManager::Instance().InsertFileUpload({saved[0].first, saved[0].second}));
  // A row naming a file the server never stored is not read and uploaded.
  const std::wstring stray = L"ABCDEF01-2222-3333-4444-555555555555";
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"private.txt"), "not a recording"));
  ASSERT_TRUE(QVDatabaseManager::Instance().InsertFileUpload({stray, dir_.Join(L"private.txt")}));
  // Nor one whose name reads otherwise in the code page the upload opens it
  // by: full-width reverse solidi there become separators.
  const std::wstring odd = L"ABCDEF01-6666-7777-8888-999999999999";
  const std::wstring odd_path =
      QVPathUtils::GetExamResultDir() + odd + L".x\xFF3C..\xFF3C..\xFF3Cprivate.txt";
  ASSERT_TRUE(qvtest::WriteFileBytes(odd_path, "not a recording"));
  ASSERT_TRUE(QVDatabaseManager::Instance().InsertFileUpload({odd, odd_path}));

  // The quit: a new program has nothing in memory.
  server_->Quit();
  server_.reset(new QVHttpLocalServer);
  StartServer(0);
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  EXPECT_FALSE(server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); }))
      << "the login's clean-up gave up a recording whose result is still to come";
  for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
    EXPECT_NE(Narrow(stray), task.guid) << "a file outside the received files was queued";
    EXPECT_NE(Narrow(odd), task.guid) << "a file read by another name was queued: " << task.local_path;
  }

  const std::string body =
      "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:" + guid + "|2";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000));
  const std::string forwarded = Journal("/api2/testResult")[0u]["body"].AsString();
  EXPECT_NE(std::string::npos, forwarded.find("result=1:http://"))
      << "forwarded without the recording's net path: " << forwarded;
}

// A student who missed the "received" of a result sends it again after it
// was forwarded, and after the clean-up emptied the queues and deleted its
// recording: it is answered "received" and not forwarded a second time,
// which would send the recording as a bare GUID.
TEST_F(QVHttpLocalServerTest, AResultSentAgainAfterItWasForwardedGoesOnce) {
  StartServer();
  std::string guid;
  ASSERT_NO_FATAL_FAILURE(UploadRecording(guid));
  const std::string body =
      "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:" + guid + "|2";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000));
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  ASSERT_TRUE(server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); }));

  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))))
      << "the repeat was not answered as received";
  // Another student's result after it: results go in the order they came,
  // so once this one has gone, a forwarded repeat would have gone before.
  const std::string later = "school_id=s1&classroom_id=c1&paper_id=5&student_id=9&result=1:b";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(later))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() >= 2; }, 20000));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000));
  ZNJsonValue sent = Journal("/api2/testResult");
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < sent.Size(); ++i) bodies.push_back(sent[i]["body"].AsString());
  ASSERT_EQ(2u, bodies.size()) << "the repeat was forwarded again: " << bodies[1];
  EXPECT_EQ(later, bodies[1]);
}

// The record of forwarded results outlives the teacher client: after a
// restart (a new server on the same database) the student's repeat of a
// result forwarded before, whose recording the clean-up has deleted, is
// answered "received" and not forwarded with a bare GUID, while the
// student's changed result goes. The database starts as an older one,
// without the record's table.
TEST_F(QVHttpLocalServerTest, AResultForwardedBeforeARestartIsNotForwardedAgain) {
  ASSERT_NO_FATAL_FAILURE(AlterUserDatabase({"drop table ForwardedResult;"}));
  MakeDatabases(L"");
  sink_.StoreForwardedResults();
  StartServer();
  std::string guid;
  ASSERT_NO_FATAL_FAILURE(UploadRecording(guid));
  const std::string body =
      "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:" + guid + "|2";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 1; },
                                20000));
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  ASSERT_TRUE(server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); }));

  server_->Quit();
  server_.reset(new QVHttpLocalServer);
  MakeDatabases(L"");
  StartServer();
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))))
      << "the repeat was not answered as received";
  // Results of a student go in the order they came: once the changed one
  // has gone, a forwarded repeat would have gone before it.
  const std::string changed =
      "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:c|2";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(changed))));
  std::vector<std::string> bodies;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    ZNJsonValue sent = Journal("/api2/testResult");
    bodies.clear();
    for (unsigned i = 0; i < sent.Size(); ++i) bodies.push_back(sent[i]["body"].AsString());
    return !bodies.empty() && bodies.back() == changed;
  }, 20000)) << "the student's changed result was not forwarded";
  ASSERT_EQ(2u, bodies.size()) << "the repeat was forwarded again: " << bodies[1];
  EXPECT_NE(std::string::npos, bodies[0].find("result=1:http://")) << bodies[0];
}

// The probe's sequence, with the record's bound lowered to 16: a genuine
// student's result naming a recording is forwarded, then one machine sends
// results under made-up student ids, each taken by the web API, ten more
// than the record holds; the exam's clean-up deletes the recording; the
// genuine student's late repeat is answered "received" and does not go again
// (it would go with the bare local id, and the web API's latest result of
// the student would no longer name the recording).
TEST_F(QVHttpLocalServerTest, MadeUpIdsPushNoGenuineStudentOutOfTheRecordBeforeTheCleanUp) {
  constexpr int kBound = 16;
  sink_.StoreForwardedResults();
  server_->SetForwardedBoundForTesting(kBound);
  StartServer();
  std::string guid;
  ASSERT_NO_FATAL_FAILURE(UploadRecording(guid));
  const std::string genuine =
      "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:" + guid + "|2";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(genuine))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000));
  for (int id = 0; id < kBound + 10; ++id) {
    const std::string made_up = "school_id=s1&classroom_id=c1&paper_id=5&student_id=" +
                                std::to_string(100000 + id) + "&result=1:x";
    ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.9", port_, ResultRequest(made_up))));
  }
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return Journal("/api2/testResult").Size() == 1 + kBound + 10; }, 60000))
      << QueuesAndJournal();
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); }); },
      20000));

  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(genuine))))
      << "the late repeat was not answered as received";
  // A classmate's result after it: results go in the order they came, so
  // once it has gone, a forwarded repeat would have gone before it.
  const std::string later = "school_id=s1&classroom_id=c1&paper_id=5&student_id=9&result=1:b";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(later))));
  std::vector<std::string> bodies;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    ZNJsonValue sent = Journal("/api2/testResult");
    bodies.clear();
    for (unsigned i = 0; i < sent.Size(); ++i) bodies.push_back(sent[i]["body"].AsString());
    return !bodies.empty() && bodies.back() == later;
  }, 20000)) << QueuesAndJournal();
  EXPECT_EQ(1 + kBound + 10 + 1, static_cast<int>(bodies.size()))
      << "the genuine student's repeat went again: " << bodies[bodies.size() - 2];
}

// The ids of a result are whatever its sender chose, up to a result's size:
// what the record of forwarded results keeps per student stays small, or a
// machine sending results under ids of a megabyte would fill user.db (and
// the memory of every later start that reads it). Students stay apart.
TEST_F(QVHttpLocalServerTest, TheRecordOfAForwardedResultIsSmallWhateverItsIds) {
  const std::wstring address = L"http://127.0.0.1:1/api2/testResult?";
  const std::wstring huge(200000, L'7');
  const std::vector<std::wstring> results = {
      address + L"school_id=s1&classroom_id=c1&paper_id=5&student_id=" + huge + L"&result=1:a",
      address + L"school_id=s1&classroom_id=c1&paper_id=5&student_id=" + huge + L"8&result=1:a",
      address + L"school_id=" + huge + L"&classroom_id=c1&paper_id=5&student_id=8&result=1:a",
  };
  for (const std::wstring& result : results) {
    ASSERT_TRUE(QVHttpLocalServer::StoreForwardedResult(result, 0));
  }
  std::vector<QVForwardedResult> record;
  ASSERT_TRUE(QVDatabaseManager::Instance().SelectForwardedResults(record));
  ASSERT_EQ(results.size(), record.size()) << "students' records replaced each other";
  for (const QVForwardedResult& row : record) {
    EXPECT_GE(64u, row.Student.size()) << "the record keeps the student's ids as sent";
    EXPECT_GE(64u, row.Digest.size());
  }
}

// A forwarded result whose record the database refuses (here a table of
// another layout, one with a column of its own that the start leaves as it
// is) still loses its stored row and its recordings' rows: left behind, it
// would go again after a restart, with bare GUIDs once the clean-up has
// deleted its files.
TEST_F(QVHttpLocalServerTest, AForwardedResultThatCannotBeRecordedLeavesNoRowBehind) {
  ASSERT_NO_FATAL_FAILURE(AlterUserDatabase(
      {"drop table ForwardedResult;", "create table ForwardedResult(Student TEXT primary key, Newer TEXT not null);"}));
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  MakeDatabases(L"");
  const std::wstring guid = L"ABCDEF01-2222-3333-4444-555555555555";
  const std::wstring result = L"http://127.0.0.1:1/api2/testResult?school_id=s1&classroom_id=c1&"
                              L"paper_id=5&student_id=8&result=1:" + guid + L"|2";
  QVStudentAnswer answer;
  answer.PaperId = 5;
  answer.AnswerParam = result;
  ASSERT_TRUE(db.InsertStudentAnswer(answer));
  ASSERT_TRUE(db.InsertFileUpload({guid, L"C:\\a.mp3"}));

  EXPECT_FALSE(QVHttpLocalServer::StoreForwardedResult(result, 0)) << "no record, reported as one";
  std::vector<QVStudentAnswer> rows;
  ASSERT_TRUE(db.SelectAllStudentAnswers(rows));
  EXPECT_TRUE(rows.empty()) << "the forwarded result's row stays and goes again after a restart";
  QVFileUploadInfo file;
  ASSERT_TRUE(db.SelectFileUpload(guid, file));
  EXPECT_TRUE(file.first.empty()) << "its recording's row stays";
}

// A student changes an answer and changes it back: the third result equals
// the first but is the student's latest, and it goes, or the web API would
// keep the second. Only a repeat of the student's result forwarded last is
// taken for one sent again.
TEST_F(QVHttpLocalServerTest, AStudentsLatestResultGoesThoughItEqualsAnEarlierOne) {
  StartServer();
  const std::string first = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:a|2:b";
  const std::string second = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:c|2:b";
  const std::string other = "school_id=s1&classroom_id=c1&paper_id=5&student_id=9&result=1:a|2:b";
  const std::vector<std::string> sends = {first, second, first, first, other};
  for (size_t i = 0; i < sends.size(); ++i) {
    ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(sends[i])))) << i;
    // Each goes before the next comes, so a repeat meets it as forwarded.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000)) << i;
  }
  ZNJsonValue sent = Journal("/api2/testResult");
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < sent.Size(); ++i) bodies.push_back(sent[i]["body"].AsString());
  // The fourth is the third sent again: it goes once.
  const std::vector<std::string> expected = {first, second, first, other};
  EXPECT_EQ(expected, bodies) << "the student's latest result was not forwarded";
}

// The same change back while the changed result still waits to go (the web
// API holds its reply): the result equal to the one forwarded last is the
// student's latest all the same, and it goes after the waiting one.
TEST_F(QVHttpLocalServerTest, AResultChangedBackWhileTheChangeWaitsGoesLast) {
  StartServer();
  const std::string first = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:a|2:b";
  const std::string second = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:c|2:b";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(first))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000));
  Fetch("/_standin/hold?on=1", webapi_port_);
  // Released also when an assertion ends the test early.
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(second))));
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(first))));
  EXPECT_EQ("2", Fetch("/getTaskSize")) << "the change back was taken for a repeat";
  Fetch("/_standin/hold?on=0", webapi_port_);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 60000));
  ZNJsonValue sent = Journal("/api2/testResult");
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < sent.Size(); ++i) {
    if (sent[i]["answered"].AsBool()) bodies.push_back(sent[i]["body"].AsString());
  }
  const std::vector<std::string> expected = {first, second, first};
  EXPECT_EQ(expected, bodies) << "the web API does not have the student's latest result";
}

// The same while all three wait (the web API holds its replies from the
// start): the third equals the first, still waiting, but is the student's
// latest, and goes after the second.
TEST_F(QVHttpLocalServerTest, AResultChangedBackWhileBothWaitGoesLast) {
  StartServer();
  const std::string first = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:a|2:b";
  const std::string second = "school_id=s1&classroom_id=c1&paper_id=5&student_id=8&result=1:c|2:b";
  Fetch("/_standin/hold?on=1", webapi_port_);
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
  for (const std::string& text : {first, second, first, first}) {
    ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(text))));
  }
  EXPECT_EQ("3", Fetch("/getTaskSize")) << "the change back was taken for a repeat";
  Fetch("/_standin/hold?on=0", webapi_port_);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 60000));
  ZNJsonValue sent = Journal("/api2/testResult");
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < sent.Size(); ++i) {
    if (sent[i]["answered"].AsBool()) bodies.push_back(sent[i]["body"].AsString());
  }
  const std::vector<std::string> expected = {first, second, first};
  EXPECT_EQ(expected, bodies) << "the web API does not have the student's latest result";
}

// Random sequences of results from a few students (changed, changed back
// and sent again) while the web API holds its replies for a while and the
// teacher client restarts between them: whatever the order, the web API ends
// with each student's latest result and never gets one student's same result
// twice in a row. QV_RESULT_SEED replays a run, QV_RESULT_STEPS makes it
// longer.
TEST_F(QVHttpLocalServerTest, RandomResultSequencesLeaveEachStudentsLatestAtTheWebApi) {
  const char* more = std::getenv("QV_RESULT_STEPS");
  const int steps = more ? atoi(more) : 40;
  qvtest::SearchSeeds seeds("local-server-result-sequences", "QV_RESULT_SEED", 1217011, 1,
                            "runs of " + std::to_string(steps) + " steps");
  bool first_seed = true;
  for (const uint64_t run_seed : seeds) {
    if (!first_seed) StartAgainForNextSeed();
    first_seed = false;
    const unsigned seed = static_cast<unsigned>(run_seed);
    MakeDatabases(L"");
    sink_.StoreForwardedResults();
    StartServer();
    std::mt19937 random(seed);
    auto pick = [&](unsigned n) { return static_cast<int>(random() % n); };
    auto result = [](int student, int answer) {
      return "school_id=s1&classroom_id=c1&paper_id=5&student_id=" + std::to_string(student) +
             "&result=1:" + std::string(1, static_cast<char>('a' + answer));
    };
    auto answered = [&] {
      ZNJsonValue sent = Journal("/api2/testResult");
      std::vector<std::string> bodies;
      for (unsigned i = 0; i < sent.Size(); ++i) {
        if (sent[i]["answered"].AsBool()) bodies.push_back(sent[i]["body"].AsString());
      }
      return bodies;
    };
    // Everything queued has gone and the window has recorded each as forwarded.
    auto settled = [&] {
      return Fetch("/getTaskSize") == "0" &&
             sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == answered().size();
    };
    bool held = false;
    std::shared_ptr<void> release(nullptr,
                                  [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
    std::map<int, std::string> latest;
    std::string steps_taken;
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", steps " +
                   steps_taken);
      const int what = pick(8);
      if (what < 6) {
        const int student = pick(3);
        const std::string text = result(student, pick(3));
        ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(text))));
        latest[student] = text;
        steps_taken += std::to_string(student) + text.back() + " ";
      } else if (what == 6) {
        held = !held;
        Fetch(held ? "/_standin/hold?on=1" : "/_standin/hold?on=0", webapi_port_);
        steps_taken += held ? "hold " : "answer ";
      } else {
        if (held) Fetch("/_standin/hold?on=0", webapi_port_);
        held = false;
        ASSERT_TRUE(qvtest::WaitUntil(settled, 60000)) << "the queue did not settle";
        server_->Quit();
        server_.reset(new QVHttpLocalServer);
        MakeDatabases(L"");
        StartServer();
        steps_taken += "restart ";
      }
    }
    Fetch("/_standin/hold?on=0", webapi_port_);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", steps " + steps_taken);
    ASSERT_TRUE(qvtest::WaitUntil(settled, 60000)) << "the queue did not settle";
    std::map<int, std::vector<std::string>> got;
    for (const std::string& body : answered()) {
      const size_t at = body.find("student_id=");
      ASSERT_NE(std::string::npos, at) << body;
      got[atoi(body.c_str() + at + 11)].push_back(body);
    }
    for (const auto& student : latest) {
      const std::vector<std::string>& bodies = got[student.first];
      ASSERT_FALSE(bodies.empty()) << "student " << student.first << " got nothing through";
      std::string answers;
      for (const std::string& body : bodies) answers += body.back();
      EXPECT_EQ(student.second, bodies.back()) << "the web API ends with another result of student "
                                               << student.first << " (it got " << answers << ")";
      for (size_t i = 1; i < bodies.size(); ++i) {
        EXPECT_NE(bodies[i - 1], bodies[i]) << "student " << student.first << "'s result went twice";
      }
    }
  }
}

// The upload route stores a recording and answers with its name before it
// queues it: a clean-up falling in between must neither delete the file nor
// drop its task, or the result naming it goes without its net path.
TEST_F(QVHttpLocalServerTest, CleanUpBetweenStoringAndQueueingKeepsTheRecording) {
  StartServer();
  const std::wstring source = dir_.Join(L"source.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(source, AnswerBytes(100)));
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  bool cleared = false;
  // The window's clean-up, on a thread of its own, once the file is stored.
  server_->SetUploadStoredHookForTesting([&] {
    std::thread window([&] {
      cleared = server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); });
    });
    window.join();
  });
  const std::string guid = GuidOf(CurlUpload(source, "a.mp3"));
  server_->SetUploadStoredHookForTesting(nullptr);
  ASSERT_EQ(36u, guid.size());
  EXPECT_FALSE(cleared) << "the clean-up ran around a recording not yet queued";
  HttpLocalUploadTask seen;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    for (const HttpLocalUploadTask& task : server_->GetUploadTasks()) {
      if (task.guid == guid && (task.uploaded == 1 || task.set_aside)) {
        seen = task;
        return true;
      }
    }
    return false;
  }, 20000)) << "the recording's task is gone";
  EXPECT_EQ(1, seen.uploaded) << "the recording answered with its name was not uploaded";
}

TEST_F(QVHttpLocalServerTest, RestartQueuesTheStoredResultsAndTheirFilesAgain) {
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(folder));
  const std::wstring stored_guid = L"11111111-2222-3333-4444-555555555555";
  const std::wstring later_guid = L"AAAAAAAA-2222-3333-4444-555555555555";
  ASSERT_TRUE(qvtest::WriteFileBytes(folder + stored_guid + L".mp3", "stored answer"));
  ASSERT_TRUE(qvtest::WriteFileBytes(folder + later_guid + L".jpg", "received, result later"));
  ASSERT_TRUE(db.InsertFileUpload({stored_guid, folder + stored_guid + L".mp3"}));
  const std::wstring address = L"http://127.0.0.1:" + std::to_wstring(webapi_port_) +
                               L"/api2/testResult?";
  const std::wstring waiting = address + L"school_id=s1&classroom_id=c1&paper_id=77&student_id=1&result=1:" +
                               stored_guid;
  const std::wstring other_exam = address + L"school_id=s1&classroom_id=c1&paper_id=76&student_id=1&result=1:x";
  ASSERT_TRUE(db.InsertStudentAnswer({77, waiting}));
  ASSERT_TRUE(db.InsertStudentAnswer({76, other_exam}));

  // The web API holds every reply until the second login: a result
  // forwarded before it would be queued again from its row, which this
  // window never deletes (the real one deletes it on 1037).
  Fetch("/_standin/hold?on=1", webapi_port_);
  {
    std::shared_ptr<void> release(nullptr,
                                  [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
    StartServer(77);
    server_->Start(L"s1", L"c1", 77, sink_.window());  // a second login: nothing doubled
  }
  // A file from before the restart whose result arrives now.
  RunUnix(dir_, "curl -sS -d 'school_id=s1&classroom_id=c1&paper_id=77&student_id=2&result=1:" +
                    Narrow(later_guid) + "' '" + Url("/api2/testResult") + "'");

  // The stored result of another exam goes too, under its own ids: nothing
  // else would ever forward it.
  // Two uploads and three forwards, paced by the queue's idle passes: a
  // loaded machine took over 20 s here, so the wait is long.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() >= 3; }, 120000))
      << Journal("/api2/testResult").Size() << " forwarded; " << QueuesAndJournal();
  ZNJsonValue sent = Journal("/api2/testResult");
  std::vector<std::string> bodies;
  for (unsigned i = 0; i < sent.Size(); ++i) bodies.push_back(sent[i]["body"].AsString());
  std::sort(bodies.begin(), bodies.end());
  ASSERT_EQ(3u, bodies.size());
  EXPECT_NE(std::string::npos, bodies[0].find("paper_id=76&student_id=1&result=1:x")) << bodies[0];
  EXPECT_NE(std::string::npos, bodies[1].find("paper_id=77&student_id=1&result=1:http://"))
      << bodies[1];
  EXPECT_NE(std::string::npos, bodies[2].find("paper_id=77&student_id=2&result=1:http://"))
      << bodies[2];
  ZNJsonValue uploads = Journal("/api2");
  ASSERT_EQ(2u, uploads.Size());
  EXPECT_EQ(Md5Hex("stored answer"),
            uploads[0u]["files"]["userfile"]["md5"].AsString());
  Sleep(500);
  EXPECT_EQ(3u, Journal("/api2/testResult").Size());
  EXPECT_EQ(2u, Journal("/api2").Size());
}

TEST_F(QVHttpLocalServerTest, SixtyStudentsAtOnceAreAllForwardedExactlyOnce) {
  StartServer();
  const std::string script =
      UnixPath(qvtest::SourceDir() + L"\\src\\classroom\\testdata\\students.py");
  const std::string summary =
      RunUnix(dir_, "python3 '" + script + "' " + std::to_string(port_) + " 60 77", 120);
  std::printf("students: %s\n", summary.c_str());
  ZNJsonValue run;
  ASSERT_TRUE(ZNJsonReader().Parse(summary, run, false)) << summary;
  ASSERT_EQ(0u, run["failures"].Size()) << summary;
  EXPECT_EQ(1, run["distinct_papers"].AsInt()) << "every student got the same paper";

  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() >= 60; }, 60000));
  Sleep(500);
  ZNJsonValue results = Journal("/api2/testResult");
  ASSERT_EQ(60u, results.Size());
  std::set<std::string> students;
  for (unsigned i = 0; i < results.Size(); ++i) {
    ZNJsonValue values = results[i]["values"];
    students.insert(values["student_id"].AsString());
    const std::string result = values["result"].AsString();
    EXPECT_EQ(0u, result.find("1:http://127.0.0.1:")) << result;
    EXPECT_NE(std::string::npos, result.find("/uploads/")) << result;
    EXPECT_NE(std::string::npos, result.find("|2:B")) << result;
  }
  EXPECT_EQ(60u, students.size()) << "each result once";
  EXPECT_EQ(60u, Journal("/api2").Size());
  EXPECT_EQ("0", Fetch("/getTaskSize"));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 60; }));
  EXPECT_EQ(60u, sink_.Of(WM_QV_DB_SAVE_ANSWER).size());
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
  // Forwarded results are kept nowhere: a restart queues none of them.
  server_->Stop();
  StartServer();
  EXPECT_EQ(0u, server_->GetResultTaskCount());

  // The question list under load, for the record (not judged here).
  std::printf("question list under load: %s\n",
              RunUnix(dir_, "python3 '" + script + "' " + std::to_string(port_) +
                                " 60 77 --paper-only 20", 120).c_str());
}

// The web API holds every reply until the test releases it: meanwhile a
// student with stale ids asks for the paper, and 60 students fetch the cached
// paper, upload, post their results and ask the version and the queue size.
// The stray fetch is held for the whole class (its time-out is longer than
// the run), so a route that waited for it would show as a stall: a classmate
// asking alone before and after the class is answered well under a second,
// and every request of the class within a bound far below the hold. Once
// released, every result is forwarded exactly once.
TEST_F(QVHttpLocalServerTest, ASlowWebApiHoldsUpNoStudent) {
  server_->SetPaperFetchTimeoutForTesting(300);
  StartServer();
  const std::string cached = "{\"code\":0,\"paper\":\"cached\"}";
  ASSERT_TRUE(server_->SetExamInfo(cached));
  Fetch("/_standin/hold?on=1", webapi_port_);
  // Released also when an assertion ends the test early.
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });

  // The stray request first: its fetch is held at the web API before the
  // class begins.
  std::string stray = "unanswered";
  std::thread stray_student([&] {
    stray = qvtest::HttpBody(qvtest::HttpExchange(
        "127.0.0.1", port_,
        "GET /api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=7 HTTP/1.0\r\n"
        "Host: 127.0.0.1\r\n\r\n",
        600000));
  });
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return Journal("/api2/get_exam_question").Size() >= 1; }, 60000));
  // One classmate alone first, timed here rather than among 60 threads of
  // one script, whose own scheduling adds up to a second on a busy machine.
  const std::string class_query =
      "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77";
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(cached, Fetch(class_query));
  EXPECT_LT(GetTickCount64() - before, 500u) << "a classmate waited for the stray fetch";

  const std::string script =
      UnixPath(qvtest::SourceDir() + L"\\src\\classroom\\testdata\\students.py");
  const std::string summary =
      RunUnix(dir_, "python3 '" + script + "' " + std::to_string(port_) + " 60 77", 180);
  std::printf("students while the web API holds every reply: %s\n", summary.c_str());
  ZNJsonValue held = Journal("/api2/get_exam_question");
  ASSERT_EQ(1u, held.Size());
  EXPECT_TRUE(held[0u]["answered"].IsNull()) << "the stray fetch ended before the class did";
  ZNJsonValue run;
  ASSERT_TRUE(ZNJsonReader().Parse(summary, run, false)) << summary;
  EXPECT_EQ(0u, run["failures"].Size()) << summary;
  EXPECT_EQ(60, run["students_done"].AsInt()) << summary;
  EXPECT_EQ(1, run["distinct_papers"].AsInt()) << summary;
  EXPECT_EQ(cached, run["a_paper"].AsString()) << summary;
  // The hold lasts the whole class, so a request that waited for it would
  // not be answered at all: the bound only has to lie far below that, and
  // 60 students on a loaded machine took 10 s without any wait of ours.
  EXPECT_LT(run["max_ms"].AsInt(), 25000) << summary;
  before = GetTickCount64();
  EXPECT_EQ(cached, Fetch(class_query));
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
  EXPECT_LT(GetTickCount64() - before, 500u) << "a classmate waited for the stray fetch";
  EXPECT_EQ(60u, server_->GetResultTaskCount()) << "a result went out through the held API";

  // Released: every result goes out, each once.
  Fetch("/_standin/hold?on=0", webapi_port_);
  stray_student.join();
  EXPECT_NE(cached, stray) << "the stale ids got the class's paper";
  EXPECT_EQ(cached, server_->GetExamInfo()) << "the stray request moved the cached paper";
  ASSERT_TRUE(qvtest::WaitUntil([&] { return server_->GetResultTaskCount() == 0; }, 120000));
  ZNJsonValue results = Journal("/api2/testResult");
  std::multiset<std::string> students;
  for (unsigned i = 0; i < results.Size(); ++i) {
    if (results[i]["answered"].AsBool()) {
      students.insert(results[i]["values"]["student_id"].AsString());
    }
  }
  EXPECT_EQ(60u, students.size()) << "results answered by the web API";
  EXPECT_EQ(60u, std::set<std::string>(students.begin(), students.end()).size());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 60; }));
}

// A machine asks for the class's paper on every connection its address may
// hold and reads none of the replies: the paper is written to each as the
// peer reads it, and a peer that reads nothing (or a byte now and then,
// which the write time takes as progress) leaves it unwritten. What waits
// for those peers must not be a whole copy of the paper each: a few MiB
// times the connections of a few addresses is more than the 32-bit
// process has. A classmate is answered meanwhile.
//
// The same when the machine asks for the class's paper and another id's
// in turn (the web API serves that one too, and the server keeps a few):
// each reply of the class's paper must still refer to the one copy, not
// to a copy made because the reply before was of another paper.
TEST_F(QVHttpLocalServerTest, PaperRepliesLeftUnreadHoldOneCopyOfThePaper) {
  const size_t kConnections = 48;
  server_->SetConnectionLimits(kConnections, 4 * kConnections);
  StartServer();
  const std::string paper = "{\"code\":0,\"paper\":\"" + std::string(1u << 20, 'p') + "\"}";
  ASSERT_TRUE(server_->SetExamInfo(paper));
  const std::string request = PaperRequest(77);
  ASSERT_EQ(paper, qvtest::HttpBody(ExchangeFrom("127.0.0.3", port_, request)));
  const std::string other =
      "GET /api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=7 HTTP/1.0\r\n\r\n";
  const std::string other_paper = qvtest::HttpBody(ExchangeFrom("127.0.0.3", port_, other));
  ASSERT_TRUE(QVHttpLocalServer::IsServablePaper(other_paper)) << other_paper;
  ASSERT_NE(paper, other_paper);
  const struct {
    const char* what;
    const char* from;
    bool in_turn;
  } cases[] = {
      {"the class's paper on every connection", "127.0.0.2", false},
      {"the class's paper and another id's in turn", "127.0.0.4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t heads_before = server_->HeadBytesRead();
    qvtest::ResourceMeter meter;
    ASSERT_TRUE(meter.Active());
    std::vector<SOCKET> readers;
    size_t head_bytes = 0;
    for (size_t i = 0; i < kConnections; ++i) {
      const std::string& asked = c.in_turn && i % 2 ? other : request;
      SOCKET s = SocketWithTimeout(60000);
      // A small window: the system takes little of each reply off the server.
      const int window = 4096;
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&window), sizeof(window));
      ASSERT_EQ(0, BindFrom(s, c.from));
      ASSERT_EQ(0, ConnectToServer(s, port_));
      ASSERT_EQ(static_cast<int>(asked.size()),
                send(s, asked.data(), static_cast<int>(asked.size()), 0));
      head_bytes += asked.size();
      readers.push_back(s);
    }
    // Every head has been read, and the loop, which answers one request at a
    // time, has answered them all once it answers the classmate after them.
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return server_->HeadBytesRead() - heads_before >= head_bytes; }, 30000));
    const std::string classmate = ExchangeFrom("127.0.0.3", port_, request);
    const uint64_t held = meter.HeldSinceReset();
    const uint64_t peak = meter.PeakHeld();
    for (SOCKET s : readers) closesocket(s);
    const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
    std::printf("%s: %zu unread replies of a %.1f MiB paper: %.1f MiB held, %.1f MiB at most\n",
                c.what, kConnections, mib(paper.size()), mib(held), mib(peak));
    EXPECT_EQ(paper, qvtest::HttpBody(classmate));
    // Taken off the server by the system or not, the replies must never have
    // been a copy each at once.
    EXPECT_LT(peak, 8u * paper.size())
        << "each unread reply held its own copy of the paper: " << mib(peak) << " MiB at once for "
        << kConnections << " connections of one machine";
    EXPECT_LT(held, 8u * paper.size());
  }
}

// One machine asking for other ids may take every fetch place, but the
// class's own paper, not cached yet, is still fetched for the class (first)
// rather than answered empty for want of a place.
TEST_F(QVHttpLocalServerTest, StrayFetchesTakeNoPlaceFromTheClassesPaper) {
  server_->SetPaperFetchTimeoutForTesting(300);  // held fetches keep their places
  StartServer();  // no paper given: the class's is fetched on its first request
  Fetch("/_standin/hold?on=1", webapi_port_);
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
  // Machines of their own (one may have one such fetch under way) take
  // every place.
  std::vector<SOCKET> strays;
  std::vector<std::string> machines;
  for (size_t i = 0; i < QVHttpLocalServer::kMaxPaperFetches; ++i) {
    machines.push_back("127.0.0." + std::to_string(10 + i));
    strays.push_back(SendFrom(machines.back().c_str(), port_,
                              PaperRequest(1000 + static_cast<int>(i))));
  }
  // Answered once the loop has read the requests sent before it.
  for (const std::string& machine : machines) {
    EXPECT_EQ("1.6.4.1084", qvtest::HttpBody(ExchangeFrom(machine.c_str(), port_,
                                                          "GET /svrVersion HTTP/1.0\r\n\r\n")));
  }
  // Every place taken: one more stray id, from a machine with none under
  // way, is answered empty at once. (Should the loop not have read them all
  // yet, the probe takes a place itself.)
  for (int probe = 2000;; ++probe) {
    const std::string prober = "127.0.0." + std::to_string(probe - 2000 + 40);
    const std::string reply = ExchangeFrom(prober.c_str(), port_, PaperRequest(probe));
    if (StatusOf(reply) == 200 && qvtest::HttpBody(reply).empty()) break;
    ASSERT_LT(probe, 2000 + static_cast<int>(QVHttpLocalServer::kMaxPaperFetches));
  }
  const SOCKET classmate = SendFrom("127.0.0.3", port_, PaperRequest(77));
  // Answered once the loop has read the classmate's request, which came first.
  EXPECT_EQ("1.6.4.1084", qvtest::HttpBody(ExchangeFrom("127.0.0.3", port_,
                                                        "GET /svrVersion HTTP/1.0\r\n\r\n")));
  Fetch("/_standin/hold?on=0", webapi_port_);
  const std::string paper = qvtest::HttpBody(ReplyOf(classmate));
  EXPECT_TRUE(QVHttpLocalServer::IsServablePaper(paper))
      << "the class's paper was answered \"" << paper << "\" while strays took every place";
  ZNJsonValue fetched = Journal("/api2/get_exam_question");
  ASSERT_GE(fetched.Size(), 2u);
  EXPECT_NE(std::string::npos, fetched[1u]["query"].AsString().find("record_id=77"))
      << "the class's paper was not fetched next";
  for (SOCKET s : strays) ReplyOf(s);
}

// One machine asking for id after id of other exams has one fetch of them
// under way at a time: the ids it asks for meanwhile are answered empty at
// once, as when every place is taken, and cost the web API nothing. Another
// machine's stray id is still fetched, and the machine's own request for the
// class's paper is never refused for it.
TEST_F(QVHttpLocalServerTest, OneMachineHasOneStrayFetchUnderWayAtATime) {
  server_->SetPaperFetchTimeoutForTesting(300);  // the held fetch keeps its place
  StartServer();  // no paper given: the class's is fetched on its first request
  Fetch("/_standin/hold?on=1", webapi_port_);
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
  // Fetches the web API saw for records first .. first + count - 1.
  const auto fetches_of = [&](int first, int count) {
    ZNJsonValue sent = Journal("/api2/get_exam_question");
    unsigned found = 0;
    for (unsigned i = 0; i < sent.Size(); ++i) {
      const std::string query = sent[i]["query"].AsString();
      for (int record = first; record < first + count; ++record) {
        if (query.find("record_id=" + std::to_string(record) + "&") != std::string::npos) ++found;
      }
    }
    return found;
  };
  const SOCKET first = SendFrom("127.0.0.2", port_, PaperRequest(1000));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return fetches_of(1000, 1) == 1; }, 60000));
  const int kIds = 20;
  std::vector<SOCKET> more;
  for (int i = 1; i <= kIds; ++i) {
    more.push_back(SendFrom("127.0.0.2", port_, PaperRequest(1000 + i)));
  }
  // Answered once the loop has read the requests sent before it.
  EXPECT_EQ("1.6.4.1084", qvtest::HttpBody(ExchangeFrom("127.0.0.2", port_,
                                                        "GET /svrVersion HTTP/1.0\r\n\r\n")));
  const SOCKET class_paper = SendFrom("127.0.0.2", port_, PaperRequest(77));
  const SOCKET other_machine = SendFrom("127.0.0.3", port_, PaperRequest(3000));
  EXPECT_EQ("1.6.4.1084", qvtest::HttpBody(ExchangeFrom("127.0.0.3", port_,
                                                        "GET /svrVersion HTTP/1.0\r\n\r\n")));
  Fetch("/_standin/hold?on=0", webapi_port_);

  EXPECT_FALSE(qvtest::HttpBody(ReplyOf(first)).empty()) << "the held fetch answered nothing";
  for (int i = 1; i <= kIds; ++i) {
    const std::string reply = ReplyOf(more[i - 1]);
    EXPECT_EQ(200, StatusOf(reply)) << 1000 + i;
    EXPECT_EQ("", qvtest::HttpBody(reply)) << "record " << 1000 + i << " was fetched meanwhile";
  }
  EXPECT_TRUE(QVHttpLocalServer::IsServablePaper(qvtest::HttpBody(ReplyOf(class_paper))))
      << "the class's paper was refused for the machine's stray fetch";
  EXPECT_FALSE(qvtest::HttpBody(ReplyOf(other_machine)).empty())
      << "another machine's stray id was not fetched";
  EXPECT_EQ(1u, fetches_of(1000, kIds + 1)) << "fetches for one machine's stray ids";
  EXPECT_EQ(1u, fetches_of(77, 1));
  EXPECT_EQ(1u, fetches_of(3000, 1));
}

// Requests that wait for a paper fetch when their student leaves, or when
// the server stops: the reply to a closed connection harms nothing, and Stop
// ends the fetch under way instead of waiting for the web API's time-out.
TEST_F(QVHttpLocalServerTest, AStudentWhoLeavesOrAStopDuringAPaperFetchHarmsNothing) {
  StartServer();
  Fetch("/_standin/hold?on=1", webapi_port_);
  std::shared_ptr<void> release(nullptr,
                                [this](void*) { Fetch("/_standin/hold?on=0", webapi_port_); });
  const std::string paper78 = "/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=78";
  {
    // A student asks and leaves at once.
    SOCKET gone = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, ConnectToServer(gone, port_));
    const std::string request = "GET " + paper78 + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(static_cast<int>(request.size()),
              send(gone, request.data(), static_cast<int>(request.size()), 0));
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return Journal("/api2/get_exam_question").Size() >= 1; }, 60000));
    closesocket(gone);
  }
  // A second student asks for the same paper.
  std::string waited = "unanswered";
  std::thread waiting([&] { waited = Fetch(paper78); });
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));
  Fetch("/_standin/hold?on=0", webapi_port_);
  waiting.join();
  EXPECT_NE(std::string::npos, waited.find("\"code\": 1")) << waited;
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));

  // A stop while a fetch is held at the web API.
  const unsigned fetches = Journal("/api2/get_exam_question").Size();
  Fetch("/_standin/hold?on=1", webapi_port_);
  std::string stopped = "unanswered";
  std::thread stray([&] {
    stopped = Fetch("/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=79");
  });
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return Journal("/api2/get_exam_question").Size() > fetches; }, 60000));
  const ULONGLONG before = GetTickCount64();
  server_->Stop();
  const ULONGLONG took = GetTickCount64() - before;
  stray.join();
  // The fetch's own time-out is 10 s; a stop that waited for it took as long.
  EXPECT_LT(took, 5000u) << "Stop waited for the web API";
  EXPECT_EQ("", stopped);
  StartServer();
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));

  // After the restart the same paper is asked for again: the fetch that the
  // stop ended answers nobody of the new loop, the new fetch answers them.
  const unsigned before_restart = Journal("/api2/get_exam_question").Size();
  std::string again = "unanswered";
  std::thread asking([&] {
    again = Fetch("/api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=79");
  });
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return Journal("/api2/get_exam_question").Size() > before_restart; }, 60000));
  Fetch("/_standin/hold?on=0", webapi_port_);
  asking.join();
  EXPECT_NE(std::string::npos, again.find("\"code\": 1"))
      << "answered with what the stopped fetch left: " << again;
}

TEST_F(QVHttpLocalServerTest, StopJoinsEverythingAndStartServesAgain) {
  StartServer();
  server_->Stop();
  EXPECT_FALSE(server_->IsServing());
  EXPECT_EQ("", Fetch("/svrVersion"));
  StartServer();
  EXPECT_EQ("1.6.4.1084", Fetch("/svrVersion"));

  // Stopped right after starting, before the loop ran.
  server_->Stop();
  server_->Start(L"s1", L"c1", 77, sink_.window());
  server_->Stop();
  EXPECT_FALSE(server_->IsServing());

  // A taken port: nothing served, and Stop still returns.
  SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(holder, 1));
  server_->Start(L"s1", L"c1", 77, sink_.window());
  Sleep(300);
  EXPECT_FALSE(server_->IsServing());
  server_->Stop();
  closesocket(holder);
}

// The web API behind a gateway: an error page (502 here) is no answer of the
// web API's, so the result stays queued and on disk and goes again once the
// web API answers; it is recorded as forwarded only then.
TEST_F(QVHttpLocalServerTest, AGatewayErrorPageIsAFailedSendAndTheResultGoesAgain) {
  sink_.StoreForwardedResults();
  StartServer();
  Fetch("/_standin/fault?path=/api2/testResult&fault=html", webapi_port_);
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:x";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    return Journal("/api2/testResult").Size() >= 2 || !sink_.Of(WM_QV_DB_DELETE_ANSWER).empty();
  }, 20000));
  EXPECT_TRUE(sink_.Of(WM_QV_DB_DELETE_ANSWER).empty()) << "a 502 page was taken as forwarded";
  EXPECT_EQ(1u, server_->GetResultTaskCount());
  WIN32_FIND_DATAW found;
  HANDLE kept = FindFirstFileW(
      (QVPathUtils::GetAppDataDir() + L"PendingResults\\*.result").c_str(), &found);
  EXPECT_NE(INVALID_HANDLE_VALUE, kept) << "the result's copy on disk went";
  if (kept != INVALID_HANDLE_VALUE) FindClose(kept);
  // The student's send again is the same result, still waiting.
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  EXPECT_EQ(1u, server_->GetResultTaskCount());

  Fetch("/_standin/fault?path=/api2/testResult&fault=", webapi_port_);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 1; },
                                20000));
  EXPECT_EQ(0u, server_->GetResultTaskCount());
  ZNJsonValue sent = Journal("/api2/testResult");
  EXPECT_EQ(body, sent[sent.Size() - 1]["body"].AsString());
}

// The upload server and the web API answer without end, trickling just
// fast enough for the low-speed check or at full speed. The upload worker
// gives its try up once the time its file's size allows has passed, the
// result worker and the paper fetch once the reply passes their client's
// bound: each a failed send that holds no more than that bound, nothing
// forwarded or marked done by it, the class's paper request answered
// rather than held. Once the other side answers properly, the recording
// and the result go, once.
TEST_F(QVHttpLocalServerTest, RepliesWithoutEndCostTheirClientsBoundThenAFailedSend) {
  sink_.StoreForwardedResults();
  server_->SetUploadRetryPause(20, 400);
  server_->SetUploadTimeLimitForTesting(2, 1 << 20);
  server_->SetPaperFetchTimeoutForTesting(3);
  StartServer();
  qvtest::ResourceMeter meter;
  ASSERT_TRUE(meter.Active());
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1u << 20); };
  Fetch("/_standin/fault?path=/api2&fault=trickle", webapi_port_);
  Fetch("/_standin/fault?path=/api2/testResult&fault=endless", webapi_port_);
  std::string guid;
  ASSERT_NO_FATAL_FAILURE(UploadRecording(guid));
  const std::string body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:" + guid;
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  {
    SCOPED_TRACE("an upload reply trickled");
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2").Size() >= 2; }, 30000))
        << "the trickled reply still holds the upload worker: " << QueuesAndJournal();
    EXPECT_EQ(0u, Journal("/api2/testResult").Size()) << "the result went without its recording";
  }
  {
    SCOPED_TRACE("a result reply without end");
    meter.Reset();
    Fetch("/_standin/fault?path=/api2&fault=", webapi_port_);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() >= 2; }, 30000))
        << QueuesAndJournal();
    const uint64_t peak = meter.PeakHeld();
    std::printf("a result reply without end: %.2f MiB held at most over two tries\n", mib(peak));
    EXPECT_LT(peak, 2u << 20);
    EXPECT_TRUE(sink_.Of(WM_QV_DB_DELETE_ANSWER).empty()) << "a reply without end was taken as forwarded";
    EXPECT_EQ(1u, server_->GetResultTaskCount());
  }
  {
    SCOPED_TRACE("a paper reply without end");
    Fetch("/_standin/fault?path=/api2/get_exam_question&fault=endless", webapi_port_);
    meter.Reset();
    const ULONGLONG start = GetTickCount64();
    const std::string reply = ExchangeFrom("127.0.0.2", port_, PaperRequest(78));
    const ULONGLONG took = GetTickCount64() - start;
    const uint64_t peak = meter.PeakHeld();
    std::printf("a paper reply without end: answered after %llu ms with %zu bytes; %.2f MiB held "
                "at most, the largest block %.2f MiB\n", static_cast<unsigned long long>(took),
                reply.size(), mib(peak), mib(meter.Largest()));
    EXPECT_EQ(200, StatusOf(reply));
    EXPECT_EQ("", qvtest::HttpBody(reply)) << "a cut paper was passed on";
    EXPECT_LT(peak, 3 * QVHttpLocalServer::kMaxPaperReply);
    Fetch("/_standin/fault?path=/api2/get_exam_question&fault=", webapi_port_);
  }
  Fetch("/_standin/fault?path=/api2/testResult&fault=", webapi_port_);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 1; }, 30000))
      << QueuesAndJournal();
  EXPECT_EQ(0u, server_->GetResultTaskCount());
  ZNJsonValue sent = Journal("/api2/testResult");
  const std::string last = sent[sent.Size() - 1]["body"].AsString();
  EXPECT_NE(std::string::npos, last.find("result=1:" + UploadAddressStart())) << last;
}

// A student machine sending one result the web API refuses with its own
// 4xx (an empty student_id here): the result stays kept on disk, but it is
// owed to no one. "/getTaskSize" says 0 (the page and the quit prompt ask
// it), the exam's clean-up runs, and after a restart the same: it is not
// sent again. A classmate's result goes as ever.
TEST_F(QVHttpLocalServerTest, AResultTheWebApiRefusesIsKeptButHoldsUpNothing) {
  sink_.StoreForwardedResults();
  StartServer();
  const std::string refused =
      "school_id=s1&classroom_id=c1&paper_id=77&student_id=&result=1:x&fault=refused";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(refused))));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000));
  const std::wstring spool = QVPathUtils::GetAppDataDir() + L"PendingResults\\";
  auto kept = [&] {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((spool + L"*.result").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    return search != INVALID_HANDLE_VALUE;
  };
  const std::wstring folder = QVPathUtils::GetExamResultDir();
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) {
      server_->Quit();
      server_.reset(new QVHttpLocalServer);
      StartServer();
    }
    EXPECT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000))
        << "a refused result is counted as still being sent: " << QueuesAndJournal();
    EXPECT_TRUE(kept()) << "the refused result's copy on disk went";
    EXPECT_TRUE(server_->ClearTaskListIfForwarded([&] { ZNFilePathUtils::RemoveAll(folder); }))
        << "a refused result holds up the exam's clean-up";
  }
  const std::string classmate = "school_id=s1&classroom_id=c1&paper_id=77&student_id=6&result=1:y";
  ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(classmate))));
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    ZNJsonValue sent = Journal("/api2/testResult");
    return sent.Size() >= 2 && sent[sent.Size() - 1]["body"].AsString() == classmate;
  }, 20000)) << QueuesAndJournal();
  EXPECT_EQ(2u, Journal("/api2/testResult").Size()) << "the refused result was sent again";
}

// Results the web API refuses stay on disk, and count against their
// machine's share for the exam, so one machine sending result after result
// to be refused keeps no more than its share. At the exam's clean-up they
// stop counting: they are owed to no one, and an address (a lab behind
// one, a student whose form the web API refused) is not turned away for
// the rest of the run.
TEST_F(QVHttpLocalServerTest, RefusedResultsStopCountingAgainstTheirMachineAtTheCleanUp) {
  sink_.StoreForwardedResults();
  const size_t kShare = 3;
  server_->SetResultQuota(kShare, 1u << 20);
  StartServer();
  for (size_t i = 0; i < kShare; ++i) {
    const std::string refused = "school_id=s1&classroom_id=c1&paper_id=77&student_id=r" +
                                std::to_string(i) + "&result=1:x&fault=refused";
    ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.2", port_, ResultRequest(refused))));
  }
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == kShare; },
                                20000)) << QueuesAndJournal();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 20000))
      << QueuesAndJournal();
  const std::string classmate = "school_id=s1&classroom_id=c1&paper_id=77&student_id=6&result=1:y";
  EXPECT_EQ(429, StatusOf(ExchangeFrom("127.0.0.2", port_, ResultRequest(classmate))))
      << "refused results count for nothing during the exam";
  ASSERT_TRUE(server_->ClearTaskListIfForwarded([] {}));
  const std::string reply = ExchangeFrom("127.0.0.2", port_, ResultRequest(classmate));
  ASSERT_EQ(200, StatusOf(reply))
      << "results refused in an exam that was cleaned up still turn their address away: " << reply;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    ZNJsonValue sent = Journal("/api2/testResult");
    return sent.Size() == kShare + 1 && sent[sent.Size() - 1]["body"].AsString() == classmate;
  }, 20000)) << QueuesAndJournal();
}

// Twelve students each send a, then b, while the web API cannot be reached;
// the program restarts before anything went. Each student's b is what the
// web API ends with: the restart keeps the order the results came in.
TEST_F(QVHttpLocalServerTest, ARestartKeepsTheOrderTheResultsCameIn) {
  sink_.StoreForwardedResults();
  StartServer();
  Fetch("/_standin/fault?path=/api2/testResult&fault=close", webapi_port_);
  auto result = [](int student, char answer) {
    return "school_id=s1&classroom_id=c1&paper_id=77&student_id=" + std::to_string(student) +
           "&result=1:" + std::string(1, answer);
  };
  for (char answer : {'a', 'b'}) {
    for (int student = 1; student <= 12; ++student) {
      ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(result(student, answer)))));
    }
  }
  sink_.Pump();  // the window stores the rows
  server_->Quit();
  server_.reset(new QVHttpLocalServer);
  Fetch("/_standin/fault?path=/api2/testResult&fault=", webapi_port_);
  StartServer();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Fetch("/getTaskSize") == "0"; }, 60000));
  std::map<std::string, std::string> last;
  ZNJsonValue sent = Journal("/api2/testResult");
  for (unsigned i = 0; i < sent.Size(); ++i) {
    ZNJsonValue values = sent[i]["values"];
    if (values.IsMember("result")) last[values["student_id"].AsString()] = values["result"].AsString();
  }
  int older = 0;
  for (int student = 1; student <= 12; ++student) {
    if (last[std::to_string(student)] != "1:b") ++older;
  }
  EXPECT_EQ(0, older) << "students whose older answer the web API ended with";
}

// A student's result waiting for its recording (the upload server takes 4 s)
// holds back no other student's result; the student's own later result stays
// behind it.
TEST_F(QVHttpLocalServerTest, AResultWaitingForItsRecordingHoldsBackNoClassmate) {
  MakeDatabases(L"&fault=slow&slow_seconds=4");
  StartServer();
  std::string guid;
  UploadRecording(guid);
  const std::string waiting =
      "school_id=s1&classroom_id=c1&paper_id=77&student_id=1&result=1:" + guid;
  const std::string later = "school_id=s1&classroom_id=c1&paper_id=77&student_id=1&result=2:y";
  const std::string other = "school_id=s1&classroom_id=c1&paper_id=77&student_id=2&result=1:z";
  for (const std::string& body : {waiting, later, other}) {
    ASSERT_EQ(200, StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body))));
  }
  std::vector<std::string> order;
  auto read = [&] {
    order.clear();
    ZNJsonValue sent = Journal("/api2/testResult");
    for (unsigned i = 0; i < sent.Size(); ++i) order.push_back(sent[i]["values"]["result"].AsString());
    return order.size();
  };
  ASSERT_TRUE(qvtest::WaitUntil([&] { return read() == 3; }, 30000));
  EXPECT_EQ("1:z", order[0]) << "a classmate's ready result waited for another's upload";
  EXPECT_EQ("2:y", order[2]) << "a student's later result went before the earlier one";
}

// A result stored while the web API had another address (another edition's,
// a changed deployment setting) goes to the address the web API has now.
TEST_F(QVHttpLocalServerTest, AWaitingResultGoesToTheWebApisCurrentAddress) {
  const std::wstring stale =
      L"http://127.0.0.1:9/api2/testResult?school_id=s1&classroom_id=c1&paper_id=77&student_id=5"
      L"&result=1:x";
  server_->AddResultTask(stale);
  StartServer();
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Journal("/api2/testResult").Size() == 1; }, 20000))
      << "the result was not sent to the current address";
  EXPECT_EQ("school_id=s1&classroom_id=c1&paper_id=77&student_id=5&result=1:x",
            Journal("/api2/testResult")[0u]["body"].AsString());
  ASSERT_TRUE(qvtest::WaitUntil([&] { return sink_.Of(WM_QV_DB_DELETE_ANSWER).size() == 1; }));
  EXPECT_EQ(stale, sink_.Of(WM_QV_DB_DELETE_ANSWER)[0].first) << "the row keeps its text";
}

// What one result costs the log from its arrival to its end (forwarded,
// refused here or by the web API, or failing on for several tries) is the
// same few lines whatever the result's size: a class of large results, or
// one that keeps failing, cannot fill the log. A failing result is logged
// at most once per interval.
TEST_F(QVHttpLocalServerTest, WhatAResultCostsTheLogDoesNotGrowWithItsSize) {
  sink_.StoreForwardedResults();
  RootLogCapture log;
  const log4cplus::LogLevel level = ZN_ROOT_LOGGER().getLogLevel();
  ZN_ROOT_LOGGER().setLogLevel(log4cplus::DEBUG_LOG_LEVEL);  // as the program writes it
  struct RestoreLevel {
    log4cplus::LogLevel level;
    ~RestoreLevel() { ZN_ROOT_LOGGER().setLogLevel(level); }
  } restore{level};
  const size_t kRoom = 8u << 20;
  server_->SetResultQuota(100, kRoom);
  StartServer();
  const auto logged = [&] {
    size_t bytes = 0;
    for (const log4cplus::tstring& m : log.Messages()) bytes += m.size();
    return bytes;
  };
  enum End { kForwarded, kRefusedHere, kRefusedThere, kFailing };
  const struct {
    const char* name;
    const char* fault;  // the web API's
    End end;
  } phases[] = {
      {"accepted", "", kForwarded},
      {"refused here (too large)", "", kRefusedHere},
      {"refused by the web API", "refused", kRefusedThere},
      {"failing (connection dropped)", "close", kFailing},
      {"failing (gateway page)", "html", kFailing},
  };
  // Bytes of log lines per result: far below the small result's size times
  // the tries, so a line quoting the result whole shows at once.
  const size_t kMostBytes = 3000;
  const size_t kTries = 4;
  int student = 0;
  std::string figures;
  for (size_t size : {size_t(100), size_t(1000000)}) {
    for (const auto& phase : phases) {
      SCOPED_TRACE(std::string(phase.name) + ", " + std::to_string(size) + " bytes");
      ++student;
      std::string body = "school_id=s1&classroom_id=c1&paper_id=77&student_id=" +
                         std::to_string(student) + "&result=1:";
      for (size_t i = 0; body.size() < size; ++i) body += static_cast<char>('a' + i % 26);
      Fetch("/_standin/reset", webapi_port_);
      Fetch(std::string("/_standin/fault?path=/api2/testResult&fault=") + phase.fault,
            webapi_port_);
      if (phase.end == kRefusedHere) server_->SetResultQuota(100, size / 2);
      const size_t before = logged();
      const size_t first = log.Messages().size();
      // Whether a line holding `text` was logged during this phase: the
      // point at which the server is done with the result.
      const auto logged_line = [&](const wchar_t* text) {
        const std::vector<log4cplus::tstring> messages = log.Messages();
        return std::any_of(messages.begin() + first, messages.end(),
                           [&](const log4cplus::tstring& m) {
                             return m.find(text) != log4cplus::tstring::npos;
                           });
      };
      const int status = StatusOf(ExchangeFrom("127.0.0.1", port_, ResultRequest(body)));
      const auto tries = [&] { return ReceivedTimes("/api2/testResult").size(); };
      if (phase.end == kRefusedHere) {
        EXPECT_EQ(413, status);
        server_->SetResultQuota(100, kRoom);
      } else {
        ASSERT_EQ(200, status);
      }
      if (phase.end == kForwarded) {
        ASSERT_TRUE(qvtest::WaitUntil([&] { return logged_line(L"forwarded a result"); }, 30000));
      } else if (phase.end == kRefusedThere) {
        // One worker sends them in turn: a classmate's short result taken
        // after it means the refusal is done with (its line is counted too).
        ASSERT_TRUE(qvtest::WaitUntil([&] { return tries() >= 1; }, 30000));
        Fetch("/_standin/fault?path=/api2/testResult&fault=", webapi_port_);
        ASSERT_EQ(200, StatusOf(ExchangeFrom(
                           "127.0.0.1", port_,
                           ResultRequest("school_id=s1&classroom_id=c1&paper_id=77&student_id=0"
                                         "&result=1:" + std::to_string(student)))));
        ASSERT_TRUE(qvtest::WaitUntil([&] { return logged_line(L"forwarded a result"); }, 30000));
      } else if (phase.end == kFailing) {
        // The try after the last counted one means that one is done with.
        ASSERT_TRUE(qvtest::WaitUntil([&] { return tries() > kTries; }, 60000));
      }
      const size_t bytes = logged() - before;
      figures += std::string(phase.name) + ", " + std::to_string(size) + " bytes: " +
                 std::to_string(bytes) + " characters of log\n";
      EXPECT_LE(bytes, kMostBytes) << "log bytes for one result";
      server_->ClearTaskList();
    }
  }
  std::printf("%s", figures.c_str());
}

}  // namespace
}  // namespace ZnLib
