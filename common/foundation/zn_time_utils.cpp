/*
 * Answers questions about times in seconds since 1970: the current one, whether two share a local
 * calendar day, and how long to wait before a periodic job runs again.
 */
#include "common/foundation/zn_time_utils.h"

#include <time.h>

namespace ZnLib {

unsigned long long ZNTimeUtils::GetTimestamp() {
  return static_cast<unsigned long long>(_time64(nullptr));
}

bool ZNTimeUtils::IsSameDay(long long first, long long second) {
  const __time64_t firstTime = first;
  const __time64_t secondTime = second;
  struct tm a = {};
  struct tm b = {};
  if (_localtime64_s(&a, &firstTime) != 0 || _localtime64_s(&b, &secondTime) != 0) return false;
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

unsigned ZNTimeUtils::CalcNextStartTime(long long lastRun, unsigned interval,
                                        unsigned minimumWait) {
  if (lastRun <= 0) return minimumWait;
  const long long elapsed = static_cast<long long>(_time64(nullptr)) - lastRun;
  // With an interval of 3600 and a minimum of 60, 600 seconds elapsed give 3000, and 3590 give 60
  // rather than 10. A last run in this very second or in the future gets the minimum.
  if (elapsed >= 1 && elapsed < static_cast<long long>(interval)) {
    const unsigned remaining = interval - static_cast<unsigned>(elapsed);
    return remaining > minimumWait ? remaining : minimumWait;
  }
  return minimumWait;
}

}  // namespace ZnLib
