#ifndef COMMON_SYSTEM_ZN_IS_SOFTWARE_INSTALLED_H_
#define COMMON_SYSTEM_ZN_IS_SOFTWARE_INSTALLED_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A check of one piece of software: a function taking nothing and answering
// whether it is installed. Without a function the answer is false.
class ZN_API ZNIsSoftwareInstalled {
 public:
  typedef bool (*Check)();

  ZNIsSoftwareInstalled() = default;
  explicit ZNIsSoftwareInstalled(Check check) : check_(check) {}

  bool operator()() const { return check_ != nullptr && check_(); }

 private:
  Check check_ = nullptr;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_IS_SOFTWARE_INSTALLED_H_
