#ifndef UPDATER_TESTDATA_UPDATE_TEST_SUPPORT_H_
#define UPDATER_TESTDATA_UPDATE_TEST_SUPPORT_H_

// Shared by the updater's tests: the update server peer, a window that
// collects the posted updater messages, and the stand-in programs.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "common/foundation/zn_string_convert.h"
#include "src/client/qv_http_client.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace updater {
namespace updatetest {

// The digest a list names for a file of these bytes: the in-memory helper
// gives zeros for no bytes, a file of none has the empty message's.
inline std::wstring Md5(const std::string& bytes) {
  return bytes.empty() ? L"D41D8CD98F00B204E9800998ECF8427E"
                       : ZNMD5Utils::CalcuteMD5String(bytes);
}

inline std::string Utf8(const std::wstring& text) {
  return ZNStringConvert::UnicodeStringToMultiByte(text, CP_UTF8);
}

inline bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Bytes that differ per seed and size.
inline std::string Bytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>((x >> 16) & 0xFF);
  }
  return out;
}

// A prefix of its own for each test process, so parallel tests share the
// one peer without meeting.
inline std::string UniquePrefix() {
  // Of one length on every run, so that names built on it meet length
  // edges in the same place whatever the process id or the clock say.
  char prefix[32] = {};
  std::snprintf(prefix, sizeof(prefix), "/t%08lX_%08lX", GetCurrentProcessId(), GetTickCount());
  return prefix;
}

class UpdatePeer {
 public:
  UpdatePeer() : port_(::qvtest::PeerPort("update_peer")) {}

  int port() const { return port_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::wstring WBase() const { return ZNStringConvert::MultiByteToUnicodeString(Base(), CP_UTF8); }

  // Serves `bytes` at `path`; the first `cuts` replies stop after `cut`
  // bytes; `status` replaces the reply status; `delay_ms` passes before each
  // 16 KiB of every reply.
  bool Put(const std::string& path, const std::string& bytes, int cuts = 0, int cut = 0,
           int status = 200, int delay_ms = 0) {
    QVHttpClient client;
    std::string reply;
    const std::string url = Base() + "/admin/put?path=" + path + "&cuts=" +
                            std::to_string(cuts) + "&cut=" + std::to_string(cut) +
                            "&status=" + std::to_string(status) +
                            "&delay=" + std::to_string(delay_ms);
    return client.Post(url, bytes, &reply, 5, 10) == 0 && reply == "ok";
  }

  // Serves `total` bytes at `path` with no length announced, then closes.
  bool PutStream(const std::string& path, int64_t total) {
    QVHttpClient client;
    std::string reply;
    const std::string url =
        Base() + "/admin/stream?path=" + path + "&total=" + std::to_string(total);
    return client.Post(url, std::string(), &reply, 5, 10) == 0 && reply == "ok";
  }

  // "GET <path?query>" and "POST <path> <body>" lines below `prefix`.
  std::vector<std::string> Log(const std::string& prefix) {
    QVHttpClient client;
    std::string reply;
    client.Get(Base() + "/admin/log?prefix=" + prefix, &reply, 5, 10);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < reply.size()) {
      size_t end = reply.find('\n', start);
      if (end == std::string::npos) end = reply.size();
      if (end > start) lines.push_back(reply.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  size_t Count(const std::string& prefix, const std::string& line_start) {
    size_t count = 0;
    for (const std::string& line : Log(prefix)) {
      if (line.compare(0, line_start.size(), line_start) == 0) ++count;
    }
    return count;
  }

 private:
  int port_;
};

struct ListEntry {
  std::wstring name;
  std::wstring relative_path;
  std::wstring md5;
  std::string size;
};

// An update list in the shape the web API sends.
inline std::string ListXml(const std::wstring& format, const std::vector<ListEntry>& entries) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>\n  <url>" +
                    Utf8(format) + "</url>\n  <files>\n";
  for (const ListEntry& e : entries) {
    xml += "    <file><name>" + Utf8(e.name) + "</name><path>" + Utf8(e.relative_path) +
           "</path><md5>" + Utf8(e.md5) + "</md5><size>" + e.size + "</size></file>\n";
  }
  return xml + "  </files>\n</update>\n";
}

// A hidden window of the test thread that the workers post to.
class MessageSink {
 public:
  MessageSink() {
    window_ = CreateWindowExW(0, L"STATIC", L"sink", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  }
  ~MessageSink() { DestroyWindow(window_); }
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  HWND get() const { return window_; }

  // Waits for the next message in [first, last]; false after `ms`.
  bool Next(UINT first, UINT last, MSG* out, int ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PeekMessageW(out, window_, first, last, PM_REMOVE)) return true;
      Sleep(5);
    }
    return false;
  }

 private:
  HWND window_;
};

// The version the uninstall entry names, or empty when the key is not there.
inline std::wstring DisplayVersion(const std::wstring& uninstall_key) {
  ZNRegFile key;
  std::wstring version;
  if (key.OpenKey(HKEY_LOCAL_MACHINE, uninstall_key.c_str(), KEY_QUERY_VALUE | KEY_WOW64_32KEY, false)) {
    key.GetValue(L"DisplayVersion", version);
  }
  return version;
}

inline std::wstring StandinPath() { return ::qvtest::BuildDir() + L"\\tests\\qv_update_standin.exe"; }

// Starts a copy of the stand-in; its started.txt lies beside it.
inline bool StartStandin(const std::wstring& path) {
  std::wstring command = L"\"" + path + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace updatetest
}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_TESTDATA_UPDATE_TEST_SUPPORT_H_
