#ifndef SRC_WEBAPI_QV_DOWNLOAD_MANAGER_H_
#define SRC_WEBAPI_QV_DOWNLOAD_MANAGER_H_

#include <atomic>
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
// Nothing is posted to a task without a window, and a copy that can't be
// posted is freed here.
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

  void AddTask(DownloadTask task);
  // Drops the queued exam resources; the running download goes on.
  void RemoveExamTasks();
  // No exam resource queued. The running download is not counted.
  bool IsExamTasksDone();
  // Drops the queued tasks of this kind that report to `window` (a window
  // that cancels its own downloads); the running download goes on.
  void RemoveTasks(int kind, HWND window);
  // When the running download is of this kind, stops it and drops it
  // without a message.
  void CancelRunningTask(int kind);

  static void DownloadFunc(void* manager);
  static int OnProgress(void* client, double total, double now);

 private:
  QVDownloadManager();
  ~QVDownloadManager();

  void Download(DownloadTask& task);

  QVHttpClient client_;
  QVTaskQueue<DownloadTask> queue_;
  QVWorkerThread worker_;
  // The task being downloaded; the worker's and the progress callback's.
  DownloadTask current_;
  int last_percent_ = -1;
  std::atomic<int> running_kind_{0};
  std::atomic<bool> cancel_{false};
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_DOWNLOAD_MANAGER_H_
