// The servers of the classroom benchmark (paper_bench.py), under Wine:
//  - the teacher's local server on <port>, its paper cached as during an
//    exam, its URL rows pointing at the stand-in web API on <webapi port>;
//  - a bare libevent HTTP server on <port>+1 that answers every GET with the
//    same paper bytes from memory, and every POST with the number of body
//    bytes it received (so the students can tell that all their bytes
//    arrived): the most any HTTP server can do on this platform, the anchor
//    the local server is measured against.
// It writes the paper to <work dir>\paper.json (for nginx's native figure),
// then "ready" to <work dir>\ready, and runs until <work dir>\stop exists;
// then it writes its peak working set and peak committed bytes to
// <work dir>\memory.txt.
// Usage: qv_paper_bench_host <work dir> <port> <webapi port>
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>

#include "common/foundation/zn_file_path_utils.h"
#include "src/classroom/qv_http_local_server.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_http_request_manager.h"
#include "src/webapi/qv_sys_url_defaults.h"

namespace {

bool WriteWhole(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                            nullptr) && written == bytes.size();
  CloseHandle(file);
  return ok;
}

std::string Paper() {
  std::string paper = "{\"code\":0,\"msg\":\"\",\"data\":{\"1\":[";
  for (int i = 0; i < 40; ++i) {
    paper += (i ? ",{" : "{") + std::string("\"id\":\"") + std::to_string(i) +
             "\",\"content\":\"question text\",\"file\":\"res/a.mp3\"}";
  }
  return paper + "]}}";
}

// The anchor: a GET gets the paper, a POST the length of its body, nothing
// else is done.
void BareReply(evhttp_request* request, void* paper) {
  const std::string& bytes = *static_cast<const std::string*>(paper);
  evbuffer* out = evbuffer_new();
  if (evhttp_request_get_command(request) == EVHTTP_REQ_POST) {
    const std::string received =
        std::to_string(evbuffer_get_length(evhttp_request_get_input_buffer(request)));
    evbuffer_add(out, received.data(), received.size());
  } else {
    evbuffer_add(out, bytes.data(), bytes.size());
  }
  evhttp_send_reply(request, 200, "OK", out);
  evbuffer_free(out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  std::wstring work = argv[1];
  if (work.back() != L'\\') work += L'\\';
  const int port = _wtoi(argv[2]);
  const std::wstring webapi_host = L"127.0.0.1:" + std::wstring(argv[3]);

  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  ZnLib::QVHttpClient::GlobalInit();
  ZnLib::QVPathUtils::SetAppDataForTesting(work + L"appdata\\");
  ZnLib::ZNFilePathUtils::CreateDirectories(ZnLib::QVPathUtils::GetAppDataDir());
  WriteWhole(ZnLib::QVPathUtils::GetConfigFilePath(),
             "[LOCALSERVER]\r\nPort=" + std::to_string(port) + "\r\n");
  ZnLib::QVConfigManager::Instance().Load();
  ZnLib::QVDatabaseManager& db = ZnLib::QVDatabaseManager::Instance();
  const ZnLib::QVSysUrlHosts hosts = {webapi_host, webapi_host, webapi_host, webapi_host};
  db.SetSysDbPath(work + L"sys.db");
  db.CreateSysDb(ZnLib::QVSysUrlDefaults::NormalRow(hosts),
                 ZnLib::QVSysUrlDefaults::InnerRow(hosts, webapi_host));
  db.Release();
  db.Init(work + L"user.db", work + L"sys.db");
  ZnLib::QVHttpRequestManager::Instance().Init();

  const std::string paper = Paper();
  WriteWhole(work + L"paper.json", paper);
  ZnLib::QVHttpLocalServer server;
  server.Start(L"s1", L"c1", 77, nullptr);
  server.SetExamInfo(paper);

  evthread_use_windows_threads();
  event_base* base = event_base_new();
  evhttp* http = evhttp_new(base);
  evhttp_set_gencb(http, &BareReply, const_cast<std::string*>(&paper));
  evhttp_bind_socket(http, "127.0.0.1", static_cast<ev_uint16_t>(port + 1));
  std::thread bare([base] { event_base_dispatch(base); });

  WriteWhole(work + L"ready", "ready");
  const std::wstring stop = work + L"stop";
  while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(100);

  event_base_loopexit(base, nullptr);
  bare.join();
  evhttp_free(http);
  event_base_free(base);
  server.Stop();
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof(memory);
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory))) {
    WriteWhole(work + L"memory.txt", std::to_string(memory.PeakWorkingSetSize) + " " +
                                         std::to_string(memory.PeakPagefileUsage) + "\n");
  }
  ZnLib::QVHttpRequestManager::Instance().Release();
  db.Release();
  WSACleanup();
  return 0;
}
