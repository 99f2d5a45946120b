#ifndef COMMON_FOUNDATION_ZN_GUID_H_
#define COMMON_FOUNDATION_ZN_GUID_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// New GUIDs as 36-character text without braces, e.g.
// "1B4E28BA-2FA1-11d2-883F-0016D3CCA427". The third group is lower-case on
// purpose: classroom peers compare these identifiers as text.
class ZN_API ZNGuid {
 public:
  ZNGuid() = delete;

  // Empty when no GUID can be made.
  static std::wstring CreateGUID();
  // The same text in the ANSI code page.
  static std::string CreateGUIDA();
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_GUID_H_
