#ifndef COMMON_FOUNDATION_ZN_THREAD_ENABLE_H_
#define COMMON_FOUNDATION_ZN_THREAD_ENABLE_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNThread;

// Base of an object that runs its own ThreadWork on a thread of its own, one
// run at a time.
//
// The derived class's destructor must stop and Join the thread before its own
// members die: ThreadWork runs on the derived object. The base destructor joins
// as well, as a last guard, but that is too late for the derived members.
class ZN_API ZNThreadEnable {
 public:
  virtual ~ZNThreadEnable();

  ZNThreadEnable(const ZNThreadEnable&) = delete;
  ZNThreadEnable& operator=(const ZNThreadEnable&) = delete;

  // False while the current run goes on, or when the thread can't start.
  bool Start();
  void Join();
  void TimeJoin(unsigned ms);
  bool IsRunning() const;

 protected:
  ZNThreadEnable();

  virtual void ThreadWork() = 0;

  // The thread function: runs ThreadWork on the ZNThreadEnable it is given.
  static void WorkFunc(void* context);

 private:
  ZNThread* worker_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_THREAD_ENABLE_H_
