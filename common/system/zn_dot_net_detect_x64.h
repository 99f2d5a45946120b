#ifndef COMMON_SYSTEM_ZN_DOT_NET_DETECT_X64_H_
#define COMMON_SYSTEM_ZN_DOT_NET_DETECT_X64_H_

#include <windows.h>

#include "common/foundation/zn_export.h"
#include "common/system/zn_dot_net_detect.h"

namespace ZnLib {

// The .NET detection in the 64-bit registry view. .NET 1.0 never had a
// 64-bit runtime, so it is never reported here.
class ZN_API ZNDotNetDetectX64 : public ZNDotNetDetect {
 public:
  ZNDotNetDetectX64() : ZNDotNetDetect(KEY_WOW64_64KEY) {}

 protected:
  bool CheckDotnet_1_0() override { return false; }
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DOT_NET_DETECT_X64_H_
