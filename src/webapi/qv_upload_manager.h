#ifndef SRC_WEBAPI_QV_UPLOAD_MANAGER_H_
#define SRC_WEBAPI_QV_UPLOAD_MANAGER_H_

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_task_queue.h"
#include "src/client/qv_worker_thread.h"
#include "src/webapi/upload_task.h"

namespace ZnLib {

// The teacher client's background uploads to the web API's file store. One
// worker sends the queued tasks one by one as a multipart form (one part
// "userfile"); a failed transfer goes to the back of the queue until the
// task has used its tries. Results go to the task's window, each with a heap
// copy of the task that the window deletes: WM_QV_UPLOAD_DONE with the
// address the store gave the file; WM_QV_UPLOAD_FAILED after the last try,
// and at once for a reply that is no JSON object or, for the log package,
// holds no "img_path" (or an empty one) or, for any other file, no integer "code";
// WM_QV_UPLOAD_PROGRESS when the percentage changes. A task whose sending
// throws is failed at once. Nothing is posted to a task without a window,
// and a copy that can't be posted is freed here.
class QVUploadManager {
 public:
  static QVUploadManager& Instance();

  QVUploadManager(const QVUploadManager&) = delete;
  QVUploadManager& operator=(const QVUploadManager&) = delete;

  // Starts the worker unless it runs.
  void Init();
  // Stops the running transfer, joins the worker and drops the queue.
  void Release();

  void AddTask(UploadTask task);

  static void UploadThreadFunc(void* manager);
  // Sends the current task and reports it.
  static void UploadFileByCurl(void* manager);
  static int OnProgress(void* client, double total, double now);

  // Called on the worker before each task is sent; it may throw, as a fault
  // of the sending would. Null (the default) for none.
  void SetBeforeSendForTesting(void (*before_send)()) { before_send_ = before_send; }

 private:
  QVUploadManager();
  ~QVUploadManager();

  void Report(const std::string& reply);

  QVHttpClient client_;
  QVTaskQueue<UploadTask> queue_;
  QVWorkerThread worker_;
  // The task being sent; the worker's and the progress callback's.
  UploadTask current_;
  int last_percent_ = -1;
  std::atomic<void (*)()> before_send_{nullptr};
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_UPLOAD_MANAGER_H_
