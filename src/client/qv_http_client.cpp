#include "src/client/qv_http_client.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

// libcurl's "aborted by callback" comes from any non-zero progress result;
// the value itself carries no meaning.
constexpr int kProgressStop = 560;
constexpr long kDownloadConnectTimeout = 10;
constexpr long kLowSpeedLimit = 1024;
constexpr long kLowSpeedTime = 10;

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using MimeForm = std::unique_ptr<curl_mime, MimeDeleter>;

bool FileSize64(const std::wstring& path, int64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  *size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool ReplaceTarget(const std::wstring& part, const std::wstring& target) {
  return MoveFileExW(part.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != FALSE;
}

// The progress hook of transfers that only the abort flag may stop.
int StopOnAbort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const QVHttpClient*>(user)->IsAborted() ? kProgressStop : 0;
}

// The reply goes into `response`, up to `limit` bytes when there is one
// (`bounded` then says whether it passed them).
void TakeReplyInto(CURL* h, std::string* response, size_t limit, QVHttpClient::BoundedReply* bounded) {
  if (limit > 0) {
    bounded->text = response;
    bounded->limit = limit;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &QVHttpClient::WriteBoundedStringCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, bounded);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &QVHttpClient::WriteStringCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  }
}

}  // namespace

// Only the code and libcurl's text (a bounded buffer): URLs may carry
// account data in their query, so they never reach the log.
void QVHttpClient::LogFailure(const char* operation, CURLcode code, const char* error) {
  const std::string which = "code " + std::to_string(static_cast<int>(code));
  LogThrottled(failure_log_, which, operation, L"QVHttpClient", [&] {
    const std::wstring text = ZNStringConvert::MultiByteToUnicodeString(
        error && *error ? error : curl_easy_strerror(code), CP_ACP);
    const std::wstring name = ZNStringConvert::MultiByteToUnicodeString(operation, CP_ACP);
    ZN_LOG_WARN(L"QVHttpClient::" << name << L" failed (" << static_cast<int>(code) << L"): "
                                  << text);
  });
}

QVHttpClient::QVHttpClient()
    : verbose_(false),
      abort_(false),
      upload_progress_(nullptr),
      download_progress_(nullptr),
      read_position_(0),
      bytes_received_(0),
      download_limit_(0),
      download_base_(0),
      limit_passed_(false),
      user_data_(0),
      verify_peer_(true) {}

QVHttpClient::~QVHttpClient() = default;

int QVHttpClient::Get(const std::string& url, std::string* response, int connect_timeout,
                      int timeout) {
  return Request(url, nullptr, response, nullptr, connect_timeout, timeout, false);
}

int QVHttpClient::GetUnlessAborted(const std::string& url, std::string* response,
                                   int connect_timeout, int timeout) {
  return Request(url, nullptr, response, nullptr, connect_timeout, timeout, false, true);
}

int QVHttpClient::Post(const std::string& url, const std::string& body, std::string* response,
                       int connect_timeout, int timeout) {
  return Request(url, &body, response, nullptr, connect_timeout, timeout, false);
}

int QVHttpClient::PostJson(const std::string& url, const std::string& json,
                           std::string* response) {
  return Request(url, &json, response, nullptr, 0, 0, true);
}

int QVHttpClient::GetHttps(const std::string& url, std::string* response, std::string ca_path,
                           int connect_timeout, int timeout) {
  return Request(url, nullptr, response, &ca_path, connect_timeout, timeout, false);
}

int QVHttpClient::PostHttps(const std::string& url, const std::string& body,
                            std::string* response, std::string ca_path, int connect_timeout,
                            int timeout) {
  return Request(url, &body, response, &ca_path, connect_timeout, timeout, false);
}

int QVHttpClient::Request(const std::string& url, const std::string* body,
                          std::string* response, const std::string* ca_path,
                          int connect_timeout, int timeout, bool json, bool abortable) {
  last_status_ = 0;
  if (url.empty()) return CURLE_FAILED_INIT;
  if (abortable && abort_) return CURLE_ABORTED_BY_CALLBACK;
  EasyHandle curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  CURL* h = curl.get();

  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, nullptr);
  BoundedReply bounded;
  TakeReplyInto(h, response, response_limit_, &bounded);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  if (abortable) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StopOnAbort);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  ApplyVerbose(h);

  if (body) {
    // With the length given, a body holding NUL bytes goes out whole.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
  HeaderList headers;
  if (json) {
    headers.reset(curl_slist_append(nullptr, "Content-Type:application/json;charset=UTF-8"));
    if (!headers) return CURLE_OUT_OF_MEMORY;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  if (ca_path) {
    if (!verify_peer_) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    } else {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!ca_path->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_path->c_str());
    }
  }

  CURLcode code = curl_easy_perform(h);
  if (bounded.passed) code = CURLE_FILESIZE_EXCEEDED;
  if (code != CURLE_OK) LogFailure(body ? "Post" : "Get", code, error);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &last_status_);
  return code;
}

int QVHttpClient::GetContentLength(const std::string& url, int connect_timeout, int timeout,
                                   int64_t* length) {
  if (length) *length = -1;
  if (url.empty() || !length) return CURLE_FAILED_INIT;
  EasyHandle curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;
  CURL* h = curl.get();

  if (abort_) return CURLE_ABORTED_BY_CALLBACK;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Our own progress function watches the abort flag (a stop must not wait
  // for a server that never answers the HEAD); it also keeps libcurl from
  // drawing its meter on the console for every resource of a paper.
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StopOnAbort);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connect_timeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return code;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A refused HEAD (405, 501, or 403 from a signed object-store address)
  // announces its error page: the file's length is unknown then.
  if (status < 200 || status > 299) return CURLE_OK;
  curl_off_t announced = -1;
  code = curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (code == CURLE_OK) *length = announced;
  return code;
}

int QVHttpClient::Download(const std::string& url, const std::string& target,
                           const std::string& md5, QVHttpProgressFunc progress) {
  return Download(url, ZNStringConvert::MultiByteToUnicodeString(target, CP_ACP),
                  ZNStringConvert::MultiByteToUnicodeString(md5, CP_ACP), progress);
}

int QVHttpClient::Download(const std::string& url, const std::wstring& wide_target,
                           const std::wstring& md5, QVHttpProgressFunc progress) {
  if (url.empty() || wide_target.empty()) return CURLE_FAILED_INIT;
  // The MD5 text becomes part of the part file's name: a separator, colon or
  // dot in it would put the part file somewhere else.
  for (wchar_t c : md5) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))) {
      return CURLE_FAILED_INIT;
    }
  }
  bytes_received_ = 0;
  // The flag is left as it is: a stop raised before this call (while the
  // owner was still picking the task) must end it too. Owners clear it when
  // they start.
  if (abort_) return CURLE_ABORTED_BY_CALLBACK;
  EasyHandle curl(curl_easy_init());
  if (!curl) return CURLE_FAILED_INIT;

  std::wstring folder;
  const size_t slash = wide_target.rfind(L'\\');
  if (slash != std::wstring::npos) folder = wide_target.substr(0, slash + 1);
  if (!folder.empty() && !ZNFilePathUtils::IsDirectory(folder)) {
    ZNFilePathUtils::CreateDirectories(folder);
  }
  const std::wstring part = folder + ZNFilePathUtils::BaseName(wide_target) + L"_" + md5 + L".dl";

  working_path_ = part;
  download_progress_ = progress;
  const int code = DoDownload(curl.get(), url, wide_target, part);
  curl.reset();
  working_path_.clear();
  download_progress_ = nullptr;
  return code;
}

int QVHttpClient::DoDownload(CURL* h, const std::string& url, const std::wstring& target,
                             const std::wstring& part) {
  int64_t length = -1;
  const int head = GetContentLength(url, 10, 10, &length);
  if (head != CURLE_OK) return head;

  // -1: the server announces no length (a chunked reply). Then nothing can be
  // resumed or checked, and the whole body is fetched again.
  int64_t expected = length;
  int64_t have = 0;
  download_base_ = 0;
  limit_passed_ = false;
  if (download_limit_ > 0 && length > download_limit_) {
    ZNFilePathUtils::RemoveFile(part);
    return CURLE_FILESIZE_EXCEEDED;
  }
  if (FileSize64(part, &have)) {
    if (length < 0 || have > length) {
      ZNFilePathUtils::RemoveFile(part);
    } else if (have == length) {
      return ReplaceTarget(part, target) ? CURLE_OK : CURLE_WRITE_ERROR;
    } else {
      const std::string range = std::to_string(have) + "-" + std::to_string(length);
      curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
      expected = length - have;
      download_base_ = have;
    }
  }

  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &QVHttpClient::WriteFileCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &QVHttpClient::ProgressCallback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  ApplyVerbose(h);

  // An abort raised since the call began (during the length request) counts.
  if (abort_) return CURLE_ABORTED_BY_CALLBACK;
  const CURLcode code = curl_easy_perform(h);
  if (limit_passed_) {
    // More than the file may hold: nothing of it is worth resuming.
    ZNFilePathUtils::RemoveFile(part);
    return CURLE_FILESIZE_EXCEEDED;
  }
  if (code != CURLE_OK) {
    LogFailure("Download", code, error);
    return code;
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    ZNFilePathUtils::RemoveFile(part);
    return CURLE_HTTP_RETURNED_ERROR;
  }
  if (expected >= 0 && bytes_received_ != expected) {
    ZNFilePathUtils::RemoveFile(part);
    return CURLE_FILESIZE_EXCEEDED;
  }
  // An empty reply wrote nothing, yet the target must appear.
  if (bytes_received_ == 0 && !ZNFilePathUtils::IsExistsFile(part)) {
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return CURLE_WRITE_ERROR;
    CloseHandle(file);
  }
  // A complete part file that can't be moved stays for the next call.
  return ReplaceTarget(part, target) ? CURLE_OK : CURLE_WRITE_ERROR;
}

namespace {

// The name a browser's file field gives `path`: its last part, in the ANSI
// code page where the page spells it exactly (as libcurl named a file it
// opened itself), else in UTF-8.
std::string UploadName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::string();
  BOOL lossy = FALSE;
  const int length = static_cast<int>(name.size());
  const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(), length, nullptr, 0,
                                       nullptr, &lossy);
  std::string narrow;
  if (size > 0 && !lossy) {
    narrow.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name.data(), length, &narrow[0], size, nullptr,
                        &lossy);
    if (!lossy) return narrow;
  }
  return ZNStringConvert::UnicodeStringToMultiByte(name, CP_UTF8);
}

// The type libcurl gives a file part it reads itself: its own guess from
// the name's extension, else application/octet-stream. A part read through
// callbacks gets the guess alone, so the rest is said here.
const char* UploadTypeBesidesLibcurlsGuess(const std::string& name) {
  static const char* const guessed[] = {".gif", ".jpg", ".jpeg", ".png", ".svg",
                                        ".txt", ".htm", ".html", ".pdf", ".xml"};
  for (const char* extension : guessed) {
    const size_t n = std::strlen(extension);
    if (name.size() >= n && _stricmp(name.c_str() + name.size() - n, extension) == 0) return nullptr;
  }
  return "application/octet-stream";
}

}  // namespace

int QVHttpClient::Upload(const std::string& url, const std::string& file, std::string* response,
                         QVHttpProgressFunc progress) {
  return Upload(url, ZNStringConvert::MultiByteToUnicodeString(file, CP_ACP), response, progress);
}

int QVHttpClient::Upload(const std::string& url, const std::wstring& file, std::string* response,
                         QVHttpProgressFunc progress) {
  last_status_ = 0;
  if (url.empty() || file.empty()) return CURLE_FAILED_INIT;
  if (abort_) return CURLE_ABORTED_BY_CALLBACK;  // a stop raised before the call counts
  upload_progress_ = progress;
  working_path_ = file;
  read_position_ = 0;

  int code = CURLE_FAILED_INIT;
  EasyHandle curl(curl_easy_init());
  if (curl) {
    CURL* h = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &QVHttpClient::ReadFileCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    BoundedReply bounded;
    TakeReplyInto(h, response, response_limit_, &bounded);
    int64_t size = 0;
    const bool readable = FileSize64(working_path_, &size);
    upload_size_ = readable ? size : 0;
    curl_easy_setopt(h, CURLOPT_TIMEOUT, UploadSecondsFor(readable ? size : 0));

    // The file is read here through its wide path (libcurl would open a
    // narrow one), and named and typed as a browser's file field.
    const std::string name = UploadName(working_path_);
    const char* type = UploadTypeBesidesLibcurlsGuess(name);
    MimeForm form(curl_mime_init(h));
    curl_mimepart* field = form ? curl_mime_addpart(form.get()) : nullptr;
    if (!readable || !field || curl_mime_name(field, "userfile") != CURLE_OK ||
        curl_mime_data_cb(field, static_cast<curl_off_t>(size), &QVHttpClient::ReadFileCallback,
                          &QVHttpClient::SeekFileCallback, nullptr, this) != CURLE_OK ||
        curl_mime_filename(field, name.c_str()) != CURLE_OK ||
        (type && curl_mime_type(field, type) != CURLE_OK)) {
      code = CURLE_READ_ERROR;
    } else {
      curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &QVHttpClient::ProgressCallback);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kDownloadConnectTimeout);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      ApplyVerbose(h);

      code = abort_ ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(h);
      if (bounded.passed) code = CURLE_FILESIZE_EXCEEDED;
      if (code != CURLE_OK) LogFailure("Upload", static_cast<CURLcode>(code), error);
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &last_status_);
    }
    // The handle goes before the form it points at.
    curl.reset();
  }
  working_path_.clear();
  upload_progress_ = nullptr;
  return code;
}

long QVHttpClient::UploadSecondsFor(int64_t bytes) const {
  if (upload_base_seconds_ == 0 && upload_bytes_per_second_ == 0) return 0;
  int64_t seconds = upload_base_seconds_;
  if (upload_bytes_per_second_ > 0 && bytes > 0) {
    seconds += (bytes + upload_bytes_per_second_ - 1) / upload_bytes_per_second_;
  }
  // libcurl takes a long: a bound of about 68 years where it would not fit.
  return static_cast<long>(std::min<int64_t>(std::max<int64_t>(seconds, 1), 0x7FFFFFFF));
}

void QVHttpClient::SetDownloadLimit(int64_t bytes) { download_limit_ = bytes > 0 ? bytes : 0; }

void QVHttpClient::SetAbort(bool abort) { abort_ = abort; }

bool QVHttpClient::IsAborted() const { return abort_; }

void QVHttpClient::SetVerbose(bool verbose) { verbose_ = verbose; }

void QVHttpClient::SetVerifyPeer(bool verify) { verify_peer_ = verify; }

void QVHttpClient::SetUserData(int data) { user_data_ = data; }

int QVHttpClient::GetUserData() const { return user_data_; }

int QVHttpClient::GlobalInit() { return curl_global_init(CURL_GLOBAL_ALL); }

std::string QVHttpClient::Escape(const std::string& text) {
  EasyHandle curl(curl_easy_init());
  if (!curl) return std::string();
  char* escaped = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
  if (!escaped) return std::string();
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::string QVHttpClient::Unescape(const std::string& text) {
  EasyHandle curl(curl_easy_init());
  if (!curl) return std::string();
  int length = 0;
  char* decoded =
      curl_easy_unescape(curl.get(), text.data(), static_cast<int>(text.size()), &length);
  if (!decoded) return std::string();
  std::string result(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return result;
}

void QVHttpClient::ApplyVerbose(CURL* curl) {
  if (!verbose_) return;
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &QVHttpClient::DebugCallback);
}

size_t QVHttpClient::WriteStringCallback(char* data, size_t size, size_t count, void* user) {
  std::string* text = static_cast<std::string*>(user);
  // Anything but the full count makes libcurl stop with a write error.
  if (!text || !data) return static_cast<size_t>(-1);
  text->append(data, size * count);
  return size * count;
}

size_t QVHttpClient::WriteBoundedStringCallback(char* data, size_t size, size_t count,
                                                void* user) {
  BoundedReply* reply = static_cast<BoundedReply*>(user);
  if (!reply || !reply->text || !data) return static_cast<size_t>(-1);
  const size_t bytes = size * count;
  // The text grows by doubling, but never past what the limit lets in: a
  // reply near the limit would otherwise hold twice the limit's room, and
  // the old room as well while it moves. A new string takes exactly the
  // room asked for (a string's own reserve doubles whatever is asked).
  std::string& text = *reply->text;
  const size_t room = text.size() + (reply->limit - std::min(reply->limit, reply->received));
  const size_t needed = text.size() + std::min(bytes, room - text.size());
  if (needed > text.capacity()) {
    std::string grown;
    grown.reserve(std::min(room, std::max(needed, 2 * text.capacity())));
    grown.append(text);
    text.swap(grown);
  }
  if (reply->received > reply->limit || bytes > reply->limit - reply->received) {
    reply->text->append(data, reply->limit - std::min(reply->limit, reply->received));
    reply->received = reply->limit;
    reply->passed = true;
    return 0;  // libcurl stops with a write error
  }
  reply->text->append(data, bytes);
  reply->received += bytes;
  return bytes;
}

size_t QVHttpClient::WriteFileCallback(char* data, size_t size, size_t count, void* user) {
  QVHttpClient* client = static_cast<QVHttpClient*>(user);
  if (!client || client->abort_ || !data) return 0;
  const size_t bytes = size * count;
  const int64_t limit = client->download_limit_;
  if (limit > 0 && (client->download_base_ > limit ||
                    client->bytes_received_ > limit - client->download_base_ ||
                    static_cast<int64_t>(bytes) >
                        limit - client->download_base_ - client->bytes_received_)) {
    client->limit_passed_ = true;
    return 0;  // libcurl stops with a write error
  }
  client->bytes_received_ += static_cast<int64_t>(bytes);
  // Open, append and close per chunk: every chunk is on disk before the next
  // arrives, so an interrupted download resumes from the file's size.
  HANDLE file = CreateFileW(client->working_path_.c_str(), FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  size_t done = 0;
  while (done < bytes) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes - done > 0x40000000 ? 0x40000000 : bytes - done);
    if (!WriteFile(file, data + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  CloseHandle(file);
  return done == bytes ? bytes : 0;
}

size_t QVHttpClient::ReadFileCallback(char* data, size_t size, size_t count, void* user) {
  QVHttpClient* client = static_cast<QVHttpClient*>(user);
  // A file that can no longer be read fails the upload rather than ending
  // its part short.
  if (!client || client->abort_ || !data) return CURL_READFUNC_ABORT;
  HANDLE file = CreateFileW(client->working_path_.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return CURL_READFUNC_ABORT;
  LARGE_INTEGER position;
  position.QuadPart = client->read_position_;
  DWORD read = 0;
  // The part was declared with the size the file had before the read
  // (libcurl counts the request's length from it and does not stop a read
  // that passes it): no byte beyond it is sent, and a file another program
  // cut or extended since then fails the upload. A short part would leave
  // the server waiting for bytes that never come; a long one would send
  // bytes the request never declared, and the server would keep a part
  // that is neither the file before nor after.
  const int64_t left = client->upload_size_ - client->read_position_;
  if (left <= 0) {
    CloseHandle(file);
    return 0;
  }
  const uint64_t wanted = std::min<uint64_t>(static_cast<uint64_t>(size) * count,
                                             static_cast<uint64_t>(left));
  const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(wanted, 0x40000000));
  LARGE_INTEGER now_size;
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN) ||
      !ReadFile(file, data, chunk, &read, nullptr) || read == 0 ||
      (client->read_position_ + read == client->upload_size_ &&
       (!GetFileSizeEx(file, &now_size) || now_size.QuadPart != client->upload_size_))) {
    CloseHandle(file);
    return CURL_READFUNC_ABORT;
  }
  client->read_position_ += read;
  CloseHandle(file);
  return read;
}

int QVHttpClient::SeekFileCallback(void* user, curl_off_t offset, int origin) {
  QVHttpClient* client = static_cast<QVHttpClient*>(user);
  // libcurl goes back to the start of a part to send it again (a redirect,
  // an authentication); only that is asked of a file part.
  if (!client || origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  client->read_position_ = offset;
  return CURL_SEEKFUNC_OK;
}

int QVHttpClient::ProgressCallback(void* user, curl_off_t download_total,
                                   curl_off_t download_now, curl_off_t upload_total,
                                   curl_off_t upload_now) {
  QVHttpClient* client = static_cast<QVHttpClient*>(user);
  if (!client || client->abort_) return kProgressStop;
  if (client->download_progress_) {
    return client->download_progress_(client, static_cast<double>(download_total),
                                      static_cast<double>(download_now));
  }
  if (client->upload_progress_) {
    return client->upload_progress_(client, static_cast<double>(upload_total),
                                    static_cast<double>(upload_now));
  }
  return 0;
}

int QVHttpClient::DebugCallback(CURL* handle, curl_infotype type, char* data, size_t size,
                                void* user) {
  static const char* const kTags[] = {"[TEXT]", "[HEADER_IN]", "[HEADER_OUT]", "[DATA_IN]",
                                      "[DATA_OUT]"};
  if (type < CURLINFO_TEXT || type > CURLINFO_DATA_OUT) return 0;
  std::string text = kTags[type];
  if (data) text.append(data, size);
  text += "\n";
  OutputDebugStringA(text.c_str());
  return 0;
}

}  // namespace ZnLib
