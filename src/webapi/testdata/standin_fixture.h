#ifndef SRC_WEBAPI_TESTDATA_STANDIN_FIXTURE_H_
#define SRC_WEBAPI_TESTDATA_STANDIN_FIXTURE_H_

// What the web API tests share: a message-only window whose posted messages
// the test thread collects, and the stand-in web API (tools/standin-webapi)
// with its journal of received requests.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_http_client.h"
#include "testing/test_env.h"

namespace qvtest {

// A message-only window; the messages posted to it stay in this thread's
// queue until Next takes them.
class MessageSink {
 public:
  MessageSink() {
    window_ = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  }
  ~MessageSink() {
    if (window_ != nullptr) DestroyWindow(window_);
  }
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  HWND window() const { return window_; }

  // The next message of the range posted to the window, within ms.
  bool Next(MSG& msg, int ms, UINT first = 1026, UINT last = 1071) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
      if (PeekMessageW(&msg, window_, first, last, PM_REMOVE)) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_POSTMESSAGE);
    }
  }

 private:
  HWND window_ = nullptr;
};

inline int StandinPort() { return PeerPort("standin_webapi"); }

inline std::wstring StandinHost() {
  return L"127.0.0.1:" + std::to_wstring(StandinPort());
}

inline std::string StandinBase() {
  return "http://127.0.0.1:" + std::to_string(StandinPort());
}

// A loopback port that nothing listens on.
inline int ClosedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  closesocket(s);
  return ntohs(addr.sin_port);
}

// One request as the stand-in received it.
struct Received {
  std::string method;
  std::string query;
  std::string body;
  std::map<std::string, std::string> values;  // query and body, body first
  std::string range;                          // of a file request
  bool signature_ok = false;
  bool version_ok = false;
  std::string file_name;                      // the "userfile" part
  std::string file_md5;
  std::string Value(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

// The requests the stand-in received for the path whose query, body or
// values contain the marker, oldest first.
inline std::vector<Received> Journal(const std::string& path, const std::string& marker) {
  ZnLib::QVHttpClient client;
  std::string reply;
  std::vector<Received> out;
  if (client.Get(StandinBase() + "/_standin/requests?path=" + ZnLib::QVHttpClient::Escape(path) +
                     "&contains=" + ZnLib::QVHttpClient::Escape(marker),
                 &reply, 5, 10) != 0) {
    ADD_FAILURE() << "the stand-in's journal can't be read";
    return out;
  }
  ZnLib::ZNJsonValue root;
  ZnLib::ZNJsonReader reader;
  if (!reader.Parse(reply, root, false)) return out;
  const ZnLib::ZNJsonValue data = root["data"];
  for (unsigned i = 0; i < data.Size(); ++i) {
    const ZnLib::ZNJsonValue entry = data[i];
    Received r;
    r.method = entry["method"].AsString();
    r.query = entry["query"].AsString();
    r.body = entry["body"].AsString();
    r.range = entry.IsMember("range") ? entry["range"].AsString() : std::string();
    r.signature_ok = entry["signature_ok"].IsBool() && entry["signature_ok"].AsBool();
    r.version_ok = entry["version_ok"].IsBool() && entry["version_ok"].AsBool();
    const ZnLib::ZNJsonValue values = entry["values"];
    for (const std::string& key : values.GetMemberNames()) {
      r.values[key] = values[key.c_str()].AsString();
    }
    const ZnLib::ZNJsonValue files = entry["files"];
    if (files.IsMember("userfile")) {
      r.file_name = files["userfile"]["filename"].AsString();
      r.file_md5 = files["userfile"]["md5"].AsString();
    }
    out.push_back(r);
  }
  return out;
}

// The GET requests among them (a download asks HEAD first).
inline std::vector<Received> Gets(const std::vector<Received>& all) {
  std::vector<Received> out;
  for (const Received& r : all) {
    if (r.method == "GET") out.push_back(r);
  }
  return out;
}

inline std::string Utf8(const std::wstring& text) {
  return ZnLib::ZNStringConvert::UnicodeStringToMultiByte(text, CP_UTF8);
}

}  // namespace qvtest

#endif  // SRC_WEBAPI_TESTDATA_STANDIN_FIXTURE_H_
