// A seeded search over what the update server sends the download queue:
// the replies to its length requests and transfers (heads, bodies, sizes,
// cuts, repeats), the size the list gives, and a part file left by an
// earlier run. The server is a peer of this test on 127.0.0.1 that sends
// each connection the next reply of the input, whatever was asked.
#include "updater/qv_update_download_queue.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/foundation/zn_file_system_utils.h"
#include "testing/input_search.h"
#include "testing/loopback_http.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "updater/qv_update_message.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Md5;
using updatetest::MessageSink;

// The file the list names, and the bound of a file listed without a size.
constexpr size_t kFileSize = 3000;
constexpr int64_t kUnlistedBound = 64 * 1024;
// The most one reply sends of "@body": far past every bound above, yet
// quick to send.
constexpr uint64_t kMostBodyBytes = 1u << 20;
// Between the replies of an input.
const char kNextReply[] = "\n<<<\n";

// An input, as text:
//   size <the list's size>\n
//   part <bytes of the file already in the part file>\n
//   <reply>\n<<<\n<reply>...
// A reply is sent as it is, but for "@body <from> <count>", which stands
// for <count> bytes of the file from <from> (past the file's end: 'z').
struct Conversation {
  int64_t listed_size = 0;
  uint64_t part_bytes = 0;
  std::vector<std::string> replies;
};

uint64_t NumberAfter(const std::string& line, const char* word) {
  if (line.compare(0, std::strlen(word), word) != 0) return 0;
  return std::strtoull(line.c_str() + std::strlen(word), nullptr, 10);
}

Conversation Read(const std::string& input) {
  Conversation out;
  size_t at = 0;
  auto line = [&]() {
    const size_t end = input.find('\n', at);
    const std::string text = input.substr(at, end == std::string::npos ? std::string::npos
                                                                        : end - at);
    at = end == std::string::npos ? input.size() : end + 1;
    return text;
  };
  // The list's size is a 64-bit unsigned number; the task holds it signed.
  out.listed_size = static_cast<int64_t>(NumberAfter(line(), "size "));
  out.part_bytes = NumberAfter(line(), "part ");
  const std::string rest = input.substr(at);
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find(kNextReply, start);
    out.replies.push_back(rest.substr(start, end == std::string::npos ? std::string::npos
                                                                      : end - start));
    if (end == std::string::npos) break;
    start = end + sizeof(kNextReply) - 1;
  }
  return out;
}

// The names `folder` holds.
std::vector<std::wstring> NamesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// The larger of the files at `paths`; 0 for files that are not there.
uint64_t Largest(const std::vector<std::wstring>& paths) {
  uint64_t largest = 0;
  for (const std::wstring& path : paths) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) continue;
    largest = std::max(largest, (static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                                    data.nFileSizeLow);
  }
  return largest;
}

// Sends each connection the next reply of the conversation (the first again
// after the last), then closes it. Between the pieces it sends it looks at
// the files it is written to, so their largest size on the way is known.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    listener_ = qvtest::ListenOnLoopback(8, &port_);
    if (listener_ != INVALID_SOCKET) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (started_) WSACleanup();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return listener_ == INVALID_SOCKET ? 0 : port_; }

  void Begin(const Conversation& conversation, const std::string& file,
             const std::vector<std::wstring>& watched) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_ = conversation.replies;
    file_ = file;
    watched_ = watched;
    next_ = 0;
    largest_seen_ = 0;
  }
  // The largest the watched files were seen during the transfers.
  uint64_t LargestSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return largest_seen_;
  }
  size_t Connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
  }

 private:
  void Serve() {
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      timeval wait = {0, 50000};
      if (select(0, &readable, nullptr, nullptr, &wait) <= 0) continue;
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) continue;
      Answer(s);
      closesocket(s);
    }
  }

  void Answer(SOCKET s) {
    DWORD timeout = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int got = recv(s, buffer, sizeof(buffer), 0);
      if (got <= 0) return;
      request.append(buffer, got);
    }
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (replies_.empty()) return;
      reply = replies_[next_++ % replies_.size()];
    }
    size_t at = 0;
    while (at < reply.size()) {
      const size_t token = reply.find("@body ", at);
      if (!Send(s, reply.substr(at, token == std::string::npos ? std::string::npos : token - at))) {
        return;
      }
      if (token == std::string::npos) break;
      char* end = nullptr;
      const uint64_t from = std::strtoull(reply.c_str() + token + 6, &end, 10);
      const uint64_t count = std::strtoull(end, &end, 10);
      at = static_cast<size_t>(end - reply.c_str());
      if (!SendBody(s, from, std::min(count, kMostBodyBytes))) return;
    }
    shutdown(s, SD_SEND);
    // The client closes once it has read the reply.
    while (recv(s, buffer, sizeof(buffer), 0) > 0) {
    }
  }

  bool SendBody(SOCKET s, uint64_t from, uint64_t count) {
    std::string piece;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t at = from + i;
      piece += at < file_.size() ? file_[static_cast<size_t>(at)] : 'z';
      if (piece.size() == 4096 || i + 1 == count) {
        if (!Send(s, piece)) return false;
        piece.clear();
      }
    }
    return true;
  }

  bool Send(SOCKET s, const std::string& bytes) {
    Look();
    size_t sent = 0;
    while (sent < bytes.size()) {
      const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void Look() {
    std::lock_guard<std::mutex> lock(mutex_);
    largest_seen_ = std::max(largest_seen_, Largest(watched_));
  }

  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::string file_;
  std::vector<std::wstring> watched_;
  size_t next_ = 0;
  uint64_t largest_seen_ = 0;
};

std::string HeadReply(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
}

QV_STARTS_THREADS("QVUpdateDownloadQueueSearchTest.*",
                  "the queue transfers on its worker thread against a peer thread");
// Whatever the server sends, the run ends in time with one final message;
// what is staged is the file the list names or nothing (never a partial or
// other file, and a file staged before stays as it was); the staging folder
// holds only the staged files and their part files, none ever past the
// listed size (or the bound of an unlisted one) while it is written; the
// install folder beside it is never touched.
TEST(QVUpdateDownloadQueueSearchTest, ServerRepliesNeverStageOtherBytes) {
  ASSERT_EQ(0, QVHttpClient::GlobalInit());
  ScriptedPeer peer;
  ASSERT_NE(0, peer.port()) << "no loopback port to serve on";
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  const std::string file = Bytes(kFileSize, 62);
  const std::wstring md5 = Md5(file);
  const std::string kept_bytes = Bytes(700, 63);
  const std::string installed = Bytes(900, 64);
  const std::string size = "size " + std::to_string(kFileSize) + "\n";
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n@body 0 3000";
  const std::string head = HeadReply("Content-Length: 3000\r\nAccept-Ranges: bytes\r\n");
  const std::vector<std::string> seeds = {
      // A plain exchange.
      size + "part 0\n" + head + kNextReply + whole,
      // A cut transfer, resumed with a range.
      size + "part 0\n" + head + kNextReply +
          "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n@body 0 1200" + kNextReply + head +
          kNextReply +
          "HTTP/1.1 206 Partial Content\r\nContent-Length: 1800\r\n"
          "Content-Range: bytes 1200-2999/3000\r\n\r\n@body 1200 1800",
      // A part file left by an earlier run.
      size + "part 1000\n" + head + kNextReply +
          "HTTP/1.1 206 Partial Content\r\nContent-Length: 2000\r\n"
          "Content-Range: bytes 1000-2999/3000\r\n\r\n@body 1000 2000",
      // No length anywhere: chunked, then a body ended by the close.
      size + "part 0\n" + HeadReply("Transfer-Encoding: chunked\r\n") + kNextReply +
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n@body 0 3000\r\n0\r\n\r\n",
      size + "part 0\n" + HeadReply("") + kNextReply + "HTTP/1.0 200 OK\r\n\r\n@body 0 3000",
      "size 0\npart 0\n" + HeadReply("") + kNextReply + "HTTP/1.0 200 OK\r\n\r\n@body 0 3000",
      // A server that sends on past the file's end, announcing nothing.
      size + "part 0\n" + HeadReply("") + kNextReply +
          "HTTP/1.0 200 OK\r\n\r\n@body 0 3000@body 3000 70000",
      // An error first, then a redirect the client does not follow, then
      // the file.
      size + "part 0\n" + "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy" + kNextReply +
          "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n" +
          kNextReply + head + kNextReply + whole,
  };

  qvtest::ScopedTempDir dir;
  const std::wstring staging = dir.Join(L"staging");
  const std::wstring install = dir.Join(L"install");
  MessageSink sink;
  QVUpdateDownloadQueue& queue = GetUpdateDownloadQueue();
  queue.SetMaxUnlistedSize(kUnlistedBound);
  struct Restore {
    ~Restore() {
      GetUpdateDownloadQueue().Stop();
      GetUpdateDownloadQueue().SetMaxUnlistedSize(QVUpdateDownloadQueue::kDefaultMaxUnlistedSize);
    }
  } restore;

  qvtest::InputSearch search("update download replies", 40, "update-download-replies", 43261286);
  search.SetTimeBound(40000);
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    const Conversation conversation = Read(input);
    // A fresh staging folder: the file a part file of the input, a staged
    // file that matches its list entry, and a file of someone else's; and
    // the install folder with the file the update replaces.
    ZNFileSystemUtils::RemoveDirectoryWithSubItems(staging);
    ZNFileSystemUtils::RemoveDirectoryWithSubItems(install);
    CreateDirectoryW(staging.c_str(), nullptr);
    CreateDirectoryW(install.c_str(), nullptr);
    const std::wstring target = staging + L"\\QVTeacher.exe";
    // The client names a part file by the target's name without its extension.
    const std::wstring part = staging + L"\\QVTeacher_" + md5 + L".dl";
    const std::wstring kept = staging + L"\\kept.dll";
    const std::wstring foreign = staging + L"\\notes.txt";
    const std::wstring installed_file = install + L"\\QVTeacher.exe";
    std::string part_bytes;
    for (uint64_t i = 0; i < std::min<uint64_t>(conversation.part_bytes, 2 * kFileSize); ++i) {
      part_bytes += i < file.size() ? file[static_cast<size_t>(i)] : 'p';
    }
    if (conversation.part_bytes > 0 && !qvtest::WriteFileBytes(part, part_bytes)) {
      why = "the part file could not be made";
      return false;
    }
    if (!qvtest::WriteFileBytes(kept, kept_bytes) || !qvtest::WriteFileBytes(foreign, "mine") ||
        !qvtest::WriteFileBytes(installed_file, installed)) {
      why = "the folders could not be made";
      return false;
    }
    const uint64_t bound = std::max<uint64_t>(
        conversation.listed_size > 0 ? static_cast<uint64_t>(conversation.listed_size)
                                     : static_cast<uint64_t>(kUnlistedBound),
        part_bytes.size());
    peer.Begin(conversation, file, {target, part});

    UpdateDownloadTask task;
    task.url = ZNStringConvert::MultiByteToUnicodeString(base + "/v2/QVTeacher.exe", CP_UTF8);
    task.path = target;
    task.md5 = md5;
    task.size = conversation.listed_size;
    task.window = sink.get();
    queue.AddTask(task);
    UpdateDownloadTask kept_task = task;
    kept_task.url = ZNStringConvert::MultiByteToUnicodeString(base + "/v2/kept.dll", CP_UTF8);
    kept_task.path = kept;
    kept_task.md5 = Md5(kept_bytes);
    kept_task.size = static_cast<int64_t>(kept_bytes.size());
    queue.AddTask(kept_task);

    queue.Start(sink.get());
    UINT final_message = 0;
    MSG msg;
    while (final_message == 0 &&
           sink.Next(WM_QV_UPDATE_DOWNLOAD_FAILED, WM_QV_UPDATE_PROGRESS, &msg, 35000)) {
      if (msg.message != WM_QV_UPDATE_PROGRESS) {
        final_message = msg.message;
      } else if (static_cast<int>(msg.wParam) < 0 || static_cast<int>(msg.wParam) > 100) {
        why = "progress of " + std::to_string(static_cast<int>(msg.wParam)) + "%";
      }
    }
    queue.Stop();
    if (!why.empty()) return false;
    if (final_message != WM_QV_UPDATE_DOWNLOAD_DONE &&
        final_message != WM_QV_UPDATE_DOWNLOAD_FAILED) {
      why = "the run ended with no final message";
      return false;
    }

    const bool staged = updatetest::Exists(target);
    if (staged && qvtest::ReadFileBytes(target) != file) {
      why = "other bytes than the listed file were staged (" +
            std::to_string(qvtest::ReadFileBytes(target).size()) + " bytes)";
      return false;
    }
    if ((final_message == WM_QV_UPDATE_DOWNLOAD_DONE) != staged) {
      why = staged ? "the file was staged, yet the run reported a failure"
                   : "the run reported success with nothing staged";
      return false;
    }
    if (qvtest::ReadFileBytes(kept) != kept_bytes) {
      why = "a staged file that matched its list entry was changed";
      return false;
    }
    if (qvtest::ReadFileBytes(foreign) != "mine" ||
        qvtest::ReadFileBytes(installed_file) != installed) {
      why = "a file the queue does not own was changed";
      return false;
    }
    const uint64_t largest = std::max(Largest({target, part}), peer.LargestSeen());
    for (const std::wstring& name : NamesIn(staging)) {
      if (name != L"QVTeacher.exe" && name != L"kept.dll" && name != L"notes.txt" &&
          staging + L"\\" + name != part) {
        why = "the staging folder holds a file the queue may not write: " +
              updatetest::Utf8(name);
        return false;
      }
    }
    if (largest > bound) {
      why = "the file or its part file reached " + std::to_string(largest) +
            " bytes; the bound was " + std::to_string(bound);
      return false;
    }
    return true;
  });
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
