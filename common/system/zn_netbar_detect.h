#ifndef COMMON_SYSTEM_ZN_NETBAR_DETECT_H_
#define COMMON_SYSTEM_ZN_NETBAR_DETECT_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Tells whether the machine is an internet café computer: one of the machine
// keys of five café management products opens for reading. The keys are read
// in the process's own registry view; a key that exists but refuses reading
// counts as absent. Stateless.
class ZN_API ZNNetbarDetect {
 public:
  ZNNetbarDetect() {}
  ZNNetbarDetect& operator=(const ZNNetbarDetect&) { return *this; }

  bool IsNetBar();
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_NETBAR_DETECT_H_
