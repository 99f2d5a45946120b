#ifndef COMMON_SYSTEM_ZN_UNITY_PLAYER_DETECT_H_
#define COMMON_SYSTEM_ZN_UNITY_PLAYER_DETECT_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/system/zn_soft_version.h"

namespace ZnLib {

// Whether the Unity web player is installed, and which version. Detect never
// fails: what can't be found stays false, empty or 0. A plain value.
class ZN_API ZNUnityPlayerDetect {
 public:
  void Detect();
  bool IsInstalled() const { return installed_; }
  const ZNSoftVersion& GetVersion() const { return version_; }
  const std::wstring& GetVersionName() const { return versionName_; }

 private:
  bool installed_ = false;
  std::wstring versionName_;
  ZNSoftVersion version_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_UNITY_PLAYER_DETECT_H_
