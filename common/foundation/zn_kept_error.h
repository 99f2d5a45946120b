#ifndef COMMON_FOUNDATION_ZN_KEPT_ERROR_H_
#define COMMON_FOUNDATION_ZN_KEPT_ERROR_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Holds the thread's last error code across calls that reset it. The log
// macros keep one per line: the logger's own calls (thread-local lookups,
// locks) set the code to 0, while a caller reads the code of the call that
// just failed inside the log call and may read it again after the line.
class ZN_API KeptError {
 public:
  KeptError();
  ~KeptError();
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;

  // Sets the thread's code back to the one read at construction.
  void Restore() const;

 private:
  unsigned long error_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_KEPT_ERROR_H_
