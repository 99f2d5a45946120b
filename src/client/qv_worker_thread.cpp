/*
 * Start and Stop create and join the worker; a set thread_ is what counts as running.
 */
#include "src/client/qv_worker_thread.h"

#include "common/foundation/zn_log.h"

namespace ZnLib {

bool QVWorkerThread::Start(ZNThread::ThreadFunction entry, void* context, const wchar_t* owner) {
  if (thread_) return true;
  stop_ = false;
  thread_.reset(new ZNThread(entry, context));
  if (!thread_->Start()) {
    ZN_LOG_ERROR(owner << L": the worker thread did not start");
    // Dropped so that running() stays false and a later Start tries again.
    thread_.reset();
    return false;
  }
  return true;
}

void QVWorkerThread::Stop() {
  stop_ = true;
  if (!thread_) return;
  thread_->Join();
  thread_.reset();
}

}  // namespace ZnLib
