#ifndef COMMON_FOUNDATION_ZN_RWLOCK_H_
#define COMMON_FOUNDATION_ZN_RWLOCK_H_

#include <windows.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Readers share, a writer excludes everyone. Writers are preferred: a writer
// waiting for the current readers to leave already blocks new ones. Not
// re-entrant: a thread that takes a read lock again while a writer waits
// deadlocks, and so does a reader that asks to write.
class ZN_API ZNRWLock {
 public:
  ZNRWLock();
  // Waits until no reader holds the lock.
  ~ZNRWLock();

  ZNRWLock(const ZNRWLock&) = delete;
  ZNRWLock& operator=(const ZNRWLock&) = delete;

  void ReadLock();
  void ReadUnLock();
  void WriteLock();
  void WriteUnLock();

 private:
  HANDLE no_readers_;  // manual-reset, signalled while the reader count is 0
  int readers_;
  CRITICAL_SECTION count_lock_;
  CRITICAL_SECTION writer_gate_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_RWLOCK_H_
