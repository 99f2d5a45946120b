#ifndef COMMON_FOUNDATION_ZN_MUTEX_H_
#define COMMON_FOUNDATION_ZN_MUTEX_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

namespace internal {
struct MutexSection;
}  // namespace internal

// The lock of every queue and shared list: a critical section, so an
// uncontended Lock never enters the kernel. Re-entrant for the owning thread
// (each Lock needs its UnLock); works inside one process only.
//
// One pointer wide, the section on the heap, so the layout does not depend on
// the Windows headers. Static and function-static mutexes are ready once
// constructed. Should the section be missing, every call does nothing and
// TryLock gives false.
class ZN_API ZNMutex {
 public:
  ZNMutex();
  ~ZNMutex();

  ZNMutex(const ZNMutex&) = delete;
  ZNMutex& operator=(const ZNMutex&) = delete;

  void Lock();
  // True when the section was entered (the caller then owes an UnLock).
  [[nodiscard]] bool TryLock();
  void UnLock();

 private:
  internal::MutexSection* section_;
};

// Holds a ZNMutex for one scope. A null mutex makes it do nothing.
class ZN_API ZNMutexLock {
 public:
  explicit ZNMutexLock(ZNMutex* mutex);
  ~ZNMutexLock();

  ZNMutexLock(const ZNMutexLock&) = delete;
  ZNMutexLock& operator=(const ZNMutexLock&) = delete;

  // Unlocks now; the destructor then leaves the mutex alone.
  void Detach();

 private:
  ZNMutex* mutex_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_MUTEX_H_
