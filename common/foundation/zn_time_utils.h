#ifndef COMMON_FOUNDATION_ZN_TIME_UTILS_H_
#define COMMON_FOUNDATION_ZN_TIME_UTILS_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Small helpers over C run-time timestamps (seconds since 1970-01-01 UTC) for
// periodic jobs. All static and stateless.
class ZN_API ZNTimeUtils {
 public:
  ZNTimeUtils() = delete;

  // _time64.
  static unsigned long long GetTimestamp();
  // Same year, month and day in local time. False when either timestamp has
  // no local time (negative or beyond the run time's range).
  static bool IsSameDay(long long first, long long second);
  // Seconds to wait before the next run of a job that runs every `interval`
  // seconds and last ran at `lastRun`: what is left of the interval, but never
  // less than `minimumWait`. A job that never ran (0 or negative), a last run
  // in the future or an interval already over give `minimumWait`.
  static unsigned CalcNextStartTime(long long lastRun, unsigned interval, unsigned minimumWait);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_TIME_UTILS_H_
