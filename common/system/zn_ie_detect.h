#ifndef COMMON_SYSTEM_ZN_IE_DETECT_H_
#define COMMON_SYSTEM_ZN_IE_DETECT_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/system/zn_soft_version.h"

namespace ZnLib {

// Whether the Internet Explorer is installed, and which version. Detect never
// fails: what can't be found stays false, empty or 0. A plain value.
class ZN_API ZNIEDetect {
 public:
  void Detect();
  bool IsDetected() const { return detected_; }
  const ZNSoftVersion& GetVersion() const { return version_; }
  const std::wstring& GetVersionName() const { return versionName_; }

 private:
  bool detected_ = false;
  std::wstring versionName_;
  ZNSoftVersion version_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_IE_DETECT_H_
