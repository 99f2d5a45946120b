#include "common/foundation/zn_task_list.h"

#include <windows.h>

#include <new>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_thread.h"

namespace ZnLib {

ZNTaskList::ZNTaskList() : running_(false), worker_(nullptr) {
  exit_event_.Create(false, false, nullptr, nullptr);
  semaphore_.Create(0, kMaxPendingWorks);
}

ZNTaskList::~ZNTaskList() {
  if (!worker_) return;
  exit_event_.Set();
  worker_->Join();
  delete worker_;
}

bool ZNTaskList::AddOneWork() {
  if (!OpenTaskThread()) {
    ZN_LOG_ERROR(L"ZNTaskList: the worker thread could not start; work refused");
    return false;
  }
  if (!semaphore_.Release()) {
    ZN_LOG_WARN(L"ZNTaskList: " << kMaxPendingWorks << L" works already pending; work refused");
    return false;
  }
  return true;
}

bool ZNTaskList::OpenTaskThread() {
  if (running_) return true;
  if (worker_) {
    worker_->Join();
    delete worker_;
    worker_ = nullptr;
  }
  // A stop request that found no worker would end the new one at once.
  exit_event_.Reset();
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
  if (running_) exit_event_.Set();
}

void ZNTaskList::ThreadFunc(void* context) {
  ZNTaskList* self = static_cast<ZNTaskList*>(context);
  // The exit event first: it wins when both are signalled.
  HANDLE handles[2] = {self->exit_event_, self->semaphore_};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (result == WAIT_OBJECT_0 + 1) {
      try {
        self->DoOneWork();
      } catch (...) {
        ZN_LOG_ERROR(L"ZNTaskList: DoOneWork threw; the worker ends");
        self->running_ = false;
        throw;  // ZNThread logs it and ends the thread with exit code 1
      }
      continue;
    }
    self->running_ = false;
    if (result == WAIT_OBJECT_0) return;
    ZNThread::Exit(1);
  }
}

}  // namespace ZnLib
