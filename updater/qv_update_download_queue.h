#ifndef UPDATER_QV_UPDATE_DOWNLOAD_QUEUE_H_
#define UPDATER_QV_UPDATE_DOWNLOAD_QUEUE_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"
#include "src/client/qv_http_client.h"
#include "updater/update_file_info.h"

namespace ZnLib {
namespace updater {

// Fetches the changed files of an update into the staging folder, one at a
// time on one thread, and tells the window how it goes: progress in percent
// of all queued bytes (WM_QV_UPDATE_PROGRESS), every file staged
// (WM_QV_UPDATE_DOWNLOAD_DONE), or a file that failed its last try
// (WM_QV_UPDATE_DOWNLOAD_FAILED).
//
// A staged file counts only when its MD5 equals the list's: one left by an
// earlier run is kept when it matches, and a fresh download that does not
// match is deleted and counts as a failed try. A transfer that passes the
// size the list gives is stopped and counts as a failed try; a file listed
// without a usable size (none, 0, or one past 2^63 - 1, which arrives as a
// negative) is bounded the same way by GetMaxUnlistedSize. Transfers resume
// from their part file. A failed file goes to the back of the queue, so one
// bad file does not hold back the others. Nothing under the install root is touched.
class QVUpdateDownloadQueue {
 public:
  QVUpdateDownloadQueue();
  ~QVUpdateDownloadQueue();
  QVUpdateDownloadQueue(const QVUpdateDownloadQueue&) = delete;
  QVUpdateDownloadQueue& operator=(const QVUpdateDownloadQueue&) = delete;

  void AddTask(const UpdateDownloadTask& task);
  // Starts the thread when none runs. With nothing queued it reports
  // completion at once to `window`.
  void Start(HWND window);
  // Aborts the running transfer, stops and joins the thread, and forgets
  // the queue and its byte counts.
  void Stop();

  // The most a file listed without a usable size may take; a deployment
  // whose update files are larger sets its own bound before Start.
  static constexpr int64_t kDefaultMaxUnlistedSize = 512ll * 1024 * 1024;
  void SetMaxUnlistedSize(int64_t bytes) { max_unlisted_size_ = bytes > 0 ? bytes : 1; }
  int64_t GetMaxUnlistedSize() const { return max_unlisted_size_; }

  static void DownloadThread(void* queue);
  static int OnProgress(void* client, double total, double now);

  // The percent a progress report names; 0 while nothing is known.
  static int Percent(uint64_t done, double now, uint64_t total);
  // The log line of a failed try of `path`; `last` when no try is left.
  static std::wstring FailureText(const std::wstring& path, int code, int tries, bool last);

 private:
  bool TakeTask(UpdateDownloadTask* task);
  // True when the loop goes on at once with the next task.
  bool Process(UpdateDownloadTask& task);
  void ReportProgress(double now);

  QVHttpClient client_;
  std::unique_ptr<ZNThread> thread_;
  std::atomic<bool> stop_{false};
  ZNMutex mutex_;
  std::list<UpdateDownloadTask> tasks_;
  std::atomic<uint64_t> total_bytes_{0};
  std::atomic<uint64_t> done_bytes_{0};
  std::atomic<uint64_t> last_reported_{0};
  HWND window_ = nullptr;
  std::atomic<int64_t> max_unlisted_size_{kDefaultMaxUnlistedSize};
};

QVUpdateDownloadQueue& GetUpdateDownloadQueue();

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_DOWNLOAD_QUEUE_H_
