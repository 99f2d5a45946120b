#ifndef COMMON_FOUNDATION_ZN_SEMAPHORE_H_
#define COMMON_FOUNDATION_ZN_SEMAPHORE_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Owner of one unnamed Win32 semaphore. Empty until Create; every operation on
// an empty one fails (Close excepted).
class ZN_API ZNSemaphore {
 public:
  ZNSemaphore();
  ~ZNSemaphore();

  ZNSemaphore(const ZNSemaphore&) = delete;
  ZNSemaphore& operator=(const ZNSemaphore&) = delete;

  // False when the counts are refused (initial above maximum). A semaphore
  // held before is closed.
  bool Create(unsigned initial_count, unsigned maximum_count);
  // Waits without time-out; true when a count was taken.
  bool Lock();
  // Adds `count` (1 by default); a release past the maximum gives false and
  // changes nothing.
  bool Release();
  bool Release(unsigned count);
  // Always true.
  bool Close();

  operator void*() const { return handle_; }

 private:
  void* handle_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_SEMAPHORE_H_
