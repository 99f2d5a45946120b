#ifndef COMMON_FOUNDATION_ZN_INTERNET_INFO_H_
#define COMMON_FOUNDATION_ZN_INTERNET_INFO_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Progress and speed of one WinINet transfer, written by the transferring
// thread (ZNInternetFile::Read) without a lock; a watching thread reads the
// counters as they are. Times are GetTickCount values in milliseconds,
// speeds bytes per millisecond.
class ZN_API ZNInternetInfo {
 public:
  // Start and last time are now; counters, speeds and the status are 0, and
  // the speed window starts now.
  explicit ZNInternetInfo(unsigned totalLength = 0);

  unsigned GetStartTime() const { return startTime_; }
  unsigned GetLastTime() const { return lastTime_; }
  void SetLastTime(unsigned time) { lastTime_ = time; }
  unsigned GetTotalLength() const { return totalLength_; }
  void SetTotalLength(unsigned length) { totalLength_ = length; }
  unsigned GetTotalRead() const { return totalRead_; }
  void SetTotalRead(unsigned read) { totalRead_ = read; }
  // Over the last window of more than a second, a whole number.
  double GetSpeed() const { return speed_; }
  void SetSpeed(double speed) { speed_ = speed; }
  unsigned GetLastCalcTime() const { return lastCalcTime_; }
  void SetLastCalcTime(unsigned time) { lastCalcTime_ = time; }
  // The total read when the speed was last computed.
  unsigned GetIncrementRead() const { return incrementRead_; }
  void SetIncrementRead(unsigned read) { incrementRead_ = read; }
  // Since the start.
  double GetAverageSpeed() const { return averageSpeed_; }
  void SetAverageSpeed(double speed) { averageSpeed_ = speed; }
  // Set by ZNInternetDownload::DownloadToFileEx.
  unsigned GetHttpResponseCode() const { return httpResponseCode_; }
  void SetHttpResponseCode(unsigned code) { httpResponseCode_ = code; }

 private:
  unsigned startTime_;
  unsigned lastTime_;
  unsigned totalLength_;
  unsigned totalRead_;
  double speed_;
  unsigned lastCalcTime_;
  unsigned incrementRead_;
  double averageSpeed_;
  unsigned httpResponseCode_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_INTERNET_INFO_H_
