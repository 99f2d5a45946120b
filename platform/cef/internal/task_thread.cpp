#include "platform/cef/internal/task_thread.h"

#include <exception>

#include "platform/cef/internal/runtime.h"

namespace cef_internal {

TaskThread::TaskThread()
    : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

TaskThread::~TaskThread() {
  // A thread left running still waits on these.
  if (left_) return;
  Stop();
  if (wake_ != nullptr) CloseHandle(wake_);
  if (ended_ != nullptr) CloseHandle(ended_);
}

bool TaskThread::Start() {
  if (thread_.joinable() || left_ || wake_ == nullptr || ended_ == nullptr) return false;
  stopping_ = false;
  ResetEvent(ended_);
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (started == nullptr) return false;
  try {
    thread_ = std::thread([this, started] {
      id_ = GetCurrentThreadId();
      // Make the message queue exist before anyone posts to the thread.
      MSG msg;
      PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      SetEvent(started);
      Run();
      id_ = 0;
      SetEvent(ended_);
    });
  } catch (const std::exception&) {
    CloseHandle(started);
    return false;
  }
  WaitForSingleObject(started, INFINITE);
  CloseHandle(started);
  return true;
}

void TaskThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  SetEvent(wake_);
  thread_.join();
  DropQueued();
}

bool TaskThread::StopWithin(DWORD timeout_ms) {
  if (!thread_.joinable()) return true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  SetEvent(wake_);
  if (WaitForSingleObject(ended_, timeout_ms) != WAIT_OBJECT_0) {
    // Its tasks stay queued: the thread may still be reading the queue.
    left_ = true;
    thread_.detach();
    return false;
  }
  thread_.join();
  DropQueued();
  return true;
}

// The tasks are released outside the lock: one's release may post again.
void TaskThread::DropQueued() {
  std::deque<CefRefPtr<CefTask>> left;
  {
    std::lock_guard<std::mutex> hold(lock_);
    left.swap(queue_);
  }
}

bool TaskThread::Post(CefRefPtr<CefTask> task) {
  if (!task) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_ || !thread_.joinable()) return false;
    queue_.push_back(task);
  }
  SetEvent(wake_);
  return true;
}

// Messages and tasks take turns: after each message the tasks queued by then
// run. A page timer whose callback outlasts its period is due again as soon
// as it returns, so a loop that waited for the message queue to empty would
// never reach the tasks again.
void TaskThread::Run() {
  for (;;) {
    // Returns at once while a message (a due timer included) is waiting.
    MsgWaitForMultipleObjectsEx(1, &wake_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    const bool dispatched = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
    if (dispatched) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!RunQueuedTasks()) return;
  }
}

// Runs the tasks queued before it began; false once the thread is stopping.
bool TaskThread::RunQueuedTasks() {
  size_t count;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return false;
    count = queue_.size();
  }
  for (size_t i = 0; i < count; ++i) {
    CefRefPtr<CefTask> task;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return false;
      if (queue_.empty()) break;
      task = queue_.front();
      queue_.pop_front();
    }
    try {
      task->Execute();
    } catch (const std::exception& e) {
      Log(L"a task threw: " + CefString(e.what()).ToWString());
    } catch (...) {
      Log(L"a task threw");
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  // What came in meanwhile waits for the next turn; the wait must not sleep.
  if (!queue_.empty()) SetEvent(wake_);
  return !stopping_;
}

}  // namespace cef_internal
