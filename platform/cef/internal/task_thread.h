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
  // Asks the thread to end and waits at most `timeout_ms` for it; true once it
  // has ended (or wasn't running). False when it is still busy then: it is left
  // to run on, detached, with this object, which must then live as long as the
  // process (the runtime's threads do).
  bool StopWithin(DWORD timeout_ms);
  bool Post(CefRefPtr<CefTask> task);
  DWORD thread_id() const { return id_.load(); }

 private:
  void Run();
  bool RunQueuedTasks();
  void DropQueued();

  std::thread thread_;
  std::mutex lock_;
  std::deque<CefRefPtr<CefTask>> queue_;
  bool stopping_ = false;
  HANDLE wake_;
  HANDLE ended_;       // set as the thread's last step
  bool left_ = false;  // detached while busy: its handles stay open
  std::atomic<DWORD> id_{0};
};

}  // namespace cef_internal

#endif  // PLATFORM_CEF_INTERNAL_TASK_THREAD_H_
