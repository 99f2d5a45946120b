#ifndef SRC_WEBAPI_QV_DOWNLOAD_MANAGER_H_
#define SRC_WEBAPI_QV_DOWNLOAD_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_task_queue.h"
#include "src/client/qv_worker_thread.h"
#include "src/webapi/download_task.h"

namespace ZnLib {

// The teacher client's background downloads. One worker takes the queued
// tasks one by one and downloads each with resume (QVHttpClient::Download:
// the part file named by the task's MD5 text survives a failure, so a retry
// continues where the last attempt stopped). A failed task goes to the back
// of the queue until it has used its tries. Results go to the task's window:
// WM_QV_DOWNLOAD_DONE or, after the last try, WM_QV_DOWNLOAD_FAILED, each
// with a heap copy of the task that the window deletes; while a task with
// the progress flag runs, WM_QV_DOWNLOAD_PROGRESS with the percentage.
// Every task ends in exactly one result message unless it is cancelled or
// the queue released: a download that throws, or a task without a save
// path, fails; a result the window's queue refuses is posted again, however
// long the queue stays full, until it is taken or the window is gone (then
// it is logged and freed). Callers that count results rely on this: the
// exam preparation completes on one WM_QV_DOWNLOAD_DONE per file. Nothing is
// posted to a task without a window.
class QVDownloadManager {
 public:
  static QVDownloadManager& Instance();

  QVDownloadManager(const QVDownloadManager&) = delete;
  QVDownloadManager& operator=(const QVDownloadManager&) = delete;

  // Starts the worker unless it runs.
  void Init();
  // Stops the running transfer, joins the worker and drops the queue, all
  // without messages.
  void Release();

  // Returns the task's id (its own when it had one).
  uint64_t AddTask(DownloadTask task);
  // Drops the queued exam resources; the running download goes on.
  void RemoveExamTasks();
  // No exam resource queued. The running download is not counted.
  bool IsExamTasksDone();
  // Drops the queued tasks of this kind that report to `window` (a window
  // that cancels its own downloads); the running download goes on.
  void RemoveTasks(int kind, HWND window);
  // Drops the task with this id without a message: out of the queue, and
  // stopped when it runs. Another task is never touched, whatever its kind.
  void CancelRunningTask(uint64_t task_id);

  // Posts a result message to a window: PostMessageW, unless a test stands
  // in for a window whose queue is full. `retry_ms` is the pause before a
  // refused post is tried again. An empty function restores both. Set only
  // while no result is being posted (before the tasks, after Release).
  using PostFunction = std::function<bool(HWND window, UINT message, WPARAM wParam)>;
  void SetPostResultForTesting(PostFunction post, unsigned retry_ms);

  static void DownloadFunc(void* manager);
  static int OnProgress(void* client, double total, double now);

 private:
  QVDownloadManager();
  ~QVDownloadManager();

  void Download(DownloadTask& task);
  // Hands a copy of the task to its window (see the class comment).
  void PostResult(UINT message, const DownloadTask& task);

  QVHttpClient client_;
  QVTaskQueue<DownloadTask> queue_;
  QVWorkerThread worker_;
  // The task being downloaded; the worker's and the progress callback's.
  DownloadTask current_;
  int last_percent_ = -1;
  PostFunction post_;  // empty: PostMessageW
  unsigned post_retry_ms_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<uint64_t> running_id_{0};
  std::atomic<uint64_t> cancelled_id_{0};
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_DOWNLOAD_MANAGER_H_
