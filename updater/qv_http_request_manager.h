#ifndef UPDATER_QV_HTTP_REQUEST_MANAGER_H_
#define UPDATER_QV_HTTP_REQUEST_MANAGER_H_

#include <windows.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_task_queue.h"
#include "src/client/qv_worker_thread.h"
#include "updater/update_file_info.h"

namespace ZnLib {
// The updater is a program of its own: its request manager and task share
// names with the teacher client's, which it links for the request signing.
namespace updater {

// One queued web request of the updater; the queue owns copies.
struct HttpRequestTask {
  int method = 0;  // 0 GET, 1 POST
  int id = 0;      // 21 update list, 22 statistics
  std::wstring url;
  std::string response;
  int tries = 3;
  HWND window = nullptr;
  std::wstring extra;  // the new version for the update list
};

// The updater's two web requests, served in order by one worker thread that
// posts every result to the window named in the request:
//   21 update list (GET, signed when it has a query): WM_QV_UPDATE_LIST_READY
//      with a heap QVXmlDownloadRsp, or WM_QV_UPDATE_REQUEST_FAILED;
//   22 version statistics (POST): WM_QV_UPDATE_STATISTICS_DONE, or
//      WM_QV_UPDATE_REQUEST_FAILED.
// An update list that comes back with an HTTP error status, does not parse
// or has no file list fails with the code kReplyRejected: an elevated
// program must not take a broken reply for "nothing to update". Replies are
// read up to kMaxReplyBytes and logged by their start and length.
//
// Start and Stop belong to the window's thread; the senders may be called
// from any thread.
class QVHttpRequestManager {
 public:
  static constexpr int kRequestUpdateList = 21;
  static constexpr int kRequestStatistics = 22;
  // lParam of WM_QV_UPDATE_REQUEST_FAILED for an update list that arrived
  // but cannot be used.
  static constexpr int kReplyRejected = -1;
  // The most of a reply that is read: a list is a few KB. A longer reply
  // fails with 63 (CURLE_FILESIZE_EXCEEDED).
  static constexpr size_t kMaxReplyBytes = 1024 * 1024;

  QVHttpRequestManager();
  ~QVHttpRequestManager();
  QVHttpRequestManager(const QVHttpRequestManager&) = delete;
  QVHttpRequestManager& operator=(const QVHttpRequestManager&) = delete;

  // Starts the worker when none runs.
  void Start();
  // Aborts, stops and joins the worker; requests still queued are dropped.
  void Stop();
  void Release();

  void SendXmlDownloadReq(const std::wstring& url, const std::wstring& version, HWND window);
  void SendStatisticsReq(const std::wstring& version, HWND window);

  // The full statistics address ("http://<web API host>/api2/
  // pcClientVersionStatistics" unless a deployment sets another).
  void SetStatisticsUrl(const std::wstring& url);
  std::wstring GetStatisticsUrl() const;

  // Appends the reply's files to `rsp`. The document is read by position:
  // the root's first child holds the address format, its second child one
  // element per file with name, relative path, MD5 and size in that order.
  // False when the reply does not parse or has no file list; a present but
  // empty list is true. A list with an entry whose path fails IsSafeEntry or
  // whose MD5 is not 32 hexadecimal digits is refused as a whole (false,
  // `rsp` left without files) and logged.
  static bool ParseXmlDownloadRsp(const std::string& reply, const std::string& version,
                                  QVXmlDownloadRsp* rsp);
  // The address format with its first "%s" replaced by the version and
  // "%%" by "%"; nothing else of the text is interpreted.
  static std::wstring BuildBaseAddress(const std::wstring& format, const std::wstring& version);
  // False for a relative path or name that holds "..", a drive, a colon, a
  // character no file name may hold, or starts with a separator, and for one
  // with a folder or name that is a device or ends in a dot or space, or
  // that the ANSI code page does not hold exactly; the name must also be
  // non-empty and hold no separator of its own.
  static bool IsSafeEntry(const std::wstring& relative_path, const std::wstring& name);
  // IsSafeEntry without the code page: for names that only ever reach the
  // system in full (the installer's journal, renamed with wide paths), which
  // a change of the system's code page must not make unreadable.
  static bool IsSafeShape(const std::wstring& relative_path, const std::wstring& name);
  // "CON", "nul.txt", "COM1" and the like: names the system opens as a
  // device in any folder.
  static bool IsDeviceName(const std::wstring& part);
  // Exactly 32 hexadecimal digits, either case.
  static bool IsMd5Text(const std::wstring& text);

  static void HttpRequestFunc(void* manager);

 private:
  void AddTask(const HttpRequestTask& task);
  void Run(HttpRequestTask& task);

  QVHttpClient client_;
  QVWorkerThread worker_;
  mutable ZNMutex mutex_;  // the statistics address
  QVTaskQueue<HttpRequestTask> tasks_;
  std::wstring statistics_url_;
};

QVHttpRequestManager& GetHttpRequestManager();

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_HTTP_REQUEST_MANAGER_H_
