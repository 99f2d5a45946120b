#ifndef SRC_CLIENT_QV_WORKER_THREAD_H_
#define SRC_CLIENT_QV_WORKER_THREAD_H_

#include <atomic>
#include <memory>

#include "common/foundation/zn_thread.h"

namespace ZnLib {

// The one worker thread of a manager that drains a queue: started once,
// told to stop through the flag its loop watches, and joined.
class QVWorkerThread {
 public:
  QVWorkerThread() = default;
  QVWorkerThread(const QVWorkerThread&) = delete;
  QVWorkerThread& operator=(const QVWorkerThread&) = delete;
  ~QVWorkerThread() { Stop(); }

  // Runs `entry(context)` unless a worker runs already; false, and logged
  // for `owner`, when the thread cannot start.
  bool Start(ZNThread::ThreadFunction entry, void* context, const wchar_t* owner);
  // Sets the stop flag and waits for the worker to end.
  void Stop();

  bool running() const { return thread_ != nullptr; }
  bool stopping() const { return stop_; }

 private:
  std::unique_ptr<ZNThread> thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_WORKER_THREAD_H_
