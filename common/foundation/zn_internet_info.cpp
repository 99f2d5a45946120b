/*
 * Starts a transfer's progress record from one clock reading, so the start, last and speed-window
 * times begin exactly equal.
 */
#include "common/foundation/zn_internet_info.h"

#include <windows.h>

namespace ZnLib {

ZNInternetInfo::ZNInternetInfo(unsigned totalLength)
    : startTime_(GetTickCount()),
      lastTime_(startTime_),
      totalLength_(totalLength),
      totalRead_(0),
      speed_(0),
      lastCalcTime_(startTime_),
      incrementRead_(0),
      averageSpeed_(0),
      httpResponseCode_(0) {}

}  // namespace ZnLib
