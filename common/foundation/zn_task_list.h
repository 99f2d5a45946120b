#ifndef COMMON_FOUNDATION_ZN_TASK_LIST_H_
#define COMMON_FOUNDATION_ZN_TASK_LIST_H_

#include <atomic>

#include "common/foundation/zn_base_event.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_semaphore.h"

namespace ZnLib {

class ZNThread;

// Base of a queue worked off by one worker thread. The derived class keeps the
// works themselves (under its own lock) and calls AddOneWork once per work it
// queued; the worker calls DoOneWork once per AddOneWork, in order, on its own
// thread. The worker starts on the first AddOneWork and again on the next one
// after it stopped.
//
// At most kMaxPendingWorks works wait at once: a further AddOneWork refuses the
// work and returns false, so the derived class should drop what it queued.
//
// A stop request wins over pending works: they stay counted for the next
// worker. A work accepted after the stop request, before the worker ended,
// would wait for a later AddOneWork, so then the worker first runs every
// counted work and ends only when none is left.
// A worker that is still inside DoOneWork when a stop times out is kept and
// joined later, never freed under it. The derived class's destructor must call
// CloseTaskThread(INFINITE) before its own members die; the base destructor
// joins too, but by then DoOneWork can no longer reach the derived members.
//
// Controlled from one thread (AddOneWork may also come from DoOneWork itself).
class ZN_API ZNTaskList {
 public:
  static constexpr unsigned kMaxPendingWorks = 64;

  virtual ~ZNTaskList();

  ZNTaskList(const ZNTaskList&) = delete;
  ZNTaskList& operator=(const ZNTaskList&) = delete;

 protected:
  ZNTaskList();

  // Starts the worker if needed and counts one more work. False, with nothing
  // counted, when the worker can't start or kMaxPendingWorks already wait.
  bool AddOneWork();
  // True when the worker runs (started now or before).
  bool OpenTaskThread();
  // Asks the worker to stop and waits at most `ms` for it. True when no worker
  // is left; false when it is still inside a work after `ms` (it stops after
  // that work and is joined by the next OpenTaskThread or the destructor).
  bool CloseTaskThread(unsigned ms);
  // Asks a running worker to stop after its current work; does not wait.
  void ExitTaskThread();

  // One unit of work, on the worker thread. An exception ends the worker (the
  // next AddOneWork starts another); the work that threw is not retried.
  virtual void DoOneWork() = 0;

 private:
  static void ThreadFunc(void* context);
  // On the worker, after it saw the exit event: true when it should end now.
  bool EndsAfterStopRequest();
  // On the worker while it drains: takes one counted work, or, with none
  // left, marks the worker gone and gives false.
  bool TakeWorkOrEnd();
  void RunOneWork();

  // Guards the three flags below, so that a work is either counted before the
  // worker decides to end (it then runs) or finds the worker gone (it then
  // starts another).
  ZNMutex state_lock_;
  std::atomic<bool> running_;  // cleared by the worker as it ends
  bool stop_requested_;        // the exit event is set and not yet seen
  bool accepted_after_stop_;   // a work came in since the stop request
  ZNBaseEvent exit_event_;     // auto-reset: one stop request, one worker
  ZNSemaphore semaphore_;      // one count per pending work
  ZNThread* worker_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_TASK_LIST_H_
