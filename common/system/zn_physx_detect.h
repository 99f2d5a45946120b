#ifndef COMMON_SYSTEM_ZN_PHYSX_DETECT_H_
#define COMMON_SYSTEM_ZN_PHYSX_DETECT_H_

#include "common/foundation/zn_export.h"
#include "common/system/zn_soft_version.h"

namespace ZnLib {

// Whether the PhysX runtime is installed: the version its installer
// registered and whether "PhysXLoader.dll" loads and exports the SDK's entry.
// A plain value.
class ZN_API ZNPhysXDetect {
 public:
  void Detect();
  // Loads and its file version's major is above 0.
  bool IsInstalled() const { return loadable_ && fileVersion_.major > 0; }
  const ZNSoftVersion& GetVersion() const { return registeredVersion_; }
  const ZNSoftVersion& GetFileVersion() const { return fileVersion_; }

 private:
  ZNSoftVersion registeredVersion_;
  ZNSoftVersion fileVersion_;
  bool loadable_ = false;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_PHYSX_DETECT_H_
