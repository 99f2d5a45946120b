#include "updater/qv_http_request_manager.h"

#include <curl/curl.h>

#include <cwctype>
#include <memory>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_xml_parse.h"
#include "common/system/zn_network_adapter.h"
#include "src/webapi/qv_request_url.h"
#include "updater/qv_update_message.h"

#ifndef QV_UPDATE_STATISTICS_URL
#error "the statistics address is a build setting: configure through CMake"
#endif

namespace ZnLib {
namespace updater {
namespace {

constexpr int kConnectTimeout = 5;
constexpr int kTotalTimeout = 10;
constexpr unsigned kIdleSleepMs = 10;
// Of a log line: the start of a reply or of one of its fields.
constexpr size_t kLoggedChars = 256;

// The start of `text` and its length: a reply of any size gives a line of
// bounded size.
std::wstring Bounded(const std::wstring& text) {
  if (text.size() <= kLoggedChars) return text;
  return text.substr(0, kLoggedChars) + L"... (" + std::to_wstring(text.size()) + L" chars)";
}

std::wstring LoggedReply(const std::string& reply) {
  const std::string start = reply.substr(0, kLoggedChars);
  return ZNStringConvert::MultiByteToUnicodeString(start, CP_UTF8) + L" (" +
         std::to_wstring(reply.size()) + L" bytes)";
}

std::wstring FromUtf8(const std::string& text) {
  return ZNStringConvert::MultiByteToUnicodeString(text, CP_UTF8);
}

std::wstring ElementText(IXmlParse& xml, void* element) {
  if (element == nullptr) return {};
  const char* text = xml.GetElementValue(element);
  return text != nullptr ? ZNStringConvert::MultiByteToUnicodeString(text, CP_UTF8)
                         : std::wstring();
}

// A GET that, unlike QVHttpClient::Get, fails on an HTTP error status: the
// update list decides what an elevated program writes, so an error page
// must never pass for a list.
int GetFailingOnErrorStatus(const std::string& url, std::string* response) {
  if (url.empty()) return CURLE_FAILED_INIT;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kTotalTimeout));
  QVHttpClient::BoundedReply bounded;
  bounded.text = response;
  bounded.limit = QVHttpRequestManager::kMaxReplyBytes;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &QVHttpClient::WriteBoundedStringCallback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bounded);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(QVHttpRequestManager::kMaxReplyBytes));
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (bounded.passed) code = CURLE_FILESIZE_EXCEEDED;
  return static_cast<int>(code);
}

}  // namespace

QVHttpRequestManager::QVHttpRequestManager() : statistics_url_(QV_UPDATE_STATISTICS_URL) {
  client_.SetResponseLimit(kMaxReplyBytes);
}

QVHttpRequestManager::~QVHttpRequestManager() { Stop(); }

QVHttpRequestManager& GetHttpRequestManager() {
  static QVHttpRequestManager manager;
  return manager;
}

void QVHttpRequestManager::Start() {
  if (worker_.running()) return;
  client_.SetAbort(false);
  worker_.Start(&QVHttpRequestManager::HttpRequestFunc, this, L"QVHttpRequestManager");
}

void QVHttpRequestManager::Stop() {
  client_.SetAbort(true);
  worker_.Stop();
  tasks_.Clear();
}

void QVHttpRequestManager::Release() {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::Release()");
  Stop();
}

void QVHttpRequestManager::SetStatisticsUrl(const std::wstring& url) {
  ZNMutexLock lock(&mutex_);
  statistics_url_ = url;
}

std::wstring QVHttpRequestManager::GetStatisticsUrl() const {
  ZNMutexLock lock(&mutex_);
  return statistics_url_;
}

void QVHttpRequestManager::AddTask(const HttpRequestTask& task) { tasks_.Push(task); }

void QVHttpRequestManager::SendXmlDownloadReq(const std::wstring& url, const std::wstring& version,
                                              HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendXmlDownloadReq()");
  HttpRequestTask task;
  task.method = 0;
  task.id = kRequestUpdateList;
  task.url = url;
  task.window = window;
  task.extra = version;
  AddTask(task);
}

void QVHttpRequestManager::SendStatisticsReq(const std::wstring& version, HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendStatisticsReq()");
  const std::wstring mac = ZNNetworkAdapter().SelectMacAddress();
  HttpRequestTask task;
  task.method = 1;
  task.id = kRequestStatistics;
  task.url = GetStatisticsUrl() + L"?type=2&clientType=1&clientVersion=" + version +
             L"&macAddr=" + mac;
  task.window = window;
  AddTask(task);
}

void QVHttpRequestManager::HttpRequestFunc(void* argument) {
  auto* self = static_cast<QVHttpRequestManager*>(argument);
  while (!self->worker_.stopping()) {
    HttpRequestTask task;
    if (self->tasks_.Pop(task)) self->Run(task);
    ZNThread::Sleep(kIdleSleepMs);
  }
}

void QVHttpRequestManager::Run(HttpRequestTask& task) {
  int code = 0;
  if (task.method == 0) {
    code = GetFailingOnErrorStatus(SignRequestUrl(task.url), &task.response);
    if (code != 0) {
      ZN_LOGF_ERROR(L"Http get task failed, type:%d, id:%d, url:%s, error code:%d, response:%s",
                    task.method, task.id, task.url.c_str(), code,
                    LoggedReply(task.response).c_str());
    } else {
      ZN_LOGF_INFO(L"Http get task successfully, type:%d, id:%d, url:%s, response:%s",
                   task.method, task.id, task.url.c_str(), LoggedReply(task.response).c_str());
    }
  } else {
    std::string address;
    std::string body;
    SplitRequestUrl(task.url, address, body);
    code = client_.Post(address, body, &task.response, kConnectTimeout, kTotalTimeout);
    if (code != 0) {
      ZN_LOGF_ERROR(
          L"Http post task failed, type:%d, id:%d, url:%s, fields:%s, error code:%d, response:%s",
          task.method, task.id, FromUtf8(address).c_str(), FromUtf8(body).c_str(), code,
          LoggedReply(task.response).c_str());
    } else {
      ZN_LOGF_INFO(L"Http post task successfully, type:%d, id:%d, url:%s, fields:%s, response:%s",
                   task.method, task.id, FromUtf8(address).c_str(), FromUtf8(body).c_str(),
                   LoggedReply(task.response).c_str());
    }
  }
  if (code != 0) {
    ::PostMessageW(task.window, WM_QV_UPDATE_REQUEST_FAILED, static_cast<WPARAM>(task.id),
                   static_cast<LPARAM>(code));
    return;
  }

  if (task.id == kRequestUpdateList) {
    std::unique_ptr<QVXmlDownloadRsp> rsp(new QVXmlDownloadRsp);
    const std::string version =
        ZNStringConvert::UnicodeStringToMultiByte(task.extra, CP_UTF8);
    if (!ParseXmlDownloadRsp(task.response, version, rsp.get())) {
      ::PostMessageW(task.window, WM_QV_UPDATE_REQUEST_FAILED, static_cast<WPARAM>(task.id),
                     static_cast<LPARAM>(kReplyRejected));
      return;
    }
    if (::PostMessageW(task.window, WM_QV_UPDATE_LIST_READY,
                       reinterpret_cast<WPARAM>(rsp.get()), 0)) {
      rsp.release();  // the window deletes it
    }
  } else if (task.id == kRequestStatistics) {
    ::PostMessageW(task.window, WM_QV_UPDATE_STATISTICS_DONE, 0, 0);
  }
}

std::wstring QVHttpRequestManager::BuildBaseAddress(const std::wstring& format,
                                                    const std::wstring& version) {
  std::wstring result;
  result.reserve(format.size() + version.size());
  bool version_placed = false;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == L'%' && i + 1 < format.size()) {
      const wchar_t next = format[i + 1];
      if (next == L'%') {
        result += L'%';
        ++i;
        continue;
      }
      if (next == L's' && !version_placed) {
        result += version;
        version_placed = true;
        ++i;
        continue;
      }
    }
    result += format[i];
  }
  return result;
}

bool QVHttpRequestManager::IsSafeEntry(const std::wstring& relative_path,
                                       const std::wstring& name) {
  for (const std::wstring* text : {&relative_path, &name}) {
    // Where a text passes through the ANSI code page, a character the page
    // lacks becomes a near one: a full-width dot or reverse solidus turns
    // into a plain one on a Western page, and "．．＼" leads up there. The
    // download takes its paths wide now, but earlier updaters named their
    // files in that page and never installed such a name, so no list relies
    // on one: it stays refused rather than trusted to every road after.
    const std::string narrow = ZNStringConvert::UnicodeStringToMultiByte(*text, CP_ACP);
    if (ZNStringConvert::MultiByteToUnicodeString(narrow, CP_ACP) != *text) return false;
  }
  return IsSafeShape(relative_path, name);
}

bool QVHttpRequestManager::IsSafeShape(const std::wstring& relative_path,
                                       const std::wstring& name) {
  if (name.empty() || name == L"." || name.find_first_of(L"/\\") != std::wstring::npos) {
    return false;
  }
  for (const std::wstring* text : {&relative_path, &name}) {
    if (text->find(L"..") != std::wstring::npos) return false;
    // Drives and streams (":"), wildcards and the characters no file name
    // may hold: the system would read them as something other than a name.
    if (text->find_first_of(L":*?\"<>|") != std::wstring::npos) return false;
    if (!text->empty() && (text->front() == L'/' || text->front() == L'\\')) return false;
    for (wchar_t c : *text) {
      if (c < 0x20) return false;
    }
  }
  // Each folder and the name: a device ("NUL", "COM1.txt") is opened as the
  // device wherever it stands, and a trailing dot or space is dropped by the
  // system, so "a." names the file "a".
  const std::wstring whole = relative_path + L"/" + name;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = whole.size();
    const std::wstring part = whole.substr(start, end - start);
    if (!part.empty() && (part.back() == L'.' || part.back() == L' ')) return false;
    if (IsDeviceName(part)) return false;
    start = end + 1;
  }
  return true;
}

bool QVHttpRequestManager::IsDeviceName(const std::wstring& part) {
  std::wstring base = part.substr(0, part.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(towupper(c));
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (base == device) return true;
  }
  if (base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0)) {
    // "COM0".."COM9", and the superscript digits the system also accepts.
    const wchar_t digit = base[3];
    return (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
  }
  return false;
}

bool QVHttpRequestManager::IsMd5Text(const std::wstring& text) {
  if (text.size() != 32) return false;
  for (wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) {
      return false;
    }
  }
  return true;
}

bool QVHttpRequestManager::ParseXmlDownloadRsp(const std::string& reply,
                                               const std::string& version,
                                               QVXmlDownloadRsp* rsp) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::ParseXmlDownloadRsp()");
  if (rsp == nullptr) return false;
  ZNXmlParse xml;
  if (reply.empty() || !xml.ParseXmlBuff(reply.c_str())) {
    ZN_LOG_ERROR(L"QVHttpRequestManager: the update list does not parse");
    return false;
  }
  void* root = xml.RootElement();
  void* format_element = xml.GetChildElement(root);
  void* list_element = format_element != nullptr ? xml.GetNextElement(format_element) : nullptr;
  if (list_element == nullptr) {
    ZN_LOG_ERROR(L"QVHttpRequestManager: the update list has no file list");
    return false;
  }
  const std::wstring base =
      BuildBaseAddress(ElementText(xml, format_element), FromUtf8(version));

  for (void* entry = xml.GetChildElement(list_element); entry != nullptr;
       entry = xml.GetNextElement(entry)) {
    void* fields[4] = {};
    fields[0] = xml.GetChildElement(entry);
    for (int i = 1; i < 4 && fields[i - 1] != nullptr; ++i) {
      fields[i] = xml.GetNextElement(fields[i - 1]);
    }
    UpdateFileInfo file;
    file.name = ElementText(xml, fields[0]);
    file.relative_path = ElementText(xml, fields[1]);
    file.md5 = ElementText(xml, fields[2]);
    const std::wstring size = ElementText(xml, fields[3]);
    file.size = size.empty() ? 0 : std::wcstoull(size.c_str(), nullptr, 10);
    // One bad entry refuses the whole list: installing the others would
    // leave a mix of two versions.
    if (!IsSafeEntry(file.relative_path, file.name)) {
      ZN_LOGF_ERROR(L"QVHttpRequestManager: refused update entry \"%s\" in \"%s\"",
                    Bounded(file.name).c_str(), Bounded(file.relative_path).c_str());
      rsp->files.clear();
      return false;
    }
    // The digest also names the part file of the download: only the 32
    // hexadecimal digits it must be can never lead anywhere else.
    if (!IsMd5Text(file.md5)) {
      ZN_LOGF_ERROR(L"QVHttpRequestManager: refused update entry \"%s\": digest \"%s\"",
                    Bounded(file.name).c_str(), Bounded(file.md5).c_str());
      rsp->files.clear();
      return false;
    }
    file.url = base + file.relative_path + file.name;
    rsp->files.push_back(file);
  }
  return true;
}

}  // namespace updater
}  // namespace ZnLib
