#ifndef PLATFORM_CEF_INTERNAL_TASK_THREAD_H_
#define PLATFORM_CEF_INTERNAL_TASK_THREAD_H_

#include <windows.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/cef/cef_task.h"

namespace cef_internal {

// One of the runtime's named threads: runs posted tasks in order and, between
// them, the thread's window messages (the UI thread owns the browser
// windows; the render thread's page timers are thread timers). Messages and
// tasks take turns, so neither keeps the other waiting for good. Stop ends the
// thread after the message or task under way; tasks left then are released
// without running.
class TaskThread {
 public:
  TaskThread();
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Returns once the thread runs. False when it can't start.
  bool Start();
  // Joins the thread; a no-op when it isn't running.
  void Stop();
  bool Post(CefRefPtr<CefTask> task);
  DWORD thread_id() const { return id_.load(); }

 private:
  void Run();
  bool RunQueuedTasks();

  std::thread thread_;
  std::mutex lock_;
  std::deque<CefRefPtr<CefTask>> queue_;
  bool stopping_ = false;
  HANDLE wake_;
  std::atomic<DWORD> id_{0};
};

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_TASK_THREAD_H_
