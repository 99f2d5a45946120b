#ifndef COMMON_SYSTEM_ZN_JAVA_DETECT_H_
#define COMMON_SYSTEM_ZN_JAVA_DETECT_H_

#include "common/foundation/zn_export.h"
#include "common/system/zn_soft_version.h"

namespace ZnLib {

// Whether a Java runtime is installed: the registered current version and
// whether its runtime library exists. A plain value.
class ZN_API ZNJavaDetect {
 public:
  void Detect();
  // The runtime library exists and the major version is above 0.
  bool IsInstalled() const { return runtimePresent_ && version_.major > 0; }
  const ZNSoftVersion& GetVersion() const { return version_; }

 private:
  ZNSoftVersion version_;
  bool runtimePresent_ = false;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_JAVA_DETECT_H_
