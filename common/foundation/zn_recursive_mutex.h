#ifndef COMMON_FOUNDATION_ZN_RECURSIVE_MUTEX_H_
#define COMMON_FOUNDATION_ZN_RECURSIVE_MUTEX_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

namespace internal {
struct RecursiveMutexCell;
}  // namespace internal

// A Win32 mutex: re-entrant for the owning thread and, when named, shared with
// every process that names it. Costs a kernel call per Lock; within one process
// ZNMutex is the cheaper lock.
//
// Should the mutex be missing (creation failed), every call does nothing and
// TryLock gives false. One pointer wide.
class ZN_API ZNRecursiveMutex {
 public:
  // Not initially owned. A name that already exists opens that mutex.
  explicit ZNRecursiveMutex(const wchar_t* name = nullptr);
  ~ZNRecursiveMutex();

  ZNRecursiveMutex(const ZNRecursiveMutex&) = delete;
  ZNRecursiveMutex& operator=(const ZNRecursiveMutex&) = delete;

  void Lock();
  // Does not wait. True when the caller now holds the mutex. A mutex left
  // abandoned by a thread that ended while holding it gives false: what it
  // guarded may be half-changed. The abandoned ownership is let go again, so
  // the mutex stays usable.
  [[nodiscard]] bool TryLock();
  void UnLock();
  bool IsOpen() const;

 private:
  internal::RecursiveMutexCell* cell_;
};

// Holds a ZNRecursiveMutex for one scope. A null mutex makes it do nothing.
class ZN_API ZNRecursiveMutexLock {
 public:
  explicit ZNRecursiveMutexLock(ZNRecursiveMutex* mutex);
  ~ZNRecursiveMutexLock();

  ZNRecursiveMutexLock(const ZNRecursiveMutexLock&) = delete;
  ZNRecursiveMutexLock& operator=(const ZNRecursiveMutexLock&) = delete;

 private:
  ZNRecursiveMutex* mutex_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_RECURSIVE_MUTEX_H_
