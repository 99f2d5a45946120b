// The transfer side of ZNHttpDownload: address parsing, the HTTP exchanges,
// the size and redirect queries, the block workers and their dispatcher.
#include "common/hooks/zn_http_download.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_md5.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_thread.h"
#include "common/hooks/internal/zn_free_space.h"
#include "common/hooks/internal/zn_reply_head.h"
#include "common/hooks/zn_host_lookup.h"
#include "common/hooks/zn_socket.h"

namespace ZnLib {

namespace {

using internal::ParseDecimal;
using internal::ExactlyTheRange;
using internal::ParseReplyHead;
using internal::PlainBody;
using internal::ReplyHead;
using internal::WholeFileOf;

constexpr size_t kMaxHostOrPath = 1023;
constexpr size_t kMaxRequest = 4096;
constexpr size_t kMaxHead = 16 * 1024;
constexpr unsigned kMaxInterim = 8;
constexpr int kChunk = 4096;
// A block's data arrives in receives of up to this much: every receive and
// write is a system call, and under load they cost more than the copying.
constexpr size_t kBlockChunk = 64 * 1024;
constexpr int kSocketTimeoutMs = 120000;
constexpr unsigned kPollMs = 333;
// Blocking waits are cut into slices of this length and look at the stop
// or abort flag between them.
constexpr unsigned kSliceMs = 100;
// A name lookup or a connection that takes longer fails the exchange.
constexpr unsigned kLookupMs = 20000;
constexpr int kConnectMs = 20000;
constexpr unsigned kMaxRedirects = 10;
constexpr std::uint64_t kLogEvery = 1024 * 1024;
// What a download leaves free on its disk at the least.
constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

std::string ToAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
  }
  return out;
}

std::wstring FromAnsi(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(size > 0 ? size : 0, L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size);
  }
  return out;
}

// A socket that another thread may shut down at any time, including before
// it was opened: a transfer that starts after the shutdown does not start.
// A blocked receive is not woken by a shutdown everywhere, so receives wait
// in short slices and look at the abort flag between them.
class AbortableSocket {
 public:
  bool Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !aborted_ && socket_.init(ZNSocket::kStream, 0);
  }
  void Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    socket_.shutdown(SD_BOTH);
  }
  // As recv, but gives up (-1) on an abort or after the socket time-out
  // without any data.
  int Receive(char* buffer, int size) {
    int waited = 0;
    for (;;) {
      if (aborted_) return -1;
      const int ready = socket_.select(kSliceMs);
      if (ready == SOCKET_ERROR) return -1;
      if (ready > 0) return socket_.recv(buffer, size, 0);
      waited += kSliceMs;
      if (waited >= kSocketTimeoutMs) return -1;
    }
  }
  ZNSocket& socket() { return socket_; }
  const std::atomic<bool>& aborted() const { return aborted_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> aborted_{false};
  ZNSocket socket_;
};

// The host's address as dotted text. A lookup that hangs (a resolver that
// does not answer) holds back neither a stop nor, after kLookupMs, the
// download; ZNHostLookup bounds the threads such lookups leave running.
bool LookUp(const std::string& host, const std::atomic<bool>& giveUp, std::string& dotted) {
  return ZNHostLookup::LookUp(host, giveUp, kLookupMs, dotted);
}

// Connects to the address's host and sends the request. False on any
// failure of parsing, resolving, connecting or sending, and on an abort.
bool SendRequest(AbortableSocket& connection, const std::wstring& url, bool ranged,
                 std::uint64_t first, std::uint64_t last) {
  std::wstring host;
  std::wstring path;
  unsigned short port = 80;
  std::string request;
  if (!ZNHttpDownload::ParseUrl(url, host, port, path) ||
      !ZNHttpDownload::SetRequest(host, port, path, ranged, first, last, request) ||
      !connection.Open()) {
    return false;
  }
  ZNSocket& socket = connection.socket();
  std::string dotted;
  if (!LookUp(ToAnsi(host), connection.aborted(), dotted)) return false;
  socket.settimeout(kSocketTimeoutMs);
  if (socket.ConnectWithin(dotted.c_str(), port, kConnectMs, connection.aborted()) != 0) {
    return false;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const int n = socket.send(request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads the status line and headers up to the blank line, across as many
// receives as they take. A server may send interim replies (1xx: "100
// Continue", hints) before the one that answers the request; they carry no
// body and are passed over, at most kMaxInterim of them, and all the heads
// read together never more than 16 KiB. A "101 Switching Protocols" hands the
// connection to another protocol, and is no reply a download can take.
bool ReadHead(AbortableSocket& connection, ReplyHead& head) {
  std::string data;
  size_t budget = kMaxHead;
  char buffer[kChunk];
  for (unsigned interim = 0;; ++interim) {
    size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > budget) return false;
      const int n = connection.Receive(buffer, sizeof(buffer));
      if (n <= 0) return false;
      data.append(buffer, static_cast<size_t>(n));
    }
    if (end > budget) return false;
    head = ReplyHead();
    if (!ParseReplyHead(data, head)) return false;
    if (head.status >= 200) return true;
    if (head.status == 101 || interim >= kMaxInterim) return false;
    budget -= std::min(budget, end + 4);
    data = std::move(head.body);
  }
}

// A Location relative to the address it came from made absolute.
std::wstring ResolveLocation(const std::wstring& base, const std::wstring& location) {
  if (location.find(L"://") != std::wstring::npos) return location;
  const size_t schemeEnd = base.find(L"://");
  const std::wstring scheme = schemeEnd == std::wstring::npos ? L"http" : base.substr(0, schemeEnd);
  if (location.compare(0, 2, L"//") == 0) return scheme + L":" + location;
  const size_t hostStart = schemeEnd == std::wstring::npos ? 0 : schemeEnd + 3;
  const size_t pathStart = base.find(L'/', hostStart);
  const std::wstring origin = base.substr(0, pathStart);
  if (!location.empty() && location[0] == L'/') return origin + location;
  std::wstring path = pathStart == std::wstring::npos ? L"/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of(L"?#"));
  return origin + path.substr(0, path.rfind(L'/') + 1) + location;
}

}  // namespace

struct ZNHttpDownload::Query {
  std::wstring url;
  AbortableSocket connection;
  long result = kNoServer;
  std::uint64_t size = 0;
  std::wstring location;
};

struct ZNHttpDownload::BlockWorker {
  BlockWorker(ZNHttpDownload* owner, unsigned index, std::atomic<bool>* abort)
      : owner(owner), index(index), abort(abort), thread(&ZNHttpDownload::DownloaderFunc, this) {}

  ZNHttpDownload* owner;
  unsigned index;
  std::wstring server;
  ZNFile data;
  ZNFile log;
  AbortableSocket connection;
  std::atomic<bool>* abort;
  std::atomic<long> result{1};
  std::atomic<int> state{1};
  ZNThread thread;
  // Speed-limit measurement since the block's last pause.
  unsigned long long measureTick = 0;
  std::uint64_t measureBytes = 0;
};

bool ZNHttpDownload::ParseUrl(const std::wstring& url, std::wstring& host, unsigned short& port,
                              std::wstring& path) {
  const size_t scheme = url.find(L"://");
  const size_t hostStart = scheme == std::wstring::npos ? 0 : scheme + 3;
  const size_t slash = url.find(L'/', hostStart);
  if (slash == std::wstring::npos) return false;
  const size_t colon = url.find(L':', hostStart);
  port = 80;
  if (colon != std::wstring::npos && colon < slash) {
    const std::wstring digits = url.substr(colon + 1, slash - colon - 1);
    unsigned long value = 0;
    if (digits.empty() || digits.size() > 5) return false;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return false;
      value = value * 10 + static_cast<unsigned long>(c - L'0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<unsigned short>(value);
    host = url.substr(hostStart, colon - hostStart);
  } else {
    host = url.substr(hostStart, slash - hostStart);
  }
  path = url.substr(slash);
  // A control character would end the request line early and let the rest
  // of an address from a download list pass as headers of its own.
  const auto control = [](wchar_t c) { return c < 0x20 || c == 0x7f; };
  return !host.empty() && host.size() <= kMaxHostOrPath && path.size() <= kMaxHostOrPath &&
         std::none_of(host.begin(), host.end(), control) &&
         std::none_of(path.begin(), path.end(), control);
}

bool ZNHttpDownload::SetRequest(const std::wstring& host, unsigned short port,
                                const std::wstring& path, bool ranged, std::uint64_t first,
                                std::uint64_t last, std::string& request) {
  const std::string ansiHost = ToAnsi(host);
  std::string text = "GET " + ToAnsi(path) + " HTTP/1.1\r\n";
  text += "Host: " + ansiHost;
  if (port != 80) text += ":" + std::to_string(port);
  text += "\r\n";
  text += "Accept: */*\r\n";
  text += "Pragma: no-cache\r\n";
  text += "Cache-Control: no-cache\r\n";
  text += "User-Agent:  Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; tarin1.0)\r\n";
  text += "Referer: http://" + ansiHost + "\r\n";
  text += "Connection: Keep-Alive\r\n";
  if (ranged) {
    char range[64];
    std::snprintf(range, sizeof(range), "%llu-%llu", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(last));
    text += std::string("Range: bytes=") + range + "\r\n";
  }
  text += "\r\n";
  if (text.size() > kMaxRequest) return false;
  request = std::move(text);
  return true;
}

bool ZNHttpDownload::StopRequested() const {
  return m_callback != nullptr && m_callback->IsStopRequested();
}

bool ZNHttpDownload::WaitForBreak(unsigned totalMs, unsigned stepMs) {
  const unsigned step = std::max(stepMs, 100u);
  const unsigned times = (totalMs + step) / step;
  for (unsigned i = 0; i < times; ++i) {
    if (StopRequested()) return true;
    ZNThread::Sleep(step);
  }
  return StopRequested();
}

void ZNHttpDownload::GetNextServer(std::wstring& server) {
  if (m_serverPool.empty()) m_serverPool = m_mirrors;
  if (m_serverPool.empty()) {
    server.clear();
    return;
  }
  // xorshift: uniform enough for spreading blocks over a few mirrors.
  m_randomState ^= m_randomState << 13;
  m_randomState ^= m_randomState >> 17;
  m_randomState ^= m_randomState << 5;
  const size_t pick = m_randomState % m_serverPool.size();
  server = m_serverPool[pick];
  m_serverPool.erase(m_serverPool.begin() + static_cast<std::ptrdiff_t>(pick));
}

bool ZNHttpDownload::RunQuery(Query& query, void (*function)(void*)) {
  ZNThread thread(function, &query);
  if (!thread.Start()) return false;
  while (thread.IsRunning()) {
    thread.TimeJoin(kPollMs);
    if (thread.IsRunning() && StopRequested()) {
      query.connection.Abort();
      thread.Join();
      return false;
    }
  }
  thread.Join();
  return true;
}

void ZNHttpDownload::QuerySizeFunc(void* argument) {
  Query& query = *static_cast<Query*>(argument);
  ReplyHead head;
  query.result = kNoServer;
  if (!SendRequest(query.connection, query.url, false, 0, 0) ||
      !ReadHead(query.connection, head)) {
    return;
  }
  // Only a plain answer for the whole file tells its size.
  const std::string* length = head.Find("content-length");
  std::uint64_t size = 0;
  if (head.status == 200 && length != nullptr && PlainBody(head) &&
      ParseDecimal(*length, size)) {
    query.size = size;
    query.result = 0;
  }
}

long ZNHttpDownload::QuerySize(const std::wstring& url, std::uint64_t& size) {
  Query query;
  query.url = url;
  if (!RunQuery(query, &QuerySizeFunc)) return StopRequested() ? kStopped : kNoServer;
  if (query.result == 0) size = query.size;
  return query.result;
}

void ZNHttpDownload::QueryLocationFunc(void* argument) {
  Query& query = *static_cast<Query*>(argument);
  ReplyHead head;
  query.location.clear();
  if (!SendRequest(query.connection, query.url, false, 0, 0) ||
      !ReadHead(query.connection, head)) {
    return;
  }
  const std::string* location = head.Find("location");
  if (head.status >= 300 && head.status < 400 && location != nullptr && !location->empty()) {
    query.location = ResolveLocation(query.url, FromAnsi(*location));
  }
}

std::wstring ZNHttpDownload::QueryLocation(const std::wstring& url) {
  std::wstring current = url;
  for (unsigned hop = 0; hop < kMaxRedirects; ++hop) {
    Query query;
    query.url = current;
    if (!RunQuery(query, &QueryLocationFunc) || query.location.empty()) break;
    current = query.location;
    OutputDebugStringW((L"redirected to " + current + L"\n").c_str());
  }
  return current;
}

void ZNHttpDownload::TakeMirrors(const ZNDownloadXml& record) {
  m_mirrors.clear();
  m_mirrors.push_back(record.m_downloadUrl);
  m_mirrors.insert(m_mirrors.end(), record.m_spareUrls.begin(), record.m_spareUrls.end());
  m_serverPool.clear();
}

long ZNHttpDownload::ResolveAndParseMirrors(const ZNDownloadXml& record) {
  if (!record.m_realUrl) {
    for (std::wstring& mirror : m_mirrors) {
      if (StopRequested()) return kStopped;
      mirror = QueryLocation(mirror);
    }
  }
  for (const std::wstring& mirror : m_mirrors) {
    std::wstring host;
    std::wstring path;
    unsigned short port = 0;
    if (!ParseUrl(mirror, host, port, path)) return kBadAddress;
  }
  return 0;
}

long ZNHttpDownload::QueryFirstSize(std::uint64_t expected, std::uint64_t& size) {
  for (size_t i = 0; i < m_mirrors.size(); ++i) {
    const long result = QuerySize(m_mirrors[i], size);
    if (result == kStopped) return kStopped;
    if (result == 0) {
      return expected != 0 && size != expected ? static_cast<long>(kSizeMismatch) : 0L;
    }
    for (int step = 0; step < 21; ++step) {
      if (StopRequested()) return kStopped;
      ZNThread::Sleep(100);
    }
  }
  return kNoServer;
}

namespace {

std::uint64_t ExpectedSize(const ZNDownloadXml& record) {
  std::uint64_t size = 0;
  return ParseDecimal(ToAnsi(record.m_fileSize), size) ? size : 0;
}

// The record's MD5 digest: its text when that is 32 hexadecimal digits,
// else empty. Other texts only name the download (a start keeps the first
// 32 characters in the log to tell leftovers apart), and prove nothing.
std::wstring RecordDigest(const ZNDownloadXml& record) {
  const std::wstring& text = record.m_md5;
  const bool digest = text.size() == 32 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
                        return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') ||
                               (c >= L'A' && c <= L'F');
                      });
  return digest ? text : std::wstring();
}

// Whether two paths name the same file, however each is spelled. Their
// folders are compared as what they are, so that a short name, the
// long-path prefix or a link to the folder makes no difference; the names
// within them as text, letter case aside: a short name of a file could read
// as a name of the same stem, yet be another file's.
bool SamePath(const std::wstring& a, const std::wstring& b) {
  const auto full = [](const std::wstring& path) {
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring out(size, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), size, &out[0], nullptr);
    if (got == 0 || got >= size) return path;
    out.resize(got);
    return out;
  };
  const auto sameText = [](const std::wstring& x, const std::wstring& y) {
    return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
  };
  // The folder's volume and index, or false when it does not open.
  const auto identify = [](const std::wstring& folder, BY_HANDLE_FILE_INFORMATION& info) {
    const HANDLE handle =
        CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(handle, &info) != FALSE;
    CloseHandle(handle);
    return known;
  };
  const std::wstring x = full(a);
  const std::wstring y = full(b);
  // Folders keep their last backslash: "C:" alone would be a current folder.
  const size_t xName = x.find_last_of(L'\\') + 1;
  const size_t yName = y.find_last_of(L'\\') + 1;
  if (xName == 0 || yName == 0) return sameText(x, y);
  if (!sameText(x.substr(xName), y.substr(yName))) return false;
  const std::wstring xFolder = x.substr(0, xName);
  const std::wstring yFolder = y.substr(0, yName);
  BY_HANDLE_FILE_INFORMATION xInfo = {};
  BY_HANDLE_FILE_INFORMATION yInfo = {};
  if (!identify(xFolder, xInfo) || !identify(yFolder, yInfo)) return sameText(xFolder, yFolder);
  return xInfo.dwVolumeSerialNumber == yInfo.dwVolumeSerialNumber &&
         xInfo.nFileIndexHigh == yInfo.nFileIndexHigh &&
         xInfo.nFileIndexLow == yInfo.nFileIndexLow;
}

// The data file that lies beside a log of the usual name, or "".
std::wstring DataFileBesideLog(const std::wstring& logPath) {
  const size_t stem = logPath.size() >= 4 ? logPath.size() - 4 : 0;
  if (logPath.size() < 5 ||
      CompareStringOrdinal(logPath.c_str() + stem, 4, L".znl", 4, TRUE) != CSTR_EQUAL) {
    return std::wstring();
  }
  return logPath.substr(0, stem) + L".znt";
}

// Whether an open file has no name but the one it was opened by: one that
// is also another file would be written through.
bool OnlyName(const ZNFile& file) {
  BY_HANDLE_FILE_INFORMATION info = {};
  return GetFileInformationByHandle(file.GetHandle(), &info) && info.nNumberOfLinks == 1;
}

// Renames the file open as `file` (with delete access) onto `target`,
// replacing it. A target that cannot be replaced where it is (a program
// running from it) is moved aside first and put back when the file cannot
// follow, as ZNFileSystemUtils::MyMoveFileEx does for a path.
bool MoveOpenFile(HANDLE file, const std::wstring& target) {
  const DWORD size = GetFullPathNameW(target.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::wstring full(size, L'\0');
  const DWORD got = GetFullPathNameW(target.c_str(), size, &full[0], nullptr);
  if (got == 0 || got >= size) return false;
  full.resize(got);
  // Named in the system's own form, which every layer passes through as it
  // is (some take the name as it comes, some convert a drive path first).
  std::wstring name;
  if (full.compare(0, 4, L"\\\\?\\") == 0 || full.compare(0, 4, L"\\\\.\\") == 0) {
    name = L"\\??\\" + full.substr(4);
  } else if (full.compare(0, 2, L"\\\\") == 0) {
    name = L"\\??\\UNC\\" + full.substr(2);
  } else {
    name = L"\\??\\" + full;
  }
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), info->FileNameLength);
  const auto rename = [&] {
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
  };
  if (rename()) return true;
  const DWORD error = GetLastError();
  std::wstring aside = full;
  if (!ZNFileSystemUtils::DoesFileExist(full) || !ZNFileSystemUtils::AutoRenamePath(aside) ||
      !MoveFileW(full.c_str(), aside.c_str())) {
    SetLastError(error);
    return false;
  }
  if (rename()) {
    ZNFileSystemUtils::DeleteFileAlways(aside);
    return true;
  }
  const DWORD second = GetLastError();
  MoveFileW(aside.c_str(), full.c_str());
  SetLastError(second);
  return false;
}

std::atomic<internal::FreeSpaceQuery> g_free_space_query{nullptr};

bool FreeSpaceOf(const std::wstring& folder, std::uint64_t& free) {
  ULARGE_INTEGER available = {};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return false;
  free = available.QuadPart;
  return true;
}

// Whether a data file of `size` bytes leaves the disk holding `path` at
// least kFreeSpaceMargin free. The size is a server's word (a reply head
// may name 200 GB), and the data file takes it whole before a byte arrives,
// and stays for a resume after a failure. ERROR_DISK_FULL when it does not
// fit, or the system error when the free space cannot be told. Told for
// the data file's own folder, from its full path: a bare or drive-relative
// name would ask the current drive's root, which may be another volume than
// the folder (one mounted inside the drive).
long RoomFor(const std::wstring& path, std::uint64_t size) {
  std::wstring folder;
  std::uint64_t free = 0;
  const internal::FreeSpaceQuery query = g_free_space_query.load();
  if (!ZNFileSystemUtils::GetOnlyDirPrefix(path, folder) ||
      !(query != nullptr ? query(folder, free) : FreeSpaceOf(folder, free))) {
    const long error = static_cast<long>(GetLastError());
    return error != 0 ? error : ZNHttpDownload::kFileFailed;
  }
  const std::uint64_t usable = free > kFreeSpaceMargin ? free - kFreeSpaceMargin : 0;
  return size <= usable ? 0L : static_cast<long>(ERROR_DISK_FULL);
}

// The data file at full size, replacing an old one: blocks write in place.
// The old one is removed rather than opened over: a file of that name may
// be a second name of another file, which opening would write through.
// Sized only where the disk has room for it (the old file's space counted).
long CreateDataFile(const std::wstring& path, std::uint64_t size) {
  if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    const long error = static_cast<long>(GetLastError());
    return error != 0 ? error : ZNHttpDownload::kFileFailed;
  }
  const long room = RoomFor(path, size);
  if (room != 0) return room;
  ZNFile data;
  if (!data.Create(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL)) {
    const long error = static_cast<long>(GetLastError());
    return error != 0 ? error : ZNHttpDownload::kFileFailed;
  }
  if (!data.SetLength(size)) {
    // No log describes it: left here, nothing would remove it.
    const long error = static_cast<long>(GetLastError());
    data.Close();
    DeleteFileW(path.c_str());
    return error != 0 ? error : ZNHttpDownload::kFileFailed;
  }
  return 0;
}

}  // namespace

void internal::SetFreeSpaceQueryForTesting(internal::FreeSpaceQuery query) {
  g_free_space_query = query;
}

long ZNHttpDownload::FreshStart(const ZNDownloadXml& record, const std::wstring& target) {
  ResetState();
  const long pathResult = SetTargetPath(target);
  if (pathResult != 0) return pathResult;
  if (!record.m_md5.empty()) {
    wcsncpy(m_state.md5, record.m_md5.c_str(), 32);
  }
  m_callback->OnTargetFile(m_state.targetPath);
  m_callback->OnCacheFile(m_state.cachePath);
  m_callback->OnLogFile(m_state.logPath);
  m_callback->OnState(1);

  std::uint64_t size = 0;
  const long sizeResult = QueryFirstSize(ExpectedSize(record), size);
  if (sizeResult != 0) return sizeResult;
  m_state.totalSize = size;
  m_state.completedSize = 0;
  m_callback->OnTotalSize(static_cast<long long>(size));

  const std::wstring folder = target.substr(0, target.find_last_of(L"\\/") + 1);
  if (!folder.empty() && GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
    ZNFileSystemUtils::CreateComplexDirectory(folder);
  }
  // A log an earlier download left here claims bytes of the data file about
  // to be replaced: it goes first, or a start that fails (or is killed)
  // before its own log is written would leave those claims over zeros.
  if (!DeleteFileW(m_state.logPath) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    const long error = static_cast<long>(GetLastError());
    return error != 0 ? error : kFileFailed;
  }
  const long dataResult = CreateDataFile(m_state.cachePath, size);
  if (dataResult != 0) return dataResult;
  if (!CreateLogFile()) {
    const long error = static_cast<long>(GetLastError());
    return error != 0 ? error : kFileFailed;
  }
  return Dispatcher();
}

long ZNHttpDownload::Start(const ZNDownloadXml& record, const std::wstring& target,
                           ZNHttpDownloadCallback* callback) {
  if (callback == nullptr) return E_INVALIDARG;
  m_callback = callback;
  m_parsed = false;
  m_digest.clear();  // the server's own bytes are the caller's to check
  TakeMirrors(record);
  m_callback->OnProgress(0, false);
  m_callback->OnTotalSize(0);
  const long mirrors = ResolveAndParseMirrors(record);
  if (mirrors != 0) return mirrors;
  return FreshStart(record, target);
}

long ZNHttpDownload::Continue(const ZNDownloadXml& record, const std::wstring& logPath,
                              ZNHttpDownloadCallback* callback) {
  if (callback == nullptr) return E_INVALIDARG;
  m_callback = callback;
  m_digest.clear();
  TakeMirrors(record);
  m_callback->OnProgress(static_cast<long long>(m_state.completedSize), false);
  m_callback->OnTotalSize(static_cast<long long>(m_state.totalSize));
  if (!record.m_realUrl) {
    const long resolved = ResolveAndParseMirrors(record);
    if (resolved == kStopped) return kStopped;
  }
  m_parsed = false;
  // A log is taken up only where it lies where it says it does (its data
  // file is then the one beside it); any other is dropped with the data file
  // beside it, which no log describes any more and nothing would remove.
  if (!ParseLogFile(logPath) || !SamePath(logPath, m_state.logPath)) {
    m_parsed = false;
    DeleteFileW(logPath.c_str());
    const std::wstring data = DataFileBesideLog(logPath);
    if (!data.empty()) DeleteFileW(data.c_str());
    return kBadLog;
  }
  ZNDownloadXml parsedRecord = record;
  parsedRecord.m_realUrl = true;  // resolved above
  if (ResolveAndParseMirrors(parsedRecord) != 0) return kBadAddress;
  const std::wstring target = m_state.targetPath;
  // A log left at this target by the download of another file (another
  // digest: a newer version, say, of the same size) describes bytes of that
  // file: they are not resumed into this one.
  const std::wstring logged = GetMD5();
  const std::wstring expected = record.m_md5.substr(0, 32);  // as a start keeps it
  if (CompareStringOrdinal(logged.c_str(), static_cast<int>(logged.size()), expected.c_str(),
                           static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL) {
    return FreshStart(record, target);
  }

  // Resuming over a data file that is gone or was cut would leave zeros
  // where the log claims data; one that is also another file would be
  // written through: a second name of it, or a link to it (opened as itself,
  // a link has none of the size).
  ZNFile data;
  unsigned long long dataSize = 0;
  const bool dataIntact =
      data.Create(m_state.cachePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT) &&
      data.GetSize(dataSize) && dataSize == m_state.totalSize && OnlyName(data);
  data.Close();
  if (!dataIntact) return FreshStart(record, target);

  m_callback->OnState(1);
  std::uint64_t size = 0;
  const long sizeResult = QueryFirstSize(ExpectedSize(record), size);
  if (sizeResult != 0) return sizeResult;
  m_callback->OnTotalSize(static_cast<long long>(size));
  if (size != m_state.totalSize) return FreshStart(record, target);
  m_callback->OnTargetFile(m_state.targetPath);
  m_callback->OnCacheFile(m_state.cachePath);
  m_callback->OnLogFile(m_state.logPath);
  const bool claimed = m_state.completedSize > 0;
  // Bytes taken from a leftover are checked once the file is whole: the
  // log's claims are no proof of the bytes under them.
  if (claimed) m_digest = RecordDigest(record);
  const long result = Dispatcher();
  // What the log claimed is not the record's file (damaged on disk, or
  // written over by someone else): the dispatcher dropped it, and the file
  // comes whole from the server, unchecked as a start's bytes are.
  if (result == kSizeMismatch && claimed) {
    m_callback->OnProgress(0, false);
    m_digest.clear();
    return FreshStart(record, target);
  }
  return result;
}

long ZNHttpDownload::PutInPlace() {
  const auto failure = [] {
    const long error = static_cast<long>(GetLastError());
    return error != 0 ? error : kFileFailed;
  };
  if (m_digest.empty()) {
    if (!ZNFileSystemUtils::MyMoveFileEx(m_state.cachePath, m_state.targetPath, L"")) {
      return failure();
    }
    DeleteFileW(m_state.logPath);
    return 0;
  }
  // Held open from the check until the move, shared for reading alone, and
  // moved through this very handle: no one may write, rename or replace it
  // meanwhile, so the bytes checked are the bytes put in place. A link is
  // opened as itself, and gives none of the bytes.
  ZNFile data;
  if (!data.Create(m_state.cachePath, GENERIC_READ | DELETE, FILE_SHARE_READ, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                       FILE_FLAG_OPEN_REPARSE_POINT)) {
    return failure();
  }
  ZNMD5 md5;
  md5.Init();
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    if (StopRequested()) return kStopped;
    DWORD got = 0;
    if (!data.Read(buffer.data(), static_cast<DWORD>(buffer.size()), got)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return failure();
    }
    md5.Update(buffer.data(), got);
  }
  md5.Finish();
  const std::wstring found = ZNMD5Utils::GetMD5String(md5.GetValue());
  // A file that is also another (given a second name while it was checked)
  // would make the target that other file's too.
  if (CompareStringOrdinal(found.c_str(), static_cast<int>(found.size()), m_digest.c_str(),
                           static_cast<int>(m_digest.size()), TRUE) != CSTR_EQUAL ||
      !OnlyName(data)) {
    // Neither put in place nor kept for a resume, which would take the
    // same bytes again. Removing a name leaves another file's bytes alone.
    data.Close();
    DeleteFileW(m_state.cachePath);
    DeleteFileW(m_state.logPath);
    return kSizeMismatch;
  }
  if (!MoveOpenFile(data.GetHandle(), m_state.targetPath)) return failure();
  data.Close();
  DeleteFileW(m_state.logPath);
  return 0;
}

int ZNHttpDownload::HighestState(const std::vector<BlockWorker*>& running) const {
  int highest = 0;
  for (const BlockWorker* worker : running) highest = std::max(highest, worker->state.load());
  return highest;
}

long ZNHttpDownload::Dispatcher() {
  if (m_callback == nullptr) return E_INVALIDARG;
  if (StopRequested()) return kStopped;
  std::atomic<bool> abort{false};
  std::vector<std::unique_ptr<BlockWorker>> workers(m_blocks.size());
  const auto end = [&](long code) {
    abort = true;
    for (auto& worker : workers) {
      if (worker) worker->connection.Abort();
    }
    for (auto& worker : workers) {
      if (worker) worker->thread.Join();
    }
    return code;
  };
  const long long now = _time64(nullptr);
  for (unsigned i = 0; i < m_blocks.size(); ++i) {
    m_lastLogTime[i] = now;
    if (m_blocks[i].remaining == 0) continue;
    workers[i] = std::make_unique<BlockWorker>(this, i, &abort);
    GetNextServer(workers[i]->server);
    if (!workers[i]->thread.Start()) return end(kWaitFailed);
  }
  unsigned tries = 0;
  int reportedState = 0;
  for (;;) {
    std::vector<BlockWorker*> running;
    std::vector<HANDLE> handles;
    for (auto& worker : workers) {
      if (worker) {
        running.push_back(worker.get());
        handles.push_back(static_cast<HANDLE>(worker->thread));
      }
    }
    if (running.empty()) return PutInPlace();
    const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                FALSE, kPollMs);
    if (waited == WAIT_TIMEOUT) {
      if (StopRequested()) return end(kStopped);
      const int state = HighestState(running);
      if (state != reportedState) {
        reportedState = state;
        m_callback->OnState(state);
      }
      continue;
    }
    if (waited >= WAIT_OBJECT_0 + handles.size()) return end(kWaitFailed);
    BlockWorker* finished = running[waited - WAIT_OBJECT_0];
    finished->thread.Join();
    const unsigned index = finished->index;
    const long result = finished->result;
    if (result == 0) {
      workers[index].reset();
      continue;
    }
    if (result != kServerFailed) return end(result);
    std::wstring server;
    for (;;) {
      if (StopRequested()) return end(kStopped);
      if (++tries > 2 * m_mirrors.size()) return end(kNoServer);
      GetNextServer(server);
      std::wstring host;
      std::wstring path;
      unsigned short port = 0;
      std::uint64_t size = 0;
      if (!ParseUrl(server, host, port, path)) continue;
      const long sizeResult = QuerySize(server, size);
      if (sizeResult == kStopped) return end(kStopped);
      if (sizeResult == 0 && size == m_state.totalSize) break;
    }
    workers[index] = std::make_unique<BlockWorker>(this, index, &abort);
    workers[index]->server = server;
    if (!workers[index]->thread.Start()) return end(kWaitFailed);
  }
}

void ZNHttpDownload::SpeedLimit(BlockWorker& worker) {
  int kilobytes = 0;
  if (m_callback->GetSpeedLimit(kilobytes) != 0 || kilobytes <= 0) {
    worker.measureTick = GetTickCount64();
    worker.measureBytes = 0;
    return;
  }
  const std::uint64_t share =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(kilobytes) * 1024 / m_blocks.size());
  // Measured from the block's start rather than from its last pause: short
  // pauses rounded down one by one would add up to a rate above the share.
  // A low limit over many blocks pauses a block for up to a minute after a
  // single receive: it pauses in slices, so that a stop is answered.
  const unsigned long long allowedMs = worker.measureBytes * 1000 / share;
  const unsigned long long until = worker.measureTick + allowedMs;
  const unsigned long long latest = GetTickCount64() + 60000;
  for (;;) {
    const unsigned long long now = GetTickCount64();
    if (now >= until || now >= latest || *worker.abort || StopRequested()) return;
    ZNThread::Sleep(static_cast<unsigned>(std::min<unsigned long long>(
        std::min(until, latest) - now, kSliceMs)));
  }
}

void ZNHttpDownload::DownloaderFunc(void* argument) {
  BlockWorker& worker = *static_cast<BlockWorker*>(argument);
  ZNHttpDownload& owner = *worker.owner;
  ZNHttpDownloadFileBlock& block = owner.m_blocks[worker.index];
  worker.result = kServerFailed;
  worker.state = 2;
  const std::uint64_t first = block.position;
  const std::uint64_t remaining = block.remaining;
  if (remaining == 0) {
    worker.result = 0;
    return;
  }
  unsigned long long at = 0;
  // Looked at again as opened: the file may have been made a second name of
  // another one since the download checked it.
  if (!worker.data.Create(owner.m_state.cachePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL) ||
      !OnlyName(worker.data) ||
      !worker.data.Seek(static_cast<long long>(first), FILE_BEGIN, at) ||
      !worker.log.Create(owner.m_state.logPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
    worker.result = kFileFailed;
    return;
  }
  if (!SendRequest(worker.connection, worker.server, true, first, first + remaining - 1)) return;
  worker.state = 3;
  ReplyHead head;
  if (!ReadHead(worker.connection, head)) return;
  // Only an answer for exactly the range asked for is data of this block; a
  // whole file is taken only for a block that starts at 0.
  const bool partial = ExactlyTheRange(head, first, first + remaining - 1, owner.m_state.totalSize);
  const bool whole =
      head.status == 200 && first == 0 && WholeFileOf(head, owner.m_state.totalSize);
  if ((!partial && !whole) || !PlainBody(head)) return;

  std::uint64_t done = block.length - remaining;
  std::uint64_t sinceLog = 0;
  worker.measureTick = GetTickCount64();
  std::string pending = std::move(head.body);
  std::vector<char> buffer(kBlockChunk);
  while (done < block.length) {
    if (pending.empty()) {
      const int n = worker.connection.Receive(buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) break;
      pending.assign(buffer.data(), static_cast<size_t>(n));
    }
    const std::uint64_t take = std::min<std::uint64_t>(pending.size(), block.length - done);
    DWORD written = 0;
    if (!worker.data.Write(pending.data(), static_cast<DWORD>(take), written)) {
      worker.result = kFileFailed;
      return;
    }
    pending.clear();
    done += take;
    sinceLog += take;
    worker.measureBytes += take;
    owner.m_callback->OnProgress(static_cast<long long>(take), true);
    const bool stop = owner.StopRequested();
    if (sinceLog >= kLogEvery || stop) {
      if (sinceLog >= kLogEvery) sinceLog -= kLogEvery;
      if (!owner.WriteLogBlock(worker.index, done, worker.log)) {
        worker.result = kFileFailed;
        return;
      }
      if (stop) {
        worker.result = kStopped;
        return;
      }
    }
    if (*worker.abort) {
      owner.WriteLogBlock(worker.index, done, worker.log);
      worker.result = kAborted;
      return;
    }
    owner.SpeedLimit(worker);
  }
  if (!owner.WriteLogBlock(worker.index, done, worker.log)) {
    worker.result = kFileFailed;
    return;
  }
  if (done == block.length) {
    worker.result = 0;
  } else {
    worker.result = *worker.abort ? kAborted : kServerFailed;
  }
}

}  // namespace ZnLib
