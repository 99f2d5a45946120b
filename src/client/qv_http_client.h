#ifndef SRC_CLIENT_QV_HTTP_CLIENT_H_
#define SRC_CLIENT_QV_HTTP_CLIENT_H_

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/client/log_throttle.h"

namespace ZnLib {

// Progress hook of Download and Upload: (the client, total, done). A non-zero
// result stops the transfer (libcurl then reports 42).
typedef int (*QVHttpProgressFunc)(void* client, double total, double now);

// The programs' one HTTP client: a thin layer over libcurl's easy interface.
// Every call makes its own easy handle, performs synchronously on the calling
// thread and returns libcurl's result code (0 success, 2 when no handle can
// be made or a required text is empty). The HTTP status is looked at only by
// Download.
//
// URLs, bodies and replies are narrow: URLs in UTF-8, the file of Upload in
// the ANSI code page. Download takes its target wide: a path in the user's
// profile may hold what that page cannot spell. libcurl must be initialised
// once per process (GlobalInit or the program's own curl_global_init) before
// any client is used.
//
// Download resumes: the bytes land in a part file beside the target,
// "<folder><base name>_<md5 text>.dl", that survives network failures and is
// continued with a byte range on the next call; it replaces the target only
// when complete. The MD5 text only names the part file: nothing checks the
// bytes against it, and a text other than ASCII letters and digits fails the
// call with 2 before anything is touched.
//
// One client serves one thread at a time. SetAbort may come from any thread
// and stops a running Download or Upload at its next callback. The flag stays
// raised until its owner clears it (SetAbort(false), when it starts its
// work): a Download or Upload begun while it is raised ends at once with 42,
// so a stop that lands between two transfers is not lost.
class QVHttpClient {
 public:
  QVHttpClient();
  ~QVHttpClient();
  QVHttpClient(const QVHttpClient&) = delete;
  QVHttpClient& operator=(const QVHttpClient&) = delete;

  // Time-outs are in seconds; 0 means none. The reply body is appended to
  // `response`.
  int Get(const std::string& url, std::string* response, int connect_timeout, int timeout);
  // As Get, but the abort flag ends it as it ends a Download (42), so a stop
  // need not wait for a slow server's time-out.
  int GetUnlessAborted(const std::string& url, std::string* response, int connect_timeout,
                       int timeout);
  // A form POST of `body` as it is, NUL bytes included.
  int Post(const std::string& url, const std::string& body, std::string* response,
           int connect_timeout, int timeout);
  // A POST with "Content-Type:application/json;charset=UTF-8", no time-outs.
  int PostJson(const std::string& url, const std::string& json, std::string* response);
  // With an empty `ca_path` the server is verified against the system's
  // certificate store; with one, against that CA file. Verification is off
  // only after SetVerifyPeer(false).
  int GetHttps(const std::string& url, std::string* response, std::string ca_path,
               int connect_timeout, int timeout);
  int PostHttps(const std::string& url, const std::string& body, std::string* response,
                std::string ca_path, int connect_timeout, int timeout);
  // A HEAD request, ended by the abort flag as a Download is. `length` is -1
  // first, then the announced length: -1 when the server sends none or
  // answers with a status other than 2xx (a server that refuses HEAD gives
  // the length of its error page, not of the file).
  int GetContentLength(const std::string& url, int connect_timeout, int timeout,
                       int64_t* length);
  // Resumable download onto `target` (see the class comment). 0 when the file
  // is in place; 22 for a non-2xx status and 63 for a size mismatch or a
  // file that would pass the download limit (the part file is deleted then);
  // any other libcurl code keeps the part file for a later resume. A target
  // that can't be replaced fails with 23.
  int Download(const std::string& url, const std::wstring& target, const std::wstring& md5,
               QVHttpProgressFunc progress);
  // The same with the target and MD5 text in the ANSI code page. A wide path
  // put into that page loses what the page cannot spell ("userŁ" becomes
  // "userL", another user's folder, on a Western page): callers holding a
  // wide path use the form above.
  int Download(const std::string& url, const std::string& target, const std::string& md5,
               QVHttpProgressFunc progress);
  // The most bytes the file of a later Download may have, part file
  // included; 0 (the default) for no limit. A server that announces more, or
  // sends more whatever it announced, is stopped when the limit is passed.
  void SetDownloadLimit(int64_t bytes);
  // A multipart form POST with one file part named "userfile". The reply
  // is bounded as Get's is (SetResponseLimit), and the whole upload in time
  // (SetUploadTimeLimit): 28 when that time passes.
  int Upload(const std::string& url, const std::wstring& file, std::string* response,
             QVHttpProgressFunc progress);
  // As above, `file` in the ANSI code page (a path the page cannot spell
  // cannot be named this way).
  int Upload(const std::string& url, const std::string& file, std::string* response,
             QVHttpProgressFunc progress);
  // The whole time an Upload may take grows with its file: `base_seconds`,
  // and a second more for every `bytes_per_second` of the file. An upload
  // server that takes the file and then trickles its reply (fast enough for
  // the low-speed check) holds the caller that long and no longer. Both 0:
  // no bound but the low-speed check.
  void SetUploadTimeLimit(int base_seconds, int64_t bytes_per_second) {
    upload_base_seconds_ = base_seconds > 0 ? base_seconds : 0;
    upload_bytes_per_second_ = bytes_per_second > 0 ? bytes_per_second : 0;
  }
  // A recording of a few MiB over a school's shared uplink: a minute, and a
  // second for every 16 KiB (a 5 MiB file may take six minutes).
  static constexpr int kUploadBaseSeconds = 60;
  static constexpr int64_t kUploadSlowestBytesPerSecond = 16 * 1024;
  // The time limit Upload gives a file of `bytes` (seconds, 0 for none).
  long UploadSecondsFor(int64_t bytes) const;

  // The HTTP status of the reply to the last Get, Post or Upload (their
  // https forms included); 0 when no reply came.
  long LastStatus() const { return last_status_; }

  // The most reply bytes Get, Post and the other requests keep; 0 (the
  // default) for no limit. A longer reply is stopped there and fails with 63
  // (CURLE_FILESIZE_EXCEEDED), `response` holding what came before the limit.
  void SetResponseLimit(size_t bytes) { response_limit_ = bytes; }

  void SetAbort(bool abort);
  bool IsAborted() const;
  // Traces every transfer to the debugger output.
  void SetVerbose(bool verbose);
  // A failed transfer logs libcurl's code and text, one line per operation
  // and code per interval: a worker that retries against a server that is
  // down costs a line now and then, then one that counts the others.
  static constexpr uint64_t kFailureLogIntervalMs = LogThrottle::kDefaultIntervalMs;
  // The clock of those lines (milliseconds).
  void SetLogClockForTesting(std::function<uint64_t()> clock) {
    failure_log_.SetClockForTesting(std::move(clock));
  }
  // Off only where a deployment explicitly asks for it (on by default).
  void SetVerifyPeer(bool verify);
  // A free value for the owner; the client never reads it.
  void SetUserData(int data);
  int GetUserData() const;

  // curl_global_init(CURL_GLOBAL_ALL); returns its code.
  static int GlobalInit();
  static std::string Escape(const std::string& text);
  // Keeps the decoded length, so an escaped NUL survives.
  static std::string Unescape(const std::string& text);

  // libcurl callbacks; the user pointer is the client, or the reply string
  // for WriteStringCallback.
  static size_t WriteStringCallback(char* data, size_t size, size_t count, void* user);
  // The user pointer is a BoundedReply: appends until `limit` bytes came,
  // then raises `passed` and stops the transfer.
  struct BoundedReply {
    std::string* text = nullptr;
    size_t limit = 0;
    size_t received = 0;
    bool passed = false;
  };
  static size_t WriteBoundedStringCallback(char* data, size_t size, size_t count, void* user);
  static size_t WriteFileCallback(char* data, size_t size, size_t count, void* user);
  static size_t ReadFileCallback(char* data, size_t size, size_t count, void* user);
  static int SeekFileCallback(void* user, curl_off_t offset, int origin);
  static int ProgressCallback(void* user, curl_off_t download_total, curl_off_t download_now,
                              curl_off_t upload_total, curl_off_t upload_now);
  static int DebugCallback(CURL* handle, curl_infotype type, char* data, size_t size,
                           void* user);

 private:
  int Request(const std::string& url, const std::string* body, std::string* response,
              const std::string* ca_path, int connect_timeout, int timeout, bool json,
              bool abortable = false);
  int DoDownload(CURL* curl, const std::string& url, const std::wstring& target,
                 const std::wstring& part);
  void ApplyVerbose(CURL* curl);
  void LogFailure(const char* operation, CURLcode code, const char* error);

  bool verbose_;
  std::atomic<bool> abort_;
  std::wstring working_path_;  // part file of Download, file of Upload
  QVHttpProgressFunc upload_progress_;
  QVHttpProgressFunc download_progress_;
  int64_t read_position_;
  // The size Upload declared for its file part: the read ends there, and
  // a file that no longer has it fails the upload.
  int64_t upload_size_ = 0;
  int64_t bytes_received_;
  int64_t download_limit_;
  int64_t download_base_;  // bytes of the part file when the transfer began
  bool limit_passed_;
  int user_data_;
  bool verify_peer_;
  long last_status_ = 0;
  size_t response_limit_ = 0;
  int upload_base_seconds_ = kUploadBaseSeconds;
  int64_t upload_bytes_per_second_ = kUploadSlowestBytesPerSecond;
  LogThrottle failure_log_{LogThrottle::kDefaultMaxPlaces, kFailureLogIntervalMs};
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_HTTP_CLIENT_H_
