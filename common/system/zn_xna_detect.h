#ifndef COMMON_SYSTEM_ZN_XNA_DETECT_H_
#define COMMON_SYSTEM_ZN_XNA_DETECT_H_

#include <stdint.h>

#include <string>

#include "common/foundation/zn_export.h"
#include "common/system/zn_soft_version.h"

namespace ZnLib {

// Which XNA Framework runtimes are installed: flags 1 (1.0), 2 (2.0),
// 4 (3.0), 8 (3.1), 16 (4.0). A runtime counts when its native library exists
// in the registered folder and a version can be had for it.
class ZN_API ZNXNADetect {
 public:
  void Detect();
  uint32_t GetXNAVersion() const { return flags_; }

 private:
  bool CheckXNA(const wchar_t* key, const wchar_t* fileName, ZNSoftVersion& version);

  uint32_t flags_ = 0;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_XNA_DETECT_H_
