/*
 * Times fetching a cached question list over loopback, a new TCP connection for each request. A
 * server is set up once with its own port, data folder and paper, and the timed loop then repeats
 * one request whose ids match the server's exam context. Connecting and closing are therefore part
 * of the measured time.
 */
#include <winsock2.h>
#include <windows.h>

#include <string>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_file_path_utils.h"
#include "src/classroom/qv_http_local_server.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"

namespace {

constexpr uint16_t kPort = 39183;

// One HTTP/1.0 exchange over loopback; the number of reply bytes.
size_t Exchange(const std::string& request) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t got_total = 0;
  // A failed connect leaves the count at 0, which the constructor's wait loop reads as "not
  // serving yet".
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[8192];
    int got;
    while ((got = recv(s, buffer, sizeof(buffer), 0)) > 0) got_total += got;
  }
  closesocket(s);
  return got_total;
}

// The server of a classroom whose paper is cached, as during an exam.
class CachedServer {
 public:
  CachedServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    ZnLib::QVPathUtils::SetAppDataForTesting(std::wstring(temp) + L"qv_local_server_bench\\");
    ZnLib::ZNFilePathUtils::CreateDirectories(ZnLib::QVPathUtils::GetAppDataDir());
    const std::string config = "[LOCALSERVER]\r\nPort=" + std::to_string(kPort) + "\r\n";
    // Share mode 0 keeps others out until CloseHandle, so the file is closed before Load.
    HANDLE file = CreateFileW(ZnLib::QVPathUtils::GetConfigFilePath().c_str(), GENERIC_WRITE, 0,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, config.data(), static_cast<DWORD>(config.size()), &written, nullptr);
    CloseHandle(file);
    ZnLib::QVConfigManager::Instance().Load();
    // School, classroom and record match the benchmark's query; other ids would be answered from a
    // fetch instead.
    server_.Start(L"s1", L"c1", 77, nullptr);
    std::string paper = "{\"code\":0,\"msg\":\"\",\"data\":{\"1\":[";
    for (int i = 0; i < 40; ++i) {
      paper += (i ? ",{" : "{") + std::string("\"id\":\"") + std::to_string(i) +
               "\",\"content\":\"question text\",\"file\":\"res/a.mp3\"}";
    }
    server_.SetExamInfo(paper + "]}}");
    while (Exchange("GET /svrVersion HTTP/1.0\r\n\r\n") == 0) Sleep(10);
  }
  ~CachedServer() {
    // Joins the server's threads while Winsock is still up; the member's own destructor runs only
    // after WSACleanup.
    server_.Stop();
    WSACleanup();
  }
  CachedServer(const CachedServer&) = delete;
  CachedServer& operator=(const CachedServer&) = delete;

 private:
  ZnLib::QVHttpLocalServer server_;
};

void BM_CachedQuestionList(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count.
  static CachedServer server;
  const std::string request =
      "GET /api2/get_exam_question?school_id=s1&classroom_id=c1&record_id=77 HTTP/1.0\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) bytes += Exchange(request);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Wall time, since the server works on another thread while this one waits in recv.
BENCHMARK(BM_CachedQuestionList)->UseRealTime();

}  // namespace
