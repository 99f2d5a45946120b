#include "common/foundation/zn_task_list.h"

#include <windows.h>

#include <new>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_thread.h"

namespace ZnLib {

ZNTaskList::ZNTaskList()
    : running_(false), stop_requested_(false), accepted_after_stop_(false), worker_(nullptr) {
  exit_event_.Create(false, false, nullptr, nullptr);
  semaphore_.Create(0, kMaxPendingWorks);
}

ZNTaskList::~ZNTaskList() {
  if (!worker_) return;
  {
    ZNMutexLock lock(&state_lock_);
    stop_requested_ = true;
  }
  exit_event_.Set();
  worker_->Join();
  delete worker_;
}

bool ZNTaskList::AddOneWork() {
  ZNMutexLock lock(&state_lock_);
  if (!OpenTaskThread()) {
    ZN_LOG_ERROR(L"ZNTaskList: the worker thread could not start; work refused");
    return false;
  }
  if (!semaphore_.Release()) {
    ZN_LOG_WARN(L"ZNTaskList: " << kMaxPendingWorks << L" works already pending; work refused");
    return false;
  }
  if (stop_requested_) accepted_after_stop_ = true;
  return true;
}

bool ZNTaskList::OpenTaskThread() {
  ZNMutexLock lock(&state_lock_);
  if (running_) return true;
  if (worker_) {
    worker_->Join();
    delete worker_;
    worker_ = nullptr;
  }
  // A stop request that found no worker would end the new one at once.
  exit_event_.Reset();
  stop_requested_ = false;
  accepted_after_stop_ = false;
  worker_ = new (std::nothrow) ZNThread(&ZNTaskList::ThreadFunc, this);
  if (!worker_) return false;
  // Set before the worker can run: it clears the flag when it ends.
  running_ = true;
  if (!worker_->Start()) {
    running_ = false;
    delete worker_;
    worker_ = nullptr;
    return false;
  }
  return true;
}

bool ZNTaskList::CloseTaskThread(unsigned ms) {
  if (!worker_) return true;
  {
    ZNMutexLock lock(&state_lock_);
    if (running_) stop_requested_ = true;
  }
  exit_event_.Set();
  worker_->TimeJoin(ms);
  if (static_cast<void*>(*worker_) != INVALID_HANDLE_VALUE) {
    // Still inside a work: freeing it now would pull its state away under it.
    return false;
  }
  delete worker_;
  worker_ = nullptr;
  return true;
}

void ZNTaskList::ExitTaskThread() {
  ZNMutexLock lock(&state_lock_);
  if (!running_) return;
  stop_requested_ = true;
  exit_event_.Set();
}

bool ZNTaskList::EndsAfterStopRequest() {
  ZNMutexLock lock(&state_lock_);
  stop_requested_ = false;
  if (accepted_after_stop_) return false;
  running_ = false;
  return true;
}

bool ZNTaskList::TakeWorkOrEnd() {
  // Under the lock, so no AddOneWork can count a work between this look and
  // the flag falling.
  ZNMutexLock lock(&state_lock_);
  if (WaitForSingleObject(semaphore_, 0) == WAIT_OBJECT_0) return true;
  running_ = false;
  accepted_after_stop_ = false;
  return false;
}

void ZNTaskList::RunOneWork() {
  try {
    DoOneWork();
  } catch (...) {
    ZN_LOG_ERROR(L"ZNTaskList: DoOneWork threw; the worker ends");
    running_ = false;
    throw;  // ZNThread logs it and ends the thread with exit code 1
  }
}

void ZNTaskList::ThreadFunc(void* context) {
  ZNTaskList* self = static_cast<ZNTaskList*>(context);
  // The exit event first: it wins when both are signalled.
  HANDLE handles[2] = {self->exit_event_, self->semaphore_};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 1) {
      self->RunOneWork();
      continue;
    }
    if (result == WAIT_OBJECT_0) {
      if (self->EndsAfterStopRequest()) return;
      // Works came in after the request: run every counted one, then end.
      while (self->TakeWorkOrEnd()) self->RunOneWork();
      return;
    }
    self->running_ = false;
    ZNThread::Exit(1);
  }
}

}  // namespace ZnLib
