#ifndef COMMON_FOUNDATION_ZN_THREAD_H_
#define COMMON_FOUNDATION_ZN_THREAD_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

namespace internal {
struct ThreadRecord;
}  // namespace internal

// A worker thread running a plain function with one context pointer. Every
// worker of the programs is one of these: the owner constructs it (nothing runs
// yet), Starts it, tells the body to stop through an event or flag the body
// polls, and Joins it before the context goes away.
//
// The object is one pointer wide; the thread's state lives in a private record
// that the running thread shares. Destroying the object closes the handle
// without waiting and never stops the thread, but the record stays alive until
// the thread ends, so a thread outliving its ZNThread writes into nothing freed.
// What the body itself touches through its context is the owner's business:
// join first.
//
// Nothing here throws. An exception escaping the body is logged and ends the
// thread with exit code 1.
class ZN_API ZNThread {
 public:
  using ThreadFunction = void (*)(void* argument);

  ZNThread(ThreadFunction function, void* argument);
  ~ZNThread();

  ZNThread(const ZNThread&) = delete;
  ZNThread& operator=(const ZNThread&) = delete;

  // False when there is no function, the thread can't be created or resumed,
  // or a thread started before is still running (it has to be joined first).
  bool Start();

  // Waits for the thread's end, then closes the handle and forgets the thread
  // (the object may be started again). Returns at once when nothing runs.
  void Join();
  // As Join, but gives up after `ms`; on time-out nothing changes (IsRunning
  // tells).
  void TimeJoin(unsigned ms);

  // True from Start until the body returns. A plain flag written by the thread
  // itself; it says nothing about whether the thread has been joined.
  bool IsRunning() const;
  // The thread's id while it runs, else 0.
  unsigned long GetThreadID() const;
  // The thread handle, for waiting on; INVALID_HANDLE_VALUE when none.
  operator void*() const;

  // Ends the calling thread through the C runtime. Locals on its stack are not
  // destroyed; on a ZNThread the running flag is cleared first.
  static void Exit(unsigned code);
  static unsigned long GetCurrentThreadID();
  static void Sleep(unsigned ms);
  static void yield();

  // Records still alive: held by an object, a running thread, or both.
  static long LiveRecordsForTesting();

 private:
  static unsigned __stdcall ThreadProc(void* record);

  internal::ThreadRecord* record_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_THREAD_H_
