#ifndef COMMON_SYSTEM_ZN_XLIVE_DETECT_H_
#define COMMON_SYSTEM_ZN_XLIVE_DETECT_H_

#include "common/foundation/zn_export.h"
#include "common/system/zn_soft_version.h"

namespace ZnLib {

// Whether the Xlive runtime ("Xlive.dll") is installed: its file version and
// whether it loads (from the program's folder or the system folders, never
// the current folder). A plain value.
class ZN_API ZNXLiveDetect {
 public:
  void Detect();
  // Loads and has a major version above 0.
  bool IsInstalled() const { return loadable_ && fileVersion_.major > 0; }
  const ZNSoftVersion& GetVersion() const { return fileVersion_; }

 private:
  ZNSoftVersion fileVersion_;
  bool loadable_ = false;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_XLIVE_DETECT_H_
