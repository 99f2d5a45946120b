#ifndef COMMON_HOOKS_ZN_REPLACE_ICON_H_
#define COMMON_HOOKS_ZN_REPLACE_ICON_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Replaces an existing icon group of a PE file (see ZNReplaceIconImpl).
// Group ids above 0xFFFF are refused: cut to 16 bits they would name
// another group.
class ZN_API ZNReplaceIcon {
 public:
  // By the images of an .ico file.
  static bool ReplaceIcon(const std::wstring& icoPath, const std::wstring& pePath,
                          unsigned groupId);
  // By the first icon group of another PE file.
  static bool ReplaceIconByPE(const std::wstring& sourcePe, const std::wstring& targetPe,
                              unsigned groupId);
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_REPLACE_ICON_H_
